/*
 * Checks the files carried inside the program: listing and reading them, choosing the image for a
 * processor name, and copying one out to a temporary file. The embedded image is compared with the
 * built binary on disk, read by Slurp.
 */
#include "core/embed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/test_paths.h"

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
  std::string built = Slurp(zuvak::testing::DavidoPath());
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(image.size(), built.size());
  // A plain bool comparison keeps a mismatch from printing two whole binaries into the test log.
  EXPECT_TRUE(image == built);
}

TEST(Embed, ListsFoldersAndRefusesMissingFiles) {
  EXPECT_EQ(List("davido"), std::vector<std::string>{"davido_amd64"});
  auto root = List("");
  EXPECT_NE(std::find(root.begin(), root.end(), "davido"), root.end());
  EXPECT_FALSE(Exists("davido/davido_riscv64"));
  // The path for arm64 is a valid answer of GetDAVIDOPath, yet no such image is embedded here:
  // choosing a path does not promise that Read will find it.
  EXPECT_THROW(Read("davido/davido_arm64"), std::runtime_error);
  EXPECT_THROW(List("no/such/dir"), std::runtime_error);
}

TEST(Embed, DavidoPathPerProcessor) {
  const std::pair<const char*, const char*> cases[] = {
      {"amd64", "davido/davido_amd64"}, {"X86_64", "davido/davido_amd64"},
      {"arm64", "davido/davido_arm64"}, {"AArch64", "davido/davido_arm64"},
      {"ppc64", "davido/davido_ppc64"}, {"ppc64le", "davido/davido_ppc64le"},
  };
  // Names match without regard to case, and x86_64 and aarch64 are taken as other names of amd64
  // and arm64.
  for (const auto& [arch, path] : cases) EXPECT_EQ(GetDAVIDOPath(arch), path) << arch;
  try {
    GetDAVIDOPath("riscv64");
    ADD_FAILURE() << "riscv64 accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "davido not support arch 'riscv64'");
  }
}

TEST(Embed, DumpToTmpFileCopiesTheImage) {
  std::string path = DumpToTmpFile("davido/davido_amd64");
  EXPECT_NE(path.find("/zuvak_embeds_"), std::string::npos);
  EXPECT_TRUE(path.ends_with(".tmp"));
  EXPECT_TRUE(Slurp(path) == Read("davido/davido_amd64"));
  // The copy stays on disk until the caller removes it.
  std::remove(path.c_str());
  EXPECT_THROW(DumpToTmpFile("davido/davido_riscv64"), std::exception);
}

}  // namespace
}  // namespace zuvak::embed
