// The records one scale-out shares between its stages: the options of the command, the engine
// record that carries one run, the per-node set-up record and the places of the archives copied
// from the running cluster. The stages are members, defined in the file of the stage.
#pragma once

#include <atomic>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace zuvak::config {
class Config;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
class Instance;
class LogicNode;
}  // namespace zuvak::clusterinfo
namespace zuvak::logger {
class Logger;
}
namespace zuvak::timer {
class Timer;
}
namespace zuvak::executor {
class Executor;
}
namespace zuvak::task {
class Chain;
}
namespace zuvak::dbversion {
struct VersionCfg;
}

namespace zuvak::scaleout {

class OutConfig;
class LogicNodeScaler;

// Filled by the `cluster scale-out` command's flags.
struct Option {
  std::string OutConfigFile;
  bool SkipCheckOS = false;
  bool SkipCheckDistro = false;
  bool SkipCreateUser = false;
  bool SkipRollback = false;
  bool SkipDeliverDavido = false;
  bool NotLimitCMNodes = false;
  bool UseDefaultGUC = false;  // accepted; the new node's settings come from the copied file
  std::string CPUModel;
  std::string BuildFrom;
  bool AssumeYes = false;

  // Throws "scale-out config file is required", "scale-out config file not found" or
  // "invalid cpu model".
  void Validate() const;
};

// The archive names, the same on the workstation and on every new host.
inline constexpr const char* kAppPkgName = "app.tar.gz";
inline constexpr const char* kToolPkgName = "tool.tar.gz";
inline constexpr const char* kPgConfName = "postgresql.conf";
inline constexpr const char* kCMPkgName = "cm.tar.gz";

// Where the transferred files lie, and the instance they came from (the primary). CMPkg is filled
// also without the cluster manager; the file then does not exist.
struct TarPkg {
  std::string AppPkg;
  std::string ToolPkg;
  std::string PgConf;
  std::string CMPkg;
  std::shared_ptr<clusterinfo::Instance> UseInst;
};
// The four names joined to `dir`.
TarPkg NewTarPkg(const std::string& dir, std::shared_ptr<clusterinfo::Instance> use_inst);

// "user@host".
std::string NodeLabel(const clusterinfo::LogicNode& ln);

// Sets up one new logic node (scale_out_setup.cpp).
class LogicNodeScaler {
 public:
  std::string NodeName;
  std::shared_ptr<Option> Opt;
  std::shared_ptr<clusterinfo::LogicNode> Node;
  std::shared_ptr<clusterinfo::ClusterInfo> CurCinfo;
  std::shared_ptr<logger::Logger> lg;  // "[host][user] " in front
  TarPkg tarPkg;
  std::shared_ptr<dbversion::VersionCfg> verCfg;
  bool createUserFlag = false;
  bool isInstalledVIP = false;

  void CreateDBUser(const base::Context& ctx, clusterinfo::Instance& inst);
  void SetupDB(const base::Context& ctx);
  void SetupCM(const base::Context& ctx);
  void Launch(const base::Context& ctx);
  // Once, whichever caller comes first (the set-up's failure or the signal task).
  void Rollback();
  std::vector<std::shared_ptr<task::Chain>> TaskChains() const;
  bool Launched() const { return launched_; }
  // The step that starts the monitor ran, done or failed (a failed one may have started it).
  bool MonitorStartRan() const;

 private:
  void record(std::shared_ptr<task::Chain> chain);
  // Stops what the set-up started before the chains are undone; false, after a warning, when a
  // step failed.
  bool stopStarted();

  mutable std::mutex chains_mu_;
  std::vector<std::shared_ptr<task::Chain>> taskChains_;
  std::once_flag rollbackOnce_;
  // Read by a rollback that the signal task may run while the set-up goes on.
  std::atomic<bool> launched_{false};        // Launch began the start of the instance
  std::atomic<bool> monitorStarted_{false};  // the CM chain began, the monitor start with it
  std::shared_ptr<task::Chain> cmChain_;     // guarded by chains_mu_
  size_t monitorStep_ = 0;                   // in cmChain_
};

std::shared_ptr<LogicNodeScaler> NewLogicNodeScaler(std::string node_name,
                                                    std::shared_ptr<clusterinfo::LogicNode> node,
                                                    std::shared_ptr<Option> opt,
                                                    std::shared_ptr<clusterinfo::ClusterInfo> cinfo,
                                                    bool is_installed_vip);

// One scale-out run; the stages do nothing once `err` is set and put their own failure there.
class OutScaler {
 public:
  OutScaler();
  ~OutScaler();
  OutScaler(const OutScaler&) = delete;
  OutScaler& operator=(const OutScaler&) = delete;

  std::shared_ptr<clusterinfo::ClusterInfo> CurCinfo;
  std::shared_ptr<clusterinfo::ClusterInfo> FinalCinfo;
  std::shared_ptr<Option> Opt;
  config::Config* CurrentCfg = nullptr;
  std::shared_ptr<OutConfig> OutCfg;
  std::shared_ptr<dbversion::VersionCfg> verCfg;
  std::vector<std::shared_ptr<clusterinfo::LogicNode>> WaitLogicNodes;
  std::vector<std::shared_ptr<clusterinfo::LogicNode>> SuccessLogicNodes;
  std::vector<std::shared_ptr<LogicNodeScaler>> WaitLNScalers;
  std::shared_ptr<logger::Logger> lg;
  std::unique_ptr<timer::Timer> timer;
  std::exception_ptr err;
  bool isInstalledVIP = false;

