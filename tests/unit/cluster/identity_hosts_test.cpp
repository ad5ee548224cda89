// The execution identities on the test hosts: the database user's key installed through root,
// kept in the store and used by a later run, the fallbacks through sudo when that key is
// refused, links in the user's home that root must not write through, the refusals of logins
// without sudo, and the probes that need a real host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "cluster_testing.h"
#include "core/util.h"
#include "remote/executor/ssh.h"
#include "sshd.h"
#include "support/error_text.h"

namespace zuvak::clusterinfo {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;

class IdentityHostsTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    executor::ResetConnectionCacheForTest();
    ResetAuthForTest();
    addr_ = hosts_->HostAddr(2);
    if (addr_.empty() || (*hosts_)["ZT_HOST2_SEGMENT"] != "a") GTEST_SKIP() << "no second host";
    db_user_ = "ztdb" + util::RandomString(6, 2);
    Root()->ExecCommand(ctx_, "useradd -m -s /bin/bash " + db_user_);
  }
  void TearDown() override {
    if (hosts_ != nullptr && !db_user_.empty()) {
      try {
        Root()->ExecCommand(ctx_, "pkill -KILL -u " + db_user_ + "; userdel -r -f " + db_user_ +
                                      " >/dev/null 2>&1; true");
      } catch (const std::exception&) {
      }
    }
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  std::shared_ptr<config::SSHOption> Login(const std::string& user,
                                           const std::string& password = "") const {
    auto o = std::make_shared<config::SSHOption>();
    o->Host = addr_;
    o->User = user;
    o->Password = password;
    o->KeyFile = password.empty() ? (*hosts_)["ZT_KEY"] : "/nonexistent/key";
    o->ConnTimeout = std::chrono::seconds(20);
    return o;
  }
  std::shared_ptr<executor::Executor> Root() {
    if (!root_exec_) {
      root_opt_ = Login("root");
      root_exec_ = executor::NewExecutor(*root_opt_);
    }
    return root_exec_;
  }
  std::shared_ptr<ExecMixin> Mixin(const std::string& cluster = "c1") {
    return NewExecMixin(ctx_, cluster, addr_, db_user_, Login("root"), "");
  }
  std::string Keys() {
    return Root()
        ->ExecCommand(ctx_, "cat ~" + db_user_ + "/.ssh/authorized_keys 2>/dev/null; true")
        .Stdout;
  }
  // As a new process would start: no cached connection.
  void ResetConnections() {
    executor::ResetConnectionCacheForTest();
    root_exec_.reset();
  }
  // Keeps the stored key out of the user's authorized_keys.
  void RejectStoredKey() {
    Root()->ExecCommand(ctx_, "rm -f ~" + db_user_ + "/.ssh/authorized_keys");
    ResetConnections();
  }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
  std::string addr_;
  std::string db_user_;
  std::shared_ptr<config::SSHOption> root_opt_;
  std::shared_ptr<executor::Executor> root_exec_;
};

