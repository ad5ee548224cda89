// Dials of SSH connections that run on threads of their own: a caller that stops waiting leaves
// its dial running, so that a late success still serves the next caller of the same login.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "remote/gorlin/client.h"

namespace zuvak::executor {

// One dial in flight, shared by the executors of its login that wait for it.
struct DialState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<gorlin::Client> client;
  std::exception_ptr err;
  gorlin::DialCanceller canceller;
};

// Runs `fn` on a new thread that the process joins at exit (cutting the dial short first);
// `fn` must set state->done when it ends.
void StartDial(std::shared_ptr<DialState> state, std::function<void()> fn);

}  // namespace zuvak::executor
