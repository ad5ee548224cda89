// The plugin listing without hosts: the per-instance file check run by a real shell on this
// machine (through the local executor) against application directories laid out here, and the
// printed tables.
#include "plugin/viewer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cluster/instance.h"
#include "core/color.h"
#include "core/file.h"
#include "remote/executor/local.h"
#include "remote/platform/embedded.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::cluster {
namespace {

namespace fs = std::filesystem;

class ViewerTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    platform::LoadEmbededFilesOnFirstUse("");
    // Quotes, blanks and a command substitution in the directory stay data.
    app_ = root_ / "app 'x' $(touch mark)";
    auto server = std::make_shared<config::DBServer>();
    server->ID = 7;
    server->AppDir = app_.string();
    config::Global global;
    global.ClusterName = "c1";
    inst_ = clusterinfo::NewInstance(
        global, server, clusterinfo::testing::FakeMixin(executor::NewLocal("127.0.0.1")));
  }

  // The files of `plugin` for 5.0.6 below `dir`, all but `except`.
  void Put(const fs::path& dir, const std::string& plugin, const std::string& except = "") {
    const auto found = platform::PluginFileDescs().Find("5.0.6", plugin);
    for (const auto& d : found.at(0).Descs) {
      if (d.Dest + "/" + d.Name == except) continue;
      fs::create_directories(dir / d.Dest);
      std::ofstream(dir / d.Dest / d.Name) << "x";
    }
  }
  PluginCheckResult Check(const std::string& app_dir) {
    return viewer_.checkPlugin(ctx_, app_dir, *inst_,
                               platform::PluginFileDescs().Find("5.0.6", ""));
  }
  static std::vector<std::string> Names(const PluginCheckResult& r) {
    std::vector<std::string> names;
    for (const auto& p : r.Installed) names.push_back(p.Name);
    return names;
  }

  fs::path app_;
  std::shared_ptr<clusterinfo::Instance> inst_;
  PluginViewer viewer_;
};

// Complete and partial plugins count as installed, in table order; the partial one names its
// missing file; a plugin with no file present is not listed.
TEST_F(ViewerTest, CheckFindsCompleteAndPartialPlugins) {
  Put(app_, "pg_trgm");
  Put(app_, "dblink", "lib/postgresql/dblink.so");
  const auto r = Check("");
  EXPECT_EQ(Names(r), (std::vector<std::string>{"dblink", "pg_trgm"}));
  EXPECT_EQ(r.Missing, (std::map<std::string, std::vector<std::string>>{
                           {"dblink", {"missing file lib/postgresql/dblink.so"}}}));
  EXPECT_FALSE(fs::exists(root_ / "mark"));
  EXPECT_FALSE(fs::exists("mark"));
}

// A given directory is looked in when it exists on the host; otherwise the instance's own is.
TEST_F(ViewerTest, GivenDirectoryOrTheInstancesOwn) {
  Put(app_, "dblink");
  const fs::path old = root_ / "old app";
  Put(old, "wal2json");
  EXPECT_EQ(Names(Check(old.string())), (std::vector<std::string>{"wal2json"}));
  EXPECT_EQ(Names(Check((root_ / "nosuch").string())), (std::vector<std::string>{"dblink"}));
  EXPECT_EQ(Names(Check("")), (std::vector<std::string>{"dblink"}));
}

TEST(InstalledPluginPrint, TablesOfPluginsAndDatabases) {
  color::SetEnabled(false);
  InstalledPlugin installed;
  installed.Plugins = {{"dblink", {}}, {"pg_prewarm", {}}};
  const std::vector<PluginColumn> columns = {
      {{"nodename", "dn_1"}, {"dblink", "Yes"}},
      {{"nodename", "dn_2"},
       {"dblink", "Yes"},
       {"pg_prewarm", "missing file lib/postgresql/pg_prewarm.so\nmissing file x/y"}}};
  std::ostringstream out;
  installed.Print(out, false, columns, {{"postgres", "dblink"}, {"db 2", ""}});
  const std::string plugins =
      "List of Installed Plugins:\n"
      "  Plugin Name | dn_1 |                   dn_2                     \n"
      "--------------+------+--------------------------------------------\n"
      "  dblink      | Yes  | Yes                                        \n"
      "  pg_prewarm  | No   | missing file lib/postgresql/pg_prewarm.so  \n"
      "              |      | missing file x/y                           \n"
      "\n"
      "Extension Status of Databases:\n";
  EXPECT_EQ(out.str(), plugins +
                           "  Database | Extension(s)  \n"
                           "-----------+---------------\n"
                           "  postgres | dblink        \n"
                           "  db 2     |               \n");
  out.str("");
  installed.Print(out, true, columns, {});
  EXPECT_EQ(out.str(), plugins + "Cluster Stopped\n");
}

}  // namespace
}  // namespace zuvak::cluster
