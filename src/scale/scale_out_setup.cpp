// The set-up of one new logic node from the primary's copied software: user, directories, archives,
// initialisation with the primary's adapted postgresql.conf, CM files and monitor, or the start of
// the instance; and its rollback, which first stops what the set-up started.
#include <functional>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/vip.h"
#include "core/consts.h"
#include "core/dbversion.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/util.h"
#include "deploy/gen_config.h"
#include "deploy/install_services.h"
#include "deploy/logic_node.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"
#include "remote/task/pattern.h"
#include "remote/task/user_tasks.h"
#include "scale/scale_out_option.h"

namespace zuvak::scaleout {

using base::path::Join;
using i18n::T;

namespace {

constexpr int kReplConnInfoSlots = 8;

std::shared_ptr<task::Chain> NewNodeChain(const LogicNodeScaler& lns, const std::string& name,
                                          std::shared_ptr<executor::Executor> exec,
                                          std::shared_ptr<logger::Logger> lg = nullptr) {
  return task::NewChain(
      name, std::move(exec),
      {task::WithLogger(lg ? lg : lns.lg), task::WithSkipRollback(lns.Opt->SkipRollback)});
}

task::UntarOption EmptyDirUntar() {
  task::UntarOption o;
  o.CheckEmpty = true;
  o.Overwrite = true;
  return o;
}

std::shared_ptr<config::CMOption> CMOptionOf(const clusterinfo::LogicNode& ln,
                                             const clusterinfo::ClusterInfo& cinfo) {
  if (ln.CMInst && ln.CMInst->CMServer && ln.CMInst->CMServer->CMOption) {
    return ln.CMInst->CMServer->CMOption;
  }
  return cinfo.Global->CMOption;
}

// Text taken literally on the replacement side of a sed "s" command.
std::string SedReplacement(std::string_view text) {
  // The backslash is sed's escape, the slash ends the replacement and & stands for the whole
  // match, so each gets a backslash in front: a/b&c becomes a\/b\&c.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '/' || c == '&') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Builds the sed command that swaps whole occurrences of one address. The caller must make sure
// that from and to differ, or the loop never ends. In an IPv6 address hex digits and colons count
// as part of the address too, so replacing fe80::1 leaves fe80::1a alone.
std::string ReplaceAddressCmd(const std::string& from, const std::string& to,
                              const std::string& file) {
  // Only a whole address: 10.0.0.1 must not turn 10.0.0.12 or 110.0.0.1 into something else. The
  // loop takes neighbours that a previous match consumed; it ends since `to` never matches.
  const std::string edge = base::Contains(from, ":") ? "[^0-9A-Fa-f.:]" : "[^0-9.]";
  const std::string script = base::Sprintf("s/\\(^\\|%[1]s\\)%[2]s\\(%[1]s\\|$\\)/\\1%[3]s\\2/",
                                           edge, task::RegexLiteral(from), SedReplacement(to));
  return base::Sprintf("sed -i -e ':a' -e %s -e 'ta' %s", util::ShellQuote(script),
                       util::ShellQuote(file));
}

// Fills in what the later steps take for granted: a database instance on the node and, with CM, a
// CM instance. Missing ones become placeholders, but without CM a missing database instance is an
// error, as nothing would be left to run on the node.
std::shared_ptr<LogicNodeScaler> NewLogicNodeScaler(std::string node_name,
                                                    std::shared_ptr<clusterinfo::LogicNode> node,
                                                    std::shared_ptr<Option> opt,
                                                    std::shared_ptr<clusterinfo::ClusterInfo> cinfo,
                                                    bool is_installed_vip) {
  auto lns = std::make_shared<LogicNodeScaler>();
  lns->NodeName = std::move(node_name);
  lns->Opt = std::move(opt);
  lns->isInstalledVIP = is_installed_vip;
  lns->lg = logger::WrapHostUser(logger::Default(), node->Host, node->User);
  const bool with_cm = cinfo->Global->EnableCM;
  const std::string label = NodeLabel(*node);
  if (!node->DBInst) {
    if (!with_cm) throw base::Error("nil db instance");
    try {
      node->DBInst = node->MakeFakeDB();
    } catch (...) {
      base::Wrap(base::Sprintf("make fake db for  %s", label));
    }
  }
  if (with_cm && !node->CMInst) {
    try {
      node->CMInst = node->MakeFakeCM();
    } catch (...) {
      base::Wrap(base::Sprintf("make fake cm for %s", label));
    }
  }
  lns->Node = std::move(node);
  lns->CurCinfo = std::move(cinfo);
  return lns;
}

void LogicNodeScaler::record(std::shared_ptr<task::Chain> chain) {
  std::lock_guard<std::mutex> lock(chains_mu_);
  taskChains_.push_back(std::move(chain));
}

std::vector<std::shared_ptr<task::Chain>> LogicNodeScaler::TaskChains() const {
  std::lock_guard<std::mutex> lock(chains_mu_);
  return taskChains_;
}

void LogicNodeScaler::CreateDBUser(const base::Context& ctx, clusterinfo::Instance& inst) {
  auto sudo = inst.ExecMixin->GetSudoExecutor(ctx);
  if (!sudo) throw base::Error("no sudo executor provided to create user");
  const bool in_container = inst.ExecMixin->IsInContainer(ctx);
  const auto& s = *inst.DBServer;
  auto chain = NewNodeChain(*this, "create_user", sudo, inst.L());
  chain->AddUser(s.User, s.Group, s.UserPassword, false)
      .SetUlimits(task::MakeUlimitsForms(s.User, in_container));
  // Recorded before the run, so that Rollback also undoes a chain that failed halfway.
  record(chain);
  chain->Run(ctx);
}

// Works in stages: the user, then with sudo the base directory and the owner of the archives, then
// one long chain as the database user. The calls on that chain only queue steps, which run in the
// same order at Run. The sudoers entry for the VIP comes last, once the set-up has succeeded.
void LogicNodeScaler::SetupDB(const base::Context& ctx) {
  auto& node = *Node;
  const auto inst = node.DBInst;
  auto& s = *inst->DBServer;
  const std::string& user = s.User;
  if (createUserFlag) {
    try {
      CreateDBUser(ctx, *inst);
    } catch (const std::exception& e) {
      lg->Error(e.what());
      throw;
    }
  }
  // Sudo is optional here: without it the base directory is not created and the archives keep
  // their owner, so the user's own chain has to manage with what is there.
  std::shared_ptr<executor::Executor> sudo;
  try {
    sudo = node.ExecMixin->GetSudoExecutor(ctx);
  } catch (const std::exception& e) {
    lg->Debugf("no sudo executor: %s", e.what());
  }
  if (!s.BaseDir.empty() && sudo) {
    auto chain = NewNodeChain(*this, "setup_db_with_sudo", sudo);
    chain->Mkdir(user, "755", {s.BaseDir});
    record(chain);
    chain->Run(ctx);
  }
  // The archives came up owner-only through the transfer login; the user unpacks them.
  if (sudo && sudo->User() != user && !tarPkg.AppPkg.empty()) {
    std::vector<std::string> files = {tarPkg.AppPkg, tarPkg.ToolPkg, tarPkg.PgConf};
    if (CurCinfo->Global->EnableCM) files.push_back(tarPkg.CMPkg);
    // With a colon but no group after it, chown also sets the group to the user's login group.
    sudo->ExecCommand(ctx,
                      "chown " + util::ShellQuote(user + ":") + " " + util::ShellQuoteJoin(files),
                      {executor::WithSudo(true)});
  }

  auto chain = NewNodeChain(*this, "scale_db", node.ExecMixin->GetUserExecutor(ctx));
  const std::string tool = base::path::Clean(s.ToolDir);
  const std::string app = base::path::Clean(s.AppDir);
  const std::string log = base::path::Clean(s.LogDir);
  const std::string data = base::path::Clean(s.DataDir);
  const auto untar = EmptyDirUntar();
  chain->Ipcrm(user);
  chain->Mkdir(user, "700", {tool});
  chain->Untar(tarPkg.ToolPkg, tool, &untar);
  chain->Mkdir(user, "700", {app});
  chain->Untar(tarPkg.AppPkg, app, &untar);
  chain->SetProfile(inst, install::GetCustomProfiles(*CurCinfo, *inst, {}));
  chain->FixLdLib(Join(app, "bin/gs_initdb"), Join(app, "lib"));
  const auto types = platform::GetSupportDBTypes();
  if (const auto it = types.find(verCfg ? verCfg->Vendor : ""); it != types.end()) {
    chain->FixLdLib(Join(app, "bin/" + it->second.BinaryName), Join(app, "lib"));
  }
  const std::string dn = inst->DnName();
  chain->Mkdir(user, "700",
               {Join(log, "gs_profile"), Join(log, "pg_log"), Join(log, "pg_audit"),
                Join(log, "bin"), Join(log, "pg_log/" + dn), Join(log, "pg_audit/" + dn)});
  // The shared /tmp is left out, as mode 700 would lock other users out of it.
  if (s.TmpDir != "/tmp") chain->Mkdir(user, "700", {s.TmpDir});
  chain->SaveUpgradeVersion(user, Join(app, "version.cfg"), Join(app, "bin/upgrade_version"));
  chain->Touch(user, Join(app, "bin/cluster_manual_start"), "600");
  chain->Mkdir(user, "700", {data});
  if (!node.IsFakeDB()) {
    const std::string conf = Join(data, "postgresql.conf");
    chain->InitDB(CurCinfo->Global->GsInitdbOpts, inst, NodeName);
    // The order counts: initialisation creates the data directory with a postgresql.conf of its
    // own, the primary's file takes its place, and only then are the address and the settings
    // changed in it. An earlier change would be lost in the copy.
    chain->Copy(user, tarPkg.PgConf, conf, true, false);
    chain->PureCmd("chmod 600 " + util::ShellQuote(conf), T("update postresql.conf mode"), "", "");
    const std::string from = tarPkg.UseInst ? tarPkg.UseInst->DBServer->Host : "";
    // Skipped when the source of the file is not known, and for equal addresses, on which the loop
    // of ReplaceAddressCmd would never end.
    if (!from.empty() && from != s.Host) {
      chain->PureCmd(ReplaceAddressCmd(from, s.Host, conf), T("update postresql.conf host"), "",
                     "");
    }
    // Later layers win: first the defaults, then DBConf, then the replication slots. A
    // replconninfo1 given in DBConf is therefore overwritten.
    install::GucMap gucs = install::GetDefaultDNConfig(*inst);
    if (s.DBConf) {
      for (const auto& [k, v] : *s.DBConf) gucs[k] = v;
    }
    // Empties replconninfo1 to replconninfo8, which may have come along in the primary's file and
    // would describe its connections. OutScaler::updateNode sets this node's own from the final
    // model later.
    for (int i = 1; i <= kReplConnInfoSlots; ++i) gucs[base::Sprintf("replconninfo%d", i)] = "''";
    chain->SetGUC(inst, std::move(gucs));
  }
  std::string deployer;
  try {
    deployer = util::GenDeployerContent();
  } catch (const std::exception&) {
    deployer.clear();
  }
  if (!deployer.empty()) chain->Write(deployer, Join(tool, ".zuvak_deployer"), user, "700", false);
  record(chain);
  try {
    chain->Run(ctx);
  } catch (...) {
    const auto err = std::current_exception();
    // The converted error is only for the log; the caller gets the original one.
    lg->Errorf("setup db failed: %s", base::ErrorText(install::ConvertSetupDBError(err)));
    throw;
  }

  // A user who may already run ifconfig needs nothing. Without sudo the line is only shown, for
  // the operator to add by hand; otherwise it is added here.
  if (!isInstalledVIP) return;
  const auto [has_sudo, has_priv] = node.ExecMixin->HasIfconfigSudo(ctx);
  if (has_priv) return;
  const std::string line = base::Sprintf("%s ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig", user);
  if (!has_sudo) {
    logger::Warnf("user[%s] don't have ifconfig privilege, please add '%s' to /etc/sudoers manual",
                  user, line);
    return;
  }
  logger::Infof("then will add '%s' to /etc/sudoers", line);
  clusterinfo::AllowIfconfigUnderSudo(ctx, *node.ExecMixin, user);
}

// Needs SetupDB first, which hands the CM archive to the user and creates the directories. It then
// allows the user cron through sudo, and a second chain unpacks CM, sets the agent's socket
// directory, starts the monitor and adds its cron line.
void LogicNodeScaler::SetupCM(const base::Context& ctx) {
  if (!CurCinfo->Global->EnableCM) return;
  auto& node = *Node;
  const auto inst = node.DBInst;
  const auto& s = *inst->DBServer;
  const auto cm_opt = CMOptionOf(node, *CurCinfo);
  const std::string cm_dir = cm_opt ? base::path::Clean(cm_opt->Dir) : "";
  const std::string cm_user = node.CMInst->CMServer->User;
  const std::string agent_conf = Join(cm_dir, "cm_agent/cm_agent.conf");
  const std::map<std::string, std::string> agent_settings = {
      {"unix_socket_directory", base::Sprintf("'%s'", s.TmpDir)}};
  const std::string monitor_log = Join(base::path::Clean(s.LogDir), "cm/om_monitor");
  const auto [start_monitor, cron_line] = install::GetStartOmMonitorCmd(*inst, monitor_log);

  // Comes before the main chain, which writes a cron line and so needs the permission to be in
  // place.
  if (auto sudo = node.ExecMixin->GetSudoExecutor(ctx)) {
    auto chain = NewNodeChain(*this, "setup cm with sudo executor", sudo);
    chain->SetCronAllow(sudo, s.User);
    try {
      chain->Run(ctx);
    } catch (const std::exception& e) {
      lg->Error(e.what());
      throw;
    }
    record(chain);
  }

  auto chain = NewNodeChain(*this, "scale_out_cm", node.ExecMixin->GetUserExecutor(ctx));
  const auto untar = EmptyDirUntar();
  chain->Mkdir(cm_user, "700", {cm_dir, monitor_log});
  chain->Untar(tarPkg.CMPkg, cm_dir, &untar);
  chain->SetCMConf(agent_conf, agent_settings);
  // Its undo stops the monitor and what it started, once the cron line is gone.
  chain->PureCmd(start_monitor, T("start om_monitor"), cm_user,
                 install::KillOwnProcsCmd({"om_monitor", "cm_agent", "cm_server"}));
  {
    // Remembers the index of the step just queued, for MonitorStartRan: with a Len of 4 it is 3. A
    // step queued in between would make the index point at the wrong one.
    std::lock_guard<std::mutex> lock(chains_mu_);
    cmChain_ = chain;
    monitorStep_ = chain->Len() - 1;
  }
  chain->SetCron("om_monitor", cron_line, cm_user);
  record(chain);
  // Set before the run, as the chain may fail after the monitor has started, and the rollback must
  // still stop it.
  monitorStarted_ = true;
  try {
    chain->Run(ctx);
  } catch (...) {
    lg->Errorf("setup cm failed: %s", base::ErrorText(std::current_exception()));
    throw;
  }
}

// Starts the instance only without CM; with CM the monitor starts the agent, and the agent the
// instance.
void LogicNodeScaler::Launch(const base::Context& ctx) {
  if (CurCinfo->Global->EnableCM || Node->IsFakeDB()) return;
  auto& inst = *Node->DBInst;
  const std::string& role = inst.DBServer->Role;
  lg->Infof(T("start db as %s ..."), role);
  // Set before the start, so that the rollback also stops an instance whose start failed or timed
  // out halfway.
  launched_ = true;
  inst.Start(ctx, role, {base::Sprintf(" -t %.0f", consts::CmdExecuteTimeout.Seconds())});
  lg->Info(T("start success"));
}

// Any status but pending counts, so a monitor start that failed gives true as well. The result is
// false as long as SetupCM has not built its chain.
bool LogicNodeScaler::MonitorStartRan() const {
  std::lock_guard<std::mutex> lock(chains_mu_);
  return cmChain_ && cmChain_->Statuses().at(monitorStep_) != task::Status::kPending;
}

// Stops the processes before the undo of the chains removes the files under them. It uses a fresh
// context, as the one of the run may already have ended, and returns false when a step failed.
bool LogicNodeScaler::stopStarted() {
  const base::Context ctx = base::Context::Background();
  auto& node = *Node;
  bool stopped = true;
  // A step that fails leaves a warning; the next step and the undo of the chains still run, so
  // that a process that will not stop does not keep the whole node in place.
  const auto step = [&](const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      lg->Warnf(T("rollback failed: %s"), base::ErrorText(std::current_exception()));
      stopped = false;
    }
  };
  if (monitorStarted_) {
    // The monitor would restart the agent, and the agent the instance.
    step([&] {
      node.ExecMixin->GetUserExecutor(ctx)->ExecCommand(
          ctx, install::KillOwnProcsCmd({"om_monitor", "cm_agent", "cm_server"}));
    });
  }
  // Once the monitor was started, the instance may be up although Launch never started it.
  if ((launched_ || monitorStarted_) && !node.IsFakeDB()) {
    step([&] { node.DBInst->Stop(ctx, "immediate"); });
  }
  return stopped;
}

void LogicNodeScaler::Rollback() {
  if (TaskChains().empty()) return;
  if (Opt->SkipRollback) {
    lg->Info(T("skip rollback"));
    return;
  }
  // Later calls do nothing, and a parallel one waits for the first to finish, so the chains are
  // not undone twice.
  std::call_once(rollbackOnce_, [this] {
    lg->Info(T("start rollback ..."));
    const bool stopped = stopStarted();
    const auto chains = TaskChains();
    // Goes backwards, so that a user created first is removed last, after the directories that
    // belong to it. A chain that cannot be undone ends the rollback: the earlier chains stay in
    // place and DeleteAuth is skipped. A process that would not stop only withholds the success
    // message.
    for (auto it = chains.rbegin(); it != chains.rend(); ++it) {
      try {
        (*it)->Rollback();
      } catch (...) {
        lg->Warnf(T("rollback failed: %s"), base::ErrorText(std::current_exception()));
        return;
      }
    }
    clusterinfo::DeleteAuth(CurCinfo->Global->ClusterName, Node->Host, Node->User);
    if (stopped) lg->Info(T("rollback success"));
  });
}

}  // namespace zuvak::scaleout