TEST_F(IdentityHostsTest, KeyInstalledOnceStoredAndUsedByTheNextRun) {
  auto first = Mixin();
  ASSERT_TRUE(first->SudoExec && !first->DBUserExec);
  EXPECT_EQ(first->UserExecute(ctx_, "whoami").Stdout, db_user_);
  ASSERT_TRUE(first->DBUserExec);
  EXPECT_EQ(first->DBUserExec->User(), db_user_);
  // One sudo command installed the key, and its text stayed out of the log.
  const std::string log = Logged();
  EXPECT_EQ(base::Split(log, "[COMMAND]:\n***\n").size(), 2u) << log;
  EXPECT_EQ(log.find("ssh-rsa"), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NO_THROW(LoadAuth("c1", addr_, db_user_));
  const std::string keys = Keys();
  EXPECT_NE(keys.find(" zuvak_management_c1"), std::string::npos) << keys;
  // The key line and the empty line its echo leaves.
  EXPECT_EQ(Root()->ExecCommand(ctx_, "wc -l < ~" + db_user_ + "/.ssh/authorized_keys").Stdout,
            "2");
  EXPECT_EQ(Root()
                ->ExecCommand(ctx_, "stat -c %a:%U ~" + db_user_ + "/.ssh ~" + db_user_ +
                                        "/.ssh/authorized_keys")
                .Stdout,
            "700:" + db_user_ + "\n600:" + db_user_);
  // No key file in the cluster's tmp directory.
  const fs::path tmp = metadata::ClusterPath("c1", {"tmp"});
  EXPECT_TRUE(!fs::exists(tmp) || fs::is_empty(tmp));

  // The next run logs in with the stored key from the start and leaves authorized_keys alone.
  ResetConnections();
  auto second = Mixin();
  ASSERT_TRUE(second->DBUserExec);
  EXPECT_EQ(second->UserExecute(ctx_, "whoami").Stdout, db_user_);
  EXPECT_EQ(second->ExecCommand(ctx_, "whoami").Stdout, db_user_);
  EXPECT_EQ(Keys(), keys);
}

TEST_F(IdentityHostsTest, RefusedKeyFallsBackThroughSudo) {
  Mixin()->GetUserExecutor(ctx_);
  RejectStoredKey();

  auto m = Mixin();
  ASSERT_TRUE(m->DBUserExec && m->SudoExec);
  // Plain commands go on as the sudo identity, user commands as the user through sudo.
  EXPECT_EQ(m->ExecCommand(ctx_, "whoami").Stdout, "root");
  EXPECT_EQ(m->UserExecute(ctx_, "whoami").Stdout, db_user_);
  EXPECT_NE(Logged().find("sudo su - " + db_user_ + " -c"), std::string::npos);

  // The connection test of a stored key that is refused deletes the record.
  m->DBUserExec = nullptr;
  EXPECT_NE(ErrorOf([&] { m->InitUserExecByAuthDB(ctx_); }).find("no supported methods remain"),
            std::string::npos);
  EXPECT_TRUE(m->DBUserExec) << "stays, so that later calls fall back without a new test";
  EXPECT_EQ(ErrorOf([&] { LoadAuth("c1", addr_, db_user_); }), "auth data not exist");

  // An upload through the sudo identity ends up the user's, with the user's login group.
  const std::string local = root_.string() + "/upload.txt";
  std::ofstream(local) << "payload";
  const std::string remote = "/tmp/zt-upload-" + db_user_;
  m->UserUpload(ctx_, local, remote);
  EXPECT_EQ(
      Root()
          ->ExecCommand(ctx_, "stat -c %U:%G " + remote + "; cat " + remote + "; rm -f " + remote)
          .Stdout,
      db_user_ + ":" + db_user_ + "\npayload");

  // A name the user made a link to root's file: the upload replaces the link, and the file it
  // pointed at keeps its content, owner and mode.
  const std::string victim = "/etc/zt-victim-" + db_user_;
  const std::string planted = "/home/" + db_user_ + "/planted";
  Root()->ExecCommand(ctx_, "printf root > " + victim + " && chmod 644 " + victim + " && ln -s " +
                                victim + " " + planted);
  const std::string uploaded = ErrorOf([&] { m->UserUpload(ctx_, local, planted); });
  EXPECT_EQ(Root()
                ->ExecCommand(ctx_, "stat -c %U:%a " + victim + "; cat " + victim + "; rm -f " +
                                        victim + "; echo; stat -c %F:%U " + planted + "; cat " +
                                        planted + "; true")
                .Stdout,
            "root:644\nroot\nregular file:" + db_user_ + "\npayload");
  EXPECT_EQ(uploaded, "");
}

// The key is written by the user itself, never by root through links in the user's home: with
// ~/.ssh or authorized_keys pointing at root's files, those keep owner, mode and content, and the
// install fails saying why.
TEST_F(IdentityHostsTest, KeyInstallRefusesLinksInTheUsersHome) {
  const std::string home = "/home/" + db_user_;
  const std::string victim = "/etc/zt-victim-" + db_user_;
  Root()->ExecCommand(ctx_, "mkdir -m 755 " + victim + " && printf 'root line\\n' > " + victim +
                                "/authorized_keys && chmod 644 " + victim + "/authorized_keys");
  struct Case {
    std::string link, setup;
  };
  const Case cases[] = {
      {home + "/.ssh", "ln -s " + victim + " " + home + "/.ssh"},
      {home + "/.ssh/authorized_keys",
       base::Sprintf("mkdir -m 700 %[1]s/.ssh && chown %[2]s: %[1]s/.ssh && ln -s "
                     "%[3]s/authorized_keys %[1]s/.ssh/authorized_keys",
                     home, db_user_, victim)},
  };
  for (const auto& c : cases) {
    Root()->ExecCommand(ctx_, "rm -rf " + home + "/.ssh && " + c.setup);
    const std::string err = ErrorOf([&] { Mixin()->BuildDBUserAuth(ctx_); });
    EXPECT_TRUE(
        err.starts_with("write zuvak pubkey to " + db_user_ + "@" + addr_ + " authorized_keys: "))
        << err;
    EXPECT_TRUE(base::Contains(err, c.link + " is a symbolic link, refusing to write the key"))
        << err;
    EXPECT_EQ(Root()
                  ->ExecCommand(ctx_, "stat -c %a:%U:%G " + victim + " " + victim +
                                          "/authorized_keys; cat " + victim + "/authorized_keys")
                  .Stdout,
              "755:root:root\n644:root:root\nroot line")
        << c.link;
    EXPECT_EQ(ErrorOf([&] { LoadAuth("c1", addr_, db_user_); }), "auth data not exist");
  }
  Root()->ExecCommand(ctx_, "rm -rf " + victim);
}

// The library-path probe is a script of the user's installation, which the user may rewrite: it
// runs as that user even when the only login is root's.
TEST_F(IdentityHostsTest, LibraryPathProbeRunsAsTheDatabaseUser) {
  const std::string app = "/home/" + db_user_ + "/app";
  Root()->ExecCommand(ctx_, base::Sprintf("mkdir -p %[1]s/bin && printf 'id -un > %[1]s/ran-as\\n' "
                                          "> %[1]s/bin/check_rpath.sh && chown -R %[2]s: %[1]s",
                                          app, db_user_));
  auto inst = std::make_shared<Instance>();
  inst->DBServer = std::make_shared<config::DBServer>();
  inst->DBServer->Host = addr_;
  inst->DBServer->User = db_user_;
  inst->DBServer->AppDir = app;
  inst->ExecMixin = Mixin();
  ASSERT_FALSE(inst->ExecMixin->DBUserExec);
  // The script passed: no library path.
  EXPECT_EQ(inst->GetDBProfiles(ctx_).size(), 14u);
  EXPECT_EQ(Root()->ExecCommand(ctx_, "cat " + app + "/ran-as").Stdout, db_user_);
}

TEST_F(IdentityHostsTest, LoginsWithoutSudo) {
  const std::string nosudo = (*hosts_)["ZT_NOSUDO_USER"];
  const std::string password = (*hosts_)["ZT_NOSUDO_PASSWORD"];
  // The SSH user is the database user and has no sudo: no sudo executor at all.
  auto own = NewExecMixin(ctx_, "c1", addr_, nosudo, Login(nosudo, password), "");
  ASSERT_TRUE(own->DBUserExec && !own->SudoExec);
  EXPECT_EQ(ErrorOf([&] { own->SudoExecute(ctx_, "true"); }),
            "[ZUVAK-4049] no sudo executor provided");
  EXPECT_EQ(own->UserExecute(ctx_, "whoami").Stdout, nosudo);
  // A sudo identity without the right.
  auto sudo = NewExecMixin(ctx_, "c1", addr_, db_user_, Login(nosudo, password), "");
  EXPECT_EQ(ErrorOf([&] { sudo->SudoExecute(ctx_, "true"); }),
            "[ZUVAK-50305] the user '" + nosudo + "' dose not have sudo privilege");
  EXPECT_EQ(ErrorOf([&] { sudo->UserExecute(ctx_, "true"); }),
            "[ZUVAK-50305] the user '" + nosudo + "' dose not have sudo privilege");
}

TEST_F(IdentityHostsTest, RebuildRemovesOnlyThisClustersKey) {
  const std::string others =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwn user@laptop\n"
      "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQCprod2 zuvak_management_prod2\n"
      "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQCold zuvak_management_prod\n"
      "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQCdot zuvak_management_prodX\n";
  Root()->ExecCommand(ctx_, "mkdir -p ~" + db_user_ + "/.ssh && printf %s " +
                                util::ShellQuote(others) + " > ~" + db_user_ +
                                "/.ssh/authorized_keys");
  auto m = Mixin("prod");
  m->BuildDBUserAuth(ctx_);
  const std::string keys = Keys();
  EXPECT_EQ(keys.find("CQCold"), std::string::npos) << keys;
  for (const char* kept : {"user@laptop", "zuvak_management_prod2\n", "zuvak_management_prodX\n"}) {
    EXPECT_NE(keys.find(kept), std::string::npos) << kept << "\n" << keys;
  }
  EXPECT_EQ(m->UserExecute(ctx_, "whoami").Stdout, db_user_);
}

TEST_F(IdentityHostsTest, VIPMatchesWholeAddresses) {
  // An instance of root on the host, whose address is 10.x.y.z with a longer last part than a
  // prefix of it.
  auto inst = std::make_shared<Instance>();
  inst->DBServer = std::make_shared<config::DBServer>();
  inst->DBServer->Host = addr_;
  inst->DBServer->User = "root";
  inst->ExecMixin = NewExecMixin(ctx_, "c1", addr_, "root", Login("root"), "");
  EXPECT_TRUE(inst->CheckVIPActive(ctx_, addr_));
  EXPECT_FALSE(inst->CheckVIPActive(ctx_, addr_.substr(0, addr_.size() - 1)));
  EXPECT_FALSE(inst->CheckVIPActive(ctx_, "10.77.250.250"));
}

}  // namespace
}  // namespace zuvak::clusterinfo
