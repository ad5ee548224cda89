// The one entry of the upgrade commands: the cluster model, the clusters that cannot be upgraded,
// the state file and the choice between the whole-cluster and the per-node handler.
#pragma once

#include <memory>

#include "base/context.h"
#include "topology/config.h"
#include "upgrade/option.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
}

namespace zuvak::upgrade {

enum Kind : int { kKindUpgrade = 1, kKindRollback = 2, kKindCommit = 3 };

// The handler of `kind` for the cluster of `cfg`; `cfg` must outlive it.
std::unique_ptr<Interface> New(const base::Context& ctx, config::Config& cfg, Option opt, int kind);
// The same over a model already built (its options already checked); the handler owns it.
std::unique_ptr<Interface> newWithModel(const Option& opt,
                                        std::unique_ptr<clusterinfo::ClusterInfo> cinfo, int kind);

}  // namespace zuvak::upgrade
