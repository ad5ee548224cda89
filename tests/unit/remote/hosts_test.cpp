// The SSH executor on the test hosts: logins, jump host, host keys, wrapping under sudo and user
// switch, cancellation, time-outs, large transfers and parallel use of one connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "cli/progress/progressbar.h"
#include "cli/progress/termutil.h"
#include "core/cleaner.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/connection_cache.h"
#include "remote/executor/ssh.h"
#include "remote/gorlin/sftp.h"
#include "sshd.h"
#include "support/error_text.h"
#include "support/pty.h"
#include "support/standin_cluster.h"

namespace zuvak::executor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using zuvak::testing::ErrorOf;
using zuvak::testing::Undo;

// Joins a thread that runs a command, cancelling the command first when the test left early.
struct Joined {
  std::thread& thread;
  base::CancelFunc& cancel;
  ~Joined() {
    cancel();
    if (thread.joinable()) thread.join();
  }
};

// Prints the sshd processes that serve the connection this command came by: the session's own,
// not the listener (whose parent is init).
constexpr const char* kSessionSshd =
    "p=$$; s=; while [ \"$p\" -gt 1 ]; do pp=$(awk '/^PPid:/{print $2}' /proc/$p/status); "
    "if [ \"$(cat /proc/$p/comm)\" = sshd ] && [ \"$pp\" -ne 1 ]; then s=\"$s $p\"; fi; "
    "p=$pp; done; echo $s";

class LastCommandLogger : public logger::Logger {
 public:
  void Log(logger::Level, std::string_view msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (msg.rfind("SHELL LOG:", 0) == 0) last_ = msg;
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::string last_;
};

class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = testing::TestHosts::Get(&reason_);
    if (hosts_ == nullptr) ZT_NO_SSH(reason_);
    char tmpl[] = "/tmp/zuvak-hosts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetKnownHostsPath((dir_ / "known_hosts").string());
    ResetConnectionCacheForTest();
  }
  void TearDown() override {
    if (hosts_ == nullptr) return;
    ResetConnectionCacheForTest();
    SetKnownHostsPath("");
    cleaner::ResetForTest();
    fs::remove_all(dir_);
  }

  // The first host of a segment other than the jump host; 0 when there is none.
  int HostOn(const std::string& segment) const {
    const int count = std::stoi((*hosts_)["ZT_COUNT"]);
    for (int i = 2; i <= count; ++i) {
      if ((*hosts_)["ZT_HOST" + std::to_string(i) + "_SEGMENT"] == segment) return i;
    }
    return 0;
  }
  SSHOption Login(int host, const std::string& user, const std::string& password = "") const {
    SSHOption o;
    o.Host = hosts_->HostAddr(host);
    o.Port = hosts_->HostPort(host);
    o.User = user;
    o.Password = password;
    o.KeyFile = password.empty() ? (*hosts_)["ZT_KEY"] : "/nonexistent/key";
    o.ConnTimeout = seconds(20);
    const std::string jump = (*hosts_)["ZT_HOST" + std::to_string(host) + "_JUMP"];
    if (!jump.empty()) {
      o.Proxy = std::make_shared<SSHOption>();
      o.Proxy->Host = jump;
      o.Proxy->User = "root";
      o.Proxy->KeyFile = (*hosts_)["ZT_KEY"];
    }
    return o;
  }
  SSHOption Sudoer(int host) const {
    return Login(host, (*hosts_)["ZT_SUDO_NOPASS_USER"], (*hosts_)["ZT_SUDO_NOPASS_PASSWORD"]);
  }
  // Runs a command as root on host i beside the SSH connections under test; its output.
  std::string OnHost(int host, const std::string& cmd) const {
    return testing::Shell(testing::SourceDir() + "/tests/harness/hosts exec " +
                          (*hosts_)["ZT_HOST" + std::to_string(host) + "_NAME"] + " " +
                          util::ShellQuote(cmd));
  }
  // Waits until `path` on host i has something in it.
  void AwaitFile(int host, const std::string& path) const {
    for (int i = 0; i < 100; ++i) {
      if (OnHost(host, "test -s " + path + " && echo yes || true") == "yes\n") return;
      std::this_thread::sleep_for(milliseconds(100));
    }
    FAIL() << path << " did not appear on host" << host;
  }
  // Runs `first; <its session's sshd pids into mark.sshd>; sleep` on `e`, calls `strike` once the
  // command is under way, and returns the command's error.
  std::exception_ptr StrikeSessionUnderWay(int host, SSH& e, const std::string& mark,
                                           const std::string& first,
                                           const std::function<void()>& strike) {
    auto [ctx, cancel] = base::WithTimeout(ctx_, seconds(60));
    std::exception_ptr err;
    std::thread runner([&, ctx = ctx] {
      try {
        e.ExecCommand(ctx, first + "(" + kSessionSshd + ") > " + mark + ".sshd; echo $$ > " + mark +
                               ".pid; exec sleep 300");
      } catch (...) {
        err = std::current_exception();
      }
    });
    Joined joined{runner, cancel};
    AwaitFile(host, mark + ".pid");
    strike();
    runner.join();
    return err;
  }

  std::string reason_;
  const testing::TestHosts* hosts_ = nullptr;
  fs::path dir_;
  base::Context ctx_;
};

