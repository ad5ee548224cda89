// Go's sync.WaitGroup: wait until every counted piece of work has called Done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace zuvak::base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // A negative counter is a bug in the caller, as in Go.
  void Add(int64_t delta = 1) {
    std::lock_guard lock(mu_);
    if (count_ + delta < 0) throw std::logic_error("sync: negative WaitGroup counter");
    count_ += delta;
    // Notified under the lock so a waiter may destroy the group as soon as it wakes.
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace zuvak::base
