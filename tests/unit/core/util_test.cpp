/*
 * Exercises small helpers for checking input, comparing versions, hiding secrets, drawing random
 * strings, handling lists, quoting text, and writing and reading INI text. Much of it is tables of
 * input and expected result, with the input streamed into the failure message so that a broken row
 * can be told from its neighbours. CodeOf reduces a validator's outcome to a number, which lets
 * accepted and refused inputs share one comparison. The INI tests also feed the writer's output
 * back through the parser.
 */
#include "core/util.h"

#include <gtest/gtest.h>

#include <set>

#include "core/errx.h"
#include "core/ini.h"
#include "core/semver.h"
#include "core/validate.h"
#include "support/error_text.h"

namespace zuvak::util {
namespace {

// Returns the code of the Errx that check throws, or -1 when it accepts arg: "db 1" through
// ValidateName gives 4017, "A" gives -1. Any other exception type passes through and fails the
// test.
int64_t CodeOf(void (*check)(std::string_view), std::string_view arg) {
  try {
    check(arg);
  } catch (const errx::Errx& e) {
    return e.Code();
  }
  return -1;
}

TEST(ValidatePathTest, EveryForbiddenCharacterFails) {
  // Each character sits in the middle of an otherwise acceptable path, so it alone can cause the
  // refusal.
  for (char c : std::string_view(" |;&$<>`\\'\"{}()[]~*?!\n")) {
    const std::string path = std::string("/opt/db") + c + "data";
    // Printed as a number because a blank or a line break would be invisible in the message.
    EXPECT_EQ(CodeOf(ValidatePath, path), 50206) << "character " << int(c);
  }
  // The empty path passes: the check looks at characters, not at whether a path was given.
  // ValidateName differs here and refuses the empty string.
  for (const char* ok : {"", "/opt/db-1/data", "/opt/db_1.2/data@x", "relative/dir:x"}) {
    EXPECT_EQ(CodeOf(ValidatePath, ok), -1) << ok;
  }
  try {
    ValidatePath("/opt/db data");
    // FAIL returns from the test rather than throwing, so the handler below sees nothing but what
    // ValidatePath threw.
    FAIL();
  } catch (const errx::Errx& e) {
    EXPECT_STREQ(e.what(), "[ZUVAK-50206] there are illegal characters in the path: /opt/db data");
  }
}

TEST(ValidateNameTest, Table) {
  // Position does not matter, just the characters, which is why ".." and "-x" are accepted. A
  // trailing line break counts as part of the name and is refused, as is a non-ASCII letter.
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"db_1.a-b", true}, {"A", true},     {"..", true},  {"db 1", false}, {"", false},
               {"db\n", false},    {"db/1", false}, {"名", false}, {"db$1", false}, {"-x", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(ValidateName, c.name), c.ok ? -1 : 4017) << c.name;
  }
  try {
    ValidateName("db 1");
    FAIL();
  } catch (const errx::Errx& e) {
    EXPECT_STREQ(e.what(),
                 "[ZUVAK-4017] invalid name 'db 1', name should only contain alphabets, numbers, "
                 "hyphen (-), underscore (_), and dot (.)");
  }
}

TEST(CheckPortTest, Bounds) {
  // Both ends of the range are inclusive; 1023 and 65535 are the nearest values outside it.
  EXPECT_NO_THROW(CheckPort(1024));
  EXPECT_NO_THROW(CheckPort(65534));
  EXPECT_THROW(CheckPort(1023), errx::Errx);
  try {
    CheckPort(65535);
    FAIL();
  } catch (const errx::Errx& e) {
    EXPECT_STREQ(e.what(), "[ZUVAK-4002] invalid db port '65535', should between 1024~65534");
  }
}

TEST(StrToBoolTest, Table) {
  for (const char* yes : {"y", "Yes", "ON", "t", "TRUE", "1"}) EXPECT_TRUE(StrToBool(yes)) << yes;
  // Whatever is not a known yes-word is false, without an error. Blanks are not trimmed, so "yes "
  // is false although "Yes" is true.
  for (const char* no : {"2", "", "false", "no", "off", "yes ", "0"}) {
    EXPECT_FALSE(StrToBool(no)) << no;
  }
}

