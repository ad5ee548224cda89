#include "remote/gorlin/bridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/fd.h"

namespace zuvak::gorlin::internal {

namespace {

// Bytes held in either direction before the bridge stops taking more from that side. Towards the
// target it is also the forwarded channel's window, which libssh otherwise keeps at 1.25 MB:
// what the target's pump has not taken yet need not stop the jump host.
constexpr size_t kHighWater = 4 << 20;
// The thread widens the window again after this much went through the pump.
constexpr size_t kWidenStep = 1 << 20;

}  // namespace

Bridge::Bridge(std::shared_ptr<Conn> jump, const std::string& host, unsigned port,
               const base::Context& ctx)
    : jump_(std::move(jump)) {
  channel_ = jump_->NewChannel(ctx, /*session=*/false);
  try {
    jump_->Await(ctx, [&] {
      const int rc = ssh_channel_open_forward(channel_->ch, host.c_str(), static_cast<int>(port),
                                              "127.0.0.1", 0);
      if (rc == SSH_OK) return true;
      if (rc == SSH_AGAIN) return false;
      throw SessionError(std::string("ssh: jump host cannot reach ") + host + ":" +
                         std::to_string(port) + ": " + ssh_get_error(jump_->session()));
    });
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw SessionError(std::string("socketpair: ") + std::strerror(errno));
    }
    our_fd_ = fds[0];
    target_fd_ = fds[1];
    // The default (about 200 KiB) filled whenever the target's pump fell behind, and the thread
    // then carried the download itself. The kernel caps this at net.core.wmem_max.
    const int sndbuf = static_cast<int>(kHighWater);
    for (const int fd : fds) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // What came before this (the target's greeting) waits in libssh's buffer: the thread sends
    // it first, then leaves the rest to the pump.
    jump_->Locked([&] {
      channel_->wake = wake_fd_;
      channel_->take = [this](const char* data, size_t len) { return Forward(data, len); };
    });
  } catch (...) {
    // A cancelled open is still answered later: the channel, whose callbacks point into it, must
    // go back to the connection rather than be freed under them.
    jump_->Release(std::move(channel_));
    for (int fd : {our_fd_, target_fd_, wake_fd_}) {
      if (fd >= 0) close(fd);
    }
    throw;
  }
  listener_ = jump_->AddListener();
  held_ = std::make_unique_for_overwrite<char[]>(kHighWater);
  thread_ = std::thread([this] { Loop(); });
}

Bridge::~Bridge() {
  Stop();
  if (target_fd_ >= 0) close(target_fd_);
}

int Bridge::TakeTargetFd() { return std::exchange(target_fd_, -1); }

void Bridge::OnFailure(std::function<void(const std::string&)> fn) {
  std::unique_lock<std::mutex> lock(failure_mu_);
  if (failure_.empty()) {
    on_failure_ = std::move(fn);
    return;
  }
  const std::string why = failure_;
  lock.unlock();
  fn(why);
}

void Bridge::Fail(std::string why) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> lock(failure_mu_);
    if (!failure_.empty()) return;
    failure_ = why.empty() ? "the forwarded connection failed" : std::move(why);
    fn = std::move(on_failure_);
    why = failure_;
  }
  if (fn) fn(why);
}

void Bridge::Stop() {
  if (stop_.exchange(true)) return;
  SignalEventFd(wake_fd_);
  if (thread_.joinable()) thread_.join();
  // The pump no longer reaches the descriptors closed below.
  jump_->Mute(*channel_);
  jump_->RemoveListener(listener_);
  close(wake_fd_);
  close(our_fd_);
  jump_->Release(std::move(channel_));
}

