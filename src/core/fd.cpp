/*
 * Loops around write and pwrite that stop only when the whole buffer is out or a call fails for a
 * reason other than an interruption, and the raising and clearing of an eventfd counter.
 */
#include "core/fd.h"

#include <cerrno>
#include <cstdint>

namespace zuvak {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int WriteAllAt(int fd, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
    // Moves on with the data: after 3 of 10 bytes at offset 100, the next call writes 7 at 103.
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

void SignalEventFd(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void DrainEventFd(int fd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

}  // namespace zuvak
