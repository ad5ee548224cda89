/*
 * Builds the `install-vyxha` and `uninstall-vyxha` subcommands. Installing gathers its settings
 * from flags into an option object shared with the run closure and hands it to an installer;
 * uninstalling has no flags and works from the selected configuration alone. Both take the cluster
 * lock after resolving the configuration and before creating the worker.
 */
#include "commands/cluster/vyxha_cmd.h"

#include "addons/vyxha_install.h"
#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "commands/root.h"
#include "core/file.h"
#include "core/i18n.h"
#include "topology/config.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newClusterInstallVyxHACmd() {
  auto cmd = NewCommand("install-vyxha", T("Install VyxHA for VyxDB"), "", "0.4");
  cmd->Example =
      "zuvak cluster -n <CLUSTER_NAME> install-vyxha -c node.conf [-y] [-p <VYXHA_PACKAGE>] [-d "
      "<INSTALL_DIR>] [--service-name vyxha] [--vyxha-version 2.4.17]";
  auto opt = std::make_shared<vyxha::InstallOption>();
  auto& f = cmd->Flags();
  f.StringVarP(&opt->ConfigPath, "node-conf", "c", "", T("Specify vyxha config path"));
  f.StringVarP(&opt->PkgPath, "vyxha-pkg", "p", "", T("Specify vyxha package"));
  f.StringVarP(&opt->InstallDir, "install-dir", "d", "", T("Specify vyxha install dir"));
  // Version and service name default to constants of the vyxha module, while the other string
  // flags default to empty. Changing a default there changes it here too.
  f.StringVar(&opt->VyxHAVersion, "vyxha-version", vyxha::kDefaultVersion,
              T("Specify vyxha version"));
  f.BoolVar(&opt->SkipCheck, "skip-check", false, T("Skip check node.conf and target hosts"));
  f.BoolVar(&opt->SkipStart, "skip-start", false, T("Skip start vyxha service"));
  f.BoolVar(&opt->SkipRollback, "skip-rollback", false, T("Skip rollback when deploy failure"));
  f.StringVar(&opt->SyncStandby, "sync-standby", "",
              T("Specify the sync standby database in the cluster"));
  f.StringVar(&opt->ServiceName, "service-name", vyxha::kDefaultServiceName,
              T("Specify the service name of vyxha"));
  f.BoolVarP(&opt->AssumeYes, "assumeyes", "y", false,
             T("Automatically answer yes for all questions"));
  // The one flag marked as required; the rest fall back to the defaults given above.
  cmd->MarkFlagRequired("node-conf");
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    // Comes before the lock, so a refused package ends the run without having held the cluster.
    // The path is empty when `-p` was left out.
    file::RefuseIrregularFile(opt->PkgPath);
    config::Config& cfg = SelectedConfig();
    ClusterLock lock(cfg.Global->ClusterName);
    const base::Context ctx = c.Context();
    // The installer is a temporary, gone at the end of this statement and so before `lock` is
    // released.
    vyxha::NewInstaller(ctx, &cfg, opt)->Deploy(ctx);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterUnInstallVyxHACmd() {
  auto cmd = NewCommand("uninstall-vyxha", T("Uninstall VyxHA for VyxDB"), "", "0.4");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> uninstall-vyxha";
  cmd->RunE = [](vipex::Command& c, const std::vector<std::string>&) {
    config::Config& cfg = SelectedConfig();
    ClusterLock lock(cfg.Global->ClusterName);
    const base::Context ctx = c.Context();
    vyxha::NewUninstaller(ctx, &cfg)->Run(ctx);
  };
  return cmd;
}

}  // namespace zuvak::commands
