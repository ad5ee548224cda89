// Runs one task per host or node on threads and hands their failures to the waiting thread:
// either the first failure cancels the rest (Go's errgroup), or every task runs to its end and all
// failures come back together.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"

namespace zuvak::base {

class TaskGroup {
 public:
  enum class Mode {
    // The first failure cancels Ctx(); Wait() rethrows that failure.
    kCancelOnError,
    // Failures cancel nothing; Wait() throws a MultiError of every failure in the order the
    // tasks were added.
    kRunAll,
  };
  using Task = std::function<void(const Context& ctx)>;
  static constexpr size_t kNoLimit = 0;

  // At most `limit` tasks run at once; the others wait in order of addition.
  TaskGroup(const Context& parent, Mode mode, size_t limit = kNoLimit);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels Ctx() and waits for the running tasks (a group left without Wait() is being unwound).
  ~TaskGroup();

  // Derived from the parent; the context every task gets.
  const Context& Ctx() const;

  // Starts `task` (or queues it behind the limit). A task whose turn comes after Ctx() was
  // cancelled is not started and fails with the context's error.
  void Go(Task task);

  // Waits for every task added so far, then throws as the mode says. Call from one thread.
  void Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The combined result of several failures: none for none, a single failure unchanged (a coded
// error keeps its code), otherwise one MultiError whose text joins the texts with "; ".
std::exception_ptr CombineErrors(const std::vector<std::exception_ptr>& errors);

}  // namespace zuvak::base
