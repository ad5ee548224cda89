#include "topology/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/consts.h"
#include "core/file.h"
#include "core/version.h"
#include "topology/codec.h"
#include "zuvak_test_paths.h"

namespace zuvak::metadata {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) { return file::ReadContent(p.string()); }

unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

config::Config Topology(const std::string& name) {
  auto cfg = config::ConfigFromYaml(
      Slurp(fs::path(ZUVAK_SOURCE_DIR) / "tests/fixtures/topology/single.tidy.yml"));
  cfg.Global->ClusterName = name;
  return cfg;
}

class MetadataHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = file::TempDir();
    setenv(consts::kEnvHome, (fs::path(root_) / "home").c_str(), 1);
    unsetenv(consts::kEnvDataDir);
    InitMetadata();
  }
  void TearDown() override {
    unsetenv(consts::kEnvHome);
    unsetenv(consts::kEnvDataDir);
    ResetForTest();
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(MetadataHome, LaysOutTheHome) {
  fs::path home = fs::path(root_) / "home";
  EXPECT_EQ(Get().Home, home.string());
  for (const char* d : {"data", "cache", "log"}) EXPECT_TRUE(fs::is_directory(home / d)) << d;
  EXPECT_EQ(Mode(home), 0700u);
  EXPECT_EQ(Mode(home / "metadata.yml"), 0600u);
  EXPECT_EQ(Slurp(home / "metadata.yml"),
            "home: " + home.string() + "\ndata_dir: " + (home / "data").string() + "\nlog_dir: " +
                (home / "log").string() + "\ncache_dir: " + (home / "cache").string() + "\n");
  EXPECT_EQ(consts::EnvValues[consts::kEnvHome], home.string());
  EXPECT_FALSE(fs::exists(home / "bin"));
  EXPECT_EQ(BinaryDir(), (home / "bin").string());
}

TEST_F(MetadataHome, HomeWhoseParentIsMissingFails) {
  std::string missing = (fs::path(root_) / "no" / "such").string();
  setenv(consts::kEnvHome, missing.c_str(), 1);
  try {
    InitMetadata();
    ADD_FAILURE() << "home made without its parent";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("make dir \"" + missing + "\": ")) << e.what();
  }
}

TEST_F(MetadataHome, DataDirMovesOnlyTheClusters) {
  std::string data = (fs::path(root_) / "elsewhere").string();
  fs::create_directories(data);
  setenv(consts::kEnvDataDir, data.c_str(), 1);
  InitMetadata();
  EXPECT_EQ(Get().DataDir, data);
  EXPECT_EQ(Get().CacheDir, (fs::path(root_) / "home" / "cache").string());
  EXPECT_EQ(ClusterPath("c1", {"topology.yml"}), data + "/c1/topology.yml");
}

TEST_F(MetadataHome, SavesAndListsClusters) {
  auto a = Topology("alpha");
  SaveVersion("alpha", {"VyxDB", "5.0.6", "92.1", "abc", "VyxDB 5.0.6 build abc"});
  SaveConfig(&a);
  fs::path dir = fs::path(Get().DataDir) / "alpha";
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir / "topology.yml"), 0600u);
  EXPECT_EQ(Mode(dir / "version.yml"), 0600u);
  EXPECT_EQ(Slurp(dir / "version.yml"),
            "vendor: VyxDB\nversion: 5.0.6\nnumber: \"92.1\"\ncommit_id: abc\n"
            "raw_version: VyxDB 5.0.6 build abc\n");
  EXPECT_EQ(GetDBVersion("alpha").Number, "92.1");

  // A second save keeps the creation time and moves the update time.
  auto created = a.CreateTime;
  auto again = GetClusterConfig("alpha");
  SaveConfig(&again);
  EXPECT_TRUE(GetClusterConfig("alpha").CreateTime.Equal(created));
  EXPECT_FALSE(again.UpdateTime.Before(a.UpdateTime));

  // Newest first; directories without topology and plain files are not clusters.
  auto b = Topology("beta");
  EXPECT_EQ(Mode(ClusterTmpPath("beta")), 0700u);
  SaveConfig(&b);
  fs::create_directories(fs::path(Get().DataDir) / "empty");
  std::ofstream(fs::path(Get().DataDir) / "stray.yml") << "x: 1\n";
  EXPECT_EQ(List(), (std::vector<std::string>{"alpha", "beta"}));
  auto all = GetAllClusterList();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Global->ClusterName, "beta");

  Remove("alpha");
  EXPECT_FALSE(Exist("alpha"));
  EXPECT_NO_THROW(Remove("alpha"));
}

TEST_F(MetadataHome, MissingThingsAndRefusedNames) {
  try {
    GetClusterConfig("nosuch");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "[ZUVAK-50209] not found cluster 'nosuch'");
  }
  auto c = Topology("noversion");
  ClusterTmpPath("noversion");
  SaveConfig(&c);
  try {
    GetDBVersion("noversion");
    ADD_FAILURE();
  } catch (...) {
    EXPECT_TRUE(file::IsNotExist(std::current_exception()));
  }
  for (const char* bad : {"..", ".", "-rf", "a/b", "x y"}) {
    EXPECT_THROW(ClusterPath(bad), std::exception) << bad;
  }
  // Saving needs the cluster directory, which the version or tmp path creates first.
  auto lone = Topology("lone");
  EXPECT_THROW(SaveConfig(&lone), std::exception);
}

TEST_F(MetadataHome, CompanionWritesNothingAndSuffixesAreFree) {
  version::SetProgramName("DAVIDO");
  auto c = Topology("quiet");
  EXPECT_NO_THROW(SaveVersion("quiet", {}));
  EXPECT_NO_THROW(SaveConfig(&c));
  version::SetProgramName("ZUVAK");
  EXPECT_FALSE(fs::exists(fs::path(Get().DataDir) / "quiet"));

  std::string name = SuffixedClusterName("c1");
  ASSERT_EQ(name.size(), 6u);
  EXPECT_TRUE(name.starts_with("c1_"));
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(name[3])));
  EXPECT_FALSE(Exist(name));
}

}  // namespace
}  // namespace zuvak::metadata
