// Golden command texts of the OS user, limit, process and profile-removal tasks.
#include "remote/task/user_tasks.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/context.h"
#include "core/encrypt.h"
#include "remote/task/chain.h"
#include "support/fake_executor.h"
#include "support/recording_logger.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zuvak::task {
namespace {

using testing::FakeExecutor;
using testing::RecordingLogger;
using Lines = std::vector<std::string>;

// The forms are checked as data and then as text, with a different flag in each call. Seven
// newlines go with eight tab-separated lines joined without a newline at the end.
TEST(UserTasks, LimitForms) {
  auto forms = MakeUlimitsForms("omm", true);
  ASSERT_EQ(forms.size(), 8u);
  for (const auto& f : forms) {
    if (f.Item == "nproc") {
      EXPECT_EQ(f.Value, "65535");
    }
  }
  auto lines = GetUlimitsFormLines("omm", false);
  EXPECT_EQ(lines.substr(0, lines.find('\n')), "omm\thard\tas\tunlimited");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 7);
}

TEST(UserTasks, GoldenCommandsAndRollbacks) {
  // The lock is taken on the directory, opened as descriptor 9, because sed -i puts a new file in
  // place of limits.conf and a lock on the old file would no longer guard it. A line goes only if
  // it starts with the user followed by white space and ends with the marker, so lines for a user
  // ommx or lines without the marker stay.
  const std::string kLimitsOfOmm =
      "{ flock 9 && { if [ -f /etc/security/limits.conf ]; then sed -i "
      "'/^omm[[:space:]].*# zuvak added$/d' /etc/security/limits.conf; fi; }; } 9< "
      "'/etc/security'";
  // An existing user skips the whole command, chpasswd included. Exit 9 of groupadd means that the
  // group exists: it passes, but prints no "group created". The status of useradd is kept in s
  // because the id check overwrites $?; a user that came into being despite an error is still
  // reported, while the last test keeps chpasswd from running.
  const std::string kAddOmm =
      "if ! id -u 'omm' > /dev/null 2>&1; then { groupadd 'dbgrp' && echo 'group created' || [ $? "
      "-eq 9 ]; } && { useradd -m -s '/bin/bash' -g 'dbgrp' 'omm'; s=$?; if id -u 'omm' > "
      "/dev/null 2>&1; then echo 'user created'; fi; [ $s -eq 0 ]; } && chpasswd; fi";
  // build scripts the replies and then adds one task. rolled_back holds what Rollback() sends
  // after the run and is empty where nothing may be undone.
  struct Case {
    const char* name;
    std::function<void(Chain&, FakeExecutor&)> build;
    Lines executed;
    Lines rolled_back;
  } cases[] = {
      {"add user",
       [](Chain& c, FakeExecutor& e) {
         // Both objects are reported as created, so both are removed again. The user goes first,
         // since groupdel refuses the primary group of an existing user.
         e.On("useradd", {"group created\nuser created"});
         c.AddUser("omm", "dbgrp", encrypt::Encrypt("s3cr'et"), false);
       },
       {kAddOmm},
       {"test -f '/etc/sudoers.d/omm' && rm -f '/etc/sudoers.d/omm'; userdel -rf 'omm' || [ $? "
        "-eq 6 ]",
        "groupdel 'dbgrp' || [ $? -eq 6 ]"}},
      {"add user into its group",
       [](Chain& c, FakeExecutor& e) {
         // Only the user is reported here: the group was there before, so no groupdel may follow.
         e.On("useradd", {"user created"});
         c.AddUser("omm", "dbgrp", encrypt::Encrypt("s3cr'et"), false);
       },
       {kAddOmm},
       {"test -f '/etc/sudoers.d/omm' && rm -f '/etc/sudoers.d/omm'; userdel -rf 'omm' || [ $? "
        "-eq 6 ]"}},
      {"user there",
       [](Chain& c, FakeExecutor&) {
         // No creation is scripted, so the rollback must leave the account alone.
         c.AddUser("omm", "dbgrp", encrypt::Encrypt("s3cr'et"), false);
       },
       {kAddOmm},
       {}},
      {"rm user",
       [](Chain& c, FakeExecutor&) { c.RmUser("omm"); },
       {"test -f '/etc/sudoers.d/omm' && rm -f '/etc/sudoers.d/omm'; userdel -rf 'omm' || [ $? "
        "-eq 6 ]"},
       {}},
      {"rm files",
       [](Chain& c, FakeExecutor&) { c.RmUserFilesInDir("omm", "/tmp"); },
       {"find '/tmp' -user 'omm' -exec rm -f {} \\;"},
       {}},
      {"rm profile",
       [](Chain& c, FakeExecutor& e) {
         // The sixth field of this passwd entry, the home directory, gives the paths in the second
         // command.
         e.On("getent", {"omm:x:1:1::/home/omm:/bin/bash"});
         c.RmProfile("omm");
       },
       {"if id -u 'omm' > /dev/null 2>&1; then command -v getent >/dev/null 2>&1 && getent passwd "
        "'omm'; else echo -1; fi",
        "rm -f '/home/omm/.zuvak_vyxdb_env' && if test -f '/home/omm/.bashrc'; then sed -i '/.*# "
        "zuvak added/d' '/home/omm/.bashrc'; fi && if test -f '/home/omm/.profile'; then sed -i "
        "'/.*# zuvak added/d' '/home/omm/.profile'; fi"},
       {}},
      // The file had the hard line already: only the soft one is added, and only it goes again.
      {"set limits",
       [](Chain& c, FakeExecutor& e) {
         e.On("limits.conf", {"added omm\tsoft\tnofile\t1000000  # zuvak added"});
         // Soft is passed first, yet the expected command writes the hard line first. The rollback
         // pattern is anchored at both ends, so it deletes exactly the line that the reply names.
         c.SetUlimits({{"omm", "soft", "nofile", "1000000"}, {"omm", "hard", "as", "unlimited"}});
       },
       {"{ flock 9 && { echo 'omm\thard\tas\tunlimited  # zuvak added\nomm\tsoft\tnofile\t1000000  "
        "# zuvak added' | while IFS= read -r l; do if ! grep -qxF -e \"$l\" "
        "'/etc/security/limits.conf' 2>/dev/null; then printf '%s\\n' \"$l\" "
        ">>'/etc/security/limits.conf' && printf 'added %s\\n' \"$l\" || exit 1; fi; done; }; } "
        "9< '/etc/security'"},
       {"{ flock 9 && { if [ -f '/etc/security/limits.conf' ]; then sed -i -e "
        "'/^omm\tsoft\tnofile\t1000000  # zuvak added$/d' '/etc/security/limits.conf'; fi; }; } "
        "9< '/etc/security'"}},
      {"rm limits", [](Chain& c, FakeExecutor&) { c.RmUlimits("omm"); }, {kLimitsOfOmm}, {}},
      {"kill named",
       [](Chain& c, FakeExecutor&) {
         // The names become alternatives of one grep -E pattern. With the empty list of the next
         // case, all processes of the user and its IPC objects go instead.
         c.KillUserProc("omm", {"gaussdb", "om_monitor"});
       },
       {"if id 'omm' >/dev/null; then ps -U 'omm' -o pid,command -h | grep -E 'gaussdb|om_monitor' "
        "| "
        "grep -v grep | awk '{print $1}' | xargs -r -t kill -9; fi"},
       {}},
      {"kill all",
       [](Chain& c, FakeExecutor&) { c.KillUserProc("omm", {}); },
       {"if id 'omm' >/dev/null; then pkill -u 'omm';ipcs -s|awk -v u='omm' '$3 == u {print "
        "$2}'| xargs -r -n1 ipcrm -s;ipcs -m|awk -v u='omm' '$3 == u {print $2}'| xargs -r -n1 "
        "ipcrm -m;ipcs -q|awk -v u='omm' '$3 == u {print $2}'| xargs -r -n1 ipcrm -q; fi"},
       {}},
      {"ipcrm", [](Chain& c, FakeExecutor&) { c.Ipcrm("omm"); }, {"ipcrm -a || true"}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto exec = std::make_shared<FakeExecutor>();
    auto chain = NewChain("t", exec, {WithLogger(std::make_shared<RecordingLogger>())});
    tc.build(*chain, *exec);
    chain->Run(base::Context::Background());
    // Commands() keeps growing, so this copy marks where the run ended. In the first case it holds
    // one command and the later list three; the slice after the first is the rollback.
    auto executed = exec->Commands();
    chain->Rollback();
    auto all = exec->Commands();
    EXPECT_EQ(executed, tc.executed);
    EXPECT_EQ(Lines(all.begin() + static_cast<long>(executed.size()), all.end()), tc.rolled_back);
  }
}

TEST(UserTasks, PasswordTravelsOnStandardInputOnly) {
  auto exec = std::make_shared<FakeExecutor>();
  auto chain = NewChain("t", exec, {WithLogger(std::make_shared<RecordingLogger>())});
  chain->AddUser("omm", "", encrypt::Encrypt("s3cr'et"), true)
      .AddUser("bob", "", "", false)
      .Ipcrm("bob");
  chain->Run(base::Context::Background());
  auto calls = exec->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The search stops before the quote, so that it also finds a shell-quoted password, in which the
  // quote would be written differently.
  EXPECT_EQ(calls[0].Cmd.find("s3cr"), std::string::npos);
  // Standard input reaches chpasswd without passing a shell, so the quote in the password stays as
  // it is.
  EXPECT_EQ(calls[0].Opt.Stdin, "omm:s3cr'et\n");
  EXPECT_TRUE(calls[0].Opt.DontLogCmd);
  EXPECT_TRUE(calls[0].Opt.RequireSudo);
  EXPECT_EQ(calls[1].Cmd.find("chpasswd"), std::string::npos);
  EXPECT_EQ(calls[1].Opt.Stdin, "");
  EXPECT_EQ(calls[2].Opt.RunUser, "bob");
}

}  // namespace
}  // namespace zuvak::task