TEST_F(HostsTest, PasswordKeyAndPassphraseLoginsAndRefusal) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  if (hosts_->Loopback()) GTEST_SKIP() << "root logs in by key only on the loopback sshd";
  SSHOption by_password = Login(h, "root", (*hosts_)["ZT_ROOT_PASSWORD"]);
  EXPECT_EQ(NewSSH(by_password)->ExecCommand(ctx_, "whoami").Stdout, "root");
  ResetConnectionCacheForTest();
  SSHOption by_key = Login(h, "root");
  auto root = NewSSH(by_key);
  EXPECT_EQ(root->ExecCommand(ctx_, "hostname").Stdout, "host" + std::to_string(h));

  // A key with a passphrase for the user without sudo.
  const std::string key = (dir_ / "id_pass").string();
  testing::Shell("ssh-keygen -q -t ed25519 -N 'pass phrase' -f " + key);
  const std::string pub(base::TrimSpace(testing::Shell("cat " + key + ".pub")));
  const std::string user = (*hosts_)["ZT_NOSUDO_USER"];
  root->ExecCommand(ctx_, "d=~" + user + "/.ssh; mkdir -p $d && echo " + util::ShellQuote(pub) +
                              " >> $d/authorized_keys && chown -R " + user + " $d && chmod 700 $d");
  SSHOption by_passphrase = Login(h, user);
  by_passphrase.KeyFile = key;
  by_passphrase.Passphrase = "pass phrase";
  EXPECT_EQ(NewSSH(by_passphrase)->ExecCommand(ctx_, "whoami").Stdout, user);

  ResetConnectionCacheForTest();
  SSHOption wrong = Login(h, user, "not the password");
  std::exception_ptr err;
  try {
    NewSSH(wrong, nullptr, {WithFixConnection(false)})->TestConnect(ctx_);
  } catch (...) {
    err = std::current_exception();
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsSSHConnectError(err));
  EXPECT_NE(base::ErrorText(err).find("no supported methods remain"), std::string::npos)
      << base::ErrorText(err);
}

TEST_F(HostsTest, JumpHostReachesAHostOfTheOtherSegment) {
  const int h = HostOn("b");
  if (h == 0) GTEST_SKIP() << "no host behind the jump host (hosts up 3 or more)";
  SSHOption through = Login(h, "root");
  ASSERT_TRUE(through.Proxy);
  auto e = NewSSH(through);
  EXPECT_EQ(e->ExecCommand(ctx_, "hostname").Stdout, "host" + std::to_string(h));
  // Jump host and target were both checked and recorded.
  const std::string known = file::ReadContent((dir_ / "known_hosts").string());
  EXPECT_NE(known.find(through.Host + " "), std::string::npos);
  EXPECT_NE(known.find(through.Proxy->Host + " "), std::string::npos);
  // Directly the host is not reachable.
  SSHOption direct = through;
  direct.Proxy = nullptr;
  direct.ConnTimeout = seconds(2);
  EXPECT_TRUE([&] {
    try {
      NewSSH(direct)->TestConnect(ctx_);
    } catch (...) {
      return IsSSHConnectError(std::current_exception());
    }
    return false;
  }());
}

TEST_F(HostsTest, EnvironmentStreamsAndExitStatus) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  SSHOption o = Login(h, "root");
  auto e = NewSSH(o);
  const auto out = e->ExecCommand(ctx_, "echo $A-$LANG; echo to-stderr >&2", {WithEnvs({"A=1"})});
  EXPECT_EQ(out.Stdout, "1-en_US.UTF-8");
  EXPECT_EQ(out.Stderr, "to-stderr");
  EXPECT_EQ(ErrorOf([&] { e->ExecCommand(ctx_, "echo no >&2; exit 5"); }),
            "no\nProcess exited with status 5");
}

