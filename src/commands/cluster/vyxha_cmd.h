// `cluster install-vyxha` and `cluster uninstall-vyxha`: the VyxHA daemon added to or removed from
// the selected cluster while the cluster's lock is held.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterInstallVyxHACmd();
std::unique_ptr<vipex::Command> newClusterUnInstallVyxHACmd();

}  // namespace zuvak::commands
