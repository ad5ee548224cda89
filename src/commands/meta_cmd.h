// The meta subcommands that change the metadata home: prune, dump and merge.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newMetaPruneCmd();
std::unique_ptr<vipex::Command> newMetaDumpCmd();
std::unique_ptr<vipex::Command> newMetaMergeCmd();

}  // namespace zuvak::commands
