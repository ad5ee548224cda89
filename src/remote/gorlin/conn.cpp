#include "remote/gorlin/conn.h"

#include <libssh/server.h>  // ssh_send_keepalive, which clients may use too
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/format.h"
#include "core/fd.h"

namespace zuvak::gorlin::internal {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Waits re-check at least this often: a cancellation notifies without the lock, so a wake-up
// can be missed by a waiter that is just about to sleep.
constexpr milliseconds kBackstop{50};

// Passes of libssh's poll per wake-up of the waiters: up to 256 KiB taken in.
constexpr int kPassesPerWake = 64;

int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<Channel*>(user);
  if (is_stderr == 0 && c->take) {
    return static_cast<int>(c->take(static_cast<const char*>(data), len));
  }
  std::string* sink = is_stderr != 0 ? c->err : c->out;
  if (sink == nullptr) return 0;
  sink->append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}

void OnEof(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<Channel*>(user);
  c->remote_eof = true;
  if (c->wake >= 0) SignalEventFd(c->wake);
}

void OnClose(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<Channel*>(user);
  c->remote_eof = true;
  c->remote_closed = true;
  if (c->wake >= 0) SignalEventFd(c->wake);
}

void OnExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* c = static_cast<Channel*>(user);
  c->has_status = true;
  c->exit_status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* errmsg,
                  const char*, void* user) {
  auto* c = static_cast<Channel*>(user);
  c->exit_signal = signal != nullptr ? signal : "";
  c->exit_msg = errmsg != nullptr ? errmsg : "";
}

}  // namespace

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Reset();
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

void Slot::Reset() {
  if (conn_ != nullptr) std::exchange(conn_, nullptr)->ReleaseSlot();
}

SessionSocket::SessionSocket(int fd) : fd_(fd) {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  } else {
    fd_ = -1;
  }
}

void SessionSocket::Close() {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::close(fd_);
  fd_ = -1;
}

Conn::Conn(ssh_session session, SessionSocket socket)
    : session_(session), socket_(std::move(socket)) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Conn::~Conn() {
  Close();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Conn::SetKeepalive(std::chrono::nanoseconds interval, int misses) {
  keepalive_ = interval;
  keepalive_misses_ = std::max(misses, 1);
}

void Conn::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  ssh_set_blocking(session_, 0);
  ssh_set_counters(session_, &received_, nullptr);
  keepalive_due_ = Clock::now() + keepalive_;
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) {
    throw SessionError("ssh: cannot watch the session");
  }
  pump_ = std::thread([this] { PumpLoop(); });
}

void Conn::PumpLoop() {
  int wait_ms = 1000;
  if (keepalive_.count() > 0) {
    wait_ms = static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<milliseconds>(keepalive_).count(), 1, wait_ms));
  }
  std::unique_lock<std::mutex> lock(mu_);
  while (!closed_ && !broken_) {
    const int fd = ssh_get_fd(session_);
    short events = POLLIN;
    if (WritePendingLocked()) events |= POLLOUT;
    lock.unlock();
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    const int n = poll(fds, 2, wait_ms);
    if (n > 0 && fds[1].revents != 0) DrainEventFd(wake_fd_);
    lock.lock();
    if (closed_) break;
    // libssh takes 4 KiB from the socket per pass: what has arrived is taken in one go, so that
    // waiters are woken once for it rather than once per 4 KiB.
    for (int pass = 0; n > 0 && fds[0].revents != 0 && pass < kPassesPerWake; ++pass) {
      const int rc = ssh_event_dopoll(event_, 0);
      if (rc == SSH_ERROR || DeadLocked()) {
        MarkBrokenLocked(ssh_get_error(session_));
        break;
      }
      if (rc != SSH_OK) break;  // nothing more to read or write
    }
    // Another thread's call may have met the failure, closing the socket this loop polls.
    if (!broken_ && DeadLocked()) MarkBrokenLocked(ssh_get_error(session_));
    if (!broken_) KeepaliveLocked(Clock::now());
    FreeClosingLocked(broken_);
    NotifyLocked();
  }
}

bool Conn::DeadLocked() const {
  return ssh_is_connected(session_) == 0 || (ssh_get_status(session_) & SSH_CLOSED_ERROR) != 0;
}

void Conn::MarkBrokenLocked(std::string why) {
  broken_ = true;
  broken_text_ = std::move(why);
  if (broken_text_.empty()) broken_text_ = "connection closed by the server";
}

