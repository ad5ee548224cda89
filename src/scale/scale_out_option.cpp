// The scale-out records: option checks, archive places, node labels, the stages' worker pool and
// the engine's concurrent tables.
#include "scale/scale_out_option.h"

#include "base/format.h"
#include "base/path.h"
#include "base/task_group.h"
#include "cluster/clusterinfo.h"
#include "core/dbversion.h"
#include "core/file.h"
#include "core/timer.h"
#include "remote/platform/distro.h"
#include "scale/scale_out_file.h"

namespace zuvak::scaleout {

void Option::Validate() const {
  if (OutConfigFile.empty()) throw base::Error("scale-out config file is required");
  if (!file::IsExist(OutConfigFile)) throw base::Error("scale-out config file not found");
  if (!CPUModel.empty() && platform::CPUAliasMap().count(CPUModel) == 0) {
    throw base::Error("invalid cpu model");
  }
}

TarPkg NewTarPkg(const std::string& dir, std::shared_ptr<clusterinfo::Instance> use_inst) {
  using base::path::Join;
  return {Join(dir, kAppPkgName), Join(dir, kToolPkgName), Join(dir, kPgConfName),
          Join(dir, kCMPkgName), std::move(use_inst)};
}

std::string NodeLabel(const clusterinfo::LogicNode& ln) {
  return base::Sprintf("%s@%s", ln.User, ln.Host);
}

void RunPool(const base::Context& ctx, size_t n,
             const std::function<void(const base::Context&, size_t)>& fn) {
  auto [pool_ctx, cancel] = base::WithCancel(ctx);
  std::mutex mu;
  std::vector<std::exception_ptr> errs(n);
  {
    base::TaskGroup group(pool_ctx, base::TaskGroup::Mode::kRunAll);
    for (size_t i = 0; i < n; ++i) {
      group.Go([&, i](const base::Context& c) {
        try {
          fn(c, i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(mu);
          errs[i] = std::current_exception();
          cancel();
        }
      });
    }
    group.Wait();
  }
  std::vector<std::exception_ptr> failed;
  for (auto& e : errs) {
    if (e) failed.push_back(e);
  }
  if (auto err = base::CombineErrors(failed)) std::rethrow_exception(err);
}

OutScaler::OutScaler() : timer(std::make_unique<timer::Timer>()) {}
OutScaler::~OutScaler() = default;

bool OutScaler::IsUserMissing(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mu_);
  return userMissingMap_.count(label) != 0;
}

std::set<std::string> OutScaler::UserMissing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return userMissingMap_;
}

std::optional<TarPkg> OutScaler::LocalPkg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return localPkg_;
}

std::optional<std::string> OutScaler::TmpDirOf(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = tmpDirMap_.find(label);
  if (it == tmpDirMap_.end()) return std::nullopt;
  return it->second;
}

std::optional<TarPkg> OutScaler::NodePkgOf(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = nodePkgMap_.find(label);
  if (it == nodePkgMap_.end()) return std::nullopt;
  return it->second;
}

void OutScaler::setTmp(const std::string& label, std::shared_ptr<executor::Executor> exec,
                       std::optional<std::string> dir) {
  std::lock_guard<std::mutex> lock(mu_);
  if (exec) tmpExecMap_[label] = std::move(exec);
  if (dir) tmpDirMap_[label] = *dir;
}

std::shared_ptr<executor::Executor> OutScaler::tmpExecOf(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = tmpExecMap_.find(label);
  return it == tmpExecMap_.end() ? nullptr : it->second;
}

std::optional<std::string> OutScaler::takeTmpDir(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = tmpDirMap_.find(label);
  if (it == tmpDirMap_.end()) return std::nullopt;
  std::string dir = std::move(it->second);
  tmpDirMap_.erase(it);
  return dir;
}

}  // namespace zuvak::scaleout
