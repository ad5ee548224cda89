/*
 * Go-like text helpers on UTF-8 bytes: splitting, trimming, replacing, parsing and unquoting. Code
 * that works by character steps through the text by the byte width utf8::DecodeRune reports, while
 * case mapping touches ASCII letters only. The trimming functions return views into their
 * argument, whose text must outlive them; splitting and replacing return copies. Atoi and
 * ParseBool report bad input by throwing through NumError, whereas Unquote returns false.
 */
#include "base/strings.h"

#include <algorithm>
#include <limits>

#include "base/errors.h"
#include "base/format.h"
#include "base/utf8.h"

namespace zuvak::base {
namespace {

// Compares whole characters, so a cutset with a two-byte letter does not match another letter that
// shares just one of its bytes.
bool InCutset(std::string_view cutset, std::string_view rune) {
  for (size_t i = 0, w = 0; i < cutset.size(); i += w) {
    utf8::DecodeRune(cutset, i, &w);
    if (cutset.substr(i, w) == rune) return true;
  }
  return false;
}

}  // namespace

// Must not return: ParseBool ends with this call and has no value to give after it.
void NumError(std::string_view fn, std::string_view s, std::string_view why) {
  throw Error(Sprintf("strconv.%s: parsing %s: %s", fn, Quote(s), why));
}

// A negative n sets no limit, 0 gives no pieces, and a positive n gives at most n, the last
// holding the unsplit rest: "a,b,c" with n = 2 becomes "a" and "b,c". An empty s gives one empty
// piece, or none if sep is empty too.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    for (size_t i = 0, w = 0; i < s.size(); i += w) {
      utf8::DecodeRune(s, i, &w);
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        break;
      }
      out.emplace_back(s.substr(i, w));
    }
    return out;
  }
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The zero-width space U+200B lies just past this range and is not a space here.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    const char32_t r = utf8::DecodeRune(s, i, &w);
    // An undecodable byte comes back as kRuneError with width 1 and counts as part of a field.
    const bool space = !(w == 1 && r == utf8::kRuneError) && IsSpace(r);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
  }
  // A field that runs to the end has no space after it to close it in the loop.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(std::span<const std::string> elems, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += sep;
    out += elems[i];
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t w;
  while (!s.empty()) {
    const char32_t r = utf8::DecodeRune(s, 0, &w);
    if ((w == 1 && r == utf8::kRuneError) || !IsSpace(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    const char32_t r = utf8::DecodeLastRune(s, &w);
    if ((w == 1 && r == utf8::kRuneError) || !IsSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t w;
  while (!s.empty()) {
    utf8::DecodeRune(s, 0, &w);
    if (!InCutset(cutset, s.substr(0, w))) break;
    s.remove_prefix(w);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    size_t w;
    utf8::DecodeLastRune(s, &w);
    if (!InCutset(cutset, s.substr(s.size() - w))) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  // If every character is in the cutset, TrimLeft leaves nothing and TrimRight returns at once.
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  // Removes one occurrence at most: "aab" without the prefix "a" is "ab".
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text) {
  std::string out;
  if (old_text.empty()) {
    // As Go: the new text before every rune and at the end.
    for (size_t i = 0, w = 0; i < s.size(); i += w) {
      utf8::DecodeRune(s, i, &w);
      out += new_text;
      out += s.substr(i, w);
    }
    out += new_text;
    return out;
  }
  // The search goes on after each match and does not look at inserted text, so matches cannot
  // overlap: "aaa" with "aa" replaced by "b" gives "ba".
  size_t from = 0;
  for (size_t at; (at = s.find(old_text, from)) != std::string_view::npos;
       from = at + old_text.size()) {
    out += s.substr(from, at - from);
    out += new_text;
  }
  out += s.substr(from);
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ToLower keeps the length, so differing sizes settle the answer before any copy is made.
  // Non-ASCII letters that differ only in case compare as different.
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

int64_t Atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) NumError("Atoi", s, "invalid syntax");
  // As Go: the magnitude is read as an unsigned 64-bit number, and whichever comes first, a byte
  // that is no digit or a magnitude beyond that type, decides the error.
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') NumError("Atoi", s, "invalid syntax");
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so that n * 10 + d cannot wrap. With n = 1844674407370955161, d =
    // 5 just reaches the 64-bit maximum and passes, while d = 6 lowers the bound to
    // 1844674407370955160 and throws.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10)
      NumError("Atoi", s, "value out of range");
    n = n * 10 + d;
  }
  // The negative range reaches one further: 2^63 is valid after "-" but not without it.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (n > limit) NumError("Atoi", s, "value out of range");
  // Negated while unsigned, because -2^63 has no positive int64_t counterpart to negate.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

bool ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  NumError("ParseBool", s, "invalid syntax");
}

// Checks only where underscores stand, not whether the text is a number. `saw` holds the kind of
// the previous character: '^' for the start, '0' for a digit, '_' for an underscore, '!' for
// anything else. An underscore needs a digit before and after it, so "1_000" passes while "_1",
// "1__0" and "1_" fail.
bool UnderscoreOK(std::string_view s) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The base prefix counts as a digit, so "0x_1" passes.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = lower(s[i]);
    // Only after 0x are a to f digits: "0x1_e5" passes, but "1_e5" fails because its "e" follows
    // an underscore.
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape after the backslash at s[i - 1]; advances i past it.
bool UnquoteEscape(std::string_view s, size_t& i, char quote, std::string& out) {
  if (i >= s.size()) return false;
  const char e = s[i++];
  switch (e) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
    case '"':
      // Only the enclosing kind of quote may be escaped: \' is an error between double quotes.
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      // i is at most s.size() here, so the subtraction cannot wrap.
      if (s.size() - i < n) return false;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        const int d = HexValue(s[i + j]);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
      }
      i += n;
      if (e == 'x') {
        out += static_cast<char>(v);  // one byte, not necessarily UTF-8
        return true;
      }
      // Surrogate halves and values above U+10FFFF are not characters that UTF-8 can encode.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      utf8::AppendRune(out, static_cast<char32_t>(v));
      return true;
    }
    default:
      break;
  }
  // An octal escape has exactly three digits, e being the first: \101 is 1 * 64 + 0 * 8 + 1 = 65,
  // "A".
  if (e < '0' || e > '7' || s.size() - i < 2) return false;
  uint32_t v = static_cast<uint32_t>(e - '0');
  for (size_t j = 0; j < 2; ++j) {
    const char d = s[i + j];
    if (d < '0' || d > '7') return false;
    v = v << 3 | static_cast<uint32_t>(d - '0');
  }
  i += 2;
  // Three octal digits reach 511, but one byte ends at \377.
  if (v > 255) return false;
  out += static_cast<char>(v);
  return true;
}

}  // namespace

