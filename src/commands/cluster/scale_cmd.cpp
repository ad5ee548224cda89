/*
 * Builds the `scale-in`, `scale-out` and `refresh` subcommands. Each builder binds its flags to a
 * heap-allocated option object that the RunE closure also holds, so values parsed later are seen
 * when the command runs. At run time each closure resolves the selected cluster's configuration,
 * takes that cluster's lock, and only then creates the engine that does the work. The lock is a
 * local object, so it is held until the closure is left, by return or by exception.
 */
#include "commands/cluster/scale_cmd.h"

#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "scale/refresh.h"
#include "scale/scale_in.h"
#include "scale/scale_out_option.h"
#include "topology/config.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newClusterScaleInCmd() {
  auto cmd = NewCommand("scale-in", T("Scale in a VyxDB cluster"), "", "0.3");
  cmd->Example =
      T("zuvak cluster -n <CLUSTER_NAME> scale-in -H <IP1> -H <IP2> [-y]\n\n# Scale in db instance "
        "but do not delete os user\nzuvak cluster -n <CLUSTER_NAME> scale-in -H <IP> "
        "--skip-clear-user\n\n# Scale in db instance but do not delte db data\nzuvak cluster -n "
        "<CLUSTER_NAME> scale-in -H <IP> --skip-clear-db\n\n# if target db instance is not "
        "accessible, you can kick out of cluster forcely\nzuvak cluster -n <CLUSTER_NAME> "
        "scale-in -H <IP> --force");
  auto opt = std::make_shared<scale::Option>();
  // The flag fills a vector of int, so the IDs are parsed into this side vector and copied to
  // `opt->IDs` at run time. The closure must hold both objects.
  auto ids = std::make_shared<std::vector<int>>();
  auto& f = cmd->Flags();
  f.BoolVarP(&opt->AssumeYes, "assumeyes", "y", false,
             T("Automatically answer yes for all questions"));
  f.StringArrayVarP(&opt->Hosts, "host", "H", {}, T("IP of target hosts to be scale-in"));
  f.IntSliceVarP(ids.get(), "id", "i", {}, T("ID of target hosts to be scale-in"));
  f.BoolVar(&opt->SkipClearUser, "skip-clear-user", false, T("Do not remove os user"));
  f.BoolVar(&opt->SkipClearDB, "skip-clear-db", false, T("Do not clear db instance dirs"));
  f.BoolVar(&opt->Force, "force", false,
            T("Force scale-in if target host cannot be connected through ssh"));
  cmd->RunE = [opt, ids](vipex::Command& c, const std::vector<std::string>&) {
    // Has to come before the engine is made, which is handed `opt`. Parsed IDs 1 and 2 give {1,
    // 2}; without `-i` the list is empty. `assign` replaces old content, so a second run does not
    // pile up IDs.
    opt->IDs.assign(ids->begin(), ids->end());
    config::Config& cfg = SelectedConfig();
    // Declared before `engine` and therefore destroyed after it: the lock also covers whatever the
    // engine does while it is torn down.
    ClusterLock lock(cfg.Global->ClusterName);
    LogVersionLine();
    auto engine = scale::NewInScaler(c.Context(), cfg, opt, logger::Default());
    engine->Run(c.Context());
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterScaleOutCmd() {
  auto cmd = NewCommand("scale-out", T("Scale out a VyxDB cluster"), "", "0.3");
  cmd->Example =
      T("zuvak cluster -n <CLUSTER_NAME> scale-out -c scale-out.yaml\n\n# You can also specify the "
        "new db instance rebuild data from a existing instance with '--build-from'\nzuvak cluster "
        "-n <CLUSTER_NAME> scale-out -c scale-out.yaml --build-from <IP>");
  // The new hosts are described by the file given with `-c`, so there are no host or ID flags here
  // and `opt` needs no side vector. String flags left out reach the engine as empty strings.
  auto opt = std::make_shared<scaleout::Option>();
  auto& f = cmd->Flags();
  f.BoolVarP(&opt->AssumeYes, "assumeyes", "y", false,
             T("Automatically answer yes for all questions"));
  f.StringVarP(&opt->OutConfigFile, "config", "c", "", T("Scale config path"));
  f.StringVar(&opt->BuildFrom, "build-from", "",
              T("Specify existing datanode IP for building new datanode"));
  f.BoolVar(&opt->SkipCreateUser, "skip-create-user", false, T("Skip create user"));
  f.BoolVar(&opt->SkipCheckOS, "skip-check-os", false, T("Skip check os"));
  f.BoolVar(&opt->SkipCheckDistro, "skip-check-distro", false, T("Skip check distro"));
  // A negative switch: left at false, the guc settings are optimised.
  f.BoolVar(&opt->UseDefaultGUC, "default-guc", false,
            T("Disable optimize guc config, use default value"));
  f.BoolVar(&opt->SkipRollback, "skip-rollback", false, T("Skip rollback when deploy failure"));
  f.BoolVar(&opt->SkipDeliverDavido, "skip-gen-davido", false, T("Skip generate zuvakc tool"));
  f.StringVar(&opt->CPUModel, "cpu", "",
              T("Specify CPU model name\nUse 'zuvak candidate cpu' to see supported cpu list"));
  f.BoolVar(&opt->NotLimitCMNodes, "not-limit-cm-nodes", false,
            T("Not limit the number of CM nodes must be odd"));
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    config::Config& cfg = SelectedConfig();
    ClusterLock lock(cfg.Global->ClusterName);
    LogVersionLine();
    auto engine = scaleout::NewOutScaler(c.Context(), cfg, opt);
    engine->Run(c.Context());
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterRefreshCmd() {
  auto cmd = NewCommand("refresh", T("Refresh cluster configs"), "", "0.4");
  cmd->Long =
      "Refresh the cluster configs which include cluster_static_config, postgresql.conf, "
      "pg_hba.conf and metadata of zuvak.\nIt is usually used when the instance IP address is "
      "changed.";
  cmd->Example = T(
      "# just refresh cluster_static_config\nzuvak cluster -n <CLUSTER_NAME> refresh\n\n# replace "
      "old ip with new ip\nzuvak cluster -n <CLUSTER_NAME> refresh --replace-ip oldIP=newIP");
  auto opt = std::make_shared<scale::RefreshOption>();
  // The `old_ip=new_ip` pairs are not split or checked here; the raw strings go to the refresher.
  // Without the flag the list is empty, which is the plain refresh of the first example.
  cmd->Flags().StringArrayVar(&opt->ReplaceIPs, "replace-ip", {},
                              T("Replace ip, value format: old_ip=new_ip"));
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    config::Config& cfg = SelectedConfig();
    ClusterLock lock(cfg.Global->ClusterName);
    // The refresher gets raw pointers, not ownership. `opt` stays alive through the closure's
    // captured shared_ptr, which outlasts this call.
    auto refresher = scale::NewRefresher(c.Context(), opt.get(), &cfg);
    refresher->Refresh(c.Context());
  };
  return cmd;
}

}  // namespace zuvak::commands
