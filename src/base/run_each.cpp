/*
 * Runs one TaskGroup task per index, then turns what they left behind into at most one exception.
 * Each task writes only its own slots of `errors` and `started`, read once Wait has returned; `mu`
 * guards just `first_in_time`, which several tasks may try to set.
 */
#include "base/run_each.h"

#include <exception>
#include <mutex>

#include "base/errors.h"

namespace zuvak::base {

void RunEachIndex(const Context& ctx, size_t n, Failures failures,
                  const std::function<void(const Context&, size_t)>& fn, size_t limit) {
  std::vector<std::exception_ptr> errors(n);
  // char rather than bool: std::vector<bool> packs its flags, and tasks setting neighbouring bits
  // would race.
  std::vector<char> started(n, 0);
  const bool cancel_rest = failures == Failures::kAllCancelRest;
  auto [run_ctx, cancel] = WithCancel(ctx);
  std::mutex mu;
  size_t first_in_time = n;
  {
    TaskGroup group(run_ctx, TaskGroup::Mode::kRunAll, limit);
    for (size_t i = 0; i < n; ++i) {
      group.Go([&, i](const Context& c) {
        started[i] = 1;
        try {
          fn(c, i);
        } catch (...) {
          errors[i] = std::current_exception();
          if (!cancel_rest) return;
          {
            std::lock_guard<std::mutex> lock(mu);
            if (first_in_time == n) first_in_time = i;
          }
          // Comes after the index is recorded, so a failure this causes cannot pass for the first.
          cancel();
        }
      });
    }
    try {
      group.Wait();
    } catch (const MultiError&) {
      // Only the tasks that never started fail here; they are counted below.
    }
  }
  // What the cancel of the rest caused is no failure of its own while the caller's context runs.
  const bool drop_consequences = cancel_rest && first_in_time < n && !ctx.Done();
  std::vector<std::exception_ptr> failed;
  bool unstarted = false;
  for (size_t i = 0; i < n; ++i) {
    if (drop_consequences && i != first_in_time &&
        (!errors[i] || FindInChain<ContextCanceled>(errors[i]))) {
      continue;
    }
    if (errors[i]) {
      failed.push_back(errors[i]);
    } else if (!started[i] && !unstarted) {
      unstarted = true;
      const std::exception_ptr err = ctx.Err();
      failed.push_back(err ? err : std::make_exception_ptr(ContextCanceled()));
    }
  }
  if (failed.empty()) return;
  // `failed` is in index order, so its front belongs to the lowest index, whichever task failed
  // earliest.
  if (failures == Failures::kFirst) std::rethrow_exception(failed.front());
  std::rethrow_exception(CombineErrors(failed));
}

}  // namespace zuvak::base
