#include "core/ini.h"

#include <algorithm>

namespace zuvak::util {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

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
    if (f.omit_empty && f.value.empty()) continue;
    kept.push_back(&f);
    width = std::max(width, f.key.size());
  }
  std::string out;
  for (const IniField* f : kept) {
    out += f->key;
    out.append(width - f->key.size(), ' ');
    out += " = " + QuoteValue(f->value) + "\n";
  }
  if (!kept.empty()) out += "\n";
  return out;
}

}  // namespace zuvak::util
