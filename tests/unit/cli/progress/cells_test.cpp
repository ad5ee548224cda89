/*
 * Checks the helpers that measure and cut text by terminal cells rather than bytes, and those that
 * format byte counts and round numbers.
 */
#include "cli/progress/cells.h"

#include <gtest/gtest.h>

namespace zuvak::progressbar {
namespace {

TEST(Cells, CountSkipsColourAndCountsWideCharacters) {
  EXPECT_EQ(CellCount("abc"), 3);
  EXPECT_EQ(CellCount("\x1b[31mabc\x1b[0m"), 3);
  EXPECT_EQ(CellCount("\x1b[1;37m中文\x1b[m"), 4);
  EXPECT_EQ(CellCount("e\u0301"), 1);  // combining mark
  EXPECT_EQ(CellCount("\x1b["), 1);    // an unfinished sequence is text ('[' only)
}

TEST(Cells, StripKeepsColourAndNeverSplitsWideCharacters) {
  struct Case {
    std::string text;
    int cells;
    std::string want;
  };
  // Colour sequences take no cells and are copied even past the cut, so the closing reset
  // survives.
  const Case cases[] = {
      {"abcdef", 4, "abcd"},
      {"ab", 4, "ab"},  // fits: unchanged, not padded
      {"\x1b[32mabcdef\x1b[0m", 3, "\x1b[32mabc\x1b[0m"},
      {"a中b", 2, "a "},  // the wide character is left out and a blank fills the gap
      {"中文字", 5, "中文 "},
  };
  for (const auto& c : cases) EXPECT_EQ(StripString(c.text, c.cells), c.want) << c.text;

  std::string buf;
  // Unlike StripString, the buffer variant pads short text to the requested width.
  StripStringToBuffer("ab", 4, buf);
  EXPECT_EQ(buf, "ab  ");
}

TEST(Cells, FormatBytes) {
  struct Case {
    int64_t n;
    bool decimal;
    std::string want;
  };
  // The unit is chosen before rounding: 1048575 is still below 1 MiB, so it prints as 1024.00 KiB.
  const Case cases[] = {
      {1023, false, "1023 B"},
      {1024, false, "1.00 KiB"},
      {1048575, false, "1024.00 KiB"},
      {1048576, false, "1.00 MiB"},
      {int64_t{5} << 30, false, "5.00 GiB"},
      {int64_t{3} << 40, false, "3.00 TiB"},
      {999, true, "999 B"},
      {1000, true, "1.00 kB"},
      {2500000, true, "2.50 MB"},
      {-5, false, "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n, c.decimal), c.want) << c.n;
}

// Halves go towards positive infinity, so -2.5 gives -2, where std::round would give -3.
TEST(Cells, RoundHalvesUp) {
  EXPECT_EQ(Round(2.5), 3);
  EXPECT_EQ(Round(2.49), 2);
  EXPECT_EQ(Round(-2.5), -2);
}

}  // namespace
}  // namespace zuvak::progressbar
