/*
 * Pins down a Sprintf that follows Go's fmt: verbs, flags, widths, operand indexes, and the
 * markers that replace an exception when a call is wrong. Most tests build a list of pairs,
 * formatting each one as the list is made, and ExpectAll then compares them. Sprint and the
 * stored-argument form SprintfArgs are checked at the end.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/errors.h"

namespace zuvak::base {
namespace {

using namespace std::chrono_literals;

enum class Level { kOK = 1, kWarning = 2 };
// Sprintf picks this up for %v and %s, while %d still prints the number: kWarning gives 2.
std::string String(Level l) { return l == Level::kOK ? "OK" : "Warning"; }

struct Case {
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index, counted from 0, is what leads back to the entry, since a pair does not keep its
    // format string.
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// A sign counts towards the width and zeros go after it, so %06.2f turns -3.14159 into -03.14.
// Halves round to even, hence 2.5 becomes 2 under %.0f. Negative hex is a minus sign and the
// magnitude, not two's complement.
TEST(SprintfTest, VerbsAndFlags) {
  ExpectAll({
      {Sprintf("%s|%v|%d", "abc", std::string("x"), 42), "abc|x|42"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%f|%.2f|%.0f|%6.2f|%06.2f", 1.5, 3.14159, 2.5, 3.14159, -3.14159),
       "1.500000|3.14|2|  3.14|-03.14"},
      {Sprintf("%x|%X|%x|%x|% x|%#x", 255, 255, -255, "hi", "abc", "abc"),
       "ff|FF|-ff|6869|61 62 63|0x616263"},
      {Sprintf("%05d|%+d|%-4d|%3d|%.3d", -42, 5, 7, 7, 7), "-0042|+5|7   |  7|007"},
      {Sprintf("%c|%q|%U", 65, 0x41, 0x41), "A|'A'|U+0041"},
      {Sprintf("%e|%g|%g|%.3g", 1234.5678, 0.0001, 1e21, 1234.0),
       "1.234568e+03|0.0001|1e+21|1.23e+03"},
      {Sprintf("%%|%5.1f%%", 12.34), "%| 12.3%"},
      {Sprintf("%T %T %T", 1, "s", 1.5), "int string float64"},
  });
}

// Prints the fewest digits that read back as the same double, which for 0.1 + 0.2 takes 17. 123456
// stays plain, while 1234567 and 1e-5 switch to exponent form.
TEST(SprintfTest, FloatDefaultFormIsShortest) {
  ExpectAll({
      {Sprintf("%v", 0.5), "0.5"},
      {Sprintf("%v", 100.0), "100"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 1e-5), "1e-05"},
      {Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v|%v", 1.0 / 0.0, 0.0 / 0.0), "+Inf|NaN"},
  });
}

// 日本 is six bytes but two runes, so %-4s adds two blanks where a byte count would add none, and
// %.1s must not cut inside a character. A negative width passed for * means left alignment. Quotes
// added by %q count towards the width.
TEST(SprintfTest, WidthsCountRunes) {
  ExpectAll({
      {Sprintf("%-5s|", "ab"), "ab   |"},
      {Sprintf("%5s|", "ab"), "   ab|"},
      {Sprintf("%-4s|", "日本"), "日本  |"},
      {Sprintf("%*s|", 5, "ab"), "   ab|"},
      {Sprintf("%*s|", -5, "ab"), "ab   |"},
      {Sprintf("%-*s|", 4, "ab"), "ab  |"},
      {Sprintf("%.3s|%.1s", "abcdef", "日本"), "abc|日"},
      {Sprintf("%-8q|", "a"), "\"a\"     |"},
      {Sprintf("%5t|", true), " true|"},
  });
}

// \xff is not valid UTF-8 and is shown as a byte, while U+00A0 is valid but not printable and is
// shown as a code point. With #, backquotes are used unless the text holds a backquote or a
// newline.
TEST(SprintfTest, Quoting) {
  ExpectAll({
      {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {Sprintf("%q", "日本\t"), "\"日本\\t\""},
      {Sprintf("%+q", "日本"), R"("\u65e5\u672c")"},
      {Sprintf("%q", "\xff\x01"), R"("\xff\x01")"},
      {Sprintf("%q", "\u00a0"), R"("\u00a0")"},
      {Sprintf("%#q", "abc"), "`abc`"},
      {Sprintf("%#q", "a`b"), "\"a`b\""},
      {Sprintf("%#q", "a\nb"), R"("a\nb")"},
      {Sprintf("ignore invalid env %q=%q", "ZUVAK_SSH_CONNECT_TIMEOUT", "10"),
       R"(ignore invalid env "ZUVAK_SSH_CONNECT_TIMEOUT"="10")"},
  });
}

// An index also moves the position for what follows: after %[2]d the next %d takes operand 3.
TEST(SprintfTest, IndexesReorderOperands) {
  ExpectAll({
      {Sprintf("%[2]s %[1]s", "a", "b"), "b a"},
      {Sprintf("chown %[1]s: %[2]s && echo %[1]s", "omm", "/data"), "chown omm: /data && echo omm"},
      {Sprintf("%[2]d %d", 1, 2, 3), "2 3"},
      {Sprintf("%[3]s", "a"), "%!s(BADINDEX)"},
      {Sprintf("%[0]s|%[x]s", "a"), "%!s(BADINDEX)|%!s(BADINDEX)"},
      // Once indexes are used, unused operands are not reported.
      {Sprintf("%[1]s", "a", "b"), "a"},
  });
}

// Wrong calls still return text, with the fault marked in place. A bad width or precision operand
// is used up, and the value after it is printed as usual.
TEST(SprintfTest, ErrorMarkers) {
  // In "100% done" the blank is read as a flag and d as the verb, which leaves "one" as plain
  // text.
  ExpectAll({
      {Sprintf("%s %s", "a"), "a %!s(MISSING)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s", "a", "b"), "a%!(EXTRA string=b)"},
      {Sprintf("%d", 1, "a", 2.5), "1%!(EXTRA string=a, float64=2.5)"},
      {Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {Sprintf("%d|%s|%t|%s", "x", 5, 1, 1.5),
       "%!d(string=x)|%!s(int=5)|%!t(int=1)|%!s(float64=1.5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {Sprintf("%.*d", -1, 5), "%!(BADPREC)5"},
      {Sprintf("%v|%s", nullptr, static_cast<const char*>(nullptr)), "<nil>|%!s(<nil>)"},
      // A message without placeholders but with operands, as a table entry used wrongly.
      {Sprintf("100% done"), "100%!d(MISSING)one"},
  });
}

TEST(SprintfTest, ListsMapsAndStringers) {
  const std::vector<std::string> names = {"a", "b"};
  const std::vector<std::vector<std::string>> nested = {{"a", "b"}, {"c"}};
  const std::map<std::string, int> m = {{"b", 2}, {"a", 1}};
  // A verb applies to each element, so %d over strings gives one marker per element. Map entries
  // come out in key order. A char counts as a one-letter string, which is why %c refuses it. %d on
  // a Duration prints nanoseconds.
  ExpectAll({
      {Sprintf("%v|%s|%q", names, names, names), R"([a b]|[a b]|["a" "b"])"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%d|%v", std::vector<int>{1, 2}, nested), "[1 2]|[[a b] [c]]"},
      {Sprintf("%d", names), "[%!d(string=a) %!d(string=b)]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v|%d|%5s|", Level::kOK, Level::kWarning, Level::kOK), "OK|2|   OK|"},
      {Sprintf("%v|%s|%d", Duration(90s), Duration(10min), Duration(1s)), "1m30s|10m0s|1000000000"},
      {Sprintf("%c|%s", 'x', 'y'), "%!c(string=x)|y"},
      {Sprintf("%s", std::filesystem::path("/opt/zuvak")), "/opt/zuvak"},
  });
}

TEST(SprintfTest, ErrorsPrintTheirText) {
  const Error plain("boom");
  EXPECT_EQ(Sprintf("failed: %v", plain), "failed: boom");
  EXPECT_EQ(Sprintf("%s", std::make_exception_ptr(plain)), "boom");
  EXPECT_EQ(Sprintf("%v", std::exception_ptr()), "<nil>");
  try {
    throw Error("cause");
  } catch (...) {
    // Built inside the handler because it takes the exception being handled as its cause, whose
    // text then follows its own after a colon.
    const WrappedError wrapped("execute error: x");
    EXPECT_EQ(Sprintf("%s", wrapped), "execute error: x: cause");
    EXPECT_EQ(Sprintf("%d", wrapped), "%!d(error=execute error: x: cause)");
  }
}

// A blank goes in only where neither neighbour is a string: between 1 and 2, but not between 2 and
// "b".
TEST(SprintTest, BlanksOnlyBetweenNonStrings) {
  EXPECT_EQ(Sprint("a", 1, 2, "b", true), "a1 2btrue");
  EXPECT_EQ(Sprint("x=", 3.5), "x=3.5");
  EXPECT_EQ(Sprint(), "");
}

TEST(SprintfTest, StoredArgumentsFormatLater) {
  // Operands of different types are gathered in one list first, and a separate call formats them.
  const FormatArgs args = {"start", 4019};
  EXPECT_EQ(SprintfArgs("cluster name '%s' is a reserved word (%d)", args),
            "cluster name 'start' is a reserved word (4019)");
}

}  // namespace
}  // namespace zuvak::base
