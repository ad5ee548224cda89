// Database, CM-configuration and library-repair tasks that need no cluster model: their commands
// run in a local shell against files of the test's own, or answer canned outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "core/file.h"
#include "remote/executor/local.h"
#include "remote/task/chain.h"
#include "support/error_text.h"
#include "support/fake_executor.h"
#include "support/recording_logger.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zuvak::task {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::FakeExecutor;
using testing::RecordingLogger;
using Lines = std::vector<std::string>;

// An unreadable path yields an empty string rather than an error, so a file that was never written
// shows up as a mismatch in the comparison that follows.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a directory of its own and a shell on this machine. A test writes its input with
// Put, hands the path to a task inside Run, then reads the file back with Slurp.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = file::TempDir(); }
  // Deletes everything under dir_, so that member may only ever name a directory made for the
  // test.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Put(const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before any command reads the file.
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  // Runs the chain on this machine as the current user.
  std::string Run(const std::function<void(Chain&)>& build) {
    // The executor and the chain share one logger, so Count sees the messages of both.
    auto c = NewChain("t", executor::NewLocal("127.0.0.1", lg_), {WithLogger(lg_)});
    build(*c);
    // A failing task throws out of the chain's Run; the tests get its text, and an empty string
    // stands for success.
    return ErrorOf([&] { c->Run(base::Context::Background()); });
  }

  fs::path dir_;
  // The test framework builds a new fixture for each test, so message counts start from zero.
  std::shared_ptr<RecordingLogger> lg_ = std::make_shared<RecordingLogger>();
};

TEST_F(LocalFiles, RmHBARemovesTheExactAddressOnly) {
  auto hba = Put("pg_hba.conf",
                 "local   all  all  trust\n"
                 "host    all  omm  10.0.0.1/32  trust\n"
                 "host    all  all  110.0.0.1/32  sha256\n"
                 "hostssl all  all  10.0.0.1/32  sha256  # comment\n"
                 "host    all  all  10.0.0.10/32  sha256\n"
                 "host    all  all  10.0.0.2/32  sha256\n"
                 "host    all  all  10x0x0x1/32  sha256\n");
  EXPECT_EQ(Run([&](Chain& c) { c.RmHBA(hba.string(), {"10.0.0.1", "10.0.0.2"}); }), "");
  EXPECT_EQ(Slurp(hba),
            "local   all  all  trust\n"
            "host    all  all  110.0.0.1/32  sha256\n"
            "host    all  all  10.0.0.10/32  sha256\n"
            "host    all  all  10x0x0x1/32  sha256\n");
}

// The key has to match as a whole, so port leaves port_x alone, and a commented #alarm does not
// count as set, so alarm is appended. The values carry characters that are special on the way: &
// stands for the matched text in a sed replacement, and the quote in it's would end a
// single-quoted shell word.
TEST_F(LocalFiles, SetCMConfReplacesKeepsCommentsAndAppends) {
  auto conf = Put("cm_agent.conf",
                  "log_dir = /old/log   # where logs go\n"
                  "  port = 5000\n"
                  "port_x = 1\n"
                  "#alarm = 3\n");
  EXPECT_EQ(Run([&](Chain& c) {
              c.SetCMConf(conf.string(), {{"log_dir", "/new/a&b"},
                                          {"port", "6000"},
                                          {"alarm", "it's"},
                                          {"unix_socket", "/tmp/x"}});
            }),
            "");
  // A replaced line loses its indentation and has a blank before the place of the comment, which
  // is why port ends in one. An appended setting comes after an empty line.
  EXPECT_EQ(Slurp(conf),
            "log_dir = /new/a&b # where logs go\n"
            "port = 6000 \n"
            "port_x = 1\n"
            "#alarm = 3\n"
            "\nalarm = it's\n"
            "\nunix_socket = /tmp/x\n");
}

