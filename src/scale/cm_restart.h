// Bringing the cluster manager in line after the cluster's hosts or addresses changed: a two-phase
// restart of its services on every node, a reload of its cluster information, and a refresh of
// the service VIP it manages.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
class LogicNode;
}  // namespace zuvak::clusterinfo

namespace zuvak::scale {

// Pauses every node (om_monitor out of the crontab, om_monitor and cm_agent stopped, cm_server
// killed, dynamic state deleted), then resumes every node. Each node needs a database and a CM
// instance (placeholders serve). Every node whose pause script was started is resumed, on a
// context of its own, before the pause failures come back, also when `ctx` ends: a cluster must
// not be left without its manager.
void RestartCMCluster(const base::Context& ctx,
                      const std::vector<std::shared_ptr<clusterinfo::LogicNode>>& nodes);

// Waits for the CM to report "Normal", then asks it to reload; never fails, only logs, also when
// `ctx` ends (the caller sees that in `ctx`).
void ReloadCMClusterInfo(const base::Context& ctx, clusterinfo::ClusterInfo& model);

// Refreshes the CM's service VIP in up to three attempts; a cluster whose handler cannot be
// built (no CM) is only logged.
void RefreshCMVIP(const base::Context& ctx, clusterinfo::ClusterInfo& model);

// The pause between polls and attempts; tests replace it.
using SleepFunc = std::function<void(const base::Context&, base::Duration)>;
void SetSleepForTest(SleepFunc fn);

}  // namespace zuvak::scale
