// The download command: the database installation package of one version for one OS profile (or
// the local host), fetched into a local directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

std::unique_ptr<vipex::Command> newDownloadCmd(const std::string& group);

}  // namespace zuvak::commands
