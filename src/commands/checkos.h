// The checkos command: the hosts of a topology file, or this machine, against the recommended
// operating-system settings, with a results table and a fix script.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/vipex/command.h"
#include "core/consts.h"

namespace zuvak::commands {

// "A", "" and lists such as "A1,a3,5" into item numbers (duplicates kept); throws error 4021
// naming the first piece that is no item.
std::vector<consts::CheckItemNumber> parseItems(const std::string& text);

// The long help: how to give items, and each item's description.
std::string checkOSLong();

std::unique_ptr<vipex::Command> newCheckOSCmd(const std::string& group);

}  // namespace zuvak::commands
