// The nine subcommands of davido; each acts on the topology the root's pre-run stores in `cc`.
#pragma once

#include "cli/vipex/command.h"
#include "commands/davido/cluster_config.h"

namespace zuvak::davido {

// Adds start, stop, restart, build, status, show-guc, show-hba, failover and switchover in that
// order; `cc` must outlive the tree.
void AddSubcommands(vipex::Command& root, ClusterConfig& cc);

}  // namespace zuvak::davido
