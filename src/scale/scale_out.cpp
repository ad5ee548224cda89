// The scale-out run: the engine is built and checked before any host changes, new logic nodes are
// set up one after the other (a failure or a signal rolls back every one of them), then the
// cluster is reconfigured for them and the topology saved.
#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "cluster/confirm.h"
#include "cluster/instance.h"
#include "cluster/instance_tasks.h"
#include "core/dbversion.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/signals.h"
#include "core/timer.h"
#include "core/util.h"
#include "deploy/gen_davido.h"
#include "deploy/logic_node.h"
#include "remote/command/db_tools.h"
#include "remote/platform/distro.h"
#include "remote/task/chain.h"
#include "remote/task/cron_tasks.h"
#include "remote/task/file_tasks.h"
#include "remote/task/pattern.h"
#include "remote/task/user_tasks.h"
#include "scale/cm_restart.h"
#include "scale/scale_out_file.h"
#include "scale/scale_out_option.h"
#include "scale/scale_stages.h"
#include "topology/config.h"

namespace zuvak::scaleout {

using clusterinfo::LogicNode;
using i18n::T;

namespace {

constexpr const char* kVendor = "VyxDB";

// The set-up loop as the signal task sees it: a signal cancels the set-up, waits for the node in
// hand to return and rolls back every node of the run; once all are set up it does nothing.
struct SetupRun {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;       // a node's set-up is running
  bool settled = false;    // every node is set up
  bool signalled = false;  // the rollback is claimed
  size_t finished = 0;     // the first nodes of `touched` that were set up completely
  std::vector<std::shared_ptr<LogicNodeScaler>> touched;  // in set-up order
  std::once_flag rolled_back;
};

// The step that failed and what it found: a failed step undoes itself, or changed nothing.
std::string FailedStep(const task::Task& step, const std::exception_ptr& err) {
  if (const auto* untar = dynamic_cast<const task::TaskUntar*>(&step);
      untar && untar->FoundNotEmpty()) {
    return base::Sprintf("failed at %q: %s was not empty: left as it was", step.String(),
                         untar->Dir());
  }
  if (!err) return base::Sprintf("failed at %q: what it found is left as it was", step.String());
  // One line: the tool's standard error and the exit status come on lines of their own.
  return base::Sprintf("failed at %q: %s; what it found is left as it was", step.String(),
                       base::ReplaceAll(base::TrimSpace(base::ErrorText(err)), "\n", "; "));
}

// What one node's set-up left: its failed step, and the commands that remove what its done
// steps made, as the tasks recorded it for their own undo.
struct Leftovers {
  std::string failed;
  std::vector<std::string> as_user;
  std::vector<std::string> as_root;
};

Leftovers NodeLeftovers(const LogicNodeScaler& lns, const std::exception_ptr& err) {
  using util::ShellQuote;
  const auto& ln = *lns.Node;
  const auto& s = *ln.DBInst->DBServer;
  Leftovers out;
  std::vector<std::string> levels, filled, limits, cron_lines;
  const task::TaskAddUser* user = nullptr;
  const task::TaskSetCronAllow* allow = nullptr;
  std::string home;
  for (const auto& chain : lns.TaskChains()) {
    const auto statuses = chain->Statuses();
    for (size_t i = 0; i < statuses.size(); ++i) {
      const task::Task& step = chain->At(i);
      if (statuses[i] == task::Status::kFailed && out.failed.empty()) {
        out.failed = FailedStep(step, err);
      }
      if (statuses[i] != task::Status::kDone) continue;
      if (const auto* t = dynamic_cast<const task::TaskMkdir*>(&step)) {
        levels.insert(levels.end(), t->Created().begin(), t->Created().end());
      } else if (const auto* t = dynamic_cast<const task::TaskUntar*>(&step)) {
        if (t->IntoEmptyDir()) filled.push_back(t->Dir());
      } else if (const auto* t = dynamic_cast<const task::TaskInitDB*>(&step)) {
        for (auto& dir : t->Dirs()) filled.push_back(std::move(dir));
      } else if (const auto* t = dynamic_cast<const task::TaskAddUser*>(&step)) {
        user = t;
      } else if (const auto* t = dynamic_cast<const task::TaskSetUlimits*>(&step)) {
        limits.insert(limits.end(), t->Added().begin(), t->Added().end());
      } else if (const auto* t = dynamic_cast<const task::TaskSetCronAllow*>(&step)) {
        allow = t;
      } else if (const auto* t = dynamic_cast<const task::TaskSetProfile*>(&step)) {
        home = t->Home();
      } else if (const auto* t = dynamic_cast<const task::TaskSetCron*>(&step)) {
        if (!t->Added().empty()) cron_lines.push_back(t->Added());
      }
    }
  }
  const bool user_made = user && user->CreatedUser();

  // The cron line before the monitor it would start again, the instance's stop before the
  // environment file it reads.
  for (const auto& line : cron_lines) {
    out.as_user.push_back("crontab -l | grep -vxF -- " + ShellQuote(line) + " | crontab -");
  }
  const bool monitor = lns.MonitorStartRan();
  if (monitor) out.as_user.push_back(KillNodeCMProcsCmd(s.AppDir));
  if ((monitor || lns.Launched()) && !ln.IsFakeDB()) {
    command::GsctlCmdConfig stop;
    stop.Action = "stop";
    stop.AppDir = s.AppDir;
    stop.DataDir = s.DataDir;
    stop.ShutdownMode = "fast";
    out.as_user.push_back(command::NewGsctlCmd(stop).String());
  }
  // A user the run made takes its home along.
  if (!home.empty() && !user_made) out.as_user.push_back(task::RmProfileCmd(home));

  // Only the topmost of the levels made; a directory that was there and empty loses only what
  // the run put in it.
  const auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  std::vector<std::string> top, emptied;
  for (const auto& l : levels) {
    const bool nested = std::any_of(levels.begin(), levels.end(),
                                    [&](const auto& d) { return d != l && file::IsSub(d, l); });
    if (!nested && !has(top, l)) top.push_back(l);
  }
  for (const auto& f : filled) {
    const std::string dir = base::path::Clean(f);
    const bool made =
        std::any_of(top.begin(), top.end(), [&](const auto& d) { return file::IsSub(d, dir); });
    if (!made && !has(emptied, dir)) emptied.push_back(dir);
  }
  if (!top.empty()) out.as_root.push_back("rm -rf " + util::ShellQuoteJoin(top));
  if (!emptied.empty()) {
    out.as_root.push_back("find " + util::ShellQuoteJoin(emptied) + " -mindepth 1 -delete");
  }
  if (user_made) {
    out.as_root.push_back("userdel -r " + ShellQuote(user->User()));
    if (user->CreatedGroup()) {
      const std::string group = ShellQuote(user->Group());
      out.as_root.push_back(
          base::Sprintf("getent group %[1]s >/dev/null && groupdel %[1]s", group));
    }
  }
  if (!limits.empty()) {
    std::string script;
    for (const auto& line : limits) {
      // GNU sed's \t: a tab would not survive a copy from the terminal.
      script += " -e " +
                ShellQuote("/^" + base::ReplaceAll(task::RegexLiteral(line), "\t", "\\t") + "$/d");
    }
    out.as_root.push_back("sed -i" + script + " " + ShellQuote(task::kLimitsFile));
  }
  if (allow && allow->AddedUser()) {
    const std::string file = ShellQuote(task::kCronAllowFile);
    out.as_root.push_back(base::Sprintf(
        "sed -i %s %s", ShellQuote("/^" + task::RegexLiteral(allow->User()) + "$/d"), file));
    // A list that is there denies cron to everyone not on it.
    if (allow->CreatedList()) {
      out.as_root.push_back(base::Sprintf("[ -s %[1]s ] || rm -f %[1]s", file));
    }
  }
  return out;
}

}  // namespace

std::string KillNodeCMProcsCmd(const std::string& app_dir) {
  // The monitor runs as <app>/bin/om_monitor and starts the agent from there, the agent the
  // server: the command line names the program whether it runs itself or through an interpreter.
  const std::string bin = task::ExtendedRegexLiteral(base::path::Join(app_dir, "bin"));
  return "pkill -u \"$(id -u)\" -f " +
         util::ShellQuote("(^| )" + bin + "/(om_monitor|cm_agent|cm_server)( |$)");
}

void ApplyVendorRule(Option& opt, const std::string& vendor, logger::Logger& lg) {
  if (vendor == kVendor) return;
  lg.Infof("vendor is %s, auto add --not-limit-cm-nodes flag", vendor);
  opt.NotLimitCMNodes = true;
}

void MergeNewServers(const config::Config& current, OutConfig& out, const Option& opt) {
  config::Config merged = current.Copy();
  for (const auto& s : out.DBServers) merged.DBServers.push_back(s);
  for (const auto& s : out.CMServers) merged.CMServers.push_back(s);
  config::ValidateOption vopt;
  vopt.NotLimitCMNodes = opt.NotLimitCMNodes;
  merged.Validate(vopt);
  if (current.Global->EnableCM) {
    std::unordered_set<std::string> staying;
    for (const auto& m : merged.CMServers) staying.insert(m->Host);
    std::vector<std::shared_ptr<config::CMServer>> kept;
    for (const auto& s : out.CMServers) {
      if (staying.contains(s->Host)) kept.push_back(s);
    }
    out.CMServers = std::move(kept);
  }
  if (out.DBServers.empty() && out.CMServers.empty()) throw base::Error("no server to be added");
}

void SortByFileOrder(std::vector<std::shared_ptr<LogicNode>>& nodes, const OutConfig& file) {
  // The first entry of each database login and of each CM host, looked up once per node.
  std::map<std::pair<std::string, std::string>, size_t> db_rank;
  std::unordered_map<std::string, size_t> cm_rank;
  for (size_t i = 0; i < file.DBServers.size(); ++i) {
    db_rank.emplace(std::make_pair(file.DBServers[i]->Host, file.DBServers[i]->User), i);
  }
  for (size_t i = 0; i < file.CMServers.size(); ++i) {
    cm_rank.emplace(file.CMServers[i]->Host, file.DBServers.size() + i);
  }
  const auto rank = [&](const LogicNode& ln) {
    if (const auto it = db_rank.find({ln.Host, ln.User}); it != db_rank.end()) return it->second;
    if (const auto it = cm_rank.find(ln.Host); it != cm_rank.end()) return it->second;
    return file.DBServers.size() + file.CMServers.size();
  };
  std::vector<std::pair<size_t, std::shared_ptr<LogicNode>>> ranked;
  for (auto& n : nodes) ranked.emplace_back(rank(*n), std::move(n));
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i] = std::move(ranked[i].second);
}

