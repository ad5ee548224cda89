// The scale-out file: decoding, completion from the current topology, and the checks against it.
#include "scale/scale_out_file.h"

#include <map>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/file.h"
#include "topology/codec.h"
#include "topology/yaml/emit.h"

namespace zuvak::scaleout {

namespace {

// Both bounds are inclusive: 1024 and 65534 pass, 1023 and 65535 are refused.
constexpr int64_t kMinPort = 1024;
constexpr int64_t kMaxPort = 65534;

// Validate runs this on DB and CM ports alike, so a bad CM port raises the same ErrInvalidDBPort,
// with the port as its argument.
void CheckPort(int64_t port) {
  if (port < kMinPort || port > kMaxPort) throw errx::ErrInvalidDBPort.WithArgs(port);
}

using UserHosts = std::set<std::pair<std::string, std::string>>;

// As install's strict check: the file's logins carry passwords only in the scrambled form, so no
// plain one reaches the kept debug log.
void CheckScrambled(const std::string& name, const config::SSHOption* ssh) {
  if (!ssh) return;
  for (const auto& [field, value] : {std::pair{".ssh_option.password", &ssh->Password},
                                     {".ssh_option.passphrase", &ssh->Passphrase}}) {
    // A value that Decrypt hands back unchanged is taken as plain text. An empty one passes, since
    // there is nothing to leak. The error names the field but not its value.
    if (!value->empty() && encrypt::Decrypt(*value) == *value) {
      throw errx::ErrPlainPasswordInConfig.WithArgs(name + field);
    }
  }
  // Proxies can nest, so the check recurses and the name grows with it: a plain password on proxy
  // h2 of host h1 is reported as "h1.proxy(h2).ssh_option.password". A null proxy ends the chain.
  if (ssh->Proxy) {
    CheckScrambled(base::Sprintf("%s.proxy(%s)", name, ssh->Proxy->Host), ssh->Proxy.get());
  }
}

// The pair is (user, host), in that order; validateServers builds its lookup keys the same way,
// and swapping one side would make the conflict checks miss.
template <class Servers>
void Collect(const Servers& servers, UserHosts& out) {
  for (const auto& s : servers) out.insert({s->User, s->Host});
}

}  // namespace

// The lists are cleared once the text is read and assigned again only after decoding and the
// password checks succeed. A read error therefore leaves the old entries in place, while a later
// error leaves both lists empty.
void OutConfig::Load(const std::string& path) {
  // A pipe or a device must neither hang the run nor fill its memory.
  const std::string text = file::ReadRegularFile(path, file::kMaxConfigFileSize);
  DBServers.clear();
  CMServers.clear();
  // An empty document is an empty file, for Validate to refuse.
  if (base::TrimSpace(text).empty()) return;
  config::Config decoded = config::ConfigFromYaml(text);
  // What the file itself says, before the entries take the cluster's login.
  for (const auto& s : decoded.DBServers) CheckScrambled(s->Host, s->SSHOption.get());
  for (const auto& s : decoded.CMServers) CheckScrambled(s->Host, s->SSHOption.get());
  DBServers = std::move(decoded.DBServers);
  CMServers = std::move(decoded.CMServers);
}

// Serves the debug log: a standard exception while building the text yields an empty string, so a
// failed dump does not stop the run.
std::string OutConfig::Yaml() const {
  try {
    auto root = yaml::Node::Mapping();
    auto dbs = yaml::Node::Sequence();
    for (const auto& s : DBServers) dbs.children.push_back(config::ToYamlNode(*s));
    auto cms = yaml::Node::Sequence();
    for (const auto& s : CMServers) cms.children.push_back(config::ToYamlNode(*s));
    root.Add(yaml::Node::Text("db_servers"), std::move(dbs));
    root.Add(yaml::Node::Text("cm_servers"), std::move(cms));
    // Masking has to come before Emit, as the emitted text goes to the log.
    config::MaskSecrets(root);
    return yaml::Emit(root);
  } catch (const std::exception&) {
    return "";
  }
}

// The first option found for a host wins, and DB entries are read before CM ones: a CM entry's
// option counts only when no DB entry of that host has one. The map shares the option objects with
// the entries.
std::map<std::string, std::shared_ptr<config::SSHOption>> OutConfig::SSHOptMap() const {
  std::map<std::string, std::shared_ptr<config::SSHOption>> out;
  for (const auto& s : DBServers) {
    if (s->SSHOption && out.count(s->Host) == 0) out[s->Host] = s->SSHOption;
  }
  for (const auto& s : CMServers) {
    if (s->SSHOption && out.count(s->Host) == 0) out[s->Host] = s->SSHOption;
  }
  return out;
}

void OutConfig::Tidy(config::Config& current, const base::Context& ctx) {
  current.Tidy();
  // Taken before the loops tidy the entries, so it holds just the options they arrived with.
  const auto ssh_of = SSHOptMap();
  auto fill_ssh = [&ssh_of](auto& s) {
    if (s.SSHOption) return;
    if (const auto it = ssh_of.find(s.Host); it != ssh_of.end()) s.SSHOption = it->second;
  };
  std::map<std::string, std::shared_ptr<config::DBServer>> new_db_of;
  for (const auto& s : DBServers) {
    ctx.ThrowIfDone();
    fill_ssh(*s);
    // Runs after fill_ssh, so a login given elsewhere in the file for the same host is already in
    // place when the entry is completed from the topology.
    s->Tidy(current);
    // Only an empty role is defaulted. An explicit primary survives to validateServers, which
    // refuses it; CM entries below have their role overwritten instead.
    if (s->Role.empty()) s->Role = std::string(config::kRoleStandby);
    new_db_of[s->Host] = s;
  }
  for (const auto& s : CMServers) {
    ctx.ThrowIfDone();
    fill_ssh(*s);
    s->Tidy(current);
    // A new DB and a new CM on one host must agree on ha_ips. With db {a} and cm {}, the CM takes
    // {a}, and the reverse works too; with db {a} and cm {b}, the run stops.
    if (const auto it = new_db_of.find(s->Host); it != new_db_of.end()) {
      auto& db = *it->second;
      if (!db.HAIPs.empty() && s->HAIPs.empty()) {
        s->HAIPs = db.HAIPs;
      } else if (db.HAIPs.empty() && !s->HAIPs.empty()) {
        db.HAIPs = s->HAIPs;
      }
      if (db.HAIPs != s->HAIPs) {
        throw base::Error(base::Sprintf("cluster: %s, cm's ha_ips must be equal with db's ha_ips",
                                        current.Global->ClusterName));
      }
    }
    s->Role = std::string(config::kRoleStandby);
  }
  // Local lists of new plus current servers, so the HA IPs are checked across the whole future
  // cluster without adding current servers to this config.
  auto dbs = DBServers;
  dbs.insert(dbs.end(), current.DBServers.begin(), current.DBServers.end());
  auto cms = CMServers;
  cms.insert(cms.end(), current.CMServers.begin(), current.CMServers.end());
  ctx.ThrowIfDone();
  config::ValidateHAIPs(dbs, cms);
  MarkScaleout();
}

// Expects Tidy to have run, since it relies on completed ports, roles and IDs. It throws at the
// first problem found.
void OutConfig::Validate(const config::Config& current, const base::Context& ctx) const {
  if (DBServers.empty() && CMServers.empty()) {
    throw base::Error("no instance found to scale-out");
  }
  for (const auto& s : DBServers) CheckPort(s->DBPort);
  const bool cm_enabled = current.Global && current.Global->EnableCM;
  if (!CMServers.empty() && !cm_enabled) {
    throw base::Error("not support scale-out cm server on cluster which cm not installed");
  }
  for (const auto& s : CMServers) CheckPort(s->Port);
  for (const auto& s : DBServers) {
    // The data directory is made, filled and later removed as the new instance's own.
    if (base::path::Clean(s->DataDir) == "/") {
      throw base::Error(
          base::Sprintf("data_dir of db instance %s@%s can not be '/'", s->User, s->Host));
    }
  }
  validateServers(current, ctx);
}

// A login that already has a DB or CM instance cannot gain the other kind here; a new DB and a new
// CM may share a login when both come from the file.
void OutConfig::validateServers(const config::Config& current, const base::Context& ctx) const {
  UserHosts cur_db, cur_cm;
  Collect(current.DBServers, cur_db);
  if (current.Global && current.Global->EnableCM) Collect(current.CMServers, cur_cm);
  std::map<int64_t, std::string> ids;  // inst_id -> "user@host"
  for (const auto& s : current.DBServers) ids.emplace(s->ID, s->User + "@" + s->Host);
  for (const auto& s : DBServers) {
    ctx.ThrowIfDone();
    const std::pair<std::string, std::string> key = {s->User, s->Host};
    // Each new ID joins the map as it is checked, so clashes inside the file are caught too: if
    // two new entries both carry 6003, the first is inserted and the second fails, naming the
    // first as holder.
    const auto [it, added] = ids.emplace(s->ID, s->User + "@" + s->Host);
    if (!added) {
      throw base::Error(base::Sprintf("inst_id %d of db instance %s@%s is already used by %s",
                                      s->ID, s->User, s->Host, it->second));
    }
    if (s->Role == config::kRolePrimary) {
      throw base::Error(base::Sprintf("scale-out instance can not be primary: %s", s->Host));
    }
    if (cur_db.count(key) != 0) {
      throw base::Error(base::Sprintf("db instance %s@%s already exist", s->User, s->Host));
    }
    if (cur_cm.count(key) != 0) {
      throw base::Error(
          base::Sprintf("can not scale-out db instance %s@%s, cm already exist, if you want use "
                        "this node, please scale-in cm first than scale-out db+cm",
                        s->User, s->Host));
    }
  }
  for (const auto& s : CMServers) {
    ctx.ThrowIfDone();
    const std::pair<std::string, std::string> key = {s->User, s->Host};
    if (cur_cm.count(key) != 0) {
      throw base::Error(base::Sprintf("cm instance %s@%s already exist", s->User, s->Host));
    }
    if (cur_db.count(key) != 0) {
      throw base::Error(
          base::Sprintf("can not scale-out cm instance %s@%s, db already exist, if you want use "
                        "this node, please scale-in db first than scale-out db+cm",
                        s->User, s->Host));
    }
  }
}

void OutConfig::MarkScaleout() {
  for (const auto& s : DBServers) s->MarkScaleoutServer();
  for (const auto& s : CMServers) s->MarkScaleoutServer();
}

// The result follows the order of the maps, not of the file; NewOutScaler puts it back in file
// order with SortByFileOrder.
std::vector<std::shared_ptr<clusterinfo::LogicNode>> OutConfig::GroupToLogicNodes(
    const base::Context& ctx, std::shared_ptr<config::Global> global) const {
  clusterinfo::HostNodeMap nodes;
  auto node_of = [&nodes](const std::string& host, int64_t node_id) {
    // Indexing creates an empty slot for a host seen for the first time, and the reference fills
    // it. Later entries of that host get the same node, and their node_id is ignored.
    auto& n = nodes[host];
    if (!n) {
      n = std::make_shared<clusterinfo::Node>();
      n->ID = node_id;
      n->Host = host;
    }
    return n;
  };
  // DB entries go first, so a host with both kinds takes its node ID from the DB entry.
  for (const auto& s : DBServers) node_of(s->Host, s->NodeID)->AppendDB(ctx, global, s);
  for (const auto& s : CMServers) node_of(s->Host, s->NodeID)->AppendCM(ctx, global, s);
  std::vector<std::shared_ptr<clusterinfo::LogicNode>> out;
  for (const auto& [host, node] : nodes) {
    for (const auto& [user, ln] : node->LogicNodeMap) out.push_back(ln);
  }
  return out;
}

}  // namespace zuvak::scaleout
