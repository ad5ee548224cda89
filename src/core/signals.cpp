#include "core/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/strings.h"
#include "core/cleaner.h"
#include "core/errx.h"
#include "core/fd.h"
#include "core/i18n.h"
#include "core/logger.h"

namespace zuvak::signal {
namespace {

std::shared_mutex g_registry_mu;

std::mutex g_command_mu;
base::Context g_command_ctx;
uint64_t g_command_id = 0;
std::map<int, std::vector<Trigger>> g_registry;

// One thread takes the exit signals (through a signalfd) and the queue's signals (through an
// eventfd) and acts for the listener. The listener itself has no thread: it is a state that this
// thread moves on a signal and that the cancelling thread moves when `done` ends it, so starting
// and stopping it costs no thread start-up or hand-over.
enum class ListenerState { kNone, kListening, kHandling, kEnded, kStopped };

struct Dispatch {
  std::mutex mu;
  sigset_t waited;
  int signal_fd = -1;
  int wake_fd = -1;
  bool started = false;
  // What a listener started on demand will take once Listen() is called.
  std::vector<int> deferred;
  ListenerState state = ListenerState::kNone;
  base::WaitGroup* wg = nullptr;
  base::CancelRegistration stop;
};

Dispatch& D() {
  static Dispatch* d = new Dispatch();  // the signal thread outlives exit
  return *d;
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

std::atomic<int> g_exit_code{-1};
std::atomic<int> g_handled{0};

constexpr int kInterruptedStatus = 130;

// The operator insists: the clean-up list runs (cached connections closed, key files removed) and
// the process ends, whatever the command and the first signal's triggers are doing. The work runs
// on a thread of its own: a log line or a clean-up stuck behind a lock the command holds does not
// keep the process alive.
[[noreturn]] void EndAtSecondSignal(int sig) {
  std::thread([sig] {
    logger::Warnf(i18n::T("received signal: %s"), SignalName(sig));
    cleaner::Clean();
    logger::Debugf("exit with code: %d", kInterruptedStatus);
    std::_Exit(kInterruptedStatus);
  }).detach();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::_Exit(kInterruptedStatus);
}

void HandleFirstSignal(int sig, base::WaitGroup* wg) {
  logger::Warnf(i18n::T("received signal: %s"), SignalName(sig));
  handleExitSignal(sig);
  {
    std::lock_guard lock(D().mu);
    D().state = ListenerState::kEnded;
  }
  wg->Done();
}

// `from_queue`: put into SignalChan (a Ctrl-C at a prompt) rather than sent by the system.
void OnSignal(int sig, bool from_queue) {
  if (const int code = g_exit_code.load(); code >= 0) std::_Exit(code);
  auto& d = D();
  base::WaitGroup* wg = nullptr;
  {
    std::lock_guard lock(d.mu);
    switch (d.state) {
      case ListenerState::kListening:
        d.state = ListenerState::kHandling;
        g_handled.store(sig);
        wg = d.wg;
        break;
      case ListenerState::kHandling:
      case ListenerState::kEnded:
        break;
      case ListenerState::kNone:
        if (!from_queue) ActByDefault(sig);
        return;
      case ListenerState::kStopped:
        // The command has ended and the run is shutting down: the signal ends it at once, as
        // interrupted, rather than by the signal's own death.
        if (!from_queue) {
          logger::Debugf("exit with code: %d", kInterruptedStatus);
          std::_Exit(kInterruptedStatus);
        }
        return;
    }
  }
  if (wg == nullptr) {
    // A prompt's Ctrl-C after the first signal is absorbed; one from the system ends the run.
    if (!from_queue) EndAtSecondSignal(sig);
    return;
  }
  // The triggers (rollbacks) may take long: this thread stays free to take a second signal.
  std::thread(HandleFirstSignal, sig, wg).detach();
}

void DispatchLoop() {
  auto& d = D();
  pollfd fds[2] = {{d.signal_fd, POLLIN, 0}, {d.wake_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(d.signal_fd, &info, sizeof(info)) == sizeof(info)) {
        OnSignal(static_cast<int>(info.ssi_signo), false);
      }
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      if (::read(d.wake_fd, &n, sizeof(n)) == sizeof(n)) {
        if (int sig = SignalChan().Take(); sig != 0) OnSignal(sig, true);
      }
    }
  }
}

// Adds `sigs` to what the signal thread takes, starting it the first time.
void Watch(const std::vector<int>& sigs) {
  auto& d = D();
  std::lock_guard lock(d.mu);
  if (!d.started) sigemptyset(&d.waited);
  for (int s : sigs) sigaddset(&d.waited, s);
  d.signal_fd = ::signalfd(d.signal_fd, &d.waited, SFD_CLOEXEC | SFD_NONBLOCK);
  if (d.signal_fd < 0) throw base::Error(std::string("signalfd: ") + std::strerror(errno));
  if (!d.started) {
    d.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake_fd < 0) throw base::Error(std::string("eventfd: ") + std::strerror(errno));
    d.started = true;
    std::thread(DispatchLoop).detach();
  }
}

void Wake() {
  auto& d = D();
  int fd;
  {
    std::lock_guard lock(d.mu);
    fd = d.wake_fd;
  }
  if (fd < 0) return;
  SignalEventFd(fd);
}

// Starts the signal thread for a listener started on demand; nothing once it has started or
// ended.
void StartDeferred() {
  auto& d = D();
  std::vector<int> sigs;
  {
    std::lock_guard lock(d.mu);
    if (d.deferred.empty() || d.state != ListenerState::kListening) return;
    sigs = std::exchange(d.deferred, {});
  }
  Watch(sigs);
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
  {
    std::lock_guard lock(mu_);
    if (sig_ != 0) return;
    sig_ = sig;
  }
  StartDeferred();
  Wake();
}

bool SignalQueue::Queued() {
  std::lock_guard lock(mu_);
  return sig_ != 0;
}

int SignalQueue::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(sig_, 0);
}

