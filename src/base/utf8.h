// UTF-8 decoding and encoding with Go's rules: an invalid or overlong sequence, a surrogate or a
// value above U+10FFFF decodes as U+FFFD of width one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zuvak::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// The rune starting at s[i] (i < s.size()); its byte length goes to *width.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
// The last rune of s (s not empty); its byte length goes to *width.
char32_t DecodeLastRune(std::string_view s, size_t* width);
// Appends the encoding of r; invalid runes become U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

}  // namespace zuvak::base::utf8
