// The whole-cluster upgrader: one value per upgrade, rollback or commit run that carries the
// cluster model, the options, the state record and the per-node upgrade directories, and the
// operations those runs share (read-only switch, upgrade mode, catalogue SQL in every database,
// the wait for the standbys' log, stop and start of all instances, patch records, relation map
// files) and the checks that decide whether a cluster may be upgraded at all.
//
// Concurrency: every operation runs on the driver's task. execOnAllDn and the other-database SQL
// fan out through base::RunEach, one task per node or database; those tasks only read the
// upgrader's fields, and the state record is written on the driver's task only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "upgrade/meta.h"
#include "upgrade/option.h"
#include "upgrade/steps.h"

namespace zuvak::cluster {
class Manager;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
class Instance;
}  // namespace zuvak::clusterinfo

namespace zuvak::upgrade {

class PluginUpgrader;

// A job for one data node.
using JobFunc = std::function<void(const base::Context& ctx)>;
using JobMaker = std::function<JobFunc(clusterinfo::Instance& inst)>;

// One segment-compressed table found by the precheck.
struct SegmentTable {
  std::string DB;
  std::string Schema;
  std::string Table;
};

// "[host][user] text: cause".
std::exception_ptr wrapInstErr(std::exception_ptr err, const clusterinfo::Instance& inst,
                               const std::string& text);
// Whether `inst` is a primary holding the patch table; other roles are not asked.
bool checkHasPatchTable(const base::Context& ctx, clusterinfo::Instance& inst);

// The tips closing an upgrade run; nothing passes through the message catalogue.
void printCommitOrRollbackTip(std::ostream& out, const std::string& cluster);
void printUpgradeOrRollbackTip(std::ostream& out, const std::string& cluster);

class Upgrader {
 public:
  clusterinfo::ClusterInfo* cinfo = nullptr;  // the command's, outlives the upgrader
  Option opt;
  std::shared_ptr<clusterinfo::Instance> primary;
  MetaRecorder* mr = nullptr;  // the command's, outlives the upgrader
  std::string localUpgradeDir;
  std::map<int64_t, std::string> remoteUpgradeDirMap;
  std::unique_ptr<cluster::Manager> manager;
  std::unique_ptr<PluginUpgrader> pluginUpgrader;

  // Seams of the waits, the new kernel's version text and the cluster state; the defaults are
  // the real ones.
  std::function<base::Duration()> monotonic;
  std::function<void(const base::Context&, base::Duration)> sleep;
  std::function<std::string(const base::Context&)> newKernelVersion;
  std::function<std::string(const base::Context&)> clusterState;
  // Plugin work off (the environment switch) and the building of the plugin upgrader of a
  // rollback or commit, extension package handled.
  bool skipPlugin = false;
  std::function<std::unique_ptr<PluginUpgrader>(const base::Context&)> newPluginUpgrader;

  Upgrader();
  ~Upgrader();
  Upgrader(const Upgrader&) = delete;
  Upgrader& operator=(const Upgrader&) = delete;

  // Old and new catalogue numbers differ.
  bool isBigUpgrade() const;

  // Shared cluster operations (upgrader.cpp).
  // One job per data node at once; the first failure cancels the rest, and every failure that is
  // not that cancellation comes back as "[host][user]: cause".
  void execOnAllDn(const base::Context& ctx, const JobMaker& maker);
  void setReadOnly(const base::Context& ctx);
  void unsetReadOnly(const base::Context& ctx);
  void setUpgradeMode(const base::Context& ctx, int n);
  void checkAndTurnOnSupportExtendedFeatures(const base::Context& ctx);
  void restoreSupportExtendedFeatures(const base::Context& ctx);
  // `action`: upgrade, rollback, upgrade-post or rollback-post.
  void execUpgradeSQL(const base::Context& ctx, const std::string& action);
  void checkAndWaitXlogSync(const base::Context& ctx);
  void backupGlobalRelmapFile(const base::Context& ctx);
  void restoreGlobalRelmapFile(const base::Context& ctx);
  void clearOldGlobalRelmapFile(const base::Context& ctx);
  void retryCheckClusterStatus(const base::Context& ctx);
  void stopAllDatanode(const base::Context& ctx);
  void startAllDatanode(const base::Context& ctx, bool withOldNumber);
  void restartAllDatanodes(const base::Context& ctx, bool withOldNumber);
  void clearPatchInfos(const base::Context& ctx);
  // The new (or, with `useOld`, the old) version compared with `version`: -1, 0 or 1.
  int compareVersion(const std::string& version, bool useOld) const;
  bool needToggleGlobalSyscache() const;
  void setClusterEnableGlobalSyscache(const base::Context& ctx, bool on);

