// Questions cluster operations ask of a built model (instances by address, ID or role, the primary
// and the replication neighbours) and the changes they make to it (scaling, observed roles,
// passwords), with the few cluster-wide values the model caches.
#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance_ops.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/flock.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/net.h"
#include "topology/hooks.h"
#include "topology/metadata.h"

namespace zuvak::clusterinfo {
namespace {

bool RoleIs(const Instance& inst, std::string_view role) {
  return base::EqualFold(inst.DBServer->Role, role);
}

}  // namespace

// A loopback address is first replaced by this machine's own address, because it would otherwise
// have to match a recorded one literally. The service address and the HA addresses both identify
// an instance, and the first match in logic node order wins. Null means no database instance uses
// the address.
std::shared_ptr<Instance> ClusterInfo::GetInstanceByIP(const std::string& addr) const {
  std::string ip = addr;
  if (util::IsLoopbackAddr(ip)) {
    try {
      if (auto local = config::Machine().GetLocalIP(); !local.empty()) ip = local;
    } catch (const std::exception&) {
      // No interface list: the loopback address stands.
    }
  }
  for (const auto& ln : LogicNodes()) {
    if (ln->IsFakeDB()) continue;
    const auto& s = *ln->DBInst->DBServer;
    if (s.Host == ip) return ln->DBInst;
    for (const auto& ha : s.HAIPs) {
      if (ha == ip) return ln->DBInst;
    }
  }
  return nullptr;
}

std::shared_ptr<Instance> ClusterInfo::GetInstanceByID(int64_t id) const {
  for (const auto& inst : DBInsts()) {
    if (inst->ID == id) return inst;
  }
  return nullptr;
}

// Hosts are resolved before IDs, and the result keeps that order. An instance named twice, say by
// its address and again by its ID, appears once. Empty hosts and ID 0 are skipped as not given,
// while the first unknown host or ID throws, so the caller gets no partial list.
InstanceList ClusterInfo::GetInstanceByIPOrID(const std::vector<std::string>& hosts,
                                              const std::vector<int64_t>& ids) const {
  InstanceList out;
  std::set<int64_t> seen;
  auto add = [&](const std::shared_ptr<Instance>& inst) {
    if (seen.insert(inst->ID).second) out.push_back(inst);
  };
  for (const auto& host : hosts) {
    if (host.empty()) continue;
    auto inst = GetInstanceByIP(host);
    if (!inst) throw errx::ErrHostNotInCluster.WithArgs(host);
    add(inst);
  }
  for (const int64_t id : ids) {
    if (id == 0) continue;
    auto inst = GetInstanceByID(id);
    if (!inst) throw errx::ErrDBServerIDNotFound.WithArgs(id);
    add(inst);
  }
  return out;
}

std::shared_ptr<CMInstance> ClusterInfo::GetCMInstanceByID(int64_t id) const {
  for (const auto& inst : CMInsts()) {
    if (inst->CMServer->ID == id) return inst;
  }
  return nullptr;
}

std::shared_ptr<CMInstance> ClusterInfo::GetCMInstanceByNodeID(int64_t node_id) const {
  for (const auto& inst : CMInsts()) {
    if (inst->CMServer->NodeID == node_id) return inst;
  }
  return nullptr;
}

// Falls back to the first instance when no recorded role is primary, so a non-null result does not
// prove that there is a primary. Use GetRealPrimaries where that matters. Null is returned only
// for a model without database instances.
std::shared_ptr<Instance> ClusterInfo::GetPrimary() const {
  const auto insts = DBInsts();
  for (const auto& inst : insts) {
    if (RoleIs(*inst, config::kRolePrimary)) return inst;
  }
  return insts.empty() ? nullptr : insts.front();
}

// Has the same fallback as GetPrimary, but over logic nodes: the first one may carry no database
// instance, so check IsFakeDB before using its DBInst.
std::shared_ptr<LogicNode> ClusterInfo::GetPrimaryLogicNode() const {
  const auto lns = LogicNodes();
  for (const auto& ln : lns) {
    if (!ln->IsFakeDB() && RoleIs(*ln->DBInst, config::kRolePrimary)) return ln;
  }
  return lns.empty() ? nullptr : lns.front();
}

InstanceList ClusterInfo::GetRealPrimaries() const { return GetPeerByRole("primary"); }

InstanceList ClusterInfo::GetPeerByRole(const std::string& role) const {
  InstanceList out;
  for (const auto& inst : DBInsts()) {
    if (RoleIs(*inst, role)) out.push_back(inst);
  }
  return out;
}

std::shared_ptr<LogicNode> ClusterInfo::GetLN(const std::string& host,
                                              const std::string& user) const {
  const auto node = NodeMap.find(host);
  if (node == NodeMap.end()) return nullptr;
  const auto ln = node->second->LogicNodeMap.find(user);
  return ln == node->second->LogicNodeMap.end() ? nullptr : ln->second;
}

// Only a cascade standby has a recorded upstream. The match is on Host alone, so an UpstreamHost
// that holds an HA address finds nothing.
std::shared_ptr<Instance> ClusterInfo::GetUpstream(const Instance& inst) const {
  if (!RoleIs(inst, config::kRoleCascadeStandby)) return nullptr;
  for (const auto& other : DBInsts()) {
    if (other->DBServer->Host == inst.DBServer->UpstreamHost) return other;
  }
  return nullptr;
}

// A primary feeds every standby, whatever their UpstreamHost says; a standby feeds just the
// cascade standbys that name its Host. Any other role gets an empty list. RoleIs compares the
// whole text, so "standby" does not also pick up "cascade_standby".
InstanceList ClusterInfo::GetDownstream(const Instance& inst) const {
  if (RoleIs(inst, config::kRolePrimary)) return GetPeerByRole("standby");
  InstanceList out;
  if (!RoleIs(inst, config::kRoleStandby)) return out;
  for (const auto& other : GetPeerByRole("cascade_standby")) {
    if (other->DBServer->UpstreamHost == inst.DBServer->Host) out.push_back(other);
  }
  return out;
}

// The order by ID makes the result independent of the order in the model. The peer slots of the
// static configuration are filled in this order.
InstanceList ClusterInfo::PeerInstances(int64_t id) const {
  InstanceList out;
  for (const auto& inst : DBInsts()) {
    if (inst->ID != id) out.push_back(inst);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->ID < b->ID; });
  return out;
}

