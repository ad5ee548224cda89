#include "core/timer.h"

#include <gtest/gtest.h>

#include "core/logger.h"

namespace zuvak::timer {
namespace {

using namespace std::chrono_literals;

// Keeps what it is told, level by level.
class Recorder : public logger::Logger {
 public:
  void Log(logger::Level level, std::string_view msg) override {
    lines.push_back(std::string(logger::LevelName(level)) + ": " + std::string(msg));
  }
  std::vector<std::string> lines;
};

// A clock the test moves by hand.
struct FakeClock {
  Timer::Clock::time_point now = Timer::Clock::time_point(1'700'000'000s);
  Timer::NowFunc Func() {
    return [this] { return now; };
  }
};

TEST(Timer, SummaryWithStages) {
  FakeClock clock;
  Timer t(clock.Func());
  t.StartTimer("total");
  t.StartTimer("prepare");
  clock.now += 3200ms;
  t.StopTimer("prepare");
  t.StartTimer("deploy");
  clock.now += 62s;
  t.StopTimer("deploy");
  t.StartTimer("check");
  clock.now += 200ms;  // under half a second: stored as zero and left out
  t.StopTimer("check");
  t.StopTimer("never started");
  t.StopTimer("total");
  Recorder rec;
  t.LogSummary(rec);
  EXPECT_EQ(rec.lines,
            (std::vector<std::string>{"debug: time elapsed per stage:", "debug: prepare: 3s",
                                      "debug:  deploy: 1m2s", "info: time elapsed: 1m5s"}));
}

TEST(Timer, StartsAreRoundedToTheSecond) {
  FakeClock clock;
  clock.now += 400ms;  // rounds down to the full second
  Timer t(clock.Func());
  t.StartTimer("a");
  clock.now += 700ms;  // 1.1 s after the rounded start
  t.StopTimer("a");
  Recorder rec;
  t.LogSummary(rec);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"debug: time elapsed per stage:", "debug: a: 1s",
                                                 "info: time elapsed: 0s"}));
}

TEST(Timer, OnlyTotalOrNothingStopped) {
  FakeClock clock;
  Timer t(clock.Func());
  t.StartTimer("total");
  Recorder before;
  t.LogSummary(before);
  EXPECT_EQ(before.lines, (std::vector<std::string>{"info: time elapsed: 0s"}));
  clock.now += 2h;
  t.StopTimer("total");
  Recorder after;
  t.LogSummary(after);
  EXPECT_EQ(after.lines, (std::vector<std::string>{"info: time elapsed: 2h0m0s"}));
}

TEST(Timer, TimeFuncPassesTheErrorOnAndStillLogs) {
  logger::ResetForTest();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(TimeFunc([] { throw std::runtime_error("boom"); }), std::runtime_error);
  TimeFunc([] {});
  std::string out = ::testing::internal::GetCapturedStderr();
  // Both runs log their time; how long a first throw takes on a loaded machine is not ours to say.
  size_t first = out.find("msg=\"time elapsed: ");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"time elapsed: ", first + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace zuvak::timer
