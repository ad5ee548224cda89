// `cluster install-cm`, `uninstall-cm` (the cluster-manager component) and `load-cm-vip` (its
// service VIP).
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterInstallCMCmd();
std::unique_ptr<vipex::Command> newClusterUninstallCMCmd();
std::unique_ptr<vipex::Command> newLoadCMVIP();

}  // namespace zuvak::commands