std::unique_ptr<OutScaler> NewOutScaler(const base::Context& ctx, config::Config& config,
                                        std::shared_ptr<Option> option) {
  auto lg = logger::Default();
  option->Validate();
  auto out = std::make_shared<OutConfig>();
  out->Load(option->OutConfigFile);
  out->Tidy(config, ctx);
  out->Validate(config, ctx);

  std::shared_ptr<clusterinfo::ClusterInfo> cinfo = clusterinfo::NewClusterInfo(ctx, &config);
  cinfo->RefreshStateToMetadata(ctx);
  const bool with_cm = config.Global->EnableCM;
  if (with_cm && !option->NotLimitCMNodes) {
    const auto ver = cinfo->GetVersionCfg(ctx);
    ApplyVendorRule(*option, ver ? ver->Vendor : "", *lg);
  }
  MergeNewServers(config, *out, *option);
  lg->Debugf("scaleout config: %s", out->Yaml());

  checkClusterStatus(ctx, *cinfo, *lg);
  option->BuildFrom = clusterinfo::SelectBuildFrom(ctx, *cinfo, option->BuildFrom);
  if (!option->CPUModel.empty()) cinfo->SetCPUModel(ctx, option->CPUModel);
  std::shared_ptr<dbversion::VersionCfg> ver;
  if (auto v = cinfo->GetVersionCfg(ctx)) ver = std::make_shared<dbversion::VersionCfg>(*v);

  std::string node_name;
  try {
    const auto rows = cinfo->GetPrimary()->Gsql(ctx, "show pgxc_node_name");
    // Every new instance is initialised with this name: without it nothing can be set up.
    if (rows.empty() || rows.front().empty()) throw base::Error("no row returned");
    node_name = rows.front().front();
  } catch (...) {
    base::Wrap("failed to get pgxc_node_name");
  }
  lg->Infof(T("current cluster pgxc_node_name: %s"), node_name);

  auto nodes = out->GroupToLogicNodes(ctx, cinfo->Global);
  SortByFileOrder(nodes, *out);

  bool vip = false;
  if (with_cm) {
    auto cms = cinfo->CMInsts();
    if (!cms.empty()) {
      auto first = *std::min_element(cms.begin(), cms.end(), [](const auto& a, const auto& b) {
        return a->CMServer->ID < b->CMServer->ID;
      });
      try {
        vip = first->IsVIPInstalled(ctx);
      } catch (...) {
        ctx.ThrowIfDone();
        lg->Errorf("check cm vip installed err: %v", base::ErrorText(std::current_exception()));
      }
    }
  }

  auto engine = std::make_unique<OutScaler>();
  for (const auto& ln : nodes) {
    auto lns = NewLogicNodeScaler(node_name, ln, option, cinfo, vip);
    lns->verCfg = ver;
    engine->WaitLNScalers.push_back(std::move(lns));
  }
  engine->CurCinfo = cinfo;
  engine->Opt = option;
  engine->OutCfg = out;
  engine->CurrentCfg = &config;
  engine->WaitLogicNodes = nodes;
  engine->verCfg = ver;
  engine->lg = lg;
  engine->isInstalledVIP = vip;
  return engine;
}

