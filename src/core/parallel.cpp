#include "core/parallel.h"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"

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

void ParallelRun(const base::Context& ctx,
                 const std::map<std::string, std::function<void()>>& funcs) {
  std::vector<std::exception_ptr> errors(funcs.size());
  std::atomic<size_t> pending{funcs.size()};
  // Set by the last function to end: whether the context was still live then.
  std::atomic<bool> ended_first{funcs.empty()};
  std::vector<std::thread> tasks;
  tasks.reserve(funcs.size());
  const auto join_all = [&tasks] {
    for (auto& task : tasks) task.join();
  };
  try {
    size_t i = 0;
    for (const auto& entry : funcs) {
      tasks.emplace_back([&, &fn = entry.second, &err = errors[i++]] {
        try {
          fn();
        } catch (...) {
          err = std::current_exception();
        }
        if (--pending == 0) ended_first = !ctx.Done();
      });
    }
  } catch (...) {
    join_all();
    throw;
  }
  join_all();

  std::vector<std::string> lines;
  if (!ended_first) {
    const std::string text = base::ErrorText(ctx.Err());
    for (const auto& entry : funcs) lines.push_back(base::Sprintf("[%s]: %s", entry.first, text));
  } else {
    size_t i = 0;
    for (const auto& entry : funcs) {
      if (const auto& err = errors[i++]) {
        lines.push_back(base::Sprintf("[%s]: %s", entry.first, base::ErrorText(err)));
      }
    }
  }
  if (!lines.empty()) throw base::Error(base::Join(lines, "\n"));
}

}  // namespace zuvak::util
