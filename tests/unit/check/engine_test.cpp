// The OS check engine with fake checkers: the precheck, items run once per host, duplicates,
// cancellation, and the outputs (results table, results file, fix script).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>

#include "base/errors.h"
#include "check_testing.h"
#include "core/color.h"
#include "core/errx.h"
#include "support/error_text.h"

namespace zuvak::oschecker {
namespace {

using consts::kMsgLevelAbnormal;
using consts::kMsgLevelExecuteError;
using consts::kMsgLevelOK;
using consts::kMsgLevelWarning;
using testing::One;

// These tests swap the engine's checkers for lambdas by name and read results back from out_,
// GetResults and FixScriptText. Each test calls FakeAllNormal first, and a later Fake then
// replaces the answer of one checker only.
class EngineTest : public testing::CheckTest {};

TEST_F(EngineTest, PrecheckWithAnAbnormalToolStopsTheRunWithItsFixScript) {
  FakeAllNormal();
  std::atomic<int> items_run{0};
  // Item A1 is counted only to prove that it never starts: the precheck throws first, so the count
  // must still be 0.
  Fake("Check_OS_Version", [&](const std::string&, const base::Context&, const CheckOption&) {
    ++items_run;
    return NormalResult("");
  });
  Fake("Check_Dependent_Package",
       [](const std::string& host, const base::Context&, const CheckOption& opt) {
         // Item 1 is Check_OS_Version, so this checker can be reached here through the precheck
         // alone.
         EXPECT_TRUE(opt.precheck);
         CheckResult r;
         r.Append({kMsgLevelWarning, "not found python3.6 or python3.7", "sudo apt install -y py"});
         // One host gets an abnormal finding on top of the warning that all of them get, which
         // lets the script show what it leaves out.
         if (host == "10.0.0.2") {
           r.Append({kMsgLevelAbnormal, "not found tool: lsblk", "sudo yum install -y lsblk"});
         }
         return r;
       });
  auto c = Engine(testing::Items({1}));
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { c->Run(ctx_); }), errx::ErrCheckOSRequirement.Error());
  EXPECT_EQ(items_run, 0);
  EXPECT_EQ(out_.str(), "");  // no rows: nothing at all
  const std::string script = FixScriptText();
  EXPECT_NE(script.find("# fix suggestions for host: 10.0.0.2\n"), std::string::npos) << script;
  EXPECT_EQ(script.find("# fix suggestions for host: 10.0.0.1"), std::string::npos);
  EXPECT_NE(script.find("sudo yum install -y lsblk"), std::string::npos);
  EXPECT_EQ(script.find("apt install -y py"), std::string::npos);
}

TEST_F(EngineTest, PrecheckWithWarningToolsOnlyGoesOn) {
  FakeAllNormal();
  Fake("Check_Dependent_Package", [](const std::string&, const base::Context&, const CheckOption&) {
    return One(kMsgLevelWarning, "not found python3.6 or python3.7", "sudo apt install -y py");
  });
  auto c = Engine(testing::Items({2}));
  c->Run(ctx_);
  EXPECT_NE(out_.str().find("A2.Check_Kernel_Version"), std::string::npos) << out_.str();
  EXPECT_EQ(FixScriptText(), "");  // no abnormal finding: no script
}

TEST_F(EngineTest, EachHostOnceAndAnItemListedTwiceRunsOnce) {
  FakeAllNormal();
  std::mutex mu;
  // A multiset keeps duplicates, so a second visit to the same host would make the comparison
  // fail; a set would hide it.
  std::multiset<std::string> hosts;
  Fake("Check_Kernel_Version",
       [&](const std::string& host, const base::Context&, const CheckOption& opt) {
         EXPECT_FALSE(opt.precheck);
         // The lock covers calls for different hosts that overlap, since inserting into a multiset
         // is not thread-safe.
         std::lock_guard<std::mutex> lock(mu);
         hosts.insert(host);
         return CheckResult{};  // no messages: an OK row with an empty message
       });
  auto c = Engine(testing::Items({2, 2}));
  c->Run(ctx_);
  // Two database users on 10.0.0.1: that host is inspected once.
  EXPECT_EQ(hosts, (std::multiset<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  const auto rows = c->GetResults();
  // Listing the item twice gives two rows from a single round over the hosts. The size is asserted
  // because rows[0] is read next.
  ASSERT_EQ(rows.size(), 2u);  // printed twice
  EXPECT_EQ(rows[0], (std::vector<std::string>{"A2.Check_Kernel_Version",
                                               consts::MsgLevelString(kMsgLevelOK), ""}));
}

TEST_F(EngineTest, CancellationDuringTheThirdItemPrintsTheFinishedOnes) {
  FakeAllNormal();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Items 1 and 2 finish with their normal fakes. The third cancels the run from inside, then
  // waits on its task's context, so the test relies on the cancellation reaching that context.
  Fake("Check_Unicode",
       [cancel = cancel](const std::string&, const base::Context& task_ctx, const CheckOption&) {
         cancel();
         task_ctx.Wait();
         return NormalResult("");
       });
  auto c = Engine(testing::Items({1, 2, 3, 4}));
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { c->Run(ctx); }), "context canceled");
  const std::string out = out_.str();
  EXPECT_NE(out.find("A1.Check_OS_Version"), std::string::npos) << out;
  EXPECT_NE(out.find("A2.Check_Kernel_Version"), std::string::npos);
  // The third item did return a normal result, but after the cancellation, so it gets no row and
  // the total stays at 2.
  EXPECT_EQ(out.find("A3."), std::string::npos);
  EXPECT_EQ(out.find("A4."), std::string::npos);
  EXPECT_NE(out.find("Total count 2, abnormal count 0, warning count 0\n"), std::string::npos);
}

}  // namespace
}  // namespace zuvak::oschecker
