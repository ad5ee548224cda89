/*
 * Maps a package URL to a file in the cache, reusing a copy that passes the size and checksum
 * tests and otherwise downloading to that same path. While the download runs, exit-signal triggers
 * stand ready to delete the target and its ".part" file; they are taken off again when the
 * function leaves, by return or by exception.
 */
#include "deploy/pkg_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/signals.h"
#include "http/download.h"
#include "http/httpcli.h"
#include "topology/metadata.h"

namespace zuvak::install {
namespace {

// Smaller cached files are taken for the remains of a broken download.
constexpr off_t kMinCachedSize = 10000000;

}  // namespace

std::string DownloadPkg(const base::Context& ctx, const std::string& url, bool no_cache,
                        const std::string& md5) {
  std::string url_path;
  try {
    url_path = httpcli::URLPath(url);
  } catch (const std::exception&) {
    throw errx::ErrInvalidURL.WithArgs(url);
  }
  const auto [cache, exists] = metadata::GetCache(base::path::Base(url_path));
  if (!no_cache && exists) {
    struct stat st {};
    if (::stat(cache.c_str(), &st) != 0) throw file::PathError("stat", cache, errno);
    // The size is tested first, so a short file is refused without being hashed. With an empty
    // `md5` the size alone decides: 9,999,999 bytes are refused, 10,000,000 accepted.
    if (st.st_size < kMinCachedSize || (!md5.empty() && file::CalcMD5(cache) != md5)) {
      logger::Infof("bad local cache, try download again");
    } else {
      logger::Infof("use cache %s", cache);
      return cache;
    }
  }
  // Registered for the download only, whichever way it ends.
  struct Triggers {
    signal::Trigger trigger;
    ~Triggers() {
      for (int sig : signal::ExitSignals) signal::RemoveSignalTrigger(sig, trigger);
    }
  } triggers{signal::NewTrigger([path = cache] {
    ::unlink(path.c_str());
    ::unlink((path + ".part").c_str());
  })};
  for (int sig : signal::ExitSignals) signal::RegisterSignalTrigger(sig, triggers.trigger);
  util::DownloadVerifiedFile(ctx, url, cache, md5);
  return cache;
}

}  // namespace zuvak::install