  // Preparation and the checks of a fresh upgrade (upgrader_checks.cpp).
  void printPreTips(std::ostream& out) const;
  void prepare(const base::Context& ctx);
  void checkClusterState(const base::Context& ctx);
  void checkPatchInfo(const base::Context& ctx);
  void checkGucValue(const base::Context& ctx, const std::string& name,
                     const std::string& expected);
  void checkEnableGlobalSyscache(const base::Context& ctx);
  void checkSegmentCompressedTable(const base::Context& ctx);
  void createRemoteTmpDir(const base::Context& ctx);
  void warnReadOnly() const;

  // The whole upgrade: preparation, the checks of a fresh run, then steps from the recorded one
  // to the last, the state file rewritten after each (upgrader_run.cpp).
  void Upgrade(const base::Context& ctx);
  // The checks of a fresh upgrade up to the read-only switch, then step 0 recorded.
  void begin(const base::Context& ctx);
  // From the recorded step to the last; the last runs again until it has succeeded once.
  void runSteps(const base::Context& ctx);

  // Rollback from the recorded step down to 1, then the cluster back to normal operation and the
  // upgrade's traces removed (upgrader_rollback.cpp).
  void Rollback(const base::Context& ctx);
  // Step 2 undone on every node: the backups checked, then the old application, tools and
  // configuration files put back.
  void restoreOldFiles(const base::Context& ctx);
  // Makes a finished upgrade final (upgrader_commit.cpp).
  void Commit(const base::Context& ctx);
  // Removes the local upgrade directory, then every node's, on a context nothing cancels.
  void clearTempUpgradeDir();
  void clearRemoteUpgradeDirs();
  // The plugin upgrader of a rollback or a commit with the recorded extension package handled;
  // none when plugin work is switched off.
  void loadPluginUpgrader(const base::Context& ctx);
  NodeDirs nodeDirs(const clusterinfo::Instance& inst) const;

  // The node work of the steps (upgrader_steps.cpp).
  void checkDiskSize(const base::Context& ctx);
  void backupOldFiles(const base::Context& ctx);
  void backupOldConfigs(const base::Context& ctx);
  void restoreOldConfigs(const base::Context& ctx);
  void installNewPackageFiles(const base::Context& ctx);
  void deleteDeprecatedGuc(const base::Context& ctx);
  void updateUpgradeVersion(const base::Context& ctx);

  std::ostream* out = nullptr;  // the tips; standard output when none

 private:
  void runRollbackStep(const base::Context& ctx, int step);
  // `cmd(inst)` as the database user on every node at once.
  void runOnAllDn(const base::Context& ctx,
                  const std::function<std::string(const clusterinfo::Instance&)>& cmd);
  void runStep(const base::Context& ctx, int step);
  // A hook script of the current step, unless the state record says it ran in an earlier try.
  void runHookOnce(const base::Context& ctx, std::string_view hook);
  bool relmapApplies() const;
  void checkpointAndWait(const base::Context& ctx);
  void execOtherDBSQL(const base::Context& ctx, const std::string& action,
                      const std::string& local_file, const std::map<std::string, std::string>& kv);
};

// One step of the whole-cluster upgrade; the table holds steps 1 to 9.
using StepFunc = void (*)(const base::Context& ctx, Upgrader& u);
const std::map<int, StepFunc>& UpgradeSteps();

// Builds the upgrader of a run over the command's model and state record; every data node not yet
// in the record is added to it. `cinfo` and `mr` must outlive it.
std::unique_ptr<Upgrader> newUpgrader(const Option& opt, clusterinfo::ClusterInfo* cinfo,
                                      MetaRecorder* mr);

}  // namespace zuvak::upgrade
