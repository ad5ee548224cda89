// The exec command (a command and/or a local script on the hosts of a topology file or stored
// cluster) and the manage command (an existing cluster taken under management).
#pragma once

#include <memory>
#include <string>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newExecCmd(const std::string& group);
std::unique_ptr<vipex::Command> newManageCmd(const std::string& group);

}  // namespace zuvak::commands