  // The run (scale_out.cpp).
  void Run(const base::Context& ctx);
  void ConfirmTable(std::ostream& out) const;
  void ScaleOutNode(const base::Context& ctx, LogicNodeScaler& lns);
  void DeliverDavido(const base::Context& ctx, LogicNodeScaler& lns);
  // Sets up WaitLNScalers one after the other. When one fails or a signal comes, every node of the
  // run is rolled back (`cancel` ends the node in hand) and `err` names the node; otherwise all go
  // to SuccessLogicNodes.
  void SetUpNodes(const base::Context& ctx, const base::CancelFunc& cancel);
  // Rolls back the set-up of `nodes`, last first; the first `finished` were set up completely.
  // With --skip-rollback it says which nodes stay and how to remove them.
  void RollbackNodes(const std::vector<std::shared_ptr<LogicNodeScaler>>& nodes, size_t finished);
  // After the set-up loop: the reconfiguration for SuccessLogicNodes and the save.
  void Conclude(const base::Context& ctx);

  // Reconfiguration for SuccessLogicNodes (scale_out_reconfig.cpp).
  void BuildSSHTrust(const base::Context& ctx);
  void UpdateClusterConfig(const base::Context& ctx);
  void RestartCMCluster(const base::Context& ctx);
  void LaunchCMNewNodes(const base::Context& ctx);
  void ReloadCMCluster(const base::Context& ctx);

  // Prechecks (scale_out_precheck.cpp).
  void Precheck(const base::Context& ctx);
  void CheckHostname(const base::Context& ctx);
  void CheckOS(const base::Context& ctx);
  void CheckDistro(const base::Context& ctx);
  void CheckUser(const base::Context& ctx);
  void CheckPort(const base::Context& ctx);
  void CheckHAIPs(const base::Context& ctx);
  bool IsUserMissing(const std::string& label) const;
  std::set<std::string> UserMissing() const;

  // Temporary directories and packing (scale_out_pack.cpp).
  void InitTempDirs(const base::Context& ctx);
  void PackExistNode(const base::Context& ctx);
  void UploadPkgToNode(const base::Context& ctx, LogicNodeScaler& lns);
  void ClearTempDir();
  const std::string& LocalTmpDir() const { return localTmpDir_; }
  std::optional<TarPkg> LocalPkg() const;
  std::optional<std::string> TmpDirOf(const std::string& label) const;
  std::optional<TarPkg> NodePkgOf(const std::string& label) const;

 private:
  void updateNode(const base::Context& ctx, clusterinfo::LogicNode& ln, bool is_new);
  void refreshVIP(const base::Context& ctx);

  void setTmp(const std::string& label, std::shared_ptr<executor::Executor> exec,
              std::optional<std::string> dir);
  std::shared_ptr<executor::Executor> tmpExecOf(const std::string& label) const;
  std::optional<std::string> takeTmpDir(const std::string& label);

  mutable std::mutex mu_;  // guards the tables below
  std::map<std::string, std::shared_ptr<executor::Executor>> tmpExecMap_;
  std::map<std::string, std::string> tmpDirMap_;
  std::map<std::string, TarPkg> nodePkgMap_;
  std::set<std::string> userMissingMap_;
  std::string localTmpDir_;
  std::optional<TarPkg> localPkg_;
  bool isClear_ = false;
  // Builds of new instances that failed; the run fails with them after the save.
  std::vector<std::exception_ptr> buildErrs_;
};

// Everything a run needs, checked and read before any host changes. `config` is the stored
// topology; it must outlive the engine.
std::unique_ptr<OutScaler> NewOutScaler(const base::Context& ctx, config::Config& config,
                                        std::shared_ptr<Option> option);

// What a failed run with --skip-rollback leaves: the nodes whose set-up began (the first
// `finished` of them complete), which the topology does not hold, the step that failed with
// `err`, and the commands that remove what the done steps made, read from their records; empty
// when none made anything.
std::string LeftNodesReport(const clusterinfo::ClusterInfo& cinfo,
                            const std::vector<std::shared_ptr<LogicNodeScaler>>& nodes,
                            size_t finished, std::exception_ptr err);

// With CM and a vendor other than ours, an even count of CM servers is allowed.
void ApplyVendorRule(Option& opt, const std::string& vendor, logger::Logger& lg);
// Validates the topology with the new servers and drops the file's CM servers that the CM-count
// rule removed; throws "no server to be added" when nothing is left.
void MergeNewServers(const config::Config& current, OutConfig& out, const Option& opt);
// Orders the new logic nodes as their entries stand in the scale-out file.
void SortByFileOrder(std::vector<std::shared_ptr<clusterinfo::LogicNode>>& nodes,
                     const OutConfig& file);

// Requires the cluster to be "Normal" or "Degraded", else "cluster is not available".
void checkClusterStatus(const base::Context& ctx, clusterinfo::ClusterInfo& cinfo,
                        logger::Logger& lg);

// The packing command of one directory (`name` is the archive's file name).
std::string PackCommand(const std::string& name, const std::string& dir);
// Ends the cluster-manager processes of the user that run from the installation in `app_dir`,
// and no other installation's.
std::string KillNodeCMProcsCmd(const std::string& app_dir);
// The command that turns every whole occurrence of address `from` in `file` into `to`.
std::string ReplaceAddressCmd(const std::string& from, const std::string& to,
                              const std::string& file);

}  // namespace zuvak::scaleout
