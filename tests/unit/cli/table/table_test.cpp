/*
 * Compares complete rendered tables, blanks included, and checks the width, padding, heading and
 * wrapping helpers behind such layouts. A table is bound to a stream by NewWriter, configured,
 * filled with headings and rows, and written by Render. Column widths are counted in terminal
 * cells, which for some characters depend on the locale, so the tests pin LC_ALL through
 * LocaleScope before measuring or rendering.
 */
#include "cli/table/table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>

namespace zuvak::tabulon {
namespace {

// The settings of the dialogue layer's horizontal tables.
Table DialogueTable(std::ostream& out) {
  Table t = NewWriter(out);
  t.SetAutoWrapText(false);
  t.SetAlignment(ALIGN_LEFT);
  t.SetAutoFormatHeaders(false);
  t.SetBorder(false);
  t.SetAutoMergeCellsByColumnIndex({0});
  return t;
}

// Pins the locale that decides ambiguous widths for the test's duration.
class LocaleScope {
 public:
  explicit LocaleScope(const char* locale) {
    // The value is copied before setenv, which may invalidate the pointer from getenv. `had_`
    // tells an unset variable from an empty one, so the destructor can restore either. The
    // environment belongs to the whole process, so scopes must not overlap across threads.
    if (const char* old = getenv("LC_ALL")) saved_ = old, had_ = true;
    setenv("LC_ALL", locale, 1);
  }
  ~LocaleScope() { had_ ? setenv("LC_ALL", saved_.c_str(), 1) : unsetenv("LC_ALL"); }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(TableTest, DialogueLayoutMergesFirstColumn) {
  LocaleScope locale("C.UTF-8");
  std::ostringstream out;
  Table t = DialogueTable(out);
  t.SetHeader({"ip", "role"});
  t.AppendBulk({{"10.0.0.1", "primary"}, {"10.0.0.1", "standby"}, {"10.0.0.2", "standby"}});
  t.Render();
  EXPECT_EQ(out.str(),
            "     ip    |  role    \n"
            "-----------+----------\n"
            "  10.0.0.1 | primary  \n"
            "           | standby  \n"
            "  10.0.0.2 | standby  \n");
}

TEST(TableTest, DefaultBordersUpperCaseAndNumbersRight) {
  LocaleScope locale("C.UTF-8");
  std::ostringstream out;
  Table t = NewWriter(out);
  t.SetHeader({"node_name", "port"});
  t.Append({"db", "26000"});
  // A cell moves to the right only if all of it reads as a number; sign, thousands commas and
  // decimals are accepted, while "12%" stays left.
  t.Append({"cm", "-1,234.5"});
  t.Append({"x", "db:26000"});
  t.Append({"y", "12%"});
  t.Render();
  EXPECT_EQ(out.str(),
            "+-----------+----------+\n"
            "| NODE NAME |   PORT   |\n"
            "+-----------+----------+\n"
            "| db        |    26000 |\n"
            "| cm        | -1,234.5 |\n"
            "| x         | db:26000 |\n"
            "| y         | 12%      |\n"
            "+-----------+----------+\n");
}

TEST(TableTest, MultiLineCellsAndNoRows) {
  LocaleScope locale("C.UTF-8");
  std::ostringstream out;
  Table t = NewWriter(out);
  t.SetAutoWrapText(false);
  t.SetHeader({"host", "ports"});
  t.Append({"10.0.0.1", "db:26000\ncm:15300"});
  t.Render();
  EXPECT_EQ(out.str(),
            "+----------+----------+\n"
            "|   HOST   |  PORTS   |\n"
            "+----------+----------+\n"
            "| 10.0.0.1 | db:26000 |\n"
            "|          | cm:15300 |\n"
            "+----------+----------+\n");

  std::ostringstream empty;
  Table e = DialogueTable(empty);
  e.SetHeader({"ip", "role"});
  e.Render();
  EXPECT_EQ(empty.str(), "  ip | role  \n-----+-------\n");
}

TEST(TableTest, MergeComparesWholeCells) {
  LocaleScope locale("C.UTF-8");
  std::ostringstream out;
  Table t = DialogueTable(out);
  t.SetHeader({"a", "b"});
  // Rows 1 and 2 share the first line "x" but differ as cells, so "x" is printed again. Row 5
  // repeats row 2, yet only the row directly above counts, and that one is empty.
  t.AppendBulk({{"x\ny", "1"}, {"x\nz", "2"}, {"", "3"}, {"", "4"}, {"x\nz", "5"}});
  t.Render();
  EXPECT_EQ(out.str(),
            "  a | b  \n"
            "----+----\n"
            "  x | 1  \n"
            "  y |     \n"  // filler lines are two blanks, wider than this column
            "  x | 2  \n"
            "  z |     \n"
            "    | 3  \n"
            "    | 4  \n"
            "  x | 5  \n"
            "  z |     \n");
}

TEST(TableTest, ChineseTextAndColouredCells) {
  LocaleScope locale("zh_CN.UTF-8");
  std::ostringstream out;
  Table t = NewWriter(out);
  t.SetAutoWrapText(false);
  t.SetAutoFormatHeaders(false);
  t.SetAutoMergeCellsByColumnIndex({0});
  t.SetHeader({"主机", "状态"});
  t.Append({"10.0.0.1", "正常"});
  // The second list holds colour codes per cell, with an empty entry for none. The blank that pads
  // "new" to four cells comes after the reset, so the background does not spread into it.
  t.Rich({"10.0.0.2", "new"}, {{}, {97, 42}});
  t.Render();
  EXPECT_EQ(out.str(),
            "+----------+------+\n"
            "|   主机   | 状态 |\n"
            "+----------+------+\n"
            "| 10.0.0.1 | 正常 |\n"
            "| 10.0.0.2 | \x1b[97;42mnew\x1b[0m  |\n"
            "+----------+------+\n");
}

TEST(TableTest, DisplayWidth) {
  {
    LocaleScope locale("en_US.UTF-8");
    EXPECT_EQ(DisplayWidth("abc"), 3);
    EXPECT_EQ(DisplayWidth("中文"), 4);
    EXPECT_EQ(DisplayWidth("e\u0301"), 1);  // combining accent
    EXPECT_EQ(DisplayWidth("\x1b[31mred\x1b[0m\x1b[K"), 3);
    EXPECT_EQ(DisplayWidth("\x1b[1;32;40mok\x1b[m"), 2);
    EXPECT_EQ(DisplayWidth("\x1b[1234mx"), 7);  // not a colour sequence: all but ESC counted
    EXPECT_EQ(DisplayWidth("±"), 1);
  }
  {
    LocaleScope locale("zh_CN.UTF-8");
    EXPECT_EQ(DisplayWidth("±"), 2);  // ambiguous width follows the locale
    EXPECT_EQ(DisplayWidth("中文"), 4);
  }
  {
    LocaleScope locale("ja_JP.UTF-8@cjk_narrow");
    EXPECT_EQ(DisplayWidth("±"), 1);
  }
}

TEST(TableTest, PaddingTitleAndWrapping) {
  LocaleScope locale("C.UTF-8");
  // Of the five blanks, two go left and three right: an odd one ends up on the right.
  EXPECT_EQ(Pad("ab", 7), "  ab   ");
  EXPECT_EQ(PadLeft("中", 4), "  中");
  EXPECT_EQ(PadRight("abc", 2), "abc");
  EXPECT_EQ(Title("db_port"), "DB PORT");
  EXPECT_EQ(Title("v1.5"), "V1.5");
  // A dot between letters becomes a blank, but one next to a digit stays, as in "V1.5" and ".5".
  EXPECT_EQ(Title("a.b"), "A B");
  EXPECT_EQ(Title(".5"), ".5");
  EXPECT_EQ(Title("_"), " ");
  EXPECT_EQ(Title(""), "");

  // Least raggedness, not greedy filling: "aaa bb" would leave "cc" alone.
  auto [lines, limit] = WrapString("aaa bb cc ddddd", 6);
  // Squaring the unused cells shows the choice: "aaa" and "bb cc" cost 9 + 1 = 10, while "aaa bb"
  // and "cc" would cost 0 + 16.
  EXPECT_EQ(lines, (std::vector<std::string>{"aaa", "bb cc", "ddddd"}));
  EXPECT_EQ(limit, 6);
  // The longest word has 12 letters, so the limit rises from 4 to 12. Joining either neighbour to
  // it would need 14, hence three lines.
  auto [long_lines, raised] = WrapString("a verylongword b", 4);
  EXPECT_EQ(long_lines, (std::vector<std::string>{"a", "verylongword", "b"}));
  EXPECT_EQ(raised, 12);

  // Default wrapping reflows a long cell into lines of at most 30 columns.
  std::ostringstream out;
  Table t = NewWriter(out);
  t.SetBorder(false);
  // The first line has 27 cells, and adding "seven" would make 33. The column is still padded to
  // the full 30, not to its longest line.
  t.Append({"one two three four five six seven eight nine ten"});
  t.Render();
  EXPECT_EQ(out.str(),
            "  one two three four five six     \n"
            "  seven eight nine ten            \n");
}

}  // namespace
}  // namespace zuvak::tabulon
