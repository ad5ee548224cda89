// The `cluster list-plugins` subcommand: the plugins present on each instance and the extensions
// created in the databases. It takes no lock, so it runs beside a plugin install.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterPluginListCmd();

}  // namespace zuvak::commands