void OutScaler::ConfirmTable(std::ostream& out) const {
  const bool cm = CurCinfo->Global->EnableCM;
  std::vector<scale::TableRow> current, added;
  for (const auto& ln : CurCinfo->LogicNodes()) {
    if (cm || !ln->IsFakeDB()) current.push_back(scale::ConfirmRow(*ln, *CurCinfo));
  }
  for (const auto& ln : WaitLogicNodes) {
    if (cm || !ln->IsFakeDB()) added.push_back(scale::ConfirmRow(*ln, *CurCinfo));
  }
  scale::PrintConfirmTable(out, CurCinfo->Global->ClusterName, current, added, 42);
}

void OutScaler::Run(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  bool clear = false;
  timer->StartTimer("total");
  struct Finish {
    OutScaler* s;
    const bool& clear;
    base::CancelFunc& cancel;
    ~Finish() {
      if (clear) s->ClearTempDir();
      s->timer->StopTimer("total");
      s->timer->LogSummary(*s->lg);
      cancel();
    }
  } finish{this, clear, cancel};

  if (!Opt->AssumeYes) {
    ConfirmTable(std::cout);
    std::cout << std::flush;
    if (!prompter::Current()->PromptForConfirm(false,
                                               T("Please confirm cluster after scale-out"))) {
      throw errx::Errx(errx::ErrAbortedByUser);
    }
  }
  lg->Info(T("start scale out ..."));
  logger::KeepDebugLog = true;
  Precheck(ctx);
  clear = true;
  InitTempDirs(ctx);
  PackExistNode(ctx);
  if (err) std::rethrow_exception(err);

  SetUpNodes(ctx, cancel);
  Conclude(ctx);
}

