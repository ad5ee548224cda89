// The uninstall command: loads a stored cluster by name and hands it to the uninstaller.
#pragma once

#include <memory>
#include <string>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newUninstallCmd(const std::string& group);

}  // namespace zuvak::commands
