// The preparation every upgrade run makes and the checks of a fresh upgrade; a check changes
// nothing before it refuses.
#include <map>
#include <ostream>
#include <string>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "core/errx.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/util.h"
#include "upgrade/node_ops.h"
#include "upgrade/plugin.h"
#include "upgrade/steps.h"
#include "upgrade/upgrader.h"

namespace zuvak::upgrade {
void Upgrader::printPreTips(std::ostream& out) const {
  const auto insts = cinfo->DBInsts();
  if (insts.size() == 1) {
    bool local = false;
    try {
      local = util::IsLocalIP(insts.front()->DBServer->Host);
    } catch (const std::exception&) {
    }
    if (local) return;
  }
  out << "Tip:\n\tThe upgrade process relies on SSH.\n\tPlease ensure that the network is always "
         "worked\n\tduring the upgrade process.\n";
}

void Upgrader::prepare(const base::Context& ctx) {
  mr->prepareNewPackage(ctx, *primary, opt);
  try {
    mr->parsePackage(ctx, opt);
  } catch (...) {
    base::Wrap("parse package");
  }
  try {
    mr->checkVersion(ctx, cinfo->Global->ClusterName, *primary, opt);
  } catch (...) {
    base::Wrap("check version");
  }
  const std::string to = opt.ToVersion.empty() ? mr->NewVerCfg->Version : opt.ToVersion;
  std::map<int64_t, std::string> backup_apps;
  if (mr->IsInUpgrade) {
    for (const auto& [id, dir] : remoteUpgradeDirMap) {
      backup_apps[id] = base::path::Join(dir, "backup_app_" + mr->OldVerCfg->CommitID, "app");
    }
  }
  const bool ge502 = util::CompareVersion(to, "5.0.2") >= 0;
  if (isBigUpgrade() || (!SkipUpgradePlugin() && ge502)) {
    logger::Infof("prepare all upgrade sql");
    mr->prepareSQLAll(ctx, localUpgradeDir, opt);
  }
  if (SkipUpgradePlugin()) return;
  PluginUpgraderOption popt;
  popt.SrcVer = mr->OldVerCfg->Version;
  popt.ToVer = to;
  popt.PluginDir = opt.PluginDir;
  pluginUpgrader = NewPluginUpgrader(ctx, cinfo->Cfg, popt);
  pluginUpgrader->Validate(ctx, backup_apps);
  pluginUpgrader->HandleUpgradeExtension(
      ctx, opt.PluginUpgradePatch, remoteUpgradeDirMap.at(primary->ID),
      [this](const std::string& path) { mr->setPluginUpgradePatch(path); });
}

void Upgrader::checkClusterState(const base::Context& ctx) {
  logger::Infof("check cluster status");
  const std::string state = clusterState(ctx);
  if (state != "Normal") {
    throw base::Error(base::Sprintf("cluster status should be %s, current is %s", "Normal", state));
  }
  logger::Infof("cluster state is ok");
}

void Upgrader::checkPatchInfo(const base::Context& ctx) {
  upgrade::checkPatchInfo(ctx, *primary, "patch_build_time", newKernelVersion);
}

void Upgrader::checkGucValue(const base::Context& ctx, const std::string& name,
                             const std::string& expected) {
  upgrade::checkGucValue(ctx, *primary, name, expected, *logger::Default());
}

void Upgrader::checkEnableGlobalSyscache(const base::Context& ctx) {
  mr->SetPostgresqlConf("enable_global_syscache",
                        showEnableGlobalSyscache(ctx, *primary, *logger::Default()));
}

void Upgrader::checkSegmentCompressedTable(const base::Context& ctx) {
  upgrade::checkSegmentCompressedTable(ctx, *primary, mr->OldVerCfg ? mr->OldVerCfg->Version : "",
                                       *logger::Default());
}

void Upgrader::createRemoteTmpDir(const base::Context& ctx) {
  logger::Infof("create remote temporary upgrade directory");
  execOnAllDn(ctx, [this](clusterinfo::Instance& inst) -> JobFunc {
    return [this, &inst](const base::Context& jctx) {
      const auto it = remoteUpgradeDirMap.find(inst.ID);
      if (it == remoteUpgradeDirMap.end()) {
        throw base::Error(
            base::Sprintf("unexpected, not initialize temp dir path for datanode %d ", inst.ID));
      }
      inst.ExecMixin->UserExecute(jctx, MakeUpgradeDirCmd(it->second));
    };
  });
}

void Upgrader::warnReadOnly() const {
  if (opt.AssumeYes) return;
  if (!prompter::Current()->PromptForConfirm(
          false, "ZUVAK will set cluster to readonly during upgrade, are you ready")) {
    throw errx::Errx(errx::ErrAbortedByUser);
  }
}

}  // namespace zuvak::upgrade
