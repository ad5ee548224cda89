/*
 * Builds the command that installs database plugins, either from a package given by path or, by
 * default, from the network. The flags fill one option object shared with the run closure. The run
 * checks the package path, takes the cluster's lock, and only then builds the installer, so that
 * it works on the topology as stored at that moment.
 */
#include "commands/cluster/install_plugin_cmd.h"

#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "core/file.h"
#include "core/i18n.h"
#include "plugin/records.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newClusterInstallPluginCmd() {
  auto cmd = NewCommand("install-plugin", T("Install plugins for VyxDB"), "", "0.3");
  cmd->Example =
      T("# By default, every plugin of the cluster's db version is downloaded from the network\n"
        "zuvak cluster -n <CLUSTER_NAME> install-plugin [--override]\n\n"
        "# Install the specified plugins only\n"
        "zuvak cluster -n <CLUSTER_NAME> install-plugin -P postgis -P wal2json\n\n"
        "# A host without internet access installs from a local plugin package\n"
        "zuvak cluster -n <CLUSTER_NAME> install-plugin -p <LOCAL_PLUGIN_PACKAGE>");
  auto opt = std::make_shared<plugin::InstallPluginOption>();
  auto& f = cmd->Flags();
  f.StringVarP(&opt->PluginPkg, "pkg", "p", "", T("Specify plugin package path"));
  f.StringSliceVarP(
      &opt->Hosts, "host", "H", {},
      T("Specify host ip to be installed, default will install to all hosts in cluster"));
  // Names add up over repeated flags: -P postgis -P wal2json gives a list of two. An empty list
  // stands for every plugin.
  f.StringSliceVarP(&opt->NeedInstallPluginNames, "plugin", "P", {},
                    T("Specify plugin name to be installed, default will install all plugins"));
  f.BoolVar(&opt->Override, "override", false, T("Whether override existed plugin files"));
  f.BoolVar(&opt->SkipCheckVersion, "skip-check-version", false,
            T("Do not check whether db version matches plugin version"));
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    // Runs without the lock, so a refused path does not wait for another operation. When no
    // package is given, the path checked here is empty.
    file::RefuseIrregularFile(opt->PluginPkg);
    config::Config& cfg = SelectedConfig();
    ClusterLock lock(cfg.Global->ClusterName);
    const base::Context ctx = c.Context();
    // Must follow the lock, because cfg refers to the selected configuration that taking the lock
    // refreshes.
    auto installer = plugin::NewInstaller(ctx, &cfg, *opt);
    installer->Deploy(ctx);
  };
  return cmd;
}

}  // namespace zuvak::commands