// Unlike PeerInstances this keeps the model's order, and PackCMServer writes just the first entry,
// so the order matters.
std::vector<std::shared_ptr<CMInstance>> ClusterInfo::PeerCMInstances(int64_t id) const {
  std::vector<std::shared_ptr<CMInstance>> out;
  for (const auto& inst : CMInsts()) {
    if (inst->CMServer->ID != id) out.push_back(inst);
  }
  return out;
}

// A zone counts with the highest priority number among its instances, and zones are listed from
// the lowest number up. With az1 at 1 and 3 and az2 at 2, az1 ends at 3 and the result is az2,
// az1. Zones with equal numbers stay in the order in which they were first seen.
std::vector<std::string> ClusterInfo::AzNames() const {
  std::map<std::string, int64_t> priority;
  std::vector<std::string> names;
  for (const auto& inst : DBInsts()) {
    const auto& s = *inst->DBServer;
    const auto it = priority.find(s.AzName);
    if (it != priority.end() && s.AzPriority < it->second) continue;
    priority[s.AzName] = s.AzPriority;
    if (std::find(names.begin(), names.end(), s.AzName) == names.end()) names.push_back(s.AzName);
  }
  std::stable_sort(names.begin(), names.end(),
                   [&](const auto& a, const auto& b) { return priority[a] < priority[b]; });
  return names;
}

bool ClusterInfo::IsVyxHAInstalled(const std::string& cluster) const {
  return metadata::IsVyxHAInstalled(cluster);
}

