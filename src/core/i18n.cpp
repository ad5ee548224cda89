/*
 * Turns message ids into text of the chosen language. LoadTranslations picks a language, parses
 * its embedded catalogue and publishes it through one atomic pointer, which both forms of T read
 * without a lock, falling back to the id. A catalogue has two shapes: a view searched in place
 * over sorted compiled data, or a map filled through Add from text or unsorted compiled data.
 * Lookups branch on which one is present, and treat an empty translation as none.
 */
#include "core/i18n.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/embed.h"
#include "core/logger.h"

namespace zuvak::i18n {
namespace {

// The bound catalogue; catalogues are never freed once bound, so readers need no lock.
std::atomic<const Catalogue*> g_bound{nullptr};
// Guards g_keep alone; readers go through g_bound. Growth of the vector moves the owning pointers,
// not the catalogues, so a bound address stays valid.
std::mutex g_keep_mu;
std::vector<std::unique_ptr<Catalogue>> g_keep;

// Null for an unknown domain, which findLanguage turns into "default".
const std::vector<std::string>* KnownLanguages(std::string_view domain) {
  static const std::vector<std::string> kZuvak = {"default", "en_US", "zh_CN", "ja_JP"};
  if (domain == "zuvak") return &kZuvak;
  return nullptr;
}

// Going through unsigned char matters: a byte such as 0x95 in a signed char would otherwise widen
// to 0xffffff95 and spoil the other three.
uint32_t ReadU32(std::string_view data, size_t off, bool big_endian) {
  if (off + 4 > data.size()) throw base::Error("mo file: truncated");
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data[off + i]));
  };
  if (big_endian) return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  return b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}

// Yields one more part than there are NULs: "day\0days" gives two, and empty input gives one empty
// string. ParseMo can therefore take the first part without a check.
std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find('\0', start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The text of a quoted .po string.
std::string Unquote(std::string_view line, size_t lineno) {
  line = base::TrimSpace(line);
  std::string out;
  if (!line.starts_with('"') || !base::Unquote(line, out)) {
    throw base::Error(base::Sprintf("po file: line %d: bad string", static_cast<int64_t>(lineno)));
  }
  return out;
}

}  // namespace

// A table entry is 8 bytes, the length and then the offset of the string. With the table at 28,
// entry 2 starts at 44: length at 44, offset at 48.
std::string_view Catalogue::MoView::Orig(uint32_t i) const {
  size_t entry = static_cast<size_t>(orig_table) + static_cast<size_t>(i) * 8;
  return data.substr(ReadU32(data, entry + 4, big_endian), ReadU32(data, entry, big_endian));
}

std::string_view Catalogue::MoView::Trans(uint32_t i) const {
  size_t entry = static_cast<size_t>(trans_table) + static_cast<size_t>(i) * 8;
  return data.substr(ReadU32(data, entry + 4, big_endian), ReadU32(data, entry, big_endian));
}

