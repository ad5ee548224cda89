// `cluster shell`: a command, a local script or an interactive prompt on the cluster's hosts.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterShellCmd();

}  // namespace zuvak::commands
