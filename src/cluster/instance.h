// The instances of the cluster model: one database data-node instance (Instance) and one
// cluster-manager instance (CMInstance) of a logic node, over the topology's server records, which
// they share rather than copy. Also the role order of instances and the small host probes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cluster/exec_mixin.h"
#include "topology/config.h"

namespace zuvak::logger {
class Logger;
}
namespace zuvak::dbversion {
struct VersionCfg;
}
namespace zuvak::platform {
struct Distro;
struct Package;
}  // namespace zuvak::platform

namespace zuvak::clusterinfo {

// The HA component's process of one database user.
// Defined in cluster/instance_ops.h.
struct DBState;
struct Follower;
struct ExecSQLFileConfig;
using Rows = std::vector<std::vector<std::string>>;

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

  // Operations of the database tools and host facts (instance_ops.cpp, instance_facts.cpp,
  // instance_state.cpp). The gs_ctl calls return standard output.
  using Words = std::vector<std::string>;
  std::string Start(const base::Context& ctx, const std::string& role, const Words& extra = {},
                    const executor::ExecOpts& opts = {});
  std::string Stop(const base::Context& ctx, const std::string& mode, const Words& extra = {},
                   const executor::ExecOpts& opts = {});
  std::string Restart(const base::Context& ctx, const Words& extra = {},
                      const executor::ExecOpts& opts = {});
  // The gs_ctl command line of `sub`, for callers that run it inside a command of their own.
  std::string GsCtlCommand(const std::string& sub, const Words& extra = {}) const;
  std::string RestartWithRole(const base::Context& ctx, const std::string& role,
                              const Words& extra = {}, const executor::ExecOpts& opts = {});
  std::string Build(const base::Context& ctx, const std::string& mode, const std::string& role,
                    const Words& extra = {}, const executor::ExecOpts& opts = {});
  std::string Reload(const base::Context& ctx, const Words& extra = {},
                     const executor::ExecOpts& opts = {});
  std::string Failover(const base::Context& ctx, const Words& extra = {},
                       const executor::ExecOpts& opts = {});
  std::string Switchover(const base::Context& ctx, const Words& extra = {},
                         const executor::ExecOpts& opts = {});
  std::string Query(const base::Context& ctx);
  // "running" or "stopped".
  std::string Status(const base::Context& ctx);
  bool IsRunning(const base::Context& ctx);

  Rows Gsql(const base::Context& ctx, const std::string& sql, bool dont_log = false);
  // Gsql with the statement on standard input, stopping at its first error: for statements that
  // carry a secret, which then appears in no command line and no log.
  Rows GsqlSecret(const base::Context& ctx, const std::string& sql);
  Rows GsqlWithDB(const base::Context& ctx, const std::string& db, const std::string& pre_cmd,
                  const std::string& file, const std::string& sql);
  Rows ExecSQLFile(const base::Context& ctx, ExecSQLFileConfig* cfg);
  void Checkpoint(const base::Context& ctx);
  // "" when the server has no such parameter.
  std::string GetPgSetting(const base::Context& ctx, const std::string& name);
  std::string GsGuc(const base::Context& ctx, const std::string& action, const std::string& key,
                    const std::string& value);
  std::string GsGucReload(const base::Context& ctx, const std::string& key,
                          const std::string& value);
  std::string GsGucAuthPolicy(const base::Context& ctx, const std::string& action,
                              const std::string& rule);

  // 0 when no server of this installation runs.
  int64_t GetPID(const base::Context& ctx);
  // The lines of the database user's environment file; a failed library-path probe throws
  // DBProfilesError holding the first fourteen.
  std::vector<std::string> GetDBProfiles(const base::Context& ctx);
  dbversion::VersionCfg GetDBVersionCfg(const base::Context& ctx);
  std::shared_ptr<platform::Distro> GetDistro(const base::Context& ctx);
  std::optional<platform::Package> GetDBPkg(const base::Context& ctx, const std::string& key);
  void SetCPUModel(const base::Context& ctx, const std::string& name);
  std::string GetNIC(const base::Context& ctx);
  std::string GetNetworkConfFile(const base::Context& ctx, const std::string& nic);
  int64_t GetKBMemory(const base::Context& ctx);
  std::vector<std::string> GetBlockDevices(const base::Context& ctx);
  void DeleteDBUserAuth();
  bool IsLocalhost() const;

  // TLS material (tls.cpp): the bin cipher files and the grpc and om certificate sets made on
  // this instance, one module's set made and fetched, the sets moved between the workstation's
  // directories and this instance, the om files copied into the data directory.
  void GenerateCA(const base::Context& ctx, const std::vector<std::string>& names);
  void GenCertFilesAndDownload(const base::Context& ctx, const std::string& module,
                               const std::string& local_base);
  void UploadCertFiles(const base::Context& ctx, const std::string& module,
                       const std::string& local_base);
  void DownloadCA(const base::Context& ctx, const std::string& local_base);
  void UploadCA(const base::Context& ctx, const std::string& local_base);
  // Whether the database is below 3.0.0, the versions with the grpc module.
  bool IsLessThan300(const base::Context& ctx);
  void CopySSLFilesToDataDir(const base::Context& ctx, bool tolerate);

  clusterinfo::DBState DBState(const base::Context& ctx);
  std::vector<Follower> Followers(const base::Context& ctx);
  // Standby address -> sync state, asked of a primary.
  std::map<std::string, std::string> GetStandbyMap(const base::Context& ctx);

 private:
  std::string GsCtl(const base::Context& ctx, const std::string& sub, const Words& extra,
                    const executor::ExecOpts& opts);

  std::shared_ptr<logger::Logger> lg_;
  // Host facts, fetched once; empty means not fetched.
  std::shared_ptr<dbversion::VersionCfg> db_version_;
  int64_t physic_memory_ = 0;
  std::shared_ptr<platform::Distro> distro_;
  std::vector<std::string> block_devs_;
  std::string nic_;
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

  // Whether the cluster manager defines a service VIP (vip.cpp).
  bool IsVIPInstalled(const base::Context& ctx);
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
// One entry per host in the order hosts first appear: the host and its last instance (for work
// that belongs to the host, not to an instance).
using HostInstance = std::pair<std::string, std::shared_ptr<Instance>>;
std::vector<HostInstance> LastInstancePerHost(const InstanceList& insts);

}  // namespace zuvak::clusterinfo