// The ids are compared up to their plural part, as gettext sorts them.
std::optional<uint32_t> Catalogue::MoView::Index(std::string_view id) const {
  // Binary search over the half-open range [lo, hi). It relies on the strictly ascending order
  // that ParseMo established with the same cut at the first NUL and the same comparison.
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    std::string_view orig = Orig(mid);
    orig = orig.substr(0, orig.find('\0'));
    int c = orig.compare(id);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Catalogue::Ids() const {
  // In the map shape ids_ supplies the file order, since messages_ is sorted by key.
  if (!mo_) return ids_;
  std::vector<std::string> ids;
  for (uint32_t i = 0; i < mo_->count; ++i) {
    std::string_view orig = mo_->Orig(i);
    orig = orig.substr(0, orig.find('\0'));
    if (!orig.empty()) ids.emplace_back(orig);
  }
  return ids;
}

std::optional<std::string_view> Catalogue::Find(std::string_view id) const {
  if (mo_) {
    auto i = mo_->Index(id);
    if (!i) return std::nullopt;
    // A plural entry holds its forms separated by NULs; the plain lookup takes the first. The view
    // returned points into the catalogue's data, so it must not outlive that.
    std::string_view s = mo_->Trans(*i);
    s = s.substr(0, s.find('\0'));
    if (s.empty()) return std::nullopt;
    return s;
  }
  auto it = messages_.find(id);
  if (it == messages_.end() || it->second.str.empty() || it->second.str[0].empty()) {
    return std::nullopt;
  }
  return it->second.str[0];
}

std::optional<std::string_view> Catalogue::FindPlural(std::string_view id,
                                                      std::string_view id_plural, int64_t n) const {
  // The program's languages use either one form or the Germanic rule.
  size_t index = Header("Plural-Forms").find("nplurals=1") != std::string::npos ? 0 : (n != 1);
  std::string_view form;
  if (mo_) {
    auto i = mo_->Index(id);
    if (!i) return std::nullopt;
    std::string_view orig = mo_->Orig(*i);
    size_t nul = orig.find('\0');
    // An entry without a plural part, or with a different one, counts as not found, so a singular
    // text is never returned for a plural request.
    if (nul == std::string_view::npos || orig.substr(nul + 1) != id_plural) return std::nullopt;
    std::string_view forms = mo_->Trans(*i);
    // Drops `index` leading forms. For "a\0b" and index 1 this leaves "b"; for a lone "a" it
    // leaves nothing, which ends as no translation below.
    for (size_t k = 0; k < index && !forms.empty(); ++k) {
      size_t next = forms.find('\0');
      forms = next == std::string_view::npos ? std::string_view() : forms.substr(next + 1);
    }
    form = forms.substr(0, forms.find('\0'));
  } else {
    auto it = messages_.find(id);
    if (it == messages_.end() || it->second.id_plural != id_plural) return std::nullopt;
    const auto& forms = it->second.str;
    if (index >= forms.size()) return std::nullopt;
    form = forms[index];
  }
  if (form.empty()) return std::nullopt;
  return form;
}

// The header is the translation of the empty id, made of "Field: value" lines. The first line with
// the field wins, and a missing header or field gives an empty string.
std::string Catalogue::Header(std::string_view field) const {
  std::string_view header;
  if (mo_) {
    auto i = mo_->Index("");
    if (!i) return {};
    header = mo_->Trans(*i);
  } else {
    auto it = messages_.find(std::string_view());
    if (it == messages_.end() || it->second.str.empty()) return {};
    header = it->second.str[0];
  }
  std::string prefix = std::string(field) + ":";
  for (const auto& line : base::Split(header, "\n")) {
    if (line.starts_with(prefix)) return std::string(base::TrimSpace(line.substr(prefix.size())));
  }
  return {};
}

void Catalogue::Add(std::string id, Message msg) {
  // The id is copied here before the next line moves it away. A later message with the same id
  // replaces the earlier one.
  if (!id.empty()) ids_.push_back(id);
  messages_.insert_or_assign(std::move(id), std::move(msg));
}

Catalogue ParseMo(std::string_view data) {
  if (data.size() < 28) throw base::Error("mo file: truncated");
  Catalogue::MoView mo;
  mo.data = data;
  // The magic number also tells the byte order: whichever reading matches is used for all the
  // numbers that follow.
  if (ReadU32(data, 0, false) == 0x950412de) {
    mo.big_endian = false;
  } else if (ReadU32(data, 0, true) == 0x950412de) {
    mo.big_endian = true;
  } else {
    throw base::Error("mo file: bad magic number");
  }
  mo.count = ReadU32(data, 8, mo.big_endian);
  mo.orig_table = ReadU32(data, 12, mo.big_endian);
  mo.trans_table = ReadU32(data, 16, mo.big_endian);
  // Every entry is checked here, so lookups never meet a damaged one.
  bool sorted = true;
  std::string_view prev;
  for (uint32_t i = 0; i < mo.count; ++i) {
    for (uint32_t table : {mo.orig_table, mo.trans_table}) {
      size_t entry = static_cast<size_t>(table) + static_cast<size_t>(i) * 8;
      uint32_t len = ReadU32(data, entry, mo.big_endian);
      uint32_t off = ReadU32(data, entry + 4, mo.big_endian);
      // The sum is widened first: in 32 bits, offset 0xfffffff0 plus length 0x20 would wrap to
      // 0x10 and pass.
      if (static_cast<size_t>(off) + len > data.size()) throw base::Error("mo file: truncated");
    }
    std::string_view id = mo.Orig(i);
    id = id.substr(0, id.find('\0'));
    // Equal neighbours count as unsorted too, so a file with duplicate ids takes the copying path,
    // where the last one wins.
    if (i > 0 && !(prev < id)) sorted = false;
    prev = id;
  }
  Catalogue cat;
  if (sorted) {
    cat.mo_ = mo;
    return cat;
  }
  // The binary search cannot work on unsorted ids, so each entry is copied into the map.
  for (uint32_t i = 0; i < mo.count; ++i) {
    std::vector<std::string> ids = SplitNul(mo.Orig(i));
    Catalogue::Message msg;
    msg.str = SplitNul(mo.Trans(i));
    if (ids.size() > 1) msg.id_plural = ids[1];
    cat.Add(ids[0], std::move(msg));
  }
  return cat;
}

Catalogue ParsePo(std::string_view text) {
  Catalogue cat;
  std::string ctx, id;
  Catalogue::Message msg;
  bool fuzzy = false, have_id = false;
  std::string* target = nullptr;
  // Stores the collected entry and resets the state for the next one. Fuzzy entries are dropped
  // except the header, whose id is empty and whose fields are still needed. A context is joined to
  // the id with \x04, the key gettext uses.
  auto flush = [&]() {
    if (have_id && (!fuzzy || id.empty())) {
      cat.Add(ctx.empty() ? id : ctx + '\x04' + id, std::move(msg));
    }
    ctx.clear();
    id.clear();
    msg = {};
    fuzzy = have_id = false;
    target = nullptr;
  };
  size_t lineno = 0;
  bool after_str = false;  // a msgstr was read: the next keyword starts a new entry
  for (std::string_view line : base::Split(text, "\n")) {
    ++lineno;
    line = base::TrimSpace(line);
    if (line.empty()) {
      flush();
      after_str = false;
      continue;
    }
    if (line.starts_with("#")) {
      // A comment after a msgstr belongs to the next entry. Without the flush first, a fuzzy flag
      // would drop the finished entry instead.
      if (after_str) {
        flush();
        after_str = false;
      }
      if (line.starts_with("#,") && line.find("fuzzy") != std::string_view::npos) fuzzy = true;
      target = nullptr;  // obsolete entries (#~) and comments carry no strings for us
      continue;
    }
    if (line.starts_with("\"")) {
      if (target == nullptr) {
        throw base::Error(base::Sprintf("po file: line %d: string without keyword",
                                        static_cast<int64_t>(lineno)));
      }
      *target += Unquote(line, lineno);
      continue;
    }
    size_t sp = line.find_first_of(" \t");
    std::string_view keyword = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
    // Entries need no blank line between them.
    if (after_str && (keyword == "msgid" || keyword == "msgctxt")) {
      flush();
      after_str = false;
    }
    if (keyword == "msgctxt") {
      ctx = Unquote(rest, lineno);
      target = &ctx;
    } else if (keyword == "msgid") {
      id = Unquote(rest, lineno);
      have_id = true;
      target = &id;
    } else if (keyword == "msgid_plural") {
      msg.id_plural = Unquote(rest, lineno);
      target = &msg.id_plural;
    } else if (keyword == "msgstr" || keyword.starts_with("msgstr[")) {
      size_t index = 0;
      if (keyword != "msgstr") {
        // Takes the digits between the brackets: "msgstr[1]" has 9 characters, so 1 is taken from
        // position 7.
        auto n = base::Atoi(keyword.substr(7, keyword.size() - 8));
        if (!keyword.ends_with("]") || n < 0) {
          throw base::Error(base::Sprintf("po file: line %d: bad keyword %s",
                                          static_cast<int64_t>(lineno), keyword));
        }
        index = static_cast<size_t>(n);
      }
      // Forms skipped by the index stay empty. Resizing may move the strings, so target is set
      // again afterwards.
      if (msg.str.size() <= index) msg.str.resize(index + 1);
      msg.str[index] = Unquote(rest, lineno);
      target = &msg.str[index];
      after_str = true;
    } else {
      throw base::Error(base::Sprintf("po file: line %d: unknown keyword %s",
                                      static_cast<int64_t>(lineno), keyword));
    }
  }
  // The last entry may have no blank line after it.
  flush();
  return cat;
}

std::string T(std::string_view id) {
  // Acquire pairs with the release in LoadTranslations, so a reader that sees the pointer sees the
  // finished catalogue.
  const Catalogue* cat = g_bound.load(std::memory_order_acquire);
  if (cat != nullptr) {
    if (auto s = cat->Find(id)) return std::string(*s);
  }
  return std::string(id);
}

std::string T(std::string_view id, int64_t count) {
  std::string plural = std::string(id) + ".plural";
  // Without a translation, count 1 formats the id itself and another count the id with ".plural"
  // appended.
  std::string text = count == 1 ? std::string(id) : plural;
  const Catalogue* cat = g_bound.load(std::memory_order_acquire);
  if (cat != nullptr) {
    if (auto s = cat->FindPlural(id, plural, count)) text = *s;
  }
  return base::Sprintf(text, count);
}

std::string loadSystemLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    auto parts = base::Split(v, ".");
    if (parts.size() == 2) return std::string(parts[0]);
    // The first non-empty variable decides even when unusable: LC_ALL=C gives "default" although
    // LANG may be zh_CN.UTF-8.
    break;
  }
  return "default";
}