void OutScaler::SetUpNodes(const base::Context& ctx, const base::CancelFunc& cancel) {
  auto run = std::make_shared<SetupRun>();
  // Nodes already set up are not part of the cluster until the reconfiguration: a run that stops
  // half-way takes them all back, so the cluster and its topology stay as they were and the same
  // file can be run again.
  const auto rollback_all = [this, run] {
    std::call_once(run->rolled_back, [&] {
      std::vector<std::shared_ptr<LogicNodeScaler>> touched;
      size_t finished = 0;
      {
        std::lock_guard<std::mutex> lock(run->mu);
        touched = run->touched;
        finished = run->finished;
      }
      RollbackNodes(touched, finished);
    });
  };
  const auto on_signal = [run, cancel, rollback_all] {
    {
      std::lock_guard<std::mutex> lock(run->mu);
      if (run->settled) return;
      run->signalled = true;
    }
    cancel();
    {
      std::unique_lock<std::mutex> lock(run->mu);
      run->cv.wait(lock, [&] { return !run->busy; });
    }
    rollback_all();
  };
  struct Registered {
    signal::Trigger trigger;
    explicit Registered(signal::Trigger t) : trigger(std::move(t)) {
      for (int sig : signal::ExitSignals) signal::RegisterSignalTrigger(sig, trigger);
    }
    ~Registered() {
      for (int sig : signal::ExitSignals) signal::RemoveSignalTrigger(sig, trigger);
    }
  } registered(signal::NewTrigger(on_signal));

  std::vector<std::shared_ptr<LogicNode>> done;
  for (const auto& lns : WaitLNScalers) {
    const std::string label = NodeLabel(*lns->Node);
    lg->Infof(T("start scale out to %s"), label);
    bool stopped = false;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      stopped = run->signalled;
      if (!stopped) {
        run->touched.push_back(lns);
        run->busy = true;
      }
    }
    if (!stopped) ScaleOutNode(ctx, *lns);
    bool failed = false;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->busy = false;
      failed = err || run->signalled;
      if (!failed) ++run->finished;
      if (!failed && lns == WaitLNScalers.back()) run->settled = true;
    }
    run->cv.notify_all();
    if (failed) {
      if (!err) {
        // Interrupted after the set-up returned: the node goes back all the same.
        try {
          ctx.ThrowIfDone();
          throw base::Error("interrupted");
        } catch (...) {
          err = std::current_exception();
        }
      }
      rollback_all();
      err = base::WrapPtr(base::Sprintf("node %s", label), err);
      return;
    }
    done.push_back(lns->Node);
    lg->Infof(T("scale out to node %s success"), label);
  }
  SuccessLogicNodes = std::move(done);
}

