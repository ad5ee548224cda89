// The SSH executor against the loopback sshd: connection reuse, wrapping, results, scripts,
// transfers, refusal and the interactive recovery.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "core/cleaner.h"
#include "core/encrypt.h"
#include "core/logger.h"
#include "core/mapped_file.h"
#include "remote/executor/ssh.h"
#include "sshd.h"
#include "support/error_text.h"
#include "support/recording_logger.h"

namespace zuvak::executor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using zuvak::testing::ErrorOf;

using zuvak::testing::RecordingLogger;

// Gives each test its own temporary directory, known_hosts file, log recorder and login options,
// while the sshd behind them is one for the whole program. The connection cache, the login
// prompter and SkipSSHFix are process-wide, so SetUp puts them in a known state before every test.
class SSHExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = testing::LoopbackSshd::Get(&reason_);
    // The macro returns from SetUp by a skip or a failure. Neither the rest of SetUp nor the test
    // body runs then, but TearDown still does.
    if (sshd_ == nullptr) ZT_NO_SSH(reason_);
    char tmpl[] = "/tmp/zuvak-sshx-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetKnownHostsPath((dir_ / "known_hosts").string());
    // Tests count "connecting to" lines, so a connection kept from an earlier test would spoil the
    // counts.
    ResetConnectionCacheForTest();
    SkipSSHFix = false;
    SetLoginPrompter({});
    lg_ = std::make_shared<RecordingLogger>();
    opt_.Host = "127.0.0.1";
    opt_.Port = static_cast<int>(sshd_->port());
    opt_.User = sshd_->user();
    opt_.KeyFile = sshd_->key();
    opt_.ConnTimeout = seconds(10);
  }
  void TearDown() override {
    // A null server means SetUp stopped before it made anything, and dir_ is still empty.
    if (sshd_ == nullptr) return;
    ResetConnectionCacheForTest();
    SetLoginPrompter({});
    // The path set in SetUp lies in the directory removed below, so it is dropped first.
    SetKnownHostsPath("");
    cleaner::ResetForTest();
    fs::remove_all(dir_);
  }

  std::string reason_;
  testing::LoopbackSshd* sshd_ = nullptr;
  fs::path dir_;
  std::shared_ptr<RecordingLogger> lg_;
  SSHOption opt_;
  base::Context ctx_;
};

TEST_F(SSHExecutorTest, StandardInputReachesTheCommandAndNoLog) {
  auto e = NewSSH(opt_, lg_);
  const std::string big(300 * 1024, 'x');  // beyond the channel's first window
  // 300 * 1024 is 307200, so the count proves that no byte of the input was lost.
  EXPECT_EQ(e->ExecCommand(ctx_, "wc -c", {WithStdin(big)}).Stdout, "307200");
  // The first line, "it's $x", has 7 characters, which is the length printed for a. The quote and
  // the dollar sign arrive untouched, since input goes past the shell's parsing.
  EXPECT_EQ(e->ExecCommand(ctx_, "read -r a; read -r b; echo \"$b ${#a}\"",
                           {WithStdin("it's $x\nsecond\n")})
                .Stdout,
            "second 7");
  EXPECT_EQ(lg_->Count("it's"), 0);
  // Without an end of input, cat would wait for more and the call would hang.
  EXPECT_EQ(e->ExecCommand(ctx_, "cat").Stdout, "") << "no input: the end at once";
}

TEST_F(SSHExecutorTest, ExecutorsOfOneLoginShareOneConnection) {
  auto a = NewSSH(opt_, lg_);
  auto b_lg = std::make_shared<RecordingLogger>();
  auto b = NewSSH(opt_, b_lg);
  EXPECT_EQ(a->ExecCommand(ctx_, "echo a").Stdout, "a");
  // This runs over the connection opened by the first executor, so the connecting line is in that
  // one's log alone.
  EXPECT_EQ(b->ExecCommand(ctx_, "echo b").Stdout, "b");
  EXPECT_EQ(lg_->Count("connecting to"), 1);
  EXPECT_EQ(b_lg->Count("connecting to"), 0);
  // The first contact was recorded.
  EXPECT_EQ(lg_->Count("seen for the first time"), 1);
  // Another port is another connection.
  SSHOption other = opt_;
  other.Port = 1;
  // A cache that ignored the port would hand out the working connection here, and TestConnect
  // would succeed.
  EXPECT_NE(ErrorOf([&] { NewSSH(other, b_lg)->TestConnect(ctx_); }), "");
}

