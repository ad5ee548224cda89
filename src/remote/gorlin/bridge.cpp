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

}  // namespace

Bridge::Bridge(std::shared_ptr<Conn> jump, const std::string& host, unsigned port,
               const base::Context& ctx)
    : jump_(std::move(jump)) {
  channel_ = jump_->NewChannel(ctx);
  int fds[2];
  try {
    jump_->Await(ctx, [&] {
      const int rc = ssh_channel_open_forward(channel_->ch, host.c_str(), static_cast<int>(port),
                                              "127.0.0.1", 0);
      if (rc == SSH_OK) return true;
      if (rc == SSH_AGAIN) return false;
      throw SessionError(std::string("ssh: jump host cannot reach ") + host + ":" +
                         std::to_string(port) + ": " + ssh_get_error(jump_->session()));
    });
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw SessionError(std::string("socketpair: ") + std::strerror(errno));
    }
  } catch (...) {
    // A cancelled open is still answered later: the channel, whose callbacks point into it, must
    // go back to the connection rather than be freed under them.
    jump_->Release(std::move(channel_));
    throw;
  }
  our_fd_ = fds[0];
  target_fd_ = fds[1];
  listener_ = jump_->AddListener();
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

Bridge::~Bridge() {
  Stop();
  if (target_fd_ >= 0) close(target_fd_);
}

int Bridge::TakeTargetFd() { return std::exchange(target_fd_, -1); }

void Bridge::Stop() {
  if (stop_.exchange(true)) return;
  SignalEventFd(stop_fd_);
  if (thread_.joinable()) thread_.join();
  jump_->RemoveListener(listener_);
  close(stop_fd_);
  close(our_fd_);
  jump_->Release(std::move(channel_));
}

void Bridge::Loop() {
  std::vector<char> buf(64 * 1024);
  const auto in = std::make_unique_for_overwrite<char[]>(kHighWater);
  std::string to_sock, to_chan;
  bool chan_eof = false, sock_eof = false, eof_sent = false, shut = false;
  while (!stop_.load()) {
    bool failed = false;
    const size_t before = to_sock.size() + to_chan.size();
    bool moved = false;
    try {
      jump_->Locked([&] {
        if (!chan_eof && to_sock.size() < kHighWater) {
          // Asking for all the room left widens the window to it (the session does not block).
          const int n = ssh_channel_read(channel_->ch, in.get(),
                                         static_cast<uint32_t>(kHighWater - to_sock.size()), 0);
          if (n > 0) {
            to_sock.append(in.get(), static_cast<size_t>(n));
          } else if (channel_->remote_eof) {
            chan_eof = ssh_channel_is_eof(channel_->ch) != 0;
          } else if (n == SSH_ERROR) {
            failed = true;
          }
        }
        if (!to_chan.empty() && ssh_channel_is_open(channel_->ch) != 0) {
          const int w = ssh_channel_write(channel_->ch, to_chan.data(),
                                          static_cast<uint32_t>(to_chan.size()));
          if (w > 0) {
            to_chan.erase(0, static_cast<size_t>(w));
            moved = true;
          }
          if (w < 0) failed = true;
        }
        if (sock_eof && to_chan.empty() && !eof_sent && ssh_channel_is_open(channel_->ch) != 0) {
          ssh_channel_send_eof(channel_->ch);
          eof_sent = true;
        }
      });
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) break;
    while (!to_sock.empty()) {
      const ssize_t w = send(our_fd_, to_sock.data(), to_sock.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        to_sock.erase(0, static_cast<size_t>(w));
        moved = true;
      } else {
        if (w < 0 && errno != EAGAIN && errno != EINTR) failed = true;
        break;
      }
    }
    if (failed) break;
    if (chan_eof && to_sock.empty() && !shut) {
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
    if (moved || to_sock.size() + to_chan.size() != before) continue;
    short events = 0;
    if (!sock_eof && to_chan.size() < kHighWater) events |= POLLIN;
    if (!to_sock.empty()) events |= POLLOUT;
    pollfd fds[3] = {{our_fd_, events, 0}, {listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Unsent channel data waits for the jump host's window, which a pump pass announces.
    if (poll(fds, 3, 1000) > 0 && fds[1].revents != 0) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = read(listener_, &v, sizeof v);
    }
  }
  // The target sees the end of its connection.
  shutdown(our_fd_, SHUT_RDWR);
}

}  // namespace zuvak::gorlin::internal
