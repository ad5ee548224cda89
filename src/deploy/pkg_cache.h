// The package cache of the metadata home: a package URL becomes a local file, downloaded (and
// checked against the checksum the server publishes beside it) unless a whole cached copy exists.
#pragma once

#include <string>

#include "base/context.h"

namespace zuvak::install {

// The cache path of the URL's last path element. A cached file of at least ten million bytes (and
// of MD5 `md5`, the catalogue's, when given) is used unless `no_cache`; a download is checked
// against `md5` too. An interrupted or refused download leaves no file behind. Throws 4008 for a
// URL that does not parse and the download's errors.
std::string DownloadPkg(const base::Context& ctx, const std::string& url, bool no_cache,
                        const std::string& md5 = "");

}  // namespace zuvak::install
