// Signal triggers: operations register rollback steps per exit signal while they change hosts; one
// listener waits for the first SIGINT or SIGTERM (or a Ctrl-C at a prompt) and runs that signal's
// triggers, last registered first. Also the command's context, which an exit signal cancels. A
// second SIGINT or SIGTERM from the system ends the process with 130 after the clean-up list.
//
// SIGINT and SIGTERM are taken through a signalfd: main calls BlockExitSignals before any thread
// starts, so that no thread is interrupted by them and every thread inherits the mask.
#pragma once

#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/wait_group.h"

namespace zuvak::signal {

inline const std::vector<int> ExitSignals = {SIGINT, SIGTERM};

// A trigger is registered by reference: the same reference twice gives two entries, and removal
// compares references, not what they call.
using Trigger = std::shared_ptr<const std::function<void()>>;
Trigger NewTrigger(std::function<void()> fn);

void RegisterSignalTrigger(int sig, Trigger trigger);
// Removes the first entry of `sig` that is `trigger`; no match changes nothing.
void RemoveSignalTrigger(int sig, const Trigger& trigger);
// A snapshot of the triggers of `sig`, in registration order.
std::vector<Trigger> getSignalTriggers(int sig);

// Room for one signal; a send never waits: with a signal already queued the new one is dropped.
class SignalQueue {
 public:
  void Send(int sig);
  // Removes and returns the queued signal, 0 when none is.
  int Take();
  bool Queued();
  // Drops a queued signal. Tests only.
  void Clear();

 private:
  std::mutex mu_;
  int sig_ = 0;
};

// The queue the listener reads; the prompts put SIGINT into it on Ctrl-C.
SignalQueue& SignalChan();

// A new cancellable context (derived from none) whose cancel is a trigger of every exit signal.
// The returned function removes those triggers, then cancels the context.
std::pair<base::Context, base::CancelFunc> Context();

// The exit signal the listener has taken (a prompt's Ctrl-C counts as SIGINT); 0 while none has.
int HandledSignal();

// The outcome of a command run under Context(), as the program reports it. Once an exit signal has
// been taken, a run that returned without error fails with errx::Interrupted of that signal, and
// so does one whose error is nothing but the cancellation; an error that says more keeps its text
// (it may say how to go on), with the signal's text where it said "context canceled" (a list keeps
// its members, each said so). Without a signal `err` is returned unchanged.
std::exception_ptr RunOutcome(std::exception_ptr err);

// The exit status of a run's outcome: errx::ExitCodeOf, but 130 for any failure once an exit
// signal has been taken, whatever error the interrupted work ended with.
int ExitStatus(const std::exception_ptr& err);

// The context of the command now running (the latest Context() whose function has not run yet),
// which waits deep below the command (prompts, lock files) observe; the background context when
// none runs.
base::Context CommandContext();

// Blocks SIGINT and SIGTERM in the calling thread; call in main before any thread starts.
void BlockExitSignals();

// Starts the listener and returns: it takes the exit signals (and `extra`, which the caller must
// have blocked like the exit signals) and SignalChan's, and ends at the first of: `done` cancelled
// (the command has finished; an exit signal from the system then ends the process at once with
// status 130, never by the signal itself), or a signal (its triggers run on a thread of their
// own). After that signal a later Ctrl-C at a prompt is absorbed, while a later signal from the
// system runs the clean-up list and ends the process with status 130 at once. Marks `wg` done when
// it ends; one listener at a time. `on_demand`: the signal thread starts only at Listen() (or a
// Ctrl-C queued by a prompt), so that a run that ends before its command does anything (help, a
// refused flag) starts no thread. A signal that comes before waits, blocked, and is taken then; one
// that comes to a run that never listens is dropped at exit.
void StartNotify(base::WaitGroup& wg, const base::Context& done, std::vector<int> extra = {},
                 bool on_demand = false);

// Starts the signal thread of a listener started on demand; once a command begins its work.
void Listen();

// From now until the process ends, an exit signal (also a Ctrl-C queued by a prompt) ends the
// process at once with `code`, before the listener or any trigger acts on it.
void ExitOnSignal(int code);

// Runs the triggers of `sig`, last registered first, one after the other.
void handleExitSignal(int sig);

// The signal's name as the program prints it ("interrupt", "terminated").
std::string SignalName(int sig);

// Empties the registry and the queue and forgets the command's context. Tests only.
void ResetForTest();

}  // namespace zuvak::signal
