// One way to run a step on every host or node at once: one task per item on a TaskGroup, and an
// explicit choice of whether a failure stops the others and of what the caller sees of the
// failures.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"

namespace zuvak::base {

enum class Failures {
  // Every failure, in the order of the items: a single one unchanged, several as one MultiError
  // (CombineErrors).
  kAll,
  // Only the failure of the first item that failed, in the order of the items.
  kFirst,
  // The first failure in time cancels the other tasks: the running ones see their context end,
  // the waiting ones do not start. Then every failure as kAll, but without those that are only
  // that cancellation (a "context canceled" in the chain, or never started) while `ctx` runs on.
  kAllCancelRest,
};

// Runs fn(ctx, i) for every i below n, each on a task of its own (at most `limit` at once), and
// returns when all have returned. A failure cancels no other task unless `failures` says so. Once
// `ctx` has ended, the tasks not yet started do not start; together they count as one failure, the
// context's error, at the place of the first of them. Then throws what `failures` asks for.
void RunEachIndex(const Context& ctx, size_t n, Failures failures,
                  const std::function<void(const Context&, size_t)>& fn,
                  size_t limit = TaskGroup::kNoLimit);

// RunEachIndex over the items: fn(ctx, item).
template <class T, class Fn>
void RunEach(const Context& ctx, const std::vector<T>& items, Failures failures, Fn&& fn,
             size_t limit = TaskGroup::kNoLimit) {
  RunEachIndex(
      ctx, items.size(), failures, [&](const Context& c, size_t i) { fn(c, items[i]); }, limit);
}

}  // namespace zuvak::base
