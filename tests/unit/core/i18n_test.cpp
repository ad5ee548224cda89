/*
 * Checks how a language is picked from the locale variables, how messages are then translated, and
 * whether the embedded catalogues stay consistent with their template. The LocaleTest cases change
 * process-wide state, the environment and the loaded translations, so the fixture clears both
 * before a test and restores or resets them afterwards. Their usual order is to set the variables,
 * call LoadTranslations, then look up texts with T. The Catalogues cases leave that state alone:
 * they parse embedded files, or text and bytes built in the test, and query the resulting
 * catalogue directly.
 */
#include "core/i18n.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>

#include "core/embed.h"
#include "core/errx.h"

namespace zuvak::i18n {
namespace {

constexpr const char* kZhPo = "translations/zuvak/zh_CN/LC_MESSAGES/zuvak.po";
constexpr const char* kZhMo = "translations/zuvak/zh_CN/LC_MESSAGES/zuvak.mo";

// Sets the three locale variables for one test and puts the old values back.
class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = getenv(name);
      // Copies the value before unsetenv can invalidate the pointer. nullopt keeps "was not set"
      // apart from "was set to an empty string", so TearDown can restore either.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    // Translations loaded by an earlier test would otherwise still answer T, and the tests that
    // expect untranslated ids would depend on the run order.
    ResetForTest();
  }
  void TearDown() override {
    for (size_t i = 0; i < 3; ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
    ResetForTest();
  }
  // A null argument removes the variable, while an empty string sets it to empty; the table below
  // relies on that difference.
  static void Set(const char* lc_all, const char* lc_messages, const char* lang) {
    const char* values[] = {lc_all, lc_messages, lang};
    for (size_t i = 0; i < 3; ++i) {
      if (values[i]) {
        setenv(kNames[i], values[i], 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

  // The order ties three things together: the parameters of Set, the entries of saved_, and the
  // index TearDown uses to match them.
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(LocaleTest, LanguageFromTheEnvironment) {
  struct Case {
    const char *lc_all, *lc_messages, *lang;
    std::string system, chosen;
  };
  // The system value is what the environment asks for, the chosen one what there is a catalogue
  // for: fr_FR.UTF-8 is read as fr_FR but ends as default. A value counts when it has exactly one
  // dot, so both zh_CN and zh_CN.UTF-8.x give default. LC_ALL beats LANG, and an empty LC_ALL lets
  // LC_MESSAGES decide.
  const Case cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh_CN", "zh_CN"},
      {nullptr, nullptr, "zh_CN", "default", "default"},
      {nullptr, nullptr, "C", "default", "default"},
      {nullptr, nullptr, "zh_CN.UTF-8.x", "default", "default"},
      {"fr_FR.UTF-8", nullptr, "zh_CN.UTF-8", "fr_FR", "default"},
      {"en_US.UTF-8", nullptr, "zh_CN.UTF-8", "en_US", "en_US"},
      {"", "ja_JP.UTF-8", "zh_CN.UTF-8", "ja_JP", "ja_JP"},  // empty counts as unset
      {nullptr, nullptr, nullptr, "default", "default"},
  };
  for (const auto& c : cases) {
    Set(c.lc_all, c.lc_messages, c.lang);
    EXPECT_EQ(loadSystemLanguage(), c.system) << c.lc_all << " " << c.lang;
    EXPECT_EQ(findLanguage("zuvak"), c.chosen) << c.lc_all << " " << c.lang;
  }
  // The last case left all three variables unset, so zh_CN can come only from the function passed
  // in. The same language under another domain falls back to default.
  EXPECT_EQ(findLanguage("zuvak", [] { return "zh_CN"; }), "zh_CN");
  EXPECT_EQ(findLanguage("other", [] { return "zh_CN"; }), "default");
}

TEST_F(LocaleTest, ChineseTextsButEnglishCodedErrors) {
  const std::string id = "received signal: %s";
  EXPECT_EQ(T(id), id);  // nothing bound yet
  Set(nullptr, nullptr, "zh_CN.UTF-8");
  LoadTranslations("zuvak");
  std::string zh = T(id);
  EXPECT_NE(zh, id);
  EXPECT_NE(zh.find("%s"), std::string::npos);
  // A byte with the high bit set is not ASCII, which shows the text is really Chinese and not just
  // a different English wording.
  EXPECT_TRUE(std::any_of(zh.begin(), zh.end(), [](char c) { return c & 0x80; })) << zh;
  // Coded errors keep their English text even while the Chinese catalogue is bound.
  EXPECT_EQ(errx::ErrClusterNotExist.WithArgs("c1").Error(),
            "[ZUVAK-4030] cluster c1 doesn't exist");
  EXPECT_EQ(T("an id no catalogue has"), "an id no catalogue has");
}

TEST_F(LocaleTest, OtherLanguagesPrintEnglish) {
  auto ids = ParsePo(embed::Read("translations/template.pot")).Ids();
  // With no ids the loops below would pass without checking anything.
  ASSERT_FALSE(ids.empty());
  // zh_CN without a dot selects the default catalogue.
  for (const char* lang : {"zh_CN", "fr_FR.UTF-8", "ja_JP.UTF-8", "en_US.UTF-8"}) {
    Set(lang, nullptr, nullptr);
    LoadTranslations("zuvak");
    for (const auto& id : ids) EXPECT_EQ(T(id), id) << lang << ": " << id;
  }
}

TEST_F(LocaleTest, PluralLookupFallsBackToTheIds) {
  // No catalogue is loaded here, so T formats the id itself for 1 and the id with ".plural"
  // appended for other counts.
  EXPECT_EQ(T("%d host", 1), "1 host");
  EXPECT_EQ(T("%d host", 3), "3 host.plural");
}

TEST(Catalogues, JapaneseListsEveryIdAndTranslatesAQuarterToItself) {
  auto ids = ParsePo(embed::Read("translations/template.pot")).Ids();
  auto ja = ParsePo(embed::Read("translations/zuvak/ja_JP/LC_MESSAGES/zuvak.po"));
  EXPECT_EQ(ja.Ids(), ids);
  size_t same = 0;
  for (const auto& id : ids) {
    if (auto s = ja.Find(id)) {
      EXPECT_EQ(*s, id);
      ++same;
    }
  }
  // Integer division: 90 ids would require exactly 22 translated ones. Changing the number of ids
  // in the template can therefore call for a change in the Japanese catalogue too.
  EXPECT_EQ(same, ids.size() / 4);
}

// Start-up binds no English catalogue, which is sound only while they translate every id to
// itself (they have no plural entries, so T's plural fallback is theirs too).
TEST(Catalogues, EnglishOnesTranslateEveryIdToItself) {
  auto ids = ParsePo(embed::Read("translations/template.pot")).Ids();
  ASSERT_FALSE(ids.empty());
  for (const char* lang : {"default", "en_US"}) {
    auto mo =
        ParseMo(embed::Read(std::string("translations/zuvak/") + lang + "/LC_MESSAGES/zuvak.mo"));
    auto have = mo.Ids(), want = ids;
    // The compiled file may list its ids in another order than the template, so both sides are
    // sorted and the contents compared.
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want) << lang;
    for (const auto& id : ids) EXPECT_EQ(mo.Find(id).value_or("(none)"), id) << lang;
  }
}

// The ids of the program's verbs in order: a translation must keep them.
std::vector<std::string> Verbs(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    size_t j = i + 1;
    // Skips flags, width, precision and argument indexes up to the verb letter, so "%-10s" and
    // "%[2]d" are each kept whole. A lone % at the end of the text adds nothing.
    while (j < s.size() && std::string_view("+-# 0123456789.*[]").find(s[j]) != std::string::npos) {
      ++j;
    }
    if (j < s.size()) out.emplace_back(s.substr(i, j - i + 1));
    // Continues after the verb's last character. For "%%" this keeps the second percent sign from
    // starting another verb.
    i = j;
  }
  return out;
}

// Every id of the sources has a Chinese translation that keeps its verbs. Texts left English on
// purpose: the usage template of the help layout.
TEST(Catalogues, ChineseTranslatesEveryId) {
  auto ids = ParsePo(embed::Read("translations/template.pot")).Ids();
  auto zh = ParseMo(embed::Read(kZhMo));
  for (const auto& id : ids) {
    if (id.starts_with("Usage:")) continue;
    auto s = zh.Find(id);
    if (!s) {
      ADD_FAILURE() << "no zh_CN translation of: " << id;
      // Goes on to the next id, so one run reports every missing translation and *s is never read
      // when empty.
      continue;
    }
    EXPECT_EQ(Verbs(*s), Verbs(id)) << id << " -> " << *s;
  }
}

// Our readers against msgfmt: the compiled and the text form say the same.
TEST(Catalogues, MoAndPoReadersAgree) {
  auto po = ParsePo(embed::Read(kZhPo));
  auto mo = ParseMo(embed::Read(kZhMo));
  EXPECT_EQ(mo.Header("Language"), "zh_CN");
  EXPECT_EQ(po.Header("Plural-Forms"), "nplurals=1; plural=0;");
  size_t translated = 0;
  for (const auto& id : po.Ids()) {
    // Compares optionals, so an id left untranslated in the text form must be missing from the
    // compiled one as well.
    EXPECT_EQ(po.Find(id), mo.Find(id)) << id;
    translated += po.Find(id).has_value();
  }
  // Keeps the loop from passing merely because both readers found nothing.
  EXPECT_GT(translated, 80u);
}

TEST(Catalogues, ParsePoEdges) {
  // In order: the header under the empty id, a fuzzy entry that is dropped, an id and a
  // translation continued over several lines, escapes where octal 101 is A and hex 42 is B, an
  // obsolete entry that is ignored, and a plural entry.
  auto cat = ParsePo(
      "msgid \"\"\nmsgstr \"Language: xx\\n\"\n\n"
      "#, fuzzy\nmsgid \"guess\"\nmsgstr \"wrong\"\n\n"
      "#: a.cpp:1\n#, c-format\nmsgid \"\"\n\"two\\n\"\n\"lines %s\"\nmsgstr \"zwei\\n\"\n\"%s\"\n"
      "msgid \"tab\\there \\\"q\\\" \\101\\x42\"\nmsgstr \"ok\"\n"
      "#~ msgid \"old\"\n#~ msgstr \"alt\"\n"
      "msgid \"one\"\nmsgid_plural \"many\"\nmsgstr[0] \"eins\"\nmsgstr[1] \"viele\"\n");
  EXPECT_EQ(cat.Header("Language"), "xx");
  EXPECT_EQ(cat.Ids(), (std::vector<std::string>{"two\nlines %s", "tab\there \"q\" AB", "one"}));
  EXPECT_EQ(cat.Find("guess"), std::nullopt);
  EXPECT_EQ(cat.Find("two\nlines %s"), "zwei\n%s");
  EXPECT_EQ(cat.Find("old"), std::nullopt);
  EXPECT_EQ(cat.FindPlural("one", "many", 1), "eins");
  EXPECT_EQ(cat.FindPlural("one", "many", 2), "viele");
  EXPECT_THROW(ParsePo("msgid \"x\"\nbogus \"y\"\n"), std::exception);
  EXPECT_THROW(ParsePo("msgid \"unterminated\n"), std::exception);
  EXPECT_THROW(ParseMo("not a catalogue at all, too short"), std::exception);
}

// A little-endian .mo holding `entries` (id, translation; plural parts joined by NUL) in the
// order given.
std::string BuildMo(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Writes the lowest byte first whatever the host's byte order, so the magic number comes out as
  // de 12 04 95.
  auto u32 = [](std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto n = static_cast<uint32_t>(entries.size());
  // The header is seven 32-bit words, 28 bytes, and each table row is a length and an offset, 8
  // bytes. With five entries the ids' table starts at 28, the translations' table at 68 and the
  // strings at 108.
  const uint32_t orig = 28, trans = orig + 8 * n;
  uint32_t off = trans + 8 * n;
  std::string head, tables, strings;
  u32(head, 0x950412de);
  for (uint32_t v : {0u, n, orig, trans, 0u, 0u}) u32(head, v);
  std::string orig_table, trans_table;
  // All ids are laid out first, then all translations, with off running on across both passes. The
  // stored length leaves out the closing NUL, but off must step over it.
  for (int side = 0; side < 2; ++side) {
    for (const auto& [id, str] : entries) {
      const std::string& text = side == 0 ? id : str;
      u32(side == 0 ? orig_table : trans_table, static_cast<uint32_t>(text.size()));
      u32(side == 0 ? orig_table : trans_table, off);
      strings += text;
      strings.push_back('\0');
      off += static_cast<uint32_t>(text.size()) + 1;
    }
  }
  return head + orig_table + trans_table + strings;
}

// The compiled reader searches sorted catalogues in place and indexes unsorted ones: both answer
// alike, and a damaged entry is refused when the catalogue is read, not when it is searched.
TEST(Catalogues, MoLookupSortedOrNot) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the plural entry; a plain literal would be cut at "one". The
  // entry "empty" has no translation, so Find returns nothing for it although Ids still lists it.
  const std::vector<std::pair<std::string, std::string>> sorted = {
      {"", "Language: xx\nPlural-Forms: nplurals=2; plural=(n != 1);\n"},
      {"apple", "Apfel"},
      {"empty", ""},
      {"one\0many"s, "eins\0viele"s},
      {"zebra", "Zebra!"},
  };
  const auto unsorted = [&] {
    auto v = sorted;
    // Swaps apple and zebra, which breaks the sort order but leaves the header entry first.
    std::swap(v[1], v[4]);
    return v;
  }();
  for (const auto* entries : {&sorted, &unsorted}) {
    const std::string data = BuildMo(*entries);
    auto cat = ParseMo(data);
    EXPECT_EQ(cat.Header("Language"), "xx");
    EXPECT_EQ(cat.Find("apple"), "Apfel");
    EXPECT_EQ(cat.Find("zebra"), "Zebra!");
    EXPECT_EQ(cat.Find("empty"), std::nullopt);
    EXPECT_EQ(cat.Find("missing"), std::nullopt);
    EXPECT_EQ(cat.Find("one"), "eins");
    EXPECT_EQ(cat.FindPlural("one", "many", 1), "eins");
    EXPECT_EQ(cat.FindPlural("one", "many", 3), "viele");
    // The singular id matches but the plural id does not, and that is enough for the lookup to
    // fail.
    EXPECT_EQ(cat.FindPlural("one", "other", 3), std::nullopt);
    auto ids = cat.Ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"apple", "empty", "one", "zebra"}));
  }
  std::string damaged = BuildMo(sorted);
  // Row 2 of the ids' table starts at 28 + 16 = 44, and its offset fills bytes 48 to 51. Byte 51
  // is the highest one, so the offset grows to at least 0x7f000000.
  damaged[28 + 8 * 2 + 7] = '\x7f';  // the offset of "empty" now points far past the end
  EXPECT_THROW(ParseMo(damaged), std::exception);
}

}  // namespace
}  // namespace zuvak::i18n