void OutScaler::RollbackNodes(const std::vector<std::shared_ptr<LogicNodeScaler>>& nodes,
                              size_t finished) {
  if (Opt->SkipRollback) {
    const std::string left = LeftNodesReport(*CurCinfo, nodes, finished, err);
    if (!left.empty()) lg->Warn(left);
  }
  if (nodes.size() > 1 && !Opt->SkipRollback) {
    std::vector<std::string> labels;
    for (const auto& lns : nodes) labels.push_back(NodeLabel(*lns->Node));
    lg->Infof("roll back every node of this scale-out: %s", base::Join(labels, ", "));
  }
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) (*it)->Rollback();
}

void OutScaler::Conclude(const base::Context& ctx) {
  if (SuccessLogicNodes.empty()) {
    lg->Info(T("no scale out success node"));
    if (err) std::rethrow_exception(err);
    return;
  }
  try {
    FinalCinfo = CurCinfo->DeepCopy();
    FinalCinfo->ExtendLogicNodes(SuccessLogicNodes);
  } catch (...) {
    // Without the model of the cluster with them the new nodes cannot join it: they go back as
    // after a failed set-up, and nothing is saved.
    err = base::WrapPtr("extend the cluster with the new nodes", std::current_exception());
    lg->Error(base::ErrorText(err));
    FinalCinfo = nullptr;
    RollbackNodes(WaitLNScalers, WaitLNScalers.size());
    SuccessLogicNodes.clear();
    std::rethrow_exception(err);
  }
  BuildSSHTrust(ctx);
  UpdateClusterConfig(ctx);
  if (CurCinfo->Global->EnableCM) {
    RestartCMCluster(ctx);
    LaunchCMNewNodes(ctx);
    ReloadCMCluster(ctx);
  }
  std::exception_ptr save_err;
  try {
    FinalCinfo->SaveConfig();
    lg->Info("save metadata successfully");
  } catch (...) {
    save_err = std::current_exception();
    lg->Errorf("save config: %s", base::ErrorText(save_err));
  }
  if (err) std::rethrow_exception(err);
  // The hosts changed either way; a topology that does not say so is no success, and neither is
  // an interrupted run, saved as it is.
  if (save_err) std::rethrow_exception(save_err);
  if (!ctx.Done()) lg->Info(T("scale out success"));
  // Interrupted, it only says how to refresh the VIP by hand.
  refreshVIP(ctx);
  ctx.ThrowIfDone();
}

