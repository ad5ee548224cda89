#include "core/embed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zuvak::embed {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Embed, CarriesTheBuiltDavidoImage) {
  ASSERT_TRUE(Exists("davido/davido_amd64"));
  std::string_view image = Read("davido/davido_amd64");
  std::string built = Slurp(ZUVAK_DAVIDO_PATH);
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(image.size(), built.size());
  EXPECT_TRUE(image == built);
}

TEST(Embed, ListsFoldersAndRefusesMissingFiles) {
  EXPECT_EQ(List("davido"), std::vector<std::string>{"davido_amd64"});
  auto root = List("");
  EXPECT_NE(std::find(root.begin(), root.end(), "davido"), root.end());
  EXPECT_FALSE(Exists("davido/davido_riscv64"));
  EXPECT_THROW(Read("davido/davido_arm64"), std::runtime_error);
  EXPECT_THROW(List("no/such/dir"), std::runtime_error);
}

}  // namespace
}  // namespace zuvak::embed
