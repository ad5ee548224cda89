// The configuration subcommands of `cluster` and the cluster list on stored metadata: what they
// print and store, and their refusals before any host is contacted.
#include "commands/cluster/config_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/strings.h"
#include "commands_testing.h"
#include "core/color.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/net.h"
#include "support/test_paths.h"
#include "topology/codec.h"

namespace zuvak::commands {
namespace {

namespace fs = std::filesystem;

class ConfigCmdTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    color::SetEnabled(false);
    Run({"meta", "home"});
  }
  // Stores `yaml` as the cluster's topology file, as written.
  void StoreFile(const std::string& name, const std::string& yaml) {
    fs::create_directories(metadata::ClusterPath(name));
    file::WriteFile(metadata::ClusterPath(name, {"topology.yml"}), yaml, 0600);
  }
  std::string Stored(const std::string& name) {
    return file::ReadContent(metadata::ClusterPath(name, {"topology.yml"}));
  }
};

std::string Golden(const std::string& name) {
  return file::ReadContent(zuvak::testing::SourceDir() + "/tests/fixtures/ls/" + name);
}

// Addresses routed nowhere: a command that tried one would fail or hang.
constexpr char kTwoServers[] =
    "global:\n"
    "  cluster_name: pair\n"
    "  user: vyx\n"
    "db_servers:\n"
    "  - host: 192.0.2.50\n"
    "  - host: 192.0.2.51\n"
    "create_time: 2026-03-01T08:00:00+08:00\n"
    "update_time: 2026-03-02T08:00:00+08:00\n"
    "comment: two hosts\n";

TEST_F(ConfigCmdTest, ShowConfigPrintsTheStoredTopologyWithoutHosts) {
  StoreFile("pair", kTwoServers);
  const std::string stored = config::ToYaml(metadata::GetClusterConfig("pair"));
  const Outcome o = Exec({"cluster", "-n", "pair", "show-config"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, stored + "\n");
  EXPECT_TRUE(base::Contains(o.out, "comment: two hosts")) << o.out;
  EXPECT_FALSE(base::Contains(o.out, "db_port")) << "no defaults filled in";
}

TEST_F(ConfigCmdTest, ModifyCommentKeepsCreateTimeAndMovesUpdateTime) {
  StoreFile("pair", kTwoServers);
  EXPECT_EQ(Exec({"cluster", "-n", "pair", "modify-comment", "--comment", "it's $(x)"}).error, "");
  config::Config cfg = metadata::GetClusterConfig("pair");
  EXPECT_EQ(cfg.Comment, "it's $(x)");
  EXPECT_EQ(cfg.CreateTime.Format(base::kRFC3339), "2026-03-01T08:00:00+08:00");
  EXPECT_TRUE(cfg.UpdateTime.After(base::ParseTime(base::kRFC3339, "2026-12-01T00:00:00Z")));
  EXPECT_EQ(Exec({"cluster", "-n", "pair", "modify-comment", "--comment", ""}).error, "");
  cfg = metadata::GetClusterConfig("pair");
  EXPECT_EQ(cfg.Comment, "");
  EXPECT_EQ(cfg.CreateTime.Format(base::kRFC3339), "2026-03-01T08:00:00+08:00");
  EXPECT_FALSE(base::Contains(Stored("pair"), "comment:"));
  EXPECT_EQ(Exec({"cluster", "-n", "pair", "modify-comment"}).error,
            "required flag(s) \"comment\" not set");
}

// Refusals of the operations, all before any host is contacted.
TEST_F(ConfigCmdTest, SetAndShowRefuseBeforeTheHosts) {
  StoreFile("pair", kTwoServers);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"set-guc", "-H", "192.0.2.50"}, "no key value to set"},
           {{"set-guc", "-c", "a=1"}, "no db server specified to set guc"},
           {{"set-guc", "-H", "192.0.2.50", "-c", "a=1", "-c", "work_mem"},
            "invalid guc setting \"work_mem\", expected key=value"},
           {{"set-hba", "-v", "host all all 10.0.0.1/32 sha256"}, "no db server specify"},
           {{"set-hba", "-v", ""}, "no db server specify"},
           {{"set-hba", "-i", "6001", "-v", ""}, "no value"},
           {{"set-hba", "-H", "192.0.2.50"}, "required flag(s) \"value\" not set"},
           {{"show-guc"}, "required flag(s) \"key\" not set"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"cluster", "-n", "pair"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = Exec(args);
    EXPECT_EQ(o.error, c.error);
    EXPECT_NE(o.status, 0);
  }
  EXPECT_FALSE(base::Contains(Logged(), "gs_guc")) << Logged();
}

