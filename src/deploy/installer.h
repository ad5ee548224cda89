// The records one installation shares between its steps: the install options, the engine record
// that carries one run, the per-node result rows and the channel that takes them to their single
// receiver. The steps are members of `Installer`, defined in the file of the step.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/queue.h"
#include "core/parallel.h"

namespace zuvak::config {
class Config;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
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
namespace zuvak::platform {
struct Package;
}

namespace zuvak::install {

struct InstallationPkg;
class LogicNodeInstaller;

// Filled by the `install` command; the engine switches on `InstallCm` and `NotLimitCMNodes`, and
// the package preparation rewrites `PkgPath`.
struct Option {
  std::string ConfigFile;
  std::string PkgPath;
  std::string PkgVersion = "5.0.6";
  bool AssumeYes = false;
  bool NoCache = false;
  std::string CPUModel;
  bool SkipCheckOS = false;
  bool SkipCheckDistro = false;
  bool SkipCheckPackage = false;
  bool SkipCreateUser = false;
  bool SkipRollback = false;
  bool SkipLaunchDB = false;
  bool SkipPrintResult = false;
  bool NotLimitCMNodes = false;
  std::vector<std::string> CustomEnvList;
  base::Duration LaunchDBTimeout = std::chrono::seconds(600);
  std::string PreRunHookScriptPath;
  std::string PostRunHookScriptPath;
  bool InstallCm = false;
  bool EnableDSS = false;
  bool DefaultGuc = false;
  std::string Comment;
  bool SkipDeliverDavido = false;
  int BlockSize = 8;
  bool PersistMetaOnError = false;
  bool OverrideMeta = false;
};

// The status of a result row, as the table shows it.
using installStatus = std::string;
inline constexpr std::string_view kPrecheckSuccess = "precheck_success";
inline constexpr std::string_view kPrecheckFailed = "precheck_failed";
inline constexpr std::string_view kSetupDBSuccess = "setup_db_success";
inline constexpr std::string_view kSetupDBFailed = "setup_db_failed";
inline constexpr std::string_view kInitDSSSuccess = "init_dss_success";
inline constexpr std::string_view kInitDSSFailed = "init_dss_failed";
inline constexpr std::string_view kInitDBSuccess = "initdb_success";
inline constexpr std::string_view kInitDBFailed = "initdb_failed";
inline constexpr std::string_view kSetupCMSuccess = "setup_cm_success";
inline constexpr std::string_view kSetupCMFailed = "setup_cm_failed";
inline constexpr std::string_view kStartSuccess = "start_success";
inline constexpr std::string_view kStartFailed = "start_failed";
inline constexpr std::string_view kNeedStartManually = "need_start_manually";
inline constexpr std::string_view kRollbackSuccess = "rollback_success";
inline constexpr std::string_view kNeedRollbackManually = "need_rollback_manually";

// The six statuses whose row reads "success" when it carries no error.
bool IsSuccessStatus(std::string_view status);

// One row per host and user.
struct Result {
  std::string Host;
  std::string User;
  std::string Port;  // decimal, or "cm-only"
  installStatus Status;
  std::exception_ptr Error;
};

// A send that found the result channel closed.
class ErrResultChanClosed : public base::Error {
 public:
  ErrResultChanClosed() : base::Error("channel is closed") {}
};

// Many senders, one receiver; one buffer slot per node installer, so a sender waits only while
// it is full. Rows sent after the close are dropped, never delivered.
class ResultChan {
 public:
  explicit ResultChan(size_t capacity);
  ResultChan(const ResultChan&) = delete;
  ResultChan& operator=(const ResultChan&) = delete;

  // Only the first call closes.
  void Close();
  bool IsClosed() const { return is_closed_.load(); }
  // False when the channel was closed before or during the send; the row is then dropped.
  bool Send(std::shared_ptr<Result> result);
  // The next row; none once closed and drained.
  std::optional<std::shared_ptr<Result>> Recv();

 private:
  base::Queue<std::shared_ptr<Result>> ch_;
  std::atomic<bool> is_closed_{false};
  std::once_flag close_once_;
};

// A remote temporary directory and the executor that made it (and removes it).
struct tmpDir {
  std::string dir;
  std::shared_ptr<executor::Executor> creator;
};

// One installation run; built once, driven once by Install, then dropped.
class Installer {
 public:
  // A step of the pipeline.
  using Step = std::function<void(const base::Context&)>;
  struct NamedStep {
    std::string name;  // also its timer stage
    Step run;
  };
  // One node installer's share of a logic-node run.
  using LNIJob = std::function<void(const base::Context&, LogicNodeInstaller&, ResultChan&)>;

  // One node installer per logic node of the model, in install order; the topology must outlive
  // the installer.
  Installer(config::Config* cfg, std::shared_ptr<Option> opt,
            std::shared_ptr<clusterinfo::ClusterInfo> cinfo);
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;
  ~Installer();

