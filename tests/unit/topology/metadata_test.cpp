/*
 * Exercises the metadata home on a real directory tree built afresh for each test. The fixture
 * points the home at a child of a temporary directory through the environment and initialises the
 * module, after which the tests go through its process-wide state and compare file modes, stored
 * bytes and exception texts. A cluster's directory has to exist before its topology is saved, so
 * tests first call SaveVersion or ClusterTmpPath and then SaveConfig. Teardown clears the
 * environment and the module state before it deletes the tree.
 */
#include "topology/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/consts.h"
#include "core/file.h"
#include "core/flock.h"
#include "core/version.h"
#include "support/error_text.h"
#include "support/test_paths.h"
#include "topology/codec.h"

namespace zuvak::metadata {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;

std::string Slurp(const fs::path& p) { return file::ReadContent(p.string()); }

// The mask drops the file-type bits of st_mode, so a regular file 0100600 compares equal to 0600.
// If stat fails, the zeroed struct yields 0 and the failure names the path.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Starts from the golden form of the "single" fixture, so no Tidy call is needed. SaveConfig gets
// no separate name: the ClusterName set here decides which directory the record goes to.
config::Config Topology(const std::string& name) {
  auto cfg = config::ConfigFromYaml(
      Slurp(fs::path(zuvak::testing::SourceDir()) / "tests/fixtures/topology/single.tidy.yml"));
  cfg.Global->ClusterName = name;
  return cfg;
}

class MetadataHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = file::TempDir();
    // The home is a child that does not exist yet, so InitMetadata has to make it and
    // LaysOutTheHome can check the mode it chose.
    setenv(consts::kEnvHome, (fs::path(root_) / "home").c_str(), 1);
    // A data directory inherited from the calling shell would send the clusters outside the
    // temporary tree.
    unsetenv(consts::kEnvDataDir);
    InitMetadata();
  }
  void TearDown() override {
    unsetenv(consts::kEnvHome);
    unsetenv(consts::kEnvDataDir);
    // Module state outlives a test, so it is dropped here lest the next one see paths of a deleted
    // tree.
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
  // The whole text is compared, which fixes the key order as well as the paths.
  EXPECT_EQ(Slurp(home / "metadata.yml"),
            "home: " + home.string() + "\ndata_dir: " + (home / "data").string() + "\nlog_dir: " +
                (home / "log").string() + "\ncache_dir: " + (home / "cache").string() + "\n");
  EXPECT_EQ(consts::EnvValues[consts::kEnvHome], home.string());
  // The path of bin is only reported; initialising does not create the directory.
  EXPECT_FALSE(fs::exists(home / "bin"));
  EXPECT_EQ(BinaryDir(), (home / "bin").string());
}

// Just the last path element may be created: "no" does not exist, so "no/such" cannot be made.
TEST_F(MetadataHome, HomeWhoseParentIsMissingFails) {
  std::string missing = (fs::path(root_) / "no" / "such").string();
  setenv(consts::kEnvHome, missing.c_str(), 1);
  try {
    InitMetadata();
    ADD_FAILURE() << "home made without its parent";
  } catch (const std::exception& e) {
    // Only the prefix is compared, because the rest is the system's own error text.
    EXPECT_TRUE(std::string(e.what()).starts_with("make dir \"" + missing + "\": ")) << e.what();
  }
}

TEST_F(MetadataHome, DataDirMovesOnlyTheClusters) {
  std::string data = (fs::path(root_) / "elsewhere").string();
  fs::create_directories(data);
  setenv(consts::kEnvDataDir, data.c_str(), 1);
  // Initialising a second time, without a reset, picks up the changed environment.
  InitMetadata();
  EXPECT_EQ(Get().DataDir, data);
  EXPECT_EQ(Get().CacheDir, (fs::path(root_) / "home" / "cache").string());
  EXPECT_EQ(ClusterPath("c1", {"topology.yml"}), data + "/c1/topology.yml");
}

