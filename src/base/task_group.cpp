/*
 * Queues tasks under one mutex and runs them on worker threads that Go starts as tasks arrive. A
 * worker keeps taking the front of the shared queue until it is empty and then retires, so one
 * thread may run several tasks, or a task added by another call. Failures are recorded under the
 * same mutex, and Wait looks at them only after JoinAll has seen the live workers finish and has
 * joined their threads.
 */
#include "base/task_group.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace zuvak::base {

struct TaskGroup::Impl {
  Impl(const Context& parent, Mode mode, size_t limit) : mode(mode), limit(limit) {
    std::tie(ctx, cancel) = WithCancel(parent);
  }

  // Runs queued tasks until none is left; at most `limit` of these are alive.
  void Worker() {
    std::unique_lock lock(mu);
    while (!queue.empty()) {
      auto [index, task] = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      Run(index, task);
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
    // The empty-queue test and this decrement share one hold of the lock, so Go cannot leave a
    // task to a worker that is about to exit.
    if (--running == 0) idle.notify_all();
  }

  void Run(size_t index, Task& task) {
    // After a cancel the queue is still drained, each remaining task failing here, so JoinAll can
    // finish.
    if (ctx.Done()) {
      Fail(index, ctx.Err());
      return;
    }
    try {
      task(ctx);
    } catch (...) {
      Fail(index, std::current_exception());
    }
  }

  void Fail(size_t index, std::exception_ptr error) {
    {
      std::lock_guard lock(mu);
      if (mode == Mode::kCancelOnError) {
        // Later failures are dropped, including the context errors that the cancel below causes.
        if (!first_error) first_error = std::move(error);
      } else {
        errors.emplace_back(index, std::move(error));
      }
    }
    if (mode == Mode::kCancelOnError) cancel();
  }

  void JoinAll() {
    std::vector<std::thread> done;
    {
      std::unique_lock lock(mu);
      idle.wait(lock, [&] { return running == 0; });
      // Emptying the list means a later JoinAll, such as the destructor's after Wait, joins no
      // thread twice.
      done.swap(threads);
    }
    for (auto& t : done) t.join();
  }

  const Mode mode;
  const size_t limit;
  Context ctx;
  CancelFunc cancel;

  std::mutex mu;
  std::condition_variable idle;
  std::deque<std::pair<size_t, Task>> queue;
  size_t next_index = 0;
  size_t running = 0;  // live workers
  std::vector<std::thread> threads;
  std::exception_ptr first_error;
  std::vector<std::pair<size_t, std::exception_ptr>> errors;
};

TaskGroup::TaskGroup(const Context& parent, Mode mode, size_t limit)
    : impl_(std::make_unique<Impl>(parent, mode, limit)) {}

TaskGroup::~TaskGroup() {
  impl_->cancel();
  impl_->JoinAll();
}

const Context& TaskGroup::Ctx() const { return impl_->ctx; }

void TaskGroup::Go(Task task) {
  Impl& g = *impl_;
  std::lock_guard lock(g.mu);
  g.queue.emplace_back(g.next_index++, std::move(task));
  // With a limit of 2 and two live workers, a third task only waits in the queue.
  if (g.limit != kNoLimit && g.running >= g.limit) return;
  ++g.running;
  try {
    g.threads.emplace_back([&g] { g.Worker(); });
  } catch (...) {
    // No thread for it: the task is refused rather than left queued with nobody to run it.
    --g.running;
    g.queue.pop_back();
    --g.next_index;
    throw;
  }
}

void TaskGroup::Wait() {
  Impl& g = *impl_;
  g.JoinAll();
  std::lock_guard lock(g.mu);
  if (g.mode == Mode::kCancelOnError) {
    if (g.first_error) std::rethrow_exception(g.first_error);
    return;
  }
  if (g.errors.empty()) return;
  // Failures were appended as tasks ended; the index restores the order of addition.
  std::sort(g.errors.begin(), g.errors.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::exception_ptr> all;
  all.reserve(g.errors.size());
  for (const auto& [index, error] : g.errors) all.push_back(error);
  throw MultiError(std::move(all));
}

namespace {

class JoinedError : public MultiError {
 public:
  explicit JoinedError(std::vector<std::exception_ptr> errors) : MultiError(std::move(errors)) {
    msg_.clear();
    for (const auto& e : Errors()) msg_ += (msg_.empty() ? "" : "; ") + ErrorText(e);
  }
};

}  // namespace

std::exception_ptr CombineErrors(const std::vector<std::exception_ptr>& errors) {
  if (errors.empty()) return nullptr;
  if (errors.size() == 1) return errors.front();
  return std::make_exception_ptr(JoinedError(errors));
}

}  // namespace zuvak::base
