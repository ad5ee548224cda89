// The shared records of an installation: result channel, concurrent tables, the engine's own
// chains and the parallel logic-node run.
#include "deploy/installer.h"

#include <algorithm>
#include <array>

#include "base/run_each.h"
#include "cluster/clusterinfo.h"
#include "core/logger.h"
#include "core/timer.h"
#include "deploy/install_services.h"
#include "deploy/installation_pkg.h"
#include "deploy/logic_node.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"

namespace zuvak::install {

// Statuses outside the list, such as "rollback_success" and "need_start_manually", answer false,
// although neither names a failed step.
bool IsSuccessStatus(std::string_view status) {
  static constexpr std::array kSuccess = {kPrecheckSuccess, kSetupDBSuccess, kInitDSSSuccess,
                                          kInitDBSuccess,   kSetupCMSuccess, kStartSuccess};
  return std::find(kSuccess.begin(), kSuccess.end(), status) != kSuccess.end();
}

// An empty topology gives no installers and asks for zero slots; the floor makes that one.
ResultChan::ResultChan(size_t capacity) : ch_(std::max<size_t>(capacity, 1)) {}

void ResultChan::Close() {
  // The early return spares later callers the once-flag. The flag is set only after the queue is
  // closed, so a sender that slips in between passes the check in Send and is turned away by the
  // queue itself.
  if (is_closed_.load()) return;
  std::call_once(close_once_, [this] {
    ch_.Close();
    is_closed_.store(true);
  });
}

bool ResultChan::Send(std::shared_ptr<Result> result) {
  if (is_closed_.load()) return false;
  return ch_.Push(std::move(result));
}

std::optional<std::shared_ptr<Result>> ResultChan::Recv() { return ch_.Pop(); }

namespace {

std::vector<std::shared_ptr<LogicNodeInstaller>> MakeInstallers(
    const std::shared_ptr<Option>& opt, const std::shared_ptr<clusterinfo::ClusterInfo>& cinfo) {
  // The list is sorted before the installers are built, so their order in the vector is the
  // install order.
  auto nodes = cinfo->LogicNodes();
  SortLogicNodes(nodes);
  std::vector<std::shared_ptr<LogicNodeInstaller>> out;
  out.reserve(nodes.size());
  for (const auto& node : nodes) out.push_back(NewLogicNodeInstaller(opt, cinfo, node));
  return out;
}

}  // namespace

// Members are initialised in the order the class declares them: `Opt` and `Cinfo` must be set
// before MakeInstallers reads them (the parameters are moved from by then), and the installers
// must exist before their number sizes the result channel.
Installer::Installer(config::Config* cfg, std::shared_ptr<Option> opt,
                     std::shared_ptr<clusterinfo::ClusterInfo> cinfo)
    : Cfg(cfg),
      Opt(std::move(opt)),
      Cinfo(std::move(cinfo)),
      lg(logger::Default()),
      timer(std::make_unique<timer::Timer>()),
      logic_node_installers(MakeInstallers(Opt, Cinfo)),
      result_chan(logic_node_installers.size()) {
  // The wrapped steps hold `this`, which stays valid because an Installer can't be copied or
  // moved.
  auto member = [this](void (Installer::*step)(const base::Context&)) -> Step {
    return [this, step](const base::Context& ctx) { (this->*step)(ctx); };
  };
  serial_steps = {
      {"PreRunHook",
       [this](const base::Context& ctx) { ExecHookScript(Opt->PreRunHookScriptPath)(ctx); }},
      {"PreCheck", member(&Installer::PreCheck)},
      {"PrepareUser", member(&Installer::PrepareUser)},
      {"PreparePackage", member(&Installer::PreparePackage)},
      {"ValidatePackage", member(&Installer::ValidatePackage)},
      {"CompleteConfig", member(&Installer::CompleteConfig)},
      {"SaveConfig", member(&Installer::SaveConfig)},
      {"DistributePackage", member(&Installer::DistributePackage)},
      {"InstallLogicNodes", member(&Installer::InstallLogicNodes)},
  };
  log_only_steps = {
      {"DeliverDavido", member(&Installer::DeliverDavido)},
      {"BuildSSHTrust", member(&Installer::BuildSSHTrust)},
      {"LaunchDB", member(&Installer::LaunchDB)},
  };
  // Like the pre-run hook, it reads the script path when it runs, so a change to the option after
  // construction still counts.
  post_run_hook = [this](const base::Context& ctx) {
    ExecHookScript(Opt->PostRunHookScriptPath)(ctx);
  };
}

// Defined here because the header only forward-declares the types its unique pointers delete.
Installer::~Installer() = default;

void Installer::SetTmpDir(const std::string& key, tmpDir dir) {
  std::lock_guard lock(maps_lock_);
  tmp_dir_map_[key] = std::move(dir);
}

// Returns a copy made under the lock, so the caller can use it while other node tasks change the
// table.
std::optional<tmpDir> Installer::GetTmpDir(const std::string& key) const {
  std::lock_guard lock(maps_lock_);
  auto it = tmp_dir_map_.find(key);
  if (it == tmp_dir_map_.end()) return std::nullopt;
  return it->second;
}

void Installer::AddLackUser(const std::string& key) {
  std::lock_guard lock(maps_lock_);
  lack_user_map_.insert(key);
}

bool Installer::IsLackUser(const std::string& key) const {
  std::lock_guard lock(maps_lock_);
  return lack_user_map_.count(key) > 0;
}

std::set<std::string> Installer::LackUsers() const {
  std::lock_guard lock(maps_lock_);
  return lack_user_map_;
}

void Installer::appendTaskChain(std::shared_ptr<task::Chain> chain) {
  std::lock_guard lock(task_chains_lock_);
  task_chains_.push_back(std::move(chain));
}

// Copies the list of shared pointers under the lock; the chains themselves are shared with the
// engine.
std::vector<std::shared_ptr<task::Chain>> Installer::TaskChains() const {
  std::lock_guard lock(task_chains_lock_);
  return task_chains_;
}

void Installer::concurrentRunLNI(const base::Context& ctx,
                                 const std::vector<std::shared_ptr<LogicNodeInstaller>>& installers,
                                 const LNIJob& job) {
  // `job` is captured by reference, which holds because RunEach returns only after the last node
  // has ended. One node's failure doesn't keep the others from running.
  base::RunEach(
      ctx, installers, base::Failures::kAll,
      [this, &job](const base::Context& c, const std::shared_ptr<LogicNodeInstaller>& lni) {
        try {
          job(c, *lni, result_chan);
        } catch (...) {
          base::Wrap(lni->Node->Host);
        }
      });
}

}  // namespace zuvak::install
