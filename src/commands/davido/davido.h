// davido, the companion program on the database hosts: its root command with nine subcommands
// that act on the cluster this host belongs to, and its entry.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/vipex/command.h"

namespace zuvak::davido {

// A fresh command tree: start, stop, restart, build, status, show-guc, show-hba, failover,
// switchover. Each subcommand first rebuilds the topology from the host (InitCfg).
std::unique_ptr<vipex::Command> NewRootCmd();

// Runs `args` (without the program name) on a fresh tree under a context that SIGINT and SIGTERM
// cancel; throws the command's error, or the interruption when a signal ended the run. `out`
// replaces standard output when set.
void Execute(const std::vector<std::string>& args, std::ostream* out = nullptr);

// The program: an error is printed in red on standard output and ends the run with status 1
// (130 when a signal interrupted it); a success removes the debug log.
int Main(int argc, char** argv);

}  // namespace zuvak::davido
