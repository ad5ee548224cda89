// The database version record: version.cfg parsing, comparisons, previews and printed forms.
#include "core/dbversion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/color.h"
#include "core/file.h"
#include "support/error_text.h"

namespace zuvak::dbversion {
namespace {

using testing::ErrorOf;

// The content is three lines: name with version, number, commit. A final newline is accepted, but
// a fourth line is refused.
TEST(VersionCfgTest, Parse) {
  const VersionCfg v = ParseFromVersionCfg("VyxDB-5.0.6\n92.920\nabc123\n");
  EXPECT_EQ(v, (VersionCfg{"VyxDB", "5.0.6", "92.920", "abc123", "VyxDB-5.0.6"}));
  // The vendor ends at the first dash and the version begins after the last, so "lite" survives
  // only in RawVersion.
  const VersionCfg dashes = ParseFromVersionCfg("openVodav-lite-5.0.0\n92.900\nc\n");
  EXPECT_EQ(dashes.Vendor, "openVodav");
  EXPECT_EQ(dashes.Version, "5.0.0");
  EXPECT_EQ(dashes.RawVersion, "openVodav-lite-5.0.0");
  EXPECT_EQ(ErrorOf([] { ParseFromVersionCfg("VyxDB-5.0.6\n92.920\nc\nextra"); }),
            "bad version.cfg content: VyxDB-5.0.6\n92.920\nc\nextra");
  EXPECT_EQ(ErrorOf([] { ParseFromVersionCfg("VyxDB 5.0.6\n92.920\nc"); }),
            "bad db version format in version.cfg: VyxDB 5.0.6");
}

// Versions compare number by number, so 5.0.10 is above 5.0.6 although its text sorts lower. When
// either side does not parse the answer is false, which means GreaterThanOrEqual and LessThan can
// both be false and neither may stand in for the negation of the other.
TEST(VersionCfgTest, Comparisons) {
  VersionCfg v{"VyxDB", "5.0.6", "92.920", "c", ""};
  EXPECT_TRUE(v.GreaterThanOrEqual("5.0.6"));
  EXPECT_TRUE(v.Equal("5.0.6"));
  EXPECT_FALSE(v.GreaterThan("5.0.6"));
  EXPECT_FALSE(v.GreaterThanOrEqual("5.0.10"));  // semantic, not text order
  EXPECT_TRUE(v.LessThan("5.0.10"));
  EXPECT_TRUE(v.LessThanOrEqual("5.0.10"));
  EXPECT_FALSE(v.GreaterThanOrEqual("not a version"));
  EXPECT_FALSE(v.LessThan("not a version"));
  VersionCfg bad{"VyxDB", "x", "", "", ""};
  EXPECT_FALSE(bad.Equal("x"));  // an unparsable record compares false even to itself
}

TEST(VersionCfgTest, PreviewsAndNumbers) {
  for (const char* preview : {"3.1.0", "5.1.0", "2.1.1"}) EXPECT_TRUE(IsPreviewVersion(preview));
  // The last number matters: 3.1.0 is a preview while 3.1.1 and 3.1.10 are not. Texts without
  // three plain numbers, such as "5" and "3.x.0", count as no preview and raise no error.
  for (const char* lts : {"3.1.1", "3.1.10", "5.0.0", "5", "3.x.0"}) {
    EXPECT_FALSE(IsPreviewVersion(lts)) << lts;
  }
  VersionCfg v{"VyxDB", "5.0.6", "92.920", "c", ""};
  // The dot is dropped, so 92.920 becomes 92920; a letter among the digits is an error. The minor
  // part is empty when there is no dot.
  EXPECT_EQ(v.IntNumber(), 92920);
  EXPECT_EQ(v.MajorNumber(), "92");
  EXPECT_EQ(v.MinorNumber(), "920");
  v.Number = "92";
  EXPECT_EQ(v.MinorNumber(), "");
  v.Number = "92.9a0";
  EXPECT_NE(ErrorOf([&] { v.IntNumber(); }), "");
}

TEST(VersionCfgTest, PrintedForms) {
  VersionCfg v{"VyxDB", "5.0.6", "92.920", "abc", ""};
  // Format builds the name from vendor and version while RawVersion is empty, and shows RawVersion
  // as soon as it is set. String leaves it out in both cases.
  EXPECT_EQ(v.Format(), "VyxDB-5.0.6 (build abc)");
  v.RawVersion = "VyxDB-x-5.0.6";
  EXPECT_EQ(v.Format(), "VyxDB-x-5.0.6 (build abc)");
  EXPECT_EQ(v.String(), "VyxDB-5.0.6,92.920,abc");
  EXPECT_EQ(v.FormatUpgrading("ready to commit"),
            "VyxDB-x-5.0.6 (build abc) " + color::Sprint(33, "(ready to commit)"));
  VersionCfg other = v;
  // RawVersion takes no part in MustEqual, but a different commit is enough to fail it.
  other.RawVersion = "different";
  EXPECT_EQ(ErrorOf([&] { v.MustEqual(other); }), "");
  other.CommitID = "def";
  EXPECT_EQ(ErrorOf([&] { v.MustEqual(other); }),
            "version not equal, (VyxDB-5.0.6,92.920,abc) != (VyxDB-5.0.6,92.920,def)");

  const std::string dir = file::TempDir();
  v.Dump(dir + "/version.json");
  // The comparison is byte for byte, so the key order and the lack of a final newline are part of
  // what is checked.
  EXPECT_EQ(file::ReadContent(dir + "/version.json"),
            R"({"vendor":"VyxDB","version":"5.0.6","number":"92.920","commit_id":"abc",)"
            R"("raw_version":"VyxDB-x-5.0.6"})");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuvak::dbversion
