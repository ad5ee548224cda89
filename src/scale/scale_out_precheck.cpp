// The scale-out prechecks: the install's checks (deploy/precheck.h) applied to the new logic nodes
// against the running cluster, then a trial merge of the new nodes into a copy of the model.
#include <map>

#include "base/format.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "check/oschecker/oschecker.h"
#include "cluster/clusterinfo.h"
#include "cluster/status.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/timer.h"
#include "deploy/precheck.h"
#include "remote/platform/distro.h"
#include "scale/scale_out_file.h"
#include "scale/scale_out_option.h"
#include "topology/config.h"

namespace zuvak::scaleout {

using i18n::T;

void checkClusterStatus(const base::Context& ctx, clusterinfo::ClusterInfo& cinfo,
                        logger::Logger& lg) {
  lg.Info(T("start check current cluster state ..."));
  const auto state = clusterinfo::QueryClusterState(ctx, cinfo, {}).ClusterState;
  // The match is exact: any other state text ends in the error, and a query that throws passes its
  // own error on.
  if (state != "Normal" && state != "Degraded") throw base::Error("cluster is not available");
  lg.Info(T("current cluster is available"));
}

// The checks run in order and the first one that throws ends the precheck, so later ones are not
// reached. The failure is kept in `err` instead of leaving the function, which makes the following
// stages return at once.
void OutScaler::Precheck(const base::Context& ctx) {
  if (err) return;
  {
    timer::Stage stage(*timer, "PreCheck");
    lg->Info(T("start precheck ..."));
    try {
      CheckHostname(ctx);
      CheckOS(ctx);
      CheckDistro(ctx);
      CheckUser(ctx);
      CheckPort(ctx);
      CheckHAIPs(ctx);
      // The merge works on a copy, so CurCinfo still describes only the running cluster
      // afterwards, whether the new nodes fit or not.
      auto trial = CurCinfo->DeepCopy();
      trial->ExtendLogicNodes(WaitLogicNodes);
      lg->Info(T("precheck success"));
    } catch (...) {
      err = std::current_exception();
    }
  }
  // Logged outside the block above, once the stage timer has been destroyed.
  if (err) lg->Error(base::ErrorText(err));
}

void OutScaler::CheckHostname(const base::Context& ctx) {
  timer::Stage stage(*timer, "CheckHostname");
  lg->Info(T("start check hostname ..."));
  install::HostnameTable table;
  for (const auto& [addr, node] : CurCinfo->NodeMap) {
    // A host without logic nodes has no executor to ask, and begin() of an empty map must not be
    // dereferenced.
    if (node->LogicNodeMap.empty()) continue;
    // One logic node per host is enough, as the hostname belongs to the machine and not to the
    // user.
    const auto& ln = node->LogicNodeMap.begin()->second;
    install::AddHostname(table, ln->ExecMixin->GetHostname(ctx), node->Host);
  }
  for (const auto& lns : WaitLNScalers) {
    install::AddHostname(table, lns->Node->ExecMixin->GetHostname(ctx), lns->Node->Host);
  }
  // Judged only after both loops, so that new hosts are compared with the running ones as well as
  // with each other.
  install::ValidateHostnames(table);
  lg->Info(T("check hostname success"));
}

void OutScaler::CheckOS(const base::Context& ctx) {
  if (Opt->SkipCheckOS) {
    lg->Info(T("skip check os"));
    return;
  }
  timer::Stage stage(*timer, "CheckOS");
  lg->Info(T("start check os ..."));
  // The current topology with the new database servers in place of its own.
  config::Config cfg = CurrentCfg->Copy();
  cfg.DBServers.clear();
  // Each entry becomes a new DBServer object, so setting a field in `cfg` does not alter the entry
  // in OutCfg.
  for (const auto& s : OutCfg->DBServers)
    cfg.DBServers.push_back(std::make_shared<config::DBServer>(*s));
  // Declared after `cfg`, and so destroyed before it; the checker's option is built from the
  // address of `cfg`.
  std::unique_ptr<oschecker::OSChecker> checker;
  try {
    checker = oschecker::NewOSChecker(ctx, install::OSCheckOption(&cfg));
  } catch (...) {
    // Control must not fall through this handler: `checker` is still null here and Run is called
    // on it next.
    base::Wrap("new os checker");
  }
  try {
    checker->Run(ctx);
  } catch (...) {
    base::Wrap("checkos");
  }
  // A Run that returns normally is not yet a pass; the findings are read from the checker
  // afterwards. All of them are logged before the throw, so the user sees the whole list in one
  // run.
  const auto items = install::AbnormalOSItems(*checker);
  if (items.empty()) {
    lg->Info(T("check os success"));
    return;
  }
  lg->Errorf(T("There are %d abnormal items, please fix them first or use --skip-check-os to skip "
               "check os"),
             items.size());
  const std::string rule(10, '=');
  lg->Info(rule);
  for (const auto& item : items) lg->Error(item);
  lg->Info(rule);
  throw base::Error("check os failed, installation terminated");
}

void OutScaler::CheckDistro(const base::Context& ctx) {
  if (Opt->SkipCheckDistro) {
    lg->Info(T("skip check distro"));
    return;
  }
  timer::Stage stage(*timer, "CheckDistro");
  lg->Info(T("start check distro ..."));
  // The primary is also the node that PackExistNode takes the software from, so each new host is
  // compared with the machine its binaries come from.
  const auto primary = CurCinfo->GetPrimary();
  const std::string ref_host = primary->DBServer->Host;
  std::shared_ptr<platform::Distro> ref;
  try {
    ref = primary->GetDistro(ctx);
  } catch (...) {
    base::Wrap(base::Sprintf("get distro from %s", ref_host));
  }
  // Nodes are asked one after the other, and the first one whose distro cannot be read ends the
  // check.
  for (const auto& lns : WaitLNScalers) {
    auto& ln = *lns->Node;
    std::shared_ptr<platform::Distro> d;
    try {
      d = platform::GetDistro(ctx, *ln.ExecMixin->GetExecutor());
    } catch (...) {
      base::Wrap(base::Sprintf("get distro from %s", ln.Host));
    }
    install::CompareDistro(*lg, ref_host, *ref, ln.Host, *d);
  }
  lg->Info(T("check distro success"));
}

void OutScaler::CheckUser(const base::Context& ctx) {
  lg->Info(T("start check user ..."));
  timer::Stage stage(*timer, "CheckUser");
  base::RunEach(ctx, WaitLNScalers, base::Failures::kAllCancelRest,
                [this](const base::Context& c, const std::shared_ptr<LogicNodeScaler>& lns) {
                  auto& ln = *lns->Node;
                  if (install::UserExists(c, ln)) return;
                  const std::string label = NodeLabel(ln);
                  if (Opt->SkipCreateUser) throw errx::ErrUserNotExist.WithArgs(label);
                  // Taken after the remote query, so the lock covers just the insert and one slow
                  // host does not hold up callbacks for other nodes.
                  std::lock_guard<std::mutex> lock(mu_);
                  userMissingMap_.insert(label);
                });
  lg->Info(T("check user success"));
}

void OutScaler::CheckPort(const base::Context& ctx) {
  lg->Info(T("start check port ..."));
  timer::Stage stage(*timer, "CheckPort");
  // Whether CM ports count is decided by the running cluster's setting, not by the scale-out file.
  const bool with_cm = CurCinfo->Global->EnableCM;
  base::RunEach(ctx, WaitLogicNodes, base::Failures::kAllCancelRest,
                [this, with_cm](const base::Context& c, const auto& ln) {
                  install::CheckNodePorts(c, *lg, *ln, with_cm);
                });
  lg->Info(T("check port success"));
}

// Needs the running and the new nodes in one model, hence its own merged copy; CurCinfo is not
// changed.
void OutScaler::CheckHAIPs(const base::Context& ctx) {
  auto merged = CurCinfo->DeepCopy();
  try {
    // A merge that throws does not stop this check, which then runs on `merged` as the failed call
    // left it. Precheck repeats the same merge right after this method, and there the error is
    // kept.
    merged->ExtendLogicNodes(WaitLogicNodes);
  } catch (const std::exception&) {
    // The merge trial of Precheck reports it.
  }
  install::CheckReachability(ctx, *merged);
}

}  // namespace zuvak::scaleout
