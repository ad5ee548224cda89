#include "ops/meta.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance_ops.h"
#include "core/archive.h"
#include "core/cleaner.h"
#include "core/color.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "core/workdir.h"
#include "remote/executor/executor.h"
#include "topology/metadata.h"

namespace zuvak::meta {

using i18n::T;

namespace {

constexpr int kRenameAttempts = 3;
// A package holds a few small files per cluster; anything near these is not one.
constexpr util::UntarLimits kPackageLimits{64 * 1024 * 1024, 20000};

// A staging directory, removed on every way out: also by the clean-up list, for a second signal
// that ends the process without unwinding. Removed once: the list runs at every exit, long after
// the directory's name may have been taken again.
class Staging {
 public:
  // <home>/tmp/<kind>_<stamp>.
  explicit Staging(const std::string& kind)
      : Staging(Taken{
            metadata::Path({"tmp", kind + "_" + base::Time::Now().Format(base::kFileStamp)})}) {
    file::MkdirAll(path_, 0700);
  }
  // A fresh private directory in `dir`, named `prefix` and six random characters.
  static Staging Fresh(const std::string& dir, const std::string& prefix) {
    std::string name = base::path::Join(dir, prefix + "XXXXXX");
    if (::mkdtemp(name.data()) == nullptr) throw file::PathError("mkdtemp", name, errno);
    return Staging(Taken{std::move(name)});
  }
  ~Staging() { Remove(path_, *live_); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return base::path::Join(path_, name); }

 private:
  struct Taken {
    std::string path;
  };
  explicit Staging(Taken taken)
      : path_(std::move(taken.path)), live_(std::make_shared<std::atomic<bool>>(true)) {
    cleaner::Append([path = path_, live = live_] { Remove(path, *live); });
  }
  static void Remove(const std::string& path, std::atomic<bool>& live) {
    if (!live.exchange(false)) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }

