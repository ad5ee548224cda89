#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

TEST(ParallelRun, ContextEndGivesEveryNameItsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const std::string err = ErrorOf([&] {
    ParallelRun(ctx, {
                         {"quick", [] {}},
                         {"stuck",
                          [release] {
                            while (!*release) std::this_thread::sleep_for(5ms);
                          }},
                     });
  });
  canceller.join();
  *release = true;  // the task was left running; let it end
  EXPECT_EQ(err, "[quick]: context canceled\n[stuck]: context canceled");
}

}  // namespace
}  // namespace zuvak::util
