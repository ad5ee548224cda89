/*
 * Keeps the start points and the elapsed times of named stages in two maps, and the order of
 * starts in a list that the summary follows. A stage has to be started before it is stopped, and
 * the summary reads only stored times, so a stage never stopped counts as zero. The free functions
 * share one process-wide timer, while TimeFunc uses a local one and leaves the shared stages
 * alone.
 */
#include "core/timer.h"

#include <algorithm>

#include "base/format.h"
#include "core/i18n.h"
#include "core/logger.h"

namespace zuvak::timer {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr std::string_view kTotal = "total";

// Nearest multiple of a second, halves away from zero.
int64_t RoundNs(int64_t ns) {
  int64_t r = ns % kSecond;
  // A C++ remainder takes the dividend's sign; the shift makes `down` the lower second: for -1.2
  // s, r is 0.8 s, down is -2 s and the result -1 s.
  if (r < 0) r += kSecond;
  int64_t down = ns - r;
  return r * 2 >= kSecond ? down + kSecond : down;
}

Timer::Clock::time_point RoundTime(Timer::Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return Timer::Clock::time_point(
      std::chrono::duration_cast<Timer::Clock::duration>(std::chrono::nanoseconds(RoundNs(ns))));
}

base::Duration RoundDuration(base::Duration d) {
  int64_t ns = d.Count();
  // Rounding the magnitude keeps both signs symmetric: 1.5 s gives 2 s and -1.5 s gives -2 s.
  return base::Duration::Nanoseconds(ns < 0 ? -RoundNs(-ns) : RoundNs(ns));
}

Timer& Global() {
  static Timer timer;
  return timer;
}

}  // namespace

Timer::Timer() : Timer([] { return Clock::now(); }) {}

Timer::Timer(NowFunc now) : now_(std::move(now)) {}

void Timer::StartTimer(std::string_view name) {
  list_of_stages_.emplace_back(name);
  start_times_.insert_or_assign(std::string(name), RoundTime(now_()));
}

void Timer::StopTimer(std::string_view name) {
  auto it = start_times_.find(name);
  if (it == start_times_.end()) return;
  // The start is already rounded: a start at 10.4 s, kept as 10 s, and a stop at 11.6 s store 2 s.
  stage_times_.insert_or_assign(std::string(name), RoundDuration(now_() - it->second));
}

void Timer::LogSummary(logger::Logger& lg) const {
  auto time_of = [&](std::string_view name) {
    auto it = stage_times_.find(name);
    return it == stage_times_.end() ? base::Duration() : it->second;
  };
  size_t width = 0;
  bool any = false;
  for (const auto& name : list_of_stages_) {
    if (name != kTotal) width = std::max(width, name.size());
    if (time_of(name) > base::Duration()) any = true;
  }
  if (width > 0 && any) lg.Debug("time elapsed per stage:");
  for (const auto& name : list_of_stages_) {
    if (name == kTotal || time_of(name) <= base::Duration()) continue;
    lg.Debugf("%*s: %s", static_cast<int64_t>(width), name, time_of(name).String());
  }
  lg.Infof(i18n::T("time elapsed: %s"), time_of(kTotal).String());
}

Timer NewTimer() { return Timer(); }

void StartTimer(std::string_view name) { Global().StartTimer(name); }
void StopTimer(std::string_view name) { Global().StopTimer(name); }
void LogSummary() { Global().LogSummary(*logger::Default()); }

void TimeFunc(const std::function<void()>& fn) {
  Timer t;
  t.StartTimer(kTotal);
  try {
    fn();
  } catch (...) {
    // A failed run is timed and logged too, before its exception goes on.
    t.StopTimer(kTotal);
    t.LogSummary(*logger::Default());
    throw;
  }
  t.StopTimer(kTotal);
  t.LogSummary(*logger::Default());
}

}  // namespace zuvak::timer
