// Golden command texts of the file, directory and scheduler tasks on the scripted executor, with
// their rollbacks and the builder rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/context.h"
#include "base/strings.h"
#include "core/errx.h"
#include "core/file.h"
#include "remote/executor/local.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"
#include "support/error_text.h"
#include "support/fake_executor.h"
#include "support/recording_logger.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zuvak::task {
namespace {

using testing::ErrorOf;
using testing::FakeExecutor;
using testing::RecordingLogger;
using Lines = std::vector<std::string>;

// Fixture for one chain over a scripted executor. exec and lg stand before chain because members
// are initialised in that order and chain's initialiser uses both. A case scripts replies on exec,
// adds tasks to chain, calls Go once, then reads the results.
struct ChainRun {
  std::shared_ptr<FakeExecutor> exec = std::make_shared<FakeExecutor>();
  std::shared_ptr<RecordingLogger> lg = std::make_shared<RecordingLogger>();
  std::unique_ptr<Chain> chain = NewChain("t", exec, {WithLogger(lg)});
  Lines executed;
  Lines rolled_back;
  std::string err;

  // Runs, then rolls back, keeping the commands of each step apart.
  ChainRun& Go() {
    // A failed run does not end Go: the error text is kept, empty when nothing was thrown, and the
    // rollback still follows. So a case can check both the error and what was left to undo.
    err = ErrorOf([&] { chain->Run(base::Context::Background()); });
    // This copy has to be taken before Rollback, since the executor keeps a single growing log for
    // both steps.
    executed = exec->Commands();
    chain->Rollback();
    auto all = exec->Commands();
    // The log now holds both steps, so the tail past the first copy is the rollback: with 2
    // commands run and 3 in the log, only the third lands here.
    rolled_back.assign(all.begin() + static_cast<long>(executed.size()), all.end());
    return *this;
  }
};

TEST(FileTasks, GoldenCommandsAndRollbacks) {
  // RmDir runs this lookup before it decides whether a directory may go, so the text turns up once
  // per RmDir call in the expected commands.
  const std::string kHomeOfOmm =
      "if id -u 'omm' > /dev/null 2>&1; then command -v getent >/dev/null 2>&1 && getent passwd "
      "'omm'; else echo -1; fi";
  // build adds the tasks and may script replies; the two lists are the exact command texts of the
  // run and of the rollback, in order. An empty rolled_back means that the task leaves nothing to
  // undo.
  struct Case {
    const char* name;
    std::function<void(Chain&, FakeExecutor&)> build;
    Lines executed;
    Lines rolled_back;
  } cases[] = {
      {"chmod",
       [](Chain& c, FakeExecutor&) {
         // The false flag leaves its place in the command empty, hence the two spaces after chmod;
         // the chown case below shows -R there when it is set.
         c.Chmod("750", false, {"/a", "/b c"});
       },
       {"chmod  '750' '/a' '/b c'"},
       {}},
      {"chown",
       [](Chain& c, FakeExecutor&) { c.Chown("omm", "/a", true); },
       {"chown -R 'omm': '/a'"},
       {}},
      {"chown self", [](Chain& c, FakeExecutor&) { c.Chown("root", "/a", true); }, {}, {}},
      {"copy",
       [](Chain& c, FakeExecutor&) { c.Copy("root", "/a", "/b", true, true); },
       {"if [ -f '/a' ]; then yes | cp '/a' '/b'; fi"},
       {"if [ -f '/b' ]; then rm -f '/b';fi"}},
      {"copy as omm",
       [](Chain& c, FakeExecutor&) { c.Copy("omm", "/a", "/b", false, false); },
       {"sudo su - omm -c \"cp '/a' '/b'\""},
       {"if [ -f '/b' ]; then rm -f '/b';fi"}},
      {"touch",
       [](Chain& c, FakeExecutor&) { c.Touch("omm", "/x/f", "600"); },
       {"touch '/x/f' && chmod '600' '/x/f'"},
       {"rm -f '/x/f'"}},
      {"rmdir",
       [](Chain& c, FakeExecutor& e) {
         // The passwd entry makes /home/omm the user's home. Three calls thus give three lookups
         // but only one removal, for /data/x: the home itself and / stop after the lookup.
         e.On("getent", {"omm:x:1:1::/home/omm:/bin/bash"});
         c.RmDir("/data/x", "omm").RmDir("/home/omm", "omm").RmDir("/", "omm");
       },
       {kHomeOfOmm,
        "if [ -d '/data/x' ] && [ 0 == $(ls -A '/data/x'|wc -w) ]; then rm -rf '/data/x'; fi",
        kHomeOfOmm, kHomeOfOmm},
       {}},
      {"rmfile",
       [](Chain& c, FakeExecutor&) {
         // The empty list must give no command at all, not an rm without operands.
         c.RmFile({"/a", "/b"}).RmFile({});
       },
       {"rm -rf '/a' '/b'"},
       {}},
      {"rmfile root",
       [](Chain& c, FakeExecutor&) {
         // One root entry refuses the whole list, so /tmp/x is not deleted either. Refusals below
         // checks the error text.
         c.RmFile({"/tmp/x", "/"});
       },
       {},
       {}},
      {"upload",
       [](Chain& c, FakeExecutor&) { c.Upload("/l/pkg.tar", "/r/pkg.tar"); },
       {},
       {"if [ -f '/r/pkg.tar' ];then rm -f '/r/pkg.tar'; fi"}},
      {"mkdir",
       [](Chain& c, FakeExecutor& e) {
         // Each reply line names a path by its place in the list, then a level of it. For path 0
         // the levels are /data (0), /data/db (1) and /data/db/d1 (2), so this reply says that
         // /data was already there. The rollback removes just /data/db, the topmost level made,
         // which takes d1 with it.
         e.On("test -d '/data'", {"created 0 1\ncreated 0 2"});
         // The double quotes around the first path are part of the argument and come off before
         // the levels are built.
         c.Mkdir("omm", "700", {"\"/data/db/d1\"", "/data"});
       },
       {"if ! test -d '/data'; then mkdir -p -m '700' '/data' && echo created 0 0 && chown "
        "'omm': '/data' || { echo failed 0; exit 1; }; fi\n"
        "if ! test -d '/data/db'; then mkdir -p -m '700' '/data/db' && echo created 0 1 && chown "
        "'omm': '/data/db' || { echo failed 0; exit 1; }; fi\n"
        "if ! test -d '/data/db/d1'; then mkdir -p -m '700' '/data/db/d1' && echo created 0 2 && "
        "chown 'omm': '/data/db/d1' || { echo failed 0; exit 1; }; fi\n"
        "if ! test -d '/data'; then mkdir -p -m '700' '/data' && echo created 1 0 && chown "
        "'omm': '/data' || { echo failed 1; exit 1; }; fi"},
       {"rm -rf '/data/db'"}},
      {"mkdir existing",
       [](Chain& c, FakeExecutor&) { c.Mkdir("omm", "700", {"/a"}); },
       {"if ! test -d '/a'; then mkdir -p -m '700' '/a' && echo created 0 0 && chown 'omm': '/a' "
        "|| { echo failed 0; exit 1; }; fi"},
       {}},
      {"write new",
       [](Chain& c, FakeExecutor&) { c.Write("x", "/etc/f", "", "", false); },
       {"if [ -f '/etc/f' ] || [ -L '/etc/f' ]; then d=$(mktemp -d) && cp -P -p '/etc/f' "
        "\"$d/saved\" && echo \"$d/saved\"; fi"},
       {"if [ -f '/etc/f' ]; then rm -f '/etc/f'; fi"}},
      {"write over",
       [](Chain& c, FakeExecutor& e) {
         // A printed path means that an old file was found and saved there, so the rollback moves
         // it back and removes the emptied directory. In the case above nothing is printed, and
         // the rollback deletes the new file instead.
         e.On("mktemp -d", {"/tmp/tmp.Q1/saved"});
         c.Write("x", "/etc/f", "omm", "644", false);
       },
       {"if [ -f '/etc/f' ] || [ -L '/etc/f' ]; then d=$(mktemp -d) && cp -P -p '/etc/f' "
        "\"$d/saved\" && echo \"$d/saved\"; fi",
        "chown -h 'omm': '/tmp/tmp.fake/f' '/tmp/tmp.fake'",
        "mv -f '/tmp/tmp.fake/f' '/etc/f'; s=$?; rm -rf '/tmp/tmp.fake'; exit $s"},
       {"mv -f '/tmp/tmp.Q1/saved' '/etc/f' && rmdir '/tmp/tmp.Q1'"}},
      {"untar",
       [](Chain& c, FakeExecutor& e) {
         // The listing before, a "/" line, tar's own output (none here), another "/" line, the
         // listing after. Only names new in the second listing are undone: lib/y goes alone
         // because lib was there before, while lib64 covers lib64/x. lib64 must not pass for
         // something inside lib, and the quote in it's must survive the shell.
         e.On("find", {"lib\nlib/z\n/\n/\nlib\nlib/z\nlib/y\nlib64\nlib64/x\n.hidden\nit's"});
         UntarOption opt{
             .SkipComponents = 1, .CheckEmpty = false, .Overwrite = true, .Exclude = {"*.a"}};
         // opt ends with this lambda, before Go runs the chain, so Untar must not hold on to the
         // pointer.
         c.Untar("/tmp/p.tar.gz", "/opt/app", &opt);
       },
       {"cd '/opt/app' && find . -mindepth 1 -printf '%P\\n' && echo / && { tar -x -p -f "
        "'/tmp/p.tar.gz' -C '/opt/app' --overwrite --strip-components 1 --exclude '*.a'; s=$?; "
        "echo /; find . -mindepth 1 -printf '%P\\n'; [ $s -eq 0 ]; }"},
       {"cd '/opt/app' && rm -rf -- '.hidden' 'it'\\''s' 'lib/y' 'lib64'"}},
      {"untar into empty",
       [](Chain& c, FakeExecutor&) {
         // With CheckEmpty the directory is known to have been empty, so no listings are needed
         // and the rollback can remove it whole. Overwrite is left unset here, which gives
         // --skip-old-files in place of --overwrite.
         UntarOption opt{.CheckEmpty = true};
         c.Untar("/tmp/p.tar", "/opt/app", &opt);
       },
       {"if test $(ls -A '/opt/app' | wc -w) -eq 0; then echo extracting && tar -x -p -f "
        "'/tmp/p.tar' -C '/opt/app' --skip-old-files; else echo -n \"dirty\"; fi"},
       {"rm -rf '/opt/app'"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new executor for each case keeps scripted replies and logged commands from reaching the
    // next one.
    ChainRun r;
    tc.build(*r.chain, *r.exec);
    r.Go();
    EXPECT_EQ(r.executed, tc.executed);
    EXPECT_EQ(r.rolled_back, tc.rolled_back);
  }
}

// Checks the chain as built, without running it: a repeated directory is named once, and Chmod and
// SetCap with empty lists add no task, so four calls leave two tasks.
TEST(FileTasks, BuilderRulesAndDescriptions) {
  ChainRun r;
  r.chain->Mkdir("omm", "700", {"/a", "/b", "/a"})
      .Chmod("700", true, {})
      .SetCap("/app/bin/perctrl", {})
      .Untar("/x/p.tgz", "/d");
  ASSERT_EQ(r.chain->Len(), 2u);
  EXPECT_EQ(r.chain->At(0).String(), "make user omm's dir(s): /a,/b");
  EXPECT_EQ(r.chain->At(1).String(), "extract p.tgz to dir /d");
}

TEST(FileTasks, Refusals) {
  // commands is how many commands may run before the refusal: 0 when the arguments alone decide
  // it, 1 when the host has to be asked first.
  struct Case {
    std::function<void(Chain&, FakeExecutor&)> build;
    std::string err;
    size_t commands;
  } cases[] = {
      {[](Chain& c, FakeExecutor&) {
         // The good path /ok comes first, yet nothing is made: all paths are checked before the
         // first command goes out.
         c.Mkdir("omm", "700", {"/ok", "data/x"});
       },
       "[ZUVAK-4005] dir is a relative path: 'data/x'", 0},
      {[](Chain& c, FakeExecutor&) { c.Mkdir("omm", "700", {"/a,b"}); },
       "[ZUVAK-4006] dir name contains invalid characters: /a,b", 0},
      {[](Chain& c, FakeExecutor&) {
         c.RmFile({"/tmp/x", "/"});
       },
       "cannot delete root dir '/'", 0},
      {[](Chain& c, FakeExecutor& e) {
         // This answers the check for an existing file, which Write makes because its last
         // argument is true. The refusal must come before the upload.
         e.On("echo 1", {"1"});
         c.Write("x", "/etc/f", "", "", true);
       },
       "[ZUVAK-50211] file '/etc/f' already exists", 1},
      {[](Chain& c, FakeExecutor& e) {
         // The key matches because the command text itself holds the word it would echo.
         e.On("dirty", {"dirty"});
         c.Untar("/p.tar", "/opt/app",
                 std::make_unique<UntarOption>(UntarOption{.CheckEmpty = true}).get());
       },
       "[ZUVAK-50207] dir '/opt/app' not empty", 1},
  };
  for (const auto& tc : cases) {
    ChainRun r;
    // The builder call is not wrapped in ErrorOf, so a bad argument has to surface from Run; a
    // throw from the builder would end the test here.
    tc.build(*r.chain, *r.exec);
    r.Go();
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(r.executed.size(), tc.commands) << tc.err;
    EXPECT_TRUE(r.exec->Uploads().empty()) << tc.err;
    // A refused task has changed nothing, so it must not leave a rollback behind, least of all one
    // that deletes a file or directory it found in place.
    EXPECT_TRUE(r.rolled_back.empty()) << tc.err;
  }
}

// An octal mode goes with the upload; a symbolic one, and set-id bits before a change of owner
// that would clear them, by chmod after it.
TEST(FileTasks, WriteModeWithTheUploadOrAfterIt) {
  // The temporary directory changes hands along with the file, because moving a file out needs
  // write permission on the directory that holds it.
  const std::string kHandOver = "chown -h 'omm': '/tmp/tmp.fake/f' '/tmp/tmp.fake'";
  // The status of mv is kept in s, so that the cleanup after it cannot turn a failed move into a
  // success.
  const std::string kMove =
      "mv -f '/tmp/tmp.fake/f' '/etc/f'; s=$?; rm -rf '/tmp/tmp.fake'; exit $s";
  // upload_mode is the mode passed along with the upload, empty when there is none or it is left
  // to a later chmod. 10000 is all octal digits but lies above 7777, so it goes the chmod way like
  // u+x.
  struct Case {
    std::string owner, mode, upload_mode;
    Lines commands;
  } cases[] = {
      {"", "700", "700", {}},
      {"omm", "600", "600", {kHandOver, kMove}},
      {"omm", "4755", "", {kHandOver, kMove, "chmod '4755' '/etc/f'"}},
      {"", "4755", "4755", {}},
      {"", "10000", "", {"chmod '10000' '/etc/f'"}},
      {"", "u+x", "", {"chmod 'u+x' '/etc/f'"}},
      {"", "", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.owner + " " + tc.mode);
    ChainRun r;
    r.chain->Write("x", "/etc/f", tc.owner, tc.mode, true);
    r.Go();
    // Stops this test before the lines below index an empty list.
    ASSERT_EQ(r.exec->Uploads().size(), 1u);
    EXPECT_EQ(r.exec->Uploads()[0].Opt.Mode, tc.upload_mode);
    EXPECT_EQ(r.exec->Uploads()[0].Content, "x");
    // The first command is the check for an existing file, asked for by the true argument above;
    // the table lists only what follows it.
    Lines after_check(r.executed.begin() + 1, r.executed.end());
    EXPECT_EQ(after_check, tc.commands);
  }
}

// A file for another owner never has the login act in that owner's directories: it goes up into
// the login's own temporary directory, the change of owner names only that and takes no link, and
// every command on the target runs as the owner.
TEST(FileTasks, WriteForAnotherOwnerActsOnTheTargetAsThatOwner) {
  ChainRun r;
  // With an old file in place, the saving and the restoring of it name the target too, so they
  // come under the checks below.
  r.exec->On("mktemp -d", {"/tmp/tmp.Q1/saved"});
  r.chain->Write("x", "/home/omm/f", "omm", "4755", false);
  r.Go();
  ASSERT_EQ(r.exec->Uploads().size(), 1u);
  EXPECT_EQ(r.exec->Uploads()[0].To, "/tmp/tmp.fake/f");
  // Go has also rolled back by now, so these calls cover the undo as well as the write.
  for (const auto& call : r.exec->Calls()) {
    SCOPED_TRACE(call.Cmd);
    // This test comes first so that a chown naming the target fails the exact comparison rather
    // than passing as a command run by omm.
    if (base::Contains(call.Cmd, "chown")) {
      EXPECT_EQ(call.Cmd, "chown -h 'omm': '/tmp/tmp.fake/f' '/tmp/tmp.fake'");
      EXPECT_TRUE(call.Opt.RequireSudo);
    } else if (base::Contains(call.Cmd, "/home/omm/f")) {
      EXPECT_EQ(call.Opt.RunUser, "omm");
    }
  }
}

TEST(FileTasks, FailedWritePutsTheOldFileBackAtOnce) {
  ChainRun r;
  // The old file is saved first, then the change of owner fails, so the task breaks off with a
  // saved copy in hand.
  r.exec->On("mktemp -d", {"/tmp/tmp.Q1/saved"})
      .On("chown", {"", "denied", std::make_exception_ptr(base::ExitError(1))});
  r.chain->Write("x", "/etc/f", "omm", "600", false);
  r.Go();
  EXPECT_NE(r.err, "");
  // executed was copied before Rollback, so finding the restore in it shows that the failing task
  // put the file back itself. The next check shows that it is not put back a second time.
  EXPECT_EQ(r.executed.back(), "mv -f '/tmp/tmp.Q1/saved' '/etc/f' && rmdir '/tmp/tmp.Q1'");
  EXPECT_TRUE(r.rolled_back.empty());
}

// All levels go in one command: a level that fails names its directory, and the task, failed,
// removes at once the levels it made; its chain has nothing left to undo.
TEST(FileTasks, MkdirFailureNamesTheDirectory) {
  ChainRun r;
  // Path 0 (/a) was made at level 0, then path 1 (/b/c) failed. The cleanup must therefore name /a
  // alone, and the error must pair /b/c with what mkdir said on stderr.
  r.exec->On("test -d", {"created 0 0\nfailed 1", "mkdir: cannot create directory",
                         std::make_exception_ptr(base::ExitError(1))});
  r.chain->Mkdir("omm", "700", {"/a", "/b/c"});
  r.Go();
  ASSERT_EQ(r.executed.size(), 2u);
  EXPECT_EQ(r.executed[1], "rm -rf '/a'");
  EXPECT_NE(r.err.find("mkdir /b/c: mkdir: cannot create directory"), std::string::npos) << r.err;
  EXPECT_TRUE(r.rolled_back.empty());
}

TEST(CronTasks, GoldenCommandsAndRollbacks) {
  // The crontab is read whole before it is replaced; the allow list is edited under the host's
  // lock, and copied back only when grep gave a result.
  const auto crontab = [](const std::string& edit) {
    // crontab -l fails for a user who has no table yet, so that one message counts as an empty
    // table. On any other error the text is passed on and nothing is installed, or a failed read
    // would replace the table with an almost empty one.
    return "c=$(mktemp -d) && { if crontab -l > \"$c/old\" 2> \"$c/err\" || grep -q 'no crontab "
           "for' \"$c/err\"; then " +
           edit +
           " && crontab - < \"$c/new\"; else cat \"$c/err\" >&2; false; fi; s=$?; rm -rf "
           "\"$c\"; [ $s -eq 0 ]; }";
  };
  const auto drop = [&](const std::string& grep_args) {
    // grep exits with 1 when it selects no line, which is what dropping the only entry does, and
    // with 2 or more on an error. Up to 1 is accepted, so the last line can be removed.
    return crontab("{ grep " + grep_args + " \"$c/old\" > \"$c/new\"; [ $? -le 1 ]; }");
  };
  const auto append = [&](const std::string& lines) {
    // The braces send the old table and the new lines into one file. The caller passes the lines
    // already quoted for the shell.
    return crontab("{ cat \"$c/old\" && echo " + lines + "; } > \"$c/new\"");
  };
  const auto locked = [](const std::string& cmd) {
    // The lock is taken on the directory /etc, which exists even when the allow list does not, and
    // is released when descriptor 9 closes at the end of the group.
    return "{ flock 9 && { " + cmd + "; }; } 9< '/etc'";
  };
  // The two words it may print steer the rollback: "created" means that the list itself is new,
  // "existed" that the entry was there before and has to stay. -x and -F match the whole line
  // literally, so omm does not match omm2.
  const std::string kAllowOmm = locked(
      "[ ! -f /etc/cron.allow ] && touch /etc/cron.allow && echo created; if grep -qxF -- 'omm' "
      "/etc/cron.allow; then echo existed; else echo 'omm' >> /etc/cron.allow; fi");
  // The result is written back with cat rather than moved into place, so the list keeps its owner
  // and mode.
  const std::string kDropOmm =
      "if [ -f '/etc/cron.allow' ]; then t=$(mktemp) && { grep -vxF -- 'omm' '/etc/cron.allow' > "
      "\"$t\"; [ $? -le 1 ] && cat \"$t\" > '/etc/cron.allow'; s=$?; rm -f \"$t\"; [ $s -eq 0 ]; "
      "}; fi";
  // Shared by reference with the builders below, which run only in the loop, after it has been
  // given a new executor for the case.
  auto sudo = std::make_shared<FakeExecutor>("192.0.2.10", "admin");
  struct Case {
    const char* name;
    std::function<void(Chain&, FakeExecutor&)> build;
    Lines executed;
    Lines rolled_back;
    Lines sudo_commands;
  } cases[] = {
      {"set",
       [](Chain& c, FakeExecutor&) { c.SetCron("om_monitor", "*/1 * * * * $HOME/m", "omm"); },
       {"crontab -l || true", append("'*/1 * * * * $HOME/m'")},
       {drop("-vxF -- '*/1 * * * * $HOME/m'")},
       {}},
      {"set into none",
       [](Chain& c, FakeExecutor& e) {
         // The user had no table, so the rollback also removes the table if dropping the line
         // leaves it empty. The key with "||" matches only the first listing, not the reads inside
         // the edit commands.
         e.On("crontab -l ||", {"", "no crontab for omm"});
         c.SetCron("om_monitor", "* * * * * m", "omm");
       },
       {"crontab -l || true", append("'* * * * * m'")},
       {drop("-vxF -- '* * * * * m'") +
        " && if [ -z \"$(crontab -l 2>/dev/null)\" ]; then crontab -r; fi"},
       {}},
      {"set refused",
       [](Chain& c, FakeExecutor& e) {
         // The refused cron task adds no command and no undo, while the Touch after it still runs
         // and is rolled back.
         e.On("crontab -l ||", {"", "You (omm) are not allowed to use this program (crontab)"});
         c.SetCron("om_monitor", "* * * * * m", "omm").Touch("", "/f", "600");
       },
       {"crontab -l || true", "touch '/f' && chmod '600' '/f'"},
       {"rm -f '/f'"},
       {}},
      {"rm none",
       [](Chain& c, FakeExecutor&) { c.RmCron("om_monitor"); },
       {"crontab -l | grep -F -- 'om_monitor' || true"},
       {},
       {}},
      {"rm two",
       [](Chain& c, FakeExecutor& e) {
         // The lines found are kept for the undo, which adds them back at the end of the table,
         // with $HOME still unexpanded.
         e.On("|| true", {"* * * * * om_monitor $HOME\n*/5 * * * * om_monitor -x"});
         c.RmCron("om_monitor");
       },
       {"crontab -l | grep -F -- 'om_monitor' || true", drop("-vF -- 'om_monitor'")},
       {append("'* * * * * om_monitor $HOME\n*/5 * * * * om_monitor -x'")},
       {}},
      {"allow new",
       [&](Chain& c, FakeExecutor&) { c.SetCronAllow(sudo, "omm"); },
       {},
       {},
       {kAllowOmm, locked(kDropOmm)}},
      {"allow list made",
       [&](Chain& c, FakeExecutor&) {
         // Having made the list, the undo also deletes it once it is empty: an empty cron.allow
         // left behind would shut ordinary users out of crontab.
         sudo->On("touch", {"created"});
         c.SetCronAllow(sudo, "omm");
       },
       {},
       {},
       {kAllowOmm, locked(kDropOmm + " && if [ -f /etc/cron.allow ] && [ ! -s /etc/cron.allow ]; "
                                     "then rm -f /etc/cron.allow; fi")}},
      {"rm allow",
       [](Chain& c, FakeExecutor&) { c.RmCronAllow("omm"); },
       {locked(kDropOmm)},
       {},
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sudo = std::make_shared<FakeExecutor>("192.0.2.10", "admin");
    ChainRun r;
    tc.build(*r.chain, *r.exec);
    r.Go();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.executed, tc.executed);
    EXPECT_EQ(r.rolled_back, tc.rolled_back);
    // This log was not split, so it holds the run's command followed by the rollback's.
    EXPECT_EQ(sudo->Commands(), tc.sudo_commands);
  }
}

// Whatever cron answers when it refuses the user, at the listing or at the append, is a warning
// with the command to run by hand, and the chain goes on; any other failure fails the chain, which
// undoes what came before, and an append that failed drops the line if it landed.
TEST(CronTasks, SetWarnsWhenCronRefusesTheUserAndFailsOtherwise) {
  // An answer with a failing exit status. The listing cases that stand for a refusal use no
  // exception, because "|| true" hides crontab's status and leaves only its text on stderr to go
  // by.
  const auto failed = [](const std::string& text) {
    return FakeExecutor::Reply{"", text, std::make_exception_ptr(base::ExitError(1))};
  };
  const std::string kManual = "cat <(crontab -l) <(echo '* * * * * m') | crontab -";
  const std::string kPam =
      "You (omm) are not allowed to access to (crontab) because of pam configuration.";
  struct Case {
    const char* name;
    std::string on;
    FakeExecutor::Reply out;
    std::string warning;  // empty: the chain fails
    std::string drop;     // the command after a failed append; empty: none
  } cases[] = {
      {"allow list",
       "crontab -l ||",
       {"",
        "You (omm) are not allowed to use this program (crontab)\nSee crontab(1) for more "
        "information"},
       "is not allowed to use crontab, skip set\nyou can add user to '/etc/cron.allow' first"},
      {"pam", "crontab -l ||", {"", kPam}, "is refused by cron, skip set: " + kPam},
      {"program mode",
       "crontab -l ||",
       {"", "bash: line 1: /usr/bin/crontab: Permission denied"},
       "is refused by cron, skip set: bash: line 1: /usr/bin/crontab: Permission denied"},
      {"pam at the append", "crontab - <", failed(kPam), "is refused by cron, skip set"},
      {"listing fails", "crontab -l ||", failed("connection lost")},
      {"append fails", "crontab - <", failed("crontab: installing new crontab failed"), "",
       "awk -v n=0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ChainRun r;
    r.exec->On(tc.on, tc.out);
    // The tasks on both sides show how far the chain got: after a warning /g and then /f are
    // undone, after a failure only /f, since /g was never made.
    r.chain->Touch("", "/f", "600")
        .SetCron("om_monitor", "* * * * * m", "omm")
        .Touch("", "/g", "600");
    r.Go();
    std::vector<std::string> drops;
    // The command that takes back a line after a failed append is the one that uses awk, so it can
    // be picked out by that word.
    for (const auto& c : r.executed) {
      if (base::Contains(c, "awk")) drops.push_back(c);
    }
    if (tc.warning.empty()) {
      EXPECT_NE(r.err, "");
      EXPECT_EQ(r.rolled_back, Lines{"rm -f '/f'"});
      EXPECT_EQ(r.lg->Count("skip set"), 0);
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.rolled_back, (Lines{"rm -f '/g'", "rm -f '/f'"})) << "no line to remove";
      EXPECT_EQ(r.lg->Count(tc.warning), 1);
      EXPECT_EQ(r.lg->Count(kManual), 1);
    }
    ASSERT_EQ(drops.size(), tc.drop.empty() ? 0u : 1u);
    if (!tc.drop.empty()) {
      EXPECT_TRUE(base::Contains(drops[0], tc.drop)) << drops[0];
    }
  }
}

// The commands for real, in bash on this machine, over a crontab program that keeps the table in
// a file: one that refuses the user through PAM, and one that installs the new table but then
// fails once, as a connection lost after the install would.
TEST(CronTasks, SetOverARealShell) {
  const std::string dir = file::TempDir();
  const std::string path = std::getenv("PATH");
  // Puts PATH back and removes the directory however the test ends, including an early return from
  // a failed check.
  struct Restore {
    std::string dir, path;
    ~Restore() {
      setenv("PATH", path.c_str(), 1);
      std::filesystem::remove_all(dir);
    }
  } restore{dir, path};
  const std::string tab = dir + "/tab";
  {
    // The block closes the stream, so the script is complete on disk before a shell starts it.
    std::ofstream prog(dir + "/crontab");
    // The script keeps its state beside itself. A file named pam makes every call fail; one named
    // lose makes the next install fail after the table is written, and is deleted by that call so
    // that the one after works.
    prog << "#!/bin/bash\n"
            "d=$(dirname \"$0\")\n"
            "if [ -e \"$d/pam\" ]; then echo \"You ($(id -un)) are not allowed to access to "
            "(crontab) because of pam configuration.\" >&2; exit 1; fi\n"
            "case \"$1\" in\n"
            "-l) if [ -f \"$d/tab\" ]; then cat \"$d/tab\"; else echo \"no crontab for "
            "$(id -un)\" >&2; exit 1; fi ;;\n"
            "-r) rm -f \"$d/tab\" ;;\n"
            "-) cat > \"$d/tab\"; if [ -e \"$d/lose\" ]; then rm -f \"$d/lose\"; echo "
            "'connection lost' >&2; exit 1; fi ;;\n"
            "esac\n";
  }
  std::filesystem::permissions(dir + "/crontab", std::filesystem::perms::owner_all);
  // The directory goes first, so that this crontab is found ahead of the machine's own.
  setenv("PATH", (dir + ":" + path).c_str(), 1);
  // The variable, the quotes, the percent sign and the literal backslash with n must all reach the
  // table unchanged by the shell.
  const std::string line = "*/1 * * * * $HOME/m \"%\" \\n";
  // Each call uses a new chain and does not roll it back, so the table it leaves is the starting
  // point of the next step.
  auto run = [&] {
    auto lg = std::make_shared<RecordingLogger>();
    auto chain = NewChain("t", executor::NewLocal("127.0.0.1", lg), {WithLogger(lg)});
    chain->SetCron("om_monitor", line, "omm");
    const std::string err = ErrorOf([&] { chain->Run(base::Context::Background()); });
    return std::make_pair(err, lg);
  };

  // A user without a crontab gets one with the line; the install failing after it landed leaves
  // none again.
  std::ofstream(dir + "/lose");
  // The marker makes this install fail and is used up by it, which is why the second run below
  // succeeds with nothing reset in between.
  EXPECT_NE(run().first, "");
  EXPECT_FALSE(file::IsExist(tab));
  EXPECT_EQ(run().first, "");
  EXPECT_EQ(file::ReadContent(tab), line + "\n");
  // Beside the same line already there, only the copy that landed goes.
  std::ofstream(tab) << "0 0 * * * a\n" << line << "\n";
  std::ofstream(dir + "/lose");
  // The run adds a second copy of the line and then fails. Dropping every match, as the ordinary
  // rollback does, would also take the user's own entry.
  EXPECT_NE(run().first, "");
  EXPECT_EQ(file::ReadContent(tab), "0 0 * * * a\n" + line + "\n");

  // A table whose comments say what cron says when it refuses is no refusal: cron serves the user.
  const std::string table =
      "# guests are not allowed to access the share\n"
      "# You (omm) are not allowed to use this program (crontab)\n";
  std::ofstream(tab) << table;
  {
    const auto [err, lg] = run();
    EXPECT_EQ(err, "");
    EXPECT_EQ(lg->Count("skip set"), 0);
    EXPECT_EQ(file::ReadContent(tab), table + line + "\n");
  }

  std::ofstream(dir + "/pam");
  const auto [err, lg] = run();
  EXPECT_EQ(err, "");
  EXPECT_EQ(lg->Count("because of pam configuration.\nset cron task manually with following "
                      "command once cron allows the user:"),
            1);
  // The table is as the previous run left it: a refused set neither adds the line again nor
  // removes it.
  EXPECT_EQ(file::ReadContent(tab), table + line + "\n");
}

TEST(CronTasks, AllowListKeepsAnEntryItDidNotAddAndWarnsWithoutSudo) {
  auto sudo = std::make_shared<FakeExecutor>("192.0.2.10", "admin");
  sudo->On("grep -qxF", {"existed"});
  ChainRun r;
  // The first call finds the entry in place, and the second has no executor to use, so it only
  // logs the command.
  r.chain->SetCronAllow(sudo, "omm").SetCronAllow(nullptr, "omm");
  r.Go();
  EXPECT_EQ(r.err, "");
  // One command after run and rollback together: an entry that was there before is not removed by
  // the undo.
  EXPECT_EQ(sudo->Commands().size(), 1u);
  EXPECT_TRUE(sudo->Calls()[0].Opt.RequireSudo);
  EXPECT_EQ(r.lg->Count("no sudo executor, please run this command manually:\n  [ ! -f"), 1);
}

}  // namespace
}  // namespace zuvak::task
