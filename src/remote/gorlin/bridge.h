// The jump-host hop: a forwarded TCP channel on the jump host's connection, bridged to one end of
// a socket pair whose other end carries the target's SSH session. The jump host's pump hands the
// channel's data straight to the socket; our own thread takes over what the socket cannot take
// at once, and carries the other direction. Internal to the client layer.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "remote/gorlin/conn.h"

namespace zuvak::gorlin::internal {

class Bridge {
 public:
  // Opens the forwarded channel to host:port through `jump` and starts the pump.
  Bridge(std::shared_ptr<Conn> jump, const std::string& host, unsigned port,
         const base::Context& ctx);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The target side of the socket pair; the caller owns it from here on.
  int TakeTargetFd();
  // Called once, from the bridge's thread or right here when it already happened, with the
  // reason the hop failed; not for a plain end of the forwarded connection.
  void OnFailure(std::function<void(const std::string&)> fn);
  void Stop();

 private:
  void Loop();
  size_t Forward(const char* data, size_t len);
  bool DrainLocked();
  void Fail(std::string why);

  std::shared_ptr<Conn> jump_;
  std::unique_ptr<Channel> channel_;
  int our_fd_ = -1;
  int target_fd_ = -1;
  int listener_ = -1;
  int wake_fd_ = -1;  // Stop, the channel's end and a full socket wake the thread
  std::atomic<bool> stop_{false};
  std::mutex failure_mu_;
  std::string failure_;
  std::function<void(const std::string&)> on_failure_;
  std::thread thread_;

  // Under the jump host's lock: libssh holds channel data the socket has not taken (the pump
  // then leaves it there), and what was read of it but not yet sent.
  bool backlog_ = true;
  std::unique_ptr<char[]> held_;
  size_t held_at_ = 0;
  size_t held_len_ = 0;
  size_t forwarded_ = 0;  // by the pump since the thread last widened the window
};

}  // namespace zuvak::gorlin::internal