TEST_F(HostsTest, SudoAndRunUserWrapping) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  const std::string other = (*hosts_)["ZT_NOSUDO_USER"];
  SSHOption root_opt = Login(h, "root");
  const std::string home =
      NewSSH(root_opt)
          ->ExecCommand(ctx_, "echo 'export ZT_V=sourced' > ~" + other + "/.zt_env && chown " +
                                  other + " ~" + other + "/.zt_env && echo ~" + other)
          .Stdout;
  auto lg = std::make_shared<LastCommandLogger>();
  SSHOption s = Sudoer(h);
  auto e = NewSSH(s, lg);
  EXPECT_EQ(e->ExecCommand(ctx_, "whoami", {WithSudo(true)}).Stdout, "root");
  const auto out =
      e->ExecCommand(ctx_, "echo $ZT_V $HOME $(whoami)",
                     {WithSourceFile("~/.zt_env"), WithRunUser(other), WithSudo(true)});
  EXPECT_EQ(out.Stdout, "sourced " + home + " " + other);
  EXPECT_NE(lg->Last().find("[COMMAND]:\nsudo -H bash -c \"sudo su - " + other +
                            " -c \\\". ~/.zt_env;export LANG=en_US.UTF-8;echo \\\\\\$ZT_V "
                            "\\\\\\$HOME \\\\\\$(whoami)\\\"\"\n"),
            std::string::npos)
      << lg->Last();
}

// A script with secrets is readable only by the user who runs it: the login user, or the database
// user it runs as through sudo.
TEST_F(HostsTest, ScriptsWithSecretsBelongToTheirRunner) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  // The loopback sshd runs on this machine: its user without sudo stands in there.
  const bool make_user = !hosts_->Loopback();
  const std::string db_user =
      make_user ? "ztdb" + util::RandomString(6, 2) : (*hosts_)["ZT_NOSUDO_USER"];
  SSHOption root_opt = Login(h, "root");
  auto root = NewSSH(root_opt);
  if (make_user) root->ExecCommand(ctx_, "useradd -m " + db_user);
  SSHOption s = Sudoer(h);
  auto e = NewSSH(s);
  // A small script goes on standard input: no file, and no command line that shows it.
  const std::string mark = "zt-secret-" + util::RandomString(8, 2);
  const std::string small = "# " + mark + "\nread -r line; echo \"[$line] $(id -un) $0 " +
                            "$(ps -eo args | grep -c '[" + mark.substr(0, 1) + "]" +
                            mark.substr(1) + "')\"";
  EXPECT_EQ(e->ExecAsScript(ctx_, small, {WithDontLogCmd(true)}).Stdout,
            "[] " + s.User + " bash 0");
  EXPECT_EQ(e->ExecAsScript(ctx_, small, {WithDontLogCmd(true), WithRunUser(db_user)}).Stdout,
            "[] " + db_user + " bash 0");
  // A large one is uploaded, readable by its runner only.
  const std::string large = "stat -c '%a %U' \"$0\"\n#" + std::string(300 * 1024, 'x');
  EXPECT_EQ(e->ExecAsScript(ctx_, large, {WithDontLogCmd(true)}).Stdout, "600 " + s.User);
  EXPECT_EQ(e->ExecAsScript(ctx_, large, {WithDontLogCmd(true), WithRunUser(db_user)}).Stdout,
            "600 " + db_user);
  if (make_user) root->ExecCommand(ctx_, "userdel -r " + db_user + " 2>/dev/null || true");
}

TEST_F(HostsTest, SudoPrivilegeProbe) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  SSHOption root = Login(h, "root");
  SSHOption sudoer = Sudoer(h);
  SSHOption pw = Login(h, (*hosts_)["ZT_SUDO_PASS_USER"], (*hosts_)["ZT_SUDO_PASS_PASSWORD"]);
  SSHOption none = Login(h, (*hosts_)["ZT_NOSUDO_USER"], (*hosts_)["ZT_NOSUDO_PASSWORD"]);
  EXPECT_TRUE(NewSSH(root)->HasSudoPrivilege(ctx_));
  EXPECT_TRUE(NewSSH(sudoer)->HasSudoPrivilege(ctx_));
  EXPECT_FALSE(NewSSH(pw)->HasSudoPrivilege(ctx_));
  EXPECT_FALSE(NewSSH(none)->HasSudoPrivilege(ctx_));
}

