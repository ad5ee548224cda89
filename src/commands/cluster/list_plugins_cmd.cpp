/*
 * Builds the `list-plugins` subcommand. The flag parser writes into an option object shared with
 * the run closure, and the viewer made from it at run time prints to the command's own output
 * stream.
 */
#include "commands/cluster/list_plugins_cmd.h"

#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "core/i18n.h"
#include "plugin/viewer.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newClusterPluginListCmd() {
  auto cmd = NewCommand("list-plugins", T("List plugins in cluster"), "", "1.0.1");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> list-plugins [-d <DATABASE_NAME>]";
  // Shared ownership keeps the flag's target alive until the closure runs, after this function has
  // returned.
  auto opt = std::make_shared<cluster::PluginListOption>();
  cmd->Flags().StringArrayVarP(&opt->Databases, "database", "d", {}, T("Show database plugins"));
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    const base::Context ctx = c.Context();
    auto viewer = cluster::NewPluginViewer(ctx, *opt, &SelectedConfig());
    viewer->SetOut(&c.OutOrStdout());
    viewer->Show(ctx);
  };
  return cmd;
}

}  // namespace zuvak::commands
