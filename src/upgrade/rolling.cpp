// The rolling handler: preparation, the units of the chosen data nodes, the stop question and the
// run of all units at once; the unit steps and the rollback are in rolling_steps.cpp.
#include "upgrade/rolling.h"

#include <chrono>
#include <iostream>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each_host.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "cluster/status.h"
#include "core/errx.h"
#include "core/logger.h"
#include "deploy/installation_pkg.h"
#include "topology/metadata.h"
#include "upgrade/plugin.h"
#include "upgrade/upgrader.h"
#include "upgrade/wrap.h"

namespace zuvak::upgrade {

// Upgrades chosen data nodes side by side, one unit per node. The handler checks the cluster and
// the package, builds the units, asks before nodes are stopped, and then lets each unit walk the
// step table from the step recorded for its node. Units share the state record: each moves its own
// node's step and saves after every step, so a later run continues there. They also take ordered
// turns for the plugin question, and a unit must give its turn up even when it fails, or the units
// behind it would keep waiting.
void Turns::Wait(const base::Context& ctx, size_t turn) {
  // The callback takes the mutex before it notifies, so a cancellation cannot slip in between a
  // waiter's check of the condition and its sleep and go unnoticed. It is registered before this
  // function locks the same mutex.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> guard(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return next_ >= turn || ctx.Done(); });
  if (next_ < turn) std::rethrow_exception(ctx.Err());
}

void Turns::Done(size_t turn) {
  std::lock_guard<std::mutex> guard(mu_);
  // Turns may end out of order, so finished ones are kept until the gap before them closes: ending
  // 2 leaves the count at 0, ending 0 moves it to 1, and ending 1 carries it past 2 to 3.
  done_.insert(turn);
  while (done_.contains(next_)) ++next_;
  cv_.notify_all();
}

// Defined here because the header only forward-declares the types held by the unique pointers, and
// destroying those needs the full types.
Unit::Unit() = default;
Unit::~Unit() = default;

void Unit::endTurn() {
  if (turn_over_) return;
  turn_over_ = true;
  if (r != nullptr) r->turns.Done(turn);
}

void Unit::askPluginQuestion(const base::Context& ctx) {
  // Nothing to ask gives the turn up at once.
  if (!opt.AssumeYes && !pluginUpgrader->waitUpgradePluginNames.empty() && r != nullptr) {
    r->turns.Wait(ctx, turn);
  }
  // Hint runs in both cases, with or without a wait. If it throws, the turn is still open here and
  // the catch in Upgrade ends it.
  pluginUpgrader->Hint(opt.AssumeYes);
  endTurn();
}

bool Unit::isPrimary() const { return base::ToLower(Instance->DBServer->Role) == "primary"; }

NodeDirs Unit::dirs() const {
  return {Instance->DBServer->AppDir, Instance->DBServer->DataDir, Instance->DBServer->ToolDir,
          remoteUpgradeDir};
}

logger::Logger& Unit::lg() const { return *Instance->L(); }

dbversion::VersionCfg Unit::oldVer() const {
  auto v = mr->GetOldVerCfg();
  if (!v) throw base::Error("upgrade versions are not recorded");
  return *v;
}

dbversion::VersionCfg Unit::newVer() const {
  auto v = mr->GetNewVerCfg();
  if (!v) throw base::Error("upgrade versions are not recorded");
  return *v;
}

void Unit::initUpgradPluginUpgrader(const base::Context& ctx) {
  // Leaving the pointer empty is the signal: the prepare and plugin steps test it and skip their
  // plugin work.
  if (r->skipPlugin) return;
  PluginUpgraderOption popt;
  popt.SkipCheckPluginUpgradePatchLT502 = true;
  popt.SrcVer = oldVer().Version;
  popt.ToVer = newVer().Version;
  popt.PluginDir = opt.PluginDir;
  popt.Hosts = {Instance->DBServer->Host};
  auto pu = r->newPluginUpgrader(ctx, cfg.get(), popt);
  // A resumed node may have its old software only in the backup; the viewer looks there when the
  // directory exists.
  std::map<int64_t, std::string> app_dirs;
  if (IsInUpgrade(cname)) {
    app_dirs[Instance->ID] =
        base::path::Join(remoteUpgradeDir, "backup_app_" + oldVer().CommitID, "app");
  }
  pu->Validate(ctx, app_dirs);
  pu->HandleUpgradeExtension(ctx, opt.PluginUpgradePatch, remoteUpgradeDir,
                             [this](const std::string& path) { mr->setPluginUpgradePatch(path); });
  // Handed to the unit only after validation and extension handling succeeded, so a failure leaves
  // no half-prepared upgrader behind.
  pluginUpgrader = std::move(pu);
}

void Unit::initRollbackPluginUpgrader(const base::Context& ctx) {
  if (r->skipPlugin) return;
  PluginUpgraderOption popt;
  popt.SrcVer = oldVer().Version;
  popt.ToVer = newVer().Version;
  popt.Hosts = {Instance->DBServer->Host};
  auto pu = r->newPluginUpgrader(ctx, cfg.get(), popt);
  // Uses the patch path that the upgrade stored through its callback, not the option of the
  // current command.
  pu->HandleUpgradeExtension(ctx, mr->GetPluginUpgradePatch(), remoteUpgradeDir, {});
  pluginUpgrader = std::move(pu);
}

void Unit::Upgrade(const base::Context& ctx) {
  try {
    initUpgradPluginUpgrader(ctx);
    // A record field shared by every unit: only the primary's unit has a say in it.
    if (isPrimary()) mr->setNeedUpgradePlugin(pluginUpgrader != nullptr);
    int step = mr->GetStep(Instance->ID);
    // An earlier rollback of this node has ended or stopped part-way; a failure in this upgrade's
    // step 2 must not look as if step 2 had completed and been stepped back from.
    mr->clearRollbackTime(Instance->ID);
    lg().Infof("upgrade: %s->%s", StepString(step), StepString(kStepRestartDnFinally));
    // Only the first step asks the plugin question, so a resumed unit frees the units behind it
    // before its long work.
    if (step != kStepStart) endTurn();
    const auto& steps = UnitSteps();
    for (; step <= kStepRestartDnFinally; ++step) {
      const auto it = steps.find(step);
      if (it == steps.end()) {
        throw base::Error(base::Sprintf("step %q not be implemented", StepString(step)));
      }
      it->second(ctx, *this);
      // The recorded step moves only after the function returned, so a step that throws, say step
      // 5, stays recorded as 5 and is run again from its beginning on resume; steps have to bear
      // that.
      mr->partialNodesStepIncr({Instance->ID});
      mr->persist();
      lg().Infof("finished: %s", StepString(step));
    }
  } catch (...) {
    // Without this, units with later turns would keep waiting for a unit that has already failed.
    endTurn();
    throw;
  }
  endTurn();
}

Rolling::Rolling() {
  waits.monotonic = [] {
    return base::Duration(std::chrono::steady_clock::now().time_since_epoch());
  };
  waits.sleep = [](const base::Context& ctx, base::Duration d) { base::Sleep(ctx, d); };
  // The lambdas read the members when called, not now: cinfo and mr are still null here and are
  // filled in by newRolling.
  clusterState = [this](const base::Context& ctx) {
    return clusterinfo::ClusterState(ctx, *cinfo).ClusterState;
  };
  newKernelVersion = [this](const base::Context& ctx, Unit& u) {
    if (!mr->NewPkg) throw base::Error("new package is not prepared");
    return mr->NewPkg->ValidateKernelPkg(ctx, *u.ln, "gs_ctl --version");
  };
  skipPlugin = SkipUpgradePlugin();
  newPluginUpgrader = [](const base::Context& ctx, config::Config* cfg,
                         const PluginUpgraderOption& popt) {
    return NewPluginUpgrader(ctx, cfg, popt);
  };
}

Rolling::~Rolling() = default;

std::unique_ptr<Rolling> newRolling(const Option& opt, clusterinfo::ClusterInfo* cinfo,
                                    MetaRecorder* mr, InstanceList targets) {
  auto r = std::make_unique<Rolling>();
  r->opt = opt;
  r->cinfo = cinfo;
  r->mr = mr;
  r->targets = std::move(targets);
  for (const auto& inst : cinfo->DBInsts()) {
    r->remoteUpgradeDirMap[inst->ID] = base::path::Join(inst->DBServer->TmpDir, "upgrade");
  }
  r->localUpgradeDir = metadata::ClusterUpgradeDir(cinfo->Global->ClusterName);
  return r;
}

std::unique_ptr<Unit> Rolling::newUnit(const std::shared_ptr<clusterinfo::Instance>& target) {
  auto u = std::make_unique<Unit>();
  u->Instance = target;
  u->opt = opt;
  u->localUpgradeTmpDir = localUpgradeDir;
  u->mr = mr;
  u->ln = cinfo->GetLN(target->DBServer->Host, target->DBServer->User);
  u->cname = cinfo->Global->ClusterName;
  u->cfg = std::make_unique<config::Config>(cinfo->Cfg->Copy());
  const auto it = remoteUpgradeDirMap.find(target->ID);
  if (it != remoteUpgradeDirMap.end()) u->remoteUpgradeDir = it->second;
  u->r = this;
  // The number of units already in the list, so the caller must append each unit before making the
  // next: the first gets 0, the second 1.
  u->turn = targetUnits.size();
  return u;
}

void Rolling::initTargetUnits() {
  for (const auto& inst : cinfo->DBInsts()) mr->addID(inst->ID, inst->DBServer->Role);
  targetUnits.clear();
  for (const auto& target : targets) targetUnits.push_back(newUnit(target));
}

std::vector<int64_t> Rolling::getTargetIDs() const {
  std::vector<int64_t> ids;
  for (const auto& u : targetUnits) ids.push_back(u->Instance->ID);
  return ids;
}

void Rolling::prepare(const base::Context& ctx) {
  auto primary = cinfo->GetPrimary();
  if (!primary) throw base::Error("the cluster has no primary");
  mr->prepareNewPackage(ctx, *primary, opt);
  wrapped("parse package", [&] { mr->parsePackage(ctx, opt); });
  wrapped("check version",
          [&] { mr->checkVersion(ctx, cinfo->Global->ClusterName, *primary, opt); });
}

void Rolling::confirm() {
  std::ostream& os = out != nullptr ? *out : std::cout;
  if (mr->isAllFinished()) {
    logger::Warnf("all datanodes have been upgraded");
    printCommitOrRollbackTip(os, cinfo->Global->ClusterName);
    return;
  }
  if (opt.AssumeYes) return;
  // Resuming nodes were stopped, or agreed to, before.
  std::vector<int64_t> fresh;
  for (const auto& u : targetUnits) {
    // With node 1 at step 0 and node 2 at step 4, only node 1 is named in the question.
    if (mr->GetStep(u->Instance->ID) == kStepStart) fresh.push_back(u->Instance->ID);
  }
  if (fresh.empty()) return;
  os.flush();
  if (!prompter::Current()->PromptForConfirm(
          false, base::Sprintf("These nodes will be stopped during upgrade process: %v", fresh))) {
    throw errx::Errx(errx::ErrAbortedByUser);
  }
}

void Rolling::parallel(const base::Context& ctx, const UnitJob& job) {
  base::RunEachHost(
      ctx, targetUnits, [](const std::unique_ptr<Unit>& u) { return u->Instance->DBServer->Host; },
      [&job](const base::Context& c, const std::unique_ptr<Unit>& u) { job(c, *u); });
}

void Rolling::Upgrade(const base::Context& ctx) {
  std::ostream& os = out != nullptr ? *out : std::cout;
  const std::string cluster = cinfo->Global->ClusterName;
  logger::Infof("entering rolling upgrade mode");
  // A resumed run may meet a node that an earlier run stopped, so the Normal state is demanded
  // only of the first run.
  if (!mr->IsInUpgrade) {
    if (clusterState(ctx) != "Normal") {
      throw base::Error("the cluster status must be Normal when first rolling upgrade");
    }
  }
  prepare(ctx);
  initTargetUnits();
  confirm();
  if (targetUnits.empty()) throw base::Error("no datanode need to upgrade");
  logger::Infof("start to upgrade datanodes: %v", getTargetIDs());
  if (!cinfo->GetVersionCfg(ctx)) throw base::Error("the cluster has no version record");
  mr->setIsInUpgrade(true);
  // Throws when a unit failed, which skips the version record and the tips below; the steps
  // already finished stay recorded.
  parallel(ctx, [](const base::Context& c, Unit& u) { u.Upgrade(c); });
  if (mr->isAllFinished()) {
    // The cluster's version record changes only once every node is finished; after upgrading the
    // first of three nodes it still names the old version.
    metadata::SaveVersion(cluster, mr->GetNewVerCfg().value());
    printCommitOrRollbackTip(os, cluster);
  } else {
    printUpgradeOrRollbackTip(os, cluster);
  }
}

void Rolling::Commit(const base::Context&) {
  throw base::Error("must all datanodes has been upgraded, then can commit");
}

}  // namespace zuvak::upgrade
