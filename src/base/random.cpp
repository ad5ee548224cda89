/*
 * Reads eight bytes from getrandom, trying again after a signal or a short read and throwing
 * std::system_error on other failures.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace zuvak::base {

uint64_t RandomUint64() {
  uint64_t v = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&v, sizeof(v), 0);
    if (n == static_cast<ssize_t>(sizeof(v))) return v;
    if (n < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "getrandom");
  }
}

}  // namespace zuvak::base
