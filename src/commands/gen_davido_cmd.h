// The gen-davido command: the companion program written to an installed cluster's hosts or to a
// directory of this machine.
#pragma once

#include <memory>
#include <string>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newGenDAVIDOCmd(const std::string& group);

}  // namespace zuvak::commands
