// The whole-cluster upgrader on the running stand-in cluster (primary behind the jump host,
// standby, cascade standby): the read-only switch as a client meets it, the log wait, the state
// check and the remote upgrade directories. Each test puts back what it changed.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/util.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "support/standin_cluster.h"
#include "upgrade/upgrader.h"
#include "upgrade_testing.h"

namespace zuvak::upgrade {
namespace {

using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

class UpgraderHosts : public testing::UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
    cfg_ = std::make_unique<config::Config>(
        config::testing::Load(cluster_.Topology("ztupgrade", false)));
    model_ = clusterinfo::NewClusterInfo(
        ctx_, cfg_.get(),
        {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
    UpgradeDir("ztupgrade");
    mr_ = newMetaRecorder("ztupgrade", Option{});
    mr_->OldVerCfg = dbversion::VersionCfg{"VyxDB", "3.0.6", "92.623", "a", ""};
    mr_->NewVerCfg = dbversion::VersionCfg{"VyxDB", "5.0.6", "92.920", "b", ""};
    Option opt;
    opt.WaitXlogSyncTimeout = std::chrono::seconds(20);
    u_ = newUpgrader(ctx_, opt, model_.get(), mr_.get());
  }
  void TearDown() override {
    u_.reset();
    executor::ResetConnectionCacheForTest();
    UpgradeTest::TearDown();
  }
  // As the database user on the instance's host, with its environment.
  std::string AsUser(const std::string& role, const std::string& cmd) {
    return std::string(base::TrimSpace(StandinCluster::Exec(
        cluster_.HostName(role), "su - " + cluster_["ZT_CLUSTER_USER"] + " -c " +
                                     util::ShellQuote(". ~/.zuvak_vyxdb_env; " + cmd))));
  }
  // A client's statement on the primary: its output and exit status.
  std::string Client(const std::string& sql) {
    return AsUser("primary",
                  "gsql -d postgres -t -A -c " + util::ShellQuote(sql) + " 2>&1; echo rc=$?");
  }

  StandinCluster cluster_;
  std::unique_ptr<clusterinfo::ClusterInfo> model_;
  std::unique_ptr<MetaRecorder> mr_;
  std::unique_ptr<Upgrader> u_;
};

TEST_F(UpgraderHosts, ReadOnlyAsAClientMeetsIt) {
  Undo writable([&] {
    u_->unsetReadOnly(ctx_);
    Client("drop table if exists zt_upgrader_ro");
  });
  u_->setReadOnly(ctx_);
  const std::string refused = Client("create table zt_upgrader_ro(i int)");
  EXPECT_TRUE(base::Contains(refused, "read-only transaction")) << refused;
  EXPECT_TRUE(refused.ends_with("rc=1")) << refused;
  u_->unsetReadOnly(ctx_);
  const std::string done = Client("create table zt_upgrader_ro(i int)");
  EXPECT_TRUE(done.ends_with("rc=0")) << done;
}

TEST_F(UpgraderHosts, StateLogWaitAndRemoteDirectories) {
  u_->checkClusterState(ctx_);
  u_->checkAndWaitXlogSync(ctx_);

  const std::string dir = cluster_["ZT_CLUSTER_HOME"] + "/tmp/upgrade";
  // Only directories this test made are removed again.
  std::vector<std::string> made;
  for (const char* role : {"primary", "standby", "cascade"}) {
    if (AsUser(role, "if [ -e " + util::ShellQuote(dir) + " ]; then echo there; fi").empty()) {
      made.push_back(role);
    }
  }
  Undo remove([&] {
    for (const auto& role : made) AsUser(role, "rm -rf " + util::ShellQuote(dir));
  });
  u_->createRemoteTmpDir(ctx_);
  // A second run finds them and changes nothing.
  u_->createRemoteTmpDir(ctx_);
  for (const char* role : {"primary", "standby", "cascade"}) {
    EXPECT_EQ(AsUser(role, "stat -c '%a %U' " + util::ShellQuote(dir)),
              "700 " + cluster_["ZT_CLUSTER_USER"])
        << role;
  }
}

}  // namespace
}  // namespace zuvak::upgrade
