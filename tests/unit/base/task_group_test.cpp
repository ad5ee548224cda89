/*
 * Tests a group that runs tasks on a shared context, in one mode that cancels the rest at the
 * first failure and one that lets the others finish and collects the failures. Tasks enter through
 * Go, and Wait blocks until they end and throws what went wrong. Where the order of failures
 * matters, tasks are held at known points by polling atomics, so it is not left to the scheduler.
 * A wait group and the function that merges several exceptions are covered at the end.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/wait_group.h"

namespace zuvak::base {
namespace {

using namespace std::chrono_literals;
using Mode = TaskGroup::Mode;

// Spins until `done` holds; the tests never depend on how long that takes.
template <class Pred>
void Await(Pred done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

TEST(TaskGroup, FirstFailureCancelsTheOthers) {
  auto [parent, cancel_parent] = WithCancel(Context());
  TaskGroup group(parent, Mode::kCancelOnError);
  std::atomic<int> started = 0, saw_cancel = 0;
  for (int i = 0; i < 4; ++i) {
    group.Go([&, i](const Context& ctx) {
      ++started;
      if (i == 2) {
        // Holds the failure back until all four run; a task not yet started could be skipped after
        // it, and saw_cancel would then stay below 3.
        Await([&] { return started == 4; });
        throw std::runtime_error("host 2 failed");
      }
      ctx.Wait();
      ++saw_cancel;
      // Turns the cancellation into a failure of its own, three in total, which Wait must not
      // report in place of the first.
      ctx.ThrowIfDone();
    });
  }
  try {
    group.Wait();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "host 2 failed");  // the failure itself, not the cancellations
  }
  EXPECT_EQ(saw_cancel, 3);
  EXPECT_EQ(ErrorText(group.Ctx().Err()), "context canceled");
  // A failure cancels the group's own context and must not spread up to the parent.
  EXPECT_FALSE(parent.Done());
}

TEST(TaskGroup, QueuedTasksDoNotStartAfterAFailure) {
  TaskGroup group(Context(), Mode::kCancelOnError, 1);
  std::atomic<int> ran = 0;
  group.Go([](const Context&) { throw std::runtime_error("first"); });
  // With a limit of 1 these either wait behind the failing task or arrive after it, and are
  // dropped in both cases.
  for (int i = 0; i < 4; ++i) group.Go([&](const Context&) { ++ran; });
  EXPECT_THROW(group.Wait(), std::runtime_error);
  EXPECT_EQ(ran, 0);
}

TEST(TaskGroup, RunAllCombinesEveryFailureInOrder) {
  TaskGroup group(Context(), Mode::kRunAll);
  std::atomic<int> finished = 0;
  std::atomic<bool> third_failed = false;
  for (int i = 0; i < 5; ++i) {
    group.Go([&, i](const Context& ctx) {
      if (i == 1) {
        Await([&] { return third_failed.load(); });  // fails last, is listed first
        throw std::runtime_error("fail 1");
      }
      if (i == 3) {
        third_failed = true;
        throw std::runtime_error("fail 3");
      }
      Await([&] { return third_failed.load(); });
      EXPECT_FALSE(ctx.Done());
      ++finished;
    });
  }
  try {
    group.Wait();
    FAIL() << "no error";
  } catch (const MultiError& e) {
    ASSERT_EQ(e.Errors().size(), 2u);
    EXPECT_EQ(ErrorText(e.Errors()[0]), "fail 1");
    EXPECT_EQ(ErrorText(e.Errors()[1]), "fail 3");
  }
  EXPECT_EQ(finished, 3);

  // Even a lone failure arrives wrapped in MultiError in this mode, unlike CombineErrors, which
  // hands one back unchanged.
  TaskGroup single(Context(), Mode::kRunAll);
  single.Go([](const Context&) { throw std::runtime_error("only"); });
  single.Go([](const Context&) {});
  try {
    single.Wait();
    FAIL() << "no error";
  } catch (const MultiError& e) {
    ASSERT_EQ(e.Errors().size(), 1u);
    EXPECT_EQ(ErrorText(e.Errors()[0]), "only");
  }
}

TEST(TaskGroup, SuccessIsQuiet) {
  for (Mode mode : {Mode::kCancelOnError, Mode::kRunAll}) {
    TaskGroup group(Context(), mode, 2);
    std::atomic<int> ran = 0;
    for (int i = 0; i < 6; ++i) group.Go([&](const Context&) { ++ran; });
    EXPECT_NO_THROW(group.Wait());
    EXPECT_EQ(ran, 6);
    group.Go([&](const Context&) { ++ran; });  // usable again after Wait
    EXPECT_NO_THROW(group.Wait());
    EXPECT_EQ(ran, 7);
  }
}

TEST(TaskGroup, LimitIsHonoured) {
  constexpr size_t kLimit = 2;
  constexpr int kTasks = 10;
  for (Mode mode : {Mode::kCancelOnError, Mode::kRunAll}) {
    TaskGroup group(Context(), mode, kLimit);
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0, max_running = 0;
    int started = 0;
    for (int i = 0; i < kTasks; ++i) {
      group.Go([&](const Context&) {
        std::unique_lock lock(mu);
        ++started;
        max_running = std::max(max_running, ++running);
        cv.notify_all();
        // Hold on until the limit is reached (or nothing is left to start), then a little longer
        // so that a group running too many would show it.
        cv.wait(lock, [&] { return running >= kLimit || started == kTasks; });
        // Waiting releases mu, so a task beyond the limit could enter, raise max_running and fail
        // the check below.
        cv.wait_for(lock, 10ms, [&] { return running > kLimit; });
        // Needs no notify, since a lower count makes neither wait condition true.
        --running;
      });
    }
    group.Wait();
    EXPECT_EQ(started, kTasks);
    EXPECT_EQ(max_running, kLimit);
  }
}

TEST(TaskGroup, CancelledParentStartsNothing) {
  for (Mode mode : {Mode::kCancelOnError, Mode::kRunAll}) {
    auto [parent, cancel] = WithCancel(Context());
    cancel();
    TaskGroup group(parent, mode);
    std::atomic<int> ran = 0;
    for (int i = 0; i < 3; ++i) group.Go([&](const Context&) { ++ran; });
    try {
      group.Wait();
      ADD_FAILURE() << "cancelled work reported as success";
    } catch (...) {
      // The cancellation may sit inside a combined error, so it is looked up in the chain rather
      // than caught by type.
      auto err = std::current_exception();
      EXPECT_NE(FindInChain<ContextCanceled>(err), nullptr) << ErrorText(err);
    }
    EXPECT_EQ(ran, 0);
  }
}

TEST(TaskGroup, DestructorCancelsAndWaits) {
  // Declared outside the try block because tasks still use them while the group is being
  // destroyed.
  std::atomic<int> started = 0, finished = 0;
  try {
    TaskGroup group(Context(), Mode::kRunAll);
    for (int i = 0; i < 3; ++i) {
      group.Go([&](const Context& ctx) {
        ++started;
        ctx.Wait();
        // Delays the end so that a destructor returning without waiting would leave finished below
        // 3.
        std::this_thread::sleep_for(5ms);
        ++finished;
      });
    }
    // Unwinding cancels the group, and a task that had not started by then might never run.
    Await([&] { return started == 3; });
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(finished, 3);
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  wg.Wait();  // nothing counted: returns at once
  std::atomic<int> done = 0;
  std::vector<std::thread> threads;
  // Counted before any thread starts, because a Done without a matching Add throws.
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      std::this_thread::sleep_for(2ms);
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 4);
  for (auto& t : threads) t.join();
  EXPECT_THROW(wg.Done(), std::logic_error);
}

// One failure passes unchanged (its kind kept); several join their texts and stay reachable.
TEST(CombineErrorsTest, OneUnchangedSeveralJoined) {
  EXPECT_EQ(CombineErrors({}), nullptr);
  auto one = std::make_exception_ptr(ExitError(3));
  // Equal pointers mean the very same exception object, not a copy.
  EXPECT_EQ(CombineErrors({one}), one);
  auto both = CombineErrors({one, std::make_exception_ptr(Error("b"))});
  EXPECT_EQ(ErrorText(both), "exit status 3; b");
  ASSERT_NE(FindInChain<ExitError>(both), nullptr);
  EXPECT_EQ(FindInChain<ExitError>(both)->Status(), 3);
}

}  // namespace
}  // namespace zuvak::base
