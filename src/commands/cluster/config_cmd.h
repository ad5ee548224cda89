// The configuration subcommands of `cluster`: database parameters and access rules shown and set,
// the stored topology shown, its comment changed, and the autostart unit enabled and disabled.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterShowGUCCmd();
std::unique_ptr<vipex::Command> newClusterSetGUCCmd();
std::unique_ptr<vipex::Command> newClusterShowHBACmd();
std::unique_ptr<vipex::Command> newClusterSetHBACmd();
std::unique_ptr<vipex::Command> newClusterShowConfigCmd();
std::unique_ptr<vipex::Command> newClusterModifyCommentCmd();
std::unique_ptr<vipex::Command> newClusterEnableAutoStartCmd();
std::unique_ptr<vipex::Command> newClusterDisableAutoStartCmd();

}  // namespace zuvak::commands
