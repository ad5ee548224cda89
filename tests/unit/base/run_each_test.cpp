// RunEach: every task runs to its end unless the caller asked the first failure to stop the rest,
// the failures come in the order of the items rather than of time, and an ended context starts
// nothing more.
#include "base/run_each.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace zuvak::base {
namespace {

using namespace std::chrono_literals;

template <class Pred>
void Await(Pred done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

// The text of what `fn` throws, "" for nothing.
template <class Fn>
std::string ErrorOf(Fn fn) {
  try {
    fn();
  } catch (...) {
    return ErrorText(std::current_exception());
  }
  return "";
}

// Items 1 and 3 fail, 3 first in time; the others wait for that failure and see that it
// cancelled nothing.
TEST(RunEach, EveryTaskRunsAndTheChoiceSaysWhichFailuresCome) {
  struct Case {
    Failures failures;
    std::string want;
  } cases[] = {{Failures::kAll, "fail 1; fail 3"}, {Failures::kFirst, "fail 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::vector<std::string> items = {"a", "b", "c", "d", "e"};
    std::atomic<bool> third_failed = false;
    std::atomic<int> finished = 0;
    std::exception_ptr err;
    try {
      RunEach(Context(), items, c.failures, [&](const Context& ctx, const std::string& item) {
        if (item == "d") {
          third_failed = true;
          throw std::runtime_error("fail 3");
        }
        Await([&] { return third_failed.load(); });
        if (item == "b") throw std::runtime_error("fail 1");
        EXPECT_FALSE(ctx.Done());
        ++finished;
      });
    } catch (...) {
      err = std::current_exception();
    }
    EXPECT_EQ(ErrorText(err), c.want);
    EXPECT_EQ(finished, 3);
    // Several failures stay reachable one by one.
    const auto* multi = FindInChain<MultiError>(err);
    EXPECT_EQ(multi ? multi->Errors().size() : 1u, c.failures == Failures::kAll ? 2u : 1u);
  }

  // None is quiet; a single failure keeps its kind either way.
  EXPECT_EQ(ErrorOf([] { RunEachIndex(Context(), 0, Failures::kAll, nullptr); }), "");
  for (Failures f : {Failures::kAll, Failures::kFirst}) {
    try {
      RunEachIndex(Context(), 3, f, [](const Context&, size_t i) {
        if (i == 2) throw ExitError(7);
      });
      ADD_FAILURE() << "no error";
    } catch (const ExitError& e) {
      EXPECT_EQ(e.Status(), 7);
    }
  }
}

// The first task ends the context while the others wait behind the limit: they never start, and
// count once, with the context's error, after the failures of the tasks that ran.
TEST(RunEach, AnEndedContextStartsNothingMore) {
  for (Failures f : {Failures::kAll, Failures::kFirst}) {
    auto [ctx, cancel] = WithCancel(Context());
    std::vector<size_t> ran;
    const std::string err = ErrorOf([&, &cancel = cancel, &ctx = ctx] {
      RunEachIndex(
          ctx, 5, f,
          [&](const Context& c, size_t i) {
            ran.push_back(i);
            if (i == 0) throw std::runtime_error("fail 0");
            cancel();
            EXPECT_TRUE(c.Done());
            throw std::runtime_error("fail 1");
          },
          1);
    });
    EXPECT_EQ(ran, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(err, f == Failures::kAll ? "fail 0; fail 1; context canceled" : "fail 0");
  }

  // Ended before the call: one error, whatever the number of items.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  std::atomic<int> ran = 0;
  EXPECT_EQ(ErrorOf([&, &ctx = ctx] {
              RunEachIndex(ctx, 4, Failures::kAll, [&](const Context&, size_t) { ++ran; });
            }),
            "context canceled");
  EXPECT_EQ(ran, 0);
}

// Item 2 fails first; item 0 waits for the cancel it causes and fails by it, item 1 fails on its
// own after the cancel, items 3 and 4 wait behind the limit. The report holds the real failures
// in the order of the items, without the cancel's consequences.
TEST(RunEach, CancelRestStopsTheOthersAndReportsEveryRealFailure) {
  std::vector<std::atomic<int>> ran(5);
  std::atomic<bool> cancelled_seen = false;
  const std::string err = ErrorOf([&] {
    RunEachIndex(
        Context(), 5, Failures::kAllCancelRest,
        [&](const Context& c, size_t i) {
          ++ran[i];
          if (i == 2) throw std::runtime_error("fail 2");
          c.Wait();
          if (i == 0) {
            cancelled_seen = true;
            c.ThrowIfDone();
          }
          Await([&] { return cancelled_seen.load(); });
          throw std::runtime_error("fail 1");
        },
        3);
  });
  EXPECT_EQ(err, "fail 1; fail 2");
  EXPECT_EQ(ran[3] + ran[4], 0);

  // The caller's own cancel is no consequence of a failure: every task reports it.
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_EQ(ErrorOf([&, &ctx = ctx, &cancel = cancel] {
              RunEachIndex(ctx, 3, Failures::kAllCancelRest, [&](const Context& c, size_t i) {
                if (i == 1) {
                  cancel();
                  throw std::runtime_error("fail 1");
                }
                c.Wait();
                c.ThrowIfDone();
              });
            }),
            "context canceled; fail 1; context canceled");
  // Without a failure nothing is cancelled.
  std::atomic<int> done = 0;
  RunEachIndex(Context(), 4, Failures::kAllCancelRest, [&](const Context& c, size_t) {
    EXPECT_FALSE(c.Done());
    ++done;
  });
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace zuvak::base