bool Unquote(std::string_view s, std::string& out) {
  // Cleared before s is read, so s must not be a view into `out`. After a false return `out` may
  // hold the part decoded so far.
  out.clear();
  if (s.size() < 2 || s.back() != s.front()) return false;
  const char quote = s.front();
  const std::string_view body = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    // Between backquotes a backslash is ordinary text, and carriage returns are dropped.
    for (const char c : body) {
      if (c != '\r') out += c;
    }
    return true;
  }
  if (quote != '"' && quote != '\'') return false;
  // Counts characters and escapes rather than bytes, since single quotes must enclose exactly one,
  // however many bytes it takes.
  size_t chars = 0;
  for (size_t i = 0; i < body.size(); ++chars) {
    if (quote == '\'' && chars == 1) return false;
    const char c = body[i];
    if (c == quote || c == '\n') return false;
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t width = 0;
      utf8::AppendRune(out, utf8::DecodeRune(body, i, &width));  // invalid bytes become U+FFFD
      i += width;
    } else if (c != '\\') {
      out += c;
      ++i;
    } else if (++i; !UnquoteEscape(body, i, quote, out)) {
      return false;
    }
  }
  return quote == '"' || chars == 1;
}

void AppendHex(std::string& out, std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (const char ch : bytes) {
    // Unsigned, so that the shift gives an index from 0 to 15 even for bytes from 0x80 up.
    const auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
}

bool HasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace zuvak::base
