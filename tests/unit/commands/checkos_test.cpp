// checkos: the item list and the long help.
#include "commands/checkos.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/errx.h"

namespace zuvak::commands {
namespace {

using Items = std::vector<consts::CheckItemNumber>;

TEST(CheckOSItems, ParsesListsAndRefusesOthers) {
  Items all;
  for (int i = 1; i <= 19; ++i) all.push_back(i);
  // An "A" element anywhere selects all 19 items. The prefix is optional and may be lower case,
  // empty elements are skipped, repeats collapse, and spaces around the whole text are ignored.
  const std::pair<std::string, Items> good[] = {
      {"", all},        {"A", all},         {"a", all},        {"A1,A", all},
      {"a3,5", {3, 5}}, {"A1,,A2", {1, 2}}, {"A2,A2", {2, 2}}, {" A19 ", {19}},
  };
  for (const auto& [text, want] : good) EXPECT_EQ(parseItems(text), want) << text;
  // In "A1, A" the space after the comma keeps the last element from meaning all items, and the
  // error names it without the space. "x" is reported in upper case.
  const std::pair<std::string, std::string> bad[] = {
      {"A1, A", "A"}, {"A20", "A20"}, {"B1", "B1"}, {"0", "0"}, {"a1,x", "X"},
  };
  for (const auto& [text, named] : bad) {
    try {
      parseItems(text);
      // Reached only when nothing was thrown; the loop then goes on with the next text.
      ADD_FAILURE() << text;
    } catch (const errx::Errx& e) {
      EXPECT_EQ(e.Code(), 4021);
      EXPECT_EQ(e.ExitCode(), 127);
      EXPECT_EQ(e.Error(), "[ZUVAK-4021] invalid check item: " + named);
    }
  }
}

TEST(CheckOSItems, LongHelpListsEveryItem) {
  const std::string text = checkOSLong();
  EXPECT_TRUE(text.starts_with(
      "Check cluster servers os dependencies.\nTo check all items, enter \"-i A\".\nTo check "
      "multiple status, enter the items in the following format: \"-i A1,A2,A3\".\nItem number "
      "description:\n  'A1':[ OS version status ]\n"))
      << text;
  // A further item moves this ending and also the upper limit of 19 in the parser test.
  EXPECT_TRUE(text.ends_with("  'A18':[ Selinux status ]\n  'A19':[ User ulimit config ]\n"));
}

}  // namespace
}  // namespace zuvak::commands