// Only the version part of each line is kept: "VyxDB-5.0.6 build" becomes 5.0.6 and "92.920 x"
// becomes 92.920, while the third line has nothing to cut.
TEST_F(LocalFiles, SaveUpgradeVersion) {
  auto cfg = Put("version.cfg", "VyxDB-5.0.6 build\n92.920 x\nabc1234\n");
  const std::string target = (dir_ / "upgrade_version").string();
  EXPECT_EQ(Run([&](Chain& c) { c.SaveUpgradeVersion("omm", cfg.string(), target); }), "");
  EXPECT_EQ(Slurp(target), "5.0.6\n92.920\nabc1234\n");
  const std::string missing = (dir_ / "nothing.cfg").string();
  // A missing source has to fail the chain and also be named once in the log.
  EXPECT_NE(Run([&](Chain& c) { c.SaveUpgradeVersion("omm", missing, target); }), "");
  EXPECT_EQ(lg_->Count(missing + " not found"), 1);
}

// Compares the exact command text, since a fake executor runs nothing. Four tasks are queued but
// two commands come out: an empty address list and an empty settings map send nothing, yet both
// tasks keep their place in the chain.
TEST(DbTasks, GoldenCommandsAndDescriptions) {
  auto exec = std::make_shared<FakeExecutor>();
  auto c = NewChain("t", exec, {WithLogger(std::make_shared<RecordingLogger>())});
  c->RmHBA("/data/pg_hba.conf", {"10.0.0.1", "fe80::1"})
      .RmHBA("/data/pg_hba.conf", {})
      .SetCap("/app/bin/perctrl", {"CAP_SYS_ADMIN", "CAP_SYS_RAWIO"})
      .SetCMConf("/cm/cm_agent.conf", {});
  c->Run(base::Context::Background());
  // One or more non-blanks, then one or more blanks. Basic regular expressions have no portable
  // plus sign, hence each class is written once plain and once starred.
  const std::string field = "[^[:space:]][^[:space:]]*[[:space:]][[:space:]]*";
  // Matches host and its variants such as hostssl, then skips the database and user columns, so
  // that the address is looked for in the fourth column only.
  const std::string head =
      "sed -i '/^[[:space:]]*host[^[:space:]]*[[:space:]][[:space:]]*" + field + field;
  EXPECT_EQ(exec->Commands(),
            (Lines{head + "10\\.0\\.0\\.1\\//d' '/data/pg_hba.conf' && " + head +
                       "fe80::1\\//d' '/data/pg_hba.conf'",
                   "sudo setcap 'CAP_SYS_ADMIN,CAP_SYS_RAWIO+ep' '/app/bin/perctrl'"}));
  // At counts tasks, not commands: index 1 is the RmHBA without addresses, so setcap is at 2.
  EXPECT_EQ(c->At(0).String(), "clear hba");
  EXPECT_EQ(c->At(2).String(), "setcap CAP_SYS_ADMIN,CAP_SYS_RAWIO to /app/bin/perctrl");
  EXPECT_EQ(c->At(3).String(), "update cm config file: /cm/cm_agent.conf");
}

// --- library repair on canned outputs

struct Repair {
  // Members are initialized in the order declared, so exec and lg must stay above chain, which is
  // built from them.
  std::shared_ptr<FakeExecutor> exec = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  std::shared_ptr<RecordingLogger> lg = std::make_shared<RecordingLogger>();
  std::unique_ptr<Chain> chain = NewChain("t", exec, {WithLogger(lg)});
  std::string Go() {
    return ErrorOf([&] { chain->Run(base::Context::Background()); });
  }
};