// On the jump host's pump, under its lock: the channel's data goes to the socket as it arrives,
// unless older data waits or the socket is full; the thread then takes over.
size_t Bridge::Forward(const char* data, size_t len) {
  if (backlog_) return 0;
  ssize_t w = send(our_fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (w < 0) w = 0;  // a broken socket shows in the thread's own send
  forwarded_ += static_cast<size_t>(w);
  if (static_cast<size_t>(w) < len) {
    backlog_ = true;
    SignalEventFd(wake_fd_);
  } else if (forwarded_ >= kWidenStep) {
    // Otherwise libssh lets the window shrink to half its 1.25 MB before it widens it again.
    forwarded_ = 0;
    SignalEventFd(wake_fd_);
  }
  return static_cast<size_t>(w);
}

// Under the lock: sends what libssh holds of the channel while the socket takes it, and gives
// the channel back to the pump once nothing is left. False when the socket or channel failed.
bool Bridge::DrainLocked() {
  for (;;) {
    if (held_at_ < held_len_) {
      const ssize_t w =
          send(our_fd_, held_.get() + held_at_, held_len_ - held_at_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN || errno == EINTR;
      held_at_ += static_cast<size_t>(w);
      if (held_at_ < held_len_) return true;
    }
    // Asking for all the room there is widens the window to it (the session does not block).
    // Data comes back only while the pump leaves it here.
    const int n = ssh_channel_read(channel_->ch, held_.get(), kHighWater, 0);
    if (n > 0) {
      held_at_ = 0;
      held_len_ = static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && !channel_->remote_eof) return false;
    backlog_ = false;
    return true;
  }
}

void Bridge::Loop() {
  std::vector<char> buf(64 * 1024);
  std::string to_chan;
  bool chan_eof = false, sock_eof = false, eof_sent = false, shut = false;
  while (!stop_.load()) {
    bool failed = false;
    std::string why;
    bool backlog = false;
    const size_t before = to_chan.size();
    bool moved = false;
    try {
      jump_->Locked([&] {
        if (!chan_eof && !DrainLocked()) {
          failed = true;
          why = std::string("reading the forwarded channel: ") + ssh_get_error(jump_->session());
        }
        if (!chan_eof) {
          // The pump forwards everything before the channel's end.
          chan_eof = !backlog_ && channel_->remote_eof;
        }
        backlog = backlog_;
        if (!to_chan.empty() && ssh_channel_is_open(channel_->ch) != 0) {
          const int w = ssh_channel_write(channel_->ch, to_chan.data(),
                                          static_cast<uint32_t>(to_chan.size()));
          if (w > 0) {
            to_chan.erase(0, static_cast<size_t>(w));
            moved = true;
          }
          if (w < 0) {
            failed = true;
            why = std::string("writing the forwarded channel: ") + ssh_get_error(jump_->session());
          }
        }
        if (sock_eof && to_chan.empty() && !eof_sent && ssh_channel_is_open(channel_->ch) != 0) {
          ssh_channel_send_eof(channel_->ch);
          eof_sent = true;
        }
        // Unsent channel data waits for the jump host's window, which a pump pass announces.
        if (!to_chan.empty()) jump_->ArmListenerLocked(listener_);
      });
    } catch (const std::exception& e) {
      failed = true;
      why = e.what();
    }
    if (failed) {
      // Before the target sees its socket end, so that its error names the cause.
      if (!stop_.load()) Fail("jump host: " + why);
      break;
    }
    if (chan_eof && !shut) {
      shutdown(our_fd_, SHUT_WR);
      shut = true;
    }
    while (!sock_eof && to_chan.size() < kHighWater) {
      const ssize_t n = recv(our_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        to_chan.append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0) {
        sock_eof = true;
      } else {
        if (errno != EAGAIN && errno != EINTR) sock_eof = true;
        break;
      }
    }
    if (shut && sock_eof && to_chan.empty()) break;
    // Whatever was taken in this round goes out in the next one without waiting.
    if (moved || to_chan.size() != before) continue;
    short events = 0;
    if (!sock_eof && to_chan.size() < kHighWater) events |= POLLIN;
    if (backlog) events |= POLLOUT;
    pollfd fds[3] = {{our_fd_, events, 0}, {listener_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 3, 1000) > 0) {
      if (fds[1].revents != 0) DrainEventFd(listener_);
      if (fds[2].revents != 0) DrainEventFd(wake_fd_);
    }
  }
  // The target sees the end of its connection.
  shutdown(our_fd_, SHUT_RDWR);
}

}  // namespace zuvak::gorlin::internal
