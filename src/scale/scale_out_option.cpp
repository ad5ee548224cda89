// The scale-out records: option checks, archive places, node labels and the engine's concurrent
// tables.
#include "scale/scale_out_option.h"

#include "base/format.h"
#include "base/path.h"
#include "cluster/clusterinfo.h"
#include "core/dbversion.h"
#include "core/file.h"
#include "core/timer.h"
#include "remote/platform/distro.h"
#include "scale/scale_out_file.h"

namespace zuvak::scaleout {

// An empty CPUModel passes unchecked, while a given one must be a key of the alias map. Of the
// config file only its existence is tested; its content is read elsewhere, by OutConfig::Load.
void Option::Validate() const {
  if (OutConfigFile.empty()) throw base::Error("scale-out config file is required");
  if (!file::IsExist(OutConfigFile)) throw base::Error("scale-out config file not found");
  if (!CPUModel.empty() && platform::CPUAliasMap().count(CPUModel) == 0) {
    throw base::Error("invalid cpu model");
  }
}

// Joins names only and touches no file, so the paths may not exist yet. Both sides of the copy are
// built here: "/tmp/a" gives "/tmp/a/app.tar.gz". The initializers must keep the field order of
// TarPkg.
TarPkg NewTarPkg(const std::string& dir, std::shared_ptr<clusterinfo::Instance> use_inst) {
  using base::path::Join;
  return {Join(dir, kAppPkgName), Join(dir, kToolPkgName), Join(dir, kPgConfName),
          Join(dir, kCMPkgName), std::move(use_inst)};
}

// Also the key of the engine's per-node tables, so two nodes with the same user and host would
// share one entry.
std::string NodeLabel(const clusterinfo::LogicNode& ln) {
  return base::Sprintf("%s@%s", ln.User, ln.Host);
}

OutScaler::OutScaler() : timer(std::make_unique<timer::Timer>()) {}
// Defined here because the header only forward-declares timer::Timer, and unique_ptr needs the
// complete type to delete it.
OutScaler::~OutScaler() = default;

bool OutScaler::IsUserMissing(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mu_);
  return userMissingMap_.count(label) != 0;
}

// Returns a copy, so the caller can walk it without holding the lock.
std::set<std::string> OutScaler::UserMissing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return userMissingMap_;
}

// Empty until PackExistNode has fetched every archive and postgresql.conf; UploadPkgToNode throws
// in that case.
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

// The entry is stored after the node's last upload, so a value means that all its files arrived.
std::optional<TarPkg> OutScaler::NodePkgOf(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = nodePkgMap_.find(label);
  if (it == nodePkgMap_.end()) return std::nullopt;
  return it->second;
}

// A null `exec` or an absent `dir` leaves its table alone. InitTempDirs uses this to record the
// executor before it creates the directory.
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

// Lookup and erase share one lock, so a directory is handed out once and a second call gets
// nullopt.
std::optional<std::string> OutScaler::takeTmpDir(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = tmpDirMap_.find(label);
  if (it == tmpDirMap_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the string in the map.
  std::string dir = std::move(it->second);
  tmpDirMap_.erase(it);
  return dir;
}

}  // namespace zuvak::scaleout
