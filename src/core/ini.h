// INI text of a flat record: one "KEY = value" line per field in order, the "=" signs aligned.
#pragma once

#include <string>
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

}  // namespace zuvak::util
