// The top-level commands of zuvak and what they share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/vipex/command.h"
#include "remote/platform/repo.h"

namespace zuvak::commands {

using platform::IsZUVAKExperimental;

// A command with its use line, short help, listing group and supported-from version.
std::unique_ptr<vipex::Command> NewCommand(std::string use, std::string short_text,
                                           std::string group, std::string since);

// Logs the info line "ZUVAK Version: " and the program's version and channel.
void LogVersionLine();

// Adds the 25 top-level commands to the root in their listing order.
void AddTopLevelCommands(vipex::Command& root);

// The words of the command line for the debug log; the texts after "encrypt" are left out.
void SetCommandLine(const std::vector<std::string>& args);
std::string CommandLineForLog();

}  // namespace zuvak::commands