TEST_F(SSHExecutorTest, CommandsResultsAndLog) {
  auto e = NewSSH(opt_, lg_);
  const auto out = e->ExecCommand(ctx_, "echo \"$LANG\" \"$0\"; echo warn >&2", {WithSudo(true)});
  EXPECT_EQ(out.Stdout, "en_US.UTF-8 bash");
  EXPECT_EQ(out.Stderr, "warn");
  // The entry for a command is read as the last one logged, so this has to come before the next
  // command.
  const std::string log = lg_->Lines().back();
  // The command is wrapped in a double-quoted bash -c, with its own quotes and dollar signs
  // escaped. Unescaped, $LANG would be expanded by the outer shell, before the export inside has
  // run. No sudo appears in the entry although WithSudo(true) was passed.
  EXPECT_EQ(log,
            "SHELL LOG:\n[ADDRESS]: " + opt_.User +
                "@127.0.0.1\n[COMMAND]:\nbash -c \"export LANG=en_US.UTF-8;echo \\\"\\$LANG\\\" "
                "\\\"\\$0\\\"; echo warn >&2\"\n[STDOUT]:\nen_US.UTF-8 bash\n[STDERR]:\nwarn\n"
                "[ERROR]:\n<nil>");
  try {
    // On a non-zero status the call throws. The error text is the command's stderr followed by the
    // status line, and what was written to stdout before the failure stays available in the
    // exception.
    e->ExecCommand(ctx_, "echo partial; echo broken >&2; exit 4");
    FAIL();
  } catch (const ExecError& err) {
    EXPECT_STREQ(err.what(), "broken\nProcess exited with status 4");
    EXPECT_EQ(err.Stdout(), "partial");
  }
  // The deadline of 300 ms ends a command that would take 30 s. The command after it shows that
  // the executor is still usable.
  EXPECT_EQ(ErrorOf([&] { e->ExecCommand(ctx_, "sleep 30", {WithTimeout(milliseconds(300))}); }),
            "context deadline exceeded");
  EXPECT_EQ(e->ExecCommand(ctx_, "echo after").Stdout, "after");
}

TEST_F(SSHExecutorTest, SmallScriptsRunFromStandardInputLargeOnesFromARemovedDirectory) {
  auto e = NewSSH(opt_, lg_);
  // A small script is read whole before it runs: what it reads from standard input is nothing.
  EXPECT_EQ(ErrorOf([&] { e->ExecAsScript(ctx_, "read -r line; echo \"[$line] $0\"; exit 3"); }),
            "Process exited with status 3");
  // The same script without the exit code. $0 is plain "bash" rather than a path, as the script
  // came through standard input and not from a file.
  EXPECT_EQ(e->ExecAsScript(ctx_, "read -r line; echo \"[$line] $0\"").Stdout, "[] bash");

  // A comment line of 300 KB makes a script large without changing what it does.
  const std::string padding = "\n#" + std::string(300 * 1024, 'x');
  // No arguments are passed, so $1 is empty and the first output line is just the script's
  // directory. The second line is that directory's mode.
  const auto out = e->ExecAsScript(
      ctx_, "echo \"$1$(dirname \"$0\")\"; stat -c %a \"$(dirname \"$0\")\"" + padding);
  const auto lines = base::Split(out.Stdout, "\n");
  // Asserted, not expected, because both elements are indexed below.
  ASSERT_EQ(lines.size(), 2u) << out.Stdout;
  EXPECT_EQ(lines[1], "755");
  // By the time ExecAsScript has returned, the directory the script ran from no longer exists.
  EXPECT_EQ(e->ExecCommand(ctx_, "test -e " + lines[0] + " && echo left || echo gone").Stdout,
            "gone");
  // The caller removes a directory made this way. A failing rmdir would make the command exit
  // non-zero and throw, so this also checks that the directory is empty.
  const std::string tmp = e->MakeTempDir(ctx_);
  EXPECT_EQ(e->ExecCommand(ctx_, "stat -c %a " + tmp + "; rmdir " + tmp).Stdout, "755");

  // A large script with secrets is private to the login user, and no script or output is logged
  // unmasked.
  EXPECT_EQ(e->ExecAsScript(ctx_, "stat -c %a \"$0\" \"$(dirname \"$0\")\"" + padding,
                            {WithDontLogCmd(true)})
                .Stdout,
            "600\n700");
  // The first secret shows up in both the command and its output, the second in the command alone.
  // The pair after it repeats this for a large script, and the shared prefix "s3cret" lets one
  // count cover all four.
  e->ExecAsScript(ctx_, "echo password s3cret1; true --pwpasswd s3cret2");
  e->ExecAsScript(ctx_, "echo password s3cret3; true --pwpasswd s3cret4" + padding);
  EXPECT_EQ(lg_->Count("s3cret"), 0);
}

