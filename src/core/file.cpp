/*
 * File access for the rest of the program, with failed system calls thrown as PathError carrying
 * the errno, which IsNotExist looks for along the chain. Files are read through OpenRegularFile,
 * which turns away directories, pipes and devices, and ReadChunks, which hands the bytes on to a
 * string, a digest or another descriptor. Save and the ReplaceWith functions fill a new file
 * beside the target, sync it and rename it over the target, so a reader finds the old content or
 * the new, while WriteFile and CopyFile truncate in place. CopyDir builds on these to copy a tree.
 */
#include "core/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>

#include "base/context.h"
#include "base/format.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/env.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/homedir.h"

namespace zuvak::file {
namespace {

constexpr size_t kChunk = 1024;

// Go prints system errors in lower case ("no such file or directory").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter changes: 'N' (78) becomes 'n' (110).
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Guards the map inside SaveLock, not the saves themselves: it is held for the lookup alone, so
// saves to different paths don't wait for each other.
std::mutex& SaveLocksMutex() {
  static std::mutex mu;
  return mu;
}

// One lock per path text, kept for the life of the process.
std::mutex& SaveLock(const std::string& path) {
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> guard(SaveLocksMutex());
  // A new path gets a null entry here, filled below. Entries are never erased, so the reference
  // returned stays good after the guard is gone.
  auto& lock = locks[path];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// Follows symbolic links at the last component, so a save replaces the link's target.
std::string ResolveLink(const std::string& path) {
  std::string p = path;
  // The limit ends a circle such as a -> b -> a, which then fails with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A name that doesn't exist is returned too, so saving through a dangling link creates the
    // file the link points to.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) throw PathError("readlink", p, errno);
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the link's own directory: /etc/app/conf holding "conf.1" leads
    // to /etc/app/conf.1.
    p = base::path::IsAbs(target) ? target : base::path::Join(base::path::Dir(p), target);
  }
  throw PathError("open", path, ELOOP);
}

std::string RandomDigits() { return std::to_string(base::RandomUint64() % 1000000000000ULL); }

// A new file beside `target` under a name nobody can guess or have planted; its path goes to `tmp`.
UniqueFd CreateBeside(const std::string& target, unsigned mode, std::string& tmp) {
  const std::string dir = base::path::Dir(target);
  UniqueFd fd;
  // Only a name already taken (EEXIST) leads to another try, and the 102nd such collision throws;
  // other errors throw at once. O_EXCL also refuses a symbolic link under that name.
  for (int tries = 0; !fd; ++tries) {
    tmp = base::path::Join(dir, "." + base::path::Base(target) + "." + RandomDigits() + ".tmp");
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && (errno != EEXIST || tries > 100)) throw PathError("open", target, errno);
  }
  return fd;
}

// A rename survives a crash for certain only once its directory is synced. Failures are passed
// over, as the new file already stands under its name.
void SyncDir(const std::string& dir) {
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) {
    ::fsync(dfd.get());
  }
}

// Writes a temporary file beside `target` and renames it over `target`.
void ReplaceFile(const std::string& target, std::string_view data, const struct stat* old) {
  std::string tmp;
  UniqueFd fd = CreateBeside(target, 0644, tmp);
  try {
    // Null means there was no file before: the new one then keeps 0644 less the process's mask.
    if (old != nullptr) {
      // Keep what the in-place rewrite used to keep: the mode, and the owner where allowed.
      if (::fchmod(fd.get(), old->st_mode & 07777) != 0) throw PathError("chmod", target, errno);
      if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
        // Changing the owner usually needs privilege; when it is refused, the save goes on and the
        // file belongs to the running user.
        [[maybe_unused]] int ignored = ::fchown(fd.get(), old->st_uid, old->st_gid);
      }
    }
    WriteFd(fd.get(), data, target);
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (::fsync(fd.get()) != 0) throw PathError("sync", target, errno);
    // release() gives the descriptor up first, so the destructor doesn't close the same number
    // again, even when close reports an error.
    if (::close(fd.release()) != 0) throw PathError("close", target, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw PathError("rename", target, errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    // The rename is the last step of the block, so on every failure that arrives here `target`
    // still has its old content.
    throw;
  }
  SyncDir(base::path::Dir(target));
}

// Calls `consume` with pieces of up to 64 KiB until end of file. Each view points into `buf` and
// holds only until the next read, so `consume` must use or copy it at once; an exception from it
// ends the reading.
template <class Fn>
void ReadChunks(int fd, const std::string& path, Fn&& consume) {
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PathError("read", path, errno);
    }
    if (n == 0) return;
    consume(std::string_view(buf, static_cast<size_t>(n)));
  }
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string DigestFile(const std::string& path, const EVP_MD* md) {
  UniqueFd fd = OpenRegularFile(path);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
    throw base::Error("digest init failed");
  ReadChunks(fd.get(), path, [&](std::string_view chunk) {
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
  });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string out;
  // `len` is what the digest really filled: 16 bytes for MD5, giving 32 hex digits, and 32 for
  // SHA-256, giving 64.
  base::AppendHex(out, std::string_view(reinterpret_cast<const char*>(digest), len));
  return out;
}

}  // namespace

