/*
 * Exercises contexts that form a tree: WithCancel, WithTimeout and WithDeadline each derive a
 * child from a parent and hand it back with its cancel function. The cases follow an ending from
 * the context where it starts down to its descendants, and check that the first cause, cancel or
 * deadline, is the one that stays. Others cover callbacks registered through OnCancel, whose
 * registration object decides whether they still run, and sleeps that a context cuts short. The
 * later ones drop contexts early or use several threads, so they test lifetime and ordering as
 * well as results.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace zuvak::base {
namespace {

using namespace std::chrono_literals;

// "" while the context runs, else the text of its error (which must be one of the two kinds).
std::string ErrText(const Context& ctx) {
  auto err = ctx.Err();
  if (!err) return "";
  // Not fatal: after a wrong kind the text is still returned, so the caller's comparison reports
  // it too.
  EXPECT_TRUE(FindInChain<ContextCanceled>(err) || FindInChain<DeadlineExceeded>(err));
  return ErrorText(err);
}

TEST(Context, BackgroundNeverEnds) {
  for (const Context& ctx : {Context(), Context::Background()}) {
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(ctx.Err(), nullptr);
    EXPECT_FALSE(ctx.Deadline().has_value());
    // False means the full time passed without the context ending.
    EXPECT_FALSE(ctx.WaitFor(1ms));
    EXPECT_NO_THROW(ctx.ThrowIfDone());
  }
}

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  // The hour is far longer than the test runs, so only a cancel can end this context in time.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  // Copies share one state: the cancel function made with child must show through copy as well.
  Context copy = child;

  cancel_child();
  cancel_child();  // again: nothing changes
  EXPECT_TRUE(copy.Done());
  EXPECT_EQ(ErrText(child), "context canceled");
  EXPECT_EQ(ErrText(grandchild), "context canceled");
  // Returns at once because the context has already ended. If the cancel had not come down from
  // child, this would block for the hour.
  EXPECT_TRUE(grandchild.WaitFor(1h));
  EXPECT_THROW(grandchild.ThrowIfDone(), ContextCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  // The branch under child ended earlier, and that must not keep the parent's cancel from reaching
  // the other branch.
  cancel_parent();
  EXPECT_EQ(ErrText(sibling), "context canceled");
  // A context derived from a cancelled one starts cancelled.
  auto [late, cancel_late] = WithTimeout(parent, 1h);
  EXPECT_EQ(ErrText(late), "context canceled");
}

TEST(Context, DeadlineFiresAndPropagates) {
  // One second leaves room for the Done() check below to run before the deadline.
  auto [ctx, cancel] = WithTimeout(Context(), 1s);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(ctx.Done());
  child.Wait();  // ends through the parent's deadline
  EXPECT_EQ(ErrText(ctx), "context deadline exceeded");
  EXPECT_EQ(ErrText(child), "context deadline exceeded");
  EXPECT_THROW(child.ThrowIfDone(), DeadlineExceeded);
  cancel();  // after the deadline: the error stays
  EXPECT_EQ(ErrText(ctx), "context deadline exceeded");
  // The new child takes over its parent's error, so it reports the deadline although nobody gave
  // it one.
  auto [late, cancel_late] = WithCancel(ctx);
  EXPECT_EQ(ErrText(late), "context deadline exceeded");
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  auto now = Context::Clock::now();
  std::vector<std::pair<Context, CancelFunc>> made;
  // A zero timeout counts as already passed. Nothing waits before the errors are read, so each
  // context must have ended by the time it is returned.
  made.push_back(WithTimeout(Context(), Duration()));
  made.push_back(WithTimeout(Context(), -5s));
  made.push_back(WithDeadline(Context(), now - 1s));
  for (const auto& [ctx, cancel] : made) EXPECT_EQ(ErrText(ctx), "context deadline exceeded");
}

TEST(Context, DeadlineIsTheEarliestInTheChain) {
  // The two clock readings bracket the moment WithTimeout took its own, so the deadline must lie
  // between before + 1h and after + 1h.
  auto before = Context::Clock::now();
  auto [parent, cancel_parent] = WithTimeout(Context(), 1h);
  auto after = Context::Clock::now();
  ASSERT_TRUE(parent.Deadline().has_value());
  EXPECT_GE(*parent.Deadline(), before + 1h);
  EXPECT_LE(*parent.Deadline(), after + 1h);

  // Asks for two hours, but the parent ends after one, so the parent's deadline is reported. The
  // 30 minutes below are shorter and stand.
  auto [later, c1] = WithTimeout(parent, 2h);
  auto [plain, c2] = WithCancel(parent);
  auto [earlier, c3] = WithTimeout(parent, 30min);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());

  // Cancelled before its deadline: cancelled, not exceeded.
  c3();
  EXPECT_EQ(ErrText(earlier), "context canceled");
  EXPECT_FALSE(parent.Done());
}

TEST(Context, OnCancelRunsOnceUnlessDropped) {
  auto [ctx, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(ctx);
  // Has no lock: the test relies on cancel() having run the callbacks by the time it returns.
  std::vector<std::string> ran;
  auto first = ctx.OnCancel([&] { ran.push_back("first"); });
  auto dropped = ctx.OnCancel([&] { ran.push_back("dropped"); });
  auto second = ctx.OnCancel([&] { ran.push_back("second"); });
  auto on_child = child.OnCancel([&] { ran.push_back("child"); });
  // An optional declared ahead of the callback lets the callback reach the very registration that
  // holds it.
  std::optional<CancelRegistration> self;
  self = ctx.OnCancel([&] {
    self.reset();  // dropping its own registration from inside must not hang
    ran.push_back("self");
  });
  // The exception must stay inside cancel(), or it would end the test there.
  auto throwing = ctx.OnCancel([] { throw std::runtime_error("ignored"); });
  dropped.Reset();

  cancel();
  cancel();
  // The child's callback comes before those of ctx, which run in the order they were registered.
  // The dropped one is missing, and the second cancel() adds nothing.
  EXPECT_EQ(ran, (std::vector<std::string>{"child", "first", "second", "self"}));

  // Already cancelled: runs at once, on this thread.
  ran.clear();
  auto late = ctx.OnCancel([&] { ran.push_back("late"); });
  EXPECT_EQ(ran, std::vector<std::string>{"late"});
}

TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  // The callback sets started on entry, then stays inside until release, and sets finished last,
  // so finished tells whether it ran to its end.
  std::atomic<bool> started = false, release = false, finished = false;
  auto reg = ctx.OnCancel([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  while (!started) std::this_thread::sleep_for(1ms);
  std::atomic<bool> finished_when_dropped = false;
  std::thread dropper([&] {
    // Has to block until the callback is through. Returning early would read finished as false,
    // since release is not set yet.
    reg.Reset();
    finished_when_dropped = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // gives a wrong Reset time to return early
  // Must come before the joins: both threads are waiting for the callback, which cannot end
  // without it.
  release = true;
  dropper.join();
  canceller.join();
  EXPECT_TRUE(finished_when_dropped);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  EXPECT_NO_THROW(Sleep(Context(), 1ms));

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // This is about 292 years, so adding it to the current time can exceed a 64-bit nanosecond
  // count.
  auto [forever, cancel_forever] = WithTimeout(ctx, Duration::Nanoseconds(INT64_MAX));
  // "Forever" must not overflow the clock.
  EXPECT_THROW(Sleep(forever, Duration::Nanoseconds(INT64_MAX)), ContextCanceled);
  canceller.join();
  // Even a sleep of zero length looks at the context, so one that has ended throws instead of
  // returning normally.
  EXPECT_THROW(Sleep(ctx, Duration()), ContextCanceled);

  auto [timed, cancel_timed] = WithTimeout(Context(), 10ms);
  EXPECT_THROW(Sleep(timed, 1h), DeadlineExceeded);
}

// Under the leak and address sanitizers: dropped children and their timers must neither stay
// referenced nor be touched after they are gone.
TEST(Context, DroppedContextsAreReleased) {
  auto [parent, cancel_parent] = WithCancel(Context());
  for (int i = 0; i < 200; ++i) {
    auto [a, cancel_a] = WithCancel(parent);
    auto [b, cancel_b] = WithTimeout(parent, 1h);
    // Its parent b is dropped in the same round, so the timer must not rely on either of them
    // still being there.
    auto [c, cancel_c] = WithTimeout(b, 1ms);  // fires after being dropped
    auto reg = b.OnCancel([] {});
  }
  auto [kept, cancel_kept] = WithCancel(parent);
  auto [timed, cancel_timed] = WithTimeout(parent, 5ms);
  // Waiting 5ms also gives the 1ms timers from the loop time to fall due while the test still
  // runs.
  timed.Wait();
  cancel_parent();
  EXPECT_EQ(ErrText(kept), "context canceled");
}

TEST(Context, ConcurrentDeriveAndCancel) {
  constexpr int kThreads = 4, kEach = 200;
  auto [parent, cancel_parent] = WithCancel(Context());
  std::atomic<int> callbacks = 0, made = 0;
  // Kept to the end: a registration dropped before its callback started may skip it.
  std::vector<std::vector<CancelRegistration>> regs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, parent = parent] {
      std::vector<Context> kept;
      for (int i = 0; i < kEach; ++i) {
        auto [child, cancel] = i % 2 ? WithCancel(parent) : WithTimeout(parent, 1h);
        regs[t].push_back(child.OnCancel([&] { ++callbacks; }));
        // Cancels 67 of each thread's 200 children early. The parent's cancel must not run their
        // callbacks a second time.
        if (i % 3 == 0) cancel();
        kept.push_back(child);
        ++made;
      }
      for (const auto& c : kept) c.Wait();
    });
  }
  while (made < kThreads * kEach / 2) std::this_thread::yield();
  // Reached once at least 400 of the 800 children exist, so it can land while others are still
  // being derived. Those start cancelled and run their callback on registration.
  cancel_parent();
  for (auto& t : threads) t.join();
  // Exactly 800: one run for each child, whether its own cancel, the parent's cancel or late
  // registration set it off.
  EXPECT_EQ(callbacks, kThreads * kEach);
}

}  // namespace
}  // namespace zuvak::base
