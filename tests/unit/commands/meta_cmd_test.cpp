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
              Run({"meta", "dump", "-n", "a", "-n", "x,y", "-o", out});
            }),
            "[ZUVAK-50209] not found cluster 'x,y'");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_NE(Logged().find("ignore these nonexistent clusters: x,y"), std::string::npos);
  EXPECT_EQ(ErrorOf([&] { Run({"meta", "prune"}); }), "required flag(s) \"name\" not set");
}

}  // namespace
}  // namespace zuvak::commands
