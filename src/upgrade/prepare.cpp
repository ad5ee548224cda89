// The target of an upgrade: its package (local, downloaded or from the repository), its version
// checked against the running one, and the catalogue SQL scripts from its upgrade SQL archive.
#include "upgrade/prepare.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "cluster/instance.h"
#include "core/archive.h"
#include "core/file.h"
#include "core/logger.h"
#include "deploy/installation_pkg.h"
#include "deploy/pkg_cache.h"
#include "topology/metadata.h"
#include "upgrade/kvrules.h"
#include "upgrade/meta.h"

namespace zuvak::upgrade {
namespace {

// Opens the transaction that prepareSQL closes with COMMIT after the last catalogue file, so the
// files between them run inside it. The statement timeout is in milliseconds, which makes it one
// hour; the SET local lines last only until the transaction ends.
constexpr char kSQLHeader[] =
    "START TRANSACTION;\n"
    "SET IsInplaceUpgrade=on;\n"
    "SET search_path = 'pg_catalog';\n"
    "SET local client_min_messages = NOTICE;\n"
    "SET local log_min_messages = NOTICE;\n"
    "SET statement_timeout = 3600000;\n"
    "\n";

// The 92506 catalogue file goes last in a backward script.
constexpr int64_t kHeldBackNumber = 92506;

// The parameter what is a format with one %s for the number text. A missing record is thrown
// inside the try, so it gets the same prefix as a number that doesn't parse.
int64_t catalogueNumber(const std::optional<dbversion::VersionCfg>& v, const char* what) {
  const std::string number = v ? v->Number : "";
  try {
    if (!v) throw base::Error("no version record");
    return v->IntNumber();
  } catch (...) {
    base::Wrap(base::Sprintf(what, number));
  }
}

// For upgrade-post, maindb and 92506 the result is
// upgrade_catalog_maindb/upgrade-post_catalog_maindb_92_506.sql under root. The plain and the post
// action share a directory and differ only in the file name.
std::string catalogueFile(const std::string& root, const std::string& action,
                          const std::string& kind, int64_t number) {
  const std::string digits = std::to_string(number);
  // The name splits the number after its second digit.
  if (digits.size() < 2) {
    throw base::Error(base::Sprintf("catalogue number %d has fewer than two digits", number));
  }
  const bool forward = action == "upgrade" || action == "upgrade-post";
  const std::string dir = (forward ? "upgrade_catalog_" : "rollback_catalog_") + kind;
  return base::path::Join(root, dir,
                          base::Sprintf("%s_catalog_%s_%s_%s.sql", action, kind,
                                        digits.substr(0, 2), digits.substr(2)));
}

void appendFile(std::ofstream& out, const std::string& script, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Thrown and caught on the spot so that Wrap has a current exception to add the path to.
    try {
      throw file::PathError("open", path, errno);
    } catch (...) {
      base::Wrap(base::Sprintf("read file %q", path));
    }
  }
  out << in.rdbuf();
  if (!out) {
    throw base::Error(base::Sprintf("write sql to %s from %s: write error", script, path));
  }
}

// A catalogue number as a floating-point number; `which` is "current" or "target".
double parseNumber(const std::string& text, const char* which) {
  char* end = nullptr;
  // strtod sets errno on a range error but doesn't clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const double out = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  // The whole text has to be a number: 92x stops at x and is refused, as are an empty text and a
  // value out of range.
  if (text.empty() || errno != 0 || end == nullptr || *end != '\0') {
    throw base::Error(base::Sprintf(
        "parse float with %s kernel number: %q: strconv.ParseFloat: parsing %q: invalid syntax",
        which, text, text));
  }
  return out;
}

// The rules between the running and the target version, in their order.
void checkVersionRules(const base::Context& ctx, clusterinfo::Instance& primary,
                       const dbversion::VersionCfg& old_v, const dbversion::VersionCfg& new_v) {
  std::optional<platform::Package> old_pkg, new_pkg;
  // The release dates serve only the warning below. If either lookup throws, both results are
  // dropped and the comparison is left out, so an unreachable repository doesn't stop the upgrade
  // here.
  try {
    old_pkg = primary.GetDBPkg(ctx, old_v.Version);
    new_pkg = primary.GetDBPkg(ctx, new_v.Version);
  } catch (const std::exception&) {
    old_pkg.reset();
    new_pkg.reset();
  }
  if (old_pkg && new_pkg && new_pkg->ReleaseTime.Before(old_pkg->ReleaseTime)) {
    logger::Warnf(
        "The release time of target version(%s) is earlier then current version(%s)\nIt is "
        "recommended to uprage to a newer version",
        new_v.Version, old_v.Version);
  }
  // From here on the rules are hard, and the first one broken decides the message.
  if (old_v.LessThan("2.0.0")) {
    throw base::Error(
        base::Sprintf("not support upgrade from version %q which less than 2.0.0", old_v.Version));
  }
  // An equal version gets through this test; the commit ID below then tells a different build of
  // that version from the one already running.
  if (old_v.GreaterThan(new_v.Version)) {
    throw base::Error(base::Sprintf("can not upgrade to lower version: current %q, target: %q",
                                    old_v.Version, new_v.Version));
  }
  if (dbversion::IsPreviewVersion(new_v.Version)) {
    throw base::Error(base::Sprintf(PreviewText(false), new_v.Version));
  }
  if (old_v.CommitID == new_v.CommitID) {
    throw base::Error(
        base::Sprintf("target package commit id is same as current db: %s", new_v.CommitID));
  }
  // Compared as numbers because text order differs: as text, 100000 would sort before 92506. Equal
  // numbers pass.
  const double old_n = parseNumber(old_v.Number, "current");
  const double new_n = parseNumber(new_v.Number, "target");
  if (old_n > new_n) {
    throw base::Error(base::Sprintf(
        "target kernel number should greater or equal to current: current %f, target %f", old_n,
        new_n));
  }
}

}  // namespace

