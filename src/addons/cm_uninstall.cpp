/*
 * Strips the cluster manager from a running cluster, working on all logic nodes in parallel. For
 * each node a task chain is filled step by step and executed only at its end, so the order of the
 * calls that fill it is the order on the host. The nodes share one cluster model, whose manager
 * flag and server IDs are cleared under a mutex before a static configuration is requested from
 * it. The topology is saved once, after the parallel run has returned.
 */
#include "addons/cm_uninstall.h"

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/executor.h"
#include "remote/homedir.h"
#include "remote/task/chain.h"
#include "topology/config.h"

namespace zuvak::cm {

using base::path::Join;

namespace {

constexpr const char* kTmp = "/tmp";

// The CM programs and markers in the application's bin directory: the directory is quoted, the
// patterns are left to the host's shell.
std::string RmCMBinariesCmd(const std::string& app) {
  // With app "/opt/app" the first path is the quoted "/opt/app/bin" followed by a bare
  // "/om_monitor*"; a quoted pattern would match only a file of that literal name.
  const std::string bin = util::ShellQuote(Join(app, "bin"));
  std::vector<std::string> paths;
  for (const char* p : {"om_monitor*", "cm_agent*", "cm_server*", "cm_ctl*", "cm_persist*",
                        "*manual*start*", "promote_mode_cms"}) {
    paths.push_back(bin + "/" + p);
  }
  return "rm -rf " + base::Join(paths, " ");
}

}  // namespace

std::unique_ptr<Uninstaller> NewUninstaller(clusterinfo::ClusterInfo* cinfo) {
  return std::make_unique<Uninstaller>(cinfo);
}

void Uninstaller::Uninstall(const base::Context& ctx) {
  auto& lg = *logger::Default();
  timer_.StartTimer("total");
  // The flag is switched off in the model while the nodes run, so a second call on the same model
  // is refused here; a retry needs the model loaded again from the stored topology.
  if (!cinfo_->Global->EnableCM) {
    throw base::Error(base::Sprintf("The CM component is not installed on cluster %q",
                                    cinfo_->Global->ClusterName));
  }
  cinfo_->LogicNodesParallelRun(ctx, [this](const base::Context& c, clusterinfo::LogicNode& ln) {
    uninstallCMFromLogicNode(c, ln);
  });
  try {
    cinfo_->SaveConfig();
  } catch (...) {
    // The hosts are clean but the stored topology still says otherwise: not a success.
    const auto err = std::current_exception();
    lg.Warnf("save config failed: %v", base::ErrorText(err));
    throw;
  }
  lg.Info("uninstall succeeded");
  timer_.StopTimer("total");
  timer_.LogSummary(lg);
}

// Clears the server ID on all nodes, not just the caller's, because each static configuration is
// made from the whole model. Later callers wait on the lock until the first has finished, then
// return at once.
void Uninstaller::disableCMOnce() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cm_disabled_) return;
  cinfo_->Global->EnableCM = false;
  for (const auto& ln : cinfo_->LogicNodes()) {
    if (ln->CMInst) ln->CMInst->CMServer->ID = 0;
  }
  cm_disabled_ = true;
}

