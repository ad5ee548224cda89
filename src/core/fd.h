// An owned file descriptor, closed when it goes out of scope, the one loop that writes a whole
// buffer to a descriptor, and the wake-up of an eventfd.
#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

namespace zuvak {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all of `data`, going on after short writes and interruptions. Returns 0, or the errno of
// the write that failed.
int WriteAll(int fd, std::string_view data);

// The same at `offset`, leaving the descriptor's position alone.
int WriteAllAt(int fd, std::string_view data, uint64_t offset);

// Adds one to the counter of the eventfd `fd`, waking whoever polls it; failures are ignored.
void SignalEventFd(int fd);
// Takes the counter of the non-blocking eventfd `fd` back to zero.
void DrainEventFd(int fd);

}  // namespace zuvak
