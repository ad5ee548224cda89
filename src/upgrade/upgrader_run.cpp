// The driver of the whole-cluster upgrade: the checks of a fresh run, then one step at a time on
// every node, the state file rewritten after each so that a rerun resumes at the step that failed.
#include <iostream>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/logger.h"
#include "upgrade/plugin.h"
#include "upgrade/upgrader.h"
#include "upgrade/wrap.h"

namespace zuvak::upgrade {
namespace {

// The hook scripts around the steps that run catalogue SQL.
std::pair<std::string_view, std::string_view> hooksOf(int step) {
  if (step == kStepExecPreSQL) return {kBeforePreUpgradeScript, kAfterPreUpgradeScript};
  return {kBeforePostUpgradeScript, kAfterPostUpgradeScript};
}

}  // namespace

void Upgrader::runStep(const base::Context& ctx, int step) {
  const auto& steps = UpgradeSteps();
  const auto it = steps.find(step);
  if (it == steps.end()) {
    throw base::Error(base::Sprintf("step %q not be implemented", StepString(step)));
  }
  if (step != kStepExecPreSQL && step != kStepExecPostSQL) {
    it->second(ctx, *this);
    return;
  }
  const auto [before, after] = hooksOf(step);
  if (isBigUpgrade()) unsetReadOnly(ctx);
  runHookOnce(ctx, before);
  it->second(ctx, *this);
  // The hook scripts leave the read-only switch to commit or rollback.
  if (pluginUpgrader) {
    pluginUpgrader->Exec(ctx, after);
    return;
  }
  if (isBigUpgrade()) setReadOnly(ctx);
}

void Upgrader::runHookOnce(const base::Context& ctx, std::string_view hook) {
  if (!pluginUpgrader) return;
  const std::string name(hook);
  if (mr->hookRun(name)) {
    logger::Infof("hook script %s ran before this step failed, not run again", name);
    return;
  }
  pluginUpgrader->Exec(ctx, hook);
  mr->setHookRun(name);
  mr->persist();
}

void Upgrader::begin(const base::Context& ctx) {
  if (pluginUpgrader) pluginUpgrader->Hint(opt.AssumeYes);
  wrapped("check cluster state", [&] { checkClusterState(ctx); });
  wrapped("check patch", [&] { checkPatchInfo(ctx); });
  wrapped("check db config", [&] { checkGucValue(ctx, "enable_stream_replication", "on"); });
  wrapped("check enable_global_syscache", [&] { checkEnableGlobalSyscache(ctx); });
  wrapped("check segment-compressed table", [&] { checkSegmentCompressedTable(ctx); });
  wrapped("make remote temp dir", [&] { createRemoteTmpDir(ctx); });
  try {
    warnReadOnly();
  } catch (...) {
    // Nothing was changed: leave no upgrade directory on the hosts either.
    try {
      clearRemoteUpgradeDirs();
    } catch (const std::exception& e) {
      logger::Warnf("clear tmp dir failed, please delete it manually\nerr: %s\npath: %s", e.what(),
                    "$PGHOST/upgrade");
    }
    throw;
  }
  wrapped("enable read only", [&] { setReadOnly(ctx); });
  mr->allNodesStepIncr();
  // Recorded before step 1 runs: a cluster left read-only must read as being upgraded, so that
  // the guard holds and rollback can lift it.
  mr->setIsInUpgrade(true);
  mr->persist();
}

void Upgrader::runSteps(const base::Context& ctx) {
  mr->setIsInUpgrade(true);
  // Going forward again after a rollback stopped part-way: that rollback's stamps would make a
  // later rollback take a backup this run has not completed for one that it has.
  for (const int64_t id : mr->getAllIDs()) mr->clearRollbackTime(id);
  const int64_t first = cinfo->DBInsts().front()->ID;
  for (int step = mr->GetStep(first); step <= kStepRestartDnFinally; ++step) {
    logger::Infof("begin: %s", StepString(step));
    runStep(ctx, step);
    mr->allNodesStepIncr();
    mr->persist();
    logger::Infof("finished: %s", StepString(step));
  }
}

void Upgrader::Upgrade(const base::Context& ctx) {
  std::ostream& os = out != nullptr ? *out : std::cout;
  const std::string cluster = cinfo->Global->ClusterName;
  if (mr->isAllFinished()) {
    logger::Infof("the upgrade process was completed earlier");
    printCommitOrRollbackTip(os, cluster);
    return;
  }
  printPreTips(os);
  logger::KeepDebugLog = true;
  prepare(ctx);
  if (mr->GetStep(cinfo->DBInsts().front()->ID) == kStepStart) begin(ctx);
  runSteps(ctx);
  logger::Infof("upgrade successfully");
  printCommitOrRollbackTip(os, cluster);
}

}  // namespace zuvak::upgrade
