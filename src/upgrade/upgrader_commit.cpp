// The commit of a finished upgrade: the cluster leaves the upgrade mode and becomes writable, the
// bookkeeping changed for the upgrade is put back, then its temporary traces are removed, each
// failure of that clean-up only a warning.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/run_each.h"
#include "cli/tui/tui.h"
#include "cluster/clusterinfo.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/util.h"
#include "upgrade/plugin.h"
#include "upgrade/upgrader.h"

namespace zuvak::upgrade {

void Upgrader::clearTempUpgradeDir() {
  if (file::IsExist(localUpgradeDir)) {
    std::error_code ec;
    std::filesystem::remove_all(localUpgradeDir, ec);
  }
  clearRemoteUpgradeDirs();
}

void Upgrader::clearRemoteUpgradeDirs() {
  // Once begun the remote clean-up runs to its end on every node: an interrupt, or another node's
  // failure, would leave upgrade directories that no state file accounts for any more.
  std::vector<std::shared_ptr<clusterinfo::Instance>> insts;
  for (const auto& inst : cinfo->DBInsts()) {
    if (remoteUpgradeDirMap.contains(inst->ID)) insts.push_back(inst);
  }
  base::RunEach(
      base::Context::Background(), insts, base::Failures::kAll,
      [this](const base::Context& ctx, const std::shared_ptr<clusterinfo::Instance>& inst) {
        const std::string dir = util::ShellQuote(remoteUpgradeDirMap.at(inst->ID));
        try {
          inst->ExecMixin->ExecCommand(ctx,
                                       base::Sprintf("if [ -d %s ]; then rm -rf %s; fi", dir, dir));
        } catch (...) {
          std::rethrow_exception(wrapInstErr(std::current_exception(), *inst, ""));
        }
      });
}

void Upgrader::Commit(const base::Context& ctx) {
  std::ostream& os = out != nullptr ? *out : std::cout;
  const std::string cluster = cinfo->Global->ClusterName;
  if (mr->isAllIn(kStepStart)) {
    throw base::Error(
        base::Sprintf("cluster %q is not in upgrade process, no need to commit", cluster));
  }
  if (!mr->isAllFinished()) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& inst : cinfo->DBInsts()) {
      const int step = mr->GetStep(inst->ID);
      rows.push_back({std::to_string(inst->ID), base::Sprintf("%d:%s", step, StepString(step))});
    }
    tui::PrintTableTo(os, {"ID", "Current Step"}, rows);
    os.flush();
    throw base::Error("there are some datanodes not upgrade, please upgrade them first");
  }
  logger::Infof("check cluster status");
  retryCheckClusterStatus(ctx);
  logger::Infof("enable cluster read-write");
  unsetReadOnly(ctx);
  clearPatchInfos(ctx);
  logger::Infof("set upgrade_mode to 0");
  setUpgradeMode(ctx, 0);
  logger::Infof("restore support_extended_features value");
  restoreSupportExtendedFeatures(ctx);
  loadPluginUpgrader(ctx);
  if (pluginUpgrader) pluginUpgrader->Exec(ctx, kOnCommitScript);

  logger::Infof("clear temporary directories");
  try {
    clearTempUpgradeDir();
  } catch (const std::exception& e) {
    logger::Warnf("clear tmp dir failed, please delete it manually\nerr: %s\npath: %s", e.what(),
                  "$PGHOST/upgrade");
  }
  try {
    clearOldGlobalRelmapFile(ctx);
  } catch (const std::exception& e) {
    logger::Warnf("clear old relmap file failed, please delete it manually\nerr: %s\npath: %s",
                  e.what(), "$PGDATA/global/pg_filenode.old.map");
  }
  try {
    mr->remove();
  } catch (const std::exception& e) {
    logger::Warnf("remove step file failed, please delete it manually\nerr: %s\npath: %s", e.what(),
                  mr->MetaFile());
  }
  logger::Infof("commit success");
}

}  // namespace zuvak::upgrade