TEST_F(SSHExecutorTest, TransfersSetModesAndCheckPathsFirst) {
  auto e = NewSSH(opt_, lg_);
  const fs::path local = dir_ / "up.txt";
  std::ofstream(local) << "payload";
  // Both the local file and the existing remote one are 0600, so the 644 found after the upload
  // can have come from neither of them.
  fs::permissions(local, static_cast<fs::perms>(0600));
  const std::string remote = (dir_ / "remote.txt").string();
  // Longer than "payload": an upload that overwrote without truncating would leave a tail of this
  // text behind.
  std::ofstream(remote) << "old content that is longer";
  fs::permissions(remote, static_cast<fs::perms>(0600));
  e->Upload(ctx_, local.string(), remote);
  // The payload has no newline, so the bare echo puts the mode on its own line.
  EXPECT_EQ(e->ExecCommand(ctx_, "cat " + remote + "; echo; stat -c %a " + remote).Stdout,
            "payload\n644");
  e->Upload(ctx_, local.string(), remote, {WithDeleteIfExists(true), WithShowProgress(true)});
  e->Download(ctx_, remote, (dir_ / "down.txt").string());
  EXPECT_EQ(testing::Shell("cat " + (dir_ / "down.txt").string()), "payload");
  e->Upload(ctx_, local.string(), remote, {WithMode("750")});
  EXPECT_EQ(e->ExecCommand(ctx_, "stat -c %a " + remote).Stdout, "750");
  // The mode has to be a number such as "750"; the symbolic form is refused by name.
  EXPECT_EQ(ErrorOf([&] { e->Upload(ctx_, local.string(), remote, {WithMode("u+x")}); }),
            "invalid file mode \"u+x\"");

  // Transfers share one kept session; failed ones leave the next ones working, and more of them
  // than the connection has channels never wait for one.
  const std::string missing = (dir_ / "no/such/dir/f").string();
  EXPECT_NE(ErrorOf([&] { e->Upload(ctx_, local.string(), missing); }), "");
  EXPECT_NE(ErrorOf([&] { e->Download(ctx_, missing, (dir_ / "x").string()); }), "");
  // Eleven rounds of two make 22 transfers. sshd allows ten sessions on a connection unless
  // configured otherwise, so leaking one for each transfer would run out well before the end.
  for (int i = 0; i < 11; ++i) {
    const std::string name = (dir_ / ("f" + std::to_string(i))).string();
    e->Upload(ctx_, local.string(), name);
    e->Download(ctx_, name, name + ".back");
  }
  std::string all;
  for (int i = 0; i < 11; ++i) all += "payload";
  // The remote shell expands the glob. Its order does not matter, as all eleven files hold the
  // same text.
  EXPECT_EQ(e->ExecCommand(ctx_, "cat " + (dir_ / "f*.back").string()).Stdout, all);

  // Checked before any connection: an executor that cannot connect gives the same texts.
  SSHOption nowhere = opt_;
  nowhere.Port = 1;
  auto bad = NewSSH(nowhere, lg_);
  EXPECT_EQ(ErrorOf([&] { bad->Upload(ctx_, (dir_ / "missing").string(), "/tmp/x"); }),
            "[ZUVAK-50205] file '" + (dir_ / "missing").string() + "' not exist");
  EXPECT_EQ(ErrorOf([&] { bad->Download(ctx_, "/etc/hostname", dir_.string()); }),
            "local path should be a file, not dir: \"" + dir_.string() + "\"");
  try {
    // The local file exists, so this upload gets past the path checks and fails at connecting.
    // FAIL() returns and does not throw, so the catch-all below cannot swallow it.
    bad->Upload(ctx_, local.string(), "/tmp/x");
    FAIL();
  } catch (...) {
    EXPECT_TRUE(IsSSHConnectError(std::current_exception()));
  }
}

