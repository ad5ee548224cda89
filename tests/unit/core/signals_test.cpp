#include "core/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "core/cleaner.h"
#include "core/logger.h"

namespace zuvak::signal {
namespace {

using namespace std::chrono_literals;

// Signal tests run in a fresh child process: the exit signals are blocked there before any
// thread starts, as main does, and the process may end by a signal without harm.
class SignalsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Starts the listener as the entry does.
struct Listener {
  base::WaitGroup wg;
  std::pair<base::Context, base::CancelFunc> done = base::WithCancel(base::Context::Background());

  Listener() {
    wg.Add(1);
    StartNotify(wg, done.first);
  }
};

// The bodies below run in the child and end it.
[[noreturn]] void TriggersRunLastRegisteredFirst() {
  BlockExitSignals();
  std::string order;
  std::mutex mu;
  auto add = [&](char c) {
    return NewTrigger([&, c] {
      std::lock_guard lock(mu);
      order += c;
    });
  };
  for (char c : {'A', 'B', 'C'}) RegisterSignalTrigger(SIGINT, add(c));
  RegisterSignalTrigger(SIGTERM, add('T'));
  {
    Listener l;
    kill(getpid(), SIGINT);
    l.wg.Wait();
  }
  std::fprintf(stderr, "order=%s\n", order.c_str());
  std::exit(0);
}

[[noreturn]] void SigtermCancelsTheContext() {
  BlockExitSignals();
  cleaner::Append([] { std::fprintf(stderr, "cleaned\n"); });
  auto [ctx, cancel] = Context();
  {
    Listener l;
    kill(getpid(), SIGTERM);
    l.wg.Wait();
  }
  if (!ctx.WaitFor(5s)) std::exit(2);
  std::fprintf(stderr, "cancelled\n");
  // A command that goes on after the first signal is ended by the second.
  kill(getpid(), SIGINT);
  std::this_thread::sleep_for(10s);
  std::exit(0);
}

// The first signal's triggers hang (a rollback stuck on a host): the second still ends the run.
[[noreturn]] void SecondSignalWhileTheTriggersRun() {
  BlockExitSignals();
  cleaner::Append([] { std::fprintf(stderr, "cleaned\n"); });
  std::atomic<bool> started{false};
  RegisterSignalTrigger(SIGINT, NewTrigger([&] {
                          started = true;
                          std::this_thread::sleep_for(10s);
                        }));
  Listener l;
  kill(getpid(), SIGINT);
  while (!started) std::this_thread::sleep_for(10ms);
  kill(getpid(), SIGTERM);
  l.wg.Wait();
  std::exit(0);
}

[[noreturn]] void CtrlCAtAPrompt() {
  BlockExitSignals();
  auto [ctx, cancel] = Context();
  {
    Listener l;
    SignalChan().Send(SIGINT);
    SignalChan().Send(SIGINT);  // a full queue drops it, never blocks
    l.wg.Wait();
  }
  SignalChan().Send(SIGINT);  // also after the listener ended
  std::exit(ctx.WaitFor(5s) ? 0 : 2);
}

[[noreturn]] void ListenerStopsWhenTheCommandEnds() {
  BlockExitSignals();
  logger::InitStdoutLogger("debug", "text", false, false);
  RegisterSignalTrigger(SIGINT, NewTrigger([] { std::fprintf(stderr, "trigger ran\n"); }));
  {
    Listener l;
    l.done.second();
    l.wg.Wait();
  }
  kill(getpid(), SIGINT);  // nobody listens any more: the process ends, interrupted
  std::this_thread::sleep_for(5s);
  std::exit(0);
}

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A listener on demand starts no thread until the command listens; a signal that came before is
// waiting for it then.
[[noreturn]] void OnDemandListenerTakesEarlierSignals() {
  BlockExitSignals();
  auto [ctx, cancel] = Context();
  base::WaitGroup wg;
  wg.Add(1);
  auto done = base::WithCancel(base::Context::Background());
  StartNotify(wg, done.first, {}, true);
  kill(getpid(), SIGTERM);
  std::this_thread::sleep_for(100ms);
  if (ctx.Done() || Threads() != 1) std::exit(2);
  Listen();
  wg.Wait();
  std::exit(ctx.WaitFor(5s) ? 0 : 3);
}

[[noreturn]] void OnDemandListenerThatNeverListens() {
  BlockExitSignals();
  base::WaitGroup wg;
  wg.Add(1);
  auto done = base::WithCancel(base::Context::Background());
  StartNotify(wg, done.first, {}, true);
  done.second();
  wg.Wait();
  Listen();  // too late: the listener has ended
  std::fprintf(stderr, "threads=%d\n", Threads());
  std::exit(0);
}

// What a run reports once a signal was taken: a bare cancellation (also a list of them) or no error
// becomes the signal's own text; an error that says more keeps its text, naming the signal where
// it said "context canceled": around a step's name, in a list of hosts, flattened into a text.
// Every failure exits 130.
[[noreturn]] void OutcomesOfAnInterruptedRun() {
  BlockExitSignals();
  const auto cancelled = std::make_exception_ptr(base::ContextCanceled());
  const auto disk_full = std::make_exception_ptr(base::Error("disk full"));
  const std::vector<std::pair<const char*, std::exception_ptr>> cases = {
      {"none", nullptr},
      {"cancelled", cancelled},
      {"all cancelled", std::make_exception_ptr(base::MultiError({cancelled, cancelled}))},
      {"says more", base::WrapPtr("hosts changed, run it again with --force", cancelled)},
      {"a step", base::WrapPtr("copy cluster \"c1\"", base::WrapPtr("gs_ctl", cancelled))},
      {"hosts", std::make_exception_ptr(base::MultiError(
                    {base::WrapPtr("[10.0.0.1]", cancelled), cancelled, disk_full}))},
      {"flattened", std::make_exception_ptr(base::Error("ssh: dial 10.0.0.1: context canceled"))},
      {"other", disk_full},
  };
  // A list as its members, one after the other.
  auto text = [](const std::exception_ptr& e) {
    const auto* multi = dynamic_cast<const base::MultiError*>(base::Get(e));
    if (multi == nullptr) return base::ErrorText(e);
    std::string out;
    for (const auto& m : multi->Errors()) out += (out.empty() ? "" : " | ") + base::ErrorText(m);
    return out;
  };
  auto report = [&] {
    for (const auto& [name, err] : cases) {
      const auto outcome = RunOutcome(err);
      std::fprintf(stderr, "%s: %d %s\n", name, ExitStatus(outcome),
                   outcome ? text(outcome).c_str() : "-");
    }
    // What does not say it was cancelled is the same error, not a copy of its text.
    std::fprintf(stderr, "other kept: %d\n", RunOutcome(disk_full) == disk_full);
  };
  report();
  {
    Listener l;
    kill(getpid(), SIGTERM);
    l.wg.Wait();
  }
  report();
  std::exit(0);
}

TEST_F(SignalsDeathTest, AnInterruptedRunReportsTheSignal) {
  EXPECT_EXIT(
      OutcomesOfAnInterruptedRun(), ::testing::ExitedWithCode(0),
      "none: 0 -\n"
      "cancelled: 1 context canceled\n"
      "all cancelled: 1 context canceled \\| context canceled\n"
      "says more: 1 hosts changed, run it again with --force: context canceled\n"
      "a step: 1 copy cluster \"c1\": gs_ctl: context canceled\n"
      "hosts: 1 \\[10.0.0.1\\]: context canceled \\| context canceled \\| disk full\n"
      "flattened: 1 ssh: dial 10.0.0.1: context canceled\n"
      "other: 1 disk full\n"
      "other kept: 1\n"
      "(.|\n)*"
      "none: 130 receive signal: terminated\n"
      "cancelled: 130 receive signal: terminated\n"
      "all cancelled: 130 receive signal: terminated\n"
      "says more: 130 hosts changed, run it again with --force: receive signal: terminated\n"
      "a step: 130 copy cluster \"c1\": gs_ctl: receive signal: terminated\n"
      "hosts: 130 \\[10.0.0.1\\]: receive signal: terminated \\| receive signal: "
      "terminated \\| disk full\n"
      "flattened: 130 ssh: dial 10.0.0.1: receive signal: terminated\n"
      "other: 130 disk full\n"
      "other kept: 1\n");
}

TEST_F(SignalsDeathTest, OnDemandListenerTakesSignalsThatCameBeforeItListened) {
  EXPECT_EXIT(OnDemandListenerTakesEarlierSignals(), ::testing::ExitedWithCode(0),
              "received signal: terminated");
  EXPECT_EXIT(OnDemandListenerThatNeverListens(), ::testing::ExitedWithCode(0), "threads=1\n");
}

TEST_F(SignalsDeathTest, TriggersRunLastRegisteredFirst) {
  EXPECT_EXIT(TriggersRunLastRegisteredFirst(), ::testing::ExitedWithCode(0),
              "level=warning msg=\"received signal: interrupt\"(.|\n)*order=CBA\n");
}

TEST_F(SignalsDeathTest, SigtermCancelsTheCommandContextAndASecondSignalEndsTheProcess) {
  EXPECT_EXIT(SigtermCancelsTheContext(), ::testing::ExitedWithCode(130),
              "received signal: terminated(.|\n)*cancelled\n(.|\n)*cleaned\n");
}

TEST_F(SignalsDeathTest, ASecondSignalEndsTheProcessWhileTheTriggersRun) {
  EXPECT_EXIT(SecondSignalWhileTheTriggersRun(), ::testing::ExitedWithCode(130), "cleaned\n");
}

TEST_F(SignalsDeathTest, CtrlCAtAPromptActsLikeTheSignal) {
  EXPECT_EXIT(CtrlCAtAPrompt(), ::testing::ExitedWithCode(0), "received signal: interrupt");
}

// The run is shutting down: a signal ends it with the interrupted status, never by its own death,
// and runs no trigger.
TEST_F(SignalsDeathTest, ListenerStopsWhenTheCommandEndsAndASignalEndsTheRunInterrupted) {
  EXPECT_EXIT(ListenerStopsWhenTheCommandEnds(), ::testing::ExitedWithCode(130),
              ::testing::AllOf(::testing::HasSubstr("msg=stop signal listener\n"),
                               ::testing::HasSubstr("exit with code: 130"),
                               ::testing::Not(::testing::HasSubstr("trigger ran"))));
}

TEST(Signals, RemovalComparesReferences) {
  ResetForTest();
  int calls = 0;
  auto a = NewTrigger([&] { ++calls; });
  auto same_code = NewTrigger([&] { ++calls; });
  RegisterSignalTrigger(SIGINT, a);
  RegisterSignalTrigger(SIGINT, a);
  RegisterSignalTrigger(SIGINT, same_code);
  RemoveSignalTrigger(SIGINT, a);
  EXPECT_EQ(getSignalTriggers(SIGINT), (std::vector<Trigger>{a, same_code}));
  RemoveSignalTrigger(SIGINT, NewTrigger([] {}));
  RemoveSignalTrigger(SIGTERM, a);
  EXPECT_EQ(getSignalTriggers(SIGINT).size(), 2u);
  EXPECT_TRUE(getSignalTriggers(SIGTERM).empty());
  handleExitSignal(SIGINT);
  EXPECT_EQ(calls, 2);
  ResetForTest();
}

TEST(Signals, TriggersMayChangeTheRegistryAndFailuresDoNotStopTheRest) {
  ResetForTest();
  std::string order;
  Trigger second;
  auto first = NewTrigger([&] {
    order += '1';
    RemoveSignalTrigger(SIGTERM, second);  // runs on a snapshot: no deadlock, no effect now
    throw std::runtime_error("rollback failed");
  });
  second = NewTrigger([&] { order += '2'; });
  RegisterSignalTrigger(SIGTERM, second);
  RegisterSignalTrigger(SIGTERM, first);
  handleExitSignal(SIGTERM);
  EXPECT_EQ(order, "12");
  EXPECT_EQ(getSignalTriggers(SIGTERM), (std::vector<Trigger>{first}));
  ResetForTest();
}

TEST(Signals, ContextCancelRemovesItsTriggers) {
  ResetForTest();
  auto [ctx, cancel] = Context();
  EXPECT_EQ(getSignalTriggers(SIGINT).size(), 1u);
  EXPECT_EQ(getSignalTriggers(SIGTERM).size(), 1u);
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(getSignalTriggers(SIGINT).empty());
  EXPECT_TRUE(getSignalTriggers(SIGTERM).empty());
}

TEST(Signals, Names) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
}

TEST(Cleaner, RunsInRegistrationOrderEvenAfterAFailure) {
  cleaner::ResetForTest();
  std::string order;
  std::vector<std::thread> threads;
  cleaner::Append([&] { order += 'a'; });
  cleaner::Append([&] {
    order += 'b';
    throw std::runtime_error("close failed");
  });
  cleaner::Append([&] { order += 'c'; });
  // One put in front runs first, before the connections close.
  cleaner::Prepend([&] { order += '0'; });
  // Concurrent appends are whole.
  std::atomic<int> extra{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { cleaner::Append([&] { ++extra; }); });
  }
  for (auto& t : threads) t.join();
  cleaner::Clean();
  EXPECT_EQ(order, "0abc");
  EXPECT_EQ(extra.load(), 8);
  cleaner::ResetForTest();
}

}  // namespace
}  // namespace zuvak::signal