// Walks the task's three steps: ldd names a missing library, ldconfig lists candidates, and one of
// them is linked under the missing name. For libssl.so.1.1 the candidate 10 is high enough and
// 1.0.2 is not, whereas readline accepts the last one listed, so 6 serves for 7 although 8 is
// there too.
TEST(LibTasks, FixLdLibChoosesACompatibleLibrary) {
  // An absent binary skips the whole body and grep's status 1 for no match is swallowed, so both
  // give empty output and success. The environment file is sourced first because ldd resolves
  // libraries under the current environment.
  const std::string kLdd =
      "if test -f '/app/bin/vyxdb'; then . ~/.zuvak_vyxdb_env; ldd '/app/bin/vyxdb' | grep 'not "
      "found' || true; fi";
  struct Case {
    const char* name;
    std::string missing;  // ldd's answer
    std::string cache;    // ldconfig's answer
    std::string link;     // the command that links, empty for none
    // Null where the case makes no claim about the log.
    const char* logged;
  } cases[] = {
      {"binary missing", "", "", "", nullptr},
      {"readline: the last listed one", "\tlibreadline.so.7 => not found",
       "\tlibreadline.so.8 (libc6,x86-64) => /lib/libreadline.so.8\n"
       "\tlibreadline.so.6 (libc6,x86-64) => /lib/libreadline.so.6",
       "if [ ! -f '/app/lib/libreadline.so.7' ]; then ln -s '/lib/libreadline.so.6' "
       "'/app/lib/libreadline.so.7'; fi",
       "try to use /lib/libreadline.so.6 to compat libreadline.so.7 (/app/bin/vyxdb required)"},
      {"a higher version", "\tlibssl.so.1.1 => not found",
       "\tlibssl.so.10 (libc6,x86-64) => /usr/lib64/libssl.so.10",
       "if [ ! -f '/app/lib/libssl.so.1.1' ]; then ln -s '/usr/lib64/libssl.so.10' "
       "'/app/lib/libssl.so.1.1'; fi",
       nullptr},
      {"only a lower version", "\tlibssl.so.1.1 => not found",
       "\tlibssl.so.1.0.2 (libc6,x86-64) => /usr/lib64/libssl.so.1.0.2", "",
       "not found available dynamic lib: libssl.so.1.1 (vyxdb required)"},
      {"a version that does not compare", "\tlibz.so.1 => not found",
       "\tlibz.so.x1 (libc6,x86-64) => /lib/libz.so.x1", "",
       "not found available dynamic lib: libz.so.1 (vyxdb required)"},
      {"nothing in the cache", "\tlibz.so.1 => not found", "", "",
       "not found available dynamic lib: libz.so.1 (vyxdb required)"},
      {"a relative path, then the plain name", "\tlibz.so.1 => not found",
       "\tlibz.so.1 (libc6) => lib/libz.so.1\n\tlibz.so (libc6) => /lib/libz.so",
       "if [ ! -f '/app/lib/libz.so.1' ]; then ln -s '/lib/libz.so' '/app/lib/libz.so.1'; fi",
       "libpath lib/libz.so.1 is not abspath, skip"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Repair r;
    // The two patterns cannot answer for each other: the ldconfig command does not contain "ldd",
    // nor the ldd command "ldconfig -p".
    r.exec->On("ldd", {tc.missing}).On("ldconfig -p", {tc.cache});
    r.chain->FixLdLib("/app/bin/vyxdb", "/app/lib");
    // Finding no usable library is logged but does not fail the chain, so every case expects an
    // empty error.
    EXPECT_EQ(r.Go(), "");
    auto cmds = r.exec->Commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], kLdd);
    // With nothing reported missing the task stops after ldd, and there is no second command to
    // look at below.
    if (tc.missing.empty()) {
      EXPECT_EQ(cmds.size(), 1u);
      continue;
    }
    // The first 51 characters end at 'lib, the part common to all cases; the name searched for
    // differs after that.
    EXPECT_EQ(cmds[1].substr(0, 51), "ldconfig -p | grep -v \"not found\" | grep -F -- 'lib");
    // The ldd and ldconfig calls, plus the link when a candidate was accepted.
    EXPECT_EQ(cmds.size(), tc.link.empty() ? 2u : 3u);
    if (!tc.link.empty()) {
      EXPECT_EQ(cmds.back(), tc.link);
    }
    if (tc.logged != nullptr) {
      EXPECT_EQ(r.lg->Count(tc.logged), 1) << tc.logged;
    }
  }
  // This chain is never run; it only shows that the description uses the file name without its
  // directory.
  Repair r;
  r.chain->FixLdLib("/opt/app/bin/gs_initdb", "/opt/app/lib");
  EXPECT_EQ(r.chain->At(0).String(), "validate and try to fix ld library for gs_initdb");
}

