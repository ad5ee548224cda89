#include "core/randname.h"

#include <gtest/gtest.h>

#include <set>

#include "core/homedir.h"

namespace zuvak {
namespace {

TEST(RandName, SameSeedSameSequenceAndWellFormedWords) {
  auto draw = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 50; ++i) out.push_back(randname::GetRandomName());
    return out;
  };
  randname::SeedForTest(1734180000);
  auto first = draw();
  randname::SeedForTest(1734180000);
  EXPECT_EQ(draw(), first);

  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    std::string w = randname::GetRandomName();
    ASSERT_GE(w.size(), 2u);
    ASSERT_LE(w.size(), 13u);
    for (char c : w) ASSERT_TRUE(c >= 'a' && c <= 'z') << w;
    seen.insert(w);
  }
  EXPECT_EQ(seen.size(), 130u);  // uniform over the whole list
}

TEST(HomeDir, FromEnvironmentOrUserDatabase) {
  std::string saved = getenv("HOME") != nullptr ? getenv("HOME") : "";
  setenv("HOME", "/srv/someone", 1);
  EXPECT_EQ(homedir::HomeDir(), "/srv/someone");
  unsetenv("HOME");
  EXPECT_FALSE(homedir::HomeDir().empty());
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace zuvak