// Both texts are formats with one %q for the version, so they have to go through Sprintf.
const char* PreviewText(bool current) {
  return current ? "current version %q is a PREVIEW version, only support upgrade between LTS "
                   "versions"
                 : "target version %q is a PREVIEW version, only support to upgrade to LTS "
                   "versions";
}

// Leaves opt.NewPackagePath naming an existing local file or throws. A path given by the caller
// wins, then the recorded package, then the repository. It writes only to opt, so parsePackage has
// to follow to record the package.
void MetaRecorder::prepareNewPackage(const base::Context& ctx, clusterinfo::Instance& primary,
                                     Option& opt) {
  if (opt.NewPackagePath.empty()) {
    std::shared_ptr<install::InstallationPkg> recorded;
    std::optional<dbversion::VersionCfg> recorded_ver;
    {
      // Copied under the lock, so that the file test and the repository lookup below run without
      // holding it.
      std::shared_lock<std::shared_mutex> guard(lock_);
      recorded = NewPkg;
      recorded_ver = NewVerCfg;
    }
    // A rerun with neither path nor version picks up the recorded package. If its file is gone,
    // the recorded version is looked up in the repository instead; an explicit ToVersion bypasses
    // the record.
    if (recorded && opt.ToVersion.empty()) {
      if (!recorded->PkgPath.empty() && file::IsExist(recorded->PkgPath)) {
        opt.NewPackagePath = recorded->PkgPath;
        return;
      }
      if (recorded_ver && !recorded_ver->Version.empty()) opt.ToVersion = recorded_ver->Version;
    }
    const auto pkg = primary.GetDBPkg(ctx, opt.ToVersion);
    if (!pkg) {
      throw base::Error(base::Sprintf(
          "not found package for version %s, please specify package path with '-p' instead",
          opt.ToVersion));
    }
    opt.NewPackagePath = pkg->URL;
  }
  // Handles a URL from the caller and one from the repository alike; the prefix also covers https.
  // The path is then replaced by the downloaded file's.
  if (opt.NewPackagePath.starts_with("http")) {
    opt.NewPackagePath = install::DownloadPkg(ctx, opt.NewPackagePath, false);
  }
  if (!file::IsExist(opt.NewPackagePath)) {
    throw base::Error(base::Sprintf("file not found: %s", opt.NewPackagePath));
  }
}

