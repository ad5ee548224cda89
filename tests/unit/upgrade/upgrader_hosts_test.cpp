// The whole-cluster upgrader on the running stand-in cluster (primary behind the jump host,
// standby, cascade standby): the read-only switch as a client meets it, the product's parameters
// the upgrade switches, the catalogue scripts in every database, the log wait, the state check and
// the remote upgrade directories. Each test puts back what it changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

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

namespace fs = std::filesystem;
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
    u_ = newUpgrader(opt, model_.get(), mr_.get());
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

// The product's parameters as show reports them; the side-file entries the test wrote go again.
TEST_F(UpgraderHosts, UpgradeModeAndExtendedFeatures) {
  auto show = [&](const std::string& name) {
    return u_->primary->Gsql(ctx_, "show " + name + ";").at(0).at(0);
  };
  Undo reset([&] {
    AsUser("primary", "gs_guc reload -c upgrade_mode -c support_extended_features >/dev/null");
  });
  u_->checkGucValue(ctx_, "enable_stream_replication", "on");
  u_->checkEnableGlobalSyscache(ctx_);
  EXPECT_EQ(mr_->PostgresqlConf,
            (std::map<std::string, std::string>{{"enable_global_syscache", "on"}}));

  u_->setUpgradeMode(ctx_, 2);
  EXPECT_EQ(show("upgrade_mode"), "2");
  u_->setUpgradeMode(ctx_, 0);
  EXPECT_EQ(show("upgrade_mode"), "0");

  u_->checkAndTurnOnSupportExtendedFeatures(ctx_);
  EXPECT_EQ(show("support_extended_features"), "on");
  EXPECT_EQ(mr_->PostgresqlConf.at("support_extended_features"), "off");
  u_->restoreSupportExtendedFeatures(ctx_);
  EXPECT_EQ(show("support_extended_features"), "off");

  // Already on: nothing to put back later.
  mr_->PostgresqlConf.clear();
  AsUser("primary", "gs_guc reload -c support_extended_features=on >/dev/null");
  u_->checkAndTurnOnSupportExtendedFeatures(ctx_);
  EXPECT_TRUE(mr_->PostgresqlConf.empty());
}

// The catalogue scripts in every database, template0 and a name made to break out of the shell
// included; one database whose script fails does not keep the others from theirs.
TEST_F(UpgraderHosts, CatalogueSQLInEveryDatabase) {
  const std::string marker = "/tmp/zt_upgrader_injected";
  const std::vector<std::string> made = {"zt_upgrader_plain", "a$(touch " + marker + ")'b",
                                         "zt_fail_upgrade"};
  const fs::path sql = root_ / "sql";
  fs::create_directories(sql);
  constexpr char kHeader[] = "SET IsInplaceUpgrade = on;\n";
  constexpr char kTrace[] = "create table if not exists zt_upgrade_trace(i int);\n";
  constexpr char kDrop[] = "drop table if exists zt_upgrade_trace;\n";
  std::ofstream(sql / "temp_upgrade_maindb.sql") << kHeader << kTrace;
  std::ofstream(sql / "temp_upgrade_otherdb.sql")
      << kHeader << "select 1/(current_database() <> 'zt_fail_upgrade')::int;\n"
      << kTrace;
  std::ofstream(sql / "temp_rollback_maindb.sql") << kHeader << kDrop;
  std::ofstream(sql / "temp_rollback_otherdb.sql") << kHeader << kDrop;
  mr_->UpgradeSQLData = SQLData{sql.string(), std::nullopt};
  u_->opt.Parallel = 2;

  auto& p = *u_->primary;
  const std::string dir = u_->remoteUpgradeDirMap.at(p.ID);
  const bool had_dir =
      !AsUser("primary", "if [ -e " + util::ShellQuote(dir) + " ]; then echo there; fi").empty();
  Undo cleanup([&] {
    try {
      u_->execUpgradeSQL(ctx_, "rollback");
    } catch (const std::exception&) {
    }
    for (const auto& db : made) p.Gsql(ctx_, "drop database if exists \"" + db + "\"");
    if (!had_dir) AsUser("primary", "rm -rf " + util::ShellQuote(dir));
  });
  for (const auto& db : made) p.Gsql(ctx_, "create database \"" + db + "\"");
  u_->createRemoteTmpDir(ctx_);

  auto traced = [&] {
    std::vector<std::string> out;
    for (const auto& row : p.Gsql(ctx_, "select datname from pg_database order by datname")) {
      const auto n =
          p.GsqlWithDB(ctx_, row.at(0), "", "",
                       "select count(*) from pg_tables where tablename='zt_upgrade_trace'");
      if (n.at(0).at(0) == "1") out.push_back(row.at(0));
    }
    return out;
  };
  const std::string err = zuvak::testing::ErrorOf([&] { u_->execUpgradeSQL(ctx_, "upgrade"); });
  EXPECT_NE(err.find("execute other db upgrade sql: execute upgrade sql for database "
                     "zt_fail_upgrade"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("zt_upgrader_plain"), std::string::npos) << err;
  std::vector<std::string> all_but_failed;
  for (const auto& row : p.Gsql(ctx_, "select datname from pg_database order by datname")) {
    if (row.at(0) != "zt_fail_upgrade") all_but_failed.push_back(row.at(0));
  }
  EXPECT_EQ(traced(), all_but_failed);
  for (const char* db : {"postgres", "template0", "template1"}) {
    EXPECT_NE(std::find(all_but_failed.begin(), all_but_failed.end(), db), all_but_failed.end());
  }
  u_->execUpgradeSQL(ctx_, "rollback");
  EXPECT_EQ(traced(), std::vector<std::string>{});
  EXPECT_EQ(AsUser("primary", "if [ -e " + marker + " ]; then echo injected; fi"), "");
  // The uploaded script went again.
  EXPECT_EQ(AsUser("primary", "ls -A " + util::ShellQuote(dir)), "");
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
