// The task chain on the scripted executor: statuses, reverse rollback of done tasks only, the
// chain options, and the two generic task types.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/context.h"
#include "remote/executor/executor.h"
#include "remote/task/chain.h"
#include "support/error_text.h"
#include "support/fake_executor.h"
#include "support/recording_logger.h"

namespace zuvak::task {
namespace {

using testing::ErrorOf;
using testing::FakeExecutor;
using testing::RecordingLogger;

// Three callback tasks; `fail` names the one whose step throws, `fail_back` the one whose
// rollback throws. `trace` gets "x<n>" per step and "r<n>" per rollback.
void AddThree(Chain& c, std::vector<std::string>& trace, int fail, int fail_back = 0) {
  // Tasks are numbered from 1, so a `fail` or `fail_back` of 0 matches no task and nothing throws.
  for (int i = 1; i <= 3; ++i) {
    c.Function(
        "step " + std::to_string(i),
        [&trace, i, fail](const base::Context&, logger::Logger&) {
          // The entry goes in before the throw, so a failing step still shows in the trace: with
          // `fail` 2 the run leaves "x1", "x2".
          trace.push_back("x" + std::to_string(i));
          if (i == fail) throw std::runtime_error("boom");
        },
        [&trace, i, fail_back](const base::Context& ctx, logger::Logger&) {
          // Checked in each rollback: a chain whose run context has been cancelled must still hand
          // its undo steps a live one.
          EXPECT_FALSE(ctx.Done());
          trace.push_back("r" + std::to_string(i));
          if (i == fail_back) throw std::runtime_error("undo failed");
        });
  }
}

// With no tasks the two header lines are all that gets logged, and the rollback adds nothing to
// them.
TEST(TaskChain, EmptyChainRunsAndRollsBack) {
  auto lg = std::make_shared<RecordingLogger>();
  auto c =
      NewChain("setup_db", std::make_shared<FakeExecutor>("192.0.2.7", "omm"), {WithLogger(lg)});
  c->Run(base::Context::Background());
  c->Rollback();
  EXPECT_EQ(lg->Lines(), (std::vector<std::string>{"start task chain: \"setup_db\"",
                                                   "execute with user: omm@192.0.2.7"}));
}

TEST(TaskChain, FailureStatusesAndReverseRollbackOfDoneTasks) {
  using S = Status;
  // Task 2 fails in both cases. Without ignoring, task 3 stays pending and "r1" is the whole
  // rollback; with ignoring, task 3 runs and is undone first. "r2" appears in neither, as a failed
  // task is not undone.
  struct Case {
    bool ignore;
    std::vector<Status> statuses;
    std::vector<std::string> trace;  // run, then rollback
  } cases[] = {
      {false, {S::kDone, S::kFailed, S::kPending}, {"x1", "x2", "r1"}},
      {true, {S::kDone, S::kFailedIgnored, S::kDone}, {"x1", "x2", "x3", "r3", "r1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ignore);
    auto lg = std::make_shared<RecordingLogger>();
    auto c = NewChain("create_user", std::make_shared<FakeExecutor>(),
                      {WithLogger(lg), WithIgnoreError(tc.ignore)});
    std::vector<std::string> trace;
    AddThree(*c, trace, 2);
    // ErrorOf gives the text of what was thrown, or an empty string when the run returns normally,
    // as it must when errors are ignored.
    std::string err = ErrorOf([&] { c->Run(base::Context::Background()); });
    EXPECT_EQ(err, tc.ignore ? "" : "boom");
    EXPECT_EQ(c->Statuses(), tc.statuses);
    c->Rollback();
    EXPECT_EQ(trace, tc.trace);
    EXPECT_EQ(lg->Count("step 3"), tc.ignore ? 1 : 0);
    EXPECT_EQ(lg->Count("ignore error: boom"), tc.ignore ? 1 : 0);
    // The same failure is reported in one of two forms: this full report when it ends the run, the
    // short "ignore error" line when the chain goes on.
    EXPECT_EQ(lg->Count("task execute failed\nAddress: root@192.0.2.10\nTask: step 2\nError: boom"),
              tc.ignore ? 0 : 1);
  }
}

TEST(TaskChain, IgnoringChainStopsAtAnEndedContextAndNamesItsIgnoredFailures) {
  auto c = NewChain("uninstall", std::make_shared<FakeExecutor>(),
                    {WithLogger(std::make_shared<RecordingLogger>()), WithIgnoreError(true)});
  std::vector<std::string> trace;
  AddThree(*c, trace, 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled while the second step runs: its failure is not ignored, the third never runs.
  c->Function("step 4", [&](const base::Context&, logger::Logger&) {
    trace.push_back("x4");
    // The cancel has to come before the throw: the chain then sees an ended context when it
    // handles the failure, and passes "killed" on although it ignores errors.
    cancel();
    throw std::runtime_error("killed");
  });
  c->Function("step 5", [&](const base::Context&, logger::Logger&) { trace.push_back("x5"); });
  EXPECT_EQ(ErrorOf([&] { c->Run(ctx); }), "killed");
  EXPECT_EQ(trace, (std::vector<std::string>{"x1", "x2", "x3", "x4"}));
  // "step 4" is missing here because its failure ended the run instead of being ignored.
  EXPECT_EQ(c->IgnoredFailures(), std::vector<std::string>{"step 1"});
  EXPECT_EQ(c->Statuses().back(), Status::kPending);
  // A context that ended between two steps stops the chain before the next.
  auto later = NewChain("uninstall", std::make_shared<FakeExecutor>(),
                        {WithLogger(std::make_shared<RecordingLogger>()), WithIgnoreError(true)});
  // This step writes to the trace of the first chain, so a last entry that is still "x4" proves it
  // never ran.
  later->Function("step", [&](const base::Context&, logger::Logger&) { trace.push_back("y"); });
  // `ctx` was cancelled by step 4 above, so this run starts on an ended context and no step has an
  // error of its own to report.
  EXPECT_EQ(ErrorOf([&] { later->Run(ctx); }), "context canceled");
  EXPECT_EQ(trace.back(), "x4");
}

TEST(TaskChain, SkipRollbackUndoesNothing) {
  auto lg = std::make_shared<RecordingLogger>();
  auto c =
      NewChain("x", std::make_shared<FakeExecutor>(), {WithLogger(lg), WithSkipRollback(true)});
  std::vector<std::string> trace;
  AddThree(*c, trace, 0);
  c->Run(base::Context::Background());
  c->Rollback();
  EXPECT_EQ(trace, (std::vector<std::string>{"x1", "x2", "x3"}));
  EXPECT_EQ(lg->Count("skip rollback"), 1);
}

TEST(TaskChain, FirstRollbackErrorStopsTheRollbackAndRunsOnAFreshContext) {
  auto c = NewChain("x", std::make_shared<FakeExecutor>(),
                    {WithLogger(std::make_shared<RecordingLogger>())});
  std::vector<std::string> trace;
  // Task 3 is the last one done and so the first undone; its error leaves tasks 2 and 1 as they
  // are, with no "r2" or "r1" in the trace.
  AddThree(*c, trace, 0, 3);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  c->Run(ctx);
  // Cancelling after the run makes the context check inside AddThree's rollbacks meaningful:
  // reusing the run's context would fail it.
  cancel();
  EXPECT_EQ(ErrorOf([&] { c->Rollback(); }), "undo failed");
  EXPECT_EQ(trace, (std::vector<std::string>{"x1", "x2", "x3", "r3"}));
}

TEST(TaskChain, FunctionWithoutReverseRollsBackToNothing) {
  auto c = NewChain("x", std::make_shared<FakeExecutor>(),
                    {WithLogger(std::make_shared<RecordingLogger>())});
  int runs = 0;
  c->Function("copy certificates", [&](const base::Context&, logger::Logger&) { ++runs; });
  c->Run(base::Context::Background());
  c->Rollback();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(c->At(0).String(), "copy certificates");
}

TEST(TaskChain, PureCmdWrapsOtherUsersAndPassesItsOptionsToBothCommands) {
  auto exec = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  auto c = NewChain("x", exec, {WithLogger(std::make_shared<RecordingLogger>())});
  // The arguments are command, description, user, rollback command and options. An empty
  // description falls back to "execute command: " plus the command.
  c->PureCmd("touch /a", "", "omm", "rm -f /a", {executor::WithSudo(true)})
      .PureCmd("echo $HOME", "say home", "bob", "")
      .PureCmd("true", "", "", "");
  c->Run(base::Context::Background());
  c->Rollback();
  EXPECT_EQ(c->At(0).String(), "execute command: touch /a");
  EXPECT_EQ(c->At(1).String(), "say home");
  auto calls = exec->Calls();
  // Three commands and one rollback: the empty rollback commands send nothing. An assertion, since
  // the indexing below needs all four entries.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Cmd, "touch /a");
  EXPECT_TRUE(calls[0].Opt.RequireSudo);
  // "bob" is not the login user "omm", hence the wrapping. The dollar sign is escaped so that
  // bob's shell expands it, not the login shell.
  EXPECT_EQ(calls[1].Cmd, "sudo su - bob -c \"echo \\$HOME\"");
  EXPECT_EQ(calls[2].Cmd, "true");
  EXPECT_EQ(calls[3].Cmd, "rm -f /a");
  EXPECT_TRUE(calls[3].Opt.RequireSudo);
}

}  // namespace
}  // namespace zuvak::task
