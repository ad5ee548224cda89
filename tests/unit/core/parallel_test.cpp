#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "support/error_text.h"

namespace zuvak::util {
namespace {

using namespace std::chrono_literals;

using zuvak::testing::ErrorOf;

TEST(WaitGroup, WrapCountsEachTaskOut) {
  WaitGroup wg;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i)
    wg.Wrap([&ran] {
      std::this_thread::sleep_for(10ms);
      ++ran;
    });
  wg.Wait();
  EXPECT_EQ(ran.load(), 8);
}

TEST(ParallelRun, FoldsFailuresIntoOneLinePerName) {
  EXPECT_EQ(ErrorOf([] { ParallelRun(base::Context::Background(), {}); }), "");

  std::atomic<int> ran{0};
  const std::string err = ErrorOf([&] {
    ParallelRun(base::Context::Background(),
                {
                    {"ok", [&ran] { ++ran; }},
                    {"db1",
                     [&ran] {
                       ++ran;
                       throw base::Error("disk full");
                     }},
                    {"db2",
                     [&ran] {
                       ++ran;
                       throw std::runtime_error("first line\nsecond line");
                     }},
                });
  });
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(err, "[db1]: disk full\n[db2]: first line\nsecond line");
}

// The waiter learns of the failure instead of the process ending.
TEST(WaitGroup, WaitRethrowsTheFirstFailureAfterEveryTask) {
  WaitGroup wg;
  std::atomic<int> ran{0};
  wg.Wrap([] { throw base::Error("disk full"); });
  wg.Wrap([&ran] {
    std::this_thread::sleep_for(20ms);
    ++ran;
  });
  EXPECT_EQ(ErrorOf([&] { wg.Wait(); }), "disk full");
  EXPECT_EQ(ran.load(), 1);
}

// When the context ends every name carries its error, and the call still returns only after the
// functions, which may use the caller's state, have returned.
TEST(ParallelRun, ContextEndGivesEveryNameItsErrorAfterTheFunctionsEnd) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  bool stuck_ended = false;
  const std::string err = ErrorOf([&] {
    ParallelRun(ctx, {
                         {"quick", [] {}},
                         {"stuck",
                          [&, ctx = ctx] {
                            while (!ctx.Done()) std::this_thread::sleep_for(5ms);
                            std::this_thread::sleep_for(50ms);
                            stuck_ended = true;
                          }},
                     });
  });
  canceller.join();
  EXPECT_TRUE(stuck_ended);
  EXPECT_EQ(err, "[quick]: context canceled\n[stuck]: context canceled");
}

}  // namespace
}  // namespace zuvak::util