TEST_F(HostsTest, CancelledCommandReturnsAtOnceAndInterruptsTheRemoteProcess) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  SSHOption s = Sudoer(h);
  auto e = NewSSH(s);
  e->TestConnect(ctx_);  // a dial cut short by the context would stay this executor's error
  const std::string mark = "/tmp/zt-interrupted-" + util::RandomString(8, 2);
  // Without the interrupt the command runs until the test lets it go, after the call returned: a
  // call that waits for it hangs.
  const std::string stop = mark + ".stop";
  const std::string ready = mark + ".ready";
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancels once the trap is set: a signal before it would end the shell without the mark.
  auto watcher = NewSSH(s);
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 100; ++i) {
      if (watcher->ExecCommand(ctx_, "test -e " + ready + " && echo yes || echo no").Stdout ==
          "yes") {
        break;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    cancel();
  });
  EXPECT_EQ(ErrorOf([&] {
              e->ExecCommand(ctx, "trap 'touch " + mark + "; exit 130' INT; touch " + ready +
                                      "; until [ -e " + stop + " ]; do sleep 0.1; done");
            }),
            "context canceled");
  canceller.join();
  std::string seen;
  for (int i = 0; i < 50 && seen != "yes"; ++i) {
    seen = e->ExecCommand(ctx_, "test -e " + mark + " && echo yes || echo no").Stdout;
    if (seen != "yes") std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(seen, "yes");
  e->ExecCommand(ctx_, "touch " + stop + "; sleep 0.3; rm -f " + mark + " " + stop + " " + ready);
}

TEST_F(HostsTest, ConnectTimeoutAgainstTheSilentAddress) {
  if (hosts_->Loopback()) GTEST_SKIP() << "no silent address beside the loopback sshd";
  SSHOption o;
  o.Host = (*hosts_)["ZT_SILENT_ADDR"];
  o.Port = std::stoi((*hosts_)["ZT_SILENT_PORT"]);
  o.User = "root";
  o.KeyFile = (*hosts_)["ZT_KEY"];
  o.ConnTimeout = seconds(2);
  std::exception_ptr err;
  try {
    NewSSH(o)->TestConnect(ctx_);
  } catch (...) {
    err = std::current_exception();
  }
  EXPECT_TRUE(IsSSHConnectError(err)) << base::ErrorText(err);
}

// The server's end of a cached connection goes away (its sshd killed), directly and behind the
// jump host. A command under way then fails as lost and is not run again; the next command, and
// a new executor of the login, get a new connection.
TEST_F(HostsTest, ALostConnectionIsDialledAgainOnlyForCommandsNotStarted) {
  if (hosts_->Loopback()) GTEST_SKIP() << "the loopback sshd's sessions run on this machine";
  for (const char* segment : {"a", "b"}) {
    const int h = HostOn(segment);
    if (h == 0) continue;
    SCOPED_TRACE(std::string("segment ") + segment);
    ResetConnectionCacheForTest();
    SSHOption o = Login(h, "root");
    auto e = NewSSH(o);
    const std::string first = e->ExecCommand(ctx_, kSessionSshd).Stdout;
    ASSERT_FALSE(first.empty());
    OnHost(h, "kill -KILL " + first);
    const std::string second = e->ExecCommand(ctx_, kSessionSshd).Stdout;
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(NewSSH(o)->ExecCommand(ctx_, kSessionSshd).Stdout, second);

    const std::string mark = "/tmp/zt-lost-" + util::RandomString(8, 2);
    Undo cleanup(
        [&] { OnHost(h, "kill $(cat " + mark + ".pid) 2>/dev/null; rm -f " + mark + "*"); });
    const std::exception_ptr err =
        StrikeSessionUnderWay(h, *e, mark, "echo ran >> " + mark + ".log; ",
                              [&] { OnHost(h, "kill -KILL $(cat " + mark + ".sshd)"); });
    EXPECT_TRUE(IsSSHConnectionLost(err)) << base::ErrorText(err);
    EXPECT_FALSE(IsSSHConnectError(err));
    EXPECT_EQ(e->ExecCommand(ctx_, "cat " + mark + ".log").Stdout, "ran");
  }
}

