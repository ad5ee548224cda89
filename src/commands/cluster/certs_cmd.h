// Two read-mostly subcommands of `cluster`: inspect, which prints the cluster's description as
// JSON, and gen-cert-files, which fetches a fresh set of SSL certificate files.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterInspectCmd();
std::unique_ptr<vipex::Command> newClusterGenCertFileCmd();

}  // namespace zuvak::commands
