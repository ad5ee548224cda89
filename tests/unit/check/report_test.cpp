// The engine's outputs: the cross-host agreement rows, the results table with its count line and
// failure text, the results file, and the fix script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/strings.h"
#include "check_testing.h"
#include "core/color.h"
#include "sshd.h"

namespace zuvak::oschecker {
namespace {

using consts::kMsgLevelAbnormal;
using consts::kMsgLevelExecuteError;
using consts::kMsgLevelOK;
using consts::kMsgLevelWarning;
using testing::Items;
using testing::One;

// Each test starts with colour off and replaces only the checkers it is about. The earlier colour
// setting is saved and put back, so a test may switch it freely.
class ReportTest : public testing::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    was_color_ = color::Enabled();
    color::SetEnabled(false);
    FakeAllNormal();
  }
  void TearDown() override {
    color::SetEnabled(was_color_);
    CheckTest::TearDown();
  }
  // The checker answers the level 1 value of each host.
  void Values(const std::string& name, std::map<std::string, std::string> values) {
    // The map is captured by copy because the checker runs after this function has returned. A
    // host without an entry makes at throw, so list each host the engine will ask.
    Fake(name, [values](const std::string& host, const base::Context&, const CheckOption&) {
      return One(kMsgLevelOK, values.at(host));
    });
  }
  bool was_color_ = false;
};

TEST_F(ReportTest, HostsMustAgreeOnTimeAndZone) {
  struct Case {
    std::map<std::string, std::string> clocks;
    std::string level;
    bool text;
  };
  // What counts is the gap between the earliest and latest clock, whatever the host order: 1005 -
  // 1000 = 5 is Abnormal in both directions, 2 is a Warning and 1 is OK with no text. A clock that
  // is not a number is Abnormal.
  const Case cases[] = {
      {{{"10.0.0.1", "1000"}, {"10.0.0.2", "1001"}, {"10.0.0.3", "1005"}}, "Abnormal", true},
      {{{"10.0.0.1", "1005"}, {"10.0.0.2", "1001"}, {"10.0.0.3", "1000"}}, "Abnormal", true},
      {{{"10.0.0.1", "1000"}, {"10.0.0.2", "1002"}, {"10.0.0.3", "1000"}}, "Warning", true},
      {{{"10.0.0.1", "1000"}, {"10.0.0.2", "1001"}, {"10.0.0.3", "1001"}}, "OK", false},
      {{{"10.0.0.1", "1000"}, {"10.0.0.2", "soon"}, {"10.0.0.3", "1000"}}, "Abnormal", true},
  };
  for (const auto& c : cases) {
    Values("Check_Time_Consistency", c.clocks);
    auto e = Engine(Items({12}));
    e->Run(ctx_);
    const auto rows = e->GetResults();
    // The answers of three hosts fold into one row. The assertion stops the test before rows[0] is
    // read from an empty list.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], c.level) << c.clocks.at("10.0.0.3");
    EXPECT_EQ(!rows[0][2].empty(), c.text) << rows[0][2];
  }

  Values("Check_TimeZone", {{"10.0.0.1", "+0800"}, {"10.0.0.2", "+0000"}, {"10.0.0.3", "+0800"}});
  auto e = Engine(Items({4}));
  e->Run(ctx_);
  const auto rows = e->GetResults();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "A4.Check_TimeZone", "Abnormal",
                         "Check_TimeZone values are not equal between 10.0.0.1 and 10.0.0.2:\n"
                         "[10.0.0.1]: +0800\n[10.0.0.2]: +0000"}));
}

