#include "core/parallel.h"

#include <exception>
#include <thread>
#include <utility>

namespace zuvak::util {

void WaitGroup::Wrap(std::function<void()> fn) {
  Add(1);
  std::thread([this, fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!err_) err_ = std::current_exception();
    }
    // The waiter may return at once and free what the function captured.
    fn = nullptr;
    Done();
  }).detach();
}

void WaitGroup::Wait() {
  base::WaitGroup::Wait();
  std::lock_guard lock(mu_);
  if (err_) std::rethrow_exception(err_);
}

}  // namespace zuvak::util