std::string LeftNodesReport(const clusterinfo::ClusterInfo& cinfo,
                            const std::vector<std::shared_ptr<LogicNodeScaler>>& nodes,
                            size_t finished, std::exception_ptr err) {
  std::string list, how;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& lns = *nodes[i];
    const auto& ln = *lns.Node;
    const auto left = NodeLeftovers(lns, err);
    if (left.as_user.empty() && left.as_root.empty()) continue;
    list += base::Sprintf("\n  %s (%s)", NodeLabel(ln),
                          i < finished ? "set up" : "its set-up failed part-way");
    if (!left.failed.empty()) list += "\n    " + left.failed;
    if (!left.as_user.empty()) {
      how += base::Sprintf("\n  on %s as %s: %s", ln.Host, ln.User, base::Join(left.as_user, "; "));
    }
    if (!left.as_root.empty()) {
      how += base::Sprintf("\n  on %s as root: %s", ln.Host, base::Join(left.as_root, "; "));
    }
  }
  if (list.empty()) return "";
  return base::Sprintf(
      "these new nodes stay on their hosts, but they are not in the topology of cluster %q, so "
      "no command of zuvak removes them:%s\nremove them by hand:%s",
      cinfo.Global->ClusterName, list, how);
}

void OutScaler::refreshVIP(const base::Context& ctx) {
  scale::RefreshVIPAfterScale(ctx, *FinalCinfo, isInstalledVIP, *lg);
}

void OutScaler::ScaleOutNode(const base::Context& ctx, LogicNodeScaler& lns) {
  if (err) return;
  const auto& ln = *lns.Node;
  const std::string label = NodeLabel(ln);
  {
    timer::Stage stage(*timer, base::Sprintf("ScaleOutNode-%s-%s", ln.Host, ln.User));
    try {
      if (IsUserMissing(label)) lns.createUserFlag = true;
      UploadPkgToNode(ctx, lns);
      lns.tarPkg = *NodePkgOf(label);
      lns.SetupDB(ctx);
      if (CurCinfo->Global->EnableCM) {
        lns.SetupCM(ctx);
      } else {
        lns.Launch(ctx);
      }
      try {
        DeliverDavido(ctx, lns);
      } catch (...) {
        ctx.ThrowIfDone();
        lg->Warnf("failed to deliver zuvakc: %s", base::ErrorText(std::current_exception()));
      }
    } catch (...) {
      err = std::current_exception();
    }
  }
  if (err) lg->Error(base::ErrorText(err));
}

void OutScaler::DeliverDavido(const base::Context& ctx, LogicNodeScaler& lns) {
  if (Opt->SkipDeliverDavido) return;
  // Every new host gets the primary's architecture, as at install.
  const std::string arch = CurCinfo->GetPrimary()->GetDistro(ctx)->Arch;
  const std::string image = embed::DumpToTmpFile(install::DavidoImagePath(arch));
  file::RemoveOnExit remove(image);
  install::DeliverDavidoToInstance(ctx, *lns.Node->DBInst, image);
}

}  // namespace zuvak::scaleout