void MetaRecorder::parsePackage(const base::Context& ctx, const Option& opt) {
  if (opt.NewPackagePath.empty()) throw base::Error("parse package: empty package path");
  logger::Infof("parsing package from %s", opt.NewPackagePath);
  auto pkg = runWithCtx<install::InstallationPkg>(
      ctx, [path = opt.NewPackagePath, skip = opt.SkipValidateOption] {
        return install::ParseInstallationPkg(path, skip);
      });
  logger::Infof("kernel package name: %s", pkg.KernelPkgName);
  logger::Infof("package version: %s", pkg.VerCfg ? pkg.VerCfg->String() : "");
  // Taken only after parsing, so readers of the record aren't blocked while the package is read.
  std::unique_lock<std::shared_mutex> guard(lock_);
  NewPkg = std::make_shared<install::InstallationPkg>(pkg);
  const std::string commit = pkg.VerCfg ? pkg.VerCfg->CommitID : "";
  // Once a target is recorded, its commit ID ties the upgrade to that build: another package is
  // refused even if it carries the same version.
  if (NewVerCfg && NewVerCfg->CommitID != commit) {
    throw base::Error("package you specified is changed, please rollback first and upgrade again");
  }
  NewVerCfg = pkg.VerCfg;
}

// Needs parsePackage to have recorded the target version. The rolling rule holds even with
// SkipCheckVersion set, while the preview tests and checkVersionRules are skipped.
void MetaRecorder::checkVersion(const base::Context& ctx, const std::string& cluster,
                                clusterinfo::Instance& primary, const Option& opt) {
  logger::Infof("check db version");
  {
    std::unique_lock<std::shared_mutex> guard(lock_);
    // An old version already recorded is kept, so a resumed upgrade still compares with the
    // version it started from and not with what the metadata says now.
    if (!OldVerCfg) OldVerCfg = metadata::GetDBVersion(cluster);
  }
  dbversion::VersionCfg old_v, new_v;
  bool rolling = false;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    old_v = *OldVerCfg;
    if (!NewVerCfg) throw base::Error("the target package's version is not known");
    new_v = *NewVerCfg;
    rolling = IsRolling;
  }
  if (old_v.Vendor != "VyxDB") {
    logger::Warnf("zuvak is built for VyxDB, but current cluster is %s, maybe cannot work",
                  old_v.Vendor);
  }
  // Any difference in the number makes it a big upgrade: 92505 to 92506 is one, while two builds
  // that both carry 92506 are not.
  const bool big = old_v.Number != new_v.Number;
  if (big && rolling) {
    throw base::Error(
        base::Sprintf("not support upgrade to different number[%s->%s] in rolling upgrade",
                      old_v.Number, new_v.Number));
  }
  if (!opt.SkipCheckVersion && dbversion::IsPreviewVersion(old_v.Version)) {
    throw base::Error(base::Sprintf(PreviewText(true), old_v.Version));
  }
  logger::Infof("big upgrade: %t", big);
  logger::Infof("current version: %s, target version: %s", old_v.Version, new_v.Version);
  logger::Infof("current number: %s, target number: %s", old_v.Number, new_v.Number);
  if (opt.SkipCheckVersion) {
    logger::Infof("skip check version");
    return;
  }
  checkVersionRules(ctx, primary, old_v, new_v);
  logger::Infof("version is ok");
}