// The jump host's end of the hop goes away under a command on the host behind it: the command
// fails as lost, and the error says the hop broke, not only that the target's socket closed.
TEST_F(HostsTest, ALostJumpHostIsNamedInTheError) {
  if (hosts_->Loopback()) GTEST_SKIP() << "the loopback sshd's sessions run on this machine";
  const int h = HostOn("b");
  if (h == 0) GTEST_SKIP() << "no host behind the jump host";
  SSHOption o = Login(h, "root");
  // A jump login of its own user, so that its sshd on the jump host is the only one of that user.
  const std::string jump_user = (*hosts_)["ZT_NOSUDO_USER"];
  o.Proxy->User = jump_user;
  auto e = NewSSH(o);
  const std::string mark = "/tmp/zt-hop-" + util::RandomString(8, 2);
  Undo cleanup([&] { OnHost(h, "kill $(cat " + mark + ".pid) 2>/dev/null; rm -f " + mark + "*"); });
  const std::exception_ptr err = StrikeSessionUnderWay(
      h, *e, mark, "", [&] { OnHost(1, "pkill -KILL -u " + jump_user + " -x sshd"); });
  EXPECT_TRUE(IsSSHConnectionLost(err)) << base::ErrorText(err);
  EXPECT_NE(base::ErrorText(err).find("jump host"), std::string::npos) << base::ErrorText(err);
}

// The logins behind one jump login travel over one connection to the jump host (one sshd session
// of the jump user there), also when they connect at once. Once that connection breaks, their next
// commands share one new connection.
TEST_F(HostsTest, LoginsBehindOneJumpLoginShareOneConnectionToIt) {
  if (hosts_->Loopback()) GTEST_SKIP() << "the loopback sshd's sessions run on this machine";
  const int h = HostOn("b");
  if (h == 0) GTEST_SKIP() << "no host behind the jump host";
  // A jump login of its own user, so that its sessions on the jump host are the only ones of it.
  const std::string jump_user = (*hosts_)["ZT_NOSUDO_USER"];
  const std::string sessions = "pgrep -u " + jump_user + " -x sshd | wc -l";
  // sshd needs a moment to end the sessions of connections closed before this test.
  const auto await_sessions = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 50 && (got = OnHost(1, sessions)) != want; ++i) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    return got;
  };
  ASSERT_EQ(await_sessions("0\n"), "0\n");
  std::vector<SSHOption> logins = {
      Login(h, "root"),
      Login(h, (*hosts_)["ZT_SUDO_NOPASS_USER"]),
      Login(h, (*hosts_)["ZT_SUDO_PASS_USER"], (*hosts_)["ZT_SUDO_PASS_PASSWORD"]),
      Login(h, jump_user),
  };
  std::vector<std::shared_ptr<SSH>> executors;
  for (auto& o : logins) {
    o.Proxy->User = jump_user;
    executors.push_back(NewSSH(o));
  }
  const int dialled = connection_cache::Jumps()->Dialled();
  const auto run_all = [&] {
    std::vector<std::string> got(executors.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < executors.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          got[i] = executors[i]->ExecCommand(ctx_, "echo $(hostname) $(whoami)").Stdout;
        } catch (...) {
          got[i] = base::ErrorText(std::current_exception());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < executors.size(); ++i) {
      EXPECT_EQ(got[i], "host" + std::to_string(h) + " " + logins[i].User);
    }
  };
  run_all();
  EXPECT_EQ(OnHost(1, sessions), "1\n");
  EXPECT_EQ(connection_cache::Jumps()->Dialled(), dialled + 1);

  OnHost(1, "pkill -KILL -u " + jump_user + " -x sshd");
  ASSERT_EQ(await_sessions("0\n"), "0\n");
  run_all();
  EXPECT_EQ(OnHost(1, sessions), "1\n");
  EXPECT_EQ(connection_cache::Jumps()->Dialled(), dialled + 2);

  // Dropping the connections behind it closes it.
  executors.clear();
  ResetConnectionCacheForTest();
  EXPECT_EQ(await_sessions("0\n"), "0\n");
}

// A command under way whose server stops answering (its sshd stopped, the link still up) fails
// once the keepalives go unanswered, instead of waiting for the command's end; an idle connection
// whose server answers them stays up.
TEST_F(HostsTest, UnansweredKeepalivesFailACommandUnderWay) {
  if (hosts_->Loopback()) GTEST_SKIP() << "the loopback sshd's sessions run on this machine";
  for (const char* segment : {"a", "b"}) {
    const int h = HostOn(segment);
    if (h == 0) continue;
    SCOPED_TRACE(std::string("segment ") + segment);
    ResetConnectionCacheForTest();
    SSHOption o = Login(h, "root");
    auto e = NewSSH(o, nullptr, {WithKeepalive(milliseconds(500), 4)});
    e->TestConnect(ctx_);
    std::this_thread::sleep_for(seconds(4));
    EXPECT_EQ(e->ExecCommand(ctx_, "echo up").Stdout, "up");

    const std::string mark = "/tmp/zt-stalled-" + util::RandomString(8, 2);
    Undo cleanup([&] {
      OnHost(h, "kill -CONT $(cat " + mark + ".sshd) 2>/dev/null; kill $(cat " + mark +
                    ".pid) 2>/dev/null; rm -f " + mark + "*");
    });
    const std::exception_ptr err = StrikeSessionUnderWay(
        h, *e, mark, "", [&] { OnHost(h, "kill -STOP $(cat " + mark + ".sshd)"); });
    EXPECT_TRUE(IsSSHConnectionLost(err)) << base::ErrorText(err);
    EXPECT_NE(base::ErrorText(err).find("keepalives"), std::string::npos) << base::ErrorText(err);
  }
}

