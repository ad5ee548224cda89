#include "ops/role_control.h"

#include <tuple>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "cli/prompter/prompter.h"
#include "cluster/instance.h"
#include "cluster/instance_ops.h"
#include "cluster/replconninfo.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/signals.h"
#include "core/util.h"
#include "remote/task/chain.h"

namespace zuvak::cluster {
namespace {

using clusterinfo::Instance;
using i18n::T;

bool RoleIs(const Instance& inst, std::string_view role) {
  return base::ToLower(inst.DBServer->Role) == role;
}

// Asks `label` (default no); "no" ends the operation with 4038.
void Confirm(const std::string& label) {
  if (!prompter::Current()->PromptForConfirm(false, label)) {
    throw errx::Errx(errx::ErrAbortedByUser);
  }
}

// The forward restart and the rollback meet at a lock in the instance's socket directory. A
// cancelled restart returns at once, yet its command may not have reached gs_ctl by then, or its
// gs_ctl may still run and end after the rollback's restart, leaving the new role. So the rollback
// marks this run cancelled under the lock, which the forward restart holds from its check of the
// mark until its gs_ctl ends, then waits (at most a minute) for a gs_ctl of the database user that
// still runs (one whose flock was killed). A forward restart that reaches the host later finds the
// mark.
struct Fence {
  std::string dir;
  std::string lock;
  std::string mark;
};

Fence FenceOf(const Instance& inst, const std::string& run) {
  const std::string& tmp = inst.DBServer->TmpDir;
  const std::string dir = tmp.empty() ? "/tmp" : tmp;
  return {dir, dir + "/.zuvak-role.lock", dir + "/.zuvak-role-" + run + ".cancelled"};
}

void ForwardRestart(const base::Context& ctx, Instance& inst, const std::string& role,
                    const Fence& fence) {
  const std::string restart =
      base::Sprintf("test -e %s && exit 75; exec %s", util::ShellQuote(fence.mark),
                    inst.GsCtlCommand("restart -M " + role));
  try {
    inst.ExecMixin->UserExecuteWithDBEnv(
        ctx, base::Sprintf("flock -o %s sh -c %s", util::ShellQuote(fence.lock),
                           util::ShellQuote(restart)));
  } catch (...) {
    base::Wrap("gs_ctl");
  }
}

void StopForwardRestart(const Instance& inst, const Fence& fence) {
  const std::string cmd = base::Sprintf(
      "flock -w 60 %s touch %s; "
      "find %s -maxdepth 1 -name '.zuvak-role-*.cancelled' -mmin +1440 -delete 2>/dev/null; "
      "for i in $(seq 300); do pgrep -u %s -x gs_ctl >/dev/null || exit 0; sleep 0.2; done",
      util::ShellQuote(fence.lock), util::ShellQuote(fence.mark), util::ShellQuote(fence.dir),
      util::ShellQuote(inst.ExecMixin->DBUser()));
  try {
    inst.ExecMixin->UserExecute(base::Context::Background(), cmd);
  } catch (const std::exception& e) {
    logger::Debugf("rollback: stop the cancelled restart on %s: %s", inst.DBServer->Host, e.what());
  }
}

}  // namespace

// The rollback is armed as a trigger of the exit signals while an operation runs; on the way out
// the triggers go, and a rollback a signal started is waited for, so the lock outlives it.
class RoleControlArm {
 public:
  RoleControlArm(RoleControl& rc, const base::Context& ctx) : rc_(rc) {
    std::tie(rc_.forward_ctx_, rc_.cancel_forward_) = base::WithCancel(ctx);
    trigger_ = signal::NewTrigger([&rc] { rc.onSignal(); });
    for (int sig : signal::ExitSignals) signal::RegisterSignalTrigger(sig, trigger_);
  }
  ~RoleControlArm() {
    for (int sig : signal::ExitSignals) signal::RemoveSignalTrigger(sig, trigger_);
    std::unique_lock lock(rc_.mu_);
    rc_.finished_ = true;
    if (rc_.signalled_ && rc_.forward_started_) {
      rc_.cv_.wait(lock, [this] { return rc_.rollback_done_; });
    }
  }
  RoleControlArm(const RoleControlArm&) = delete;
  RoleControlArm& operator=(const RoleControlArm&) = delete;

