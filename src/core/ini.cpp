/*
 * Writes flat records as aligned "key = value" lines and reads sectioned text into ordered lists.
 * ParseIni walks the text line by line, passes each value through ReadValue and stores it under
 * the current section, while LoadIni only puts a file read in front of it. Writer and reader share
 * IsSpace, so the edge blanks that make the writer quote a value are the ones the reader would
 * strip.
 */
#include "core/ini.h"

#include <algorithm>

#include "base/errors.h"
#include "base/format.h"
#include "core/file.h"

namespace zuvak::util {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The order of the tests matters: a backquote inside the value would end the backquote form early,
// so "a`b#c" must get triple quotes. A value such as " a#b " gets backquotes, which keep its
// blanks as well.
std::string QuoteValue(const std::string& v) {
  if (v.find_first_of("\n`") != std::string::npos) return "\"\"\"" + v + "\"\"\"";
  if (v.find_first_of("#;") != std::string::npos) return "`" + v + "`";
  if (!v.empty() && (IsSpace(v.front()) || IsSpace(v.back()))) return "\"" + v + "\"";
  return v;
}

}  // namespace

std::string IniDumps(const std::vector<IniField>& fields) {
  std::vector<const IniField*> kept;
  size_t width = 0;
  for (const auto& f : fields) {
    // Dropped fields are skipped before the width is taken, so they do not widen the column.
    if (f.omit_empty && f.value.empty()) continue;
    kept.push_back(&f);
    width = std::max(width, f.key.size());
  }
  std::string out;
  for (const IniField* f : kept) {
    out += f->key;
    // With the keys A and HOST the width is 4, so A gets three blanks of padding and both "="
    // signs fall in the same column.
    out.append(width - f->key.size(), ' ');
    out += " = " + QuoteValue(f->value) + "\n";
  }
  if (!kept.empty()) out += "\n";
  return out;
}

}  // namespace zuvak::util

namespace zuvak::util {
namespace {

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The value part of a key line, read back as IniDumps writes it.
std::string ReadValue(std::string_view raw) {
  std::string_view v = TrimBlank(raw);
  for (std::string_view q : {std::string_view("\"\"\""), std::string_view("`")}) {
    // The size test keeps the opening and closing quote from overlapping. Text behind the closing
    // quote is dropped, and an unclosed quote falls through to the plain handling below.
    if (v.size() >= 2 * q.size() && v.starts_with(q)) {
      const auto end = v.find(q, q.size());
      if (end != std::string_view::npos) return std::string(v.substr(q.size(), end - q.size()));
    }
  }
  // The comment is cut before the quotes are looked at, so "a b" # note first becomes "a b" and
  // then loses its quotes.
  if (const auto at = v.find_first_of("#;"); at != std::string_view::npos) {
    v = TrimBlank(v.substr(0, at));
  }
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

}  // namespace

std::string IniSection::Get(const std::string& key) const {
  for (const auto& [k, v] : keys) {
    if (k == key) return v;
  }
  return "";
}

std::vector<IniSection> ParseIni(std::string_view text) {
  std::vector<IniSection> sections;
  size_t current = 0;
  // Returns an index, not a reference, because push_back may move the sections.
  auto open = [&](const std::string& name) {
    for (size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].name == name) return i;
    }
    sections.push_back({name, {}});
    return sections.size() - 1;
  };
  bool have_section = false;
  size_t pos = 0;
  // The test is <= because pos may equal the size after a final line feed; that empty line is
  // skipped and pos then passes the size.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimBlank(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) {
        throw base::Error(base::Sprintf("unclosed section: %s", line));
      }
      current = open(std::string(TrimBlank(line.substr(1, close - 1))));
      have_section = true;
      continue;
    }
    // The first of either sign splits the line, so a:b=c gives the key a and the value b=c.
    const auto delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      throw base::Error(base::Sprintf("key-value delimiter not found: %s", line));
    }
    // The flag is needed because 0 is also a valid index. A later [DEFAULT] header continues this
    // section.
    if (!have_section) {
      current = open("DEFAULT");
      have_section = true;
    }
    const std::string key(TrimBlank(line.substr(0, delim)));
    std::string value = ReadValue(line.substr(delim + 1));
    auto& keys = sections[current].keys;
    auto it =
        std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != keys.end()) {
      it->second = std::move(value);
    } else {
      keys.emplace_back(key, std::move(value));
    }
  }
  return sections;
}

std::vector<IniSection> LoadIni(const std::string& path) {
  return ParseIni(file::ReadContent(path));
}

}  // namespace zuvak::util
