// The per-cluster lock file: keeps two runs of zuvak on one workstation from changing the same
// cluster at once. The file holds the owner's process id and is taken by an atomic hard link.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace zuvak::flock {

class Error : public base::Error {
 public:
  using base::Error::Error;
};

class ErrLockBusy : public Error {
 public:
  ErrLockBusy() : Error("locked by other process") {}
};

class ErrLockBadPid : public Error {
 public:
  ErrLockBadPid() : Error("lockfile contains invalid pid for system") {}
};

class ErrLockOwnerGone : public Error {
 public:
  ErrLockOwnerGone()
      : Error("lockfile contains pid of process not existent on this system anymore") {}
};

class ErrLockRemoved : public Error {
 public:
  ErrLockRemoved() : Error("lockfile owned by me has been removed unexpectedly") {}
};

class Flock {
 public:
  // Takes the lock. Throws ErrLockBusy while another live process holds it; file-system failures
  // as file::PathError.
  void Lock();
  // Releases the lock if this process owns it; ErrLockRemoved when the file is gone or not ours.
  void Unlock();
  // Whether the lock file names this process: then Lock would take it over and Unlock release a
  // lock that someone else in this process took.
  bool HeldByMe() const;

  const std::string& Path() const { return path_; }

 private:
  friend Flock New(std::string_view path);
  Flock(std::string path, int pid) : path_(std::move(path)), pid_(pid) {}
  // Owner's pid of the lock file; throws ErrLockBadPid, ErrLockOwnerGone or the read failure.
  int lockOwner() const;
  // Whether the present lock file may be replaced: stale, or held by `self`.
  bool Takeable(int self) const;
  void RemoveStale(int self) const;

  std::string path_;
  int pid_;
};

// A lock on `path` (made absolute) for the current process; creates no file.
Flock New(std::string_view path);

// Whether a process with this id exists; a pid <= 0 never does. Throws when the system cannot tell.
bool processAlive(long long pid);

}  // namespace zuvak::flock