TEST_F(HostsTest, TransfersOf200MBKeepTheirContent) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  SSHOption o = Login(h, "root");
  auto e = NewSSH(o);
  const std::string local = (dir_ / "big.bin").string();
  testing::Shell("head -c 209715200 /dev/urandom > " + local);
  const std::string md5 = file::CalcMD5(local);
  const std::string remote = "/tmp/zt-big-" + util::RandomString(8, 2) + ".bin";
  e->Upload(ctx_, local, remote, {WithShowProgress(true)});
  EXPECT_EQ(e->ExecCommand(ctx_, "md5sum " + remote + " | cut -d' ' -f1").Stdout, md5);
  const std::string back = (dir_ / "back.bin").string();
  e->Download(ctx_, remote, back);
  EXPECT_EQ(file::CalcMD5(back), md5);
  e->ExecCommand(ctx_, "rm -f " + remote);
}

TEST_F(HostsTest, OneConnectionServesTwentyCommandsAndATransfer) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  SSHOption o = Login(h, "root");
  const std::string local = (dir_ / "mid.bin").string();
  testing::Shell("head -c 52428800 /dev/urandom > " + local);
  const std::string md5 = file::CalcMD5(local);
  const std::string remote = "/tmp/zt-mid-" + util::RandomString(8, 2) + ".bin";
  std::vector<std::string> errors(21);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    try {
      NewSSH(o)->Upload(ctx_, local, remote);
    } catch (const std::exception& ex) {
      errors[20] = ex.what();
    }
  });
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      try {
        const auto out =
            NewSSH(o)->ExecCommand(ctx_, "seq 1 " + std::to_string(1000 + i) +
                                             " | tail -1; echo err" + std::to_string(i) + " >&2");
        if (out.Stdout != std::to_string(1000 + i) || out.Stderr != "err" + std::to_string(i)) {
          errors[i] = "mixed output: " + out.Stdout + " / " + out.Stderr;
        }
      } catch (const std::exception& ex) {
        errors[i] = ex.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& err : errors) EXPECT_EQ(err, "");
  auto e = NewSSH(o);
  EXPECT_EQ(e->ExecCommand(ctx_, "md5sum " + remote + " | cut -d' ' -f1").Stdout, md5);
  e->ExecCommand(ctx_, "rm -f " + remote);
}

// Sizes around the write block and the read pipeline, up and down, directly and through the jump
// host: every byte arrives, none is added. From 64 MiB a download is read in 32 MiB pieces by two
// connections.
TEST_F(HostsTest, TransfersKeepTheirContentAroundBlockBoundaries) {
  constexpr size_t kBlock = gorlin::SftpFile::kMaxWrite;
  constexpr size_t kMiB = 1 << 20;
  const size_t sizes[] = {
      0, 1, kBlock - 1, kBlock, kBlock + 1, 40 * kBlock + 1, 64 * kMiB - 1, 96 * kMiB + 1};
  for (const std::string segment : {"a", "b"}) {
    const int h = HostOn(segment);
    if (h == 0) continue;
    SSHOption o = Login(h, "root");
    auto e = NewSSH(o);
    for (const size_t size : sizes) {
      SCOPED_TRACE("host" + std::to_string(h) + ", " + std::to_string(size) + " bytes");
      const std::string local = (dir_ / "up.bin").string();
      const std::string back = (dir_ / "down.bin").string();
      testing::Shell("head -c " + std::to_string(size) + " /dev/urandom > " + local);
      const std::string md5 = file::CalcMD5(local);
      const std::string remote = "/tmp/zt-edge-" + util::RandomString(8, 2) + ".bin";
      e->Upload(ctx_, local, remote);
      EXPECT_EQ(e->ExecCommand(ctx_, "md5sum < " + remote + " | cut -d' ' -f1").Stdout, md5);
      e->Download(ctx_, remote, back);
      EXPECT_EQ(fs::file_size(back), size);
      EXPECT_EQ(file::CalcMD5(back), md5);
      e->ExecCommand(ctx_, "rm -f " + remote);
    }
  }
}

