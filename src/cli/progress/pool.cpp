/*
 * Redraws a list of bars as one block of lines from a worker thread. The worker's timed wait on
 * the shutdown queue doubles as the refresh delay, and Stop closes that queue to end it. The mutex
 * covers the bar list and the line count, which Add and Print use from different threads.
 */
#include "cli/progress/pool.h"

#include <string>

#include "cli/progress/termutil.h"
#include "core/fd.h"

namespace zuvak::progressbar {

Pool::~Pool() {
  try {
    Stop();
  } catch (const std::exception&) {
    // The console stays registered for restoring at exit.
  }
}

void Pool::Add(const std::shared_ptr<ProgressBar>& bar) {
  std::lock_guard lock(m_);
  // Must come before Start, which would otherwise launch the bar's own redraw task.
  bar->Set(KeyNoRefresh, true);
  bar->Start();
  bars_.push_back(bar);
}

void Pool::Start() {
  RefreshRate = std::chrono::milliseconds(200);
  shutdown_ = RawModeOn();
  worker_ = std::thread([this] { RedrawTask(); });
}

void Pool::Stop() {
  if (shutdown_) std::call_once(finish_once_, [this] { shutdown_->Close(); });
  // Joined before the console is restored, so the final block is drawn first; m_ is not held here
  // because the worker needs it to print.
  if (worker_.joinable()) worker_.join();
  if (shutdown_) RawModeOff();
}

void Pool::RedrawTask() {
  bool first = true;
  for (;;) {
    if (shutdown_->PopFor(RefreshRate) || shutdown_->Drained()) break;
    bool finished = Print(first);
    // Once a block is on screen every later redraw goes over it, also the final one below.
    first = false;
    if (finished) break;
  }
  if (first) Print(true);
  Print(false);
}

bool Pool::Print(bool first) {
  std::lock_guard lock(m_);
  std::string block;
  // Each line ends in a newline, leaving the cursor below the block: after three bars, "\x1b[3A"
  // returns to the first. Bars added since then extend the block downwards.
  if (!first && last_bars_count_ > 0) {
    block += "\x1b[" + std::to_string(last_bars_count_) + "A";
  }
  bool finished = true;
  for (const auto& bar : bars_) {
    if (!bar->IsFinished()) finished = false;
    block += "\r";
    block += bar->String();
    block += "\n";
  }
  if (Output != nullptr) {
    *Output << block;
    Output->flush();
  } else {
    WriteAll(ConsoleFd(), block);
  }
  last_bars_count_ = static_cast<int>(bars_.size());
  return finished;
}

}  // namespace zuvak::progressbar
