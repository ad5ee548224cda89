// The gen-om-xml command: the OM tools' XML file for a stored cluster or a topology file.
#pragma once

#include <memory>
#include <string>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newGenXMLCmd(const std::string& group);

}  // namespace zuvak::commands
