// The plugin listing on the running stand-in cluster (primary on host3, standby on host1, cascade
// standby on host2): plugin files laid into the instances' application directories, extensions
// created on the primary, a stopped cluster, and database names that hold shell text. Each test
// removes what it laid out and leaves the cluster running.
#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/instance_ops.h"
#include "ops/manager.h"
#include "plugin/viewer.h"
#include "remote/executor/ssh.h"
#include "remote/platform/embedded.h"
#include "support/error_text.h"
#include "support/standin_cluster.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::cluster {
namespace {

using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

class PluginViewerHosts : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    platform::LoadEmbededFilesOnFirstUse("");
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
    metadata::ClusterTmpPath("live");
    metadata::SaveVersion("live", {"VyxDB", "5.0.6", "92.920", "", ""});
  }
  void TearDown() override {
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  PluginViewer& Make(const PluginListOption& opt = {}) {
    cfgs_.push_back(
        std::make_unique<config::Config>(config::testing::Load(cluster_.Topology("live", false))));
    viewers_.push_back(NewPluginViewer(ctx_, opt, cfgs_.back().get()));
    viewers_.back()->SetOut(&out_);
    return *viewers_.back();
  }
  std::string Show(const PluginListOption& opt = {}) {
    out_.str("");
    Make(opt).Show(ctx_);
    return out_.str();
  }
  std::string App() { return cluster_["ZT_CLUSTER_HOME"] + "/app"; }
  std::string On(const std::string& role, const std::string& cmd) {
    return StandinCluster::Exec(cluster_.HostName(role), cmd);
  }
  // Lays the files of `plugin` (as the table of 5.0.6 lists them) below `dir` of that instance's
  // host, all but `except`.
  void Put(const std::string& role, const std::string& plugin, const std::string& except = "",
           std::string dir = "") {
    if (dir.empty()) dir = App();
    std::string cmd = "set -e; mkdir -p " + dir + "; cd " + dir;
    const auto found = platform::PluginFileDescs().Find("5.0.6", plugin);
    for (const auto& d : found.at(0).Descs) {
      const std::string rel = d.Dest + "/" + d.Name;
      if (rel == except) continue;
      cmd += "; mkdir -p " + d.Dest + "; touch " + rel;
    }
    On(role, cmd + "; chown -R " + cluster_["ZT_CLUSTER_USER"] + ": " + dir);
  }
  // What Put laid out on every host goes.
  Undo Cleanup(const std::string& extra_dir = "") {
    return Undo([this, extra_dir] {
      for (const char* role : {"primary", "standby", "cascade"}) {
        On(role, "rm -rf " + App() + "/lib/postgresql " + App() + "/share/postgresql " + extra_dir);
      }
    });
  }
  // A statement on the primary, on standard input.
  void Sql(const std::string& sql) {
    auto& v = Make();
    v.cinfo->GetInstanceByIP(cluster_.Addr("primary"))->GsqlSecret(ctx_, sql);
  }

  StandinCluster cluster_;
  std::ostringstream out_;
  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::vector<std::unique_ptr<PluginViewer>> viewers_;
};

// dblink on every instance, its library removed on the cascade standby, and created in postgres;
// pg_trgm on the primary only: one row per plugin with Yes, No and the missing file; the databases
// given with -d, one that does not exist among them, each listed.
TEST_F(PluginViewerHosts, TablesShowEachInstanceAndTheGivenDatabases) {
  Undo clean = Cleanup();
  Put("primary", "dblink");
  Put("standby", "dblink");
  Put("cascade", "dblink", "lib/postgresql/dblink.so");
  Put("primary", "pg_trgm");
  Sql("CREATE EXTENSION dblink;");
  Undo drop([this] { Sql("DROP EXTENSION IF EXISTS dblink;"); });

  const std::string out = Show({{}, {"postgres", "zt_absent"}});
  const std::string databases = "\nExtension Status of Databases:\n";
  const auto at = out.find(databases);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, at),
            "List of Installed Plugins:\n"
            "  Plugin Name | dn_6001 | dn_6002 |                dn_6003                 \n"
            "--------------+---------+---------+----------------------------------------\n"
            "  dblink      | Yes     | Yes     | missing file lib/postgresql/dblink.so  \n"
            "  pg_trgm     | Yes     | No      | No                                     \n");
  // A database that takes no connection: its row carries the error.
  const auto rows = base::Split(out.substr(at + databases.size()), "\n");
  ASSERT_GE(rows.size(), 4u) << out;
  EXPECT_EQ(base::TrimSpace(rows[2]), "postgres  | dblink") << out;
  EXPECT_EQ(rows[3].rfind("  zt_absent | psql: error: ", 0), 0u) << out;
  EXPECT_TRUE(base::Contains(rows[3], "database \"zt_absent\" does not exist")) << out;
}

