/*
 * Turns a topology into a run-time model and turns the model back into a topology for saving.
 * Construction tidies the config, applies the options, then files each server under its host and,
 * within that, its OS user; the finished map is checked for port clashes before the model takes
 * it. Later reads walk the logic nodes, and the instance lists, the saved topology and the logged
 * summary all come from that walk. An instance ID of 0 marks a fake: it may sit on a logic node,
 * but the lists and the saved topology leave it out.
 */
#include "cluster/clusterinfo.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "cluster/auth.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/version.h"
#include "remote/executor/ssh.h"
#include "topology/metadata.h"

namespace zuvak::clusterinfo {

ClusterOption WithSkipBuildAuth(bool skip) {
  // The flag is captured by value and takes effect only when NewClusterInfo runs the returned
  // function, so one option can be used for several models.
  return [skip](ClusterInfo& c) { c.skip_build_auth_ = skip; };
}
ClusterOption WithSaveConfig(bool save) {
  return [save](ClusterInfo& c) { c.auto_save_config_ = save; };
}

std::unique_ptr<ClusterInfo> NewClusterInfo(const base::Context& ctx, config::Config* cfg,
                                            const std::vector<ClusterOption>& opts) {
  if (cfg == nullptr) throw errx::Errx(errx::ErrNilConfig);
  // Must precede the copy of Global below, so that the model gets the tidied values.
  cfg->Tidy();
  auto c = std::make_unique<ClusterInfo>();
  {
    // Config's own Copy does the deep copy; wrapping Global in an otherwise empty Config avoids
    // copying the servers along with it.
    config::Config global_only;
    global_only.Global = cfg->Global;
    c->Global = global_only.Copy().Global;
  }
  c->Cfg = cfg;
  c->Comment = cfg->Comment;
  c->lg_ = logger::Default();
  // Options run before the save decision below, which reads a flag they may set. Empty functions
  // are skipped.
  for (const auto& opt : opts) {
    if (opt) opt(*c);
  }
  c->InitNodeMap(ctx);
  if (!version::IsDAVIDO() && c->auto_save_config_) c->SaveConfig();
  if (version::IsDAVIDO()) {
    for (const auto& inst : c->DBInsts()) {
      try {
        inst->InitRoleFromVodavStateFile(ctx);
      } catch (...) {
        // An instance whose host cannot be reached over SSH is passed over, so one dead host does
        // not stop the model from being built. Any other failure ends construction.
        if (!executor::IsSSHConnectError(std::current_exception())) throw;
      }
    }
  }
  c->lg_->Debug("complete new clusterinfo");
  return c;
}

void ClusterInfo::InitNodeMap(const base::Context& ctx) {
  // Built aside and moved into NodeMap only after validation, so a bad topology leaves NodeMap as
  // it was.
  HostNodeMap nodes;
  auto node_of = [&nodes](const std::string& host, int64_t id) {
    // A new host yields a null entry that is filled in place. The first server seen on a host sets
    // the node's ID; later servers on that host join the node and their NodeID is not looked at.
    auto& n = nodes[host];
    if (!n) {
      n = std::make_shared<Node>();
      n->ID = id;
      n->Host = host;
    }
    return n;
  };
  // Database servers go first: when a CM server shares the user, it joins the existing logic node,
  // whose group, password and SSH option came from the database server.
  for (const auto& s : Cfg->DBServers) node_of(s->Host, s->NodeID)->AppendDB(ctx, Global, s);
  if (Global->EnableCM) {
    for (const auto& s : Cfg->CMServers) node_of(s->Host, s->NodeID)->AppendCM(ctx, Global, s);
  }
  ValidateNodeMap(nodes);
  NodeMap = std::move(nodes);
}

std::shared_ptr<LogicNode> Node::NewLogicNode(const base::Context& ctx,
                                              std::shared_ptr<config::Global> global,
                                              const std::string& user, const std::string& group,
                                              std::shared_ptr<config::SSHOption> ssh_opt,
                                              const std::string& user_password) {
  // Reads the cluster name through global, so it has to run before global is moved into the logic
  // node below.
  auto exec = NewExecMixin(ctx, global->ClusterName, Host, user, std::move(ssh_opt), user_password);
  auto ln = std::make_shared<LogicNode>();
  ln->ID = ID;
  ln->Host = Host;
  ln->Global = std::move(global);
  ln->User = user;
  ln->Group = group;
  ln->UserPassword = user_password;
  ln->ExecMixin = std::move(exec);
  ln->SetLogger(logger::WrapHostUser(logger::Default(), Host, user));
  return ln;
}

void Node::AppendDB(const base::Context& ctx, std::shared_ptr<config::Global> global,
                    std::shared_ptr<config::DBServer> server) {
  auto& ln = LogicNodeMap[server->User];
  if (!ln) {
    ln = NewLogicNode(ctx, global, server->User, server->Group, server->SSHOption,
                      server->UserPassword);
  }
  // A user holds at most one database instance. A logic node that has only a CM instance so far
  // passes and gains this one.
  if (ln->DBInst) {
    throw base::Error(base::Sprintf(
        "different db instances should install to different users on host %s", server->Host));
  }
  // Only database servers carry the zone here; a logic node with just a CM instance keeps the
  // defaults from its class.
  ln->AzName = server->AzName;
  ln->AzPriority = server->AzPriority;
  // Last, because server is moved away. The instance gets the logic node's own ExecMixin, so both
  // act through the same identities.
  ln->DBInst = NewInstance(*global, std::move(server), ln->ExecMixin);
}

void Node::AppendCM(const base::Context& ctx, std::shared_ptr<config::Global> global,
                    std::shared_ptr<config::CMServer> server) {
  auto& ln = LogicNodeMap[server->User];
  if (!ln) {
    ln = NewLogicNode(ctx, global, server->User, server->Group, server->SSHOption,
                      server->UserPassword);
  }
  if (ln->CMInst) {
    throw base::Error(base::Sprintf(
        "different cm instances should install to different users on host %s", server->Host));
  }
  ln->CMInst = NewCMInstance(*global, std::move(server), ln->ExecMixin);
}

// Merges a logic node into this host, overwriting its ID and host with this node's. A new user is
// taken whole. For a known user only real instances are carried over: each fills an empty place or
// replaces a fake, while a real one already there is an error.
void Node::AppendLogicNode(std::shared_ptr<LogicNode> ln) {
  ln->ID = ID;
  ln->Host = Host;
  auto& stored = LogicNodeMap[ln->User];
  if (!stored) {
    stored = std::move(ln);
    return;
  }
  if (ln->DBInst && ln->DBInst->ID != 0) {
    if (stored->DBInst && stored->DBInst->ID != 0) {
      throw base::Error(
          base::Sprintf("append logic node: user %s dn instance already exist", ln->User));
    }
    stored->DBInst = ln->DBInst;
  }
  if (ln->CMInst && ln->CMInst->CMServer->ID != 0) {
    if (stored->CMInst && stored->CMInst->CMServer->ID != 0) {
      throw base::Error(
          base::Sprintf("append logic node: user %s cm instance already exist", ln->User));
    }
    stored->CMInst = ln->CMInst;
  }
}

std::shared_ptr<executor::Executor> Node::GetExecutor(const std::string& user) const {
  const auto it = LogicNodeMap.find(user);
  if (it == LogicNodeMap.end()) return nullptr;
  return it->second->ExecMixin->GetExecutor();
}

void ValidateNodeMap(const HostNodeMap& nodes) {
  for (const auto& [host, node] : nodes) {
    // Clashes are looked for between logic nodes, so a host with a single one is skipped.
    if (node->LogicNodeMap.size() == 1) continue;
    std::set<int64_t> inst_ports;
    std::set<int64_t> cm_ports;
    for (const auto& [user, ln] : node->LogicNodeMap) {
      if (ln->DBInst) {
        const auto& s = *ln->DBInst->DBServer;
        // Listen and HA ports share one set, so they are checked against each other too: after a
        // first instance with 5000 and 5001, a second listening on 5001 is refused here.
        if (!inst_ports.insert(s.DBPort).second) {
          throw base::Error(
              base::Sprintf(i18n::T("db port '%d' conflict on host %s"), s.DBPort, node->Host));
        }
        if (!inst_ports.insert(s.HAPort).second) {
          throw base::Error(
              base::Sprintf(i18n::T("db ha_port '%d' conflict on host %s"), s.HAPort, node->Host));
        }
      }
      // CM ports have their own set and are compared only with each other; fakes do not count.
      if (ln->CMInst && ln->CMInst->CMServer->ID != 0) {
        const int64_t port = ln->CMInst->CMServer->Port;
        if (!cm_ports.insert(port).second) {
          throw base::Error(
              base::Sprintf(i18n::T("cm port '%d' conflict on host %s"), port, node->Host));
        }
      }
    }
  }
}

std::shared_ptr<Instance> LogicNode::MakeFakeDB() {
  // The CM instance is needed because its SSH option is lent to the fake below.
  if (!CMInst) throw base::Error("nil cm instance, can not make fake db");
  auto s = std::make_shared<config::DBServer>();
  // ID 0 is what IsFakeDB and DBInsts go by. The remaining values come from this logic node and
  // the cluster-wide settings, as no database server describes them.
  s->ID = 0;
  s->NodeID = ID;
  s->Host = Host;
  s->User = User;
  s->Group = Group;
  s->UserPassword = UserPassword;
  s->DBPort = Global->DBPort;
  s->BaseDir = Global->BaseDir;
  s->AppDir = Global->AppDir;
  s->DataDir = Global->DataDir;
  s->LogDir = Global->LogDir;
  s->ToolDir = Global->ToolDir;
  s->TmpDir = Global->TmpDir;
  // The HA port is the next one up: a cluster port of 5000 gives 5001.
  s->HAPort = Global->DBPort + 1;
  s->Role = std::string(config::kRoleStandby);
  s->AzName = AzName;
  s->AzPriority = AzPriority;
  s->SSHOption = CMInst->CMServer->SSHOption;
  return NewInstance(*Global, std::move(s), ExecMixin);
}

// Mirror of MakeFakeDB: here the database instance must exist, since it lends its SSH option, and
// the port is the built-in default.
std::shared_ptr<CMInstance> LogicNode::MakeFakeCM() {
  if (!DBInst) throw base::Error("can not make fake cm without db instance");
  auto s = std::make_shared<config::CMServer>();
  s->ID = 0;
  s->NodeID = ID;
  s->User = User;
  s->Group = Group;
  s->UserPassword = UserPassword;
  s->Host = Host;
  s->Port = config::kDefaultCMServerPort;
  s->Role = std::string(config::kRoleStandby);
  s->CMOption = Global->CMOption;
  s->SSHOption = DBInst->DBServer->SSHOption;
  return NewCMInstance(*Global, std::move(s), ExecMixin);
}

// A logic node with neither instance ends in MakeFakeDB's exception; one with both is left alone.
void LogicNode::PatchFakes() {
  if (!DBInst) {
    DBInst = MakeFakeDB();
  } else if (!CMInst) {
    CMInst = MakeFakeCM();
  }
}

// No instance at all also counts as fake, so a false result here means the pointer can be used,
// which GetEffectivePorts relies on.
bool LogicNode::IsFakeDB() const { return !DBInst || DBInst->ID == 0; }
bool LogicNode::IsFakeCM() const { return !CMInst || CMInst->CMServer->ID == 0; }

std::map<int64_t, std::string> LogicNode::GetEffectivePorts(bool include_cm) const {
  std::map<int64_t, std::string> ports;
  if (!IsFakeDB()) {
    ports[DBInst->DBServer->DBPort] = "db listen port";
    ports[DBInst->DBServer->HAPort] = "db HA port";
  }
  // A CM port of 0 is left out. The map is keyed by port, so an equal port would keep only the
  // label written last.
  if (include_cm && !IsFakeCM() && CMInst->CMServer->Port != 0) {
    ports[CMInst->CMServer->Port] = "cm listen port";
  }
  return ports;
}

// Instances hold their own pointer to the ExecMixin. After the logic node gets a different one,
// this must run or they keep using the old identities.
void LogicNode::BindExecToInstance() {
  if (DBInst) DBInst->ExecMixin = ExecMixin;
  if (CMInst) CMInst->ExecMixin = ExecMixin;
}

void LogicNode::ReconnectDBUserExec(const base::Context& ctx) {
  ExecMixin->InitUserExecByAuthDB(ctx);
  BindExecToInstance();
}

// Removes only the stored login; the executors already held in ExecMixin are not touched.
void LogicNode::DeleteUserAuth() { DeleteAuth(Global->ClusterName, Host, User); }

std::string LogicNode::UserHost() const { return base::Sprintf("%s@%s", User, Host); }

std::shared_ptr<config::SSHOption> LogicNode::GetSSHOption() const {
  return ExecMixin->RawSSHOption()->Copy();
}

std::vector<std::shared_ptr<LogicNode>> ClusterInfo::LogicNodes() const {
  std::vector<std::shared_ptr<LogicNode>> out;
  for (const auto& [host, node] : NodeMap) {
    for (const auto& [user, ln] : node->LogicNodeMap) out.push_back(ln);
  }
  return out;
}

InstanceList ClusterInfo::DBInsts() const {
  InstanceList out;
  for (const auto& ln : LogicNodes()) {
    if (ln->DBInst && ln->DBInst->ID != 0) out.push_back(ln->DBInst);
  }
  SortInstByRole(out);
  return out;
}

std::vector<std::shared_ptr<CMInstance>> ClusterInfo::CMInsts() const {
  std::vector<std::shared_ptr<CMInstance>> out;
  for (const auto& ln : LogicNodes()) {
    if (ln->CMInst && ln->CMInst->CMServer->ID != 0) out.push_back(ln->CMInst);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->CMServer->ID < b->CMServer->ID; });
  return out;
}