// The second connection of a large download is cut off in the middle: the first one reads what it
// left, and the file arrives whole.
TEST_F(HostsTest, LargeDownloadOutlivesItsSecondConnection) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  SSHOption as_root = Login(h, "root");
  auto root = NewSSH(as_root);
  // A user of its own, so that the newest of its sshd processes is this download's.
  const std::string user = "ztsplit" + util::RandomString(6, 2);
  const std::string pub(base::TrimSpace(testing::Shell("ssh-keygen -y -f " + (*hosts_)["ZT_KEY"])));
  root->ExecCommand(ctx_, "useradd -m " + user + " && d=~" + user +
                              "/.ssh && mkdir -p $d && echo " + util::ShellQuote(pub) +
                              " > $d/authorized_keys && chown -R " + user + " $d && chmod 700 $d");
  const std::string remote = "/tmp/zt-split-" + user + ".bin";
  root->ExecCommand(ctx_, "head -c 64M /dev/urandom > " + remote + " && truncate -s 1G " + remote +
                              " && chmod 644 " + remote);
  const std::string md5 = root->ExecCommand(ctx_, "md5sum < " + remote + " | cut -d' ' -f1").Stdout;
  SSHOption as_user = Login(h, user);
  auto e = NewSSH(as_user);
  e->TestConnect(ctx_);
  // A connection's process as the user, named "@notty" once it has a session; its children
  // carry its name until they exec, so the second connection's is the other one that is not the
  // first one's child.
  const std::string pattern = util::ShellQuote("^sshd[^ ]*: " + user + "(@notty)?$");
  // sshd starts it just after the login that the client already saw through.
  const std::string first = root->ExecCommand(ctx_, "for i in $(seq 200); do pgrep -f " + pattern +
                                                        " && break; sleep 0.05; done")
                                .Stdout;
  ASSERT_FALSE(first.empty());
  const std::string back = (dir_ / "split.bin").string();
  std::string err = "not run";
  std::thread download([&] { err = ErrorOf([&] { e->Download(ctx_, remote, back); }); });
  const auto killed = root->ExecCommand(
      ctx_, "for i in $(seq 400); do spare=$(for p in $(pgrep -f " + pattern +
                "); do [ $p != " + first + " ] && [ $(ps -o ppid= -p $p) != " + first +
                " ] && echo $p; done | head -1); [ -n \"$spare\" ] && break; sleep 0.05; done; "
                "sleep 0.3; kill $spare && echo killed");
  download.join();
  EXPECT_EQ(killed.Stdout, "killed");
  EXPECT_EQ(err, "");
  EXPECT_EQ(fs::file_size(back), 1u << 30);
  EXPECT_EQ(file::CalcMD5(back), md5);
  root->ExecCommand(ctx_, "rm -f " + remote + "; pkill -u " + user + "; sleep 0.2; userdel -r " +
                              user + " 2>/dev/null; true");
}

// A transfer cancelled while its bar runs ends with the context's error and takes its bar down
// (the pool then gives the console back).
TEST_F(HostsTest, CancelledTransferReturnsTheContextErrorAndFinishesItsBar) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  SSHOption o = Login(h, "root");
  auto e = NewSSH(o);
  const std::string big = "/tmp/zt-cancel-" + util::RandomString(8, 2) + ".bin";
  e->ExecCommand(ctx_, "truncate -s 256M " + big);
  const std::string local = (dir_ / "big.bin").string();
  testing::Shell("truncate -s 256M " + local);
  testing::PtyPair pty(100, 24);
  progressbar::SetConsoleFdForTest(pty.slave());
  struct Restore {
    ~Restore() {
      progressbar::ResetForTest();
      progressbar::SetConsoleFdForTest(-1);
    }
  } restore;
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "upload" : "download");
    pty.ClearOutput();
    auto [ctx, cancel] = base::WithCancel(ctx_);
    std::atomic<bool> done{false};
    std::string err;
    std::thread transfer([&, ctx = ctx] {
      err = ErrorOf([&] {
        if (up) {
          e->Upload(ctx, local, big + ".up", {WithShowProgress(true)});
        } else {
          e->Download(ctx, big, (dir_ / "back.bin").string(), {WithShowProgress(true)});
        }
      });
      done = true;
    });
    // Cancelled once at least a MiB has gone.
    const std::string out = pty.ReadUntil(" MiB / 256.00 MiB", 0, 60000);
    cancel();
    while (!done) pty.Drain(50);
    transfer.join();
    EXPECT_NE(out.find(" MiB / 256.00 MiB"), std::string::npos) << out;
    EXPECT_EQ(err, "context canceled");
    EXPECT_TRUE(pty.Drain().ends_with("\x1b[?7h")) << pty.Output();
  }
  e->ExecCommand(ctx_, "rm -f " + big + " " + big + ".up");
}

