/*
 * Hands the primary role to a standby, by failover or by switchover. Both paths query the live
 * cluster state, refuse unless the rows of the primary and the target fit, run the tool on the
 * target's host and then let SwapAndSave bring the model and the stored topology into line. The
 * checks go by the observed rows, while the instance to demote in the model comes from GetPrimary,
 * asked before the roles change. A throw before SwapAndSave leaves the recorded roles as they
 * were.
 */
#include "ops/switchover.h"

#include "base/errors.h"
#include "base/format.h"
#include "cluster/status.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "remote/command/db_tools.h"

namespace zuvak::cluster {
namespace {

using clusterinfo::DNState;
using clusterinfo::Instance;
using i18n::T;

// Both point into the DNStates of the State given to FindRows, so that State must outlive them
// unchanged. They are equal exactly when the target's row is the one picked as primary, which is
// how the callers detect that case.
struct Rows {
  const DNState* primary = nullptr;
  const DNState* target = nullptr;
};

// The last row reporting the primary role and the target's row. Without a primary row neither
// operation can check anything, so it refuses before any tool runs.
Rows FindRows(const clusterinfo::State& state, const Instance& target, const char* op) {
  Rows r;
  for (const auto& row : state.DNStates) {
    if (row.Role == config::kRolePrimary) r.primary = &row;
    if (row.ID == target.ID) r.target = &row;
  }
  if (r.primary == nullptr) {
    throw base::Error(base::Sprintf("no primary db found in cluster, can not %s", op));
  }
  if (r.target == nullptr) {
    throw base::Error(base::Sprintf("db %s not found in cluster state", target.DBServer->Host));
  }
  return r;
}

// Builds the command text only; running it is the caller's part. DoFailover has no mode to choose
// and passes an empty one.
std::string GsctlLine(const Instance& inst, const std::string& action, const std::string& mode) {
  command::GsctlCmdConfig c;
  c.Action = action;
  c.AppDir = inst.DBServer->AppDir;
  c.DataDir = inst.DBServer->DataDir;
  c.SwitchoverMode = mode;
  return command::NewGsctlCmd(c).String();
}

// After the tool changed the roles on the hosts: the model follows, then the observed state is
// saved. A failed save leaves a stale topology, so it fails the run.
void SwapAndSave(const base::Context& ctx, clusterinfo::ClusterInfo& cinfo,
                 const std::shared_ptr<Instance>& old_primary, Instance& target) {
  // The order matters if the model already has the target as primary, out of step with the hosts:
  // demoted first, it still ends as primary. A null `old_primary` is passed over.
  if (old_primary) old_primary->DBServer->Role = config::kRoleStandby;
  target.DBServer->Role = config::kRolePrimary;
  try {
    // Nothing here undoes the tool's work: when this throws, the hosts keep their new roles, and
    // so does the model in memory.
    cinfo.RefreshStateToMetadata(ctx);
  } catch (const std::exception& e) {
    logger::Error(T("refresh cluster state to metadata failed: ") + e.what());
    throw;
  }
}

}  // namespace

void Failover::DoFailover(const base::Context& ctx, const std::shared_ptr<Instance>& target) {
  // Nothing was done: a script must not read it as a failover.
  if (cinfo_->Global->EnableCM) throw base::Error("failover not supported on cm-enabled cluster");
  const auto old_primary = cinfo_->GetPrimary();
  const clusterinfo::State state = clusterinfo::QueryClusterState(ctx, *cinfo_, {});
  // MultiPrimary has to stop here: FindRows keeps just the last primary row, so the checks below
  // would look at one primary and miss the others.
  if (state.ClusterState == "Normal" || state.ClusterState == "Stopped" ||
      state.ClusterState == "MultiPrimary") {
    throw base::Error(base::Sprintf("cluster state is %q, can not failover", state.ClusterState));
  }
  const Rows rows = FindRows(state, *target, "failover");
  const std::string& host = target->DBServer->Host;
  if (rows.target == rows.primary) {
    throw base::Error(base::Sprintf("host can not be old primary: %s", host));
  }
  if (rows.target->Role == config::kRoleCascadeStandby) {
    throw base::Error(base::Sprintf("can not failover to cascade_standby: %s", host));
  }
  // A primary in any other state may still take writes, and promoting a standby beside it would
  // give the cluster two primaries.
  if (rows.primary->State != "Stopped" && rows.primary->State != "SSH Disconnect") {
    throw base::Error(base::Sprintf("old primary %s is still running, state: %s", rows.primary->IP,
                                    rows.primary->State));
  }
  logger::Info(T("start failover, please wait a few moments ..."));
  const std::string out =
      target->ExecMixin->UserExecute(ctx, GsctlLine(*target, "failover", "")).Stdout;
  logger::Info(T("failover output:\n") + out);
  logger::Info(T("failover successfully"));
  SwapAndSave(ctx, *cinfo_, old_primary, *target);
  logger::Debug("save cluster status to metadata successfully");
}

void Switchover::DoSwitch(const base::Context& ctx, const std::shared_ptr<Instance>& target,
                          const std::string& mode) {
  // An empty mode or "immediate" ends as "fast", while "f" is kept as given. With CM enabled the
  // mode is stored but does not reach the command line.
  mode_ = mode;
  if (mode_ != "fast" && mode_ != "f") {
    logger::Warnf(T("invalid mode flag %q, use 'fast' to perform"), mode);
    mode_ = "fast";
  }
  const auto old_primary = cinfo_->GetPrimary();
  const clusterinfo::State state = clusterinfo::QueryClusterState(ctx, *cinfo_, {});
  const Rows rows = FindRows(state, *target, "switchover");
  const std::string& host = target->DBServer->Host;
  if (rows.target == rows.primary) {
    throw base::Error(base::Sprintf("db %s is already primary", host));
  }
  if (rows.target->Role == config::kRoleCascadeStandby) {
    throw base::Error(base::Sprintf("can not switchover to cascade_standby: %s", host));
  }
  // DoFailover does not ask this of its target. Here a primary that may be working well is given
  // up, so its successor has to be in order first.
  if (rows.target->State != "Normal") {
    throw base::Error(base::Sprintf("target db state is %s, only can switchover to a 'Normal' db",
                                    rows.target->State));
  }
  // A checkpoint writes dirty pages out ahead of time, which leaves less to flush when the old
  // primary goes down. It is a help and no condition: a failure is logged and the switchover goes
  // on.
  if (rows.primary->State == "Normal" && old_primary) {
    try {
      old_primary->Gsql(ctx, "checkpoint");
    } catch (const std::exception& e) {
      logger::Debugf("checkpoint before switchover: %s", e.what());
    }
  }
  logger::Info(T("start switchover, please wait a few moments ..."));
  std::string line;
  // The CM tool is told the target by its node ID; the gsctl line carries none and relies on being
  // run on the target's host with its data directory.
  if (cinfo_->Global->EnableCM) {
    command::CmCtlCmdConfig c;
    c.Action = "switchover";
    c.AppDir = target->DBServer->AppDir;
    c.DataDir = target->DBServer->DataDir;
    c.NodeID = static_cast<int>(target->DBServer->NodeID);
    line = command::NewCmCtlCmd(c).String();
  } else {
    line = GsctlLine(*target, "switchover", mode_);
  }
  const std::string out = target->ExecMixin->UserExecute(ctx, line).Stdout;
  logger::Info(T("switchover output:\n") + out);
  logger::Info(T("switchover successfully"));
  SwapAndSave(ctx, *cinfo_, old_primary, *target);
  logger::Debug("save cluster state to metadata successfully");
}

}  // namespace zuvak::cluster
