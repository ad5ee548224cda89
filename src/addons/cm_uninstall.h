// Removes the cluster manager from a cluster on which it is enabled: on every logic node its cron
// line, processes, files and directories go and the static configuration is rewritten without CM
// servers; then the topology is stored with the cluster manager off. The database instances keep
// running; nothing is rolled back, and a repeated run finishes what a failed one left.
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "core/timer.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
class LogicNode;
}  // namespace zuvak::clusterinfo

namespace zuvak::cm {

class Uninstaller {
 public:
  // `cinfo` must outlive the uninstaller.
  explicit Uninstaller(clusterinfo::ClusterInfo* cinfo) : cinfo_(cinfo) {}

  void Uninstall(const base::Context& ctx);
  void uninstallCMFromLogicNode(const base::Context& ctx, clusterinfo::LogicNode& ln);

 private:
  void disableCMOnce();
  void removeBaseDir(const base::Context& ctx, clusterinfo::LogicNode& ln);

  clusterinfo::ClusterInfo* cinfo_;
  // Guards the placeholders the nodes give themselves and the one switch-off of the CM flag,
  // which reads every node's CM instance.
  std::mutex mu_;
  bool cm_disabled_ = false;
  timer::Timer timer_;
};

std::unique_ptr<Uninstaller> NewUninstaller(clusterinfo::ClusterInfo* cinfo);

}  // namespace zuvak::cm
