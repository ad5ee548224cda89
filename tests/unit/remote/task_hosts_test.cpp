// File, directory and scheduler tasks on a test host, as root and as the password-less sudo
// user: a chain that runs and rolls back leaves the host as a state listing saw it before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "core/cleaner.h"
#include "remote/executor/ssh.h"
#include "remote/task/chain.h"
#include "remote/task/user_tasks.h"
#include "sshd.h"
#include "support/recording_logger.h"

namespace zuvak::task {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLogger;

class TaskHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = testing::TestHosts::Get(&reason_);
    if (hosts_ == nullptr) ZT_NO_SSH(reason_);
    // The tasks change system files: never on this machine's loopback sshd.
    if (hosts_->Loopback()) {
      hosts_ = nullptr;
      GTEST_SKIP() << "containers cannot start here";
    }
    char tmpl[] = "/tmp/zuvak-tasks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    executor::SetKnownHostsPath((dir_ / "known_hosts").string());
    executor::ResetConnectionCacheForTest();
  }
  void TearDown() override {
    if (hosts_ == nullptr) return;
    executor::ResetConnectionCacheForTest();
    executor::SetKnownHostsPath("");
    cleaner::ResetForTest();
    fs::remove_all(dir_);
  }
  std::shared_ptr<executor::Executor> Login(const std::string& user) {
    executor::SSHOption& o = logins_[user];
    o.Host = hosts_->HostAddr(2);
    o.User = user;
    o.KeyFile = (*hosts_)["ZT_KEY"];
    o.ConnTimeout = std::chrono::seconds(20);
    return executor::NewSSH(o);
  }

  std::string reason_;
  const testing::TestHosts* hosts_ = nullptr;
  fs::path dir_;
  std::map<std::string, executor::SSHOption> logins_;
};

TEST_F(TaskHostsTest, RollbackLeavesTheHostAsBefore) {
  auto ctx = base::Context::Background();
  auto root = Login("root");
  const std::string d = "/var/tmp/zt-tasks";
  // What the tasks touch: the work directory, the user's crontab and the allow list.
  auto state = [&](const std::string& user) {
    return root
        ->ExecCommand(ctx, "cd " + d + " && find . -printf '%p %m %u\\n' | sort && md5sum conf; " +
                               "crontab -l -u " + user + " 2>&1; cat /etc/cron.allow")
        .Stdout;
  };
  // The allow list is the host's own: put it back whatever happens.
  root->ExecCommand(ctx, "cp -p /etc/cron.allow /etc/cron.allow.zt 2>/dev/null; true");
  struct Restore {
    std::shared_ptr<executor::Executor> root;
    std::string sudoer;
    ~Restore() {
      root->ExecCommand(
          base::Context::Background(),
          "if [ -f /etc/cron.allow.zt ]; then mv -f /etc/cron.allow.zt "
          "/etc/cron.allow; else rm -f /etc/cron.allow; fi; rm -rf /var/tmp/zt-tasks; "
          "crontab -r -u root; crontab -r -u " +
              sudoer + "; true");
    }
  } restore{root, (*hosts_)["ZT_SUDO_NOPASS_USER"]};

  for (const std::string& user : {std::string("root"), (*hosts_)["ZT_SUDO_NOPASS_USER"]}) {
    SCOPED_TRACE(user);
    auto exec = Login(user);
    // A package adding lib64 and .hidden beside an existing lib; a file to write over; a crontab
    // line of its own; an allow list with a pre-existing entry and without the user.
    root->ExecCommand(
        ctx, "rm -rf " + d + " /etc/cron.allow && mkdir -p " + d + "/app/lib " + d + "/pkg/lib " +
                 d + "/pkg/lib64 && cd " + d +
                 " && touch app/lib/z pkg/lib/y pkg/lib64/x pkg/.hidden && " +
                 "tar -C pkg -cf pkg.tar lib lib64 .hidden && rm -rf pkg && echo old > conf && " +
                 "chmod 640 conf && chown -R " + user + ": " + d +
                 " && (echo '0 0 * * * true') | crontab -u " + user + " - && " +
                 "printf 'zt_pre\\n' > /etc/cron.allow");
    // cron refuses the user: setting a job only warns.
    if (user != "root") {
      auto lg = std::make_shared<RecordingLogger>();
      auto refused = NewChain("cron", exec, {WithLogger(lg)});
      refused->SetCron("mon", "* * * * * true", user);
      refused->Run(ctx);
      EXPECT_EQ(lg->Count("is not allowed to use crontab"), 1);
    }
    const std::string before = state(user);
    auto c = NewChain("setup", exec, {WithLogger(std::make_shared<RecordingLogger>())});
    c->SetCronAllow(root, "zt_pre")
        .SetCronAllow(root, user)
        .Mkdir(user, "750", {d + "/new/a/b", d + "/app"})
        .Touch(user, d + "/t", "600")
        .Write("new\n", d + "/conf", user, "600", false)
        .Write("x", d + "/fresh", "", "", false)
        .Copy(user, d + "/conf", d + "/copy", false, false)
        .Untar(d + "/pkg.tar", d + "/app")
        .SetCron("mon", "*/1 * * * * echo \"$HOME\" > /dev/null", user);
    c->Run(ctx);
    const std::string during = state(user);
    for (const char* added : {"./app/lib64 ", "./app/.hidden ", "./new/a/b 750", "./t 600",
                              "./copy ", "./fresh ", "*/1 * * * * echo \"$HOME\""}) {
      EXPECT_NE(during.find(added), std::string::npos) << added << " in\n" << during;
    }
    EXPECT_NE(during.find(user == "root" ? "zt_pre\nroot" : "zt_pre\n" + user), std::string::npos);
    c->Rollback();
    EXPECT_EQ(state(user), before);
  }
}

