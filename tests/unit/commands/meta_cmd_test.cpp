// meta dump from the command line: repeated names, a name that is not stored.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands_testing.h"
#include "support/error_text.h"
#include "topology/codec.h"

namespace zuvak::commands {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;

// Stores a cluster `a` in the metadata home and runs the meta subcommands on it, judging them by
// error text and by what is left on disk. Both tests prepare the home with `meta home` and create
// the cluster's directory before saving its configuration.
class MetaCmdTest : public testing::CommandTest {};

TEST_F(MetaCmdTest, DumpPacksTheStoredNamesAndFailsForOthers) {
  Run({"meta", "home"});
  config::Config cfg =
      config::ConfigFromYaml("global:\n  cluster_name: a\ndb_servers:\n  - host: 10.0.0.1\n");
  cfg.Tidy();
  fs::create_directories(metadata::ClusterPath("a"));
  metadata::SaveConfig(&cfg);
  const std::string out = dir_ + "/out";
  fs::create_directories(out);
  EXPECT_EQ(ErrorOf([&] {
              // "x,y" is taken as one name: a comma does not separate clusters, only a repeated -n
              // does.
              Run({"meta", "dump", "-n", "a", "-n", "x,y", "-o", out});
            }),
            "[ZUVAK-50209] not found cluster 'x,y'");
  // The package for `a` is still written, although the command ends in an error for the other
  // name.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_NE(Logged().find("ignore these nonexistent clusters: x,y"), std::string::npos);
  EXPECT_EQ(ErrorOf([&] { Run({"meta", "prune"}); }), "required flag(s) \"name\" not set");
}

// An exit signal cancels the command's context: prune keeps the metadata, dump hands over no
// package and merge copies nothing.
TEST_F(MetaCmdTest, InterruptedRunsChangeNothing) {
  Run({"meta", "home"});
  config::Config cfg =
      config::ConfigFromYaml("global:\n  cluster_name: a\ndb_servers:\n  - host: 10.0.0.1\n");
  cfg.Tidy();
  fs::create_directories(metadata::ClusterPath("a"));
  metadata::SaveConfig(&cfg);
  const std::string before = dir_ + "/before", after = dir_ + "/after";
  fs::create_directories(before);
  fs::create_directories(after);
  // Dumped before the cancellation, so that merge below gets a genuine package and can fail only
  // through the context.
  Run({"meta", "dump", "-n", "a", "-o", before});
  const std::string package = fs::directory_iterator(before)->path().string();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Runs from here on use the cancelled context.
  run_ctx_ = ctx;
  EXPECT_EQ(ErrorOf([&] {
              Run({"meta", "prune", "-n", "a", "--force", "--assumeyes"});
            }),
            "context canceled");
  EXPECT_TRUE(metadata::Exist("a"));
  EXPECT_EQ(ErrorOf([&] { Run({"meta", "dump", "-n", "a", "-o", after}); }), "context canceled");
  EXPECT_TRUE(fs::is_empty(after));
  ::setenv("ZUVAK_HOME", (dir_ + "/home2").c_str(), 1);
  // The home has just been switched to one without `a`, so anything merge copied would show up in
  // List().
  EXPECT_EQ(ErrorOf([&] { Run({"meta", "merge", "-p", package}); }), "context canceled");
  EXPECT_TRUE(metadata::List().empty());
  EXPECT_TRUE(fs::is_empty(metadata::Path({"tmp"})));
}

}  // namespace
}  // namespace zuvak::commands
