// One SSH session shared by many threads. libssh sessions are not thread-safe, so every libssh
// call on a session runs under its one lock; nobody blocks inside libssh while holding it except
// the short SFTP requests. A pump thread waits for traffic outside the lock and lets libssh
// dispatch it, after which the waiting threads look again. Internal to the client layer.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace zuvak::gorlin::internal {

// The session failed or was closed under an operation.
class SessionError : public base::Error {
 public:
  using base::Error::Error;
};

class Conn;

// The socket under a session. libssh leaves a descriptor given with SSH_OPTIONS_FD open when the
// session ends (and forgets it once the connection failed), which kept the server's session of a
// closed connection alive: whoever frees the session closes it, unless libssh did after all (the
// number then names another file, or none).
class SessionSocket {
 public:
  SessionSocket() = default;
  explicit SessionSocket(int fd);
  // Call after ssh_free; once.
  void Close();

 private:
  int fd_ = -1;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};

// A claim on one of the connection's channels; sshd allows 10 per connection.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Slot& operator=(Slot&& other) noexcept;
  ~Slot() { Reset(); }
  void Reset();

 private:
  friend class Conn;
  explicit Slot(Conn* conn) : conn_(conn) {}
  Conn* conn_ = nullptr;
};

// A channel with what the server said about it; the callbacks fill it under the lock.
struct Channel {
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  Slot slot;
  bool remote_eof = false;
  bool remote_closed = false;
  bool has_status = false;
  int exit_status = -1;
  std::string exit_signal;
  std::string exit_msg;
  // Where incoming data goes; null leaves it in libssh's buffer for ssh_channel_read.
  std::string* out = nullptr;
  std::string* err = nullptr;
  // Takes the incoming data in place of `out` and says how much it took; the rest stays in
  // libssh's buffer, counted against the window, until read. Runs under the lock.
  std::function<size_t(const char* data, size_t len)> take;
  // An eventfd signalled when the server ends or closes the channel; -1 for none.
  int wake = -1;
};

class Conn {
 public:
  static constexpr int kMaxChannels = 10;

  // Takes a connected and authenticated session, and the socket under it.
  Conn(ssh_session session, SessionSocket socket);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Switches the session to non-blocking mode and starts the pump.
  void Start();

  // Calls `step` under the lock until it returns true, waiting for traffic in between. Throws
  // the context's error when it ends first, SessionError when the session breaks.
  void Await(const base::Context& ctx, const std::function<bool()>& step);
  // Runs `fn` once under the lock.
  void Locked(const std::function<void()>& fn);
  // Runs `fn` under the lock with the session in blocking mode (libssh's SFTP calls).
  void Blocking(const std::function<void()>& fn);

  // Stops handing the channel's data and news to its sinks, whatever state the session is in.
  void Mute(Channel& channel);

  // How long a request may wait for its answer before the session counts as dead.
  std::chrono::nanoseconds StallLimit() const { return stall_limit_; }
  void SetStallLimit(std::chrono::nanoseconds d) { stall_limit_ = d; }
  // After each `interval` without a byte from the server the pump sends a keepalive; once
  // `misses` of them in a row went unanswered for an interval each, the session counts as
  // broken. A zero interval sends none. Set before Start.
  void SetKeepalive(std::chrono::nanoseconds interval, int misses);
  // Whether the session broke: the server went away or stopped answering (not a local Close).
  bool Broken() const;
  // Why the connection broke, empty while it has not.
  std::string BrokenText() const;
  // For a connection through a jump host: the hop's failure, when there is one, names this
  // connection's loss, whichever of the two was noticed first.
  void SetHopCause(std::function<std::string()> cause);
  // Counts the session as broken for `why` (the hop it travels by failed); a no-op once it is
  // broken or closed.
  void Break(const std::string& why);

  // Waits for a free channel slot.
  Slot AcquireSlot(const base::Context& ctx);

  // A new channel (not yet opened) with its callbacks set; a session takes a slot first. A
  // forwarded connection takes none: sshd limits the sessions of a connection, not its channels,
  // and a jump host's connection carries one for every host behind it.
  std::unique_ptr<Channel> NewChannel(const base::Context& ctx, bool session = true);
  // Opens it as a session. sshd counts a closed session until it has collected it, so a refusal
  // right after another channel closed is retried for a while.
  void OpenSession(const base::Context& ctx, Channel& channel);
  // Gives a channel back. An open channel that the server has not closed yet is closed and kept
  // (with its slot) until the server confirms, since sshd counts it until then.
  void Release(std::unique_ptr<Channel> channel);

  // An eventfd signalled after the next pass of the pump once armed, and when the session ends;
  // closed by RemoveListener.
  int AddListener();
  void ArmListenerLocked(int fd);
  void RemoveListener(int fd);

  ssh_session session() const { return session_; }  // use under the lock only
  // Wakes the pump when libssh holds output for the socket. Call under the lock.
  void KickLocked();
  void Close();

 private:
  friend class Slot;
  void PumpLoop();
  void NotifyLocked();
  bool WritePendingLocked() const;
  void FreeClosingLocked(bool all);
  void ThrowIfBrokenLocked() const;
  void ReleaseSlot();
  void NewChannelLocked(Channel& c);
  void KeepaliveLocked(std::chrono::steady_clock::time_point now);
  bool DeadLocked() const;
  void MarkBrokenLocked(std::string why);

  ssh_session session_;
  SessionSocket socket_;
  std::chrono::nanoseconds stall_limit_ = std::chrono::seconds(30);
  std::chrono::nanoseconds keepalive_{0};
  int keepalive_misses_ = 0;
  ssh_event event_ = nullptr;
  int wake_fd_ = -1;
  std::thread pump_;

  mutable std::mutex mu_;  // every libssh call on session_
  std::condition_variable cv_;
  uint64_t gen_ = 0;
  bool closed_ = false;
  bool broken_ = false;
  std::string broken_text_;
  std::function<std::string()> hop_cause_;
  // What libssh read from the socket, whoever drove it; the pump's keepalive watches it.
  ssh_counter_struct received_{};
  uint64_t received_seen_ = 0;
  int unanswered_ = 0;
  std::chrono::steady_clock::time_point keepalive_due_;
  std::list<std::unique_ptr<Channel>> closing_;
  struct Listener {
    int fd;
    bool armed;
  };
  std::vector<Listener> listeners_;

  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  int slots_used_ = 0;
};

}  // namespace zuvak::gorlin::internal
