// Cursor editing, list paging and the screen buffer of the dialogue engine.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "cli/tui/quizel/cursor.h"
#include "cli/tui/quizel/editor.h"
#include "cli/tui/quizel/list.h"
#include "cli/tui/quizel/screenbuf.h"

namespace zuvak::tui::quizel {
namespace {

TEST(Cursor, EditsAtThePositionAndDrawsTheBlock) {
  Cursor c("", nullptr, false);
  for (char32_t ch : std::u32string(U"abc")) c.Listen(std::u32string(1, ch), static_cast<int>(ch));
  EXPECT_EQ(c.Format(), "abc\u2588");
  EXPECT_EQ(c.FormatMask(U'*'), "***\u2588");
  EXPECT_EQ(c.GetMask(U'*'), "***");
  c.Listen(U"", kKeyLeft);
  c.Listen(U"", kKeyLeft);
  EXPECT_EQ(c.Format(), "a\u2588c");  // the block hides the character under it
  c.Listen(U"X", 'X');
  EXPECT_EQ(c.Get(), "aXbc");
  c.Listen(U"", kKeyBackspace);
  c.Listen(U"", kKeyBackspace);
  c.Listen(U"", kKeyBackspace);  // at position 0: nothing
  EXPECT_EQ(c.Get(), "bc");
  EXPECT_EQ(c.Position(), 0);
  for (int i = 0; i < 5; ++i) c.Listen(U"", kKeyRight);
  EXPECT_EQ(c.Position(), 2);
  EXPECT_FALSE(c.Listen(U"", kKeyEnter));
  EXPECT_TRUE(c.Listen(U"", kKeyNone));
  // A blank mask shows only the cursor.
  EXPECT_EQ(c.FormatMask(U' '), "  \u2588");
}

TEST(Cursor, EraseReplacesTheDefaultOnTheFirstKey) {
  Cursor typed("default", nullptr, true);
  typed.Listen(U"x", 'x');
  EXPECT_EQ(typed.Get(), "x");

  Cursor backspaced("default", nullptr, true);
  backspaced.Listen(U"", kKeyBackspace);
  EXPECT_EQ(backspaced.Get(), "");

  Cursor kept("default", nullptr, true);
  kept.Listen(U"", kKeyRight);  // moving right keeps the default for editing
  kept.Listen(U"!", '!');
  EXPECT_EQ(kept.Get(), "default!");
}

TEST(Cursor, WideAndMultiByteInput) {
  Cursor c("中文", nullptr, false);
  c.Listen(U"", kKeyBackspace);
  EXPECT_EQ(c.Get(), "中");
  EXPECT_EQ(c.GetMask(U'*'), "*");
}

std::vector<std::string> Numbers(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back(std::to_string(i));
  return v;
}

TEST(List, PagesOfSevenItems) {
  List l(Numbers(7), 5);
  auto page = l.Items();
  EXPECT_EQ(page.items, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(page.cursor, 0);
  EXPECT_TRUE(l.CanPageDown());
  EXPECT_FALSE(l.CanPageUp());

  for (int i = 0; i < 5; ++i) l.Next();  // from item 5 on to item 6
  page = l.Items();
  EXPECT_EQ(page.items, (std::vector<std::string>{"2", "3", "4", "5", "6"}));
  EXPECT_EQ(page.cursor, 4);
  EXPECT_EQ(l.Index(), 5);
  l.Next();
  l.Next();  // stays on the last item
  EXPECT_EQ(l.Index(), 6);
  for (int i = 0; i < 10; ++i) l.Prev();
  EXPECT_EQ(l.Index(), 0);
  EXPECT_EQ(l.Start(), 0);

  l.PageDown();  // start limited to 7 - 5; the cursor follows to the new start
  page = l.Items();
  EXPECT_EQ(page.items, (std::vector<std::string>{"3", "4", "5", "6", "7"}));
  EXPECT_EQ(l.Index(), 2);
  l.PageDown();  // the cursor is the first visible item already: it moves to the last
  EXPECT_EQ(l.Index(), 6);

  l.PageUp();
  EXPECT_EQ(l.Start(), 0);
  EXPECT_EQ(l.Index(), 0);
  l.Next();
  l.Next();
  l.PageUp();  // on the first page: start stays, cursor to the first item
  EXPECT_EQ(l.Start(), 0);
  EXPECT_EQ(l.Index(), 0);
}

TEST(List, ShortListsCursorAndSearch) {
  List short_list(Numbers(3), 5);
  short_list.PageDown();
  EXPECT_EQ(short_list.Start(), 0);
  EXPECT_EQ(short_list.Index(), 2);

  List l({"alpha", "beta", "gamma", "delta"}, 2);
  l.SetCursor(9);
  EXPECT_EQ(l.Index(), 3);
  EXPECT_EQ(l.Start(), 2);
  l.SetStart(0);
  EXPECT_EQ(l.Start(), 0);
  l.searcher = [&](const std::string& term, int i) {
    return l.All()[static_cast<size_t>(i)].find(term) != std::string::npos;
  };
  l.Search("  ta ");
  auto page = l.Items();
  EXPECT_EQ(page.items, (std::vector<std::string>{"beta", "delta"}));
  EXPECT_EQ(l.Index(), 1);
  l.Search("zzz");
  EXPECT_TRUE(l.Items().items.empty());
  EXPECT_EQ(l.Items().cursor, -1);
  EXPECT_EQ(l.Index(), -1);
  l.CancelSearch();
  EXPECT_EQ(l.Items().items.size(), 2u);

  EXPECT_THROW(List({"a"}, 0), base::Error);
  List empty({}, 5);
  EXPECT_EQ(empty.Index(), -1);
  EXPECT_EQ(empty.Items().cursor, -1);
}

TEST(ScreenBuf, RedrawsTheBlockInPlace) {
  std::string out;
  ScreenBuf sb([&](std::string_view s) { out += s; });
  sb.Reset();
  sb.WriteString("one\ntw\ro");
  sb.Flush();
  EXPECT_EQ(out, "\x1b[2K\rone\n\x1b[2K\rtwo\n");
  out.clear();
  // Next frame without Reset: the queued moves bring it back to the first line.
  sb.Write("1");
  sb.Flush();
  EXPECT_EQ(out, "\x1b[1A\x1b[1A\x1b[2K\r1\x1b[1B\x1b[2K\r\x1b[1B");
  out.clear();
  // Reset clears the block first.
  sb.Reset();
  sb.Write("x");
  sb.Flush();
  EXPECT_EQ(out, "\x1b[1A\x1b[2K\r\x1b[1A\x1b[2K\r\x1b[2K\rx\n");

  try {
    sb.Write("a\nb");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "\"a\\nb\" should not contain either \\r or \\n");
  }
}

}  // namespace
}  // namespace zuvak::tui::quizel
