/*
 * Connects the uninstall flags to the uninstaller. The run requires a cluster name, loads that
 * cluster's stored configuration into the same Option the flags filled, tidies it, and only then
 * builds and starts the uninstaller with that option.
 */
#include "commands/uninstall_cmd.h"

#include "base/errors.h"
#include "commands/commands.h"
#include "core/i18n.h"
#include "deploy/uninstall.h"
#include "topology/config.h"
#include "topology/metadata.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newUninstallCmd(const std::string& group) {
  auto cmd = NewCommand("uninstall", T("Uninstall a database cluster"), group, "0.2");
  cmd->Example =
      T("# uninstall by cluster name\nzuvak uninstall -n <CLUSTER_NAME>\n\n# Avoid interactions "
        "and submit expectations on the command line\nzuvak uninstall -n <CLUSTER_NAME> "
        "--skip-confirm --remove-data y --remove-user y");
  // Shared by the flag callback, the run and the uninstaller, so all of them see one set of
  // values.
  auto opt = std::make_shared<uninstall::Option>();
  // Defined when the command is used: a run of another command never needs them.
  cmd->DeferFlags([opt](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringVarP(&opt->ClusterName, "name", "n", "",
                 T("Specify the cluster name to be uninstalled"));
    f.StringVar(&opt->RemoveDataFlag, "remove-data", "", T("Remove db data, options: [y/n]"));
    f.StringVar(&opt->RemoveUserFlag, "remove-user", "", T("Remove os user, options: [y/n]"));
    f.BoolVar(&opt->SkipConfirm, "skip-confirm", false,
              T("Skip the first question of confirmation"));
    f.BoolVar(&opt->AssumeYes, "assumeyes", false, "assueme yes for all question");
    // The flag is defined either way; the experimental switch decides only whether it is marked
    // hidden.
    if (!IsZUVAKExperimental()) f.MarkHidden("assumeyes");
  });
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    LogVersionLine();
    // Checked before the metadata lookup, so a forgotten -n gets a hint about the flag rather than
    // an error about a cluster with an empty name.
    if (opt->ClusterName.empty()) throw base::Error(T("Please specify cluster name with '-n'"));
    opt->Cfg = std::make_shared<config::Config>(metadata::GetClusterConfig(opt->ClusterName));
    opt->Cfg->Tidy();
    uninstall::NewUninstaller(c.Context(), opt)->Uninstall(c.Context());
  };
  return cmd;
}

}  // namespace zuvak::commands
