// The helpers that run the programs fail a test whose program died of a signal, whatever status
// the test itself asks for; a signal the test sent is the test's own business.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "commands_testing.h"
#include "core/file.h"
#include "support/program_status.h"

namespace zuvak::testing {
namespace {

namespace fs = std::filesystem;

class ProgramGuard : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = file::TempDir(); }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in program: a shell script with this body.
  std::string StandIn(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The failures `run` reported, and the status it returned.
  static std::pair<int, int> Failures(const std::function<int()>& run) {
    ::testing::TestPartResultArray results;
    int status;
    {
      const ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      status = run();
    }
    return {results.size(), status};
  }

  std::string dir_;
};

TEST_F(ProgramGuard, ACrashFailsTheTestThroughEveryHelper) {
  struct Case {
    const char* name;
    const char* body;
    int status;      // what the helpers return through a shell
    bool fails;      // through a shell
    bool fails_own;  // started by the test itself
  };
  const Case cases[] = {
      {"segv", "kill -SEGV $$", 139, true, true},
      {"abort", "kill -ABRT $$", 134, true, true},
      {"shell_reports_segv", "exit 139", 139, true, true},
      {"refusal", "exit 1", 1, false, false},
      {"child_without_status", "exit 255", 255, false, false},
      // A shell's report of a death by SIGINT that no one sent; the program's own 130 is a status.
      {"interrupted", "exit 130", 130, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = StandIn(c.name, c.body);
    // The Zuvak(...) helpers of the tests: a shell line with redirections.
    const auto [through_shell, status] =
        Failures([&] { return RunProgram("exec 2>/dev/null; " + program + " >/dev/null"); });
    EXPECT_EQ(through_shell > 0, c.fails);
    EXPECT_EQ(status, c.status);
    // popen and pclose (the davido and upgrade helpers).
    EXPECT_EQ(
        Failures([&] { return ShellStatus(::pclose(::popen(program.c_str(), "r"))); }).first > 0,
        c.fails);
    // A child process of its own (the terminal tests).
    const int null = ::open("/dev/null", O_RDWR);
    EXPECT_EQ(Failures([&] {
                Child child({}, null, null, null, false, dir_, 0, 0, program);
                return child.Wait();
              }).first > 0,
              c.fails_own);
    ::close(null);
  }
}

TEST_F(ProgramGuard, ASignalTheTestSentIsNotACrash) {
  const int null = ::open("/dev/null", O_RDWR);
  // Ended by the SIGINT the test sent: the test judges the status itself.
  const std::string waits = StandIn("waits", "exec sleep 30");
  auto [failures, status] = Failures([&] {
    Child child({}, null, null, null, false, dir_, 0, 0, waits);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.Signal(SIGINT);
    return child.Wait();
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(status, -1);
  // A crash after the test's signal is still a crash.
  const std::string crashes =
      StandIn("crashes", "trap 'kill -SEGV $$' INT\nwhile :; do sleep 0.01; done");
  std::tie(failures, status) = Failures([&] {
    Child child({}, null, null, null, false, dir_, 0, 0, crashes);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.Signal(SIGINT);
    return child.Wait();
  });
  EXPECT_EQ(failures, 1);
  // A run that never ends fails the test too.
  std::tie(failures, status) = Failures([&] {
    Child child({}, null, null, null, false, dir_, 0, 0, waits);
    return child.Wait(1);
  });
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(Failures([] { return RunProgram("kill -INT $$", SIGINT); }).first, 0);
  ::close(null);
}

}  // namespace
}  // namespace zuvak::testing
