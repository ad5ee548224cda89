// The lifecycle subcommands of `cluster` built in this program: start, stop, restart, status,
// build, switchover, failover, promote, demote.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterStartCmd();
std::unique_ptr<vipex::Command> newClusterStopCmd();
std::unique_ptr<vipex::Command> newClusterRestartCmd();
std::unique_ptr<vipex::Command> newClusterStatusCmd();
std::unique_ptr<vipex::Command> newClusterBuildCmd();
std::unique_ptr<vipex::Command> newClusterSwitchoverCmd();
std::unique_ptr<vipex::Command> newClusterFailoverCmd();
std::unique_ptr<vipex::Command> newClusterPromoteCmd();
std::unique_ptr<vipex::Command> newClusterDemoteCmd();

}  // namespace zuvak::commands