// Counts intervals in which nothing at all came from the server (libssh counts every byte it
// reads, whichever thread made it read); a keepalive goes out for each. The server answers one
// even while its channels are stalled, so silence that long means it is gone or stopped.
void Conn::KeepaliveLocked(Clock::time_point now) {
  if (keepalive_.count() <= 0 || now < keepalive_due_) return;
  keepalive_due_ = now + keepalive_;
  if (received_.in_bytes != received_seen_) {
    received_seen_ = received_.in_bytes;
    unanswered_ = 0;
    return;
  }
  if (unanswered_ >= keepalive_misses_) {
    MarkBrokenLocked(base::Sprintf("no answer from the server to %d keepalives", unanswered_));
    return;
  }
  ++unanswered_;
  // libssh keeps one such request in flight and collects the answer to the last one on the next
  // call without sending: the second call sends when the first only collected.
  ssh_send_keepalive(session_);
  ssh_send_keepalive(session_);
}

void Conn::Break(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_ || closed_) return;
    MarkBrokenLocked(why);
    NotifyLocked();
  }
  SignalEventFd(wake_fd_);
  slot_cv_.notify_all();
}

bool Conn::Broken() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (broken_) return true;
  return !closed_ && DeadLocked();
}

void Conn::NotifyLocked() {
  ++gen_;
  cv_.notify_all();
  for (auto& l : listeners_) {
    if (l.armed || closed_ || broken_) SignalEventFd(l.fd);
    l.armed = false;
  }
}

void Conn::ArmListenerLocked(int fd) {
  for (auto& l : listeners_) {
    if (l.fd == fd) l.armed = true;
  }
}

// Output libssh still holds. Its poll flags ask for POLLOUT after every write, even one that went
// out whole: waking the pump for those made a pass (and woke every waiter) per packet sent.
bool Conn::WritePendingLocked() const {
  return (ssh_get_status(session_) & SSH_WRITE_PENDING) != 0;
}

void Conn::KickLocked() {
  if (session_ != nullptr && !closed_ && WritePendingLocked()) SignalEventFd(wake_fd_);
}

std::string Conn::BrokenText() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (broken_) return broken_text_;
  return !closed_ && DeadLocked() ? std::string(ssh_get_error(session_)) : std::string();
}

void Conn::SetHopCause(std::function<std::string()> cause) {
  std::lock_guard<std::mutex> lock(mu_);
  hop_cause_ = std::move(cause);
}

void Conn::ThrowIfBrokenLocked() const {
  if (broken_) {
    // The hop's lock is taken under this one, never the other way round.
    const std::string hop = hop_cause_ ? hop_cause_() : std::string();
    throw SessionError("ssh: connection lost: " + (hop.empty() ? broken_text_ : hop));
  }
  if (closed_) throw SessionError("ssh: connection closed");
}

void Conn::Await(const base::Context& ctx, const std::function<bool()>& step) {
  auto reg = ctx.OnCancel([this] { cv_.notify_all(); });
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ThrowIfBrokenLocked();
    const bool done = step();
    KickLocked();
    if (done) return;
    if (ctx.Done()) std::rethrow_exception(ctx.Err());
    const uint64_t gen = gen_;
    cv_.wait_for(lock, kBackstop, [&] { return gen_ != gen || broken_ || closed_ || ctx.Done(); });
  }
}

void Conn::Locked(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  ThrowIfBrokenLocked();
  fn();
  KickLocked();
}

void Conn::Blocking(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  ThrowIfBrokenLocked();
  ssh_set_blocking(session_, 1);
  struct Restore {
    Conn* c;
    ~Restore() {
      ssh_set_blocking(c->session_, 0);
      // Traffic of other channels may have been dispatched meanwhile.
      c->NotifyLocked();
      c->KickLocked();
    }
  } restore{this};
  fn();
}

void Conn::Mute(Channel& channel) {
  std::lock_guard<std::mutex> lock(mu_);
  channel.out = channel.err = nullptr;
  channel.take = nullptr;
  channel.wake = -1;
}

Slot Conn::AcquireSlot(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] { slot_cv_.notify_all(); });
  std::unique_lock<std::mutex> lock(slot_mu_);
  for (;;) {
    if (slots_used_ < kMaxChannels) {
      ++slots_used_;
      return Slot(this);
    }
    if (ctx.Done()) std::rethrow_exception(ctx.Err());
    slot_cv_.wait_for(lock, kBackstop);
  }
}