TEST_F(MetadataHome, SavesAndListsClusters) {
  auto a = Topology("alpha");
  // Goes first because it creates the cluster directory that SaveConfig needs.
  SaveVersion("alpha", {"VyxDB", "5.0.6", "92.1", "abc", "VyxDB 5.0.6 build abc"});
  SaveConfig(&a);
  fs::path dir = fs::path(Get().DataDir) / "alpha";
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir / "topology.yml"), 0600u);
  EXPECT_EQ(Mode(dir / "version.yml"), 0600u);
  // The number is quoted so that YAML reads "92.1" as text and not as a float; 5.0.6 is no number
  // and needs no quotes.
  EXPECT_EQ(Slurp(dir / "version.yml"),
            "vendor: VyxDB\nversion: 5.0.6\nnumber: \"92.1\"\ncommit_id: abc\n"
            "raw_version: VyxDB 5.0.6 build abc\n");
  EXPECT_EQ(GetDBVersion("alpha").Number, "92.1");

  // A second save keeps the creation time and moves the update time.
  auto created = a.CreateTime;
  auto again = GetClusterConfig("alpha");
  SaveConfig(&again);
  EXPECT_TRUE(GetClusterConfig("alpha").CreateTime.Equal(created));
  // Not Before, rather than a strict After, because two quick saves may get the same clock
  // reading.
  EXPECT_FALSE(again.UpdateTime.Before(a.UpdateTime));

  // Newest first; directories without topology and plain files are not clusters.
  auto b = Topology("beta");
  // Asking for the tmp path also creates the directory, which the save of beta relies on.
  EXPECT_EQ(Mode(ClusterTmpPath("beta")), 0700u);
  SaveConfig(&b);
  fs::create_directories(fs::path(Get().DataDir) / "empty");
  std::ofstream(fs::path(Get().DataDir) / "stray.yml") << "x: 1\n";
  // Here alpha comes first although beta is newer, unlike in GetAllClusterList below.
  EXPECT_EQ(List(), (std::vector<std::string>{"alpha", "beta"}));
  auto all = GetAllClusterList();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Global->ClusterName, "beta");

  Remove("alpha");
  EXPECT_FALSE(Exist("alpha"));
  // Removing a cluster that is already gone is no error.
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
  // Makes the directory without a version record, so that GetDBVersion below meets a missing file.
  ClusterTmpPath("noversion");
  SaveConfig(&c);
  try {
    GetDBVersion("noversion");
    ADD_FAILURE();
  } catch (...) {
    EXPECT_TRUE(file::IsNotExist(std::current_exception()));
  }
  // Joined to the data directory, ".." would lead to its parent and "a/b" to a nested directory,
  // while "-rf" would look like an option to a command.
  for (const char* bad : {"..", ".", "-rf", "a/b", "x y"}) {
    EXPECT_THROW(ClusterPath(bad), std::exception) << bad;
  }
  // Saving needs the cluster directory, which the version or tmp path creates first.
  auto lone = Topology("lone");
  EXPECT_THROW(SaveConfig(&lone), std::exception);
}

