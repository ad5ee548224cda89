// The plugin upgrader against the running stand-in cluster (primary on host3): the plugins it
// selects from files laid into the application directories, and the extension package carried to
// the primary, where its hook scripts run as the database user. Each test removes what it laid
// out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/util.h"
#include "remote/executor/ssh.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "support/error_text.h"
#include "support/standin_cluster.h"
#include "topology/metadata.h"
#include "upgrade/plugin.h"
#include "upgrade_testing.h"

namespace zuvak::upgrade {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;
using Names = std::vector<std::string>;

constexpr const char* kCluster = "ztplug";

class PluginUpgraderHosts : public testing::UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    platform::LoadEmbededFilesOnFirstUse("");
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
    metadata::ClusterTmpPath(kCluster);
    metadata::SaveVersion(kCluster, {"VyxDB", "5.0.6", "92.920", "", ""});
  }
  void TearDown() override {
    executor::ResetConnectionCacheForTest();
    UpgradeTest::TearDown();
  }

  PluginUpgrader& Make(const std::string& to = "5.0.7", const Names& hosts = {}) {
    cfgs_.push_back(std::make_unique<config::Config>(
        config::testing::Load(cluster_.Topology(kCluster, false))));
    PluginUpgraderOption opt;
    opt.SrcVer = "5.0.6";
    opt.ToVer = to;
    opt.Hosts = hosts;
    upgraders_.push_back(NewPluginUpgrader(ctx_, cfgs_.back().get(), opt));
    return *upgraders_.back();
  }
  std::string Home() { return cluster_["ZT_CLUSTER_HOME"]; }
  std::string App() { return Home() + "/app"; }
  std::string On(const std::string& role, const std::string& cmd) {
    return StandinCluster::Exec(cluster_.HostName(role), cmd);
  }
  std::string AsUser(const std::string& cmd) {
    return std::string(base::TrimSpace(
        On("primary", "su - " + cluster_["ZT_CLUSTER_USER"] + " -c " + util::ShellQuote(cmd))));
  }
  // The files of `plugin` (as the table of 5.0.6 lists them) below `dir` of the primary's host.
  void Put(const std::string& plugin, std::string dir = "") {
    if (dir.empty()) dir = App();
    std::string cmd = "set -e; mkdir -p " + dir + "; cd " + dir;
    const auto found = platform::PluginFileDescs().Find("5.0.6", plugin);
    for (const auto& d : found.at(0).Descs) {
      cmd += "; mkdir -p " + d.Dest + "; touch " + d.Dest + "/" + d.Name;
    }
    On("primary", cmd + "; chown -R " + cluster_["ZT_CLUSTER_USER"] + ": " + dir);
  }
  Undo Cleanup(const std::string& extra = "") {
    return Undo([this, extra] {
      On("primary", "rm -rf " + App() + "/lib/postgresql " + App() + "/share/postgresql " + extra);
    });
  }
  // The nine hook scripts of the test packages in the local extension directory, all but `except`.
  fs::path LocalExtensions(const std::string& except = "") {
    const fs::path dir =
        fs::path(metadata::ClusterTmpPath(kCluster)) / "upgrade/upgrade_sql/upgrade_extensions";
    fs::create_directories(dir);
    for (const auto& [action, file] : HookScriptFiles()) {
      if (file == except) continue;
      std::ofstream(dir / file) << "echo \"" << action
                                << " $PRE_VERSION $TAR_VERSION\" >> ~/zt_upgrade_hooks.log\n";
    }
    return dir;
  }

  StandinCluster cluster_;
  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::vector<std::unique_ptr<PluginUpgrader>> upgraders_;
};

// 5.0.6 to 5.0.7: pg_trgm is reinstalled, dblink is part of the target; with the primary's
// application directory mapped to a copy, the copy is read instead.
TEST_F(PluginUpgraderHosts, ValidateSelectsFromTheApplicationDirectories) {
  const std::string copy = Home() + "/backup_app";
  Undo clean = Cleanup(copy);
  Put("pg_trgm");
  Put("dblink");
  Put("whale", copy);
  PluginUpgrader& u = Make();
  u.Validate(ctx_);
  EXPECT_EQ(u.waitUpgradePluginNames, Names{"pg_trgm"});
  EXPECT_EQ(u.waitUpgradePlugin, (std::map<std::string, std::string>{{"pg_trgm", ""}}));

  PluginUpgrader& mapped = Make("5.0.7", {cluster_.Addr("primary")});
  const int64_t id = mapped.cinfo->GetInstanceByIP(cluster_.Addr("primary"))->ID;
  mapped.Validate(ctx_, {{id, copy}});
  EXPECT_EQ(mapped.waitUpgradePluginNames, Names{"whale"});
}

// The local extensions packed, carried into <remote>/upgrade_extensions on the primary, and run
// there as the database user with both versions; a missing script warns and runs nothing, a
// failing one fails the call.
TEST_F(PluginUpgraderHosts, ExtensionPackageAndHookScriptsOnThePrimary) {
  const std::string remote = Home() + "/zt_plugin_upg";
  Undo clean([&] { AsUser("rm -rf " + remote + " ~/zt_upgrade_hooks.log"); });
  const fs::path local = LocalExtensions("on_commit_extensions.sh");
  PluginUpgrader& u = Make();
  std::vector<std::string> recorded;
  u.HandleUpgradeExtension(ctx_, "", remote, [&](const std::string& p) { recorded.push_back(p); });
  EXPECT_EQ(recorded, Names{local.string() + ".tar.gz"});
  EXPECT_EQ(AsUser("ls " + remote + "/upgrade_extensions | wc -l"), "8");
  EXPECT_NE(
      Log().find("miss hook files:\n" + remote + "/upgrade_extensions/on_commit_extensions.sh"),
      std::string::npos)
      << Log();

  u.Exec(ctx_, kBeforePreUpgradeScript);
  u.Exec(ctx_, kOnCommitScript);  // missing: nothing runs
  EXPECT_EQ(AsUser("cat ~/zt_upgrade_hooks.log"), "before_pre_upgrade_script 5.0.6 5.0.7");
  AsUser("echo 'exit 1' > " + remote + "/upgrade_extensions/after_pre_upgrade_extensions.sh");
  EXPECT_NE(ErrorOf([&] { u.Exec(ctx_, kAfterPreUpgradeScript); }), "");
  AsUser("rm -rf " + remote + "/upgrade_extensions");
  u.Exec(ctx_, kBeforePreUpgradeScript);  // no directory: nothing runs
  EXPECT_EQ(AsUser("cat ~/zt_upgrade_hooks.log"), "before_pre_upgrade_script 5.0.6 5.0.7");
}

}  // namespace
}  // namespace zuvak::upgrade
