/*
 * Copies streams and waits on a descriptor, giving up when a context is cancelled. Copy checks the
 * context between blocks, while WaitReadable sleeps in poll and is woken through a CancelFd, an
 * eventfd that the cancel callback signals.
 */
#include "core/ctxio.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

#include "base/errors.h"

namespace zuvak::ctxio {

int64_t Copy(const base::Context& ctx, std::ostream& writer, std::istream& reader) {
  char buf[32 * 1024];
  int64_t total = 0;
  while (true) {
    ctx.ThrowIfDone();
    reader.read(buf, sizeof(buf));
    const std::streamsize n = reader.gcount();
    // A short last block sets failbit along with eofbit, so only bad() counts as an error: 40 KiB
    // come as 32, then 8, then 0, which ends the loop.
    if (reader.bad()) throw base::Error("read failed");
    if (n == 0) return total;
    if (!writer.write(buf, n)) throw base::Error("write failed");
    total += n;
  }
}

CancelFd::CancelFd(const base::Context& ctx) : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!fd_) throw base::Error(std::string("eventfd: ") + std::strerror(errno));
  // The callback keeps the bare number, so the registration must end before fd_ is closed.
  reg_ = ctx.OnCancel([fd = fd_.get()] { SignalEventFd(fd); });
}

void WaitReadable(const base::Context& ctx, int fd) {
  ctx.ThrowIfDone();
  CancelFd cancel(ctx);
  pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw base::Error(std::string("poll: ") + std::strerror(errno));
    }
    // Cancellation is looked at first and wins when both are ready. For fd, a hang-up or error
    // also ends the wait, not just data.
    if (fds[1].revents != 0) ctx.ThrowIfDone();
    if (fds[0].revents != 0) return;
  }
}

}  // namespace zuvak::ctxio
