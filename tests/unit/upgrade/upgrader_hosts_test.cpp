// The whole-cluster upgrader on the running stand-in cluster (primary behind the jump host,
// standby, cascade standby): the read-only switch as a client meets it, the product's parameters
// the upgrade switches, the catalogue scripts in every database, the log wait, stop and start of
// all instances, the prechecks, the remote upgrade directories and the preparation of a run. Each
// test puts back what it changed, the cluster running in its roles.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "cluster/status.h"
#include "core/util.h"
#include "remote/executor/ssh.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "support/error_text.h"
#include "support/standin_cluster.h"
#include "support/test_paths.h"
#include "topology/metadata.h"
#include "upgrade/plugin.h"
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

  // Address -> role and state of every instance.
  std::map<std::string, std::string> Roles() {
    std::map<std::string, std::string> out;
    for (const auto& row : clusterinfo::ClusterState(ctx_, *model_).DNStates) {
      out[row.IP] = row.Role + " " + row.State;
    }
    return out;
  }
  // The lines of the instance's stand-in log.
  std::vector<std::string> StandinLog(const std::string& role) {
    const std::string text = AsUser(role, "cat ~/.standin/*/standin.log 2>/dev/null");
    return text.empty() ? std::vector<std::string>{} : base::Split(text, "\n");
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

// The upgrader stops the instances cascade first and the primary last; the status wait starts
// the stopped cluster again; a restart gives every start the old catalogue number in a big
// upgrade and none in a minor one.
TEST_F(UpgraderHosts, StopAndStartAllInstances) {
  const auto before = Roles();
  Undo running([&] { u_->retryCheckClusterStatus(ctx_); });
  const std::vector<std::string> roles = {"primary", "standby", "cascade"};
  std::map<std::string, size_t> seen;
  auto mark = [&] {
    for (const auto& role : roles) seen[role] = StandinLog(role).size();
  };
  // Lines each instance's stand-in log gained since `mark`.
  auto gained = [&](const std::string& role) {
    auto lines = StandinLog(role);
    lines.erase(lines.begin(), lines.begin() + std::min(seen[role], lines.size()));
    return lines;
  };
  auto numbered = [&](const std::string& role) {
    size_t n = 0;
    for (const auto& line : gained(role)) n += base::Contains(line, "start with upgrade number");
    return n;
  };

  u_->stopAllDatanode(ctx_);
  EXPECT_EQ(u_->clusterState(ctx_), "Stopped");
  std::vector<std::string> stopped;
  for (const auto& line : base::Split(Log(), "\n")) {
    const auto at = line.find("stop db [");
    if (at == std::string::npos || !base::Contains(line, "] ...")) continue;
    const auto from = at + std::string("stop db [").size();
    stopped.push_back(line.substr(from, line.find(':', from) - from));
  }
  EXPECT_EQ(stopped, (std::vector<std::string>{cluster_.Addr("cascade"), cluster_.Addr("standby"),
                                               cluster_.Addr("primary")}));

  mark();
  u_->retryCheckClusterStatus(ctx_);
  EXPECT_EQ(u_->clusterState(ctx_), "Normal");
  for (const auto& role : roles) {
    EXPECT_EQ(numbered(role), 0u) << role;
    EXPECT_FALSE(gained(role).empty()) << role;
  }

  ASSERT_TRUE(u_->isBigUpgrade());
  mark();
  u_->restartAllDatanodes(ctx_, true);
  u_->retryCheckClusterStatus(ctx_);
  for (const auto& role : roles) {
    const auto lines = gained(role);
    EXPECT_EQ(numbered(role), 1u) << role << ":\n" << base::Join(lines, "\n");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return base::Contains(l, "start with upgrade number 92623");
    })) << role;
  }

  mr_->NewVerCfg->Number = mr_->OldVerCfg->Number;
  mark();
  u_->restartAllDatanodes(ctx_, true);
  u_->retryCheckClusterStatus(ctx_);
  for (const auto& role : roles) {
    EXPECT_EQ(numbered(role), 0u) << role;
    EXPECT_FALSE(gained(role).empty()) << role;
  }
  EXPECT_EQ(Roles(), before);
}

// Each precheck that refuses leaves the hosts and the state record as they were.
TEST_F(UpgraderHosts, PrechecksRefuseChangingNothing) {
  const std::string record = mr_->ToJSON();
  auto& p = *u_->primary;
  const std::string stat_file = p.DBServer->AppDir + "/.vyxdb_patch_stat_file";
  const std::string dump = p.DBServer->TmpDir + "/patch_information_table.sql";
  auto exists = [&](const std::string& role, const std::string& path) {
    return AsUser(role, "if [ -e " + util::ShellQuote(path) + " ]; then echo there; fi") == "there";
  };
  ASSERT_FALSE(exists("primary", dump));

  // No patch table on the stand-in: the check passes without a dump.
  u_->checkPatchInfo(ctx_);
  EXPECT_FALSE(exists("primary", dump));
  Undo unstat([&] { AsUser("primary", "rm -f " + util::ShellQuote(stat_file)); });
  AsUser("primary", "touch " + util::ShellQuote(stat_file));
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { u_->checkPatchInfo(ctx_); }),
            "found " + stat_file + " exist, can not upgrade");
  EXPECT_FALSE(exists("primary", dump));

  Undo unguc([&] { AsUser("primary", "gs_guc reload -c enable_stream_replication >/dev/null"); });
  AsUser("primary", "gs_guc reload -c enable_stream_replication=off >/dev/null");
  EXPECT_EQ(
      zuvak::testing::ErrorOf([&] { u_->checkGucValue(ctx_, "enable_stream_replication", "on"); }),
      R"(db config "enable_stream_replication": expect "on", actual "off")");

  auto standby = model_->GetInstanceByIP(cluster_.Addr("standby"));
  Undo restart([&] {
    u_->startAllDatanode(ctx_, false);
    u_->retryCheckClusterStatus(ctx_);
  });
  AsUser("standby",
         "gs_ctl stop -D " + util::ShellQuote(standby->DBServer->DataDir) + " -m fast >/dev/null");
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { u_->checkClusterState(ctx_); }),
            "cluster status should be Normal, current is Degraded");
  EXPECT_EQ(mr_->ToJSON(), record);
}

