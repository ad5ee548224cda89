// The ten steps a rolling unit runs on its own data node, and the table its rollback walks back
// down; both use the node commands the whole-cluster steps use.
#include <filesystem>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/util.h"
#include "deploy/installation_pkg.h"
#include "remote/platform/repo.h"
#include "topology/metadata.h"
#include "upgrade/kvrules.h"
#include "upgrade/node_ops.h"
#include "upgrade/plugin.h"
#include "upgrade/rolling.h"
#include "upgrade/upgrader.h"
#include "upgrade/wrap.h"

namespace zuvak::upgrade {
namespace {

using base::path::Join;
using util::ShellQuote;

// Carries one data node through the upgrade steps and back. Forward, the steps check the node,
// back up its files, stop it, swap the binaries, handle plugins, start it and write the new
// version. Backward, the walk goes down from the recorded step one entry at a time, with the real
// work in entries 2 and 1, which restore the backups and clear the temporary directory. The
// recorded step is saved after each entry, so an interrupted walk resumes at the entry that
// failed. Once all nodes are back at step 0, the handler deletes the local upgrade directory.
void userRun(const base::Context& ctx, Unit& u, const std::string& cmd) {
  u.Instance->ExecMixin->UserExecute(ctx, cmd);
}

void createRemoteTmpDir(const base::Context& ctx, Unit& u) {
  u.lg().Infof("create remote temporary upgrade directory");
  if (u.remoteUpgradeDir.empty()) {
    throw base::Error(
        base::Sprintf("unexpected, not initialize temp dir path for datanode %d ", u.Instance->ID));
  }
  userRun(ctx, u, MakeUpgradeDirCmd(u.remoteUpgradeDir));
}

// Fills the steps that have no work on a single node; without an entry the walk would throw on a
// missing step.
void nothing(const base::Context&, Unit&) {}

void unitWaitXlogSync(const base::Context& ctx, Unit& u) {
  checkDiskSize(ctx, *u.Instance);
  if (!u.isPrimary()) return;
  waitXlogSync(ctx, *u.Instance, u.opt.WaitXlogSyncTimeout, u.r->waits, u.lg());
}

void unitBackupOldFiles(const base::Context& ctx, Unit& u) {
  u.lg().Infof("backup old app and tool");
  // The old commit id names the backup; restore and removal pass the same id to find it again.
  userRun(ctx, u, BackupOldFilesCmd(u.dirs(), u.oldVer().CommitID));
}

void stopDatanode(const base::Context& ctx, Unit& u) {
  if (u.Instance->Status(ctx) == "stopped") return;
  u.Instance->Stop(ctx, "fast");
}

void installNewPackageFiles(const base::Context& ctx, Unit& u) {
  const auto pkg = u.mr->NewPkg;
  if (!pkg) throw base::Error("new package is not prepared");
  const LocalPkgs local = untarNewPkgFiles(u.opt.NewPackagePath, *pkg, u.localUpgradeTmpDir);
  if (!file::IsExist(local.Kernel)) {
    throw base::Error(base::Sprintf("not found kernel package after extracted: %s", local.Kernel));
  }
  const auto types = platform::GetSupportDBTypes();
  const auto type = types.find(u.newVer().Vendor);
  const std::string server = type != types.end() ? type->second.BinaryName : "";
  u.lg().Infof("distribute new package files to datanode");
  installPackageOnNode(ctx, *u.Instance, u.dirs(), local, u.opt.Mode, pkg->PkgDepth, server);
}

void unitReplaceBin(const base::Context& ctx, Unit& u) {
  const dbversion::VersionCfg old_v = u.oldVer();
  const dbversion::VersionCfg new_v = u.newVer();
  // The rule list keeps one set of values: only the primary's unit uses it.
  const bool rules = old_v.Vendor == "VyxDB" && u.isPrimary();
  if (old_v.Vendor == "VyxDB") {
    u.lg().Infof("check need update config in postgresql.conf");
    // The check has to precede SetNewV, because the list carries its values from one call to the
    // other.
    if (rules) AllKVRules().Check(ctx, old_v.Version, new_v.Version, *u.Instance);
  }
  u.lg().Infof("backup old configs");
  // The configs are copied out before the install replaces the application files and return after
  // it; a copy made later would not hold the old ones.
  userRun(ctx, u, BackupOldConfigsCmd(u.dirs()));
  u.lg().Infof("install new package files");
  installNewPackageFiles(ctx, u);
  u.lg().Infof("restore old configs to new app");
  userRun(ctx, u, RestoreOldConfigsCmd(u.dirs()));
  if (rules) {
    u.lg().Infof("update config in postgresql.conf");
    AllKVRules().SetNewV(ctx, *u.Instance);
  }
}

void unitUpgradePlugin(const base::Context& ctx, Unit& u) {
  if (u.pluginUpgrader) u.pluginUpgrader->Install(ctx);
}

void unitStart(const base::Context& ctx, Unit& u) {
  u.lg().Infof("start datanode");
  u.Instance->Start(ctx, u.Instance->DBServer->Role);
}

void unitFinally(const base::Context& ctx, Unit& u) {
  const dbversion::VersionCfg v = u.newVer();
  // Nothing is restarted here: the start step has already brought the node up, and this writes the
  // new version, number and commit id for the application directory.
  userRun(ctx, u,
          UpdateUpgradeVersionCmd(u.Instance->DBServer->AppDir, v.Version, v.Number, v.CommitID));
}

}  // namespace

void unitPrepare(const base::Context& ctx, Unit& u) {
  if (u.pluginUpgrader) u.askPluginQuestion(ctx);
  // Ends the turn also when there is no plugin upgrader, and before the checks below, so the next
  // unit need not wait for them.
  u.endTurn();
  auto& inst = *u.Instance;
  if (u.isPrimary()) {
    u.lg().Infof("check patch info");
    std::function<std::string(const base::Context&)> version;
    if (u.ln) version = [&u](const base::Context& c) { return u.r->newKernelVersion(c, u); };
    checkPatchInfo(ctx, inst, "patch_time", version);
    checkGucValue(ctx, inst, "enable_stream_replication", "on", u.lg());
  }
  // One value for the whole cluster, which every unit reads on its own node: the primary's wins,
  // a standby's counts only while none is recorded.
  const std::string syscache = showEnableGlobalSyscache(ctx, inst, u.lg());
  if (u.isPrimary()) {
    // A standby that recorded "on" first is overruled by a primary that reads "off"; in the other
    // order the standby's value is ignored.
    u.mr->SetPostgresqlConf("enable_global_syscache", syscache);
  } else {
    u.mr->SetPostgresqlConfOnce("enable_global_syscache", syscache);
  }
  wrapped("check segment-compressed table", [&] {
    if (u.isPrimary()) checkSegmentCompressedTable(ctx, inst, u.oldVer().Version, u.lg());
  });
  wrapped("make remote temp dir", [&] { createRemoteTmpDir(ctx, u); });
}

void unitStopDN(const base::Context& ctx, Unit& u) {
  u.lg().Infof("stop datanode");
  stopDatanode(ctx, u);
}

const std::map<int, UnitStepFunc>& UnitSteps() {
  // Built once on first use and then only read, so units can share it. The keys must cover every
  // number from kStepStart to kStepRestartDnFinally.
  static const std::map<int, UnitStepFunc> steps = {
      {kStepStart, unitPrepare},
      {kStepWaitXlogSync, unitWaitXlogSync},
      {kStepBackupOldFiles, unitBackupOldFiles},
      {kStepExecPreSQL, nothing},
      {kStepStopDatanode, unitStopDN},
      {kStepReplaceBinary, unitReplaceBin},
      {kStepUpgradePlugin, unitUpgradePlugin},
      {kStepStartDnWithOldNumber, unitStart},
      {kStepExecPostSQL, nothing},
      {kStepRestartDnFinally, unitFinally},
  };
  return steps;
}

// A walk that begins at entry 2 finds no rollback time on the unit's entry: its step 2 never
// completed, nothing was replaced, and its backups may be partial or missing.
void unitRestoreOldFiles(const base::Context& ctx, Unit& u) {
  u.lg().Infof("stop datanode");
  // Done even when nothing is to be restored: restoreDBConfig comes next and starts the node
  // again.
  stopDatanode(ctx, u);
  const auto node = u.mr->GetNode(u.Instance->ID);
  // A walk from step 5 has stepped back through 5, 4 and 3 and so carries a rollback time here,
  // while one that starts at 2 has none. Upgrade clears the time at its start to keep this true.
  if (!node || node->RollbackTime.IsZero()) {
    u.lg().Infof("backup of old files never completed, nothing to restore");
    return;
  }
  u.lg().Infof("try to restore old app, tool and config");
  restoreOldFilesOnNode(ctx, *u.Instance, u.dirs(), u.oldVer().CommitID);
}

void restoreDBConfig(const base::Context& ctx, Unit& u) {
  auto& inst = *u.Instance;
  const std::string role = inst.DBServer->Role;
  const bool toggle = needToggleGlobalSyscache(*u.mr);
  if (toggle) {
    u.lg().Infof("turn off the enable_global_syscache");
    // Set before the start so the node comes up with the cache off; the later switch to on is
    // written while it runs and takes effect with the restart.
    inst.GsGuc(ctx, "set", "enable_global_syscache", "off");
  }
  u.lg().Infof("start datanode");
  inst.Start(ctx, role);
  if (toggle) {
    u.lg().Infof("turn on the enable_global_syscache");
    inst.GsGuc(ctx, "set", "enable_global_syscache", "on");
    u.lg().Infof("restart all datanodes");
    inst.RestartWithRole(ctx, role);
  }
}

void unitRestorePatchTable(const base::Context& ctx, Unit& u) {
  auto& inst = *u.Instance;
  if (!checkHasPatchTable(ctx, inst) || !u.isPrimary()) return;
  const std::string dump = Join(inst.DBServer->TmpDir, "patch_information_table.sql");
  const auto out = inst.ExecMixin->UserExecute(
      ctx, base::Sprintf("if [ -f %s ];then echo 1;fi", ShellQuote(dump)));
  // The command prints 1 only for an existing file. Leaving here keeps the present rows when there
  // is no dump to replace them.
  if (base::TrimSpace(out.Stdout) != "1") return;
  // The dump holds rows only: loaded over rows still there, or again by a rerun, it would double
  // them.
  inst.Gsql(ctx, "delete from pg_catalog.patch_information_table");
  inst.GsqlWithDB(ctx, "postgres", "", dump, "");
}

namespace {

// The application directory the restore moved aside, and the backups; a failure leaves only
// files behind.
void unitRemoveBackups(const base::Context& ctx, Unit& u) {
  try {
    userRun(ctx, u, RemoveBackupsCmd(u.dirs(), u.oldVer().CommitID));
  } catch (const std::exception& e) {
    u.lg().Debugf("remove backups: %s", e.what());
  }
}

}  // namespace

void unitRollbackFinally(const base::Context& ctx, Unit& u) {
  u.lg().Infof("clear temporary direcorys for upgrade");
  if (u.remoteUpgradeDir.empty()) return;
  const std::string dir = ShellQuote(u.remoteUpgradeDir);
  u.Instance->ExecMixin->ExecCommand(ctx,
                                     base::Sprintf("if [ -d %s ]; then rm -rf %s; fi", dir, dir));
}

const std::map<int, std::vector<UnitStepFunc>>& UnitRollbackFuncs() {
  // A node recorded at step 7 passes entries 7 to 3 without work, is restored by 2 and cleaned by
  // 1. Within entry 2 the order counts: files first, then the start, then the patch table, which
  // needs a running database, and the backups go last, once nothing needs them.
  static const std::map<int, std::vector<UnitStepFunc>> table = {
      {kStepRestartDnFinally, {nothing}},
      {kStepExecPostSQL, {nothing}},
      {kStepStartDnWithOldNumber, {nothing}},
      {kStepUpgradePlugin, {nothing}},
      {kStepReplaceBinary, {nothing}},
      {kStepStopDatanode, {nothing}},
      {kStepExecPreSQL, {nothing}},
      {kStepBackupOldFiles,
       {unitRestoreOldFiles, restoreDBConfig, unitRestorePatchTable, unitRemoveBackups}},
      {kStepWaitXlogSync, {unitRollbackFinally}},
  };
  return table;
}

void Unit::Rollback(const base::Context& ctx) {
  if (!IsInUpgrade(cname)) {
    lg().Warnf("cluster %s not in upgrade process, do not need rollback", cname);
    return;
  }
  const int64_t id = Instance->ID;
  if (mr->GetStep(id) == kStepStart) {
    lg().Warnf("db node %d not be upgraded, do not need rollback", id);
    return;
  }
  initRollbackPluginUpgrader(ctx);
  lg().Infof("rollback: %s->%s", StepString(mr->GetStep(id)), StepString(kStepStart));
  const auto& table = UnitRollbackFuncs();
  for (int step = mr->GetStep(id); step > kStepStart; step = mr->GetStep(id)) {
    lg().Debugf("rollback %s", StepString(step));
    const auto it = table.find(step);
    if (it == table.end()) {
      throw base::Error(base::Sprintf("step %q not be implemented", StepString(step)));
    }
    // A function that throws leaves the step where it was, and the next rollback repeats the whole
    // entry, including functions that had succeeded; each has to bear a second run.
    for (UnitStepFunc fn : it->second) fn(ctx, *this);
    mr->partialNodesStepDecr({id});
    mr->persist();
  }
}

void Rolling::Rollback(const base::Context& ctx) {
  const auto old_v = mr->GetOldVerCfg();
  const auto new_v = mr->GetNewVerCfg();
  if (!old_v || !new_v) throw base::Error("upgrade versions are not recorded");
  // Equal numbers are required, because this way back restores files and does not undo catalogue
  // changes: 92 to 92 passes, 92 to 93 is refused.
  if (old_v->Number != new_v->Number) throw base::Error("can not rolling rollback on big upgrade");
  logger::Infof("entering rolling rollback mode");
  initTargetUnits();
  if (targetUnits.empty()) throw base::Error("there is no datanode need to be rollback");
  logger::Infof("these datanodes will be rollback: %v", getTargetIDs());
  // Every node back at step 0 ends the upgrade; otherwise it goes on.
  // A directory left behind would keep the upgrade recorded with nothing left to roll back.
  auto cleanUp = [this] {
    if (!mr->isAllIn(kStepStart)) return;
    std::error_code ec;
    std::filesystem::remove_all(localUpgradeDir, ec);
    if (ec) {
      throw base::Error(base::Sprintf("remove %s: %s", localUpgradeDir, ec.message()));
    }
  };
  try {
    parallel(ctx, [](const base::Context& c, Unit& u) { u.Rollback(c); });
  } catch (...) {
    // The nodes may all be at step 0 although a unit threw, so the cleanup is tried here too; its
    // own error is only logged and the caller gets the unit's failure.
    try {
      cleanUp();
    } catch (const std::exception& e) {
      logger::Warnf("%s", e.what());
    }
    throw;
  }
  std::exception_ptr saved;
  try {
    metadata::SaveVersion(cinfo->Global->ClusterName, *old_v);
  } catch (...) {
    // Held back so that a failed save does not prevent the cleanup. If the cleanup throws as well,
    // its error is the one the caller sees.
    saved = std::current_exception();
  }
  cleanUp();
  if (saved) std::rethrow_exception(saved);
}

}  // namespace zuvak::upgrade