// Many short jump-host downloads, each on a new connection, cancelled at varying points or cut off
// by closing the connection under them; the sanitizers watch the teardown of the bridge.
TEST_F(HostsTest, JumpHostDownloadsAndCancellationsUnderStress) {
  const int h = HostOn("b");
  if (h == 0) GTEST_SKIP() << "no host behind the jump host (hosts up 3 or more)";
  SSHOption o = Login(h, "root");
  const std::string remote = "/tmp/zt-stress-" + util::RandomString(8, 2) + ".bin";
  NewSSH(o)->ExecCommand(ctx_, "head -c 3000000 /dev/urandom > " + remote);
  const std::string md5 =
      NewSSH(o)->ExecCommand(ctx_, "md5sum < " + remote + " | cut -d' ' -f1").Stdout;
  const std::string local = (dir_ / "stress.bin").string();
  int completed = 0, cancelled = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ResetConnectionCacheForTest();
    auto e = NewSSH(o);
    auto [ctx, cancel] = base::WithCancel(ctx_);
    std::thread stopper;
    if (round % 3 == 1) {
      stopper = std::thread([cancel = cancel, round] {
        std::this_thread::sleep_for(milliseconds(10 * (round % 7)));
        cancel();
      });
    } else if (round % 3 == 2) {
      e->TestConnect(ctx_);
      stopper = std::thread([round] {
        std::this_thread::sleep_for(milliseconds(5 * (round % 5)));
        ResetConnectionCacheForTest();
      });
    }
    const std::string err = ErrorOf([&] { e->Download(ctx, remote, local); });
    if (stopper.joinable()) stopper.join();
    if (err.empty()) {
      ++completed;
      EXPECT_EQ(file::CalcMD5(local), md5);
    } else if (round % 3 == 1) {
      ++cancelled;
      EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
    } else {
      EXPECT_EQ(round % 3, 2) << err;
    }
    cancel();
  }
  EXPECT_GE(completed, 10);
  ResetConnectionCacheForTest();
  NewSSH(o)->ExecCommand(ctx_, "rm -f " + remote);
}

// A program that leaves its jump-host connection open exits cleanly: the bridge and pumps stop
// before OpenSSL's exit handler frees what they use.
TEST_F(HostsTest, ExitWithAnOpenJumpHostConnection) {
  const int h = HostOn("b");
  if (h == 0) GTEST_SKIP() << "no host behind the jump host (hosts up 3 or more)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SSHOption o = Login(h, "root");
  const std::string remote = "/tmp/zt-exit.bin";
  NewSSH(o)->ExecCommand(ctx_, "head -c 4000000 /dev/urandom > " + remote);
  const std::string local = (dir_ / "exit.bin").string();
  // A sanitizer report at exit would meet the leak check there and hang: the child runs without it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (saved + ":detect_leaks=0").c_str(), 1);
  struct Restore {
    const std::string& saved;
    ~Restore() { setenv("ASAN_OPTIONS", saved.c_str(), 1); }
  } restore{saved};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EXIT(
        {
          NewSSH(o)->Download(ctx_, remote, local);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "run " << i;
  }
  NewSSH(o)->ExecCommand(ctx_, "rm -f " + remote);
}

// Last: it gives a host new keys.
TEST_F(HostsTest, ZHostKeyFirstContactAndChangedKey) {
  const int h = HostOn("a");
  if (h == 0) GTEST_SKIP() << "no second host";
  if (hosts_->Loopback()) GTEST_SKIP() << "only test hosts get new keys";
  SSHOption o = Login(h, "root");
  NewSSH(o)->TestConnect(ctx_);
  const std::string known = file::ReadContent((dir_ / "known_hosts").string());
  EXPECT_EQ(known.rfind(o.Host + " ", 0), 0u) << known;
  ASSERT_EQ(testing::TestHosts::Harness("rekey host" + std::to_string(h)), 0);
  ResetConnectionCacheForTest();
  const std::string err = ErrorOf([&] { NewSSH(o)->TestConnect(ctx_); });
  EXPECT_NE(err.find("host key verification failed: " + o.Host + " offered"), std::string::npos)
      << err;
  EXPECT_NE(err.find("ssh-keygen -f '" + (dir_ / "known_hosts").string() + "' -R '" + o.Host + "'"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace zuvak::executor