// A host new to the model gets a node that takes the ID of its first logic node here; an existing
// node keeps its ID. Validation runs once, after all logic nodes are in the map.
void ClusterInfo::ExtendLogicNodes(const std::vector<std::shared_ptr<LogicNode>>& lns) {
  if (lns.empty()) return;
  for (const auto& ln : lns) {
    auto& node = NodeMap[ln->Host];
    if (!node) {
      node = std::make_shared<Node>();
      node->ID = ln->ID;
      node->Host = ln->Host;
    }
    node->AppendLogicNode(ln);
  }
  ValidateNodeMap(NodeMap);
}

// Removes logic nodes by host and user, then gives a new upstream to the cascade standbys that
// lost theirs. Only the model changes; no host is contacted.
void ClusterInfo::DropLogicNodes(const std::vector<std::shared_ptr<LogicNode>>& lns) {
  for (const auto& ln : lns) {
    const auto node = NodeMap.find(ln->Host);
    if (node == NodeMap.end()) continue;
    auto& map = node->second->LogicNodeMap;
    if (map.empty()) continue;
    map.erase(ln->User);
    // The reference `map` dies with the node, so nothing may use it after this erase.
    if (map.empty()) NodeMap.erase(node);
  }
  // The roles are collected after the removal, so a dropped standby cannot be picked as the new
  // upstream. If no standby is left, the cascade standbys keep the upstream they have.
  auto [primaries, standbys, cascades] = SeperateInstanceByRole(DBInsts());
  if (standbys.empty() || cascades.empty()) return;
  std::set<std::string> standby_hosts;
  for (const auto& s : standbys) standby_hosts.insert(s->DBServer->Host);
  // The generator is shared by all ClusterInfo objects and is not thread-safe, hence the lock. The
  // lock covers the draw and does not protect the model.
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  for (const auto& c : cascades) {
    // Whatever is not the Host of a remaining standby is replaced, including an upstream that
    // names the primary.
    if (standby_hosts.count(c->DBServer->UpstreamHost) != 0) continue;
    lg_->Warnf(i18n::T("cascade standby %q upstream dropped, follow another standby randomly"),
               c->DBServer->Host);
    std::lock_guard<std::mutex> lock(mu);
    // Both bounds are inclusive: three standbys give 0 to 2. The early return above keeps size() -
    // 1 from wrapping around at zero.
    std::uniform_int_distribution<size_t> pick(0, standbys.size() - 1);
    c->DBServer->UpstreamHost = standbys[pick(rng)]->DBServer->Host;
  }
}

// Each task writes to the record of its own instance. An instance that is not running keeps its
// last recorded role, and roles already written are not rolled back when another instance fails.
void ClusterInfo::RefreshDBStates(const base::Context& ctx) {
  base::TaskGroup group(ctx, base::TaskGroup::Mode::kRunAll);
  for (const auto& inst : DBInsts()) {
    group.Go([inst](const base::Context& c) {
      const auto st = inst->DBState(c);
      // An unreachable host is a failed read here, unlike in the status rows: the caller must
      // not decide from a refresh that could not see every instance.
      if (st.State == "SSH Disconnect") {
        throw base::Error(base::Sprintf("%s: %s", inst->DBServer->Host, st.Detail));
      }
      if (!st.IsRunning) return;
      inst->DBServer->Role = st.Role;
      // A cascade standby between two connections to its upstream (while that upstream
      // restarts) names none: the recorded one stays, else the stored topology loses it.
      if (st.Role == config::kRoleCascadeStandby && !st.Upstream.empty()) {
        inst->DBServer->UpstreamHost = st.Upstream;
      }
    });
  }
  group.Wait();
}

// The refresh comes first and throws if a host could not be read, so the save is not reached with
// a partial view of the cluster.
void ClusterInfo::RefreshStateToMetadata(const base::Context& ctx) {
  RefreshDBStates(ctx);
  config::Config cfg = ToConfig();
  metadata::SaveConfig(&cfg);
}

