// Keeps zuvak itself up to date: the lookup of the latest release (at most once a day, cached in
// the metadata home) and the replacement of the program's executable from a release package.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "core/semver.h"

namespace zuvak::self {

// Filled from the flags of `self upgrade`.
struct UpgradeOption {
  bool Dev = false;       // take development builds
  std::string Server;     // empty, "oss" or "nexus"
  std::string LocalPath;  // a local release package; the downloaded one when empty
  std::string Version;    // empty for the latest
};

// Scheme and address ("https://host[:port]") of each release endpoint, set by the build
// (ZUVAK_RELEASE_*_HOST) and replaced by tests. Empty when the build names none: the lookup then
// finds nothing and an upgrade needs a local package.
struct Endpoints {
  std::string download;    // public download endpoint, under /zuvak
  std::string storage;     // object storage behind it (development builds), under /zuvak
  std::string repository;  // internal repository, under /repository/tools/zuvak
};
Endpoints& ReleaseEndpoints();

// The path of the running program (/proc/self/exe); tests point it at a copy.
extern std::function<std::string()> ExecutablePath;

// The latest release, from the day-long cache or the endpoint (1 s time-out); none when the
// endpoint answers nothing. A failed lookup throws and is remembered for a day, so the next runs
// throw the remembered text without asking.
std::optional<semver::Version> GetLatestVersion();

// Whether GetLatestVersion may ask the network: the build (or the run) names a release endpoint.
// Without one it only reads the cached answer.
bool LatestVersionMayRequest();

// The cached entry, or "" when there is none that is usable (a malformed or outdated cache file is
// deleted).
std::string getCachedLatestVersion();
// Writes `text` and the local time into the cache file; failures are only logged.
void cacheLatestVersion(const std::string& text);

// The package URL for `option`: base/latest|dev|v<version>/zuvak_[<version>_]linux_<arch>.tar.gz.
std::string GetPackageURL(const UpgradeOption& option);

// Downloads `url` into `dir` under the last element of its path; returns the file's path.
std::string downloadPackge(const base::Context& ctx, const std::string& url,
                           const std::string& dir);

// Replaces the file zuvak beside the running program with the one in the package (downloaded and
// checked against its published SHA-256 digest, or given as LocalPath).
void Upgrade(const base::Context& ctx, const UpgradeOption& option);

// Puts `new_file` in place of `target`, keeping the target's permission bits: the copy is written
// beside the target and renamed over it, so the target is either untouched or replaced whole. A
// missing target fails with nothing written.
void replaceBinary(const std::string& new_file, const std::string& target);

}  // namespace zuvak::self
