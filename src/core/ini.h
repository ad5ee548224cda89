// INI text: the writer of a flat record (one "KEY = value" line per field in order, the "="
// signs aligned) and a reader of sectioned files that keeps the order of the file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvak::util {

struct IniField {
  std::string key;
  std::string value;
  bool omit_empty = false;  // leave the line out when the value is empty
};

// Values that would not read back as written are quoted: with a line feed or backquote in
// """triple quotes""", with "#" or ";" in backquotes, with blanks at either end in double quotes.
std::string IniDumps(const std::vector<IniField>& fields);

struct IniSection {
  std::string name;  // "DEFAULT" for the keys before the first section
  std::vector<std::pair<std::string, std::string>> keys;  // in file order, each key once

  // The value of `key`, "" when absent.
  std::string Get(const std::string& key) const;
};

// Sections in the order of their first appearance; a section named again continues the first,
// and a key given again replaces its value. Lines are "key = value" or "key: value"; "#" and
// ";" begin comments, also behind a value; values in backquotes or triple double quotes are
// taken literally, and one pair of surrounding single or double quotes is removed. Throws
// base::Error for a line that is neither.
std::vector<IniSection> ParseIni(std::string_view text);
// ParseIni of the file at the local `path`; a file that cannot be read throws its PathError.
std::vector<IniSection> LoadIni(const std::string& path);

}  // namespace zuvak::util