config::Config ClusterInfo::ToConfig() const {
  // One deep copy of everything the topology will hold, sharing kept among the copies.
  config::Config src;
  // src only borrows the model's pointers; nothing may be changed until Copy has produced out.
  src.Global = Global;
  for (const auto& inst : DBInsts()) src.DBServers.push_back(inst->DBServer);
  for (const auto& inst : CMInsts()) src.CMServers.push_back(inst->CMServer);
  config::Config out = src.Copy();
  out.Comment = Comment;
  out.CreateTime = {};
  out.UpdateTime = {};
  // Scrambling leaves scrambled values as they are, so options shared by servers are safe.
  auto scramble = [this](std::string& password, const std::shared_ptr<config::SSHOption>& ssh) {
    password = encrypt::Encrypt(password);
    if (!ssh) return;
    try {
      ssh->EncryptPass();
    } catch (const std::exception& e) {
      lg_->Errorf("clusterinfo: encrypt pass: %s", e.what());
    }
  };
  for (const auto& s : out.DBServers) scramble(s->UserPassword, s->SSHOption);
  for (const auto& s : out.CMServers) scramble(s->UserPassword, s->SSHOption);
  return out;
}

// Summary for the debug log: identifiers, hosts, roles and ports of the real instances. Passwords
// and SSH options are not among the fields, which should hold for any field added.
std::string ClusterInfo::SimplifyDescription() const {
  using json = nlohmann::ordered_json;
  json doc;
  doc["global"] = {{"cluster_name", Global->ClusterName},
                   {"user", Global->User},
                   {"group", Global->Group},
                   {"enable_cm", Global->EnableCM},
                   {"enable_dss", Global->EnableDSS}};
  json dbs = json::array();
  json cms = json::array();
  for (const auto& ln : LogicNodes()) {
    if (ln->DBInst && ln->DBInst->ID != 0) {
      const auto& inst = ln->DBInst;
      dbs.push_back({{"id", inst->ID},
                     {"dn_name", inst->DnName()},
                     {"host", inst->DBServer->Host},
                     {"role", inst->DBServer->Role},
                     {"db_port", inst->DBServer->DBPort}});
    }
    if (ln->CMInst && ln->CMInst->CMServer->ID != 0) {
      const auto& s = *ln->CMInst->CMServer;
      cms.push_back({{"id", s.ID}, {"host", s.Host}, {"port", s.Port}});
    }
  }
  doc["db_servers"] = std::move(dbs);
  doc["cm_servers"] = std::move(cms);
  return doc.dump(4);
}

void ClusterInfo::SaveConfig() {
  lg_->Debugf("clusterinfo: save config: \n%s", SimplifyDescription());
  // Saves what the model holds now, not Cfg, so instances added to or dropped from the logic nodes
  // are reflected. The topology passed on is a local one, so changes made to it while saving do
  // not reach the model.
  config::Config cfg = ToConfig();
  metadata::SaveConfig(&cfg);
}

}  // namespace zuvak::clusterinfo
