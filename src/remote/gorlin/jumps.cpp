/*
 * Lets dials that use the same jump login share one connection, and closes it when the last of
 * them leaves. Board looks up user and address in a map under one mutex, then joins a live
 * connection, waits for a dial in progress, or dials itself with the mutex released. It hands out
 * a Ride, whose destructor counts itself off. Rides share ownership of the state, so they may
 * outlive the pool.
 */
#include "remote/gorlin/jumps.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "remote/gorlin/client.h"

namespace zuvak::gorlin {

// One jump login: its connection once dialled, and how many rides are on it.
struct JumpPool::Ride::Login {
  std::string key;
  std::shared_ptr<Client> client;
  int riders = 0;
  bool dialing = false;
  std::exception_ptr failed;
};

struct JumpPool::Ride::State {
  std::mutex mu;
  std::condition_variable cv;  // a dial ended
  std::map<std::string, std::shared_ptr<Login>> logins;
  int dialled = 0;
};

JumpPool::JumpPool() : state_(std::make_shared<Ride::State>()) {}
JumpPool::~JumpPool() = default;

JumpPool::Ride::Ride(std::shared_ptr<State> state, std::shared_ptr<Login> login)
    : state_(std::move(state)), login_(std::move(login)) {}

JumpPool::Ride::~Ride() {
  std::shared_ptr<Client> last;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (--login_->riders == 0) {
      last = std::move(login_->client);
      auto it = state_->logins.find(login_->key);
      // Compared by identity: a lost login may have been replaced under the same key by a new one
      // with riders of its own.
      if (it != state_->logins.end() && it->second == login_) state_->logins.erase(it);
    }
  }
  // Its pump and the last bridges' traffic stop here, outside the pool's lock.
  if (last) last->Close();
}

const std::shared_ptr<Client>& JumpPool::Ride::client() const { return login_->client; }

std::unique_ptr<JumpPool::Ride> JumpPool::Board(
    const Config& cfg, DialCanceller* canceller,
    const std::function<std::shared_ptr<Client>()>& dial) {
  const std::string key = cfg.User + "@" + JoinHostPort(cfg.Host, cfg.Port);
  Ride::State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  bool retried = false;
  for (;;) {
    auto [it, added] = s.logins.try_emplace(key);
    if (added) {
      it->second = std::make_shared<Ride::Login>();
      it->second->key = key;
    }
    const std::shared_ptr<Ride::Login> login = it->second;
    if (login->client) {
      if (!login->client->Lost()) {
        ++login->riders;
        return std::unique_ptr<Ride>(new Ride(state_, login));
      }
      // New riders get a fresh login; those still on the lost one keep it through their own
      // pointers until they leave.
      s.logins.erase(it);
      continue;
    }
    if (login->dialing) {
      // The dial observes its own canceller only: a waiter checks its own between waits.
      while (login->dialing) {
        if (canceller != nullptr && canceller->Cancelled()) {
          throw base::Error(base::Sprintf("dial tcp %s: operation was canceled",
                                          JoinHostPort(cfg.Host, cfg.Port)));
        }
        s.cv.wait_for(lock, std::chrono::milliseconds(50));
      }
      // A dial that succeeded and whose riders all left since is no failure: board anew.
      if (login->client || !login->failed) continue;
      // A waiter forgives one failed dial and goes round again, perhaps dialling itself; the
      // second failure is passed on.
      if (retried) std::rethrow_exception(login->failed);
      retried = true;
      continue;
    }
    login->dialing = true;
    lock.unlock();
    std::shared_ptr<Client> client;
    std::exception_ptr err;
    try {
      client = dial();
    } catch (...) {
      err = std::current_exception();
    }
    lock.lock();
    login->dialing = false;
    // The lock is still held, so a woken waiter runs only after `failed` or `client` has been set.
    s.cv.notify_all();
    if (err) {
      login->failed = err;
      // Removed so that the next caller dials anew; waiters still read `failed` through their own
      // pointer.
      auto again = s.logins.find(key);
      if (again != s.logins.end() && again->second == login) s.logins.erase(again);
      std::rethrow_exception(err);
    }
    ++s.dialled;
    login->client = std::move(client);
    ++login->riders;
    return std::unique_ptr<Ride>(new Ride(state_, login));
  }
}

int JumpPool::Dialled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->dialled;
}

}  // namespace zuvak::gorlin
