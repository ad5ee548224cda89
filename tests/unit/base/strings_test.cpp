/*
 * Pins string helpers to exact results, including the error texts of number parsing. Inputs mix
 * ASCII, multi-byte UTF-8 and invalid bytes, because splitting and trimming work on characters
 * while bytes that form none must survive. Failures come in two ways: Atoi and ParseBool throw
 * Error, whereas Unquote returns false and fills its second argument on success.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"

namespace zuvak::base {
namespace {

using Strings = std::vector<std::string>;

TEST(StringsTest, SplitKeepsEmptyPieces) {
  // A non-empty separator yields one piece more than it has matches, so an empty input gives one
  // empty piece.
  EXPECT_EQ(Split("", ","), Strings{""});
  EXPECT_EQ(Split("a,b,", ","), (Strings{"a", "b", ""}));
  EXPECT_EQ(Split("a::b", "::"), (Strings{"a", "b"}));
  EXPECT_EQ(Split("日本", ""), (Strings{"日", "本"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 2), (Strings{"a", "b,c"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 1), Strings{"a,b,c"});
  // The limit caps the number of pieces and the last one keeps the rest unsplit, so 1 returns the
  // input whole and 0 returns nothing.
  EXPECT_EQ(SplitN("a,b,c", ",", 0), Strings{});
  EXPECT_EQ(SplitN("abc", "", 2), (Strings{"a", "bc"}));
}

TEST(StringsTest, FieldsAndTrimSpaceUseUnicodeWhiteSpace) {
  EXPECT_EQ(Fields("  a \t b\n"), (Strings{"a", "b"}));
  EXPECT_EQ(Fields(""), Strings{});
  EXPECT_EQ(Fields(" \r\n "), Strings{});
  EXPECT_EQ(Fields("a\u00a0b\u3000c"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(Fields("x\xffy z"), (Strings{"x\xffy", "z"}));
  EXPECT_EQ(TrimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(StringsTest, TrimAndReplace) {
  EXPECT_EQ(Trim("xxhixx", "x"), "hi");
  EXPECT_EQ(Trim("¡¡hi!!", "!¡"), "hi");
  EXPECT_EQ(TrimLeft("00120", "0"), "120");
  // Strips a whole run of characters from the set, here both slashes, where TrimSuffix takes off
  // one given ending.
  EXPECT_EQ(TrimRight("/a/b//", "/"), "/a/b");
  EXPECT_EQ(TrimPrefix("v1.4.5", "v"), "1.4.5");
  EXPECT_EQ(TrimSuffix("a.tar.gz", ".gz"), "a.tar");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "/"), "a/b/c");
  // An empty pattern matches before each character and at the end, which makes three places in ab.
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
  EXPECT_EQ(Join(Strings{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_TRUE(EqualFold("True", "tRUE"));
  EXPECT_EQ(ToLower("ZUVAK_Home"), "zuvak_home");
}

TEST(StringsTest, AtoiAcceptsOnlySignAndDigits) {
  EXPECT_EQ(Atoi("0"), 0);
  EXPECT_EQ(Atoi("+5"), 5);
  EXPECT_EQ(Atoi("-42"), -42);
  EXPECT_EQ(Atoi("007"), 7);
  EXPECT_EQ(Atoi("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(Atoi("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", " 1", "1 ", "1_000", "0x10", "1.5", "abc"}) {
    try {
      Atoi(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "strconv.Atoi: parsing \"" + std::string(bad) + "\": invalid syntax");
    }
  }
  // As in Go, the magnitude is read as an unsigned 64-bit number: junk decides the error only when
  // it comes before that overflows.
  const std::pair<const char*, const char*> errors[] = {
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"18446744073709551615", "value out of range"},
      {"99999999999999999999x", "value out of range"},
      {"-18446744073709551616_", "value out of range"},
      {"9223372036854775808x", "invalid syntax"},
      {"1x99999999999999999999", "invalid syntax"},
      {"é99999999999999999999", "invalid syntax"},
  };
  // 9223372036854775808x still fits 64 unsigned bits, so the x is reached and is a syntax error;
  // 99999999999999999999x passes 18446744073709551615 before its x and is out of range.
  for (const auto& [text, why] : errors) {
    try {
      Atoi(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "strconv.Atoi: parsing \"" + std::string(text) + "\": " + why);
    }
  }
}

TEST(StringsTest, UnquoteFollowsGo) {
  // An escaped \xff gives that byte, while a raw invalid byte becomes U+FFFD; backquotes keep
  // backslashes and drop carriage returns.
  const struct {
    std::string in;
    std::string out;
  } good[] = {
      {R"("")", ""},
      {R"("a\tb\"c\\")", "a\tb\"c\\"},
      {R"("\x41\101\u00e9\U0001F600")", "AA\u00e9\U0001F600"},
      {R"("\xff")", "\xff"},
      {"\"\xff\"", "\uFFFD"},
      {"`a\\n\r\"`", "a\\n\""},
      {R"('\'')", "'"},
      {"'\u00e9'", "\u00e9"},
  };
  for (const auto& c : good) {
    std::string out;
    EXPECT_TRUE(Unquote(c.in, out)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  for (const std::string bad :
       {"", "\"", "a", "\"a", "\"a\"b\"", "\"\n\"", "\"\\'\"", "'\\\"'", "\"\\q\"", "\"\\x4\"",
        "\"\\400\"", "\"\\12\"", "\"\\uD800\"", "'ab'", "''", "`a`b`", "\"a\\\""}) {
    std::string out;
    EXPECT_FALSE(Unquote(bad, out)) << bad;
  }
}

TEST(StringsTest, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(f)) << f;
  for (const char* bad : {"tRuE", "yes", "", " true"}) EXPECT_THROW(ParseBool(bad), Error) << bad;
}

}  // namespace
}  // namespace zuvak::base
