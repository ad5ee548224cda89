// The dials still running at exit: each is cut short and joined, and one that does not end then
// does not hold the process, which ends with the status the run chose.
#include "remote/executor/dial_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/cleaner.h"

namespace zuvak::executor {
namespace {

[[noreturn]] void ExitDuringADial(bool ends_when_cut) {
  auto state = std::make_shared<DialState>();
  StartDial(state, [state, ends_when_cut] {
    while (!ends_when_cut || !state->canceller.Cancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  cleaner::SetExitStatus(3);
  std::exit(3);
}

TEST(DialRegistryDeathTest, ADialInFlightAtExitLeavesTheStatusAsChosen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitDuringADial(true), ::testing::ExitedWithCode(3), "");
  // Never ends: the process gives up on it after a few seconds.
  EXPECT_EXIT(ExitDuringADial(false), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace zuvak::executor