// Uploads fed from one mapping of the local file, at once and around the write block: every copy
// gets the bytes as mapped, also when the file was replaced after it was read.
TEST_F(SSHExecutorTest, UploadsFromOneMappingOfTheFile) {
  auto e = NewSSH(opt_, lg_);
  // Empty, one byte, exactly 131072 bytes, one more than that, and 3 MiB. The empty file is a case
  // of its own because mmap rejects a length of zero.
  for (const size_t size :
       {size_t{0}, size_t{1}, size_t{128 << 10}, size_t{(128 << 10) + 1}, size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    const std::string local = (dir_ / "mapped.bin").string();
    testing::Shell("head -c " + std::to_string(size) + " /dev/urandom > " + local);
    // Shell keeps the trailing newline, and so does the result compared with this below.
    const std::string md5 = testing::Shell("md5sum < " + local + " | cut -d' ' -f1");
    // Mapped before the file is replaced. The mv renames another file over the name, so the
    // mapping keeps the old contents; writing into the same file could have changed the mapped
    // bytes.
    const auto content = std::make_shared<const file::MappedFile>(local);
    // Another file under the name: what is sent is what was read.
    testing::Shell("echo other > " + local + ".new && mv " + local + ".new " + local);
    std::vector<std::thread> threads;
    // One slot for each thread, sized before they start, so they can write without a lock.
    std::vector<std::string> errors(4);
    for (int i = 0; i < 4; ++i) {
      // i is captured by value since the loop goes on while the thread runs. ErrorOf turns an
      // exception into text; one that left the thread function would end the program.
      threads.emplace_back([&, i] {
        errors[i] = ErrorOf([&] {
          e->Upload(ctx_, local, (dir_ / ("copy" + std::to_string(i))).string(),
                    {WithContent(content)});
        });
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors, std::vector<std::string>(4));
    // uniq folds equal neighbours, so four identical copies leave a single line, the checksum of
    // the mapped content.
    EXPECT_EQ(testing::Shell("cd " + dir_.string() + " && md5sum copy? | cut -d' ' -f1 | uniq"),
              md5);
  }
}

// A download that fails, before or after connecting, leaves the destination as it was and no
// part file; one that succeeds keeps the mode the destination had.
TEST_F(SSHExecutorTest, FailedDownloadsLeaveTheDestinationAsItWas) {
  const fs::path dest = dir_ / "dest.txt";
  // Content, mode and directory listing in one string, such as "old 640\ndest.txt\nknown_hosts\n".
  // A leftover part file would show up in the listing.
  const auto state = [&] {
    return testing::Shell("cat " + dest.string() + "; stat -c ' %a' " + dest.string() + "; ls " +
                          dir_.string());
  };
  std::ofstream(dest) << "old";
  fs::permissions(dest, static_cast<fs::perms>(0640));
  auto e = NewSSH(opt_, lg_);
  // Done before the first snapshot, or known_hosts would appear between two of them and look like
  // a leftover.
  e->TestConnect(ctx_);  // known_hosts written
  const std::string before = state();
  SSHOption nowhere = opt_;
  nowhere.Port = 1;
  // Fails while connecting; the next download connects and then finds no remote file.
  EXPECT_NE(ErrorOf([&] { NewSSH(nowhere, lg_)->Download(ctx_, "/etc/hostname", dest); }), "");
  EXPECT_EQ(state(), before);
  EXPECT_NE(ErrorOf([&] { e->Download(ctx_, (dir_ / "missing").string(), dest); }), "");
  EXPECT_EQ(state(), before);

  const std::string remote = (dir_ / "remote.bin").string();
  testing::Shell("head -c 3000000 /dev/urandom > " + remote);
  e->Download(ctx_, remote, dest);
  // cmp prints nothing for equal files and fails otherwise, which makes Shell throw. The 640 given
  // to the old destination survives its replacement.
  EXPECT_EQ(testing::Shell("cmp " + remote + " " + dest.string() + " && stat -c %a " +
                           dest.string() + " && ls " + dir_.string()),
            "640\ndest.txt\nknown_hosts\nremote.bin\n");
}

TEST_F(SSHExecutorTest, RefusalIsRecordedAndNeverRetriedWithoutRecovery) {
  SSHOption refused = opt_;
  // With a key file that does not exist and no password, the client has nothing to offer but
  // "none".
  refused.KeyFile = "/nonexistent/key";
  auto e = NewSSH(refused, lg_);
  const std::string err = ErrorOf([&] { e->TestConnect(ctx_); });
  EXPECT_EQ(err,
            "SSHConnectError: ssh: handshake failed: ssh: unable to authenticate, attempted "
            "methods [none], no supported methods remain");
  // The recorded refusal is given again with the same text. The count below shows that no second
  // connection was tried.
  EXPECT_EQ(ErrorOf([&] { e->ExecCommand(ctx_, "true"); }), err);
  EXPECT_EQ(lg_->Count("connecting to"), 1);
  // The key file that was left out is named, with the reason, as a warning.
  EXPECT_EQ(lg_->Count("key file /nonexistent/key is not used: open /nonexistent/key: no such "
                       "file or directory",
                       logger::Level::kWarning),
            1);
}

TEST_F(SSHExecutorTest, InteractiveRecoveryAsksUntilALoginWorks) {
  std::vector<std::string> asked;
  // The answers in the order they are asked for. The list needs an entry for each prompt, since
  // front() requires a non-empty vector.
  std::vector<std::string> choices = {"password", "keyfile"};
  // The callbacks are, in order, the choice of method, the key path with its suggested default,
  // and the password. The first round fails because the sshd takes no passwords; the second
  // supplies the working key.
  SetLoginPrompter({
      [&](const std::vector<std::string>&, const std::string& label) {
        asked.push_back(label);
        const std::string c = choices.front();
        choices.erase(choices.begin());
        return c;
      },
      [&](const std::string& def, const std::string&) {
        EXPECT_EQ(def, "~/.ssh/id_rsa");
        return sshd_->key();
      },
      [&](const std::string&) { return std::string("wrong password"); },
  });
  SSHOption refused = opt_;
  refused.KeyFile = "/nonexistent/key";
  // Recovery writes what it learned back into refused, so that object must outlive the calls made
  // through e.
  auto e = NewSSH(refused, lg_);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(e->ExecCommand(ctx_, "echo in").Stdout, "in");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(asked.size(), 2u);
  // Attempts are numbered from 1 in the label.
  EXPECT_EQ(asked[0], "[retry: 1] please choose the authentication method to connect " + opt_.User +
                          "@127.0.0.1: ");
  EXPECT_NE(printed.find("no supported methods remain"), std::string::npos);
  // The caller's settings learned the working key and the (scrambled) password.
  EXPECT_EQ(refused.KeyFile, sshd_->key());
  EXPECT_EQ(encrypt::Decrypt(refused.Password), "wrong password");
}

TEST_F(SSHExecutorTest, RecoveryGivesUpAfterThreeAttemptsOrWhenSwitchedOff) {
  int prompts = 0;
  // Every round picks the password, which this sshd never accepts, so the key path callback is not
  // needed and can be null.
  SetLoginPrompter({[&](const std::vector<std::string>&, const std::string&) {
                      ++prompts;
                      return std::string("password");
                    },
                    nullptr, [](const std::string&) { return std::string("nope"); }});
  SSHOption refused = opt_;
  refused.KeyFile = "/nonexistent/key";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ErrorOf([&] { NewSSH(refused, lg_)->TestConnect(ctx_); }),
            "[ZUVAK-4045] maximum retries was exceeded");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(prompts, 3);
  // Clears the recorded outcome, so the next executor really tries to connect and the switch is
  // what keeps it from asking.
  ResetConnectionCacheForTest();
  SkipSSHFix = true;
  EXPECT_NE(ErrorOf([&] { NewSSH(refused, lg_)->TestConnect(ctx_); }), "");
  ResetConnectionCacheForTest();
  SkipSSHFix = false;
  // The same check with the option of a single executor instead of the global switch.
  EXPECT_NE(ErrorOf([&] { NewSSH(refused, lg_, {WithFixConnection(false)})->TestConnect(ctx_); }),
            "");
  // Still the three prompts of the first part: neither way of switching recovery off asked for
  // anything.
  EXPECT_EQ(prompts, 3);
}

TEST_F(SSHExecutorTest, ConnectTimeoutAndCancellationAgainstASilentServer) {
  // Accepts TCP (through the backlog) and never says a word.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so the kernel picks a free one, which getsockname reads back below.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // accept is never called. The kernel completes the TCP handshake by itself, so connecting works
  // and the client is left waiting for the server's first SSH bytes.
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  SSHOption silent = opt_;
  silent.Port = ntohs(addr.sin_port);
  silent.ConnTimeout = seconds(1);
  const std::string err = ErrorOf([&] { NewSSH(silent, lg_)->TestConnect(ctx_); });
  // rfind from position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(err.rfind("SSHConnectError: ssh: handshake failed: ", 0), 0u) << err;

  // The failure just recorded would otherwise answer the next attempt at once.
  ResetConnectionCacheForTest();
  silent.ConnTimeout = {};  // none: only the context ends the wait
  auto [ctx, cancel] = base::WithTimeout(ctx_, milliseconds(200));
  // When the context ends the wait, its own text comes through, without the SSHConnectError prefix
  // that the connect timeout gets.
  EXPECT_EQ(ErrorOf([&] { NewSSH(silent, lg_)->TestConnect(ctx); }), "context deadline exceeded");
  close(fd);
}

}  // namespace
}  // namespace zuvak::executor
