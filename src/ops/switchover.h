// Role changes that hand the primary role to a standby: switchover while the primary runs,
// failover after it stopped. Each runs the database's own tool on the target's host, swaps the
// recorded roles and saves the observed state into the stored topology.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "cluster/clusterinfo.h"

namespace zuvak::cluster {

class Failover {
 public:
  explicit Failover(clusterinfo::ClusterInfo* cinfo) : cinfo_(cinfo) {}
  void DoFailover(const base::Context& ctx, const std::shared_ptr<clusterinfo::Instance>& target);

 private:
  clusterinfo::ClusterInfo* cinfo_;
};

class Switchover {
 public:
  explicit Switchover(clusterinfo::ClusterInfo* cinfo) : cinfo_(cinfo) {}
  // `mode` is "fast" or "f"; anything else is warned about and runs as "fast".
  void DoSwitch(const base::Context& ctx, const std::shared_ptr<clusterinfo::Instance>& target,
                const std::string& mode);
  const std::string& Mode() const { return mode_; }

 private:
  clusterinfo::ClusterInfo* cinfo_;
  std::string mode_;
};

}  // namespace zuvak::cluster