void Uninstaller::uninstallCMFromLogicNode(const base::Context& ctx, clusterinfo::LogicNode& ln) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ln.PatchFakes();
  }
  // Asked after the patch, which also lets the database instance be dereferenced below on a node
  // that has none of its own.
  const bool cm_only = ln.IsFakeDB();
  const config::DBServer& s = *ln.DBInst->DBServer;
  const std::string& user = ln.User;
  auto lg = ln.L() ? ln.L() : logger::WrapHostUser(logger::Default(), ln.Host, user);
  auto exec = ln.ExecMixin->GetUserExecutor(ctx);
  auto chain = task::NewChain("uninstall-cm-from-logicnode", exec,
                              {task::WithLogger(lg), task::WithSkipRollback(true)});
  // The cron line goes before the processes: cron could otherwise start om_monitor again after the
  // kill.
  chain->RmCron("om_monitor");
  chain->KillUserProc(user, {"om_monitor", "cm_agent", "cm_server", "fenced UDF"});
  chain->PureCmd(RmCMBinariesCmd(s.AppDir), "remove cm programs", "", "");
  std::string cm_dir;
  if (ln.CMInst) {
    // The node's own option wins over the global one. With neither, the directory stays empty and
    // both steps that depend on it are left out.
    const auto o = ln.CMInst->CMOption ? ln.CMInst->CMOption : cinfo_->Global->CMOption;
    if (o) cm_dir = o->Dir;
  }
  std::vector<std::string> paths = {Join(s.LogDir, "cm"), Join(s.AppDir, "share/sslcert/cm")};
  if (!cm_dir.empty()) {
    for (const char* sub : {"cm_server", "cm_agent", "dcf_data", "gstor"}) {
      paths.push_back(Join(cm_dir, sub));
    }
  }
  // Without a database nothing else on the node uses these directories, so they go whole; a
  // temporary directory set to /tmp is spared because the entire host shares it.
  if (cm_only) {
    for (const auto& d : {s.AppDir, s.ToolDir, s.DataDir, s.LogDir}) paths.push_back(d);
    if (s.TmpDir != kTmp) paths.push_back(s.TmpDir);
  }
  std::erase_if(paths, [](const std::string& p) { return p.empty(); });
  chain->RmFile(paths);
  if (!cm_dir.empty()) {
    bool sudo = false;
    try {
      // Removing the directory itself takes write permission on its parent, which the user may
      // lack. A failed probe counts as no sudo, while a cancelled run still stops here.
      sudo = exec->HasSudoPrivilege(ctx);
    } catch (...) {
      ctx.ThrowIfDone();
    }
    executor::ExecOpts opts;
    if (sudo) opts.push_back(executor::WithSudo(true));
    // Queued after the removal of the subdirectories, so a directory that held only those is empty
    // by now. "ls -A" counts hidden files too: a single leftover keeps the directory.
    chain->PureCmd(
        base::Sprintf("if [ -d %[1]s ] && [ -z \"$(ls -A %[1]s)\" ]; then rm -rf %[1]s; fi",
                      util::ShellQuote(cm_dir)),
        "clear cm dir", "", "", opts);
  }
  // Has to come before the static configuration is requested, or the manager's servers would still
  // be in the model it is made from.
  disableCMOnce();
  if (!cm_only) {
    chain->MakeStaticConfig(Join(s.AppDir, "bin/cluster_static_config"), s.NodeID, *cinfo_);
  } else {
    lg->Warnf(
        "No db instance exist after uninstalling cm on host %s\nZUVAK will keep user %s "
        "stay, you can delete it manually",
        ln.UserHost(), user);
    try {
      clusterinfo::DeleteAuth(cinfo_->Global->ClusterName, ln.Host, user);
    } catch (...) {
      // Nothing stored is nothing to delete.
    }
  }
  chain->Run(ctx);
  // Waits for the chain, since the directories it removes may lie below the base directory and
  // would keep it from being empty.
  if (cm_only) removeBaseDir(ctx, ln);
  lg->Debugf("uninstall cm from %q successfully", ln.UserHost());
}

// Only an empty base directory goes, and never "/" or the user's home: it may be shared with
// other users or clusters.
void Uninstaller::removeBaseDir(const base::Context& ctx, clusterinfo::LogicNode& ln) {
  const config::DBServer& s = *ln.DBInst->DBServer;
  const std::string base = !s.BaseDir.empty() ? s.BaseDir : cinfo_->Global->BaseDir;
  if (base.empty()) return;
  auto lg = ln.L() ? ln.L() : logger::Default();
  // The manager is already gone from the node, so a failure in here is only logged; cancellation
  // is still passed on.
  try {
    auto sudo = ln.ExecMixin->GetSudoExecutor(ctx);
    if (!sudo) return;
    std::string home;
    try {
      home = homedir::GetUserHome(ctx, *sudo, ln.User);
    } catch (...) {
      ctx.ThrowIfDone();
    }
    if (base == "/" || base == home) {
      lg->Warnf("base_dir %q can not be deleted, skip", base);
      return;
    }
    auto chain = task::NewChain("remove cm-only base dir", sudo,
                                {task::WithLogger(lg), task::WithSkipRollback(true)});
    chain->RmDir(base, ln.User);
    chain->Run(ctx);
  } catch (...) {
    ctx.ThrowIfDone();
    lg->Warnf("failed to remove base dir: %s", base::ErrorText(std::current_exception()));
  }
}

}  // namespace zuvak::cm
