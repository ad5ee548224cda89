// Data inside the patterns of the sed, grep and pkill lines that tasks send.
#pragma once

#include <string>
#include <string_view>

namespace zuvak::task {

// `text` with a backslash before each character of `special`.
inline std::string EscapeEach(std::string_view text, std::string_view special) {
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// `text` as a literal inside a basic regular expression delimited by "/".
inline std::string RegexLiteral(std::string_view text) { return EscapeEach(text, ".[]*^$\\/"); }

// `text` as a literal inside an extended regular expression (grep -E, pkill -f).
inline std::string ExtendedRegexLiteral(std::string_view text) {
  return EscapeEach(text, ".[]()*+?{}|^$\\");
}

}  // namespace zuvak::task
