#include "core/parallel.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"

namespace zuvak::util {

void WaitGroup::Wrap(std::function<void()> fn) {
  Add(1);
  std::thread([this, fn = std::move(fn)] {
    struct Done {
      WaitGroup* wg;
      ~Done() { wg->Done(); }
    } done{this};
    fn();
  }).detach();
}

void ParallelRun(const base::Context& ctx,
                 const std::map<std::string, std::function<void()>>& funcs) {
  // Shared with the tasks, which may outlive this call when the context ends first.
  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    std::map<std::string, std::exception_ptr> errors;
  };
  auto results = std::make_shared<Results>();
  results->pending = funcs.size();
  for (const auto& [name, fn] : funcs) {
    std::thread([results, name = name, fn = fn] {
      std::exception_ptr err;
      try {
        fn();
      } catch (...) {
        err = std::current_exception();
      }
      std::lock_guard lock(results->mu);
      results->errors[name] = err;
      if (--results->pending == 0) results->cv.notify_all();
    }).detach();
  }

  std::vector<std::string> lines;
  {
    auto wake = ctx.OnCancel([results] {
      std::lock_guard lock(results->mu);
      results->cv.notify_all();
    });
    std::unique_lock lock(results->mu);
    results->cv.wait(lock, [&] { return results->pending == 0 || ctx.Done(); });
    if (results->pending != 0) {
      const std::string text = base::ErrorText(ctx.Err());
      for (const auto& entry : funcs) lines.push_back(base::Sprintf("[%s]: %s", entry.first, text));
    } else {
      for (const auto& [name, err] : results->errors) {
        if (err) lines.push_back(base::Sprintf("[%s]: %s", name, base::ErrorText(err)));
      }
    }
  }
  if (!lines.empty()) throw base::Error(base::Join(lines, "\n"));
}

}  // namespace zuvak::util