PathError::PathError(std::string_view op, std::string_view path, int err)
    : base::Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err)),
      op_(op),
      path_(path),
      errno_(err) {}

// Wrapped errors count as well, but only a PathError is recognised: another error type with the
// same text gives false.
bool IsNotExist(const std::exception_ptr& e) {
  const auto* p = base::FindInChain<PathError>(e);
  return p != nullptr && p->Errno() == ENOENT;
}

std::string ReadContent(const std::string& path) {
  UniqueFd fd = OpenRegularFile(path);
  std::string out;
  ReadChunks(fd.get(), path, [&](std::string_view chunk) { out += chunk; });
  return out;
}

namespace {

// A directory reads as it always has; any other kind is refused by name.
void RefuseIrregular(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) throw PathError("read", path, EISDIR);
  throw base::Error(base::Sprintf("%s is not a regular file", path));
}

[[noreturn]] void RefuseSize(const std::string& path, size_t limit) {
  throw base::Error(base::Sprintf("%s is larger than %d bytes", path, limit));
}

}  // namespace

void CheckRegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw PathError("stat", path, errno);
  RefuseIrregular(path, st);
}

// Unlike CheckRegularFile, lets an empty path and one that stat cannot reach pass; their error is
// left to whoever opens the file.
void RefuseIrregularFile(const std::string& path) {
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) RefuseIrregular(path, st);
}

UniqueFd OpenRegularFile(const std::string& path) {
  // Looked at before the open: opening a pipe waits for a writer, and opening a device may act.
  struct stat st;
  // A failed stat is not reported here, so a missing file shows up as the "open" error below.
  if (::stat(path.c_str(), &st) == 0) RefuseIrregular(path, st);
  // Non-blocking, for a pipe put in the file's place since.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) throw PathError("open", path, errno);
  // The second look is at the descriptor itself, since the path may have come to name something
  // else after the first.
  if (::fstat(fd.get(), &st) != 0) throw PathError("stat", path, errno);
  RefuseIrregular(path, st);
  // Only O_NONBLOCK is taken away and the other flags stay, so callers get a descriptor with
  // ordinary blocking reads.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw PathError("fcntl", path, errno);
  }
  return fd;
}

