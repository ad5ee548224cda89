// The whole-cluster rollback: the recorded step walked back down to 1 through a fixed table, the
// state file rewritten after each step so that an interrupted rollback resumes where it stopped,
// then the cluster returned to normal operation and every trace of the upgrade removed.
#include <map>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"
#include "topology/metadata.h"
#include "upgrade/node_ops.h"
#include "upgrade/plugin.h"
#include "upgrade/steps.h"
#include "upgrade/upgrader.h"

namespace zuvak::upgrade {
namespace {

using base::path::Join;
using util::ShellQuote;

void noop(const base::Context&, Upgrader&) {}

// Catalogue SQL cannot run on a read-only cluster, and a restored postgresql.conf brings the
// switch back on: as the upgrade's SQL steps do, it is lifted for the SQL and, unless hook scripts
// take it over, put back after.
void readWriteSQL(const base::Context& ctx, Upgrader& u, const std::string& action) {
  u.unsetReadOnly(ctx);
  u.execUpgradeSQL(ctx, action);
  if (!u.pluginUpgrader) u.setReadOnly(ctx);
}

void restartClusterWithOld(const base::Context& ctx, Upgrader& u) {
  if (!u.isBigUpgrade()) return;
  logger::Infof("restart all datanodes with old number");
  u.restartAllDatanodes(ctx, true);
}

void execRollbackPostSQL(const base::Context& ctx, Upgrader& u) {
  if (!u.isBigUpgrade()) return;
  u.retryCheckClusterStatus(ctx);
  logger::Infof("set upgrade_mode to 2");
  u.setUpgradeMode(ctx, 2);
  logger::Infof("check and turn on support_extended_features");
  u.checkAndTurnOnSupportExtendedFeatures(ctx);
  logger::Infof("exec rollback post sql");
  readWriteSQL(ctx, u, "rollback-post");
  u.restoreGlobalRelmapFile(ctx);
}

// A walk that begins at step 2 finds no rollback time: step 2 never completed, so nothing was
// replaced, and a backup it left may be partial or missing. Only a walk that came down from
// step 3 restores.
bool replacedFiles(const MetaRecorder& mr) {
  for (const NodeRecorder& n : mr.NodeInfos) {
    if (!n.RollbackTime.IsZero()) return true;
  }
  return false;
}

void restoreOldFiles(const base::Context& ctx, Upgrader& u) {
  if (!replacedFiles(*u.mr)) {
    logger::Infof("backup of old files never completed, nothing to restore");
    return;
  }
  logger::Infof("stop all datanodes");
  u.stopAllDatanode(ctx);
  u.restoreOldFiles(ctx);
}

void processRollbackSQL(const base::Context& ctx, Upgrader& u) {
  logger::Infof("start all datanodes");
  u.startAllDatanode(ctx, false);
  if (!u.isBigUpgrade()) return;
  u.retryCheckClusterStatus(ctx);
  logger::Infof("set upgrade_mode to 2");
  u.setUpgradeMode(ctx, 2);
  logger::Infof("exec rollback sql");
  readWriteSQL(ctx, u, "rollback");
}

void restoreCluster(const base::Context& ctx, Upgrader& u) {
  const bool toggle = u.needToggleGlobalSyscache();
  if (toggle) {
    logger::Infof("turn off the enable_global_syscache");
    u.setClusterEnableGlobalSyscache(ctx, false);
  }
  processRollbackSQL(ctx, u);
  if (toggle) {
    logger::Infof("turn on the enable_global_syscache");
    u.setClusterEnableGlobalSyscache(ctx, true);
    logger::Infof("start all datanodes");
    u.restartAllDatanodes(ctx, false);
  }
  logger::Infof("restore support_extended_features value");
  u.restoreSupportExtendedFeatures(ctx);
  const std::string commit = u.mr->OldVerCfg->CommitID;
  u.execOnAllDn(ctx, [&](clusterinfo::Instance& inst) -> JobFunc {
    const NodeDirs d = u.nodeDirs(inst);
    return [&inst, d, commit](const base::Context& jctx) {
      try {
        inst.ExecMixin->UserExecute(jctx, RemoveBackupsCmd(d, commit));
      } catch (const std::exception& e) {
        inst.L()->Debugf("remove backups: %s", e.what());
      }
    };
  });
}

using RollbackFunc = void (*)(const base::Context&, Upgrader&);

const std::map<int, std::vector<RollbackFunc>>& rollbackFuncs() {
  static const std::map<int, std::vector<RollbackFunc>> table = {
      {kStepRestartDnFinally, {restartClusterWithOld}},
      {kStepExecPostSQL, {execRollbackPostSQL}},
      {kStepStartDnWithOldNumber, {noop}},
      {kStepUpgradePlugin, {noop}},
      {kStepReplaceBinary, {noop}},
      {kStepStopDatanode, {noop}},
      {kStepExecPreSQL, {noop}},
      {kStepBackupOldFiles, {restoreOldFiles, restoreCluster}},
      {kStepWaitXlogSync, {noop}},
  };
  return table;
}

}  // namespace

void Upgrader::restoreOldFiles(const base::Context& ctx) {
  logger::Infof("try to restore old app, tool and config");
  const std::string commit = mr->OldVerCfg->CommitID;
  execOnAllDn(ctx, [&](clusterinfo::Instance& inst) -> JobFunc {
    return [&, this](const base::Context& jctx) {
      restoreOldFilesOnNode(jctx, inst, nodeDirs(inst), commit);
    };
  });
  try {
    metadata::SaveVersion(cinfo->Global->ClusterName, *mr->OldVerCfg);
  } catch (const std::exception& e) {
    logger::Debugf("save version: %s", e.what());
  }
}

void Upgrader::loadPluginUpgrader(const base::Context& ctx) {
  if (skipPlugin) return;
  if (!mr->OldVerCfg || !mr->NewVerCfg) throw base::Error("upgrade versions are not recorded");
  pluginUpgrader = newPluginUpgrader(ctx);
}

void Upgrader::runRollbackStep(const base::Context& ctx, int step) {
  const auto& table = rollbackFuncs();
  const auto it = table.find(step);
  if (it == table.end()) {
    throw base::Error(base::Sprintf("step %q not be implemented", StepString(step)));
  }
  const char* before = nullptr;
  const char* after = nullptr;
  if (step == kStepExecPreSQL) {
    before = kBeforePreRollbackScript;
    after = kAfterPreRollbackScript;
  } else if (step == kStepExecPostSQL) {
    before = kBeforePostRollbackScript;
    after = kAfterPostRollbackScript;
  }
  for (RollbackFunc fn : it->second) {
    if (!pluginUpgrader || before == nullptr) {
      fn(ctx, *this);
      continue;
    }
    runHookOnce(ctx, before);
    fn(ctx, *this);
    pluginUpgrader->Exec(ctx, after);
  }
}

void Upgrader::Rollback(const base::Context& ctx) {
  const std::string cluster = cinfo->Global->ClusterName;
  const int64_t first = cinfo->DBInsts().front()->ID;
  if (!mr->IsInUpgrade || mr->GetStep(first) == kStepStart) {
    throw base::Error(
        base::Sprintf("cluster %s not in upgrade process, no need to rollback", cluster));
  }
  if (!mr->OldVerCfg || !mr->NewVerCfg) throw base::Error("upgrade versions are not recorded");
  loadPluginUpgrader(ctx);
  logger::Infof("start rollback to version %s", mr->OldVerCfg ? mr->OldVerCfg->Version : "");
  while (mr->GetStep(first) > kStepWaitXlogSync) {
    const int step = mr->GetStep(first);
    logger::Debugf("rollback %s", StepString(step));
    runRollbackStep(ctx, step);
    mr->allNodesStepDecr();
    mr->persist();
  }
  retryCheckClusterStatus(ctx);
  logger::Infof("set upgrade_mode to 0");
  setUpgradeMode(ctx, 0);
  logger::Infof("enable cluster read-write");
  unsetReadOnly(ctx);
  logger::Infof("clear temporary direcorys for upgrade");
  // The rollback is complete and the state file goes with the local directory: a failure here
  // can only warn, as in the commit; failing would leave a rerun "not in upgrading process".
  try {
    clearTempUpgradeDir();
  } catch (const std::exception& e) {
    logger::Warnf("clear tmp dir failed, please delete it manually\nerr: %s\npath: %s", e.what(),
                  "$PGHOST/upgrade");
  }
  try {
    mr->remove();
  } catch (const std::exception& e) {
    logger::Debugf("remove step file: %s", e.what());
  }
  logger::Infof("rollback successfully");
}

}  // namespace zuvak::upgrade
