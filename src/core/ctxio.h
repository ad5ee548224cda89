// Waiting on descriptors and streams so that the wait stops as soon as the context ends.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "base/context.h"
#include "core/fd.h"

namespace zuvak::ctxio {

// Copies `reader` to `writer`; before every read it checks, without waiting, whether `ctx` has
// ended and then throws its error. Returns the bytes copied.
int64_t Copy(const base::Context& ctx, std::ostream& writer, std::istream& reader);

// A descriptor that becomes readable once `ctx` ends, to poll beside the ones a wait is for.
class CancelFd {
 public:
  explicit CancelFd(const base::Context& ctx);
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  base::CancelRegistration reg_;  // dropped before the descriptor closes
};

// Blocks until `fd` is readable or hung up; throws the context's error as soon as it ends.
void WaitReadable(const base::Context& ctx, int fd);

}  // namespace zuvak::ctxio
