// The kernel of a package checked on test hosts (one reached through the jump host) by running
// the server program's version command there; no temporary directory stays behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cluster/clusterinfo.h"
#include "core/env.h"
#include "core/file.h"
#include "deploy/installation_pkg.h"
#include "remote/executor/ssh.h"
#include "remote/platform/embedded.h"
#include "sshd.h"
#include "support/test_paths.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

namespace fs = std::filesystem;

// Only names that begin with zuvak_tmp_ count, and they are sorted because directory iteration
// promises no order. Two snapshots taken around a call can therefore be compared with ==.
std::vector<std::string> LocalTemps() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(env::TempDir())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("zuvak_tmp_")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class InstallationPkgHostsTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    executor::ResetConnectionCacheForTest();
    platform::LoadEmbededFiles("");
    // A temporary directory of its own: other tests' temporary files come and go in /tmp.
    const char* old_tmp = std::getenv("TMPDIR");
    // The text is copied at once, because the pointer from getenv may not survive the setenv that
    // follows.
    if (old_tmp != nullptr) old_tmp_ = old_tmp;
    tmp_ = file::TempDir();
    setenv("TMPDIR", tmp_.c_str(), 1);
    pkgs_ = file::TempDir();
    // Only the prefixed package is built. A failed assertion here keeps the test body from
    // running, while TearDown still runs and puts the environment back.
    const std::string cmd = "python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                            pkgs_ + " vyxdb-5.0.6-prefix.tar.gz >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    // An empty tmp_ means SetUp ended before it changed TMPDIR, so there is nothing to restore or
    // delete.
    if (!tmp_.empty()) {
      // A variable that was unset and one that was set to nothing both leave old_tmp_ empty, and
      // both end up unset.
      if (old_tmp_.empty()) {
        unsetenv("TMPDIR");
      } else {
        setenv("TMPDIR", old_tmp_.c_str(), 1);
      }
      fs::remove_all(tmp_);
    }
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }
  // Builds the login for test host i from the environment entries of hosts_. For i = 3 the jump
  // host is looked up as ZT_HOST3_JUMP. When that is empty, Proxy stays null; otherwise root on
  // the jump host is used with the same key and time-out.
  std::shared_ptr<config::SSHOption> Login(int i, const std::string& user) const {
    auto o = std::make_shared<config::SSHOption>();
    o->Host = hosts_->HostAddr(i);
    o->User = user;
    o->KeyFile = (*hosts_)["ZT_KEY"];
    o->ConnTimeout = std::chrono::seconds(20);
    const std::string jump = (*hosts_)["ZT_HOST" + std::to_string(i) + "_JUMP"];
    if (!jump.empty()) {
      o->Proxy = std::make_shared<config::SSHOption>();
      o->Proxy->Host = jump;
      o->Proxy->User = "root";
      o->Proxy->KeyFile = (*hosts_)["ZT_KEY"];
      o->Proxy->ConnTimeout = std::chrono::seconds(20);
    }
    return o;
  }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
  std::string pkgs_;
  std::string tmp_;
  std::string old_tmp_;
};

TEST_F(InstallationPkgHostsTest, KernelVersionOnHost2AndHost3) {
  const InstallationPkg pkg = ParseInstallationPkg(pkgs_ + "/vyxdb-5.0.6-prefix.tar.gz", false);
  // The depth must be 1, or the run below would no longer cover a kernel whose files sit one
  // directory down.
  ASSERT_EQ(pkg.PkgDepth, 1);
  for (const int i : {2, 3}) {
    SCOPED_TRACE("host" + std::to_string(i));
    auto exec = executor::NewExecutor(*Login(i, (*hosts_)["ZT_NOSUDO_USER"]));
    clusterinfo::LogicNode node;
    node.Host = hosts_->HostAddr(i);
    node.DBInst = std::make_shared<clusterinfo::Instance>();
    node.DBInst->DBServer = std::make_shared<config::DBServer>();
    node.DBInst->DBServer->AppDir = "/opt/none/app";
    node.ExecMixin = clusterinfo::testing::FakeMixin(exec);

    const std::string list_tmp = "ls -a /tmp | sort";
    // The listing includes dot-named entries and is taken through the same executor before the
    // call. It is compared as a whole afterwards, so one entry too many or too few in the remote
    // /tmp fails the test.
    const std::string remote_before = exec->ExecCommand(ctx_, list_tmp).Stdout;
    const auto local_before = LocalTemps();
    const std::string out = pkg.ValidateKernelPkg(ctx_, node, "vyxdb --version");
    EXPECT_NE(out.find("PostgreSQL"), std::string::npos) << out;
    EXPECT_EQ(exec->ExecCommand(ctx_, list_tmp).Stdout, remote_before);
    EXPECT_EQ(LocalTemps(), local_before);

    // A failing command leaves nothing either.
    EXPECT_ANY_THROW(pkg.ValidateKernelPkg(ctx_, node, "no-such-tool --version"));
    EXPECT_EQ(exec->ExecCommand(ctx_, list_tmp).Stdout, remote_before);
    EXPECT_EQ(LocalTemps(), local_before);
  }
}

}  // namespace
}  // namespace zuvak::install
