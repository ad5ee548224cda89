// The install command: checks its flags, loads the topology, has the operator accept the licence
// agreement and runs the install engine.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "cli/vipex/command.h"

namespace zuvak::commands {

// Asks until the agreement is accepted ("", "Y", "y") or refused ("N", "n": an error); "C" or
// "c" shows the agreement first.
void acceptLicense(std::ostream& out, std::ostream& err);

std::unique_ptr<vipex::Command> newInstallCmd(const std::string& group);

}  // namespace zuvak::commands
