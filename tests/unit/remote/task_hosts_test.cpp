// File, directory, user and scheduler tasks on a test host, as root and as the password-less sudo
// user: a chain that runs and rolls back, or a task that fails half-way, leaves the host as a
// state listing saw it before; shared files keep the lines of every run that edits them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/cleaner.h"
#include "remote/executor/ssh.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"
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

// A file written for another user, by root or by a sudo login, into that user's directory: a link
// the user planted at the file is replaced (and put back by the rollback), and one planted at a
// directory on the way is not followed into root's files: nothing of root's changes.
TEST_F(TaskHostsTest, WriteForAnotherUserFollowsNoLinkTheUserPlanted) {
  auto ctx = base::Context::Background();
  auto root = Login("root");
  const std::string d = "/var/tmp/zt-links";
  const std::string victim = "/var/tmp/zt-victim";
  struct Restore {
    std::shared_ptr<executor::Executor> root;
    ~Restore() {
      root->ExecCommand(base::Context::Background(),
                        "rm -rf /var/tmp/zt-links /var/tmp/zt-victim; find /tmp -maxdepth 1 -user "
                        "ztlink -exec rm -rf {} +; userdel -rf ztlink; true");
    }
  } restore{root};
  root->ExecCommand(ctx, "id ztlink >/dev/null 2>&1 || useradd -m ztlink");
  const auto roots = [&] {
    return root
        ->ExecCommand(ctx,
                      "cd " + victim + " && find . -printf '%p %m %u %l\\n' | sort && md5sum *")
        .Stdout;
  };
  for (const std::string& login : {std::string("root"), (*hosts_)["ZT_SUDO_NOPASS_USER"]}) {
    SCOPED_TRACE(login);
    root->ExecCommand(ctx, "rm -rf " + d + " " + victim + " && mkdir -p " + victim +
                               " && echo secret > " + victim + "/conf && chmod 644 " + victim +
                               "/conf && mkdir -m 755 " + d + " && ln -s " + victim + "/conf " + d +
                               "/conf && ln -s " + victim + " " + d + "/sub && chown -h " +
                               "ztlink: " + d + " " + d + "/conf " + d + "/sub");
    const std::string before = roots();
    auto exec = Login(login);
    auto into_link = NewChain("t", exec, {WithLogger(std::make_shared<RecordingLogger>())});
    into_link->Write("new\n", d + "/sub/conf", "ztlink", "600", false);
    EXPECT_THROW(into_link->Run(ctx), std::exception);
    EXPECT_EQ(roots(), before);

    auto over_link = NewChain("t", exec, {WithLogger(std::make_shared<RecordingLogger>())});
    over_link->Write("new\n", d + "/conf", "ztlink", "600", false);
    over_link->Run(ctx);
    EXPECT_EQ(root->ExecCommand(ctx, "cd " + d + " && stat -c '%F %a %U' conf && cat conf").Stdout,
              "regular file 600 ztlink\nnew");
    EXPECT_EQ(roots(), before);
    over_link->Rollback();
    EXPECT_EQ(root->ExecCommand(ctx, "readlink " + d + "/conf").Stdout, victim + "/conf");
    EXPECT_EQ(roots(), before);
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

// An existing user keeps its password and outlives the rollback; a user made half-way goes again
// with its group, before the failure reaches the caller.
TEST_F(TaskHostsTest, AddUserUndoesOnlyWhatItMade) {
  auto ctx = base::Context::Background();
  auto root = Login("root");
  struct Restore {
    std::shared_ptr<executor::Executor> root;
    ~Restore() {
      root->ExecCommand(base::Context::Background(),
                        "for u in ztkeep ztnew; do userdel -rf $u; done; for g in ztkeep ztnewgrp "
                        "ztbadgrp; do groupdel $g; done 2>/dev/null; true");
    }
  } restore{root};
  root->ExecCommand(ctx, "useradd -m ztkeep && echo 'ztkeep:old pw' | chpasswd");
  const auto accounts = [&] {
    return root
        ->ExecCommand(ctx,
                      "getent passwd | grep '^zt'; getent group | grep '^zt'; getent shadow "
                      "ztkeep; ls /home /etc/sudoers.d; true")
        .Stdout;
  };
  const std::string before = accounts();
  auto lg = std::make_shared<RecordingLogger>();
  auto kept = NewChain("create_user", root, {WithLogger(lg)});
  kept->AddUser("ztkeep", "", "new pw", true);
  kept->Run(ctx);
  EXPECT_EQ(accounts(), before);
  kept->Rollback();
  EXPECT_EQ(accounts(), before);

  // chpasswd refuses a line without a password after the user was made; useradd refuses the
  // name after its group was made.
  struct Case {
    const char* user;
    const char* group;
    const char* password;
  } cases[] = {{"ztnew", "ztnewgrp", "pw\nno colon"}, {"zt:bad", "ztbadgrp", "pw"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    auto chain = NewChain("create_user", root, {WithLogger(lg)});
    chain->AddUser(tc.user, tc.group, tc.password, false);
    EXPECT_THROW(chain->Run(ctx), std::exception);
    EXPECT_EQ(accounts(), before);
  }
}

// A directory task or an extraction that fails half-way removes what it made, and only that.
TEST_F(TaskHostsTest, FailedMkdirAndUntarLeaveNothing) {
  auto ctx = base::Context::Background();
  auto root = Login("root");
  const std::string d = "/var/tmp/zt-partial";
  struct Restore {
    std::shared_ptr<executor::Executor> root;
    ~Restore() { root->ExecCommand(base::Context::Background(), "rm -rf /var/tmp/zt-partial"); }
  } restore{root};
  // A tarball cut inside its last member: tar writes the first ones, then fails.
  root->ExecCommand(
      ctx, "rm -rf " + d + " && mkdir -p " + d + "/app " + d + "/empty " + d + "/src/sub && cd " +
               d + " && echo keep > app/old && touch file && echo a > src/a && echo s > " +
               "src/sub/s && head -c 300000 /dev/urandom > src/big && tar -C src -cf t.tar a " +
               "sub big && rm -rf src && truncate -s 150000 t.tar");
  const auto state = [&] {
    return root->ExecCommand(ctx, "cd " + d + " && find . -printf '%p %m %u\\n' | sort").Stdout;
  };
  const std::string before = state();
  UntarOption into_empty;
  into_empty.CheckEmpty = true;
  struct Case {
    const char* name;
    std::function<void(Chain&)> build;
  } cases[] = {
      {"a later directory fails",
       [&](Chain& c) {
         c.Mkdir("root", "750", {d + "/new/a", d + "/file/b"});
       }},
      {"chown fails", [&](Chain& c) { c.Mkdir("ztnobody", "750", {d + "/new/a"}); }},
      {"tar fails", [&](Chain& c) { c.Untar(d + "/t.tar", d + "/app"); }},
      {"tar fails in an empty directory",
       [&](Chain& c) { c.Untar(d + "/t.tar", d + "/empty", &into_empty); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto chain = NewChain("t", root, {WithLogger(std::make_shared<RecordingLogger>())});
    tc.build(*chain);
    EXPECT_THROW(chain->Run(ctx), std::exception);
    EXPECT_EQ(state(), before);
  }
}

// Edits that cannot read what they edit leave it: a grep that fails on the allow list, a crontab
// that cannot be listed.
TEST_F(TaskHostsTest, EditsKeepWhatTheyCannotRead) {
  auto ctx = base::Context::Background();
  auto root = Login("root");
  const std::string user = (*hosts_)["ZT_SUDO_NOPASS_USER"];
  const std::string spool = "/var/spool/cron/crontabs/" + user;
  root->ExecCommand(ctx, "cp -p /etc/cron.allow /etc/cron.allow.zt 2>/dev/null; true");
  struct Restore {
    std::shared_ptr<executor::Executor> root;
    std::string user;
    ~Restore() {
      root->ExecCommand(base::Context::Background(),
                        "rm -f /usr/local/sbin/grep; if [ -f /etc/cron.allow.zt ]; then mv -f "
                        "/etc/cron.allow.zt /etc/cron.allow; else rm -f /etc/cron.allow; fi; "
                        "crontab -r -u " +
                            user + "; true");
    }
  } restore{root, user};

  // grep fails reading the list, as on an I/O error: the list stays whole.
  root->ExecCommand(
      ctx,
      "printf 'zt_pre\\nztgone\\n' > /etc/cron.allow && printf '#!/bin/sh\\ncase \"$*\" in "
      "*cron.allow*) echo \"grep: read error\" >&2; exit 2;; esac\\nexec /usr/bin/grep \"$@\"\\n' "
      "> /usr/local/sbin/grep && chmod 755 /usr/local/sbin/grep");
  auto removal = NewChain("uninstall", root, {WithLogger(std::make_shared<RecordingLogger>())});
  removal->RmCronAllow("ztgone");
  EXPECT_THROW(removal->Run(ctx), std::exception);
  root->ExecCommand(ctx, "rm -f /usr/local/sbin/grep");
  EXPECT_EQ(root->ExecCommand(ctx, "cat /etc/cron.allow").Stdout, "zt_pre\nztgone");

  // The user's crontab cannot be read (its file lost its mode): adding a line fails, and neither
  // it nor the rollback of one replaces the crontab.
  const auto crontab = [&] {
    root->ExecCommand(ctx, "chmod 600 " + spool);
    return root->ExecCommand(ctx, "crontab -l -u " + user).Stdout;
  };
  root->ExecCommand(ctx, "echo " + user +
                             " >> /etc/cron.allow && echo '0 0 * * * true # zt-keep' "
                             "| crontab -u " +
                             user + " -");
  auto exec = Login(user);
  auto lg = std::make_shared<RecordingLogger>();
  auto unreadable = NewChain("cron", exec, {WithLogger(lg)});
  unreadable->SetCron("zt", "* * * * * true # zt-new", user);
  root->ExecCommand(ctx, "chmod 000 " + spool);
  EXPECT_THROW(unreadable->Run(ctx), std::exception);
  EXPECT_EQ(crontab(), "0 0 * * * true # zt-keep");

  auto added = NewChain("cron", exec, {WithLogger(lg)});
  added->SetCron("zt", "* * * * * true # zt-new", user);
  added->Run(ctx);
  root->ExecCommand(ctx, "chmod 000 " + spool);
  EXPECT_THROW(added->Rollback(), std::exception);
  EXPECT_EQ(crontab(), "0 0 * * * true # zt-keep\n* * * * * true # zt-new");
}

// Another run edits the limits file or the allow list on the same host, slowly, under the host's
// lock: an edit of this run waits for it, and both runs' lines stay.
TEST_F(TaskHostsTest, EditsOfTwoRunsOnOneHostKeepBothLines) {
  auto ctx = base::Context::Background();
  auto root = Login("root");
  // The other run logs in as another user, over a connection of its own.
  auto other = Login((*hosts_)["ZT_SUDO_NOPASS_USER"]);
  struct Case {
    std::string file;
    std::string other_line;
    std::function<void(Chain&)> build;
    std::string line;
  } cases[] = {
      {"/etc/security/limits.conf", "# zt-other-run",
       [](Chain& c) { c.SetUlimits(MakeUlimitsForms("ztrun", false)); },
       "ztrun\tsoft\tnofile\t1000000  # zuvak added"},
      {"/etc/cron.allow", "ztother", [&](Chain& c) { c.SetCronAllow(root, "ztrun"); }, "ztrun"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    const std::string file = tc.file;
    // The file as it was, or that there was none.
    root->ExecCommand(ctx, "rm -f /tmp/zt-held; if [ -e " + file + " ]; then cp -p " + file + " " +
                               file + ".zt; fi; touch " + file);
    struct Restore {
      std::shared_ptr<executor::Executor> root;
      std::string file;
      ~Restore() {
        root->ExecCommand(base::Context::Background(),
                          "if [ -e " + file + ".zt ]; then mv -f " + file + ".zt " + file +
                              "; else rm -f " + file + "; fi; rm -f /tmp/zt-held /tmp/zt-other");
      }
    } restore{root, file};
    std::thread slow([&] {
      other->ExecCommand(ctx,
                         "{ flock 9 && cp " + file +
                             " /tmp/zt-other && touch /tmp/zt-held && sleep 3 && echo '" +
                             tc.other_line + "' >> /tmp/zt-other && cat /tmp/zt-other > " + file +
                             "; } 9< " + base::path::Dir(file),
                         {executor::WithSudo(true)});
    });
    for (int i = 0; i < 100; ++i) {
      if (root->ExecCommand(ctx, "test -f /tmp/zt-held && echo held || true").Stdout == "held") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto chain = NewChain("t", root, {WithLogger(std::make_shared<RecordingLogger>())});
    tc.build(*chain);
    chain->Run(ctx);
    slow.join();
    const std::string text = root->ExecCommand(ctx, "cat " + file).Stdout;
    EXPECT_NE(text.find(tc.other_line), std::string::npos) << text;
    EXPECT_NE(text.find(tc.line), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zuvak::task