 private:
  RoleControl& rc_;
  signal::Trigger trigger_;
};

std::unique_ptr<RoleControl> NewRoleControl(const base::Context& ctx, config::Config* cfg) {
  auto rc = std::unique_ptr<RoleControl>(new RoleControl());
  rc->cfg_ = cfg;
  rc->run_ = util::RandomString(16, 2);
  rc->originCinfo_ = clusterinfo::NewClusterInfo(ctx, cfg);
  rc->newCinfo_ = rc->originCinfo_->DeepCopy();
  return rc;
}

std::shared_ptr<Instance> RoleControl::chooseTarget(const std::string& host, int64_t id) {
  if (id != 0) {
    auto inst = newCinfo_->GetInstanceByID(id);
    if (!inst) throw errx::ErrDBServerIDNotFound.WithArgs(id);
    return inst;
  }
  auto inst = newCinfo_->GetInstanceByIP(host);
  if (!inst) throw errx::ErrHostNotInCluster.WithArgs(host);
  return inst;
}

void RoleControl::checkRunning(const base::Context& ctx, Instance& inst) {
  if (inst.Status(ctx) != "running") {
    throw errx::ErrDatanodeNotRunning.WithArgs(inst.DBServer->Host, inst.DBServer->DBPort);
  }
}

void RoleControl::checkStandbyLeft(const char* refusal) const {
  bool primary = false, standby = false, cascade = false;
  for (const auto& inst : newCinfo_->DBInsts()) {
    primary = primary || RoleIs(*inst, config::kRolePrimary);
    standby = standby || RoleIs(*inst, config::kRoleStandby);
    cascade = cascade || RoleIs(*inst, config::kRoleCascadeStandby);
  }
  if (primary && cascade && !standby) throw base::Error(refusal);
}

void RoleControl::hint() const {
  Confirm(T("It will restart datanode in process, do you want to continue"));
}

void RoleControl::Promote(const base::Context& ctx, const PromoteOption& opt) {
  if (cfg_->Global->EnableCM) throw base::Error("not support cm cluster");
  if (cfg_->DBServers.size() < 2) throw base::Error("not support with single node");
  targetInst_ = chooseTarget(opt.Host, opt.InstID);
  auto& server = *targetInst_->DBServer;
  if (RoleIs(*targetInst_, config::kRolePrimary)) throw base::Error("can't promote the primary");
  checkRunning(ctx, *targetInst_);

  const clusterinfo::InstanceList primaries = newCinfo_->GetRealPrimaries();
  const std::string old_role = server.Role;
  if (RoleIs(*targetInst_, config::kRoleCascadeStandby)) {
    server.Role = config::kRoleStandby;
    server.UpstreamHost.clear();
  } else {
    server.Role = config::kRolePrimary;
  }
  checkStandbyLeft("there is no standby datanode after promote");
  hint();

  RoleControlArm arm(*this, ctx);
  if (server.Role == config::kRolePrimary && !primaries.empty()) {
    bool running = false;
    for (const auto& p : primaries) running = p->DBState(ctx).IsRunning || running;
    if (running) {
      Confirm(base::Sprintf(
          T("There is an active primary in cluster, are you sure promote the %s to primary"),
          server.Host));
    }
  }
  applyForward();
  logger::Infof(T("promote %s[%s->%s] successful"), opt.Host, old_role, server.Role);
}

void RoleControl::Demote(const base::Context& ctx, const DemoteOption& opt) {
  if (cfg_->Global->EnableCM) throw base::Error("not support with cm cluster");
  if (cfg_->DBServers.size() < 2) throw base::Error("not support with single node");
  targetInst_ = chooseTarget(opt.Host, opt.ID);
  auto& server = *targetInst_->DBServer;
  checkRunning(ctx, *targetInst_);
  if (RoleIs(*targetInst_, config::kRoleCascadeStandby)) {
    throw base::Error("can't demote the cascade");
  }
  std::shared_ptr<Instance> upstream;
  if (RoleIs(*targetInst_, config::kRoleStandby)) {
    if (opt.Upstream.empty()) throw base::Error("specify a upstream host");
    upstream = newCinfo_->GetInstanceByIP(opt.Upstream);
    if (!upstream || upstream->ID == targetInst_->ID) {
      throw errx::ErrInvalidHostIP.WithArgs(opt.Upstream);
    }
    if (!RoleIs(*upstream, config::kRoleStandby)) {
      throw base::Error("the upstream must be a standby");
    }
    if (!upstream->DBState(ctx).IsRunning) {
      throw base::Error(base::Sprintf("the upstream %s is not running", upstream->DBServer->Host));
    }
  }

  const std::string old_role = server.Role;
  const bool was_primary = !upstream;
  if (upstream) {
    // Recorded by the upstream's host, also when named by a replication address, so that its
    // cascades and the replication order find it.
    const std::string& up = upstream->DBServer->Host;
    for (const auto& down : newCinfo_->GetDownstream(*targetInst_)) {
      down->DBServer->UpstreamHost = up;
    }
    server.Role = config::kRoleCascadeStandby;
    server.UpstreamHost = up;
  } else {
    server.Role = config::kRoleStandby;
  }
  checkStandbyLeft("there is no standby node after demote");
  hint();

  RoleControlArm arm(*this, ctx);
  if (was_primary && targetInst_->DBState(ctx).IsRunning) {
    Confirm(T("It will restart the primary as standby, do you want to continue"));
  }
  applyForward();
  logger::Infof(T("demote %s[%s->%s] successful"), opt.Host, old_role, server.Role);
}

void RoleControl::applyForward() {
  {
    std::lock_guard lock(mu_);
    // A signal that came earlier found nothing to undo, and nothing is done now.
    forward_ctx_.ThrowIfDone();
    forward_started_ = forward_running_ = true;
  }
  try {
    struct Running {
      RoleControl& rc;
      ~Running() {
        std::lock_guard lock(rc.mu_);
        rc.forward_running_ = false;
        rc.cv_.notify_all();
      }
    } running{*this};
    update(forward_ctx_, *newCinfo_, targetInst_, true);
  } catch (...) {
    rollback();
    throw;
  }
  std::unique_lock lock(mu_);
  if (signalled_) {
    // The update got through, but a signal came first: its rollback stands, and so does the
    // interruption.
    lock.unlock();
    rollback();
    forward_ctx_.ThrowIfDone();
    throw base::ContextCanceled();
  }
  finished_ = true;
}

void RoleControl::onSignal() {
  {
    std::unique_lock lock(mu_);
    if (finished_) return;
    signalled_ = true;
    // The forward update acts on the same instance: it is stopped before anything goes back.
    // Before it started (at the last question), stopping it is all there is to do.
    cancel_forward_();
    if (!forward_started_) return;
    cv_.wait(lock, [this] { return !forward_running_; });
  }
  rollback();
}

void RoleControl::rollback() {
  {
    std::unique_lock lock(mu_);
    if (hasRollback_) {
      cv_.wait(lock, [this] { return rollback_done_; });
      return;
    }
    hasRollback_ = true;
  }
  try {
    // A fresh context: the command's may have been cancelled by the signal.
    update(base::Context::Background(), *originCinfo_,
           originCinfo_->GetInstanceByID(targetInst_->ID), false);
  } catch (...) {
    logger::Debugf("rollback: %s", base::ErrorText(std::current_exception()));
  }
  std::lock_guard lock(mu_);
  rollback_done_ = true;
  cv_.notify_all();
}

void RoleControl::update(const base::Context& ctx, clusterinfo::ClusterInfo& model,
                         const std::shared_ptr<Instance>& inst, bool forward) {
  const std::string& role = inst->DBServer->Role;
  const Fence fence = FenceOf(*inst, run_);
  if (!forward) StopForwardRestart(*inst, fence);
  logger::Infof(T("restart db %s with role %s"), inst->DBServer->Host, role);
  if (forward) {
    ForwardRestart(ctx, *inst, role, fence);
  } else {
    inst->RestartWithRole(ctx, role);
  }

  logger::Info(T("save zuvak config to local"));
  try {
    model.SaveConfig();
  } catch (...) {
    // Forwards, a topology that does not follow the hosts would start the old roles next time.
    if (forward) base::Wrap("save zuvak config");
    logger::Errorf(T("save zuvak config failed: %s"), base::ErrorText(std::current_exception()));
  }

  // A rollback restores every instance it can reach: one that fails stops no other.
  base::TaskGroup group(
      ctx, forward ? base::TaskGroup::Mode::kCancelOnError : base::TaskGroup::Mode::kRunAll);
  for (const auto& each : model.DBInsts()) {
    group.Go([&model, each](const base::Context& c) {
      auto lg = each->L();
      lg->Info(T("update postgresql config ..."));
      // gs_guc refuses to run as root: the database user's own login, made when missing.
      auto chain = task::NewChain(base::Sprintf("update %s db config", each->DBServer->Host),
                                  each->ExecMixin->GetUserExecutor(c), {task::WithLogger(lg)});
      chain->SetGUC(each, install::GetReplConnInfoConfig(*each, model));
      try {
        chain->Run(c);
      } catch (...) {
        base::Wrap(chain->Name);
      }
      std::string status;
      try {
        status = each->Status(c);
      } catch (const std::exception& e) {
        lg->Warnf(T("get db status: %s"), e.what());
        return;
      }
      if (status != "running") {
        lg->Warnf(T("instance %s not running, skip reload"),
                  each->ExecMixin->DBUser() + "@" + each->DBServer->Host);
        return;
      }
      lg->Info(T("reload db ..."));
      try {
        each->Reload(c);
      } catch (const std::exception& e) {
        lg->Warnf(T("reload db failed: %s"), e.what());
      }
    });
  }
  group.Wait();
}

}  // namespace zuvak::cluster
