// File downloads over HTTP with a progress bar, a coded error per failure and cancellation by
// the command's context.
#pragma once

#include <string>

#include "base/context.h"

namespace zuvak::util {

// Downloads `url` into `dest`, bounded by the command time-out. The bytes go to "<dest>.part",
// renamed to `dest` once complete; an existing `dest` is replaced. On any failure neither file
// is left. Throws errx::Errx: 4008 for a URL that does not parse, 50203 when the file cannot be
// written, 50601 when the request fails or answers other than 200, 50602 when the body fails
// (the time-out and a cancelled context included).
void DownloadFile(const base::Context& ctx, const std::string& url, const std::string& dest);

// Checks the downloaded `path` against the SHA-256 digest the server publishes beside `url` as
// "<url>.sha256" (first field, hexadecimal). A digest that differs removes `path` and throws. A
// server that answers 404 publishes none: with `required` that is an error (errx 50601), without
// it the file is accepted and that is logged. Any other failed lookup is an error.
void VerifyPublishedSha256(const base::Context& ctx, const std::string& url,
                           const std::string& path, bool required);

// DownloadFile, then VerifyPublishedSha256 without requiring a digest, then, where the
// catalogue lists one (`md5` not empty), the file's MD5 against it: for packages and plugin
// archives fetched from a catalogue address. A file that fails a check is removed before the
// error is thrown.
void DownloadVerifiedFile(const base::Context& ctx, const std::string& url, const std::string& dest,
                          const std::string& md5 = "");

// Throws, removing `path`, unless its MD5 is `md5` (compared as written in the catalogue).
void VerifyCatalogueMD5(const std::string& url, const std::string& path, const std::string& md5);

}  // namespace zuvak::util