std::string findLanguage(std::string_view domain, const LanguageFunc& lang) {
  std::string l = lang ? lang() : loadSystemLanguage();
  if (const auto* known = KnownLanguages(domain)) {
    for (const auto& k : *known) {
      // Only an exact name matches; "ja" does not select ja_JP.
      if (k == l) return l;
    }
  }
  logger::Debugf("couldn't find translations for %s, using default", l);
  return "default";
}

void LoadTranslations(std::string_view domain, const LanguageFunc& lang) {
  std::string language = findLanguage(domain, lang);
  logger::Debugf("setting language to %s", language);
  // These two are built as identity catalogues: T gives the same texts with none bound, and every
  // command's start-up saves reading one and looking its texts up.
  if (language == "default" || language == "en_US") {
    // Also unbinds a catalogue loaded earlier, which stays alive in g_keep for readers still using
    // it.
    g_bound.store(nullptr, std::memory_order_release);
    return;
  }
  std::string po_path = base::Sprintf("%s/%s/LC_MESSAGES/zuvak.po", domain, language);
  std::string mo_path = base::Sprintf("%s/%s/LC_MESSAGES/zuvak.mo", domain, language);
  std::string_view po = embed::Read("translations/" + po_path);
  std::string_view mo = embed::Read("translations/" + mo_path);
  // The compiled form is used; the text form only stands in for an empty compiled one.
  auto cat = std::make_unique<Catalogue>(mo.empty() ? ParsePo(po) : ParseMo(mo));
  std::lock_guard lock(g_keep_mu);
  g_bound.store(cat.get(), std::memory_order_release);
  g_keep.push_back(std::move(cat));
}

void ResetForTest() { g_bound.store(nullptr, std::memory_order_release); }

}  // namespace zuvak::i18n