std::string ReadRegularFile(const std::string& path, size_t limit) {
  UniqueFd fd = OpenRegularFile(path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw PathError("stat", path, errno);
  // Refuses by size before anything is read; a file of exactly `limit` bytes passes.
  if (static_cast<uint64_t>(st.st_size) > limit) RefuseSize(path, limit);
  std::string out;
  // The file may grow while it is read.
  ReadChunks(fd.get(), path, [&](std::string_view chunk) {
    // Checked before the append, so `out` never exceeds the limit: with a limit of 100 and 90
    // bytes held, a piece of 10 fits and one of 11 throws.
    if (out.size() + chunk.size() > limit) RefuseSize(path, limit);
    out += chunk;
  });
  return out;
}

// Since stat follows links, a dangling link counts as missing, and so does a path that can't be
// examined.
bool IsExist(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Everything but a directory counts, pipes and devices included; CheckRegularFile is the strict
// test.
bool IsFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ExpandHomeDir(const std::string& path) {
  if (path == "~") return homedir::HomeDir();
  // "~/conf" loses its first two characters and is joined to the home directory; "~name/conf"
  // comes back unchanged.
  if (path.starts_with("~/")) return base::path::Join(homedir::HomeDir(), path.substr(2));
  return path;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw PathError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must start at zero.
  errno = 0;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) throw PathError("readdirent", dir, errno);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

void CreateDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  if (errno != ENOENT) throw PathError("stat", dir, errno);
  MkdirAll(dir, 0750);
}

void MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw PathError("mkdir", dir, ENOTDIR);
  }
  // Every missing parent first.
  const std::string clean = base::path::Clean(dir);
  // Stops at each slash and at the end: "/a/b" makes "/a" at pos 2 and "/a/b" at pos 4. Starting
  // at 1 skips the root's slash.
  for (size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    const std::string part = clean.substr(0, pos);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    // Kept because the stat below may overwrite errno. An EEXIST that turns out to be a directory
    // is success, so two processes can build the same tree at once.
    const int err = errno;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      throw PathError("mkdir", part, ENOTDIR);
    }
    throw PathError("mkdir", part, err);
  }
}

void Save(const std::string& path, std::string_view data) {
  // The lock goes by the path text as given, before links are resolved, and works within this
  // process only.
  std::lock_guard<std::mutex> guard(SaveLock(path));
  struct stat st;
  // stat follows links, so the mode and owner handed to ReplaceFile are those of the file that
  // ResolveLink finds, not of the link.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw PathError("stat", path, errno);
    ReplaceFile(ResolveLink(path), data, nullptr);
    return;
  }
  if (S_ISDIR(st.st_mode)) throw base::Error(base::Sprintf("%s is directory", path));
  ReplaceFile(ResolveLink(path), data, &st);
}

std::string CalcMD5(const std::string& path) { return DigestFile(path, EVP_md5()); }

// `mode` counts only when the file is created, and less the process's mask; an existing file keeps
// its own.
void WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) throw PathError("open", path, errno);
  WriteFd(out.get(), data, path);
  // Some file systems report a failed write only at close, so the result is checked instead of
  // being left to the destructor.
  if (::close(out.release()) != 0) throw PathError("close", path, errno);
}

void CopyFile(const std::string& src, const std::string& dst, unsigned mode) {
  // Opened before `dst` is truncated, so a missing or refused source leaves the destination as it
  // was.
  UniqueFd in = OpenRegularFile(src);
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) throw PathError("open", dst, errno);
  ReadChunks(in.get(), src, [&](std::string_view chunk) { WriteFd(out.get(), chunk, dst); });
  if (::close(out.release()) != 0) throw PathError("close", dst, errno);
}