// The libraries come in one build per Python version, and the task copies the build for 3.6 or
// 3.7. If python3 is another version, it looks for one of those two by name and warns.
TEST(LibTasks, FixPsutilPicksThePythonOfTheHost) {
  // Within a pair && skips the copy if the removal fails, while the semicolon lets the second pair
  // run even after the first failed.
  const std::string kCopy =
      "rm -rf '/tool/lib/psutil/_psutil_linux.so' && cp -r "
      "'/tool/lib/psutil/_psutil_linux.so_%s' '/tool/lib/psutil/_psutil_linux.so';rm -rf "
      "'/tool/lib/psutil/_psutil_posix.so' && cp -r '/tool/lib/psutil/_psutil_posix.so_%s' "
      "'/tool/lib/psutil/_psutil_posix.so';";
  // Fills in both version marks. The search restarts at the front after each replacement, so a
  // value containing the mark itself would loop forever.
  auto copy = [&](const std::string& v) {
    std::string out = kCopy;
    for (auto at = out.find("%s"); at != std::string::npos; at = out.find("%s")) {
      out.replace(at, 2, v);
    }
    return out;
  };
  // The three strings after the name are canned answers in the order the task asks for them. The
  // real version pipeline would cut "Python 3.6.8" down to 3.6; the fake returns that short form
  // directly.
  struct Case {
    const char* name;
    std::string python3;
    std::string version;
    std::string other;
    Lines commands;
    const char* warned;
  } cases[] = {
      {"python3 is 3.6",
       "/usr/bin/python3",
       "3.6",
       "",
       {"command -v python3 || true",
        "'/usr/bin/python3' -V | awk '{print $2}' | awk -F'.' '{print $1\".\"$2}'", copy("3.6")},
       nullptr},
      {"python3 is 3.9 beside a python3.7",
       "/usr/bin/python3",
       "3.9",
       "/usr/bin/python3.7",
       {"command -v python3 || true",
        "'/usr/bin/python3' -V | awk '{print $2}' | awk -F'.' '{print $1\".\"$2}'",
        "command -v python3.6 || command -v python3.7 || true", copy("3.7")},
       "/usr/bin/python3.7 exists, but python3 version is 3.9, please link python3 to "
       "/usr/bin/python3.7"},
      {"no python3", "", "", "", {"command -v python3 || true"}, "Not found python3, skip fix"},
      {"no 3.6 or 3.7",
       "/usr/bin/python3",
       "3.11",
       "",
       {"command -v python3 || true",
        "'/usr/bin/python3' -V | awk '{print $2}' | awk -F'.' '{print $1\".\"$2}'",
        "command -v python3.6 || command -v python3.7 || true"},
       "Not found python3.6 or 3.7, skip fix"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Repair r;
    // The trailing || keeps the patterns apart: without it "command -v python3" would also match
    // the later question about python3.6.
    r.exec->On("command -v python3 ||", {tc.python3})
        .On(" -V ", {tc.version})
        .On("python3.6 ||", {tc.other});
    r.chain->FixPsutil("/tool/lib/psutil");
    EXPECT_EQ(r.Go(), "");
    EXPECT_EQ(r.exec->Commands(), tc.commands);
    if (tc.warned != nullptr) {
      // The level is part of the count, so the same text logged as plain information would not
      // pass.
      EXPECT_EQ(r.lg->Count(tc.warned, logger::Level::kWarning), 1);
    }
  }
  // A failing copy only warns.
  Repair r;
  // The third value is the error the fake raises, here exit status 1 from the copy.
  r.exec->On("command -v python3 ||", {"/usr/bin/python3"})
      .On(" -V ", {"3.6"})
      .On("cp -r", {"", "no such file", std::make_exception_ptr(base::ExitError(1))});
  r.chain->FixPsutil("/tool/lib/psutil");
  EXPECT_EQ(r.Go(), "");
  EXPECT_EQ(r.lg->Count("fix psutil lib failed: "), 1);
  // The task counts as done in spite of the failed copy.
  EXPECT_EQ(r.chain->Statuses(), std::vector<Status>{Status::kDone});
}

}  // namespace
}  // namespace zuvak::task
