// Uninstall: takes a stored cluster off its hosts (directories, cron, limit and profile settings,
// optionally data and OS users) after checking that nothing of it still runs, then drops its
// metadata.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace zuvak::config {
struct Config;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
class LogicNode;
}  // namespace zuvak::clusterinfo

namespace zuvak::uninstall {

struct Option {
  std::string ClusterName;
  std::string RemoveDataFlag;  // as typed; "" when not given
  std::string RemoveUserFlag;
  bool RemoveData = false;
  bool RemoveUser = false;
  std::shared_ptr<config::Config> Cfg;
  bool AssumeYes = false;
  bool SkipConfirm = false;

  // Decides RemoveData and RemoveUser: a flag's answer holds; what the flags leave open is yes
  // with AssumeYes, else asked.
  void Tidy();
};

// "y"/"yes" and "n"/"no" in any letter case; anything else throws.
bool yesNo(std::string_view answer);

class Uninstaller {
 public:
  Uninstaller(std::shared_ptr<Option> opt, std::shared_ptr<clusterinfo::ClusterInfo> cinfo);

  void Uninstall(const base::Context& ctx);

  void precheckLogicNode(const base::Context& ctx, clusterinfo::LogicNode& node);
  void uninstallLogicNode(const base::Context& ctx, clusterinfo::LogicNode& node);
  // Throws when a database process of the node's user still runs, naming it and its pid.
  void CheckDBPID(const base::Context& ctx, clusterinfo::LogicNode& node);

  Option& Opt() { return *opt_; }

 private:
  std::shared_ptr<Option> opt_;
  std::shared_ptr<clusterinfo::ClusterInfo> cinfo_;
};

// The model of the stored topology, without database-user keys and without saving it.
std::unique_ptr<Uninstaller> NewUninstaller(const base::Context& ctx, std::shared_ptr<Option> opt);

}  // namespace zuvak::uninstall