// A stored topology is read only under the name it carries (saved, it would overwrite that
// cluster's) and, like every record of the home, only from a regular file: a pipe would hold
// every command that lists the clusters.
TEST_F(MetadataHome, StoredFilesNameTheirDirectoryAndAreRegularFiles) {
  auto a = Topology("c1");
  ClusterTmpPath("c1");
  SaveConfig(&a);
  const fs::path data = Get().DataDir;
  const std::string c1 = (data / "c1" / "topology.yml").string();
  fs::create_directories(data / "c2");
  fs::copy_file(c1, data / "c2" / "topology.yml");
  const std::string c2 = (data / "c2" / "topology.yml").string();
  EXPECT_EQ(ErrorOf([] { GetClusterConfig("c2"); }),
            "topology " + c2 + " names cluster \"c1\", not \"c2\" of its directory");
  // One misplaced record makes the whole listing fail; it is not skipped.
  EXPECT_EQ(ErrorOf([] { GetAllClusters(); }),
            "topology " + c2 + " names cluster \"c1\", not \"c2\" of its directory");

  fs::create_directories(data / "c3");
  const std::string c3 = (data / "c3" / "topology.yml").string();
  ASSERT_EQ(mkfifo(c3.c_str(), 0600), 0);
  EXPECT_EQ(ErrorOf([] { GetClusterConfig("c3"); }), "[ZUVAK-50204] failed to read config file '" +
                                                         c3 + "', because " + c3 +
                                                         " is not a regular file");
  const std::string version = (data / "c1" / "version.yml").string();
  ASSERT_EQ(mkfifo(version.c_str(), 0600), 0);
  EXPECT_EQ(ErrorOf([] { GetDBVersion("c1"); }), version + " is not a regular file");
  // Same pipe, other contract: GetDBVersion throws, while StoredDBVersion returns an empty result.
  EXPECT_FALSE(StoredDBVersion("c1"));

  // The record of the home is rewritten at start.
  const fs::path record = fs::path(Get().Home) / "metadata.yml";
  fs::remove(record);
  ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
  ResetForTest();
  InitMetadata();
  EXPECT_TRUE(fs::is_regular_file(record));
}

// A save outside the cluster's lock takes it for the save; while another run holds it, nothing is
// written; under this run's own lock the save goes ahead and the lock stays.
TEST_F(MetadataHome, SavesRespectTheClusterLock) {
  auto c = Topology("locked");
  ClusterTmpPath("locked");
  SaveConfig(&c);
  const fs::path stored = fs::path(Get().DataDir) / "locked" / "topology.yml";
  const fs::path lock = LockPath("locked");
  // The save above took the lock and has already released it.
  EXPECT_FALSE(fs::exists(lock));
  const std::string before = Slurp(stored);

  // Another live run (pid 1 always exists) holds the lock.
  std::ofstream(lock) << "1\n";
  c.Comment = "seen while another run changes the cluster";
  // Returns without an exception although it writes nothing, so a caller cannot tell a skipped
  // save from the return alone.
  SaveConfig(&c);
  EXPECT_EQ(Slurp(stored), before);
  EXPECT_EQ(Slurp(lock), "1\n");

  // A lock left by a run that is gone is taken over and released.
  std::ofstream(lock, std::ios::trunc) << "999999999\n";
  SaveConfig(&c);
  EXPECT_NE(Slurp(stored), before);
  EXPECT_FALSE(fs::exists(lock));

  flock::Flock mine = flock::New(lock.string());
  mine.Lock();
  c.Comment = "under my lock";
  SaveConfig(&c);
  EXPECT_EQ(GetClusterConfig("locked").Comment, "under my lock");
  EXPECT_TRUE(mine.HeldByMe());
  mine.Unlock();
}

TEST_F(MetadataHome, CompanionWritesNothingAndSuffixesAreFree) {
  version::SetProgramName("DAVIDO");
  auto c = Topology("quiet");
  EXPECT_NO_THROW(SaveVersion("quiet", {}));
  EXPECT_NO_THROW(SaveConfig(&c));
  // The program name is process-wide, so it is set back before anything else is checked.
  version::SetProgramName("ZUVAK");
  EXPECT_FALSE(fs::exists(fs::path(Get().DataDir) / "quiet"));

  std::string name = SuffixedClusterName("c1");
  // Two characters of "c1", the underscore and three of suffix make 6; index 3 is the first suffix
  // character and must be a letter.
  ASSERT_EQ(name.size(), 6u);
  EXPECT_TRUE(name.starts_with("c1_"));
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(name[3])));
  EXPECT_FALSE(Exist(name));
}

}  // namespace
}  // namespace zuvak::metadata
