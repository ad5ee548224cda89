// The jump-host hop: a forwarded TCP channel on the jump host's connection, bridged by our own
// thread to one end of a socket pair whose other end carries the target's SSH session. Internal
// to the client layer.
#pragma once

#include <atomic>
#include <memory>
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
  void Stop();

 private:
  void Loop();

  std::shared_ptr<Conn> jump_;
  std::unique_ptr<Channel> channel_;
  int our_fd_ = -1;
  int target_fd_ = -1;
  int listener_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zuvak::gorlin::internal