// With replay paused on the standby a write on the primary keeps the log apart until the wait
// gives up.
TEST_F(UpgraderHosts, LogWaitGivesUpWhileTheStandbyHoldsItsReplay) {
  auto standby = model_->GetInstanceByIP(cluster_.Addr("standby"));
  auto& p = *u_->primary;
  Undo resume([&] {
    standby->Gsql(ctx_, "select pg_wal_replay_resume()");
    p.Gsql(ctx_, "drop table if exists zt_upgrader_lag");
    u_->opt.WaitXlogSyncTimeout = std::chrono::seconds(60);
    u_->checkAndWaitXlogSync(ctx_);
  });
  standby->Gsql(ctx_, "select pg_wal_replay_pause()");
  p.Gsql(ctx_, "create table zt_upgrader_lag(i int)");
  u_->opt.WaitXlogSyncTimeout = std::chrono::seconds(3);
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { u_->checkAndWaitXlogSync(ctx_); }),
            "timeout: xlog still not sync after 3s");
}

// The preparation with the builder's 5.0.6 package over the planted 3.0.6 record: the catalogue
// scripts, the plugin upgrader and the extension package on the primary, recorded. A rerun looks
// for the installed plugins in each node's backed-up application directory, a first run in the
// node's own.
TEST_F(UpgraderHosts, PrepareFirstRunAndRerun) {
  platform::LoadEmbededFilesOnFirstUse("");
  const std::string pkgs = file::TempDir();
  Undo remove_pkgs([&] { fs::remove_all(pkgs); });
  ASSERT_EQ(std::system(("python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                         pkgs + " vyxdb-5.0.6.tar.gz >/dev/null")
                            .c_str()),
            0);
  metadata::SaveVersion("ztupgrade", *mr_->OldVerCfg);
  // The new version is the package's own.
  mr_->NewVerCfg.reset();
  u_->opt.NewPackagePath = pkgs + "/vyxdb-5.0.6.tar.gz";

  // One plugin a node, laid into the node's backup of its application directory.
  const std::map<std::string, std::string> plugins = {
      {"primary", "pg_trgm"}, {"standby", "dblink"}, {"cascade", "pg_prewarm"}};
  const std::string dir = cluster_["ZT_CLUSTER_HOME"] + "/tmp/upgrade";
  std::vector<std::string> made;
  for (const auto& [role, plugin] : plugins) {
    if (AsUser(role, "if [ -e " + util::ShellQuote(dir) + " ]; then echo there; fi").empty()) {
      made.push_back(role);
    }
  }
  Undo cleanup([&] {
    for (const auto& [role, plugin] : plugins) {
      const bool ours = std::find(made.begin(), made.end(), role) != made.end();
      AsUser(role, "rm -rf " + (ours ? util::ShellQuote(dir)
                                     : util::ShellQuote(dir + "/backup_app_a") + " " +
                                           util::ShellQuote(dir + "/upgrade_extensions") + " " +
                                           util::ShellQuote(dir + "/upgrade_extensions.tar.gz")));
    }
  });
  for (const auto& [role, plugin] : plugins) {
    std::string cmd = "set -e; cd " + util::ShellQuote(dir) + "; mkdir -p backup_app_a/app";
    const auto found = platform::PluginFileDescs().Find("3.0.6", plugin);
    for (const auto& d : found.at(0).Descs) {
      const std::string dest = "backup_app_a/app/" + d.Dest;
      cmd += "; mkdir -p " + dest + "; touch " + dest + "/" + d.Name;
    }
    AsUser(role, "mkdir -p " + util::ShellQuote(dir) + " && (" + cmd + ")");
  }

  u_->prepare(ctx_);
  ASSERT_TRUE(mr_->UpgradeSQLData);
  for (const char* f : {"temp_upgrade_maindb.sql", "temp_upgrade_otherdb.sql",
                        "temp_rollback_maindb.sql", "temp_rollback_otherdb.sql"}) {
    EXPECT_TRUE(file::IsExist(mr_->UpgradeSQLData->SQLDir + "/" + f)) << f;
  }
  ASSERT_TRUE(u_->pluginUpgrader);
  EXPECT_TRUE(u_->pluginUpgrader->waitUpgradePluginNames.empty());
  EXPECT_EQ(mr_->PluginUpgradePatch,
            u_->localUpgradeDir + "/upgrade_sql/upgrade_extensions.tar.gz");
  EXPECT_EQ(AsUser("primary", "ls " + util::ShellQuote(dir + "/upgrade_extensions") + " | wc -l"),
            "9");

  mr_->setIsInUpgrade(true);
  u_->prepare(ctx_);
  auto names = u_->pluginUpgrader->waitUpgradePluginNames;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dblink", "pg_prewarm", "pg_trgm"}));
}

}  // namespace
}  // namespace zuvak::upgrade
