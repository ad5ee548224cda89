// A wait group that starts its own tasks, for work beside the main flow (a step on every host or
// node runs through base::RunEach).
#pragma once

#include <exception>
#include <functional>
#include <mutex>

#include "base/wait_group.h"

namespace zuvak::util {

class WaitGroup : public base::WaitGroup {
 public:
  // Counts `fn` in and starts it on a new thread; it is counted out on every way out, after what
  // it captured is gone. What it throws goes to the waiter.
  void Wrap(std::function<void()> fn);
  // Waits for every counted task, then rethrows the first exception a wrapped function threw.
  void Wait();

 private:
  std::mutex mu_;
  std::exception_ptr err_;
};

}  // namespace zuvak::util