  config::Config* Cfg;
  std::shared_ptr<Option> Opt;
  std::shared_ptr<clusterinfo::ClusterInfo> Cinfo;
  std::shared_ptr<logger::Logger> lg;
  std::unique_ptr<timer::Timer> timer;
  std::unique_ptr<platform::Package> pkg;  // only for the online package
  std::shared_ptr<InstallationPkg> db_pkg_info;
  std::vector<std::shared_ptr<LogicNodeInstaller>> logic_node_installers;
  // Every access outside the finish of Install holds results_lock.
  std::vector<std::shared_ptr<Result>> results;
  std::mutex results_lock;
  ResultChan result_chan;
  std::atomic<bool> ssh_trust_ok{false};
  util::WaitGroup wg;  // the receiver and the step in progress
  std::atomic<bool> should_rollback_instance{false};
  std::once_flag rollback_once;
  // The pipeline Install runs, filled by the constructor: the serial steps, the steps whose
  // failure is only logged, and the post-run hook.
  std::vector<NamedStep> serial_steps;
  std::vector<NamedStep> log_only_steps;
  Step post_run_hook;

  // Concurrent tables of the node tasks, keyed by the node label "user@host".
  void SetTmpDir(const std::string& key, tmpDir dir);
  std::optional<tmpDir> GetTmpDir(const std::string& key) const;
  void AddLackUser(const std::string& key);
  bool IsLackUser(const std::string& key) const;
  std::set<std::string> LackUsers() const;

  void appendTaskChain(std::shared_ptr<task::Chain> chain);
  // The engine's own chains in creation order; read only after the steps have stopped.
  std::vector<std::shared_ptr<task::Chain>> TaskChains() const;

  // Runs `job` on every installer in parallel to their ends; the failures come back combined,
  // each led by its host.
  void concurrentRunLNI(const base::Context& ctx,
                        const std::vector<std::shared_ptr<LogicNodeInstaller>>& installers,
                        const LNIJob& job);

  // Engine (installer.cpp).
  void Install(const base::Context& ctx);
  Step ExecHookScript(const std::string& path);
  void SaveConfig(const base::Context& ctx);
  void ClearTempDir();
  void Rollback();
  // Closes the result channel, waits for the receiver, clears the temporary directories and
  // prints the table.
  void finish();

  // Results and logic-node runs (install_result.cpp).
  void RecvResultFromChan();
  void SaveResult(std::shared_ptr<Result> result);
  void InstallLogicNodes(const base::Context& ctx);
  void PrintResults();
  void PrintResultsTo(std::ostream& out);

  // Prechecks (precheck.cpp).
  void PreCheck(const base::Context& ctx);
  void CheckHostname(const base::Context& ctx);
  void CheckOS(const base::Context& ctx);
  void CheckDistro(const base::Context& ctx);
  void CheckUser(const base::Context& ctx);
  void CheckPort(const base::Context& ctx);
  void CheckDSS(const base::Context& ctx);
  void CheckHAIPs(const base::Context& ctx);

  // Users, package and distribution (prepare.cpp).
  void PrepareUser(const base::Context& ctx);
  void PreparePackage(const base::Context& ctx);
  void ValidatePackage(const base::Context& ctx);
  void CompleteConfig(const base::Context& ctx);
  void DistributePackage(const base::Context& ctx);

  // Launch and standby builds (launch.cpp).
  void LaunchDB(const base::Context& ctx);

  // Companion delivery and certificates (completion.cpp).
  void DeliverDavido(const base::Context& ctx);
  void doGenerateCA(const base::Context& ctx);
  // Its two halves: the material made on the primary and fetched into the metadata home (the
  // local directory returned), then uploaded to every other instance.
  std::string makeCA(const base::Context& ctx);
  void spreadCA(const base::Context& ctx, const std::string& ca);

  // SSH trust between the database users (ssh_trust.cpp). The check answers whether every node
  // reaches every database host by address, and by host name, without a password.
  void BuildSSHTrust(const base::Context& ctx);
  std::pair<bool, bool> checkSSHTrust(const base::Context& ctx);

 private:
  mutable std::mutex maps_lock_;
  std::map<std::string, tmpDir> tmp_dir_map_;
  std::set<std::string> lack_user_map_;
  mutable std::mutex task_chains_lock_;
  std::vector<std::shared_ptr<task::Chain>> task_chains_;
};

// Runs the local script on the host of every database instance; true when it succeeded on all.
bool RunScriptOnAllNode(const base::Context& ctx, const clusterinfo::ClusterInfo& cinfo,
                        const std::string& script_path);

// Builds the installer of `config`, changing it (name, comment, switches) and `option`.
std::unique_ptr<Installer> NewInstaller(const base::Context& ctx, config::Config& config,
                                        std::shared_ptr<Option> option);

}  // namespace zuvak::install