// Unpacks the SQL archive from the package, then builds one script for each of four actions and
// two database kinds, eight in all, plus the list of settings to delete. The record is set only
// once all of this has succeeded.
void MetaRecorder::prepareSQLAll(const base::Context& ctx, const std::string& upgrade_dir,
                                 const Option& opt) {
  std::shared_ptr<install::InstallationPkg> pkg;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    pkg = NewPkg;
  }
  if (!pkg || pkg->UpgradeSQLName.empty()) throw base::Error("not found upgrade_sql package");
  // The work runs on copies and hands back the result: a cancelled run touches no record.
  auto self = std::make_shared<MetaRecorder>();
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    // Only the two versions are copied because prepareSQL reads nothing else from its object. The
    // copy also has its own lock_.
    self->OldVerCfg = OldVerCfg;
    self->NewVerCfg = NewVerCfg;
  }
  SQLData data =
      runWithCtx<SQLData>(ctx, [self, pkg = *pkg, upgrade_dir, path = opt.NewPackagePath] {
        const std::string member = pkg.JoinPrefixDir(pkg.UpgradeSQLName);
        // Only the SQL archive is taken out of the package here; that archive is itself unpacked
        // further down.
        util::Untar(path, upgrade_dir, {member});
        const std::string sql_tar = base::path::Join(upgrade_dir, member);
        if (!file::IsExist(sql_tar)) throw base::Error("not found upgrade_sql package");
        const std::string folder = base::path::Join(upgrade_dir, "temp_sql");
        std::error_code ec;
        // Clears the scripts of an earlier run. The error code isn't examined, because mkdir fails
        // anyway if the folder is still there.
        std::filesystem::remove_all(folder, ec);
        if (::mkdir(folder.c_str(), 0700) != 0) throw file::PathError("mkdir", folder, errno);
        util::Untar(sql_tar, upgrade_dir);
        logger::Infof("extract %s successfully", pkg.UpgradeSQLName);
        const std::string root = base::path::Join(upgrade_dir, "upgrade_sql");
        for (const char* action : {"upgrade", "upgrade-post", "rollback", "rollback-post"}) {
          for (const char* kind : {"maindb", "otherdb"})
            self->prepareSQL(root, action, kind, folder);
        }
        const std::string del = base::path::Join(root, "set_guc", "delete_guc");
        SQLData out{folder, {}};
        try {
          out.DelGuc = parseDeleteGuc(del);
        } catch (...) {
          base::Wrap(base::Sprintf("parse delete guc from %s", del));
        }
        return out;
      });
  // The lock is taken just for the assignment, so the long extraction doesn't block others who
  // need the record.
  std::unique_lock<std::shared_mutex> guard(lock_);
  UpgradeSQLData = std::move(data);
}

// Writes header, catalogue files and COMMIT into temp_<action>_<kind>.sql. The old version's own
// number is never included, in either direction, since the running catalogue already has it.
void MetaRecorder::prepareSQL(const std::string& root, const std::string& action,
                              const std::string& kind, const std::string& folder) const {
  const std::string script =
      base::path::Join(folder, base::Sprintf("temp_%s_%s.sql", action, kind));
  file::WriteFile(script, "", 0666);
  // chmod sets the mode outright, whereas the mode given at creation is reduced by the process
  // umask.
  if (::chmod(script.c_str(), 0777) != 0) throw file::PathError("chmod", script, errno);
  logger::Debugf("generate %s", script);
  std::ofstream out(script, std::ios::binary | std::ios::trunc);
  // Flushed before the test, because a full disk may show only when the buffer is written out.
  out << kSQLHeader << std::flush;
  if (!out) throw base::Error(base::Sprintf("write sql header to %s: write error", script));
  std::optional<dbversion::VersionCfg> old_v, new_v;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    old_v = OldVerCfg;
    new_v = NewVerCfg;
  }
  const int64_t old_n = catalogueNumber(old_v, "invalid number in old version.cfg: %s");
  const int64_t new_n = catalogueNumber(new_v, "invalid number in new package's version.cfg: %s");
  int found = 0;
  auto append = [&](const std::string& path) {
    appendFile(out, script, path);
    found++;
  };
  if (action == "upgrade" || action == "upgrade-post") {
    // From 92503 to 92506 this tries 92504, 92505 and 92506 in rising order. Numbers without a
    // file are passed over, and equal versions give no step at all.
    for (int64_t n = old_n + 1; n <= new_n; n++) {
      const std::string path = catalogueFile(root, action, kind, n);
      if (file::IsExist(path)) append(path);
    }
  } else if (action == "rollback" || action == "rollback-post") {
    std::string held;
    // Undoes the steps in falling order, with one exception: from 92507 back to 92503 the files go
    // in as 92507, 92505, 92504 and then 92506, which is held until the loop ends.
    for (int64_t n = new_n; n > old_n; n--) {
      const std::string path = catalogueFile(root, action, kind, n);
      if (!file::IsExist(path)) continue;
      if (n == kHeldBackNumber) {
        held = path;
        continue;
      }
      append(path);
    }
    if (!held.empty()) append(held);
  }
  // Without any catalogue file the script keeps just its header, with no COMMIT, and a warning is
  // logged. That is the expected outcome when both numbers are equal.
  if (found > 0) {
    out << "\nCOMMIT;\n" << std::flush;
    if (!out) throw base::Error(base::Sprintf("write 'commit' sql to %s: write error", script));
    logger::Debugf("generate %s successfully", script);
  } else {
    logger::Warnf("no sql file found for %s %s", action, kind);
  }
}

}  // namespace zuvak::upgrade