void Conn::ReleaseSlot() {
  {
    std::lock_guard<std::mutex> lock(slot_mu_);
    --slots_used_;
  }
  slot_cv_.notify_all();
}

void Conn::NewChannelLocked(Channel& c) {
  c.ch = ssh_channel_new(session_);
  if (c.ch == nullptr) {
    throw SessionError(std::string("ssh: new channel: ") + ssh_get_error(session_));
  }
  c.cb = {};
  c.cb.userdata = &c;
  c.cb.channel_data_function = OnData;
  c.cb.channel_eof_function = OnEof;
  c.cb.channel_close_function = OnClose;
  c.cb.channel_exit_status_function = OnExitStatus;
  c.cb.channel_exit_signal_function = OnExitSignal;
  ssh_callbacks_init(&c.cb);
  ssh_set_channel_callbacks(c.ch, &c.cb);
}

std::unique_ptr<Channel> Conn::NewChannel(const base::Context& ctx, bool session) {
  auto c = std::make_unique<Channel>();
  if (session) c->slot = AcquireSlot(ctx);
  Locked([&] { NewChannelLocked(*c); });
  return c;
}

void Conn::OpenSession(const base::Context& ctx, Channel& c) {
  for (int attempt = 1;; ++attempt) {
    std::string refused;
    bool connected = true;
    Await(ctx, [&] {
      const int rc = ssh_channel_open_session(c.ch);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        refused = ssh_get_error(session_);
        connected = ssh_is_connected(session_) != 0;
      }
      return true;
    });
    if (refused.empty()) return;
    // On a live session the server refused the channel, mostly because it still counts one we
    // closed. Its reason text cannot tell: the session's one error text may already hold another
    // channel's or SFTP's error, dispatched in between.
    if (!connected || attempt == 100) {
      throw SessionError("ssh: open session: " + refused);
    }
    // A refused channel cannot be opened again: take a new one.
    Locked([&] {
      ssh_remove_channel_callbacks(c.ch, &c.cb);
      ssh_channel_free(c.ch);
      c.ch = nullptr;
      NewChannelLocked(c);
    });
    base::Sleep(ctx, std::chrono::milliseconds(10 * std::min(attempt, 10)));
  }
}

void Conn::Release(std::unique_ptr<Channel> channel) {
  if (channel == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || channel->ch == nullptr) return;  // the session took its channels with it
  channel->out = channel->err = nullptr;
  channel->take = nullptr;
  channel->wake = -1;
  // A channel never opened, or closed by the server, holds nothing there any more once our
  // side is closed too (sshd keeps counting a channel until both sides closed it).
  if (broken_ || channel->remote_closed || ssh_channel_is_open(channel->ch) == 0) {
    ssh_remove_channel_callbacks(channel->ch, &channel->cb);
    if (!broken_ && channel->remote_closed) ssh_channel_close(channel->ch);
    ssh_channel_free(channel->ch);
    KickLocked();
    return;
  }
  ssh_channel_close(channel->ch);
  KickLocked();
  closing_.push_back(std::move(channel));
}

void Conn::FreeClosingLocked(bool all) {
  for (auto it = closing_.begin(); it != closing_.end();) {
    if (all || (*it)->remote_closed) {
      ssh_remove_channel_callbacks((*it)->ch, &(*it)->cb);
      ssh_channel_free((*it)->ch);
      it = closing_.erase(it);
    } else {
      ++it;
    }
  }
}

int Conn::AddListener() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::lock_guard<std::mutex> lock(mu_);
  listeners_.push_back({fd, false});
  return fd;
}

void Conn::RemoveListener(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(listeners_, [fd](const Listener& l) { return l.fd == fd; });
  }
  close(fd);
}

void Conn::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    // A session that broke stays broken for its users once closed.
    if (!broken_ && DeadLocked()) MarkBrokenLocked(ssh_get_error(session_));
    closed_ = true;
    NotifyLocked();
  }
  SignalEventFd(wake_fd_);
  slot_cv_.notify_all();
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : closing_) ssh_remove_channel_callbacks(c->ch, &c->cb);
  closing_.clear();
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  socket_.Close();
}

}  // namespace zuvak::gorlin::internal
