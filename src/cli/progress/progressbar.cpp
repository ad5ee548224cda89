/*
 * Gives each proxied input stream a progress bar in one pool shared by the process. NewProxyReader
 * builds the bar and registers it with the tracker; closing the returned reader finishes the bar
 * and unregisters it. The tracker starts the pool for the first bar and stops it when its count
 * returns to zero. A process-wide switch and a shared spinner live here too, each under its own
 * mutex; NewProxyReader does not check the switch, so that is left to callers.
 */
#include "cli/progress/progressbar.h"

#include <mutex>
#include <shared_mutex>

#include "base/errors.h"
#include "cli/progress/bar.h"
#include "cli/progress/pool.h"
#include "cli/progress/spinner.h"
#include "core/logger.h"

namespace zuvak::progressbar {
namespace {

constexpr size_t kMaxNameBytes = 27;

// The one tracker of the process.
class progressBar : public PoolProgressTracker {
 public:
  void AddProgressBar(const std::shared_ptr<ProgressBar>& bar) override {
    std::lock_guard guard(lock_);
    if (!pool_) {
      auto pool = std::make_unique<Pool>();
      // Started before it is stored: if this throws, pool_ stays null and the count unchanged, so
      // the next bar tries again.
      pool->Start();
      pool_ = std::move(pool);
    }
    pool_->Add(bar);
    ++pbs_;
  }

  void RemoveProgressBar(const std::shared_ptr<ProgressBar>&) override {
    std::lock_guard guard(lock_);
    // Only the count matters, not which bar is passed, so each successful add needs exactly one
    // removal.
    --pbs_;
    if (pbs_ <= 0 && pool_) {
      pool_->Stop();
      pool_.reset();
    }
  }

  void Reset() {
    std::lock_guard guard(lock_);
    pool_.reset();
    pbs_ = 0;
  }

 private:
  std::mutex lock_;
  std::unique_ptr<Pool> pool_;
  int64_t pbs_ = 0;
};

progressBar& TheTracker() {
  // Never deleted, so a reader closed during static destruction still finds a live tracker.
  static auto* tracker = new progressBar();
  return *tracker;
}

// The reader NewProxyReader hands out: closing finishes the bar and leaves the pool, once.
class ReadCloser : public Reader {
 public:
  ReadCloser(std::istream& in, std::shared_ptr<ProgressBar> bar) : Reader(in, std::move(bar)) {}
  ~ReadCloser() override { Close(); }

  void Close() override {
    if (closed_) return;
    // Set first, so an explicit Close followed by the destructor lowers the tracker's count once.
    // The bar is finished before it is removed, so the pool's last redraw shows its finished
    // state.
    closed_ = true;
    bar_->Finish();
    try {
      Tracker().RemoveProgressBar(bar_);
    } catch (...) {
      logger::Debugf("failed to stop progress bar pool: %s",
                     base::ErrorText(std::current_exception()));
    }
  }

 private:
  bool closed_ = false;
};

std::shared_mutex g_switch_mu;
bool g_enabled = true;

struct SharedSpinner {
  std::mutex mu;
  bool running = false;
  Spinner spinner{{"\u28fe", "\u28fd", "\u28fb", "\u28bf", "\u287f", "\u28df", "\u28ef", "\u28f7"},
                  std::chrono::milliseconds(300),
                  " executing..."};
};

SharedSpinner& TheSpinner() {
  static SharedSpinner spinner;  // its destructor stops it, showing the cursor again at exit
  return spinner;
}

}  // namespace

PoolProgressTracker& Tracker() { return TheTracker(); }

std::unique_ptr<Reader> NewProxyReader(std::string_view name, std::istream& stream, int64_t size) {
  auto bar = std::make_shared<ProgressBar>();
  bar->SetTotal(size);
  bar->SetTemplateString(kFullTemplate);
  bar->Set(KeyByteUnits, true);
  // The limit counts bytes, not cells: a 40-byte name becomes its first 27 bytes plus "...", 30 in
  // all.
  std::string title(name.size() > kMaxNameBytes ? std::string(name.substr(0, kMaxNameBytes)) + "..."
                                                : std::string(name));
  bar->Set("prefix", "> " + title + ": ");
  bar->SetWidth(79);
  try {
    Tracker().AddProgressBar(bar);
  } catch (...) {
    logger::Debugf("failed to start progress bar pool: %s",
                   base::ErrorText(std::current_exception()));
    // The failed add did not raise the count, so this must not be a ReadCloser, whose Close would
    // lower it.
    return std::make_unique<Reader>(stream, nullptr);
  }
  return std::make_unique<ReadCloser>(stream, std::move(bar));
}

bool IsEnableProgressBar() {
  std::shared_lock lock(g_switch_mu);
  return g_enabled;
}

void DisableProgressBar() {
  std::unique_lock lock(g_switch_mu);
  g_enabled = false;
}

// The mutex is held only during the call. Starts are not counted: after two of them, one
// UnlockSpinner stops the spinner.
void TryLockSpinner() {
  auto& s = TheSpinner();
  std::lock_guard lock(s.mu);
  if (s.running) return;
  s.spinner.Start();
  s.running = true;
}

void UnlockSpinner() {
  auto& s = TheSpinner();
  std::lock_guard lock(s.mu);
  if (!s.running) return;
  s.spinner.Stop();
  s.running = false;
}

// Readers from NewProxyReader should be closed before this, since a later Close would take the
// zeroed count to -1.
void ResetForTest() {
  UnlockSpinner();
  TheTracker().Reset();
  std::unique_lock lock(g_switch_mu);
  g_enabled = true;
}

}  // namespace zuvak::progressbar