  std::string path_;
  std::shared_ptr<std::atomic<bool>> live_;
};

// Moves the tree `from` into the existing directory `to`: a directory into one of the same name
// entry by entry (taking its mode, as a copy would), anything else in its place. A first pass
// (`apply` false) only checks that no move would fail on a directory meeting a file.
void MoveInto(const std::string& from, const std::string& to, bool apply) {
  for (const auto& name : file::ListDir(from)) {
    const std::string src = base::path::Join(from, name), dst = base::path::Join(to, name);
    struct stat have, there;
    if (::lstat(src.c_str(), &have) != 0) throw file::PathError("lstat", src, errno);
    const bool exists = ::lstat(dst.c_str(), &there) == 0;
    if (!exists && errno != ENOENT) throw file::PathError("lstat", dst, errno);
    if (exists && S_ISDIR(have.st_mode) && S_ISDIR(there.st_mode)) {
      MoveInto(src, dst, apply);
      if (apply && ::chmod(dst.c_str(), have.st_mode & 07777) != 0) {
        throw file::PathError("chmod", dst, errno);
      }
    } else if (exists && (S_ISDIR(have.st_mode) || S_ISDIR(there.st_mode))) {
      throw base::Error(base::Sprintf("%q is in the way", dst));
    } else if (apply && ::rename(src.c_str(), dst.c_str()) != 0) {
      throw file::PathError("rename", dst, errno);
    }
  }
}

// Copies the staged cluster `from` to <data>/<name>. The copy is made beside its place and moved
// in whole: one that fails leaves nothing behind, and a directory of that name found there (not a
// stored cluster: it holds no topology) keeps what it had.
void PlaceCluster(const std::string& from, const std::string& name) {
  const std::string target = metadata::ClusterPath(name);
  // Not a cluster name, so never listed as one while it is filled.
  Staging copy = Staging::Fresh(base::path::Dir(target), ".merge+" + name + ".");
  // A cluster once begun is copied whole: the signal that ends the command waits for it.
  util::CopyDir(base::Context::Background(), from, copy.Path(), {}, file::kMaxConfigFileSize);
  if (!file::IsExist(target)) {
    if (::rename(copy.Path().c_str(), target.c_str()) != 0) {
      throw file::PathError("rename", target, errno);
    }
    return;
  }
  MoveInto(copy.Path(), target, false);
  MoveInto(copy.Path(), target, true);
}

// %v of a list of texts: "[a b]".
std::string ListText(const std::vector<std::string>& items) {
  return "[" + base::Join(items, " ") + "]";
}

// A refused answer: one failed attempt. A failed prompt ends the renaming instead.
class RenameError : public base::Error {
 public:
  using base::Error::Error;
};

void RedError(std::ostream& err, const std::string& text) {
  err << color::Sprint(31, text) << "\n";
}

std::string ProcessRename(const std::string& old_name, const std::set<std::string>& merge_set) {
  const std::string proposal = metadata::SuffixedClusterName(old_name);
  const std::string name = prompter::Current()->PromptWithDefault(
      proposal, base::Sprintf(T("please rename cluster %q: "), old_name));
  if (merge_set.count(name)) {
    throw RenameError(
        base::Sprintf("cluster name %q conflicts with the name in the list to be merged", name));
  }
  // The name becomes a directory of the metadata home.
  try {
    metadata::CheckClusterName(name);
  } catch (const std::exception& e) {
    throw RenameError(e.what());
  }
  if (metadata::Exist(name)) {
    throw RenameError(base::Sprintf(T("cluster name %q already exists, please rename it"), name));
  }
  return name;
}

// New names for the clashing clusters, each renamed in the staging directory.
std::vector<std::string> ProcessRenameList(const Staging& staging,
                                           const std::vector<std::string>& clashing,
                                           std::set<std::string>& merge_set, std::ostream& out,
                                           std::ostream& err) {
  std::vector<std::string> renamed;
  for (const auto& old_name : clashing) {
    std::string name;
    for (int attempt = 1;; ++attempt) {
      try {
        name = ProcessRename(old_name, merge_set);
        break;
      } catch (const RenameError& e) {
        RedError(err, e.what());
        if (attempt == kRenameAttempts) throw errx::Errx(errx::ErrMaxRetries);
        out << base::Sprintf("%d attempt(s) left\n", kRenameAttempts - attempt) << std::flush;
      }
    }
    metadata::RenameClusterConfig(staging.Path(), old_name, name);
    std::filesystem::rename(staging.Join(old_name), staging.Join(name));
    merge_set.erase(old_name);
    merge_set.insert(name);
    renamed.push_back(name);
  }
  return renamed;
}

void Confirm(const std::string& label) {
  if (!prompter::Current()->PromptForConfirm(false, label)) {
    throw errx::Errx(errx::ErrAbortedByUser);
  }
}

void RemoveMeta(const base::Context& ctx, const std::string& cluster, std::ostream& out) {
  // Nothing brings the metadata back: an interrupted prune keeps it, whatever the checks found.
  ctx.ThrowIfDone();
  metadata::Remove(cluster);
  out << color::Sprint(32, base::Sprintf("Prune %s successfully", cluster)) << "\n" << std::flush;
}

}  // namespace

std::string FindRemains(const base::Context& ctx, const clusterinfo::ClusterInfo& model) {
  std::string finding;
  for (const auto& inst : model.DBInsts()) {
    const auto& s = *inst->DBServer;
    bool state_known = true;
    try {
      if (inst->DBState(ctx).IsRunning) {
        return base::Sprintf(T("Datanode %s is still running"),
                             base::Sprintf("%s:%d", s.Host, s.DBPort));
      }
    } catch (const std::exception& e) {
      logger::Debugf("query state of %s: %s", inst->HostPort(), e.what());
      state_known = false;
    }
    // The state is asked as the OS user: once that user is gone it cannot be read, yet nothing
    // can run and its directories may still be there. Other instances of unknown state are
    // skipped.
    executor::ExecOutput user;
    try {
      user = inst->ExecMixin->ExecCommand(
          ctx, base::Sprintf("if id %s > /dev/null 2>&1; then echo 0; else echo 3; fi",
                             util::ShellQuote(s.User)));
    } catch (const std::exception&) {
      if (!state_known) continue;
      throw;
    }
    if (user.Stdout != "3" && !state_known) continue;
    if (user.Stdout == "0") return base::Sprintf(T("User %q on %s is still exist"), s.User, s.Host);
    std::vector<std::string> present;
    for (const auto& dir : {s.AppDir, s.LogDir, s.DataDir, s.ToolDir, s.TmpDir}) {
      const auto out = inst->ExecMixin->ExecCommand(
          ctx, base::Sprintf("if [ -d %s ]; then echo 1; fi", util::ShellQuote(dir)));
      if (out.Stdout == "1") present.push_back(dir);
    }
    if (!present.empty()) finding = base::Sprintf(T("These dirs %q are still exist"), present);
  }
  return finding;
}

void Prune(const base::Context& ctx, const PruneOption& opt, std::ostream& out) {
  config::Config cfg = metadata::GetClusterConfig(opt.ClusterName);
  if (!opt.AssumeYes) {
    out << base::Sprintf("WARNING! This will remove all metadata of cluster %q\n", opt.ClusterName)
        << std::flush;
    Confirm(T("Are you sure you want to continue"));
  }
  if (opt.Force) return RemoveMeta(ctx, opt.ClusterName, out);
  std::unique_ptr<clusterinfo::ClusterInfo> model;
  try {
    model = clusterinfo::NewClusterInfo(ctx, &cfg);
  } catch (const std::exception& e) {
    logger::Debug(e.what());
    return RemoveMeta(ctx, opt.ClusterName, out);
  }
  const std::string finding = FindRemains(ctx, *model);
  if (!finding.empty() && !opt.AssumeYes) {
    out << finding << "\n" << std::flush;
    Confirm(T("Still continue"));
  }
  RemoveMeta(ctx, opt.ClusterName, out);
}

void DumpOption::Validate() {
  const std::vector<std::string> stored = metadata::List();
  if (stored.empty()) throw base::Error("not found any cluster under current user");
  Missing.clear();
  if (IsAll) {
    if (!ClusterNames.empty()) {
      logger::Warn("flag '--all' takes effect and the '-n' will be ignored\n");
    }
    ClusterNames = stored;
    return;
  }
  if (ClusterNames.empty()) throw base::Error("please specify '-n <cluster_name>' or '--all'");
  std::vector<std::string> kept;
  for (const auto& name : ClusterNames) {
    const bool known = std::find(stored.begin(), stored.end(), name) != stored.end();
    (known ? kept : Missing).push_back(name);
  }
  if (!Missing.empty()) {
    logger::Warnf(T("ignore these nonexistent clusters: %s"), base::Join(Missing, ","));
  }
  ClusterNames = std::move(kept);
}

void DumpMeta(const base::Context& ctx, const DumpOption& opt) {
  const std::string stamp = base::Time::Now().Format(base::kFileStamp);
  const std::string name = base::Sprintf("zuvak_meta_%s.tar.gz", stamp);
  const std::string dir = opt.OutputDirectory.empty() ? file::Getwd() : opt.OutputDirectory;
  const std::string target = base::path::Join(dir, name);
  {
    Staging staging("dump");
    for (const auto& cluster : opt.ClusterNames) {
      ctx.ThrowIfDone();
      try {
        // Bounded as the topology reader is: a pipe or a device among a cluster's files is
        // refused, not read until the disk is full.
        util::CopyDir(ctx, metadata::ClusterPath(cluster), staging.Join(cluster),
                      {"tmp", "auth.db"}, file::kMaxConfigFileSize);
      } catch (const std::exception&) {
        base::Wrap(base::Sprintf("copy cluster %q", cluster));
      }
    }
    std::vector<std::string> paths;
    for (const auto& entry : file::ListDir(staging.Path())) paths.push_back(staging.Join(entry));
    ctx.ThrowIfDone();
    try {
      util::GzipTar(target, paths);
      // An interrupted run hands over no package, not even a finished one.
      ctx.ThrowIfDone();
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove(target, ec);
      throw;
    }
  }
  logger::Infof(T("dump metadata to %s success"), target);
  // The package holds the clusters that were found; a name that was not is still a failure.
  if (!opt.Missing.empty()) {
    throw errx::ErrClusterNotFound.WithArgs(base::Join(opt.Missing, ","));
  }
}

void MergeMeta(const base::Context& ctx, const std::string& package, std::ostream& out,
               std::ostream& err) {
  if (package.empty() || !file::IsExist(package)) throw errx::ErrFileNotExist.WithArgs(package);
  // A pipe or a device would make the reads below wait for ever.
  file::CheckRegularFile(package);
  const std::string kind = util::DetectFileType(package);
  if (kind != "gz") {
    throw base::Error(
        base::Sprintf("invalid file type of %q, expect 'gzip', got '%s'", package, kind));
  }
  Staging staging("merge");
  util::Untar(package, staging.Path(), {}, kPackageLimits);
  const std::vector<std::string> entries = file::ListDir(staging.Path());
  logger::Debugf("found all dirs: %s", ListText(entries));
  std::set<std::string> merge_set;
  for (const auto& entry : entries) {
    const std::string path = staging.Join(entry);
    if (!file::IsDir(path)) {
      logger::Warnf(T("file %q is not dir, ignore"), entry);
      continue;
    }
    if (!file::IsExist(base::path::Join(path, "topology.yml"))) {
      logger::Warnf(T("not found %s in %q, ignore"), "topology.yml", entry);
      continue;
    }
    // Each becomes a directory of the metadata home, whose name must be the one inside: refused
    // before anything is copied.
    metadata::CheckClusterName(entry);
    try {
      metadata::ReadStoredConfig(staging.Path(), entry);
    } catch (const std::exception&) {
      base::Wrap(base::Sprintf("cluster %q of package %s", entry, package));
    }
    merge_set.insert(entry);
  }
  if (merge_set.empty()) throw base::Error("no valid cluster to be merged");

  const std::vector<std::string> stored = metadata::List();
  std::vector<std::string> clashing, fresh;
  for (const auto& name : merge_set) {
    const bool taken = std::find(stored.begin(), stored.end(), name) != stored.end();
    (taken ? clashing : fresh).push_back(name);
  }
  if (!clashing.empty()) {
    out << base::Sprintf(T("these cluster names already exist, please rename them first:\n%s\n"),
                         ListText(clashing))
        << std::flush;
  }
  const std::vector<std::string> renamed =
      ProcessRenameList(staging, clashing, merge_set, out, err);
  std::vector<std::string> names = fresh;
  names.insert(names.end(), renamed.begin(), renamed.end());
  for (const auto& name : names) {
    ctx.ThrowIfDone();
    try {
      PlaceCluster(staging.Join(name), name);
    } catch (const std::exception&) {
      base::Wrap(base::Sprintf("copy cluster: %q", name));
    }
    logger::Infof(T("merge cluster %q success"), name);
  }
}

}  // namespace zuvak::meta