namespace {

// Fills a new file beside `target` (made with `mode` less the process's mask) through `fill`, syncs
// it and renames it over `target`; the new file goes again on failure.
template <class Fill>
void ReplaceBeside(const std::string& target, unsigned mode, Fill&& fill) {
  std::string tmp;
  UniqueFd out = CreateBeside(target, mode, tmp);
  try {
    fill(out.get(), tmp);
    if (::fsync(out.get()) != 0) throw PathError("sync", tmp, errno);
    if (::close(out.release()) != 0) throw PathError("close", tmp, errno);
    // Replaces the name itself: where `target` is a symbolic link, the link gives way to the new
    // file, while Save resolves it first.
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw PathError("rename", tmp, errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  SyncDir(base::path::Dir(target));
}

}  // namespace

void ReplaceWithCopy(const std::string& src, const std::string& target, unsigned mode) {
  UniqueFd in = OpenRegularFile(src);
  ReplaceBeside(target, mode, [&](int out, const std::string& tmp) {
    // The mode of a new file passes the process's mask; `mode` is wanted as it is.
    if (::fchmod(out, mode) != 0) throw PathError("chmod", tmp, errno);
    ReadChunks(in.get(), src, [&](std::string_view chunk) { WriteFd(out, chunk, tmp); });
  });
}

void ReplaceWithData(const std::string& target, std::string_view data, unsigned mode) {
  // Without a chmod the process's mask applies, unlike in ReplaceWithCopy: 0666 under a mask of
  // 022 becomes 0644.
  ReplaceBeside(target, mode, [&](int out, const std::string& tmp) { WriteFd(out, data, tmp); });
}

bool IsSub(std::string_view parent, std::string_view other) {
  if (parent.empty() || other.empty()) return false;
  const std::string p = base::path::Clean(parent);
  const std::string o = base::path::Clean(other);
  // A path counts as inside itself. The added slash keeps "/database" from passing as part of
  // "/data", while "/data/x" does.
  return o == p || o.starts_with(p + "/");
}

std::string TempDir() {
  std::string pattern = base::path::Join(env::TempDir(), "zuvak_tmp_XXXXXX");
  // mkdtemp writes the chosen name over the X's in `pattern` and creates the directory with mode
  // 0700. Removing it is up to the caller.
  if (::mkdtemp(pattern.data()) == nullptr) throw PathError("mkdtemp", pattern, errno);
  return pattern;
}

std::exception_ptr FlushStdout() {
  int err = 0;
  errno = 0;
  // std::cout goes first, because its output may pass through the stdout buffer that fflush
  // empties next. The first errno found is the one reported.
  if (!std::cout.flush()) err = errno;
  if (std::fflush(stdout) != 0 && err == 0) err = errno;
  // The stream states also show a write that failed earlier; its errno is gone by now, so EIO
  // stands in.
  if (std::cout && std::ferror(stdout) == 0) return nullptr;
  return std::make_exception_ptr(PathError("write", "/dev/stdout", err != 0 ? err : EIO));
}

void WriteFd(int fd, std::string_view data, const std::string& path) {
  if (const int err = WriteAll(fd, data)) throw PathError("write", path, err);
}

void CopyIO(std::istream& reader, std::ostream& writer) {
  char buf[kChunk];
  while (true) {
    reader.read(buf, sizeof(buf));
    // The last read comes up short and sets the fail bit, so the count decides, not the stream
    // state: 2500 bytes arrive as 1024, 1024 and 452, then 0 ends the loop.
    const std::streamsize n = reader.gcount();
    if (reader.bad()) throw base::Error("read failed");
    if (n == 0) return;
    if (!writer.write(buf, n)) throw base::Error("write failed");
  }
}

RemoveOnExit::~RemoveOnExit() {
  // With an error code remove_all reports failures there instead of throwing them out of the
  // destructor. An empty path means nothing to remove.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace zuvak::file

namespace zuvak::util {

std::string CalcFileSha256(const std::string& path) { return file::DigestFile(path, EVP_sha256()); }

void CopyDir(const base::Context& ctx, const std::string& src, const std::string& dst,
             const std::vector<std::string>& skip, size_t limit) {
  std::vector<std::string> names;
  try {
    names = file::ListDir(src);
  } catch (const std::exception& e) {
    std::throw_with_nested(base::Error(base::Sprintf("failed to read dir %q, %s", src, e.what())));
  }
  try {
    // Private until the caller gives it another mode: the trees copied are metadata.
    file::MkdirAll(dst, 0700);
  } catch (const std::exception& e) {
    std::throw_with_nested(
        base::Error(base::Sprintf("failed to create dir %q, %s", dst, e.what())));
  }
  for (const auto& name : names) {
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    // Asked before each entry that isn't skipped, so cancelling stops the copy between files and
    // leaves what is already there.
    ctx.ThrowIfDone();
    const std::string from = base::path::Join(src, name), to = base::path::Join(dst, name);
    struct stat st, own;
    if (::stat(from.c_str(), &st) != 0) throw file::PathError("stat", from, errno);
    // The entry's own type decides: a link to a directory is copied as a file, and refused.
    if (::lstat(from.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
      // The skip list holds for the top level only: with "log" in it, src/log is left out but
      // src/a/log is copied.
      CopyDir(ctx, from, to, {}, limit);
      // Set after the content is in: a mode without write permission, such as 0500, would
      // otherwise keep an ordinary user from filling the directory.
      if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw file::PathError("chmod", to, errno);
    } else {
      // Read whole and bounded: a pipe or a device among the files is refused, never waited on
      // or drained.
      file::WriteFile(to, file::ReadRegularFile(from, limit), st.st_mode & 07777);
    }
  }
}

}  // namespace zuvak::util
