// Stage timers: long operations record named stages to the second and log how long each stage
// and the whole took (stages at debug level, the total at info level).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"

namespace zuvak::logger {
class Logger;
}

namespace zuvak::timer {

// Named stages; "total" is the whole. Not locked: start and stop stages from one task.
class Timer {
 public:
  using Clock = std::chrono::system_clock;
  using NowFunc = std::function<Clock::time_point()>;

  Timer();
  // With a clock of its own (tests).
  explicit Timer(NowFunc now);

  // Lists the stage and records its start, rounded to the second (a restart replaces the start).
  void StartTimer(std::string_view name);
  // Stores the time since the stage's start, rounded to the second; a stage never started is
  // ignored.
  void StopTimer(std::string_view name);
  // Debug lines per stage with a time above zero, then the info line "time elapsed: %s".
  void LogSummary(logger::Logger& lg) const;

 private:
  NowFunc now_;
  std::vector<std::string> list_of_stages_;
  std::map<std::string, base::Duration, std::less<>> stage_times_;
  std::map<std::string, Clock::time_point, std::less<>> start_times_;
};

// Records the stage `name` of a timer from its construction to its end, on every way out.
class Stage {
 public:
  Stage(Timer& t, std::string name) : t_(t), name_(std::move(name)) { t_.StartTimer(name_); }
  ~Stage() { t_.StopTimer(name_); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

 private:
  Timer& t_;
  std::string name_;
};

Timer NewTimer();

// The same on the process-wide timer, meant for the command's main flow only.
void StartTimer(std::string_view name);
void StopTimer(std::string_view name);
void LogSummary();

// Runs `fn` timed as "total", logs the summary through the process logger and passes on what
// `fn` throws.
void TimeFunc(const std::function<void()>& fn);

}  // namespace zuvak::timer