void SignalQueue::Clear() { Take(); }

SignalQueue& SignalChan() {
  static SignalQueue* queue = new SignalQueue();  // the forwarding thread outlives exit
  return *queue;
}

std::pair<base::Context, base::CancelFunc> Context() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Trigger trigger = NewTrigger(cancel);
  for (int s : ExitSignals) RegisterSignalTrigger(s, trigger);
  uint64_t id;
  {
    std::lock_guard lock(g_command_mu);
    id = ++g_command_id;
    g_command_ctx = ctx;
  }
  return {ctx, [trigger, cancel = cancel, id] {
            for (int s : ExitSignals) RemoveSignalTrigger(s, trigger);
            cancel();
            std::lock_guard lock(g_command_mu);
            if (g_command_id == id) g_command_ctx = base::Context::Background();
          }};
}

int HandledSignal() { return g_handled.load(); }

namespace {

// The error says nothing but that the work was cancelled (for a list: each of its members).
bool OnlyCancelled(const std::exception_ptr& err) {
  const std::exception* e = base::Get(err);
  if (const auto* multi = dynamic_cast<const base::MultiError*>(e)) {
    return !multi->Errors().empty() &&
           std::all_of(multi->Errors().begin(), multi->Errors().end(), OnlyCancelled);
  }
  return dynamic_cast<const base::ContextCanceled*>(e) != nullptr ||
         base::ErrorText(err) == base::ContextCanceled().what();
}

// `err` with the signal's text where its text says "context canceled" (a step that names itself
// around the cancellation, a list of hosts); `err` itself when it does not say that.
std::exception_ptr SayTheSignal(const std::exception_ptr& err, int sig) {
  const std::string said = errx::Interrupted(sig).what();
  if (const auto* multi = dynamic_cast<const base::MultiError*>(base::Get(err))) {
    // Kept a list, so that each member is still reported on its own.
    std::vector<std::exception_ptr> members;
    bool changed = false;
    for (const auto& member : multi->Errors()) {
      members.push_back(OnlyCancelled(member) ? std::make_exception_ptr(errx::Interrupted(sig))
                                              : SayTheSignal(member, sig));
      changed = changed || members.back() != member;
    }
    return changed ? std::make_exception_ptr(base::MultiError(std::move(members))) : err;
  }
  const std::string text = base::ErrorText(err);
  const std::string cancelled = base::ContextCanceled().what();
  if (text.find(cancelled) == std::string::npos) return err;
  return std::make_exception_ptr(base::Error(base::ReplaceAll(text, cancelled, said)));
}

}  // namespace

std::exception_ptr RunOutcome(std::exception_ptr err) {
  const int sig = HandledSignal();
  if (sig == 0) return err;
  if (err && !OnlyCancelled(err)) return SayTheSignal(err, sig);
  if (err) logger::Debugf("interrupted run: %s", base::ErrorText(err));
  return std::make_exception_ptr(errx::Interrupted(sig));
}

int ExitStatus(const std::exception_ptr& err) {
  if (err && HandledSignal() != 0) return kInterruptedStatus;
  return errx::ExitCodeOf(err);
}

base::Context CommandContext() {
  std::lock_guard lock(g_command_mu);
  return g_command_ctx;
}

void BlockExitSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : ExitSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartNotify(base::WaitGroup& wg, const base::Context& done, std::vector<int> extra,
                 bool on_demand) {
  logger::Debug("start notify signals ...");
  auto& d = D();
  std::vector<int> sigs = ExitSignals;
  sigs.insert(sigs.end(), extra.begin(), extra.end());
  {
    std::lock_guard lock(d.mu);
    d.state = ListenerState::kListening;
    d.wg = &wg;
    if (on_demand && !d.started) d.deferred = sigs;
  }
  if (!on_demand || d.started) Watch(sigs);
  // Runs on the thread that ends the command (at once when it already has).
  auto stop = done.OnCancel([&d] {
    base::WaitGroup* ended = nullptr;
    {
      std::lock_guard lock(d.mu);
      if (d.state != ListenerState::kListening) return;  // a signal got there first
      d.state = ListenerState::kStopped;
      ended = d.wg;
    }
    logger::Debug("stop signal listener");
    ended->Done();
  });
  {
    std::lock_guard lock(d.mu);
    d.stop = std::move(stop);
  }
  // A Ctrl-C queued before the listener started; an idle signal thread is left asleep.
  if (SignalChan().Queued()) Wake();
}

void Listen() { StartDeferred(); }

void ExitOnSignal(int code) {
  g_exit_code.store(code);
  // The signal thread must be taking the exit signals even when no listener has run yet.
  Watch(ExitSignals);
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
  g_exit_code.store(-1);
  g_handled.store(0);
  std::lock_guard lock(g_command_mu);
  g_command_ctx = base::Context::Background();
}

}  // namespace zuvak::signal
