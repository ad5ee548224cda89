// The instances of the cluster model: one database data-node instance (Instance) and one
// cluster-manager instance (CMInstance) of a logic node, over the topology's server records, which
// they share rather than copy. Also the role order of instances and the small host probes.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "cluster/exec_mixin.h"
#include "topology/config.h"

namespace zuvak::logger {
class Logger;
}

namespace zuvak::clusterinfo {

// The HA component's process of one database user.
struct HAProcess {
  std::string PID;
  std::string ConfPath;
  std::string InstallDir;
  bool HasProcess = false;
};

class Instance {
 public:
  std::string ClusterName;
  int64_t ID = 0;                              // 0: a fake instance
  std::string DBPassword;                      // scrambled form
  std::shared_ptr<config::DBServer> DBServer;  // the topology's record
  std::shared_ptr<clusterinfo::ExecMixin> ExecMixin;

  // A fresh host-and-user-prefixed standard logger when none is set.
  std::shared_ptr<logger::Logger> L() const;
  void SetLogger(std::shared_ptr<logger::Logger> lg) { lg_ = std::move(lg); }
  // "host:port".
  std::string HostPort() const;
  std::string BinPath(const std::string& name) const;
  // The record's dn name; "dn_<id>" is written into the record when it has none.
  std::string DnName();
  bool IsPrimary() const;
  bool IsStandby() const;
  bool IsCascadeStandby() const;

  // The role in the first byte of the server's gaussdb.state.
  std::string GetRoleFromVodavStateFile(const base::Context& ctx);
  // Takes that role into the record, unless it is "unknown".
  void InitRoleFromVodavStateFile(const base::Context& ctx);
  HAProcess GetHAProcess(const base::Context& ctx);
  // Whether `address` is one of the host's addresses (exactly, not as a prefix).
  bool CheckVIPActive(const base::Context& ctx, const std::string& address);
  // The shared-storage tool's cipher text of the database password.
  std::string DsscmdEncrypt(const base::Context& ctx);

 private:
  std::shared_ptr<logger::Logger> lg_;
};

// Copies the user password of `global` into a record without one.
std::shared_ptr<Instance> NewInstance(const config::Global& global,
                                      std::shared_ptr<config::DBServer> server,
                                      std::shared_ptr<clusterinfo::ExecMixin> exec);

class CMInstance {
 public:
  std::shared_ptr<config::CMServer> CMServer;  // the topology's record
  std::shared_ptr<config::CMOption> CMOption;  // the model's, shared
  std::string ClusterName;
  std::shared_ptr<clusterinfo::ExecMixin> ExecMixin;
  std::shared_ptr<logger::Logger> lg;
};

std::shared_ptr<CMInstance> NewCMInstance(const config::Global& global,
                                          std::shared_ptr<config::CMServer> server,
                                          std::shared_ptr<clusterinfo::ExecMixin> exec);

using InstanceList = std::vector<std::shared_ptr<Instance>>;

// Primaries, then standbys, then cascade standbys, then any other role (roles without regard to
// case); one role by ascending ID.
void SortInstByRole(InstanceList& insts);
// Primaries, standbys and all others, each in input order.
std::tuple<InstanceList, InstanceList, InstanceList> SeperateInstanceByRole(
    const InstanceList& insts);

}  // namespace zuvak::clusterinfo
