#include "core/xml.h"

#include <cstdint>

namespace zuvak::xml {
namespace {

bool IsXMLChar(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at `i`; returns the code point and its length, or 0xFFFFFFFF and 1
// for a bad sequence.
std::pair<uint32_t, size_t> Decode(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t n = 0;
  uint32_t r = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFFFFFF, 1};
  }
  if (i + n > s.size()) return {0xFFFFFFFF, 1};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFFFFFF, 1};
  return {r, n};
}

void Write(std::string& out, const Element& e, std::string_view prefix, std::string_view indent,
           int depth) {
  if (!out.empty()) out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
  out += '<' + e.Name;
  for (const auto& [name, value] : e.Attrs) out += ' ' + name + "=\"" + Escape(value) + '"';
  out += '>';
  if (!e.Children.empty()) {
    for (const auto& child : e.Children) Write(out, child, prefix, indent, depth + 1);
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  }
  out += "</" + e.Name + '>';
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [r, n] = Decode(text, i);
    switch (r) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (r == 0xFFFFFFFF || !IsXMLChar(r)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  return out;
}

std::string MarshalIndent(const Element& root, std::string_view prefix, std::string_view indent) {
  std::string out;
  Write(out, root, prefix, indent, 0);
  return out;
}

}  // namespace zuvak::xml
