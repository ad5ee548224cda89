// The launch at the end of an installation against the stand-in cluster on the test hosts
// (tests/harness/standin-cluster): its three instances stopped, then started in their roles and
// the standby and cascade standby rebuilt from their upstream. Each test leaves the cluster in its
// layout for the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance_ops.h"
#include "core/encrypt.h"
#include "core/util.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/executor/ssh.h"
#include "support/standin_cluster.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

// Quotes of both kinds and a dollar: the statement must carry them as they are.
constexpr const char* kPassword = "La'unch \"1\"$x";
// The stand-in cluster's own password (tests/harness/standin-cluster), put back afterwards.
constexpr const char* kClusterPassword = "Clu5ter#pw";
constexpr const char* kMarker = "# launch-hosts-test";

class LaunchHosts : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
  }
  void TearDown() override {
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  // The installer of the running cluster, every instance stopped.
  Installer& StoppedCluster() {
    cfg_ =
        std::make_unique<config::Config>(config::testing::Load(cluster_.Topology("launch", false)));
    cfg_->Global->DBPassword = encrypt::Encrypt(kPassword);
    metadata::ClusterTmpPath("launch");
    std::shared_ptr<clusterinfo::ClusterInfo> model = clusterinfo::NewClusterInfo(
        ctx_, cfg_.get(),
        {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
    auto opt = std::make_shared<Option>();
    opt->LaunchDBTimeout = std::chrono::seconds(120);
    in_ = std::make_unique<Installer>(cfg_.get(), opt, model);
    model->DBParallelRun(
        ctx_, [](const base::Context& c, clusterinfo::Instance& inst) { inst.Stop(c, "fast"); });
    return *in_;
  }
  // LaunchDB with the receiver beside it; its error text ("" for none).
  std::string Launch() {
    in_->wg.Add(1);
    std::thread receiver([this] { in_->RecvResultFromChan(); });
    std::string err;
    try {
      in_->LaunchDB(ctx_);
    } catch (const std::exception& e) {
      err = e.what();
    }
    in_->result_chan.Close();
    receiver.join();
    return err;
  }
  std::string Status(const std::string& role) const {
    for (const auto& r : in_->results) {
      if (r->Host == cluster_.Addr(role)) return r->Status;
    }
    return "";
  }
  // Waits until every instance runs Normal in its role.
  void WaitNormal() {
    for (int i = 0; i < 60; ++i) {
      std::atomic<bool> ok = true;
      in_->Cinfo->DBParallelRun(ctx_, [&](const base::Context& c, clusterinfo::Instance& inst) {
        const auto st = inst.DBState(c);
        if (st.State != "Normal" || st.Role != inst.DBServer->Role) ok = false;
      });
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    FAIL() << "the cluster did not come back Normal";
  }
  // A login to the primary over its own address with `password`, under a rule that asks for it.
  bool PasswordLogin(const std::string& password) {
    const std::string addr = cluster_.Addr("primary");
    try {
      return base::TrimSpace(StandinCluster::Exec(cluster_.HostName("primary"),
                                                  "PGPASSWORD=" + util::ShellQuote(password) +
                                                      " /usr/lib/postgresql/15/bin/psql -X -w -h " +
                                                      addr + " -p " + cluster_["ZT_CLUSTER_PORT"] +
                                                      " -U " + cluster_["ZT_CLUSTER_USER"] +
                                                      " -d postgres -tAc 'select 1' 2>&1")) == "1";
    } catch (const std::exception&) {
      return false;
    }
  }

  StandinCluster cluster_;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<Installer> in_;
};

TEST_F(LaunchHosts, StartsTheInstancesBuildsTheStandbysAndSetsThePassword) {
  auto& in = StoppedCluster();
  auto& primary = *in.Cinfo->GetInstanceByIP(cluster_.Addr("primary"));
  const std::string hba = cluster_["ZT_CLUSTER_HOME"] + "/data/pg_hba.conf";
  Undo restore([&] {
    StandinCluster::Exec(cluster_.HostName("primary"),
                         base::Sprintf("sed -i '/%s$/d' %s", kMarker, hba));
    if (primary.IsRunning(ctx_)) {
      primary.Reload(ctx_);
      primary.GsqlSecret(ctx_, "ALTER ROLE " + util::SQLQuoteIdent(cluster_["ZT_CLUSTER_USER"]) +
                                   " PASSWORD " + util::SQLQuoteLiteral(kClusterPassword) + ";");
    }
    StandinCluster::Run("up");
  });
  EXPECT_EQ(Launch(), "");
  for (const auto& role : {"primary", "standby", "cascade"}) {
    EXPECT_EQ(Status(role), "start_success") << role;
  }
  WaitNormal();
  const auto rows = primary.Gsql(ctx_, "select count(*) from pg_stat_replication");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0][0], "1");

  // The cluster's own addresses are trusted: a rule in front asks the primary's for the password.
  StandinCluster::Exec(
      cluster_.HostName("primary"),
      base::Sprintf("sed -i '1i host all %s %s/32 password %s' %s", cluster_["ZT_CLUSTER_USER"],
                    cluster_.Addr("primary"), kMarker, hba));
  primary.Reload(ctx_);
  EXPECT_TRUE(PasswordLogin(kPassword));
  EXPECT_FALSE(PasswordLogin(kClusterPassword));
}

TEST_F(LaunchHosts, FailedStandbyBuildFailsTheLaunchAndItsRow) {
  StoppedCluster();
  const std::string standby_host = cluster_.HostName("standby");
  // Armed host-wide, as before an install, when no data directory exists yet.
  StandinCluster::Exec(standby_host, "echo exit.build=1 > /etc/standin.fault");
  Undo restore([&] {
    StandinCluster::Exec(standby_host, "rm -f /etc/standin.fault");
    StandinCluster::Run("up");
  });
  const std::string err = Launch();
  EXPECT_TRUE(err.starts_with(cluster_.Addr("standby") + ": gs_ctl")) << err;
  EXPECT_TRUE(base::Contains(err, "build failed (forced by standin.fault)")) << err;
  EXPECT_EQ(Status("primary"), "start_success");
  EXPECT_EQ(Status("standby"), "start_failed");
  EXPECT_EQ(Status("cascade"), "start_success");
}

}  // namespace
}  // namespace zuvak::install
