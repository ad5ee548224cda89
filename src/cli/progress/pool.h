// Several progress bars drawn together as a block of lines on the console and redrawn in place
// every refresh interval, until the pool is stopped.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/queue.h"
#include "cli/progress/bar.h"

namespace zuvak::progressbar {

class Pool {
 public:
  Pool() = default;
  // Stops a started pool.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The block goes here; standard output (the console) when null.
  std::ostream* Output = nullptr;
  base::Duration RefreshRate;

  // Makes each bar a pool bar (KeyNoRefresh), starts it and appends it; bars are never removed.
  void Add(const std::shared_ptr<ProgressBar>& bar);
  // Switches the console and starts the redraws; throws what RawModeOn throws.
  void Start();
  // Ends the redraws after a final one and restores the console; throws "Can't set terminal
  // settings" when it cannot be restored.
  void Stop();

  // One redraw: unless `first`, moves back up over the lines written last time. True when every
  // bar is finished.
  bool Print(bool first);

 private:
  void RedrawTask();

  std::vector<std::shared_ptr<ProgressBar>> bars_;
  int last_bars_count_ = 0;
  std::shared_ptr<base::Queue<int>> shutdown_;
  std::thread worker_;
  std::mutex m_;
  std::once_flag finish_once_;
};

}  // namespace zuvak::progressbar
