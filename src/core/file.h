// File-system operations on the machine where zuvak runs: reading, saving (atomically, one
// writer per path), directories, digests, copies and temporary directories.
#pragma once

#include <exception>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "core/fd.h"

namespace zuvak::file {

// A failed system call on a path, printed like "open /x/y: no such file or directory".
class PathError : public base::Error {
 public:
  PathError(std::string_view op, std::string_view path, int err);
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// Whether the chain of `e` holds a PathError for a missing file.
bool IsNotExist(const std::exception_ptr& e);

// The whole of a regular file, opened as OpenRegularFile does. Throws PathError.
std::string ReadContent(const std::string& path);
// What ReadRegularFile takes of a topology or a record of the metadata home.
inline constexpr size_t kMaxConfigFileSize = 16 * 1024 * 1024;
// The whole of a regular file (links followed) of at most `limit` bytes. A pipe, a device or a
// larger file is refused with an error naming it, without waiting for or reading its content.
// Throws PathError when the file cannot be opened or read, as ReadContent.
std::string ReadRegularFile(const std::string& path, size_t limit);
// Throws the refusal of ReadRegularFile unless `path` is a regular file.
void CheckRegularFile(const std::string& path);
// The check of every local path the operator names as a package, an archive or a key file, made
// before anything changes: one that exists must be a regular file. A missing path passes (its
// caller refuses it in its own words), and so does a URL.
void RefuseIrregularFile(const std::string& path);
// A regular file (links followed) opened for reading. Anything else is refused as by
// ReadRegularFile, and the open never waits: a pipe put in the file's place is refused too.
// Throws PathError when the file cannot be opened.
UniqueFd OpenRegularFile(const std::string& path);
// Whether the path (links followed) can be examined; false for "".
bool IsExist(const std::string& path);
bool IsDir(const std::string& path);
// Exists and is not a directory.
bool IsFile(const std::string& path);
// "~" and "~/rest" expanded to the current user's home directory; anything else unchanged.
std::string ExpandHomeDir(const std::string& path);
// Names of the directory's entries, sorted.
std::vector<std::string> ListDir(const std::string& dir);
// Creates the directory with its parents (mode 0750) unless the path exists.
void CreateDir(const std::string& dir);
// mkdir -p: the directory and its missing parents, each made with `mode`; nothing when it is a
// directory already. Throws PathError (ENOTDIR where something else is in the way).
void MkdirAll(const std::string& dir, unsigned mode);
// Replaces the file's content atomically under the path's lock: a new file keeps mode 0644, an
// existing one its mode; a symbolic link at the path is followed and its target replaced.
void Save(const std::string& path, std::string_view data);
// Lower-case hexadecimal MD5 of the file's content.
std::string CalcMD5(const std::string& path);
// Creates the file with `mode` (less the process's mask) or truncates it, then writes `data`.
// Throws PathError; a failed write leaves what was written.
void WriteFile(const std::string& path, std::string_view data, unsigned mode);
// Copies src to dst, creating dst with `mode` or truncating it.
void CopyFile(const std::string& src, const std::string& dst, unsigned mode);
// Copies src into a new file beside `target` (created exclusively under an unguessable name, with
// `mode`, synced) and renames it over `target`, which stays whole at every moment.
void ReplaceWithCopy(const std::string& src, const std::string& target, unsigned mode);
// `data` into a new file beside `target`, made with `mode` less the process's mask, renamed over
// `target` (a link there is replaced, not followed; a file there is never truncated).
void ReplaceWithData(const std::string& target, std::string_view data, unsigned mode);
// Whether `other`, cleaned, is `parent` or lies below it.
bool IsSub(std::string_view parent, std::string_view other);
// A new private directory "zuvak_tmp_*" in the system's temporary directory (mode 0700).
std::string TempDir();
// Flushes standard output (the stream and stdio under it); the error of text that could not be
// written, none when all of it was.
std::exception_ptr FlushStdout();

// Removes a local file or tree of this run on every way out ("" removes nothing).
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};
// All of `data` to the descriptor (WriteAll); a failure throws PathError("write", path).
void WriteFd(int fd, std::string_view data, const std::string& path);
// Copies until the reader ends. Throws base::Error on a read or write failure.
void CopyIO(std::istream& reader, std::ostream& writer);

}  // namespace zuvak::file
