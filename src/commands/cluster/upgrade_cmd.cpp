#include "commands/cluster/upgrade_cmd.h"

#include <ostream>
#include <string>
#include <vector>

#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "core/i18n.h"
#include "topology/config.h"
#include "upgrade/probes.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newClusterIsInUpgradeCmd() {
  auto cmd = NewCommand("is-in-upgrade", T("Whether cluster is in the process of upgrade"), "", "");
  cmd->RunE = [](vipex::Command& c, const std::vector<std::string>&) {
    // A missing or unreadable state file reads as false: the answer, not an error.
    const bool in_upgrade = upgrade::IsInUpgrade(SelectedConfig().Global->ClusterName);
    c.OutOrStdout() << (in_upgrade ? "true" : "false") << "\n" << std::flush;
  };
  return cmd;
}

}  // namespace zuvak::commands
