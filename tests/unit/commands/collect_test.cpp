// The collect command on this machine: which topology it takes from its flags, and what the
// archive then holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "commands_testing.h"
#include "core/archive.h"
#include "core/file.h"
#include "remote/platform/distro.h"
#include "topology/config.h"
#include "topology/metadata.h"

namespace zuvak::commands {
namespace {

namespace fs = std::filesystem;

constexpr char kLocalTopology[] = R"(global:
  cluster_name: localc
  user: root
  ssh_option:
    user: root
db_servers:
  - host: 127.0.0.1
)";

class CollectCmdTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the local login is root's";
    platform::ResetDistroCacheForTest();
    old_cwd_ = fs::current_path();
    work_ = dir_ + "/work";
    fs::create_directories(work_);
    fs::current_path(work_);
    topology_ = dir_ + "/local.yml";
    std::ofstream(topology_) << kLocalTopology;
  }
  void TearDown() override {
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    CommandTest::TearDown();
  }

  // The entries of the one archive the run left, by name.
  std::map<std::string, std::string> Archive() {
    const auto names = file::ListDir(work_);
    EXPECT_EQ(names.size(), 1u);
    if (names.size() != 1) return {};
    const std::string out = dir_ + "/unpacked";
    fs::remove_all(out);
    util::Untar(work_ + "/" + names[0], out);
    fs::remove(work_ + "/" + names[0]);
    std::map<std::string, std::string> files;
    for (const auto& name : file::ListDir(out)) files[name] = file::ReadContent(out + "/" + name);
    return files;
  }

  fs::path old_cwd_;
  std::string work_, topology_;
};

TEST_F(CollectCmdTest, TopologyFromTheFlags) {
  // Alone: this machine (by its address), under a cluster nobody stored.
  Run({"collect"});
  auto files = Archive();
  ASSERT_EQ(files.size(), 1u);
  std::string data = files.begin()->second;
  EXPECT_TRUE(base::Contains(data, "\ndb_version: null\n")) << data;
  EXPECT_TRUE(base::Contains(data, "\nnodes:\n    - user: omm\n      ip: ")) << data;
  EXPECT_TRUE(base::Contains(data, "\n      thirds:")) << data;

  // A file and a name: the file wins, with a warning, and is packed.
  Run({"collect", "-f", topology_, "-n", "other"});
  EXPECT_TRUE(base::Contains(
      Logged(), "both config and cluster name are specified, zuvak will only use the config file"));
  files = Archive();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count("local.yml"), 1u);
  EXPECT_TRUE(base::Contains(files.rbegin()->second, "cluster_name: localc")) << data;

  // A stored cluster: its version, and no topology file in the archive.
  metadata::InitMetadata();
  config::Config cfg = config::InitFromYaml(topology_, true);
  metadata::ClusterTmpPath("localc");
  metadata::SaveConfig(&cfg);
  metadata::SaveVersion("localc", {"VyxDB", "5.0.6", "92.920", "abc123", "VyxDB 5.0.6"});
  Run({"collect", "-n", "localc"});
  files = Archive();
  ASSERT_EQ(files.size(), 1u);
  data = files.begin()->second;
  EXPECT_TRUE(base::Contains(data, "\ndb_version:\n    vendor: VyxDB\n")) << data;
  EXPECT_TRUE(base::Contains(data, "\nnodes:\n    - user: root\n      ip: ")) << data;
}

}  // namespace
}  // namespace zuvak::commands
