#include "remote/executor/dial_registry.h"

#include <chrono>
#include <list>
#include <thread>
#include <utility>

#include "core/cleaner.h"
#include "core/logger.h"

namespace zuvak::executor {

namespace {

// How long the process waits at exit for dials it has cut short. A dial ends within moments of
// its socket being shut down; one that does not is not worth a hung process.
constexpr std::chrono::seconds kExitWait{5};

// The threads of dials, which go on when their caller stops waiting. At exit the ones still
// running are cut short and joined, before the libraries they use are torn down: libssh and
// OpenSSL are set up before this object is made, so their exit handlers run after its destructor.
class Dials {
 public:
  ~Dials() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [state, thread] : running_) state->canceller.Cancel();
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    size_t stuck = 0;
    for (auto& [state, thread] : running_) {
      std::unique_lock<std::mutex> l(state->mu);
      if (!state->cv.wait_until(l, deadline, [&] { return state->done; })) ++stuck;
    }
    if (stuck > 0) {
      // Tearing the libraries down under a running dial would crash it; the status the run chose
      // stands instead.
      logger::Debugf("%d connection attempts still running at exit", stuck);
      cleaner::EndNow();
    }
    for (auto& [state, thread] : running_) thread.join();
  }
  void Start(std::shared_ptr<DialState> state, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      bool done;
      {
        std::lock_guard<std::mutex> l(it->first->mu);
        done = it->first->done;
      }
      if (done) {
        it->second.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    running_.emplace_back(std::move(state), std::thread(std::move(fn)));
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::shared_ptr<DialState>, std::thread>> running_;
};

}  // namespace

void StartDial(std::shared_ptr<DialState> state, std::function<void()> fn) {
  // The entries set the libraries up on the main thread already; this keeps the order for any
  // other caller (the tests).
  gorlin::Init();
  static Dials dials;
  dials.Start(std::move(state), std::move(fn));
}

}  // namespace zuvak::executor
