/*
 * Builds the command that passes the cluster name, output directory, hosts and architecture from
 * its flags to a manager, which delivers the binary.
 */
#include "commands/gen_davido_cmd.h"

#include <ostream>

#include "commands/commands.h"
#include "core/color.h"
#include "core/i18n.h"
#include "deploy/gen_davido.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newGenDAVIDOCmd(const std::string& group) {
  auto cmd = NewCommand("gen-davido", T("Generate zuvakc binary"), group, "0.8");
  auto opt = std::make_shared<genzuvakc::Option>();
  // Defined when the command is used: a run of another command never needs them.
  cmd->DeferFlags([opt](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringVarP(&opt->ClusterName, "name", "n", "", T("Cluster name"));
    f.StringVarP(&opt->OutputDir, "output", "o", "", T("Specify an output directory"));
    f.StringSliceVarP(&opt->Hosts, "host", "H", {}, T("Specify hosts of cluster"));
    f.StringVar(&opt->Arch, "arch", "", T("Architecture of zuvakc. Options: [arm64, x86_64]"));
  });
  // The option values go to the manager unchecked, empty ones included. The success line comes
  // after Deliver, so an exception from it skips the line and reaches the caller.
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    genzuvakc::NewManager(*opt)->Deliver(c.Context());
    c.OutOrStdout() << color::Sprint(32, "Generate zuvakc successfully") << "\n";
  };
  return cmd;
}

}  // namespace zuvak::commands