// Autostart serves one-instance clusters only; the refusal is no success.
TEST_F(ConfigCmdTest, EnableAutostartRefusesTwoServers) {
  StoreFile("pair", kTwoServers);
  const Outcome o = Exec({"cluster", "-n", "pair", "enable-autostart"});
  EXPECT_EQ(o.out, "enable autostart only support single instance\n");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.status, 1);
}

// The cluster list over stored topologies: newest first, a CM server beside a database server and
// one alone, HA lists, a topology without creation time; the stored version, and during an
// upgrade each server's by its step.
TEST_F(ConfigCmdTest, ListShowsEveryServerNewestFirst) {
  const Outcome empty = Exec({"ls"});
  EXPECT_EQ(empty.error, "");
  EXPECT_EQ(empty.out.find('\n', empty.out.find('\n') + 1), empty.out.size() - 1)
      << "header and rule only: " << empty.out;
  EXPECT_EQ(Exec({"ls", "-n"}).out, "");
  StoreFile("pair", kTwoServers);
  StoreFile("managed",
            "global:\n"
            "  cluster_name: managed\n"
            "  enable_cm: true\n"
            "  cm_option:\n"
            "    cm_server_port: 16000\n"
            "db_servers:\n"
            "  - host: 10.0.0.1\n"
            "    ha_ips: [10.0.1.1]\n"
            "  - host: 10.0.0.2\n"
            "cm_servers:\n"
            "  - host: 10.0.0.1\n"
            "  - host: 10.0.0.3\n"
            "    ha_ips: [10.0.1.3]\n"
            "create_time: 2026-06-01T10:00:00+08:00\n"
            "comment: with cm\n");
  StoreFile("old", "global:\n  cluster_name: old\ndb_servers:\n  - host: 10.0.0.9\n");
  metadata::SaveVersion("managed",
                        dbversion::VersionCfg{"VyxDB", "5.0.6", "92.920", "abc", "VyxDB 5.0.6"});
  metadata::SaveVersion("pair",
                        dbversion::VersionCfg{"VyxDB", "5.0.0", "92.800", "xyz", "VyxDB 5.0.0"});
  metadata::SaveVersion("old",
                        dbversion::VersionCfg{"VyxDB", "3.0.0", "92.100", "def", "VyxDB 3.0.0"});
  const Outcome names = Exec({"ls", "--only-name"});
  EXPECT_EQ(names.out, "managed\nold\npair\n");
  const Outcome table = Exec({"ls"});
  EXPECT_EQ(table.error, "");
  EXPECT_EQ(table.out, Golden("three_clusters.txt"));

  antidep::IsInUpgradeHook = [](const std::string& c) { return c == "managed"; };
  antidep::UpgradeRecordHook = [](const std::string&) {
    antidep::UpgradeRecord rec;
    rec.OldVerCfg = dbversion::VersionCfg{"VyxDB", "5.0.6", "92.920", "abc", "VyxDB 5.0.6"};
    rec.NewVerCfg = dbversion::VersionCfg{"VyxDB", "5.1.0", "92.930", "ghi", "VyxDB 5.1.0"};
    rec.Steps = {{6001, 6}, {6002, 3}};
    return rec;
  };
  EXPECT_EQ(Exec({"ls"}).out, Golden("upgrading.txt"));
}