// Encrypts once, so the global settings and every instance hold the same text. This updates the
// model only: it neither changes the password in the server nor saves the configuration.
void ClusterInfo::UpdateDBPassword(const std::string& password) {
  const std::string scrambled = encrypt::Encrypt(password);
  Global->DBPassword = scrambled;
  for (const auto& inst : DBInsts()) inst->DBPassword = scrambled;
}

// The comparison is exact here, unlike in RoleIs: "Primary" is ignored. An unknown role or ID
// changes nothing and reports nothing.
void ClusterInfo::UpdateInstanceRole(int64_t id, const std::string& role) {
  if (role != config::kRolePrimary && role != config::kRoleStandby &&
      role != config::kRoleCascadeStandby) {
    return;
  }
  if (auto inst = GetInstanceByID(id)) inst->DBServer->Role = role;
}

void ClusterInfo::SetCPUModel(const base::Context& ctx, const std::string& name) {
  for (const auto& inst : DBInsts()) inst->SetCPUModel(ctx, name);
}

// A logic node whose DBUserExec is already set is left alone, and skip_build_auth_ turns the step
// off for all of them.
void ClusterInfo::BuildAuthDB(const base::Context& ctx) {
  lg_->Debugf("build auth db for cluster: %s", Global->ClusterName);
  base::TaskGroup group(ctx, base::TaskGroup::Mode::kRunAll);
  for (const auto& ln : LogicNodes()) {
    group.Go([this, ln](const base::Context& c) {
      if (ln->ExecMixin->DBUserExec || skip_build_auth_) return;
      ln->ExecMixin->BuildDBUserAuth(c);
      ln->ExecMixin->InitUserExecByAuthDB(c);
    });
  }
  group.Wait();
}

// Does nothing when no lock is held. A failed release is logged and not thrown, so it cannot hide
// the outcome of the operation that held the lock.
void ClusterInfo::Unlock() {
  if (!flock_) return;
  try {
    flock_->Unlock();
  } catch (const std::exception& e) {
    lg_->Warnf(i18n::T("unlock cluster: %s"), e.what());
  }
}

// Looks in the cached value, then in the stored metadata, and only then asks the instances. One
// usable answer is enough, even if other instances failed. Their error is rethrown only when no
// version was found, and nullopt means that nothing failed but nobody gave a version.
std::optional<dbversion::VersionCfg> ClusterInfo::GetVersionCfg(const base::Context& ctx) {
  if (ver_cfg_) return *ver_cfg_;
  if (auto stored = metadata::StoredDBVersion(Global->ClusterName)) {
    ver_cfg_ = std::make_shared<dbversion::VersionCfg>(*stored);
    return stored;
  }
  // Guards `found`, which the tasks append to concurrently.
  std::mutex mu;
  std::vector<dbversion::VersionCfg> found;
  base::TaskGroup group(ctx, base::TaskGroup::Mode::kRunAll);
  for (const auto& inst : DBInsts()) {
    group.Go([&, inst](const base::Context& c) {
      auto v = inst->GetDBVersionCfg(c);
      std::lock_guard<std::mutex> lock(mu);
      found.push_back(std::move(v));
    });
  }
  std::exception_ptr err;
  try {
    group.Wait();
  } catch (...) {
    err = std::current_exception();
  }
  for (const auto& v : found) {
    // A default-constructed version counts as no answer.
    if (v == dbversion::VersionCfg{}) continue;
    try {
      // Failing to store the version is only logged; it is still cached in this object and
      // returned.
      metadata::SaveVersion(Global->ClusterName, v);
    } catch (const std::exception& e) {
      lg_->Debugf("save version of cluster %s: %s", Global->ClusterName, e.what());
    }
    ver_cfg_ = std::make_shared<dbversion::VersionCfg>(v);
    return v;
  }
  if (err) std::rethrow_exception(err);
  return std::nullopt;
}

