// The candidate command: its tables from the catalogues the program carries.
#include "commands/candidate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "commands_testing.h"
#include "core/file.h"
#include "support/test_paths.h"

namespace zuvak::commands {
namespace {

using testing::CommandTest;

class CandidateTest : public CommandTest {};

// The final newline goes first so that it leaves no empty last element. Trailing spaces are column
// padding and go too, which lets callers test how a row ends.
std::vector<std::string> Lines(const std::string& text) {
  auto lines = base::Split(base::TrimRight(text, "\n"), "\n");
  for (auto& l : lines) l = std::string(base::TrimRight(l, " "));
  return lines;
}

TEST_F(CandidateTest, AloneShowsItsUsage) {
  const std::string out = Run({"candidate"});
  EXPECT_TRUE(out.starts_with("Usage:\n  zuvak candidate")) << out;
  // The newline and two spaces before the name and the space after it tie the match to a whole
  // entry of the subcommand list.
  for (const char* sub : {"db", "os", "cpu", "plugin"}) {
    EXPECT_TRUE(base::Contains(out, std::string("\n  ") + sub + " ")) << sub;
  }
  EXPECT_TRUE(base::Contains(out, "0.2")) << out;
}

// Callers compare the complete output with the fixture, so padding and line ends count as well.
std::string Golden(const std::string& name) {
  return file::ReadContent(zuvak::testing::SourceDir() + "/tests/fixtures/candidate/" + name);
}

// The table rows below the headings (`heading_lines` of them and the rule).
std::vector<std::string> Rows(const std::string& text, size_t heading_lines = 1) {
  // With one heading line two lines are skipped, with two headings three. The text must have at
  // least that many lines; exactly that many gives an empty result.
  auto lines = Lines(text);
  return {lines.begin() + static_cast<long>(heading_lines) + 1, lines.end()};
}

TEST_F(CandidateTest, DB) {
  // 31 rows: 22 VyxDB, 3 Ranqo and 6 openVodav; each name once; 3.1.0 Preview, 3.1.1 LTS.
  EXPECT_EQ(Run({"candidate", "db"}), Golden("db.txt"));
}

TEST_F(CandidateTest, OS) {
  const std::string all = Run({"candidate", "os"});
  EXPECT_EQ(all, Golden("os.txt"));
  // Naming both architectures filters nothing and equals naming none.
  EXPECT_EQ(Run({"candidate", "os", "--arm64", "--x86_64"}), all);
  const auto arm = Rows(Run({"candidate", "os", "--arm64"}), 2);
  const auto x86 = Rows(Run({"candidate", "os", "--x86_64"}), 2);
  for (const auto& row : arm) EXPECT_TRUE(base::Contains(row, "(arm64)")) << row;
  for (const auto& row : x86) EXPECT_TRUE(base::Contains(row, "(x86_64)")) << row;
  // Fixes the total across both architectures, not how it is split between them.
  EXPECT_EQ(arm.size() + x86.size(), 41u);

  // An operator's profile is listed from the next start on.
  std::filesystem::create_directories(ProfileDir());
  // Has to come after the comparisons above, because the added profile changes the listing they
  // expect.
  std::filesystem::copy_file(
      zuvak::testing::SourceDir() + "/tests/fixtures/profile/os/debian12-x86_64.yaml",
      ProfileDir() + "/debian12-x86_64.yaml");
  const std::string out = Run({"candidate", "os", "--x86_64"});
  EXPECT_TRUE(
      base::Contains(out, "  2312010 | Debian GNU/Linux 12 (bookworm) (x86_64)    | CentOS"))
      << out;
}

TEST_F(CandidateTest, CPU) {
  auto rows = Rows(Run({"candidate", "cpu"}));
  for (auto& r : rows) r = std::string(base::TrimSpace(r));
  std::sort(rows.begin(), rows.end());  // any order serves
  EXPECT_EQ(rows, (std::vector<std::string>{"AMD-x64", "Cortex-ARM64", "Hygon-x64", "Intel-x64",
                                            "Kunpeng-ARM64", "Phythium-ARM64", "zhaoxin-x64"}));
}

TEST_F(CandidateTest, Plugin) {
  // mysql_fdw has packages for twelve versions: ten on the first line, two on the second.
  EXPECT_EQ(Run({"candidate", "plugin"}), Golden("plugin.txt"));
  EXPECT_EQ(Run({"candidate", "plugin", "-t", "--db-version", "5.0.6"}),
            Golden("plugin-t-5.0.6.txt"));

  // One heading line and the rule are dropped, leaving one row for each plugin that has a package
  // for 5.0.6.
  const auto fixed = Rows(Run({"candidate", "plugin", "--db-version", "5.0.6"}));
  ASSERT_EQ(fixed.size(), 11u);
  for (const auto& row : fixed) EXPECT_TRUE(row.ends_with("| 5.0.6")) << row;

  // A version without any package is no error: the table has its headings and no rows.
  for (auto args : std::vector<std::vector<std::string>>{
           {"candidate", "plugin", "--db-version", "9.9.9"},
           {"candidate", "plugin", "-t", "--db-version", "9.9.9"}}) {
    EXPECT_TRUE(Rows(Run(args)).empty());
  }
}

TEST(CandidateHelpers, FormatAndSort) {
  // The number is how many values go on a line: "a, b", then a newline in place of the comma, then
  // "c". A list that exactly fills its line gets no trailing break.
  EXPECT_EQ(formatListValue({"a", "b", "c"}, 2), "a, b\nc");
  EXPECT_EQ(formatListValue({"a", "b"}, 2), "a, b");
  EXPECT_EQ(formatListValue({}, 5), "");
  // Newest first, compared by number: as plain text 3.0.9 would come before 3.0.10.
  std::vector<std::string> v = {"3.0.10", "5.0.0", "3.0.9", "2.1.1"};
  sortVersions(v);
  EXPECT_EQ(v, (std::vector<std::string>{"5.0.0", "3.0.10", "3.0.9", "2.1.1"}));
}

}  // namespace
}  // namespace zuvak::commands