// A cluster that cannot be read (a pipe for its topology, a malformed one, an upgrade state that
// cannot be read) hides none of the others: they are listed, and the run fails naming each.
TEST_F(ConfigCmdTest, ListShowsTheReadableClustersAndNamesTheOthers) {
  StoreFile("good", "global:\n  cluster_name: good\ndb_servers:\n  - host: 10.0.0.7\n");
  metadata::SaveVersion("good", dbversion::VersionCfg{"VyxDB", "5.0.6", "92.920", "abc", "x"});
  StoreFile("broken", "global: [");
  StoreFile("upgrading", "global:\n  cluster_name: upgrading\ndb_servers:\n  - host: 10.0.0.8\n");
  fs::create_directories(metadata::ClusterPath("piped"));
  ASSERT_EQ(::mkfifo(metadata::ClusterPath("piped", {"topology.yml"}).c_str(), 0600), 0);
  antidep::IsInUpgradeHook = [](const std::string& c) { return c == "upgrading"; };
  antidep::UpgradeRecordHook = [](const std::string&) -> antidep::UpgradeRecord {
    throw base::Error("upgrade state unreadable");
  };
  const Outcome o = Exec({"ls"});
  EXPECT_TRUE(base::Contains(o.out, "10.0.0.7")) << o.out;
  EXPECT_FALSE(base::Contains(o.out, "10.0.0.8")) << o.out;
  EXPECT_NE(o.status, 0);
  const std::string pipe = metadata::ClusterPath("piped", {"topology.yml"});
  for (const std::string& named : std::vector<std::string>{
           "\n\t* cluster \"broken\": ", "\n\t* cluster \"upgrading\": upgrade state unreadable",
           "\n\t* cluster \"piped\": ", pipe + " is not a regular file"}) {
    EXPECT_TRUE(base::Contains(o.error, named)) << o.error;
  }
  EXPECT_EQ(Exec({"ls", "-n"}).out, "broken\ngood\npiped\nupgrading\n");
}

// Without a stored version (none, or an empty record) ls reads the first server's version.cfg
// (here on this machine, as its own user); "unknown" when that cannot be read, and the listing
// goes on. Nothing is stored. (An unreachable host: the end-to-end check on the test hosts.)
TEST_F(ConfigCmdTest, ListReadsAVersionNotStoredFromTheHost) {
  const std::string app = dir_ + "/app";
  fs::create_directories(app);
  file::WriteFile(app + "/version.cfg", "VyxDB-5.0.6\n92.920\nf00d\n", 0644);
  StoreFile("here", "global:\n  cluster_name: here\n  user: " + util::GetCurrentUser() +
                        "\n  app_dir: " + app + "\ndb_servers:\n  - host: 127.0.0.1\n");
  auto version_of = [](const std::string& table) {
    const auto lines = base::Split(table, "\n");
    const auto cells = base::Split(lines.size() > 2 ? lines[2] : "", "|");
    return cells.size() == 8 ? std::string(base::TrimSpace(cells[5])) : table;
  };
  Outcome o = Exec({"ls"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(version_of(o.out), "VyxDB-5.0.6 (build f00d)");
  EXPECT_FALSE(file::IsExist(metadata::ClusterPath("here", {"version.yml"})));
  metadata::SaveVersion("here", dbversion::VersionCfg{});
  EXPECT_EQ(version_of(Exec({"ls"}).out), "VyxDB-5.0.6 (build f00d)");

  fs::remove(app + "/version.cfg");
  o = Exec({"ls"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(version_of(o.out), "unknown");
  EXPECT_TRUE(base::Contains(Logged(), "failed to get db version, not found version.cfg"))
      << Logged();
}

}  // namespace
}  // namespace zuvak::commands
