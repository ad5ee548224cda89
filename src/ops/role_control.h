// Promote and demote of one database instance of a cluster without the cluster manager: the
// instance restarts with its new role, the topology is saved and every instance's replication
// settings are rewritten and reloaded. A failure or an exit signal puts the roles back as loaded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "cluster/clusterinfo.h"
#include "topology/config.h"

namespace zuvak::cluster {

struct PromoteOption {
  std::string Host;
  int64_t InstID = 0;  // wins over Host
};

struct DemoteOption {
  std::string Host;
  int64_t ID = 0;        // wins over Host
  std::string Upstream;  // host of the new upstream standby, for a standby target
};

class RoleControl {
 public:
  void Promote(const base::Context& ctx, const PromoteOption& opt);
  void Demote(const base::Context& ctx, const DemoteOption& opt);

  // The model as loaded, whose roles never change, and the working copy that takes the new ones.
  clusterinfo::ClusterInfo& Origin() { return *originCinfo_; }
  clusterinfo::ClusterInfo& Working() { return *newCinfo_; }

 private:
  friend std::unique_ptr<RoleControl> NewRoleControl(const base::Context& ctx, config::Config* cfg);
  friend class RoleControlArm;
  RoleControl() = default;

  std::shared_ptr<clusterinfo::Instance> chooseTarget(const std::string& host, int64_t id);
  void checkRunning(const base::Context& ctx, clusterinfo::Instance& inst);
  void checkStandbyLeft(const char* refusal) const;
  void hint() const;
  // Runs the forward update under a context of its own, which an exit signal cancels; on its
  // failure, or when a signal came, the roles go back.
  void applyForward();
  // The exit signals' trigger: stops the forward update, waits for it, then rolls back.
  void onSignal();
  // Puts the loaded roles back, once: a second call waits for the first one's end.
  void rollback();
  // Restarts `inst` with its recorded role, saves the model's topology and rewrites the
  // replication settings of every instance. `forward`: a failed save fails the update and the
  // first failing instance cancels the others; else (the rollback) both are only carried on.
  void update(const base::Context& ctx, clusterinfo::ClusterInfo& model,
              const std::shared_ptr<clusterinfo::Instance>& inst, bool forward);

  config::Config* cfg_ = nullptr;
  std::string run_;  // names this run's mark on the target host
  std::unique_ptr<clusterinfo::ClusterInfo> originCinfo_;
  std::unique_ptr<clusterinfo::ClusterInfo> newCinfo_;
  std::shared_ptr<clusterinfo::Instance> targetInst_;

  // The forward update, the signal task and the rollback meet here.
  std::mutex mu_;
  std::condition_variable cv_;
  base::Context forward_ctx_;
  base::CancelFunc cancel_forward_;
  bool forward_running_ = false;
  bool forward_started_ = false;  // only then may the hosts differ from the loaded topology
  bool signalled_ = false;
  bool finished_ = false;  // the operation has returned, or its forward update stands
  bool hasRollback_ = false;
  bool rollback_done_ = false;
};

// Builds the model of `cfg` (stored in the metadata home as the model is built) and its working
// copy; `cfg` must outlive the controller.
std::unique_ptr<RoleControl> NewRoleControl(const base::Context& ctx, config::Config* cfg);

}  // namespace zuvak::cluster