TEST_F(ReportTest, ResultsTableCountsAndFailureText) {
  Values("Check_TimeZone", {{"10.0.0.1", "+0800"}, {"10.0.0.2", "+0800"}, {"10.0.0.3", "+0800"}});
  Fake("Check_Swap_Memory_Configure",
       [](const std::string& host, const base::Context&, const CheckOption&) {
         CheckResult r;
         if (host == "10.0.0.2") {
           r.Append({kMsgLevelWarning, "swap memory (4 KB) is lager than total memory (2 KB)", ""});
           r.Append({kMsgLevelWarning, "total memory (2 KB) is less than 2 GB",
                     "# please expand the memory capacity"});
         }
         return r;
       });
  Fake("Check_Port", [](const std::string& host, const base::Context&, const CheckOption&) {
    // The error travels inside the result instead of being thrown, and shows up as an ExecuteError
    // row with its text.
    if (host == "10.0.0.3") return ErrResult("", std::make_exception_ptr(base::Error("ssh down")));
    return One(kMsgLevelOK, "");
  });
  // Items are given as 17, 5, 4 but the table lists 4, 5, 17, in number order; sorting the names
  // as text would put A17 first.
  CmdOption opt = Items({17, 5, 4});
  opt.Detail = true;
  opt.OutputPath = (work_ / "results.txt").string();
  auto e = Engine(std::move(opt));
  color::SetEnabled(true);  // the terminal has colours; the results file must not
  e->Run(ctx_);
  color::SetEnabled(false);
  std::ostringstream plain;
  e->PrintResults(plain, true, true);
  // Further message lines leave the item and level cells blank. Counts are per item, not per
  // message: two swap warnings count as 1, and the ExecuteError row is the 1 abnormal.
  EXPECT_EQ(
      plain.str(),
      "# Check Results\n"
      "               Item              |    Level     |                            Message        "
      "                     \n"
      "---------------------------------+--------------+-------------------------------------------"
      "---------------------\n"
      "  A4.Check_TimeZone              | OK           |                                           "
      "                     \n"
      "  A5.Check_Swap_Memory_Configure | Warning      | [10.0.0.2]:                               "
      "                     \n"
      "                                 |              | Warning: swap memory (4 KB) is lager than "
      "total memory (2 KB)  \n"
      "                                 |              | Warning: total memory (2 KB) is less than "
      "2 GB                 \n"
      "  A17.Check_Port                 | ExecuteError | [10.0.0.3]:                               "
      "                     \n"
      "                                 |              | ssh down                                  "
      "                     \n"
      "Total count 3, abnormal count 1, warning count 1\n"
      "Failed to check os, can\u2019t perform installation unless fix all the abnormal items.\n"
      "You can use 'zuvak checkos -i ITEM --detail' to get detail message\n");
  const std::string file = file::ReadContent((work_ / "results.txt").string());
  EXPECT_EQ(file, plain.str());
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_NE(out_.str().find('\x1b'), std::string::npos);  // standard output keeps its colours
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "results.txt").c_str(), &st), 0);
}

