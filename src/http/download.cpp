/*
 * Fetches a file over HTTP into a partial file beside its destination, renames it when complete,
 * and checks finished files against published digests. Download and checks share one guard that
 * deletes its file unless told to keep it, so an exception at any step cleans up by itself.
 * DownloadVerifiedFile runs them in order, each step starting only if the one before did not
 * throw.
 */
#include "http/download.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <memory>
#include <string>

#include "base/errors.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/progress/progressbar.h"
#include "cli/progress/stream.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "http/httpcli.h"

namespace zuvak::util {

namespace {

// Removes the partial file on every way out but the successful one.
struct PartFile {
  // Also used for a finished download while its digest is being checked.
  std::string path;
  bool keep = false;
  ~PartFile() {
    if (!keep) ::unlink(path.c_str());
  }
};

std::string PathErrorText(const char* op, const std::string& path, int err) {
  return file::PathError(op, path, err).what();
}

}  // namespace

void DownloadFile(const base::Context& ctx, const std::string& url, const std::string& dest) {
  std::string url_path;
  try {
    // Parsed before anything on disk is touched, so a malformed URL leaves an existing dest alone.
    url_path = httpcli::URLPath(url);
  } catch (const std::exception&) {
    throw errx::ErrInvalidURL.WithArgs(url);
  }

  const std::string part = dest + ".part";
  // O_TRUNC discards what an interrupted run may have left under the same name.
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw errx::ErrCreateFile.WithArgs(dest, PathErrorText("open", part, errno));
  PartFile guard{part};
  // The old file goes now, as a truncation would take it: a failed download leaves none.
  if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
    throw errx::ErrCreateFile.WithArgs(dest, PathErrorText("remove", dest, errno));
  }

  const std::string name = base::path::Base(url_path);
  logger::Infof(i18n::T("downloading %s ..."), name);

  std::unique_ptr<httpcli::Response> resp;
  try {
    resp = httpcli::Get(ctx, url, consts::CmdExecuteTimeout);
  } catch (...) {
    throw errx::ErrHTTPRequest.WithArgs(url, base::ErrorText(std::current_exception()));
  }
  // The guard removes the empty partial file on this way out.
  if (resp->StatusCode() != 200) throw errx::ErrHTTPRequest.WithArgs(url, resp->Status());

  std::unique_ptr<progressbar::Reader> bar;
  std::istream* body = &resp->Body();
  if (progressbar::IsEnableProgressBar()) {
    // Reads now pass through the bar, which counts them. The length is -1 when the server gave
    // none that could be used.
    bar = progressbar::NewProxyReader(name, resp->Body(), resp->ContentLength());
    body = bar.get();
  }
  char buf[64 * 1024];
  // peek waits for the next bytes; readsome then takes what has arrived, so the file grows as
  // the body comes in.
  while (body->peek() != std::char_traits<char>::eof()) {
    // Takes at most 64 KiB a round; a larger backlog is picked up by the next one.
    const std::streamsize n = body->readsome(buf, sizeof(buf));
    if (const int err = WriteAll(fd.get(), std::string_view(buf, static_cast<size_t>(n)))) {
      throw errx::ErrHTTPBody.WithArgs(PathErrorText("write", part, err));
    }
  }
  if (bar) bar->Close();
  // The stream ends the same way for a complete body and a broken one, so this check must come
  // before the rename or a cut-off file would pass as whole.
  if (const auto err = resp->BodyErr()) throw errx::ErrHTTPBody.WithArgs(base::ErrorText(err));
  // release stops the descriptor's owner from closing it a second time. The result matters because
  // some file systems report a failed write only at close.
  if (::close(fd.release()) != 0) {
    throw errx::ErrHTTPBody.WithArgs(PathErrorText("close", part, errno));
  }
  // Both names lie in the same directory, so the rename replaces dest in one step.
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    throw errx::ErrCreateFile.WithArgs(dest, PathErrorText("rename", part, errno));
  }
  guard.keep = true;
  logger::Info(i18n::T("download successfully"));
}

void VerifyPublishedSha256(const base::Context& ctx, const std::string& url,
                           const std::string& path, bool required) {
  // The file goes unless it is proven to be the published one (or none is published).
  PartFile guard{path};
  const std::string digest_url = url + ".sha256";
  std::unique_ptr<httpcli::Response> resp;
  try {
    resp = httpcli::Get(ctx, digest_url, consts::CmdExecuteTimeout);
  } catch (...) {
    throw errx::ErrHTTPRequest.WithArgs(digest_url, base::ErrorText(std::current_exception()));
  }
  // Only 404 counts as "none published"; an answer such as 403 or 500 falls through to the error
  // below.
  if (resp->StatusCode() == 404 && !required) {
    logger::Infof(i18n::T("%s publishes no SHA-256 digest, %s is not checked"), url, path);
    guard.keep = true;
    return;
  }
  if (resp->StatusCode() != 200) throw errx::ErrHTTPRequest.WithArgs(digest_url, resp->Status());
  std::string body;
  try {
    body = resp->ReadAll();
  } catch (...) {
    throw errx::ErrHTTPBody.WithArgs(base::ErrorText(std::current_exception()));
  }
  // Taking the first word accepts both a bare digest and the "digest  filename" form. Lower-casing
  // it lets a digest published in capitals match.
  const auto words = base::Fields(body);
  const std::string want = words.empty() ? std::string() : base::ToLower(words[0]);
  const std::string got = util::CalcFileSha256(path);
  logger::Debugf("sha256 of %s: %s, published: %s", path, got, want);
  // An empty body leaves want empty, which no digest equals, so it fails here and the file is
  // removed.
  if (got != want) {
    throw base::Error(base::Sprintf("the SHA-256 digest of %s is %s, but %s publishes %q", path,
                                    got, digest_url, want));
  }
  guard.keep = true;
}

void VerifyCatalogueMD5(const std::string& url, const std::string& path, const std::string& md5) {
  PartFile guard{path};
  // If the digest cannot be computed and this throws, the guard removes the file as for a
  // mismatch.
  const std::string got = file::CalcMD5(path);
  logger::Debugf("md5 of %s: %s, catalogue: %s", path, got, md5);
  if (got != md5) {
    throw base::Error(
        base::Sprintf(i18n::T("md5 of package %s is %s, the repository lists %s"), url, got, md5));
  }
  guard.keep = true;
}

void DownloadVerifiedFile(const base::Context& ctx, const std::string& url, const std::string& dest,
                          const std::string& md5) {
  DownloadFile(ctx, url, dest);
  VerifyPublishedSha256(ctx, url, dest, false);
  // Runs even when the server published no SHA-256 digest, so the catalogue's value may be the one
  // check made.
  if (!md5.empty()) VerifyCatalogueMD5(url, dest, md5);
}

}  // namespace zuvak::util
