/*
 * Checks how version texts are parsed, ordered and refused, and how the program's own version
 * block is built. The semver tests work on values made by NewVersion, while the last test changes
 * the program name that the version functions share and therefore sets it back.
 */
#include "core/version.h"

#include <gtest/gtest.h>

#include "core/semver.h"

namespace zuvak {
namespace {

using semver::NewVersion;

TEST(Semver, PrecedenceTable) {
  struct Case {
    const char *a, *b;
    int compare;
    bool equal;
  };
  // Numeric pre-release identifiers compare as numbers, so 2 is below 11 although text order says
  // otherwise; a number ranks below a word, and a shorter list below a longer one with the same
  // start. Build metadata is ignored.
  const Case cases[] = {
      {"1.4.5", "1.5.0", -1, false},
      {"1.5.0-beta", "1.5.0", -1, false},
      // Texts of at most three dot-separated parts keep dotted pre-release identifiers.
      {"1.5-alpha", "1.5-alpha.1", -1, false},
      {"1.5-alpha.1", "1.5-alpha.beta", -1, false},
      {"1.5.0-2", "1.5.0-11", -1, false},
      {"1.5-rc.1", "1.5-beta.11", 1, false},
      {"5.0.0", "v5.0.0", 0, true},
      {"2.1", "2.1.0", 0, true},
      {"1.0.0+build.1", "1.0.0+build.2", 0, true},
      {"3.0.3.6", "3.0.3", 0, true},
      {"10.0.0", "9.9.9", 1, false},
  };
  for (const auto& c : cases) {
    auto a = NewVersion(c.a), b = NewVersion(c.b);
    EXPECT_EQ(a.Compare(b), c.compare) << c.a << " vs " << c.b;
    // The reversed pair must give the opposite sign, so the table needs each pair in one
    // direction.
    EXPECT_EQ(b.Compare(a), -c.compare) << c.b << " vs " << c.a;
    EXPECT_EQ(a.Equal(b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(a.LessThan(b), c.compare < 0) << c.a << " vs " << c.b;
    EXPECT_EQ(a.GreaterThan(b), c.compare > 0) << c.a << " vs " << c.b;
  }
}

TEST(Semver, KeepsRawTextAndCutsLongVersions) {
  auto v = NewVersion("3.0.3.6");
  EXPECT_EQ(v.RawVersion(), "3.0.3.6");
  // Original holds the three parts used for comparing; RawVersion keeps the text as given.
  EXPECT_EQ(v.Original(), "3.0.3");
  EXPECT_EQ(v.Patch(), 3u);
  EXPECT_EQ(v.String(), "raw version is: 3.0.3.6");
  // Equal raw texts are equal even where precedence alone would also say so.
  EXPECT_EQ(NewVersion("1.0.0-x").Compare(NewVersion("1.0.0-x")), 0);
}

TEST(Semver, RefusesWhatIsNotAVersion) {
  for (const char* bad : {"abc", "", "1..2", "1.2.x", "v", "1.2.3-", "1.2.3-a_b", "1.2.3+"}) {
    EXPECT_THROW(NewVersion(bad), semver::ParseError) << bad;
  }
  try {
    // Needs no failure branch for a missing throw, since the loop above already requires one for
    // "abc".
    NewVersion("abc");
  } catch (const semver::ParseError& e) {
    EXPECT_STREQ(e.what(), "Invalid Semantic Version");
  }
}

TEST(Version, BlockHasFiveLinesAndNoTrailingBreak) {
  version::SetProgramName("ZUVAK");
  std::string block = version::Current().String();
  EXPECT_TRUE(block.starts_with("ZUVAK Version:\tv1.4.5 release\n")) << block;
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 4);
  EXPECT_NE(block.back(), '\n');
  EXPECT_NE(block.find("\nOS/Arch:\tlinux/amd64"), std::string::npos);
  EXPECT_NE(block.find("\nBuild Date:\t"), std::string::npos);
  EXPECT_EQ(version::Build().GitHash.size(), 8u);
  EXPECT_FALSE(version::IsDAVIDO());
  version::SetProgramName("DAVIDO");
  EXPECT_TRUE(version::IsDAVIDO());
  EXPECT_TRUE(version::Current().String().starts_with("DAVIDO Version:\tv1.4.5 release\n"));
  // The name outlives this test, so it is put back for whatever runs later in the process.
  version::SetProgramName("ZUVAK");
  EXPECT_EQ(version::Current().SemVer()->RawVersion(), "1.4.5");
}

}  // namespace
}  // namespace zuvak
