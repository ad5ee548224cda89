// The gen-static-config command (alias distribute): a fresh CM static configuration file for the
// instances of a topology file.
#pragma once

#include <memory>
#include <string>

#include "cli/vipex/command.h"

namespace zuvak::commands {

struct distributeArgs {
  std::string Host;
  std::string ConfigFile;
};

std::unique_ptr<vipex::Command> newDistributeCmd(const std::string& group);

}  // namespace zuvak::commands
