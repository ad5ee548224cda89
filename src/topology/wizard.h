// The topology wizard of `template create`: questions at the terminal, answered step by step,
// become a topology file; every secret typed in is written scrambled.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "topology/config.h"

namespace zuvak::templates {

// "config.<stamp>.yaml", the wizard's file name when none is given.
std::string DefaultConfigName();

// Asks through the installed prompter and writes the file (mode 0600: it holds scrambled
// passwords) once every answer is in; "Generate ... successfully" goes to `out`, the wizard's
// banners to `out` and `err`. An empty path gives DefaultConfigName() in the working directory.
void CreateConfig(const std::string& output, std::ostream& out, std::ostream& err);

// The SSH settings of `host`: reused from a server entered before, or asked for.
std::shared_ptr<config::SSHOption> promptForSSHOpt(const std::string& host);

// The SSH settings entered in this process, by host; hosts that reuse settings share a record.
std::map<std::string, std::shared_ptr<config::SSHOption>>& SSHOptionTable();

}  // namespace zuvak::templates
