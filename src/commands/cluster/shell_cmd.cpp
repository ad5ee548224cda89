/*
 * Builds the `shell` subcommand, which gathers target hosts or IDs and a command or script from
 * its flags and hands them to a shell object writing to the command's output stream. The closure
 * takes no cluster lock.
 */
#include "commands/cluster/shell_cmd.h"

#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "core/i18n.h"
#include "ops/shell.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newClusterShellCmd() {
  auto cmd = NewCommand("shell", T("Execute shell command or script"), "", "0.4");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> shell";
  auto ids = std::make_shared<std::vector<int>>();
  auto opt = std::make_shared<cluster::ShellOpt>();
  auto& f = cmd->Flags();
  f.StringArrayVarP(&opt->Hosts, "host", "H", {}, T("IP of db server"));
  f.IntSliceVarP(ids.get(), "id", "i", {}, T("ID of db server"));
  f.StringVarP(&opt->Command, "command", "c", "", T("Command to execute"));
  f.StringVarP(&opt->Script, "script", "s", "", T("Script path to execute"));
  cmd->RunE = [ids, opt](vipex::Command& c, const std::vector<std::string>&) {
    // IDs are parsed into a separate vector of int, so they must be copied before `*opt` is passed
    // on.
    opt->IDs.assign(ids->begin(), ids->end());
    auto shell = cluster::NewShell(c.Context(), &SelectedConfig(), *opt);
    shell->SetOut(&c.OutOrStdout());
    shell->Exec(c.Context());
  };
  return cmd;
}

}  // namespace zuvak::commands
