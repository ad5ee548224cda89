// How the program shows progress on the console: one process-wide pool of byte-counting bars
// for transfers, the progress switch (--disable-progressbar), and the shared spinner shown while a
// remote command runs.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>

namespace zuvak::progressbar {

class ProgressBar;
class Reader;  // cli/progress/stream.h

// The process-wide pool: started by the first bar added, stopped when the last one leaves.
class PoolProgressTracker {
 public:
  virtual ~PoolProgressTracker() = default;
  // Throws when the pool cannot start (standard output is not a console, "terminal locked").
  virtual void AddProgressBar(const std::shared_ptr<ProgressBar>& bar) = 0;
  // Throws when the stopped pool cannot restore the console; it stays registered then.
  virtual void RemoveProgressBar(const std::shared_ptr<ProgressBar>& bar) = 0;
};

PoolProgressTracker& Tracker();

// Wraps `stream` of `size` bytes (-1 when unknown) so that reading it advances a bar titled
// `name` in the pool. Closing the result (or dropping it) finishes the bar and takes it out of the
// pool; the wrapped stream stays the caller's. When the pool cannot take the bar, the result only
// passes the bytes through. Never fails.
std::unique_ptr<Reader> NewProxyReader(std::string_view name, std::istream& stream, int64_t size);

// Whether bars and the spinner are on (they are until DisableProgressBar).
bool IsEnableProgressBar();
void DisableProgressBar();

// Starts the shared spinner unless it runs; it draws only when standard output is a terminal.
void TryLockSpinner();
// Stops the shared spinner if it runs.
void UnlockSpinner();

// Switch on, no pool, no spinner. Tests only.
void ResetForTest();

}  // namespace zuvak::progressbar
