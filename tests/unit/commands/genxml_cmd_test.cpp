// gen-om-xml: the choice of topology before the file is generated.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "commands_testing.h"
#include "support/error_text.h"
#include "topology/codec.h"

namespace zuvak::commands {
namespace {

using zuvak::testing::ErrorOf;

class GenXMLCmdTest : public testing::CommandTest {};

TEST_F(GenXMLCmdTest, NeedsANameOrAFile) {
  EXPECT_EQ(ErrorOf([&] { Run({"gen-om-xml"}); }), "[ZUVAK-4011] missing required param(s)");
  EXPECT_EQ(ErrorOf([&] {
              Run({"gen-om-xml", "-n", "nope", "-f", "/nonexistent.yml"});
            }),
            "[ZUVAK-50209] not found cluster 'nope'");
  EXPECT_NE(ErrorOf([&] {
              Run({"gen-om-xml", "-f", "/nonexistent.yml"});
            }).find("nonexistent"),
            std::string::npos);
}

// An exit signal cancels the command's context: no file is written, although the host names of
// this machine's cluster could all be read.
TEST_F(GenXMLCmdTest, AnInterruptedRunWritesNoFile) {
  Run({"meta", "home"});
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  config::Config cfg =
      config::ConfigFromYaml("global:\n  cluster_name: x\n  ssh_option:\n    user: " + user +
                             "\ndb_servers:\n  - host: 127.0.0.1\n");
  cfg.Tidy();
  std::filesystem::create_directories(metadata::ClusterPath("x"));
  metadata::SaveConfig(&cfg);
  const std::string out = dir_ + "/out";
  std::filesystem::create_directories(out);
  Run({"gen-om-xml", "-n", "x", "-o", out});
  ASSERT_FALSE(std::filesystem::is_empty(out));
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  run_ctx_ = ctx;
  EXPECT_EQ(ErrorOf([&] { Run({"gen-om-xml", "-n", "x", "-o", out}); }), "context canceled");
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

}  // namespace
}  // namespace zuvak::commands
