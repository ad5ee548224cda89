// Uploads on the test hosts against a server that stopped answering (its processes stopped with
// SIGSTOP): how they end, and what the target file shows meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/strings.h"
#include "core/cleaner.h"
#include "core/util.h"
#include "remote/executor/ssh.h"
#include "remote/gorlin/client.h"
#include "remote/gorlin/known_hosts.h"
#include "remote/gorlin/sftp.h"
#include "sshd.h"
#include "support/error_text.h"

namespace zuvak::executor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using zuvak::testing::ErrorOf;

class TransferHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = testing::TestHosts::Get(&reason_);
    if (hosts_ == nullptr) ZT_NO_SSH(reason_);
    if (hosts_->Loopback()) GTEST_SKIP() << "stops server processes: test hosts only";
    for (int i = 2; i <= std::stoi((*hosts_)["ZT_COUNT"]); ++i) {
      if ((*hosts_)["ZT_HOST" + std::to_string(i) + "_SEGMENT"] == "a") host_ = i;
    }
    if (host_ == 0) GTEST_SKIP() << "no second host";
    char tmpl[] = "/tmp/zuvak-xfer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetKnownHostsPath((dir_ / "known_hosts").string());
    ResetConnectionCacheForTest();
    user_ = (*hosts_)["ZT_NOSUDO_USER"];
    SSHOption root = Login("root");
    root_ = NewSSH(root);
    remote_dir_ = "/tmp/zt-xfer-" + util::RandomString(8, 2);
    root_->ExecCommand(ctx_,
                       "mkdir -m 755 " + remote_dir_ + " && chown " + user_ + " " + remote_dir_);
  }
  void TearDown() override {
    if (root_ == nullptr) return;
    // Whatever a test stopped goes on, so that nothing of it outlives the test.
    Signal("CONT", "");
    root_->ExecCommand(ctx_, "rm -rf " + remote_dir_);
    ResetConnectionCacheForTest();
    SetKnownHostsPath("");
    cleaner::ResetForTest();
    fs::remove_all(dir_);
  }

  SSHOption Login(const std::string& user) const {
    SSHOption o;
    o.Host = hosts_->HostAddr(host_);
    o.Port = hosts_->HostPort(host_);
    o.User = user;
    o.KeyFile = (*hosts_)["ZT_KEY"];
    o.ConnTimeout = seconds(20);
    return o;
  }
  // Sends `sig` to the test user's processes named by the pkill arguments (all of them when
  // empty); "ok" when one was there.
  std::string Signal(const std::string& sig, const std::string& which) {
    return root_
        ->ExecCommand(ctx_, "pkill -" + sig + " -u " + user_ + " " + which + " && echo ok; true")
        .Stdout;
  }
  // Waits until a file in the remote directory holds more than `bytes`.
  void AwaitGrowth(const std::string& bytes) {
    for (int i = 0; i < 600; ++i) {
      if (root_
              ->ExecCommand(ctx_, "find " + remote_dir_ + " -type f -size +" + bytes +
                                      "c | grep -q . && echo yes; true")
              .Stdout == "yes") {
        return;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    FAIL() << "the upload never grew a file past " << bytes << " bytes";
  }
  // Name, mode and size of each file in the remote directory, and the target's content when short.
  std::string Listing(const std::string& target) {
    return root_
        ->ExecCommand(ctx_,
                      "cd " + remote_dir_ + " && stat -c '%n %a %U %s' .[!.]* * 2>/dev/null; " +
                          "[ $(stat -c %s " + target + ") -lt 100 ] && cat " + target + "; true")
        .Stdout;
  }
  // Runs `fn` on a thread and waits up to a minute for it; one that hangs is let go by continuing
  // the stopped processes, so that the test fails instead of hanging.
  std::string EndsWithin(const std::function<void()>& before_wait,
                         const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::string err = "did not end";
    std::thread t([&] {
      err = ErrorOf(fn);
      done = true;
    });
    before_wait();
    for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(milliseconds(50));
    const bool hung = !done;
    if (hung) Signal("CONT", "");
    t.join();
    return hung ? "hung, then: " + err : err;
  }

  std::string reason_;
  const testing::TestHosts* hosts_ = nullptr;
  int host_ = 0;
  std::string user_;
  std::shared_ptr<Executor> root_;
  std::string remote_dir_;
  fs::path dir_;
  base::Context ctx_;
};

// Once the session's sshd stops, the server's window shuts on a request half sent: the wait for it
// ends with the caller's context, or by itself after the stall limit. The connection serves on
// once the server does.
TEST_F(TransferHostsTest, UploadToAStoppedServerEndsOnCancelAndAfterTheStallLimit) {
  gorlin::Config cfg;
  cfg.User = user_;
  cfg.Host = hosts_->HostAddr(host_);
  cfg.Port = static_cast<unsigned>(hosts_->HostPort(host_));
  cfg.KeyPath = (*hosts_)["ZT_KEY"];
  cfg.Timeout = seconds(20);
  cfg.StallLimit = seconds(2);
  cfg.Callback = gorlin::KnownHostsCallback((dir_ / "known_hosts").string(), nullptr);
  const std::string remote = remote_dir_ + "/stalled.bin";
  // More than the 2 MiB window of a session channel.
  const std::string data(8 << 20, 'z');
  const std::string session = "-f '^sshd[^ ]*: " + user_ + "@notty'";
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "stalled");
    auto client = gorlin::Dial("tcp", cfg);
    auto sftp = client->NewSftp();
    auto file = sftp->Create(remote);
    ASSERT_EQ(Signal("STOP", session), "ok");
    auto [ctx, cancel] = base::WithCancel(ctx_);
    const std::string err = EndsWithin(
        [&, cancel = cancel] {
          if (!cancelled) return;
          std::this_thread::sleep_for(milliseconds(500));
          cancel();
        },
        [&] {
          file->Write(data, ctx);
          file->Close();
        });
    EXPECT_EQ(err, cancelled ? "context canceled"
                             : "sftp: write " + remote + ": no answer from the server");
    file.reset();
    sftp.reset();
    Signal("CONT", session);
    EXPECT_EQ(ErrorOf([&] { client->Run("true"); }), "");
  }
}

