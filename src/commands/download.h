// The download command: the database installation package of one version for one OS profile (or
// the local host), fetched into a local directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "cli/vipex/command.h"

namespace zuvak::commands {

struct downloadOption {
  std::string DBVersion;
  int64_t OsID = 0;
  std::string DestDir;
  bool DryRun = false;
  std::string CPUModel;

  // Prints the hint for a value outside its list on `out` and throws.
  void Validate(std::ostream& out) const;
};

// The command's work: the package of the option's profile (or of this host) into its
// directory, checked against the catalogue's MD5 and the published digest.
void Download(const base::Context& ctx, const downloadOption& opt, std::ostream& out);

std::unique_ptr<vipex::Command> newDownloadCmd(const std::string& group);

}  // namespace zuvak::commands
