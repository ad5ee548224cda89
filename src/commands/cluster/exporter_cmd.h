// `cluster install-db-exporter` and `cluster install-node-exporter`: a metrics exporter as a
// systemd service on the cluster's database hosts, installed while the cluster's lock is held.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newClusterInstallDBExporterCmd();
std::unique_ptr<vipex::Command> newClusterInstallNodeExporterCmd();

}  // namespace zuvak::commands
