// The options of one upgrade action (upgrade, rollback or commit) and the contract of the
// handlers that carry it out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace zuvak::upgrade {

struct Option {
  bool AssumeYes = false;
  std::string NewPackagePath;  // local path, or a URL beginning with "http"
  std::string ToVersion;
  base::Duration WaitXlogSyncTimeout;
  std::string PluginDir;
  std::string PluginUpgradePatch;
  std::string Mode;  // "replace" or "cover"
  bool SkipCheckVersion = false;
  unsigned Parallel = 0;  // 0: no limit
  bool SkipValidateOption = false;
  std::vector<int64_t> IDs;
  std::vector<std::string> Hosts;
  bool Remain = false;

  // Checks the plugin patch and the mode; makes the patch path absolute and the mode lower case.
  void Validate();
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual void Commit(const base::Context& ctx) = 0;
  virtual void Rollback(const base::Context& ctx) = 0;
  virtual void Upgrade(const base::Context& ctx) = 0;
};

}  // namespace zuvak::upgrade
