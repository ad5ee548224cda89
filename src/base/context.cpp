/*
 * Keeps one shared state per context and spreads a cancellation through the tree of states. A
 * derived state owns its cancellable parent, while the parent holds only a weak reference back, so
 * dropping the last handle frees the child. A cancel function, a cancelled parent and the single
 * timer thread all end in the same Cancel, which records the error, wakes waiters, cancels the
 * children and then runs the callbacks. A state's lock may be held while the timer's is taken, so
 * the timer thread releases its own before it calls into a state.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/errors.h"

namespace zuvak::base {
namespace {

using Clock = Context::Clock;

// Longer waits are capped so that now + timeout cannot overflow.
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::hours(24 * 365 * 100);

// One thread fires every deadline of the process.
class DeadlineTimer {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  DeadlineTimer() : thread_([this] { Run(); }) {}

  // The id breaks ties, so contexts with equal deadlines keep separate entries. The thread is
  // woken only when the new entry comes first: with one due in 5 s, adding 9 s changes nothing,
  // but adding 2 s must cut its wait short.
  Key Add(Clock::time_point when, std::weak_ptr<internal::ContextState> state) {
    std::lock_guard lock(mu_);
    Key key{when, next_id_++};
    entries_.emplace(key, std::move(state));
    if (entries_.begin()->first == key) cv_.notify_one();
    return key;
  }

  // A key that has fired already is ignored.
  void Remove(const Key& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<internal::ContextState>> entries_;
  uint64_t next_id_ = 0;
  // Declared last, so that the lock, the condition variable and the map exist before the thread
  // starts to use them.
  std::thread thread_;
};

DeadlineTimer& Timer() {
  // Never destroyed: contexts may outlive static destruction.
  static auto* timer = new DeadlineTimer();
  return *timer;
}

}  // namespace

namespace internal {

class ContextState {
 public:
  ContextState(std::shared_ptr<ContextState> parent, std::optional<Clock::time_point> deadline,
               bool cancellable)
      : parent_(std::move(parent)), deadline_(deadline), cancellable_(cancellable) {}

  ~ContextState() {
    // A context nobody holds any more leaves its parent and the timer.
    if (timer_key_) Timer().Remove(*timer_key_);
    if (parent_) parent_->RemoveChild(this);
  }

  static std::shared_ptr<ContextState> Background() {
    // Not cancellable, so Derive registers no children with it and this process-wide state gathers
    // no entries.
    static const auto* background = new std::shared_ptr<ContextState>(
        std::make_shared<ContextState>(nullptr, std::nullopt, false));
    return *background;
  }

  // Derives a cancellable child; it is cancelled at once when this one already is.
  static std::shared_ptr<ContextState> Derive(const std::shared_ptr<ContextState>& parent,
                                              std::optional<Clock::time_point> deadline) {
    auto child =
        std::make_shared<ContextState>(parent->cancellable_ ? parent : nullptr, deadline, true);
    if (!parent->cancellable_) return child;
    std::exception_ptr parent_err;
    {
      // Testing done_ and registering the child under one lock leaves no gap: a concurrent Cancel
      // of the parent either finds the child in the map or is seen here.
      std::lock_guard lock(parent->mu_);
      if (parent->done_) {
        parent_err = parent->err_;
      } else {
        parent->children_.emplace(child.get(), child);
      }
    }
    // Must wait until the parent's lock is released, since the child's Cancel takes it again
    // through RemoveChild.
    if (parent_err) child->Cancel(parent_err);
    return child;
  }

  // Arms the deadline unless the context is done already.
  void StartTimer(const std::shared_ptr<ContextState>& self) {
    // Requires a deadline. The lock is held across Add so that a deadline firing at once waits in
    // Cancel until timer_key_ is stored.
    std::lock_guard lock(mu_);
    if (!done_) timer_key_ = Timer().Add(*deadline_, self);
  }

  // The first error wins; later calls do nothing.
  void Cancel(const std::exception_ptr& err) {
    // Both are swapped out under the lock and handled after it: each cancelled child calls back
    // into RemoveChild, which needs this state's lock.
    std::unordered_map<ContextState*, std::weak_ptr<ContextState>> children;
    std::optional<DeadlineTimer::Key> timer_key;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      err_ = err;
      done_ = true;
      children.swap(children_);
      timer_key.swap(timer_key_);
      cv_.notify_all();
    }
    if (timer_key) Timer().Remove(*timer_key);
    for (auto& [ptr, weak] : children) {
      if (auto child = weak.lock()) child->Cancel(err);
    }
    RunCallbacks();
    // Only the winning Cancel gets here, and the destructor cannot run meanwhile.
    if (parent_) {
      parent_->RemoveChild(this);
      parent_.reset();
    }
  }

  bool Done() const { return done_; }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.load(); });
  }

  bool WaitFor(Duration timeout) {
    std::unique_lock lock(mu_);
    // The predicate makes the result the done state itself, so a zero or negative timeout just
    // reports whether the context is cancelled.
    return cv_.wait_for(lock, std::min(timeout.Chrono(), kMaxWait), [&] { return done_.load(); });
  }

  std::exception_ptr Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Zero when the callback has run already.
  uint64_t AddCallback(std::function<void()>& callback) {
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        uint64_t id = next_callback_id_++;
        callbacks_.emplace(id, Callback{std::move(callback), false, {}});
        return id;
      }
    }
    RunCallback(callback);
    return 0;
  }

  // An unknown or finished id is ignored and a waiting callback is erased. One running on another
  // thread is waited for, so the caller must not hold a lock that the callback needs.
  void RemoveCallback(uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = callbacks_.find(id);
    if (it == callbacks_.end()) return;
    if (!it->second.running) {
      callbacks_.erase(it);
      return;
    }
    // A callback that drops its own registration must not wait for itself.
    if (it->second.runner == std::this_thread::get_id()) return;
    cv_.wait(lock, [&] { return callbacks_.find(id) == callbacks_.end(); });
  }

 private:
  struct Callback {
    std::function<void()> fn;
    bool running = false;
    std::thread::id runner;
  };

  static void RunCallback(std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      // A failing callback must not keep the others from running.
    }
  }

  void RemoveChild(ContextState* child) {
    std::lock_guard lock(mu_);
    children_.erase(child);
  }

  // In registration order; no callback is added once done, so the map only shrinks here.
  void RunCallbacks() {
    std::unique_lock lock(mu_);
    while (!callbacks_.empty()) {
      auto it = callbacks_.begin();
      it->second.running = true;
      it->second.runner = std::this_thread::get_id();
      // The callback runs unlocked so that it may use this context. Its entry stays in the map
      // meanwhile, marked running, which keeps the iterator valid and gives RemoveCallback
      // something to wait on.
      auto fn = std::move(it->second.fn);
      lock.unlock();
      RunCallback(fn);
      // Destroys what the callback captured before its entry goes and a waiting RemoveCallback
      // returns.
      fn = nullptr;
      lock.lock();
      callbacks_.erase(it);
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Written under mu_ together with err_, but atomic so that Done can read it without the lock.
  std::atomic<bool> done_ = false;
  std::exception_ptr err_;
  // Keeps the chain to the nearest cancellable ancestor alive so its cancel reaches us.
  std::shared_ptr<ContextState> parent_;
  // Keyed by address because a child leaves from its destructor, when its weak reference can no
  // longer be locked.
  std::unordered_map<ContextState*, std::weak_ptr<ContextState>> children_;
  std::map<uint64_t, Callback> callbacks_;
  uint64_t next_callback_id_ = 1;
  std::optional<DeadlineTimer::Key> timer_key_;
  const std::optional<Clock::time_point> deadline_;
  const bool cancellable_;
};

}  // namespace internal

void DeadlineTimer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // A copy, as the entry may be removed while the wait has the lock released.
    auto first = entries_.begin()->first.first;
    if (Clock::now() < first) {
      cv_.wait_until(lock, first);
      continue;
    }
    std::vector<std::weak_ptr<internal::ContextState>> due;
    auto now = Clock::now();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    // Cancelling (and a context's destructor) takes this lock again.
    lock.unlock();
    auto err = std::make_exception_ptr(DeadlineExceeded());
    // Callbacks of expired contexts run on this thread, so a slow one delays every later deadline.
    for (auto& weak : due) {
      if (auto state = weak.lock()) state->Cancel(err);
    }
    due.clear();
    lock.lock();
  }
}

Context::Context() : state_(internal::ContextState::Background()) {}

Context Context::Background() { return Context(); }

bool Context::Done() const { return state_->Done(); }

void Context::Wait() const { state_->Wait(); }

bool Context::WaitFor(Duration timeout) const { return state_->WaitFor(timeout); }

std::exception_ptr Context::Err() const { return state_->Err(); }

void Context::ThrowIfDone() const {
  // Err cannot be null here, since err_ is set before done_ and neither is ever reset.
  if (state_->Done()) std::rethrow_exception(state_->Err());
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->Deadline(); }

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  uint64_t id = state_->AddCallback(callback);
  if (id == 0) return {};
  return CancelRegistration(state_, id);
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Drops the registration held so far first, which may block until its running callback ends.
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (state_) state_->RemoveCallback(id_);
  state_.reset();
  id_ = 0;
}

namespace {

CancelFunc CancelFor(const std::shared_ptr<internal::ContextState>& state) {
  // Holds the state weakly, so a kept cancel function does not keep the context alive and does
  // nothing once it is gone.
  return [weak = std::weak_ptr(state)] {
    if (auto s = weak.lock()) s->Cancel(std::make_exception_ptr(ContextCanceled()));
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // The parent's deadline is passed on only to be reported; no timer is armed, as the parent's
  // cancellation brings it.
  auto state = internal::ContextState::Derive(parent.state_, parent.state_->Deadline());
  auto cancel = CancelFor(state);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  // The parent's earlier deadline reaches the child through the parent.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto state = internal::ContextState::Derive(parent.state_, deadline);
  auto cancel = CancelFor(state);
  if (deadline <= Clock::now()) {
    state->Cancel(std::make_exception_ptr(DeadlineExceeded()));
  } else {
    state->StartTimer(state);
  }
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  auto now = Clock::now();
  // Capped before the addition: a timeout of 200 years becomes now plus 100 years of 365 days.
  auto deadline = timeout.Chrono() >= kMaxWait ? now + kMaxWait : now + timeout.Chrono();
  return WithDeadline(parent, deadline);
}

void Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) ctx.ThrowIfDone();
}

}  // namespace zuvak::base
