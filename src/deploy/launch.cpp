// The launch of the new instances and the standby builds at the end of an installation: every
// instance started in its role (or the whole cluster by the cluster manager from the primary's
// node), then the standbys rebuilt from their upstream, then the cascade standbys.
#include <chrono>
#include <map>
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "cluster/instance_ops.h"
#include "core/encrypt.h"
#include "core/logger.h"
#include "core/timer.h"
#include "core/util.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/command/db_tools.h"
#include "remote/executor/executor.h"

namespace zuvak::install {
namespace {

constexpr auto kRoleCheckLimit = std::chrono::seconds(10);
// The command limit leaves the tool time to give up by its own -t first.
constexpr auto kToolTimeoutMargin = std::chrono::seconds(30);

executor::ExecOpts LaunchOpts(base::Duration launch_timeout) {
  if (launch_timeout <= base::Duration()) return {};
  return {executor::WithTimeout(launch_timeout + kToolTimeoutMargin)};
}

// The password of a failed statement can come back in the tool's error context.
std::string WithoutSecret(std::string text, const std::string& secret) {
  if (!secret.empty()) {
    text = base::ReplaceAll(text, base::ReplaceAll(secret, "'", "''"), "***");
    text = base::ReplaceAll(text, secret, "***");
  }
  return util::MaskSensitiveString(text);
}

}  // namespace

void Installer::LaunchDB(const base::Context& ctx) {
  if (Opt->SkipLaunchDB) {
    lg->Info("skip launch db, please launch it by yourself as you need");
    // Through the channel rather than by rewriting the rows: rows still on their way to the
    // receiver would otherwise overwrite the new status.
    for (const auto& lni : logic_node_installers) {
      lni->sendResult(result_chan, kNeedStartManually, nullptr);
    }
    return;
  }
  timer::Stage stage(*timer, "LaunchDB");
  lg->Info("start launch db ...");

  std::mutex launched_mu;
  std::map<int64_t, bool> launched;  // by database instance ID
  concurrentRunLNI(ctx, logic_node_installers,
                   [&](const base::Context& c, LogicNodeInstaller& lni, ResultChan& ch) {
                     bool ok = false;
                     struct Record {
                       std::mutex& mu;
                       std::map<int64_t, bool>& table;
                       int64_t id;
                       bool& ok;
                       ~Record() {
                         std::lock_guard lock(mu);
                         table[id] = ok;
                       }
                     } record{launched_mu, launched, lni.Node->DBInst->ID, ok};
                     lni.Launch(c, ch, ssh_trust_ok.load());
                     ok = true;
                   });
  if (Cinfo->Global->EnableCM) {
    // The rows tell the operator to start the cluster; the run has not started it.
    if (!ssh_trust_ok) {
      throw base::Error("cluster not started: no ssh mutual trust between the database users");
    }
    return;
  }

  std::vector<std::shared_ptr<LogicNodeInstaller>> standbys, cascades;
  for (const auto& lni : logic_node_installers) {
    const auto& inst = *lni->Node->DBInst;
    if (!launched[inst.ID]) continue;
    if (inst.DBServer->Role == config::kRoleStandby) standbys.push_back(lni);
    if (inst.DBServer->Role == config::kRoleCascadeStandby) cascades.push_back(lni);
  }
  // A standby that could not be built is no copy of its upstream: its row must not read success.
  const LNIJob build = [](const base::Context& c, LogicNodeInstaller& lni, ResultChan& ch) {
    try {
      lni.Build(c);
    } catch (...) {
      lni.sendResult(ch, kStartFailed, std::current_exception());
      throw;
    }
  };
  if (!standbys.empty()) {
    lg->Info("build standbys ...");
    concurrentRunLNI(ctx, standbys, build);
    lg->Info("standbys build success");
  }
  if (!cascades.empty()) {
    lg->Info("build cascade standbys ...");
    concurrentRunLNI(ctx, cascades, build);
    lg->Info("cascade standbys build success");
  }
  lg->Info("launch db success");
}

void LogicNodeInstaller::Launch(const base::Context& ctx, ResultChan& ch, bool ssh_trust_ok) {
  try {
    if (Cinfo->Global->EnableCM) {
      if (!ssh_trust_ok) {
        lg->Warn(
            "you should  make ssh mutual trust manually first, then start cluster with \"cm_ctl "
            "start\"");
        sendResult(ch, kNeedStartManually, nullptr);
        return;
      }
      if (base::ToLower(Node->DBInst->DBServer->Role) != config::kRolePrimary) {
        lg->Debug("local instance is not primary, skip run cm_ctl");
        sendResult(ch, kSetupCMSuccess, nullptr);
        return;
      }
      launchByCmCtl(ctx);
    } else {
      launchByGsCtl(ctx);
    }
  } catch (...) {
    sendResult(ch, kStartFailed, std::current_exception());
    throw;
  }
  sendResult(ch, kStartSuccess, nullptr);
}

void LogicNodeInstaller::launchByCmCtl(const base::Context& ctx) {
  auto& inst = *Node->DBInst;
  const auto& s = *inst.DBServer;
  lg->Info("start cluster by cm_ctl ...");
  lg->Info("the database is starting, please wait a few minutes");
  command::CmCtlCmdConfig cm;
  cm.User = s.User;
  cm.AppDir = s.AppDir;
  cm.Timeout = Opt->LaunchDBTimeout;
  cm.Action = "start";
  const auto start = command::NewCmCtlCmd(cm);
  try {
    Node->ExecMixin->UserExecute(ctx, start.String(), LaunchOpts(Opt->LaunchDBTimeout));
  } catch (...) {
    lg->Errorf("failed to start cluster: %s", base::ErrorText(std::current_exception()));
    throw;
  }
  lg->Info("start cluster by cm_ctl success");

  // The cluster manager may have elected another primary; hand the role back to the topology's.
  const auto deadline = std::chrono::steady_clock::now() + kRoleCheckLimit;
  clusterinfo::DBState state;
  bool settled = false;
  while (std::chrono::steady_clock::now() < deadline) {
    lg->Infof("check dn state of %s", base::Sprintf("%s:%d", s.Host, s.DBPort));
    try {
      state = inst.DBState(ctx);
    } catch (...) {
      lg->Debugf("query db state: %s", base::ErrorText(std::current_exception()));
      return;
    }
    if (state.State == "Normal" && state.Role != "pending") {
      settled = true;
      break;
    }
    lg->Infof("wait dn state to normal, current role %s, state %s", state.Role, state.State);
    base::Sleep(ctx, std::chrono::seconds(1));
  }
  if (!settled) {
    lg->Warn("timeout to switchover, ignore, please check db role manually");
    return;
  }
  if (state.Role == config::kRolePrimary) {
    lg->Info("current db is already primary, no need to switchover");
    return;
  }
  cm.Action = "switchover";
  cm.DataDir = s.DataDir;
  cm.NodeID = static_cast<int>(Node->ID);
  const auto switchover = command::NewCmCtlCmd(cm);
  try {
    Node->ExecMixin->UserExecute(ctx, switchover.String(), LaunchOpts(Opt->LaunchDBTimeout));
  } catch (...) {
    lg->Errorf("failed to swithover: %s", base::ErrorText(std::current_exception()));
    throw;
  }
  lg->Info("switchover success");
}

void LogicNodeInstaller::launchByGsCtl(const base::Context& ctx) {
  if (Node->IsFakeDB()) return;
  auto& inst = *Node->DBInst;
  const std::string role = inst.DBServer->Role;
  const std::string extra = base::Sprintf(" -t %.0f", Opt->LaunchDBTimeout.Seconds());
  lg->Info("start db using gs_ctl ...");
  lg->Info("the database is starting, please wait a few minutes");
  inst.Start(ctx, role, {extra}, LaunchOpts(Opt->LaunchDBTimeout));
  lg->Info("start db success");

  if (base::ToLower(role) != config::kRolePrimary || inst.DBPassword.empty()) return;
  base::Sleep(ctx, std::chrono::seconds(1));
  lg->Info("start alter db initial password ...");
  std::string password;
  try {
    password = encrypt::Decrypt(inst.DBPassword);
  } catch (...) {
    lg->Debugf("decrypt db password failed, skip alter role password:\nError: %s",
               base::ErrorText(std::current_exception()));
    return;
  }
  // The statement goes on the tool's standard input: no command line carries the password.
  const std::string sql = "ALTER ROLE " + util::SQLQuoteIdent(inst.DBServer->User) + " PASSWORD " +
                          util::SQLQuoteLiteral(password) + ";";
  try {
    inst.GsqlSecret(ctx, sql);
  } catch (...) {
    lg->Warnf("alter db password failed: %s",
              WithoutSecret(base::ErrorText(std::current_exception()), password));
    return;
  }
  lg->Info("alter db password success");
}

void LogicNodeInstaller::Build(const base::Context& ctx) {
  if (Node->IsFakeDB()) return;
  auto& inst = *Node->DBInst;
  lg->Info("start build db ...");
  lg->Info("the database is building from upstream, please wait a few minutes");
  inst.Build(ctx, "full", inst.DBServer->Role);
  lg->Info("build db success");
}

}  // namespace zuvak::install
