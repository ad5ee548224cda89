// gen-om-xml: the choice of topology before the file is generated.
#include <gtest/gtest.h>

#include "commands_testing.h"
#include "support/error_text.h"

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

}  // namespace
}  // namespace zuvak::commands
