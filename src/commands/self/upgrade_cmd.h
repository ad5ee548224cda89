// The `self upgrade` command: replaces the zuvak executable with a release from the download
// endpoint or from a local package.
#pragma once

#include <memory>
#include <string>

#include "cli/vipex/command.h"

namespace zuvak::commands {

// `upgrade` with --pkg/-p, --to-version/-V and the hidden --dev and --server/-S; its run calls
// self::Upgrade with the command's context.
std::unique_ptr<vipex::Command> newSelfUpgradeCmd(const std::string& group);

}  // namespace zuvak::commands
