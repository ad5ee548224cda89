/*
 * Upgrades the installed program and looks up the latest released version. Upgrade takes a package
 * from a local path or a release server, unpacks it in a temporary directory and copies the
 * program over the one beside the running executable. GetLatestVersion asks a server and remembers
 * the answer, or a failed request, in a cache file that serves later calls for about a day. Both
 * build on ReleaseEndpoints, where an empty host yields an empty base that they test before a
 * request.
 */
#include "commands/self/self.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "core/archive.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/version.h"
#include "http/download.h"
#include "http/httpcli.h"
#include "remote/platform/repo.h"
#include "topology/metadata.h"

#ifndef ZUVAK_RELEASE_DOWNLOAD_HOST
// Used only when the build does not define the host itself; the same goes for the two defaults
// that follow.
#define ZUVAK_RELEASE_DOWNLOAD_HOST ""
#endif
#ifndef ZUVAK_RELEASE_STORAGE_HOST
#define ZUVAK_RELEASE_STORAGE_HOST ""
#endif
#ifndef ZUVAK_RELEASE_REPOSITORY_HOST
#define ZUVAK_RELEASE_REPOSITORY_HOST ""
#endif

namespace zuvak::self {

namespace {

using i18n::T;

// Marks a remembered failure in the cache file. GetLatestVersion throws an entry that begins with
// it and does not parse it as a version.
constexpr const char* kNetworkError = "network-error";
// The names Upgrade accepts for Server besides an empty one. PackageBase gives each its base, so a
// new name needs a branch there too.
constexpr const char* kSourceServers[] = {"oss", "nexus"};

std::string CacheFile() { return base::path::Join(metadata::BinaryDir(), "latest_version"); }

// An empty host stays empty, without the path, so callers can tell that there is no server.
// Otherwise a trailing slash is dropped first: "h/" and "/zuvak" give "h/zuvak".
std::string Base(const std::string& host, std::string_view path) {
  return host.empty() ? std::string() : std::string(base::TrimRight(host, "/")) + std::string(path);
}
std::string DownloadBase() { return Base(ReleaseEndpoints().download, "/zuvak"); }
std::string StorageBase() { return Base(ReleaseEndpoints().storage, "/zuvak"); }
std::string RepositoryBase() {
  return Base(ReleaseEndpoints().repository, "/repository/tools/zuvak");
}

// The spelling of the architecture in package names.
std::string PackageArch() {
  const std::string arch = version::Arch();
  if (arch == "amd64") return "x86_64";
  if (arch == "arm64") return "aarch64";
  return arch;
}

// A named server wins over the default choice. For nexus, Dev makes no difference; oss takes
// development packages from storage and releases from download. With no server named, development
// packages come from the repository and releases from download.
std::string PackageBase(const UpgradeOption& option) {
  if (option.Server == "nexus") return RepositoryBase();
  if (option.Server == "oss") return option.Dev ? StorageBase() : DownloadBase();
  return option.Dev ? RepositoryBase() : DownloadBase();
}

std::string DefaultExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) throw file::PathError("readlink", "/proc/self/exe", errno);
  // readlink returns the length and adds no terminating zero, so the buffer is cut to that length;
  // otherwise the path would carry the unused zero bytes.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Removes a directory tree on every way out.
struct TempTree {
  std::string path;
  ~TempTree() {
    // The error_code overload reports a file system error here and does not throw it, since an
    // exception leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

// Returns a reference to one static object. The base functions read it on each call, so a changed
// host takes effect at once.
Endpoints& ReleaseEndpoints() {
  static Endpoints endpoints{ZUVAK_RELEASE_DOWNLOAD_HOST, ZUVAK_RELEASE_STORAGE_HOST,
                             ZUVAK_RELEASE_REPOSITORY_HOST};
  return endpoints;
}

std::function<std::string()> ExecutablePath = DefaultExecutablePath;

// Expects two lines, the version or failure text and then the local time of writing. An empty
// result means that nothing usable is stored. A wrong number of lines, an invalid time or old age
// also deletes the file, while a failed read leaves it in place.
std::string getCachedLatestVersion() {
  const std::string path = CacheFile();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string content;
  try {
    content = file::ReadContent(path);
  } catch (const std::exception& e) {
    logger::Debugf("failed to read latest_version content: %s", e.what());
    return "";
  }
  const auto parts = base::Split(content, "\n");
  if (parts.size() != 2) {
    ::unlink(path.c_str());
    return "";
  }
  base::Time written;
  try {
    written = base::ParseTimeLocal(base::kDateTimeT, parts[1]);
  } catch (const std::exception& e) {
    ::unlink(path.c_str());
    logger::Debugf("invalid time string in latest_version file: %s", e.what());
    return "";
  }
  // An age of 86400 seconds gives 24 and is still accepted; 90000 seconds gives 25 and drops the
  // entry.
  if (base::Time::Now().Sub(written).Seconds() / 3600 > 24) {
    ::unlink(path.c_str());
    logger::Debugf("outdated latest data: %s %s", parts[0], parts[1]);
    return "";
  }
  return std::string(base::TrimSpace(parts[0]));
}

// Failures are only logged, because without the file the next lookup simply asks the server. The
// text must be a single line: a newline inside it would make three parts, and
// getCachedLatestVersion would discard the entry.
void cacheLatestVersion(const std::string& text) {
  const std::string path = CacheFile();
  const std::string data = text + "\n" + base::Time::Now().Format(base::kDateTimeT);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    logger::Debugf("failed to create file %s: %s", path,
                   file::PathError("open", path, errno).what());
    return;
  }
  if (WriteAll(fd.get(), data) != 0) logger::Debugf("failed to write file %s", path);
}

// Makes the same choice of base as GetLatestVersion, so the two must change together. The cache is
// not consulted, so true does not mean that a request will follow.
bool LatestVersionMayRequest() {
  return !(platform::IsNexusSourceServer() ? RepositoryBase() : DownloadBase()).empty();
}

std::optional<semver::Version> GetLatestVersion() {
  const std::string cached = getCachedLatestVersion();
  if (!cached.empty()) {
    // A remembered failure is thrown again without a new request until the entry expires.
    if (cached.starts_with(kNetworkError)) throw base::Error(cached);
    return semver::NewVersion(cached);
  }
  const std::string base = platform::IsNexusSourceServer() ? RepositoryBase() : DownloadBase();
  if (base.empty()) {
    logger::Debug("no release endpoint in this build");
    return std::nullopt;
  }
  const std::string url = base + "/latest/version";
  std::unique_ptr<httpcli::Response> resp;
  try {
    // The one-second limit keeps an unreachable server from holding up the caller for long, and
    // the cached failure spares later calls the same wait.
    resp = httpcli::Get(base::Context::Background(), url, std::chrono::seconds(1));
  } catch (const base::WrappedError& e) {
    cacheLatestVersion(base::Sprintf("%s:%s", kNetworkError, base::ErrorText(e.Cause())));
    throw;
  }
  // An error page is no version: it is remembered like any other failed lookup.
  if (resp->StatusCode() != 200) {
    cacheLatestVersion(base::Sprintf("%s:%s", kNetworkError, resp->Status()));
    throw base::Error(resp->Status());
  }
  const std::string text(base::TrimSpace(resp->ReadAll()));
  // Nothing is cached for an empty answer, so the next call asks again.
  if (text.empty()) {
    logger::Debug("got empty latest version after request");
    return std::nullopt;
  }
  cacheLatestVersion(text);
  return semver::NewVersion(text);
}

// Version "v1.2.3" and "1.2.3" both end in "v1.2.3/zuvak_1.2.3_linux_x86_64.tar.gz" on amd64.
// Without a version the directory is "dev" or "latest" and the file name carries no number. The
// base must not be empty; Upgrade checks that beforehand.
std::string GetPackageURL(const UpgradeOption& option) {
  const std::string base = PackageBase(option);
  std::string dir, file;
  if (!option.Version.empty()) {
    const std::string v(base::TrimPrefix(option.Version, "v"));
    dir = "v" + v;
    file = base::Sprintf("zuvak_%s_%s_%s.tar.gz", v, "linux", PackageArch());
  } else {
    dir = option.Dev ? "dev" : "latest";
    file = base::Sprintf("zuvak_%s_%s.tar.gz", "linux", PackageArch());
  }
  const auto& v = version::Current();
  logger::Infof(T("current version: %s, target version: %s"),
                base::Sprintf("%s.%s.%s %s", v.major, v.minor, v.patch, v.channel), dir);
  return base::Sprintf("%s/%s/%s", base, dir, file);
}

std::string downloadPackge(const base::Context& ctx, const std::string& url,
                           const std::string& dir) {
  logger::Infof(T("download package from %s"), url);
  const std::string path = base::path::Join(dir, base::path::Base(httpcli::URLPath(url)));
  util::DownloadFile(ctx, url, path);
  return path;
}

void Upgrade(const base::Context& ctx, const UpgradeOption& option) {
  if (option.Dev) {
    logger::Warn(
        T("The target version is a development version. Do not use it in the production "
          "environment"));
  }
  // Comes before the temporary directory and any request. An empty Server is allowed and leaves
  // the choice to PackageBase.
  if (!option.Server.empty() && std::find(std::begin(kSourceServers), std::end(kSourceServers),
                                          option.Server) == std::end(kSourceServers)) {
    throw base::Error(base::Sprintf("unknown source server: %q", option.Server));
  }
  // Holds both the download and the unpacked program. It is created ahead of the steps that can
  // throw, so its destructor clears up after a failure as well as after success.
  const TempTree tmp{file::TempDir()};
  logger::Debugf("make temp dir: %s", tmp.path);

  std::string package = option.LocalPath;
  if (!package.empty()) {
    logger::Infof(T("use local package to upgrade: %s"), package);
    if (!file::IsExist(package)) throw errx::ErrFileNotExist.WithArgs(package);
    file::RefuseIrregularFile(package);
  } else {
    if (PackageBase(option).empty()) {
      throw base::Error("this build names no release endpoint: upgrade from a local package");
    }
    const std::string url = GetPackageURL(option);
    package = downloadPackge(ctx, url, tmp.path);
    // A release package is used only when its SHA-256 matches the digest published beside it.
    util::VerifyPublishedSha256(ctx, url, package, true);
  }

  util::Untar(package, tmp.path, {"zuvak"});
  const std::string fresh = base::path::Join(tmp.path, "zuvak");
  // An empty member would leave no program to run, nor one to upgrade with again.
  struct stat st {};
  // lstat does not follow symbolic links, so a link named zuvak is refused here like a missing or
  // empty file.
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    throw base::Error(
        base::Sprintf("package %s holds no zuvak program (empty or not a regular file)", package));
  }
  // The directory is that of the running executable but the file name is fixed: a program started
  // as "bin/other" has "bin/zuvak" replaced.
  const std::string target = base::path::Join(base::path::Dir(ExecutablePath()), "zuvak");
  replaceBinary(fresh, target);
  logger::Info(T("upgrade zuvak successfully"));
}

// The target must already exist, because its permission bits are read from it: one with 0755 keeps
// 0755 whatever the package says. The 0777 mask leaves out the set-user-ID, set-group-ID and
// sticky bits.
void replaceBinary(const std::string& new_file, const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) throw file::PathError("stat", target, errno);
  logger::Debugf("copy %s to %s", new_file, target);
  // The target's bits as they were, not the package's.
  file::ReplaceWithCopy(new_file, target, st.st_mode & 0777);
}

}  // namespace zuvak::self
