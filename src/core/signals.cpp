#include "core/signals.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/errors.h"
#include "core/i18n.h"
#include "core/logger.h"

namespace zuvak::signal {
namespace {

std::shared_mutex g_registry_mu;
std::map<int, std::vector<Trigger>> g_registry;

// Which signals the forwarding thread takes from sigwait into SignalChan.
struct Subscription {
  std::mutex mu;
  std::set<int> forwarded;
  sigset_t waited;
  bool started = false;
};

Subscription& Sub() {
  static Subscription* sub = new Subscription();  // the forwarding thread outlives exit
  return *sub;
}

// Lets `sig` act as if no one had asked for it: the default action, usually the end of the process.
void ActByDefault(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void ForwardLoop() {
  for (;;) {
    sigset_t set;
    {
      std::lock_guard lock(Sub().mu);
      set = Sub().waited;
    }
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    bool forward;
    {
      std::lock_guard lock(Sub().mu);
      forward = Sub().forwarded.count(sig) > 0;
    }
    if (forward) {
      SignalChan().Send(sig);
    } else {
      ActByDefault(sig);
    }
  }
}

void Subscribe(const std::vector<int>& sigs) {
  auto& sub = Sub();
  std::lock_guard lock(sub.mu);
  if (!sub.started) sigemptyset(&sub.waited);
  for (int s : sigs) {
    sub.forwarded.insert(s);
    sigaddset(&sub.waited, s);
  }
  if (!sub.started) {
    sub.started = true;
    std::thread(ForwardLoop).detach();
  }
}

void Unsubscribe() {
  std::lock_guard lock(Sub().mu);
  Sub().forwarded.clear();
}

}  // namespace

Trigger NewTrigger(std::function<void()> fn) {
  return std::make_shared<const std::function<void()>>(std::move(fn));
}

void RegisterSignalTrigger(int sig, Trigger trigger) {
  std::unique_lock lock(g_registry_mu);
  g_registry[sig].push_back(std::move(trigger));
}

void RemoveSignalTrigger(int sig, const Trigger& trigger) {
  std::unique_lock lock(g_registry_mu);
  auto it = g_registry.find(sig);
  if (it == g_registry.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), trigger);
  if (pos != list.end()) list.erase(pos);
}

std::vector<Trigger> getSignalTriggers(int sig) {
  std::shared_lock lock(g_registry_mu);
  auto it = g_registry.find(sig);
  return it == g_registry.end() ? std::vector<Trigger>() : it->second;
}

void SignalQueue::Send(int sig) {
  std::lock_guard lock(mu_);
  if (sig_ != 0) return;
  sig_ = sig;
  cv_.notify_all();
}

int SignalQueue::Receive(const base::Context& done) {
  auto wake = done.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sig_ != 0 || done.Done(); });
  int sig = sig_;
  sig_ = 0;
  return sig;
}

void SignalQueue::Clear() {
  std::lock_guard lock(mu_);
  sig_ = 0;
}

SignalQueue& SignalChan() {
  static SignalQueue* queue = new SignalQueue();  // the forwarding thread outlives exit
  return *queue;
}

std::pair<base::Context, base::CancelFunc> Context() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Trigger trigger = NewTrigger(cancel);
  for (int s : ExitSignals) RegisterSignalTrigger(s, trigger);
  return {ctx, [trigger, cancel = cancel] {
            for (int s : ExitSignals) RemoveSignalTrigger(s, trigger);
            cancel();
          }};
}

void BlockExitSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : ExitSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartNotify(base::WaitGroup& wg, const base::Context& done, std::vector<int> extra) {
  struct MarkDone {
    base::WaitGroup& wg;
    ~MarkDone() { wg.Done(); }
  } mark{wg};
  logger::Debug("start notify signals ...");
  std::vector<int> sigs = ExitSignals;
  sigs.insert(sigs.end(), extra.begin(), extra.end());
  Subscribe(sigs);
  int sig = SignalChan().Receive(done);
  if (sig == 0) {
    logger::Debug("stop signal listener");
    Unsubscribe();
    return;
  }
  logger::Warnf(i18n::T("received signal: %s"), SignalName(sig));
  handleExitSignal(sig);
}

void handleExitSignal(int sig) {
  std::vector<Trigger> triggers = getSignalTriggers(sig);
  if (triggers.empty()) return;
  logger::Debugf(i18n::T("run trigger functions of signal %s, please wait a moment..."),
                 SignalName(sig));
  for (auto it = triggers.rbegin(); it != triggers.rend(); ++it) {
    try {
      (**it)();
    } catch (...) {
      // A trigger reports its own failures; the others must still run.
      logger::Debugf("signal trigger failed: %s", base::ErrorText(std::current_exception()));
    }
  }
}

std::string SignalName(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  const char* text = strsignal(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

void ResetForTest() {
  {
    std::unique_lock lock(g_registry_mu);
    g_registry.clear();
  }
  SignalChan().Clear();
}

}  // namespace zuvak::signal
