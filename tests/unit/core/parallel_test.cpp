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

}  // namespace
}  // namespace zuvak::util
