// Cancellation and deadlines shared by the work of one operation, with Go's context semantics:
// cancelling a context cancels every context derived from it, never the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"

namespace zuvak::base {

namespace internal {
class ContextState;
}

class CancelRegistration;

// Cancels the context it came with (ContextCanceled); later calls do nothing. Calling it is not
// required to release anything: a context nobody holds any more detaches from its parent.
using CancelFunc = std::function<void()>;

// A cheap handle: copies share one state; safe to use from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context, which is never cancelled.
  Context();
  // Copy only: a moved-from handle without a state would crash on use.
  Context(const Context&) = default;
  Context& operator=(const Context&) = default;
  static Context Background();

  bool Done() const;
  // Blocks until cancelled (forever for the background context).
  void Wait() const;
  // Blocks until cancelled or `timeout` has passed; true when cancelled.
  bool WaitFor(Duration timeout) const;
  // Null while running, then ContextCanceled or DeadlineExceeded.
  std::exception_ptr Err() const;
  void ThrowIfDone() const;
  // Its own deadline or the earliest of its ancestors'.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `callback` once when the context is cancelled (at once, on this thread, when it already
  // is), so that a blocking call can be interrupted. The callback runs on the cancelling thread and
  // must be quick and not throw. Dropping the registration unregisters it; a callback that has
  // not started by then never runs.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::ContextState> state_;
};

// Unregisters its callback when destroyed; if the callback is running on another thread at that
// moment, waits for it to finish, so what it touches may be released right after.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration() { Reset(); }

  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<internal::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Cancelled with DeadlineExceeded at `deadline` (at once when it has passed), or earlier through
// its parent or its cancel function.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Sleeps for `d`; throws the context's error as soon as it is cancelled.
void Sleep(const Context& ctx, Duration d);

}  // namespace zuvak::base
