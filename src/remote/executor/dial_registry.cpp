#include "remote/executor/dial_registry.h"

#include <list>
#include <thread>
#include <utility>

namespace zuvak::executor {

namespace {

// The threads of dials, which go on when their caller stops waiting. At exit the ones still
// running are cut short and joined, before the libraries they use are torn down (this object is
// made after libssh and OpenSSL were set up, so it goes first).
class Dials {
 public:
  ~Dials() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [state, thread] : running_) state->canceller.Cancel();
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
  static Dials dials;
  dials.Start(std::move(state), std::move(fn));
}

}  // namespace zuvak::executor