// A file replaced by an upload shows its old content under its old mode until the new one is
// complete: the new content is only ever readable under the mode the upload gives it. A cancelled
// upload leaves the old file and nothing beside it.
TEST_F(TransferHostsTest, ReplacedFileKeepsItsContentAndModeUntilTheUploadIsComplete) {
  const std::string target = remote_dir_ + "/secret.conf";
  root_->ExecCommand(ctx_, "echo old > " + target + " && chmod 644 " + target + " && chown " +
                               user_ + " " + target);
  const std::string old = Listing("secret.conf");
  ASSERT_EQ(old, "secret.conf 644 " + user_ + " 4\nold");
  const std::string local = (dir_ / "secret.bin").string();
  testing::Shell("head -c 67108864 /dev/urandom > " + local);
  SSHOption as_user = Login(user_);
  auto e = NewSSH(as_user);
  e->TestConnect(ctx_);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::string during;
  const std::string err = EndsWithin(
      [&, cancel = cancel] {
        AwaitGrowth("1048576");
        EXPECT_EQ(Signal("STOP", "-x sftp-server"), "ok");
        during = Listing("secret.conf");
        cancel();
      },
      [&] { e->Upload(ctx, local, target, {WithMode("600")}); });
  EXPECT_EQ(err, "context canceled");
  Signal("CONT", "-x sftp-server");
  // The old file whole and as it was; the new content only in a file of mode 600.
  EXPECT_NE(during.find("secret.conf 644 " + user_ + " 4\n"), std::string::npos) << during;
  EXPECT_TRUE(during.ends_with("\nold")) << during;
  for (const auto& line : base::Split(during, "\n")) {
    if (line.empty() || line == "old" || line.starts_with("secret.conf ")) continue;
    EXPECT_NE(line.find(" 600 " + user_ + " "), std::string::npos) << line;
  }
  EXPECT_EQ(Listing("secret.conf"), old);

  e->Upload(ctx_, local, target, {WithMode("600")});
  EXPECT_EQ(Listing("secret.conf"), "secret.conf 600 " + user_ + " 67108864");
  // Root replacing the user's file hands the user the new one.
  root_->Upload(ctx_, local, target, {WithMode("640")});
  EXPECT_EQ(Listing("secret.conf"), "secret.conf 640 " + user_ + " 67108864");
}

}  // namespace
}  // namespace zuvak::executor