TEST(CompareVersionTest, Table) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"1.4.5", "1.5.0", -1}, {"5.0.0", "v5.0.0", 0},      {"3.0.3.6", "3.0.3", 0},
               {"2.1", "2.0.9", 1},    {"1.5.0-beta", "1.5.0", -1}, {"6.0.0", "6.0.0", 0}};
  for (const auto& c : cases) EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_THROW(CompareVersion("abc", "1.0.0"), semver::ParseError);
  EXPECT_THROW(CompareVersion("1.0.0", "x.y"), semver::ParseError);
}

TEST(FindClosestVersionTest, Table) {
  // For 2.1.5 both "2.1.0" and "2.1" lie equally near, and the list order decides. For 2.1.0 those
  // two are equal to the target and drop out, which leaves 2.0.0. When nothing lies below the
  // target the result is empty. Unlike CompareVersion, a part such as "x" does not throw.
  const std::vector<std::string> known = {"2.0.0", "2.1.0", "3.0.0", "2.1"};
  const struct {
    std::vector<std::string> list;
    const char* target;
    const char* want;
  } cases[] = {
      {known, "2.1.5", "2.1.0"},  // equal distances: the earlier wins
      {known, "1.0.0", ""},
      {known, "2.1.0", "2.0.0"},               // equal is not below
      {known, "9", "3.0.0"},                   // only the target's parts count
      {{"5.0.x", "5.0.0"}, "5.0.1", "5.0.x"},  // "x" counts as 0
      {{"1.2", "1.1.9"}, "1.2.1", "1.2"},      // missing parts count as 0
      {{}, "1.0.0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindClosestVersion(c.list, c.target), c.want) << c.target;
}

TEST(MaskTest, SensitiveStrings) {
  // The keyword form rewrites the separator and the blank after the secret, so "password=abc def"
  // becomes "password *** def", and a match at the end of the text leaves a trailing blank. An
  // unclosed quote hides everything up to the end. -W counts as an option just at the start of a
  // word, so "a-Wb" stays. -P is hidden when it belongs to kdb5_util: a semicolon ends that
  // command, and a -P standing before the word is left alone.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"gs_initdb -D /data --pwpasswd s3cret --nodename=dn1",
       "gs_initdb -D /data --pwpasswd *** --nodename=dn1"},
      {"no secret here", "no secret here"},
      {"password=abc def", "password *** def"},
      // every match takes the first match's keyword
      {"a password x PASSWORD y", "a password *** password *** "},
      // quoted passwords are hidden whole, blanks and doubled quotes included
      {"ALTER USER u WITH PASSWORD 'a b''c' ;", "ALTER USER u WITH PASSWORD *** ;"},
      {"gsql -d postgres -W 'p w'\\''d' -c 'select 1'", "gsql -d postgres -W *** -c 'select 1'"},
      {"gs_guc encrypt -M server -K Secr3t -D /x", "gs_guc encrypt -M server -K *** -D /x"},
      {"gsql -Wsecret -p 5432", "gsql -W*** -p 5432"},
      {"echo PASSWORD 'never closed", "echo PASSWORD *** "},
      {"a-Wb stays", "a-Wb stays"},
      // kadmin's -pw of addprinc, cpw and ank, also inside the wrapped command's escaped quotes
      {"kadmin.local -q \"addprinc -pw s3cr3t omm/zuvak.local\"",
       "kadmin.local -q \"addprinc -pw *** omm/zuvak.local\""},
      {"bash -c \"kadmin.local -q \\\"cpw -pw 'a b' omm\\\"\"",
       "bash -c \"kadmin.local -q \\\"cpw -pw *** omm\\\"\""},
      {"kadmin.local -q 'ank -pw x9'", "kadmin.local -q 'ank -pw ***"},
      // kdb5_util's -P before or after its command; -P of another command stays
      {"kdb5_util create -r ZUVAK.LOCAL -s -P Secr3t && kadmin.local -q x",
       "kdb5_util create -r ZUVAK.LOCAL -s -P *** && kadmin.local -q x"},
      {"/usr/bin/kdb5_util -P'q w' create -s", "/usr/bin/kdb5_util -P*** create -s"},
      {"kdb5_util create -s; cp -P a b", "kdb5_util create -s; cp -P a b"},
      {"rsync -P x kdb5_util", "rsync -P x kdb5_util"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSensitiveString(c.in), c.want) << c.in;
}

// From four characters on, the first two and the last stay visible; shorter text shows just its
// first character. The five stars are fixed, so the result does not tell the length of the input.
TEST(MaskTest, MaskString) {
  EXPECT_EQ(MaskString("password"), "pa*****d");
  EXPECT_EQ(MaskString("abcd"), "ab*****d");
  EXPECT_EQ(MaskString("abc"), "a*****");
  EXPECT_EQ(MaskString("a"), "a*****");
  EXPECT_EQ(MaskString(""), "*****");
}

TEST(RandomStringTest, AlphabetsAndFirstLetter) {
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  EXPECT_EQ(RandomString(0, 3), "");
  // Repeated because the draws are random: a single string could start with a letter by luck.
  for (int i = 0; i < 50; ++i) {
    const std::string one = RandomString(1, 2);
    // Fatal on purpose, since the next line reads one[0].
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(is_letter(one[0]));
    const std::string s = RandomString(12, 3);
    ASSERT_EQ(s.size(), 12u);
    EXPECT_TRUE(is_letter(s[0])) << s;
    for (char c : s) {
      EXPECT_NE(std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                 "+=-@#~,.[]()!%^*$")
                    .find(c),
                std::string_view::npos);
    }
    for (char c : RandomString(20, 1)) EXPECT_TRUE(is_letter(c));
  }
  // Every symbol of kind 3 turns up over enough draws.
  std::set<char> seen;
  // 400 strings of 40 give 16000 characters, of which 400 are first letters. The other 15600 leave
  // about 197 for each of 79 symbols if drawn evenly, so one missing by chance is practically
  // impossible.
  for (int i = 0; i < 400; ++i) {
    for (char c : RandomString(40, 3)) seen.insert(c);
  }
  // 10 digits, 52 letters and the 17 signs of the alphabet above make 79.
  EXPECT_EQ(seen.size(), 79u);
}

