/*
 * Restarts the cluster manager in two phases, asks it to reload its cluster information, and
 * refreshes its VIP. In the restart, Pause finds the process ids on a node, records them with a
 * temporary directory in a CacheTable, and runs a script that stops the services; Resume reads
 * that record and undoes the pause. The table lives for one RestartCMCluster call and is the only
 * link between the phases. The reload and the VIP refresh are separate entry points that wait
 * through a replaceable sleep function. The restart and the VIP refresh can throw to their caller,
 * while an interrupted or failed reload command ends in a log message.
 */
#include "scale/cm_restart.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "cluster/clusterinfo.h"
#include "cluster/vip.h"
#include "core/consts.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/executor.h"

namespace zuvak::scale {
namespace {

using util::ShellQuote;
using namespace std::chrono_literals;

// Returns a reference to one function object created on first use, so what SetSleepForTest assigns
// is seen by later waits.
SleepFunc& Sleeper() {
  static SleepFunc fn = [](const base::Context& ctx, base::Duration d) { base::Sleep(ctx, d); };
  return fn;
}

// What the pause of one node left for its resume.
struct CMRestartCache {
  // Holds the crontab copy. Resume deletes the directory last, because its script still reads that
  // copy.
  std::string TmpDir;
  std::string TmpCronFile;
  // The pid fields hold raw ps output: empty when nothing runs, several lines when more than one
  // process matches.
  std::string OmMonitorPid;
  std::string CmaPid;
  std::string CmsPid;
};

class CacheTable {
 public:
  // The lock allows Pause to record nodes from several threads. A second record under the same key
  // replaces the first.
  void Put(const std::string& key, CMRestartCache c) {
    std::lock_guard<std::mutex> lock(mu_);
    map_[key] = std::move(c);
  }
  // Hands out a copy, so the caller uses it without holding the lock. An empty result means that
  // no pause script was started for the node.
  std::optional<CMRestartCache> Get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, CMRestartCache> map_;
};

// Pause and Resume must build the same key, or a paused node would not be found again. Two nodes
// with equal user and host share one record.
std::string NodeKey(const clusterinfo::LogicNode& node) {
  return base::Sprintf("%s@%s", node.User, node.Host);
}

std::shared_ptr<executor::Executor> NodeExecutor(const clusterinfo::LogicNode& node) {
  // The database user's own connection is preferred, and the sudo one is the fallback.
  auto exec = node.ExecMixin->DBUserExec ? node.ExecMixin->DBUserExec : node.ExecMixin->SudoExec;
  if (!exec) throw base::Error(base::Sprintf("no executor for %s", NodeKey(node)));
  return exec;
}

std::string CMDir(const clusterinfo::LogicNode& node) {
  // The node's own CM option wins over the global one.
  if (node.CMInst && node.CMInst->CMOption) return node.CMInst->CMOption->Dir;
  if (node.Global && node.Global->CMOption) return node.Global->CMOption->Dir;
  return "";
}

// Several processes of one name are handed to kill together, blank-separated.
std::string PidList(const std::string& a, const std::string& b = "") {
  // Fields splits on line breaks as well as blanks, so "12\n15" and "20" become "12 15 20" on a
  // single kill line.
  std::vector<std::string> pids = base::Fields(a);
  for (const auto& p : base::Fields(b)) pids.push_back(p);
  return base::Join(pids, " ");
}

// Writes the script that takes om_monitor out of the crontab first, so that cron starts no new one
// while the node is paused. The edited table stays in the temporary file for ResumeScript.
std::string PauseScript(const CMRestartCache& c, const std::string& app_dir,
                        const std::string& cm_dir) {
  const std::string cron = ShellQuote(c.TmpCronFile);
  std::string s = "#!/usr/bin/env bash\n\n# comment om_monitor crontab\n";
  s += "crontab -l > " + cron + "\n";
  s += "sed -i 's/\\(.*om_monitor\\)/#\\1/g' " + cron + "\n";
  s += "crontab " + cron + "\n";
  // On Linux signal 19 is SIGSTOP: the monitor and the agent are frozen, not ended, and cannot
  // react when cm_server is killed next. The kill is left out when neither has a pid, since it
  // would fail without arguments.
  if (!c.OmMonitorPid.empty() || !c.CmaPid.empty()) {
    s += "\nkill -19 " + PidList(c.OmMonitorPid, c.CmaPid) + "\n";
  }
  if (!c.CmsPid.empty()) s += "\nkill -9 " + PidList(c.CmsPid) + "\n";
  s += "\nrm -f " + ShellQuote(base::path::Join(app_dir, "bin/cluster_dynamic_config")) + "\n";
  // The wildcard stands outside the quotes so that the shell expands it, while the directory part
  // is protected.
  s += "rm -f " + ShellQuote(base::path::Join(cm_dir, "dcf_data/metadata")) + "/_dcf_metadata*\n";
  return s;
}

std::string ResumeScript(const CMRestartCache& c, const std::string& user) {
  const std::string cron = ShellQuote(c.TmpCronFile);
  std::string s = "#!/usr/bin/env bash\n";
  // Signal 18 is SIGCONT on Linux and lets the frozen processes run on. The condition is the same
  // as in PauseScript, so it wakes just what that script froze.
  if (!c.OmMonitorPid.empty() || !c.CmaPid.empty()) {
    s += "kill -18 " + PidList(c.OmMonitorPid, c.CmaPid) + "\n\n";
  }
  // Strips the leading hashes from om_monitor lines: "#* * * * * om_monitor" becomes "* * * * *
  // om_monitor". The copy is removed only after crontab has read it.
  s += "sed -i 's/\\(^##*\\)\\(.*om_monitor\\)/\\2/g' " + cron + "\n";
  s += "crontab " + cron + "\n";
  s += "rm -f " + cron + "\n\n";
  // Gives cm_server up to five checks, one second apart, to show up under the user, and leaves at
  // the first one that finds it.
  s += "for retry in 1st 2nd 3rd 4th 5th;\ndo\n";
  s += "\tsleep 1\n\techo \"check cm_server $retry time...\"\n";
  s += "\tproc_num=$(ps -u " + ShellQuote(user) +
       " | grep cm_server | grep -v grep | wc -l || true)\n";
  s += "\tif [ $proc_num -ne 0 ];\n\tthen\n\t\texit 0\n\tfi\ndone";
  return s;
}

void Pause(const base::Context& ctx, clusterinfo::LogicNode& node, CacheTable& table) {
  auto lg = node.L() ? node.L() : logger::Default();
  auto exec = NodeExecutor(node);
  CMRestartCache c;
  try {
    c.TmpDir = exec->MakeTempDir(ctx);
  } catch (...) {
    lg->Errorf("make tempdir: %s", base::ErrorText(std::current_exception()));
    throw;
  }
  c.TmpCronFile = base::path::Join(c.TmpDir, "cron.bak");
  // Each pair ties a process name to the field of c that receives its pids. The second grep drops
  // the search itself from the list, and no match leaves the field empty.
  for (auto [name, pid] : {std::pair{"om_monitor", &c.OmMonitorPid},
                           std::pair{"cm_agent", &c.CmaPid}, std::pair{"cm_server", &c.CmsPid}}) {
    try {
      *pid = std::string(base::TrimSpace(
          exec->ExecCommand(ctx, base::Sprintf("ps -u %s | grep %s | grep -v grep | awk '{print "
                                               "$1}' || true",
                                               ShellQuote(node.User), name))
              .Stdout));
    } catch (...) {
      lg->Errorf("query %s pid: %s", name, base::ErrorText(std::current_exception()));
      throw;
    }
  }
  // Built before c is moved into the table below, after which its strings must not be read.
  const std::string script = PauseScript(c, node.DBInst->DBServer->AppDir, CMDir(node));
  // Last exit before the node is touched: a run that has ended here leaves no record, so Resume
  // skips the node.
  ctx.ThrowIfDone();
  // Recorded before the script starts: a script whose result is lost (a dropped connection, an
  // interrupt) may have paused the node all the same, and the resume must reach it.
  table.Put(NodeKey(node), std::move(c));
  try {
    exec->ExecAsScript(ctx, script);
  } catch (...) {
    lg->Errorf("kill cms and remove config: %s", base::ErrorText(std::current_exception()));
    throw;
  }
}

void Resume(const base::Context& ctx, clusterinfo::LogicNode& node, const CacheTable& table) {
  const auto c = table.Get(NodeKey(node));
  if (!c) return;
  auto lg = node.L() ? node.L() : logger::Default();
  auto exec = NodeExecutor(node);
  try {
    exec->ExecAsScript(ctx, ResumeScript(*c, node.User));
  } catch (...) {
    lg->Errorf("resume cma and om_monitor: %s", base::ErrorText(std::current_exception()));
    throw;
  }
  try {
    exec->ExecCommand(ctx, "rm -rf " + ShellQuote(c->TmpDir));
  } catch (...) {
    // By now the services run again, so a leftover directory is worth a warning but no failure.
    lg->Warnf("remove temp dir %q: %s", c->TmpDir, base::ErrorText(std::current_exception()));
  }
}

// The reload is the last step of a run whose hosts have changed: an interrupt must not keep the
// caller from saving what it did, so it ends the reload like a time-out does.
void ReloadInterrupted(const base::Context& ctx) {
  logger::Warnf(
      "cm reload interrupted (%s), skip reload\n\tyou can perform `cm_ctl reload` manually later",
      base::ErrorText(ctx.Err()));
}

}  // namespace

// An empty function brings the real sleep back.
void SetSleepForTest(SleepFunc fn) {
  Sleeper() =
      fn ? std::move(fn) : [](const base::Context& ctx, base::Duration d) { base::Sleep(ctx, d); };
}

void RestartCMCluster(const base::Context& ctx,
                      const std::vector<std::shared_ptr<clusterinfo::LogicNode>>& nodes) {
  CacheTable table;
  // Holds the pause failure until the resume phase is over; throwing it at once would leave nodes
  // stopped.
  std::exception_ptr pause_err;
  try {
    base::RunEach(ctx, nodes, base::Failures::kAll,
                  [&](const base::Context& c, const std::shared_ptr<clusterinfo::LogicNode>& n) {
                    Pause(c, *n, table);
                  });
  } catch (...) {
    pause_err = std::current_exception();
  }
  // Nodes without a record were never paused; every other one is resumed even when some pause
  // failed or the run was interrupted, or the cluster runs on without its manager there. Hence a
  // context of its own, bounded as one command is.
  auto [resume_ctx, cancel] =
      base::WithTimeout(base::Context::Background(), consts::CmdExecuteTimeout);
  try {
    base::RunEach(resume_ctx, nodes, base::Failures::kAll,
                  [&](const base::Context& c, const std::shared_ptr<clusterinfo::LogicNode>& n) {
                    Resume(c, *n, table);
                  });
  } catch (...) {
    // After a clean pause the resume error is the result. Otherwise it is logged, and the pause
    // error, which came first, goes to the caller.
    if (!pause_err) throw;
    logger::Errorf("resume cm after failed pause: %s", base::ErrorText(std::current_exception()));
  }
  if (pause_err) std::rethrow_exception(pause_err);
}

void ReloadCMClusterInfo(const base::Context& ctx, clusterinfo::ClusterInfo& model) {
  auto primary = model.GetPrimary();
  if (!primary) {
    logger::Warn("no db instance, skip reload cm cluster");
    return;
  }
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + consts::CmdExecuteTimeout.Chrono();
  bool normal = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out;
    try {
      out = primary->ExecMixin
                ->UserExecuteWithDBEnv(ctx, "cm_ctl query | grep cluster_state | awk '{print $NF}'")
                .Stdout;
    } catch (...) {
      // The output so far is what counts; a cancelled run ends the wait.
      if (ctx.Done()) return ReloadInterrupted(ctx);
    }
    logger::Infof("current cm cluster state: %q", out);
    if (out == "Normal") {
      normal = true;
      break;
    }
    try {
      // An error from the sleep itself, with the run still active, is passed on instead of being
      // taken for an interrupt.
      Sleeper()(ctx, 1s);
    } catch (...) {
      if (ctx.Done()) return ReloadInterrupted(ctx);
      throw;
    }
  }
  if (!normal) {
    logger::Warnf(
        "check cm cluster state timeout(%s), skip reload\n\tyou can perform `cm_ctl reload` "
        "manually later",
        consts::CmdExecuteTimeout.String());
    return;
  }
  logger::Info("reload cm cluster ...");
  const std::string cmd = base::Sprintf(
      "%s reload", ShellQuote(base::path::Join(primary->DBServer->AppDir, "bin/cm_ctl")));
  // Two tries at most. After the second failure the advice below the loop is logged and the caller
  // goes on.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      primary->ExecMixin->UserExecute(ctx, cmd);
      logger::Info("reload cm cluster success");
      return;
    } catch (...) {
      if (ctx.Done()) return ReloadInterrupted(ctx);
      logger::Warnf("cm_ctl reload failed:\n%s\n\nTry reload again...",
                    base::ErrorText(std::current_exception()));
    }
  }
  logger::Warn("cm_ctl reload failed, you can perform `cm_ctl reload` manually later");
}

void RefreshCMVIP(const base::Context& ctx, clusterinfo::ClusterInfo& model) {
  // Optional, because the handler is built inside the try block but used after it.
  std::optional<clusterinfo::CMVIP> vip;
  try {
    clusterinfo::CMVIPOption opt;
    opt.Action = "refresh";
    vip.emplace(clusterinfo::NewCMVIP(model, opt));
  } catch (...) {
    // An ended run must come back as an error, not be logged as a cluster without a handler.
    ctx.ThrowIfDone();
    logger::Errorf("new cm vip: %v", base::ErrorText(std::current_exception()));
    return;
  }
  std::exception_ptr err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt, the first included, comes after a two-second wait. The wait is outside the try
    // block, so an error from it ends the refresh at once.
    Sleeper()(ctx, 2s);
    try {
      vip->Exec(ctx);
      return;
    } catch (...) {
      err = std::current_exception();
      ctx.ThrowIfDone();
    }
  }
  // Reached only after three failures, so err is set and holds the last of them.
  std::rethrow_exception(err);
}

}  // namespace zuvak::scale
