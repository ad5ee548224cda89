/*
 * Builds the commands that install and remove the CM component and the one that runs an action on
 * its VIP. Where a command has flags, they write into an option object on the heap that the run
 * closure also holds, so values parsed after the builder has returned are still there when the
 * command runs. A run takes the cluster's lock, builds the cluster info from the selected
 * configuration and hands it to the worker. This order matters, because taking the lock refreshes
 * the configuration from what is stored.
 */
#include "commands/cluster/cm_cmd.h"

#include "addons/cm_install.h"
#include "addons/cm_uninstall.h"
#include "cluster/clusterinfo.h"
#include "cluster/vip.h"
#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/timer.h"
#include "topology/config.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newClusterInstallCMCmd() {
  auto cmd = NewCommand("install-cm", T("Install CM component"), "", "1.4.0");
  cmd->Example =
      "zuvak cluster -n <CLUSTER_NAME> install-cm [-p <CM_PACKAGE>] [--cmdir <DIR>] "
      "[--db-service-vip <VIP>] [-P <CMS_PORT>] [-s KEY=VALUE ...] [-a KEY=VALUE ...]";
  // The flags below keep bare addresses of this object's fields. The closure's copy of the shared
  // pointer keeps those addresses valid until the run.
  auto opt = std::make_shared<cm::InstallOption>();
  auto& f = cmd->Flags();
  f.StringVarP(&opt->CMPackage, "pkg", "p", "", T("Specify cm package file path"));
  f.StringVar(&opt->CMDir, "cmdir", "", T("Specify cm directory to install"));
  f.StringVar(&opt->CMVip, "db-service-vip", "", T("Specify vip"));
  f.StringSliceVarP(&opt->CmsConfSlice, "server-conf", "s", {},
                    T("Custom cm server configuration\nFormat is: '-s KEY=VALUE'"));
  f.StringSliceVarP(&opt->CmaConfSlice, "agent-conf", "a", {},
                    T("Custom cm agent configuration\nFormat is: '-a KEY=VALUE'"));
  f.IntVarP(&opt->CMServerPort, "port", "P", 15300, T("Specify cm server port"));
  f.BoolVar(&opt->SkipStart, "skip-start", false, T("Skip starting the cm servers"));
  f.BoolVar(&opt->SkipRollback, "skip-rollback", false, T("Skip rollback when install failed"));
  f.BoolVar(&opt->NotLimitCMNodes, "not-limit-cm-nodes", false,
            T("Not limit the number of CM nodes must be odd"));
  f.BoolVarP(&opt->AssumeYes, "yes", "y", false, T("Auto yes for all question"));
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    // Comes before the lock, so a refused path ends the command without waiting for another
    // operation on the cluster. Without -p the path checked here is empty.
    file::RefuseIrregularFile(opt->CMPackage);
    // A reference, not a copy: the cluster info below has to see the topology as it stands once
    // the lock is held.
    config::Config& cfg = SelectedConfig();
    ClusterLock lock(cfg.Global->ClusterName);
    const base::Context ctx = c.Context();
    auto cinfo = clusterinfo::NewClusterInfo(ctx, &cfg);
    // The installer works through a bare pointer to the cluster info, so cinfo is declared first
    // and destroyed after it. The lock, declared earlier still, is released last.
    auto installer = cm::NewInstaller(*opt, cinfo.get());
    installer->Install(ctx);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterUninstallCMCmd() {
  auto cmd = NewCommand("uninstall-cm", T("Uninstall CM component"), "", "1.4.0");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> uninstall-cm";
  cmd->RunE = [](vipex::Command& c, const std::vector<std::string>&) {
    config::Config& cfg = SelectedConfig();
    ClusterLock lock(cfg.Global->ClusterName);
    const base::Context ctx = c.Context();
    auto cinfo = clusterinfo::NewClusterInfo(ctx, &cfg);
    // The uninstaller is a temporary that lives until the end of this statement, so it is gone
    // before cinfo and the lock are.
    cm::NewUninstaller(cinfo.get())->Uninstall(ctx);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newLoadCMVIP() {
  auto cmd =
      NewCommand("load-cm-vip", T("Manage cm vip (only support VyxDB v5.0.4+)"), "", "1.2.1");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> load-cm-vip --action <ACTION> [--vip <VIP>]";
  auto opt = std::make_shared<clusterinfo::CMVIPOption>();
  auto& f = cmd->Flags();
  f.StringVar(&opt->Action, "action", "",
              T("The action of load-script, support [install, uninstall, refresh]"));
  f.StringVar(&opt->ScriptPath, "load-script", "", T("Load script full path"));
  f.StringVar(&opt->VIP, "vip", "", T("The vip value"));
  // The flag stays bound to ScriptPath, so a path passed with it still reaches the run.
  f.MarkHidden("load-script");
  cmd->MarkFlagRequired("action");
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    // The lock wait is timed too, and the time is logged also after a failure.
    timer::TimeFunc([&] {
      config::Config& cfg = SelectedConfig();
      ClusterLock lock(cfg.Global->ClusterName);
      const base::Context ctx = c.Context();
      auto cinfo = clusterinfo::NewClusterInfo(ctx, &cfg);
      clusterinfo::NewCMVIP(*cinfo, *opt).Exec(ctx);
    });
  };
  return cmd;
}

}  // namespace zuvak::commands
