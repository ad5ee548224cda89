// `cluster scale-in` (removing hosts from a cluster), `cluster scale-out` (adding them) and
// `cluster refresh` (rewriting a cluster's configuration after its addresses changed).
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterScaleInCmd();
std::unique_ptr<vipex::Command> newClusterScaleOutCmd();
std::unique_ptr<vipex::Command> newClusterRefreshCmd();

}  // namespace zuvak::commands
