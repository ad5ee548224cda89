/*
 * Wraps the topology's server records as instance objects, and orders or groups those objects. The
 * records are shared, so a password or dn name filled in here shows in the topology itself.
 * Sorting and splitting by role go through one ranking, while the role predicates read the record
 * on each call, so a role changed in the record takes effect at once.
 */
#include "cluster/instance.h"

#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/logger.h"

namespace zuvak::clusterinfo {
namespace {

// Lower sorts first; an empty or unknown role gets 3, which places it after the cascade standbys
// when sorting and among the others when splitting.
int RoleRank(std::string_view role) {
  if (base::EqualFold(role, config::kRolePrimary)) return 0;
  if (base::EqualFold(role, config::kRoleStandby)) return 1;
  if (base::EqualFold(role, config::kRoleCascadeStandby)) return 2;
  return 3;
}

}  // namespace

std::shared_ptr<Instance> NewInstance(const config::Global& global,
                                      std::shared_ptr<config::DBServer> server,
                                      std::shared_ptr<clusterinfo::ExecMixin> exec) {
  if (server->UserPassword.empty()) server->UserPassword = global.UserPassword;
  auto inst = std::make_shared<Instance>();
  inst->ID = server->ID;
  inst->ClusterName = global.ClusterName;
  inst->DBPassword = global.DBPassword;
  // Host and user have to be read here, before the move below empties `server`.
  inst->SetLogger(logger::WrapHostUser(logger::Default(), server->Host, server->User));
  inst->DBServer = std::move(server);
  inst->ExecMixin = std::move(exec);
  return inst;
}

std::shared_ptr<CMInstance> NewCMInstance(const config::Global& global,
                                          std::shared_ptr<config::CMServer> server,
                                          std::shared_ptr<clusterinfo::ExecMixin> exec) {
  if (server->UserPassword.empty()) server->UserPassword = global.UserPassword;
  auto inst = std::make_shared<CMInstance>();
  inst->ClusterName = global.ClusterName;
  inst->CMOption = global.CMOption;
  inst->lg = logger::WrapHostUser(logger::Default(), server->Host, server->User);
  inst->CMServer = std::move(server);
  inst->ExecMixin = std::move(exec);
  return inst;
}

// The fallback is built anew on each call and not kept, so it follows the record's current host
// and user.
std::shared_ptr<logger::Logger> Instance::L() const {
  if (lg_) return lg_;
  return logger::WrapHostUser(logger::Default(), DBServer->Host, DBServer->User);
}

std::string Instance::HostPort() const {
  return base::Sprintf("%s:%d", DBServer->Host, DBServer->DBPort);
}

std::string Instance::BinPath(const std::string& name) const {
  return base::path::Join(DBServer->AppDir, "bin", name);
}

std::string Instance::DnName() {
  // An instance with ID 7 and no name gets "dn_7"; the record keeps it, so later calls return the
  // same name.
  if (DBServer->DnName.empty()) DBServer->DnName = base::Sprintf("dn_%d", ID);
  return DBServer->DnName;
}

bool Instance::IsPrimary() const { return base::ToLower(DBServer->Role) == config::kRolePrimary; }
bool Instance::IsStandby() const { return base::ToLower(DBServer->Role) == config::kRoleStandby; }
bool Instance::IsCascadeStandby() const {
  return base::ToLower(DBServer->Role) == config::kRoleCascadeStandby;
}

void SortInstByRole(InstanceList& insts) {
  std::sort(insts.begin(), insts.end(), [](const auto& a, const auto& b) {
    const int ra = RoleRank(a->DBServer->Role);
    const int rb = RoleRank(b->DBServer->Role);
    return ra != rb ? ra < rb : a->ID < b->ID;
  });
}

std::vector<HostInstance> LastInstancePerHost(const InstanceList& insts) {
  std::vector<HostInstance> runs;
  // Maps a host to its position in `runs`, so a repeat replaces the instance but keeps the host's
  // place: A1, B2, A3 gives A3, B2.
  std::map<std::string, size_t> at;
  for (const auto& inst : insts) {
    const std::string& host = inst->DBServer->Host;
    if (auto it = at.find(host); it != at.end()) {
      runs[it->second].second = inst;
    } else {
      at[host] = runs.size();
      runs.emplace_back(host, inst);
    }
  }
  return runs;
}

std::tuple<InstanceList, InstanceList, InstanceList> SeperateInstanceByRole(
    const InstanceList& insts) {
  InstanceList primaries, standbys, others;
  for (const auto& inst : insts) {
    const int rank = RoleRank(inst->DBServer->Role);
    (rank == 0 ? primaries : rank == 1 ? standbys : others).push_back(inst);
  }
  return {primaries, standbys, others};
}

}  // namespace zuvak::clusterinfo
