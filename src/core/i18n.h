// Message catalogues: every user-facing text passes through T, which returns its translation in
// the language chosen once from LC_ALL, LC_MESSAGES or LANG; until the catalogues are loaded, and
// for ids they lack, T returns the English id.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvak::i18n {

// Marks a text for extraction into the catalogues without translating it: for texts that reach T
// later through tables and variables (and for texts that stay English on purpose).
constexpr const char* N_(const char* id) { return id; }

// The translation of `id` in the bound catalogue; `id` itself when none is bound or the catalogue
// has no non-empty translation.
std::string T(std::string_view id);
// Plural lookup of `id` with the plural id `id` + ".plural"; the text found is formatted with
// `count` as its one argument.
std::string T(std::string_view id, int64_t count);

using LanguageFunc = std::function<std::string()>;

// The language of the locale variables: the first non-empty of LC_ALL, LC_MESSAGES, LANG, cut at
// its one dot (zh_CN.UTF-8 gives zh_CN); "default" for no value, no dot or several dots.
std::string loadSystemLanguage();
// `lang` (or loadSystemLanguage) when it names a catalogue of `domain`, else "default".
std::string findLanguage(std::string_view domain, const LanguageFunc& lang = nullptr);
// Reads the chosen language's catalogue of `domain` from the embedded data and binds it; the
// English ones ("default", "en_US") translate every id to itself and are neither read nor bound.
// Throws when a catalogue file is missing or unreadable; nothing is bound then.
void LoadTranslations(std::string_view domain, const LanguageFunc& lang = nullptr);

// One gettext catalogue.
class Catalogue {
 public:
  struct Message {
    std::string id_plural;
    std::vector<std::string> str;  // one form, or one per plural form
  };

  // Every id in file order, the header ("") excluded.
  std::vector<std::string> Ids() const;
  // The non-empty translation of `id`, if any.
  std::optional<std::string_view> Find(std::string_view id) const;
  // The form for `n` of a plural entry with a non-empty translation, if any.
  std::optional<std::string_view> FindPlural(std::string_view id, std::string_view id_plural,
                                             int64_t n) const;
  // The header entry's value of `field` ("Language", "Plural-Forms"...).
  std::string Header(std::string_view field) const;

  void Add(std::string id, Message msg);

 private:
  friend Catalogue ParseMo(std::string_view data);

  // A compiled catalogue whose ids are sorted is searched in place, so binding one at start-up
  // copies nothing.
  struct MoView {
    std::string_view data;
    bool big_endian = false;
    uint32_t count = 0, orig_table = 0, trans_table = 0;

    std::string_view Orig(uint32_t i) const;
    std::string_view Trans(uint32_t i) const;
    std::optional<uint32_t> Index(std::string_view id) const;
  };
  std::optional<MoView> mo_;

  std::vector<std::string> ids_;
  std::map<std::string, Message, std::less<>> messages_;
};

// Compiled form (GNU .mo, either byte order); throws on a damaged file. The catalogue may keep a
// view of `data`, which must outlive it.
Catalogue ParseMo(std::string_view data);
// Text form (.po/.pot); fuzzy and obsolete entries are left out. Throws on a syntax error.
Catalogue ParsePo(std::string_view text);

// Unbinds the catalogue. Tests only.
void ResetForTest();

}  // namespace zuvak::i18n
