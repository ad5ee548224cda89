// The execution identities on the test hosts: the database user's key installed through root,
// kept in the store and used by a later run, the fallbacks through sudo when that key is
// refused, the refusals of logins without sudo, and the two probes that need a real host.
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
