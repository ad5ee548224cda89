// Which datanodes an upgrade or rollback run works on, from the options and the recorded steps.
#include <set>

#include "base/errors.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/logger.h"
#include "upgrade/meta.h"

namespace zuvak::upgrade {

InstanceList MetaRecorder::deduceUpgradeTargets(const clusterinfo::ClusterInfo& cluster,
                                                const Option& opt) const {
  const bool named = !opt.Hosts.empty() || !opt.IDs.empty();
  if (opt.Remain && named) {
    throw base::Error("can't specify the --remain when specified the -H or -i");
  }
  std::set<int64_t> finished;
  std::vector<NodeRecorder> nodes;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    nodes = NodeInfos;
  }
  for (const NodeRecorder& n : nodes) {
    if (n.Finished()) finished.insert(n.ID);
  }
  InstanceList out;
  if (opt.Remain) {
    for (const auto& inst : cluster.DBInsts()) {
      if (!finished.contains(inst->ID)) out.push_back(inst);
    }
    return out;
  }
  if (named) {
    std::vector<int64_t> dropped;
    for (const auto& inst : cluster.GetInstanceByIPOrID(opt.Hosts, opt.IDs)) {
      if (finished.contains(inst->ID)) {
        dropped.push_back(inst->ID);
      } else {
        out.push_back(inst);
      }
    }
    if (!dropped.empty()) logger::Warnf("datanodes %v has been upgraded, ignore them", dropped);
    return out;
  }
  if (nodes.empty()) return cluster.DBInsts();
  // Entries still at step 0 wait for -H, -i or --remain.
  for (const NodeRecorder& n : nodes) {
    if (n.CurStep == kStepStart || n.Finished()) continue;
    if (auto inst = cluster.GetInstanceByID(n.ID)) out.push_back(inst);
  }
  return out;
}

InstanceList MetaRecorder::deduceRollbackTargets(const clusterinfo::ClusterInfo& cluster,
                                                 const Option& opt) const {
  InstanceList named = !opt.Hosts.empty() || !opt.IDs.empty()
                           ? cluster.GetInstanceByIPOrID(opt.Hosts, opt.IDs)
                           : cluster.GetInstanceByIPOrID({}, getAllIDs());
  InstanceList out;
  std::vector<int64_t> dropped;
  for (const auto& inst : named) {
    if (GetStep(inst->ID) == kStepStart) {
      dropped.push_back(inst->ID);
    } else {
      out.push_back(inst);
    }
  }
  if (!dropped.empty()) logger::Warnf("datanodes %v not need rollback, ignore them", dropped);
  return out;
}

}  // namespace zuvak::upgrade
