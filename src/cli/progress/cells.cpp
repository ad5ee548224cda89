/*
 * Walks text one colour sequence or one decoded character at a time, to measure it in terminal
 * cells or cut it to a width. Measuring and cutting share the same two helpers, so they agree on
 * how many cells a character takes. The byte size and rounding functions stand apart and keep no
 * state.
 */
#include "cli/progress/cells.h"

#include <utf8proc.h>

#include <cmath>

#include "base/utf8.h"
#include "fmt/format.h"

namespace zuvak::progressbar {
namespace {

// Length of the colour sequence starting at `i`, or 0 when none starts there.
size_t ColorSeqLen(std::string_view text, size_t i) {
  if (text[i] != '\x1b') return 0;
  size_t j = i + 1;
  while (j < text.size() &&
         (text[j] == '[' || text[j] == ';' || (text[j] >= '0' && text[j] <= '9'))) {
    ++j;
  }
  // At least one parameter character and a closing "m" are required: "\x1b[31m" gives 5, while
  // "\x1b[2K" gives 0 and its bytes are then measured as ordinary characters.
  if (j == i + 1 || j >= text.size() || text[j] != 'm') return 0;
  return j + 1 - i;
}

// Decodes one character at `i`: its byte length and cell width (invalid bytes are one U+FFFD).
void NextChar(std::string_view text, size_t i, size_t* len, int* width) {
  char32_t r = base::utf8::DecodeRune(text, i, len);
  *width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
}

}  // namespace

int CellCount(std::string_view text) {
  int cells = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t seq = ColorSeqLen(text, i)) {
      i += seq;
      continue;
    }
    size_t len = 0;
    int width = 0;
    NextChar(text, i, &len, &width);
    cells += width;
    i += len;
  }
  return cells;
}

void StripStringToBuffer(std::string_view text, int cells, std::string& buffer) {
  int left = cells;
  bool full = false;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t seq = ColorSeqLen(text, i)) {
      buffer.append(text.substr(i, seq));
      i += seq;
      continue;
    }
    size_t len = 0;
    int width = 0;
    NextChar(text, i, &len, &width);
    // The first character that does not fit ends the visible text, even if a narrower one follows:
    // with 2 cells, "a世b" keeps "a", drops the rest and gets one blank. Colour sequences are still
    // copied after that, so a closing reset is not lost.
    if (!full && width <= left) {
      buffer.append(text.substr(i, len));
      left -= width;
    } else {
      full = true;
    }
    i += len;
  }
  // With negative `cells`, `left` is below zero and the cast would ask for a huge run of blanks.
  if (left > 0) buffer.append(static_cast<size_t>(left), ' ');
}

std::string StripString(std::string_view text, int cells) {
  if (CellCount(text) <= cells) return std::string(text);
  std::string out;
  StripStringToBuffer(text, cells, out);
  return out;
}

std::string FormatBytes(int64_t n, bool decimal) {
  struct Unit {
    double size;
    const char* name;
  };
  static constexpr Unit kBinary[] = {
      {1099511627776.0, "TiB"}, {1073741824.0, "GiB"}, {1048576.0, "MiB"}, {1024.0, "KiB"}};
  static constexpr Unit kDecimal[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "kB"}};
  const auto& units = decimal ? kDecimal : kBinary;
  for (const auto& u : units) {
    // Units run from largest to smallest, so the first match wins: 1536 gives "1.50 KiB". Negative
    // counts match none and print as plain bytes.
    if (static_cast<double>(n) >= u.size) {
      return fmt::format("{:.2f} {}", static_cast<double>(n) / u.size, u.name);
    }
  }
  return fmt::format("{} B", n);
}

int64_t Round(double x) { return static_cast<int64_t>(std::floor(x + 0.5)); }

}  // namespace zuvak::progressbar
