#include "core/flock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/path.h"
#include "base/random.h"
#include "core/fd.h"
#include "core/file.h"

namespace zuvak::flock {
namespace {

constexpr size_t kMaxLockFileSize = 4096;

std::string RandomSuffix() { return std::to_string(base::RandomUint64() % 10000000000ULL); }

// The scratch file of one attempt, removed on every way out; the lock file keeps its content
// through the link.
class Scratch {
 public:
  Scratch(const std::string& lock_path, int pid) {
    const std::string dir = base::path::Dir(lock_path), name = base::path::Base(lock_path);
    for (int tries = 0;; ++tries) {
      path_ = base::path::Join(dir, name + "." + RandomSuffix());
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd_) break;
      if (errno != EEXIST || tries > 100) throw file::PathError("open", path_, errno);
    }
    const std::string content = std::to_string(pid) + "\n";
    if (const int err = WriteAll(fd_.get(), content)) {
      Remove();
      throw file::PathError("write", path_, err);
    }
  }
  ~Scratch() { Remove(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& Path() const { return path_; }

 private:
  void Remove() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  std::string path_;
  UniqueFd fd_;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The pid on the first line: optional blanks, an integer, optional blanks, then the line feed or
// the end. Anything else is not a pid.
bool ParsePid(const std::string& content, long long& pid) {
  size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  bool negative = false;
  if (i < content.size() && (content[i] == '+' || content[i] == '-'))
    negative = content[i++] == '-';
  const size_t digits_start = i;
  long long value = 0;
  for (; i < content.size() && content[i] >= '0' && content[i] <= '9'; ++i) {
    if (value > (LLONG_MAX - (content[i] - '0')) / 10) return false;
    value = value * 10 + (content[i] - '0');
  }
  if (i == digits_start) return false;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  if (i < content.size() && content[i] != '\n') return false;
  pid = negative ? -value : value;
  return true;
}

}  // namespace

bool processAlive(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  if (errno == ESRCH) return false;
  if (errno == EPERM) return true;  // exists, owned by someone else
  throw file::PathError("kill", std::to_string(pid), errno);
}

Flock New(std::string_view path) {
  std::string abs(path);
  if (!base::path::IsAbs(abs)) {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) throw file::PathError("getwd", "", errno);
    cwd.resize(cwd.find('\0'));
    abs = base::path::Join(cwd, abs);
  }
  return Flock(base::path::Clean(abs), static_cast<int>(::getpid()));
}

int Flock::lockOwner() const {
  // Holds a process ID; a pipe or a device in its place would make the read wait.
  const std::string content = file::ReadRegularFile(path_, kMaxLockFileSize);
  long long pid = 0;
  if (content.empty() || !ParsePid(content, pid) || pid < 0) throw ErrLockBadPid();
  if (!processAlive(pid)) throw ErrLockOwnerGone();
  return static_cast<int>(pid);
}

void Flock::Lock() {
  const int self = static_cast<int>(::getpid());
  while (true) {
    Scratch scratch(path_, self);
    if (::link(scratch.Path().c_str(), path_.c_str()) != 0 && errno != EEXIST) {
      throw file::PathError("link", path_, errno);
    }
    struct stat mine, held;
    if (::lstat(scratch.Path().c_str(), &mine) != 0) {
      throw file::PathError("lstat", scratch.Path(), errno);
    }
    if (::lstat(path_.c_str(), &held) != 0) {
      if (errno == ENOENT) throw ErrLockBusy();
      throw file::PathError("lstat", path_, errno);
    }
    if (SameFile(mine, held)) return;

    if (!Takeable(self)) throw ErrLockBusy();
    RemoveStale(self);
  }
}

bool Flock::Takeable(int self) const {
  try {
    return lockOwner() == self;
  } catch (const ErrLockBadPid&) {
    return true;
  } catch (const ErrLockOwnerGone&) {
    return true;
  } catch (const file::PathError& e) {
    // Gone between the check and the read: the same case as gone before the check.
    if (e.Errno() == ENOENT) return false;
    throw;
  }
}

// Two processes that found the same stale file must not remove each other's fresh lock (nor one
// that reuses the stale file's inode), so the file is judged again and removed under an exclusive
// lock on the directory, which every takeover holds.
void Flock::RemoveStale(int self) const {
  const std::string dir = base::path::Dir(path_);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) throw file::PathError("open", dir, errno);
  while (::flock(dfd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw file::PathError("flock", dir, errno);
  }
  if (!Takeable(self)) return;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    throw file::PathError("remove", path_, errno);
}

bool Flock::HeldByMe() const {
  try {
    return lockOwner() == pid_;
  } catch (const Error&) {
    return false;
  } catch (const file::PathError& e) {
    if (e.Errno() == ENOENT) return false;
    throw;
  }
}

void Flock::Unlock() {
  int owner;
  try {
    owner = lockOwner();
  } catch (const ErrLockBadPid&) {
    throw ErrLockRemoved();
  } catch (const ErrLockOwnerGone&) {
    throw ErrLockRemoved();
  } catch (const file::PathError& e) {
    if (e.Errno() == ENOENT) throw ErrLockRemoved();
    throw;
  }
  if (owner != pid_) throw ErrLockRemoved();
  if (::unlink(path_.c_str()) != 0) throw file::PathError("remove", path_, errno);
}

}  // namespace zuvak::flock