TEST_F(ReportTest, FixScriptHasOneBlockPerHostAndOnlyTheOwnerRuns) {
  const std::string kernel_fix =
      "sed -i '/kernel.sem/d' /etc/sysctl.conf;echo kernel.sem = 250 6400000 1000 25600  >> "
      "/etc/sysctl.conf";
  // Capturing kernel_fix by reference works because the engine runs inside this test, while the
  // string is still alive.
  Fake("Check_SysCtl_Parameter",
       [&](const std::string& host, const base::Context&, const CheckOption&) {
         CheckResult r;
         if (host == "10.0.0.1") {
           r.Append({kMsgLevelAbnormal, "kernel.sem=1, expect 2", kernel_fix});
           r.Append({kMsgLevelWarning, "net.core.somaxconn=1, expect 2", "echo ran > ran.txt"});
         }
         return r;
       });
  Fake("Check_Swap_Memory_Configure",
       [](const std::string& host, const base::Context&, const CheckOption&) {
         if (host != "10.0.0.2") return CheckResult{};
         // A fix that is only a shell comment goes into the script as it is, without the failure
         // wrapper.
         return One(kMsgLevelWarning, "total memory (2 KB) is less than 2 GB",
                    "# please expand the memory capacity");
       });
  Fake("Check_Selinux", [](const std::string& host, const base::Context&, const CheckOption&) {
    if (host != "10.0.0.2") return CheckResult{};
    // This command fails without touching the system, which exercises the error line when the
    // script is run below.
    return One(kMsgLevelAbnormal, "selinux mode is Enforcing", "test 'a' = 'b'");
  });
  CmdOption opt = Items({5, 6, 18});
  opt.GenerateWarningFix = true;
  auto e = Engine(std::move(opt));
  // With a zero mask the process removes no permission bits, so the 0700 checked below must come
  // from the engine. A mask of 077 would hide a file created with wider permissions. The mask is
  // process-wide, hence the restore right after the run.
  const mode_t old_mask = ::umask(0);
  e->Run(ctx_);
  ::umask(old_mask);
  ASSERT_FALSE(e->FixScript().empty());
  struct stat st {};
  ASSERT_EQ(::stat(e->FixScript().c_str(), &st), 0);
  // 07777 keeps the setuid, setgid and sticky bits in the comparison as well as the ordinary
  // permissions.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(out_.str().find("Please check " + e->FixScript() + " for commands to resolve.\n"),
            std::string::npos);
  // The command runs unchanged inside the parentheses, but the echoed copy sits in single quotes,
  // so each quote in it becomes '\'' (close, escaped quote, reopen).
  const std::string wrapped_kernel =
      "if ! (" + kernel_fix +
      "); then echo '[ERROR] Execute failed. Command: sed -i "
      "'\\''/kernel.sem/d'\\'' /etc/sysctl.conf;echo kernel.sem = 250 "
      "6400000 1000 25600  >> /etc/sysctl.conf'; fi;";
  EXPECT_EQ(
      FixScriptText(),
      "#!/usr/bin/env bash\n\n\nlocal_ips=$(ip addr | grep 'inet' | grep -v "
      "'inet6\\|127.0.0.1' | grep -v grep | awk -F '/' '{print $1}' | awk '{print $2}')\n\n"
      "\n# fix suggestions for host: 10.0.0.1\nfor ip in ${local_ips}; do\n"
      "if [[ \"${ip}\" == \"10.0.0.1\" ]]; then\n" +
          wrapped_kernel +
          "\nif ! (echo ran > ran.txt); then echo '[ERROR] Execute failed. Command: echo ran > "
          "ran.txt'; fi;\nsysctl -p\nexit 0\nfi\ndone\n"
          "\n# fix suggestions for host: 10.0.0.2\nfor ip in ${local_ips}; do\n"
          "if [[ \"${ip}\" == \"10.0.0.2\" ]]; then\n"
          "# please expand the memory capacity\n"
          "if ! (test 'a' = 'b'); then echo '[ERROR] Execute failed. Command: test '\\''a'\\'' = "
          "'\\''b'\\'''; fi;\nexit 0\nfi\ndone\n");

  // Run where `ip addr` names one host: only its block runs; elsewhere nothing does.
  const auto run_as = [&](const std::string& addr) {
    const auto bin = work_ / ("bin-" + addr);
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "ip") << "#!/bin/sh\necho '    inet " << addr
                              << "/24 brd x scope global'\n";
    // Without the execute bit the shell would pass over the stub and use the machine's own ip.
    std::filesystem::permissions(bin / "ip", std::filesystem::perms::owner_all);
    return std::string(base::TrimSpace(
        zuvak::testing::Shell("cd '" + work_.string() + "' && PATH='" + bin.string() +
                              "':$PATH bash " + e->FixScript() + " 2>&1; echo status=$?")));
  };
  EXPECT_EQ(run_as("10.0.0.3"), "status=0");
  EXPECT_FALSE(std::filesystem::exists(work_ / "ran.txt"));
  // A failed command is reported but does not change the status, as the block still ends with exit
  // 0.
  EXPECT_EQ(run_as("10.0.0.2"), "[ERROR] Execute failed. Command: test 'a' = 'b'\nstatus=0");
}

}  // namespace
}  // namespace zuvak::oschecker