// A stopped cluster: the plugin table, then "Cluster Stopped" in place of the databases.
TEST_F(PluginViewerHosts, StoppedClusterListsFilesOnly) {
  Undo clean = Cleanup();
  Put("cascade", "wal2json");
  auto m = NewManager(ctx_, cfgs_
                                .emplace_back(std::make_unique<config::Config>(
                                    config::testing::Load(cluster_.Topology("live", false))))
                                .get());
  Undo start([&] {
    StartOption opt;
    m->Start(ctx_, opt);
  });
  StopOption stop;
  m->Stop(ctx_, stop);
  EXPECT_EQ(Show(),
            "List of Installed Plugins:\n"
            "  Plugin Name | dn_6001 | dn_6002 | dn_6003  \n"
            "--------------+---------+---------+----------\n"
            "  wal2json    | No      | No      | Yes      \n"
            "\n"
            "Extension Status of Databases:\n"
            "Cluster Stopped\n");
}

// A database whose name holds quotes, blanks and a command substitution is listed by its name,
// and nothing of the name runs on any host.
TEST_F(PluginViewerHosts, DatabaseNamesReachTheHostsAsData) {
  const std::string mark = "/tmp/zt_plugin_listing_mark";
  const std::string name = "it's a \"db\" $(touch " + mark + ")";
  Sql("CREATE DATABASE \"" + base::ReplaceAll(name, "\"", "\"\"") + "\";");
  Undo drop([&] {
    Sql("DROP DATABASE IF EXISTS \"" + base::ReplaceAll(name, "\"", "\"\"") + "\";");
    for (const char* role : {"primary", "standby", "cascade"}) On(role, "rm -f " + mark);
  });
  const std::string out = Show();
  EXPECT_TRUE(base::Contains(out, "\n  " + name + " |")) << out;
  for (const char* role : {"primary", "standby", "cascade"}) {
    EXPECT_EQ(On(role, "if [ -e " + mark + " ]; then echo ran; else echo clean; fi"), "clean\n")
        << role;
  }
}

// Directories to look in per instance: one missing on its host gives way to the instance's own,
// one present is used instead of the own; instances without an entry use their own.
TEST_F(PluginViewerHosts, InstalledPluginsFromGivenOrOwnDirectories) {
  const std::string old_app = cluster_["ZT_CLUSTER_HOME"] + "/oldapp";
  Undo clean = Cleanup(old_app);
  Put("primary", "dblink");
  Put("standby", "wal2json");
  Put("standby", "pg_trgm", "", old_app);
  Put("cascade", "whale");
  auto& v = Make();
  const auto id = [&](const char* role) {
    return v.cinfo->GetInstanceByIP(cluster_.Addr(role))->ID;
  };
  std::vector<std::string> names;
  for (const auto& p : v.GetInstalledPlugin(
           ctx_,
           {{id("primary"), cluster_["ZT_CLUSTER_HOME"] + "/nosuch"}, {id("standby"), old_app}})) {
    names.push_back(p.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dblink", "pg_trgm", "whale"}));
}

}  // namespace
}  // namespace zuvak::cluster
