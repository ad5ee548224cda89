// Data inside the patterns of the sed and grep lines that tasks send.
#pragma once

#include <string>
#include <string_view>

namespace zuvak::task {

// `text` as a literal inside a basic regular expression delimited by "/".
inline std::string RegexLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]*^$\\/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// `text` as a literal inside an extended regular expression (grep -E, pkill -f).
inline std::string ExtendedRegexLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zuvak::task
