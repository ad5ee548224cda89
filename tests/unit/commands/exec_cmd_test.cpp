// exec and manage: what they refuse before any host is contacted.
#include <gtest/gtest.h>

#include "commands_testing.h"
#include "support/error_text.h"

namespace zuvak::commands {
namespace {

using zuvak::testing::ErrorOf;

class ExecCmdTest : public testing::CommandTest {};

TEST_F(ExecCmdTest, RefusalsBeforeTheHosts) {
  EXPECT_EQ(ErrorOf([&] { Run({"exec", "-c", "id"}); }), "[ZUVAK-4011] missing required param(s)");
  EXPECT_EQ(LastOut(), "Please specify config file with '-f' or cluster name with '-n'\n");
  // The stored cluster wins: the file is never read.
  EXPECT_EQ(ErrorOf([&] {
              Run({"exec", "-f", "/nonexistent.yml", "-n", "nope", "-c", "id"});
            }),
            "[ZUVAK-50209] not found cluster 'nope'");
  EXPECT_NE(ErrorOf([&] { Run({"manage", "-H", "10.0.0.1"}); }), "");
  EXPECT_EQ(zuvak::testing::CodeOf([&] {
              Run({"manage", "-H", "10.0.0.1", "-U", "omm", "--clustername", "../x"});
            }),
            4017);
}

}  // namespace
}  // namespace zuvak::commands
