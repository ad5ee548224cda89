// The upgrade subcommands of `cluster`.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterUpgradeCmd();
std::unique_ptr<vipex::Command> newClusterUpgradeCommitCmd();
std::unique_ptr<vipex::Command> newClusterUpgradeRollbackCmd();
// Takes no cluster lock, unlike the three above, so it can answer while one of them is running.
std::unique_ptr<vipex::Command> newClusterIsInUpgradeCmd();

}  // namespace zuvak::commands