// The IDs are sorted as text, not as numbers: 6001, 6002 and 10001 give dn_10001_6001_6002. The
// name is cached on the first call, so instances added or dropped later do not change it.
std::string ClusterInfo::PGXCNodeName() {
  if (!pgxc_node_name_.empty()) return pgxc_node_name_;
  std::vector<std::string> ids;
  for (const auto& inst : DBInsts()) ids.push_back(std::to_string(inst->ID));
  std::sort(ids.begin(), ids.end());
  pgxc_node_name_ = base::Sprintf("dn_%s", base::Join(ids, "_"));
  return pgxc_node_name_;
}

// Asks the instances one after another. Without any instance the result is the largest int64_t,
// which callers must not take for a real size.
int64_t ClusterInfo::MinKBMemory(const base::Context& ctx) {
  int64_t least = std::numeric_limits<int64_t>::max();
  for (const auto& inst : DBInsts()) least = std::min(least, inst->GetKBMemory(ctx));
  return least;
}

// Copies the configuration first and then rebuilds the node map on top of it. The lock, the cached
// version and the cached node name are not carried over.
std::unique_ptr<ClusterInfo> ClusterInfo::DeepCopy() const {
  auto c = std::make_unique<ClusterInfo>();
  c->owned_cfg_ = std::make_unique<config::Config>(Cfg != nullptr ? Cfg->Copy() : config::Config{});
  c->Cfg = c->owned_cfg_.get();
  {
    // Copy() works on a whole Config, so Global is wrapped in one. It is taken from the model's
    // own field because Cfg may be null.
    config::Config global_only;
    global_only.Global = Global;
    c->Global = global_only.Copy().Global;
  }
  c->Comment = Comment;
  c->lg_ = logger::Default();
  // The copy's instances share records with the copy's topology, as the source's do.
  auto db_record = [&](const std::shared_ptr<config::DBServer>& s) {
    // Records are matched by pointer, and the copy is taken at the same index, which relies on
    // Copy() keeping the order of the list.
    if (Cfg != nullptr) {
      for (size_t i = 0; i < Cfg->DBServers.size(); ++i) {
        if (Cfg->DBServers[i] == s) return c->Cfg->DBServers[i];
      }
    }
    // A record that is not part of Cfg is copied on its own, so that the copy never points back at
    // the source's record.
    config::Config one;
    one.DBServers.push_back(s);
    return one.Copy().DBServers.front();
  };
  auto cm_record = [&](const std::shared_ptr<config::CMServer>& s) {
    if (Cfg != nullptr) {
      for (size_t i = 0; i < Cfg->CMServers.size(); ++i) {
        if (Cfg->CMServers[i] == s) return c->Cfg->CMServers[i];
      }
    }
    config::Config one;
    one.CMServers.push_back(s);
    return one.Copy().CMServers.front();
  };
  for (const auto& [host, node] : NodeMap) {
    auto n = std::make_shared<Node>();
    n->ID = node->ID;
    n->Host = node->Host;
    for (const auto& [user, ln] : node->LogicNodeMap) {
      // The copy constructor takes over the source's pointers too. The lines below must replace
      // each one that would let a change in the copy reach the source, so a new shared field needs
      // a line here.
      auto l = std::make_shared<LogicNode>(*ln);
      l->Global = c->Global;
      l->SetLogger(logger::WrapHostUser(logger::Default(), l->Host, l->User));
      if (ln->DBInst) {
        l->DBInst = std::make_shared<Instance>(*ln->DBInst);
        l->DBInst->DBServer = db_record(ln->DBInst->DBServer);
        l->DBInst->SetLogger(logger::WrapHostUser(logger::Default(), l->Host, l->User));
      }
      if (ln->CMInst) {
        l->CMInst = std::make_shared<CMInstance>(*ln->CMInst);
        l->CMInst->CMServer = cm_record(ln->CMInst->CMServer);
        // All CM instances of the copy share the option object of the copy's Global, whatever
        // option object the source instance held.
        l->CMInst->CMOption = c->Global->CMOption;
        l->CMInst->lg = logger::WrapHostUser(logger::Default(), l->Host, l->User);
      }
      n->LogicNodeMap[user] = std::move(l);
    }
    c->NodeMap[host] = std::move(n);
  }
  return c;
}

}  // namespace zuvak::clusterinfo
