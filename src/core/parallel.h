// Small concurrency tools: a wait group that starts its own tasks, and running a set of named
// functions at once with their failures folded into one error.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/wait_group.h"

namespace zuvak::util {

class WaitGroup : public base::WaitGroup {
 public:
  // Counts `fn` in and starts it on a new thread; it is counted out on every way out. `fn` must
  // not throw.
  void Wrap(std::function<void()> fn);
};

// Runs every function on its own thread and waits for all of them or for the end of `ctx`. Throws
// base::Error with one line "[name]: error" per failed function (a function fails by throwing);
// when `ctx` ends first, every name gets the context's error and the functions keep running in the
// background, so what they capture must outlive them.
void ParallelRun(const base::Context& ctx,
                 const std::map<std::string, std::function<void()>>& funcs);

}  // namespace zuvak::util
