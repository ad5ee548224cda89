// The template command: topology samples on standard output, the topology wizard, the VyxHA
// node configuration and the scale-out sample.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/vipex/command.h"

namespace zuvak::commands {

struct TemplateOpt {
  bool Local = false;
  std::string UserName;
  std::string Group;
  std::string ClusterName;
  std::string BaseDir;
  int DBPort = 26000;
  int HAPort = 0;

  void Tidy();
  // Throws errx 4012 for a stored cluster name, 4002 for a port outside 1024 to 65534.
  void Validate() const;
};

// Defaults from the current OS user: omm, omm and /opt/vyxdb for root, else the user's name,
// primary group and ~/vyxdb. Throws when the user or group cannot be looked up.
std::shared_ptr<TemplateOpt> NewTemplageOpt();

std::unique_ptr<vipex::Command> newTemplateCmd(const std::string& group);

}  // namespace zuvak::commands
