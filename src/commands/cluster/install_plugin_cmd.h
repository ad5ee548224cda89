// `cluster install-plugin`: fetches, confirms, distributes and installs database plugins while it
// holds the cluster's lock.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterInstallPluginCmd();

}  // namespace zuvak::commands
