// The `cluster` command group: the cluster selected by --name, the upgrade guard of its pre-run,
// the per-cluster lock, the loop over all stored clusters, and the 40 subcommands in their order.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "cli/vipex/command.h"
#include "core/flock.h"
#include "topology/config.h"

namespace zuvak::commands {

// The stored topology of the cluster named by --name, as the pre-run loaded it; empty for the
// --all forms and before the pre-run.
extern std::optional<config::Config> selectedConfig;
// selectedConfig, or a failure when the pre-run has not set it.
config::Config& SelectedConfig();

// Takes <data dir>/<name>/.pid.lock; "cluster locked by other process" while another live process
// holds it, other failures unchanged. When `name` is the selected cluster, its stored topology is
// read again into selectedConfig once the lock is held (a failure releases the lock).
flock::Flock lockCluster(const std::string& name);
// Releases a held lock; a failure is only logged.
void unlockCluster(flock::Flock* lock);

// Holds a cluster's lock for one scope. A second signal, which ends the process at once, releases
// it too (through the clean-up list).
class ClusterLock {
 public:
  explicit ClusterLock(const std::string& name);
  ~ClusterLock();
  ClusterLock(const ClusterLock&) = delete;
  ClusterLock& operator=(const ClusterLock&) = delete;

 private:
  struct Held;
  std::shared_ptr<Held> held_;
};

// The texts of one --all loop (message ids) and whether it takes each cluster's lock.
struct AllClustersLoop {
  const char* banner;        // filled with the border, the name, the border
  const char* build_failed;  // filled with the name and the error
  const char* run_failed;    // filled with the name and the error
  const char* some_failed;   // filled with the failed names
  bool lock;
};
extern const AllClustersLoop kStartAllLoop, kStopAllLoop, kRestartAllLoop, kStatusAllLoop;

// Builds the operation of one stored cluster; the returned function runs it.
using ClusterOperation = std::function<std::function<void()>(config::Config& cfg)>;

// Runs `op` on every stored cluster, newest first, one at a time, under its lock when the loop
// takes one (its topology read again under it). A cluster that fails, or whose topology cannot be
// read, is logged and the loop goes on; when any failed, the loop fails at the end with their
// names. An exit signal ends the loop: it then fails naming the signal, the clusters that failed
// and those not tried.
void forAllClusters(std::ostream& out, const AllClustersLoop& loop, const ClusterOperation& op);

std::unique_ptr<vipex::Command> NewClusterCmd(const std::string& group);

}  // namespace zuvak::commands
