// Small concurrency tools: a wait group that starts its own tasks, and running a set of named
// functions at once with their failures folded into one error.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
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

// Runs every function on its own thread and waits for all of them. Throws base::Error with one
// line "[name]: error" per failed function (a function fails by throwing); when `ctx` ends first,
// every name gets the context's error. It returns only after every function has returned, so the
// functions must observe `ctx` to end early.
void ParallelRun(const base::Context& ctx,
                 const std::map<std::string, std::function<void()>>& funcs);

}  // namespace zuvak::util
