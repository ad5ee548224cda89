/*
 * Decodes and encodes UTF-8 one code point at a time; DecodeRune holds the validity rules, and
 * both DecodeLastRune and RuneCount build on it.
 */
#include "base/utf8.h"

namespace zuvak::base::utf8 {

char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  *width = 1;
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t r;
  char32_t min;
  // Lead bytes C0 and C1 could only begin overlong forms, and those from F5 up would exceed
  // U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (i + n > s.size()) return kRuneError;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return kRuneError;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *width = n;
  return r;
}

// Steps back over at most three continuation bytes and decodes forward. The result counts only if
// it ends exactly at the end of s; for C3 A9 80 it ends a byte early, so the final 80 is an error
// of width one.
char32_t DecodeLastRune(std::string_view s, size_t* width) {
  size_t start = s.size() - 1;
  const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const char32_t r = DecodeRune(s, start, width);
  if (start + *width == s.size()) return r;
  *width = 1;
  return static_cast<unsigned char>(s.back()) < 0x80 ? static_cast<char32_t>(s.back()) : kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // The width is at least one even for invalid bytes, so the loop ends.
  for (size_t i = 0, w = 0; i < s.size(); i += w, ++n) DecodeRune(s, i, &w);
  return n;
}

}  // namespace zuvak::base::utf8