// Two users' chains at once on one host: each adds its user, limits and cron.allow entry and rolls
// back; the user logs in with the password that never was in a command line; "omm2"'s limits
// survive "omm"'s; removals of both users' lines at the same time leave the files as before.
TEST_F(TaskHostsTest, UsersAndLimitsOfTwoChainsAtOnce) {
  auto ctx = base::Context::Background();
  auto root = Login("root");
  root->ExecCommand(ctx, "cp -p /etc/cron.allow /etc/cron.allow.zt 2>/dev/null; true");
  struct Restore {
    std::shared_ptr<executor::Executor> root;
    ~Restore() {
      root->ExecCommand(base::Context::Background(),
                        "if [ -f /etc/cron.allow.zt ]; then mv -f /etc/cron.allow.zt "
                        "/etc/cron.allow; else rm -f /etc/cron.allow; fi");
    }
  } restore{root};
  root->ExecCommand(ctx, "printf 'zt_pre\\n' > /etc/cron.allow");
  auto state = [&] {
    return root
        ->ExecCommand(ctx,
                      "cat /etc/security/limits.conf; ls /etc/sudoers.d; "
                      "getent passwd ztomm ztomm2; getent group ztomm ztomm2; "
                      "echo allow:; cat /etc/cron.allow; true")
        .Stdout;
  };
  const std::string before = state();
  auto lg = std::make_shared<RecordingLogger>();
  std::vector<std::unique_ptr<Chain>> chains;
  for (const std::string& user : {std::string("ztomm"), std::string("ztomm2")}) {
    chains.push_back(NewChain("create_user", Login("root"), {WithLogger(lg)}));
    chains.back()
        ->AddUser(user, "", user == "ztomm" ? "pa ss'$1" : "", true)
        .SetUlimits(MakeUlimitsForms(user, false))
        .SetCronAllow(root, user);
  }
  std::thread other([&] { chains[1]->Run(ctx); });
  chains[0]->Run(ctx);
  other.join();
  const std::string during = state();
  EXPECT_EQ(lg->Count("pa ss"), 0);
  for (const char* line : {"ztomm\thard\tnofile\t1000000  # zuvak added",
                           "ztomm2\tsoft\tas\tunlimited  # zuvak added", "ztomm2\n"}) {
    EXPECT_NE(during.find(line), std::string::npos) << line << " in\n" << during;
  }
  // Both entries after the one that was there, in either order.
  auto allow = base::Split(during.substr(during.find("allow:")), "\n");
  ASSERT_EQ(allow.size(), 4u) << during;
  std::sort(allow.begin() + 2, allow.end());
  EXPECT_EQ(allow, (std::vector<std::string>{"allow:", "zt_pre", "ztomm", "ztomm2"}));
  executor::SSHOption by_password;
  by_password.Host = hosts_->HostAddr(2);
  by_password.User = "ztomm";
  by_password.Password = "pa ss'$1";
  by_password.KeyFile = "/nonexistent/key";
  by_password.ConnTimeout = std::chrono::seconds(20);
  EXPECT_EQ(executor::NewSSH(by_password, nullptr, {executor::WithFixConnection(false)})
                ->ExecCommand(ctx, "sudo -n true && whoami")
                .Stdout,
            "ztomm");

  // The first chain's rollback leaves the second user's limits.
  chains[0]->Rollback();
  const std::string half = state();
  EXPECT_EQ(half.find("ztomm\t"), std::string::npos) << half;
  EXPECT_NE(half.find("ztomm2\thard\tas\tunlimited  # zuvak added"), std::string::npos) << half;
  EXPECT_EQ(half.substr(half.find("allow:")), "allow:\nzt_pre\nztomm2") << half;
  // The second rollback and a removal of the first user's lines edit both files at once.
  auto removal = NewChain("uninstall", Login("root"), {WithLogger(lg)});
  removal->RmUlimits("ztomm").RmCronAllow("ztomm");
  std::thread undo([&] { chains[1]->Rollback(); });
  removal->Run(ctx);
  undo.join();
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace zuvak::task