TEST(TextTest, Helpers) {
  // Union sorts its result, whereas RemoveDuplicate below keeps the order of first appearance.
  EXPECT_EQ(Union({"b", "a", "b"}, {"c", "a"}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(RemoveFromSlice({"a", "b", "a", "c"}, "a"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(RemoveDuplicate({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
  // The result follows the order of the second list. "b" is in both lists but occurs twice in the
  // first, and such an entry is left out.
  EXPECT_EQ(Intersect({"a", "b", "b", "c"}, {"c", "b", "a", "x"}),
            (std::vector<std::string>{"c", "a"}));
  // Order is ignored but repeats count, so two "a" do not equal one.
  EXPECT_TRUE(IsListEq({"b", "a"}, {"a", "b"}));
  EXPECT_FALSE(IsListEq({"a", "a"}, {"a"}));
  EXPECT_TRUE(IsFoldContainString({"Yes"}, "yES"));
  // Four line breaks shrink to two, which keeps one blank line; runs of two are left as they are.
  EXPECT_EQ(ClearMultilBlankLines("a\n\n\n\nb\nc\n\n"), "a\n\nb\nc\n\n");
  // The combining stroke follows each character, not each byte, so the two bytes of é stay
  // together. A byte that is not valid UTF-8 becomes the replacement character first.
  EXPECT_EQ(StrikethroughStr("a\xc3\xa9"), "a\xcc\xb6\xc3\xa9\xcc\xb6");
  EXPECT_EQ(StrikethroughStr("\xff"), "\xef\xbf\xbd\xcc\xb6");
  std::map<std::string, std::string> first = {{"a", "1"}, {"b", "2"}};
  // Changes its first argument in place, and the second map wins for a shared key: b goes from 2
  // to 3.
  MergeMap(first, {{"b", "3"}, {"c", "4"}});
  EXPECT_EQ(first, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  // A single-quoted shell string cannot contain a single quote, so the quoting closes, adds an
  // escaped quote and opens again. $x stays literal.
  EXPECT_EQ(ShellQuote("it's $x"), R"('it'\''s $x')");
  // Without the pair of quotes an empty argument would vanish from the command line.
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(SQLQuoteLiteral("it's \"x\""), R"('it''s "x"')");
  EXPECT_EQ(SQLQuoteIdent(R"(o"m'm)"), R"("o""m'm")");
}

TEST(IsNumTest, GoFloatSyntax) {
  // Underflow is accepted and overflow is not: 1e-400 passes, 1e400 fails. A hexadecimal number
  // needs a p exponent, and an underscore must stand between digits.
  for (const char* yes : {"1", "-1.5", "+.5", "1e10", "1E-3", "0x1p-2", "0X1.8P3", "inf", "-Inf",
                          "infinity", "NaN", "1_000", "5.", "1e-400"}) {
    EXPECT_TRUE(IsNum(yes)) << yes;
  }
  for (const char* no : {"", "abc", "0x15", "1e", "1.2.3", " 1", "1 ", "--1", "+nan", "1e400", "_1",
                         "1__0", "0x", "'1'", "on"}) {
    EXPECT_FALSE(IsNum(no)) << no;
  }
}

TEST(IniDumpsTest, AlignsAndOmitsEmpty) {
  // Keys are padded to the longest one written, here the ten characters of _LOG_LEVEL. SSL_KEY is
  // dropped because it is empty and its third member is true. A value with # or a leading blank is
  // quoted so that it survives reading.
  const std::string text = IniDumps({{"INST_ID", "1"},
                                     {"LSNR_PATH", "/opt/dss"},
                                     {"SSL_KEY", "", true},
                                     {"_LOG_LEVEL", "a#b"},
                                     {"X", " pad"}});
  EXPECT_EQ(text,
            "INST_ID    = 1\n"
            "LSNR_PATH  = /opt/dss\n"
            "_LOG_LEVEL = `a#b`\n"
            "X          = \" pad\"\n"
            "\n");
}

TEST(IniReadTest, SectionsKeysAndQuoting) {
  using zuvak::testing::ErrorOf;
  // What the writer quotes reads back as written.
  const std::vector<IniField> fields = {
      {"A", "a#b"}, {"B", " pad"}, {"C", "x;y`z"}, {"D", "plain"}};
  // IniDumps writes key lines without a section header, so the test supplies one.
  const auto back = ParseIni("[s]\n" + IniDumps(fields));
  ASSERT_EQ(back.size(), 1u);
  for (const auto& f : fields) EXPECT_EQ(back[0].Get(f.key), f.value) << f.key;

  const auto secs = ParseIni(
      "top = 1\n"
      "# comment\n"
      "[zone2]\n"
      "hosts = host1, host2  ; inline\n"
      "[ zone1 ]\n"
      "vip: 10.0.0.1\n"
      "[zone2]\n"
      "ping_list=a\n"
      "hosts=again\n");
  // Three, not four: keys before any header form DEFAULT, and the second [zone2] merges into the
  // first. Sections keep the order of first mention.
  ASSERT_EQ(secs.size(), 3u);
  EXPECT_EQ(secs[0].name, "DEFAULT");
  EXPECT_EQ(secs[0].Get("top"), "1");
  // A section named again continues the first; a key given again replaces the value in place.
  EXPECT_EQ(secs[1].name, "zone2");
  EXPECT_EQ(secs[1].keys, (std::vector<std::pair<std::string, std::string>>{{"hosts", "again"},
                                                                            {"ping_list", "a"}}));
  EXPECT_EQ(secs[2].name, "zone1");
  EXPECT_EQ(secs[2].Get("vip"), "10.0.0.1");
  // An absent key reads as empty text, not as an error.
  EXPECT_EQ(secs[2].Get("none"), "");

  EXPECT_EQ(ErrorOf([] { ParseIni("[a\n"); }), "unclosed section: [a");
  EXPECT_EQ(ErrorOf([] { ParseIni("[a]\njust words\n"); }),
            "key-value delimiter not found: just words");
}

}  // namespace
}  // namespace zuvak::util
