/*
 * Lays out text tables in two phases. SetHeader and Append pass each cell through ParseDimension,
 * which wraps it and raises the recorded width of its column and height of its row; Render then
 * prints the stored lines with the final sizes, so a late wide row also widens the earlier ones.
 * Measuring and padding both rely on DisplayWidth, which counts terminal columns instead of bytes,
 * and this keeps the borders in line. Cells are wrapped on arrival, so the wrap setting must be
 * chosen before they are added.
 */
#include "cli/table/table.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <sstream>

#include "base/strings.h"
#include "base/utf8.h"
#include "cli/table/ambiguous.h"

namespace zuvak::tabulon {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the sequence ESC "[" [n{1,3}(;n{1,3})*] ("m" | "|" | "K") at `i`, or 0.
size_t EscapeLen(std::string_view s, size_t i) {
  // A number has at most three digits. For ESC followed by "[1;31m", j stops on the "m" at offset
  // 6 and the result is 7. A trailing ";" or a fourth digit gives 0, and DisplayWidth then
  // measures the characters one by one.
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  auto is_end = [](char c) { return c == 'm' || c == '|' || c == 'K'; };
  const size_t start = i + 2;
  size_t j = start;
  bool ok = true;
  while (ok) {
    size_t digits = 0;
    while (j < s.size() && IsDigit(s[j]) && digits < 3) ++j, ++digits;
    if (digits == 0) {
      ok = false;
      break;
    }
    if (j < s.size() && s[j] == ';') {
      ++j;
      continue;
    }
    break;
  }
  if (ok && j < s.size() && is_end(s[j])) return j + 1 - i;
  // The parameters are optional: ESC "[" directly followed by the final character.
  if (start < s.size() && is_end(s[start])) return start + 1 - i;
  return 0;
}

// East Asian when the locale's language is Chinese, Japanese or Korean with a multi-byte charset,
// or its charset is a legacy multi-byte East Asian one; "@cjk_narrow" says otherwise.
bool IsEastAsianLocale() {
  std::string locale;
  // The first variable that is set and not empty decides alone, so LC_ALL=C hides a Japanese LANG.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      locale = v;
      break;
    }
  }
  if (locale.empty() || locale == "C" || locale == "POSIX") return false;
  std::string modifier;
  if (size_t at = locale.find('@'); at != std::string::npos) {
    modifier = base::ToLower(locale.substr(at + 1));
    locale.resize(at);
  }
  if (modifier == "cjk_narrow") return false;
  const size_t dot = locale.find('.');
  if (dot == std::string::npos) return false;
  const std::string charset = base::ToLower(locale.substr(dot + 1));
  // The language ends at "_" or, without one, at the dot, since npos loses the min: "ja_JP.UTF-8"
  // and "ja.UTF-8" both give "ja".
  const std::string lang = base::ToLower(locale.substr(0, std::min(locale.find('_'), dot)));
  static constexpr std::string_view kLegacy[] = {
      "gbk",    "gb2312", "gb18030", "big5",  "big5hkscs", "big5-hkscs", "euc-jp",    "eucjp",
      "euc-kr", "euckr",  "euc-cn",  "euccn", "euc-tw",    "euctw",      "shift_jis", "sjis"};
  if (std::find(std::begin(kLegacy), std::end(kLegacy), charset) != std::end(kLegacy)) return true;
  const bool utf = charset == "utf-8" || charset == "utf8";
  return utf && (lang == "zh" || lang == "ja" || lang == "ko");
}

// Only width 1 is widened, so zero-width characters stay at 0 and wide ones at 2.
int RuneWidth(char32_t r, bool east_asian) {
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  if (w == 1 && east_asian && IsAmbiguousWidth(r)) return 2;
  return w;
}

// Commas must split the digits in threes: "1,234.5" is a number, "12,34" and an empty line are
// not.
bool IsNumber(std::string_view line) {
  static const RE2 kNumber(R"(^-?(?:\d{1,3}(?:,\d{3})*|\d+)(?:\.\d+)?$)");
  const std::string_view trimmed = base::TrimSpace(line);
  return RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), kNumber);
}

std::string TrimRightBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The text by which PrintRow compares cells for merging. Trimming removes the trace of the blank
// lines that fill a cell up to its row's height: {"a", "  "} joins to "a" and three blanks, and
// still equals a plain "a" from a row of one line.
std::string FullText(const std::vector<std::string>& cell) {
  return TrimRightBlanks(base::Join(cell, " "));
}

}  // namespace

int DisplayWidth(std::string_view text) {
  const bool east_asian = IsEastAsianLocale();
  int width = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t n = EscapeLen(text, i)) {
      i += n;
      continue;
    }
    size_t len = 1;
    const char32_t r = base::utf8::DecodeRune(text, i, &len);
    width += RuneWidth(r, east_asian);
    i += len;
  }
  return width;
}

std::string Pad(std::string_view text, int width) {
  const int gap = width - DisplayWidth(text);
  if (gap <= 0) return std::string(text);
  const int left = gap / 2;
  std::string out(static_cast<size_t>(left), ' ');
  out.append(text);
  out.append(static_cast<size_t>(gap - left), ' ');
  return out;
}

std::string PadLeft(std::string_view text, int width) {
  const int gap = width - DisplayWidth(text);
  if (gap <= 0) return std::string(text);
  std::string out(static_cast<size_t>(gap), ' ');
  out.append(text);
  return out;
}

std::string PadRight(std::string_view text, int width) {
  const int gap = width - DisplayWidth(text);
  if (gap <= 0) return std::string(text);
  std::string out(text);
  out.append(static_cast<size_t>(gap), ' ');
  return out;
}

std::string Title(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '_', ' ');
  const std::string src = s;
  auto digit_or_blank = [](char c) { return IsDigit(c) || c == ' '; };
  // Neighbours are read from src because the loop changes s: in "a..1" the second dot follows a
  // dot and becomes a blank, while in s it would follow a blank and stay. A dot between digits
  // stays, as in "1.2".
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] != '.') continue;
    const bool keep = (i == 0 || digit_or_blank(src[i - 1])) &&
                      (i + 1 == src.size() || digit_or_blank(src[i + 1]));
    if (!keep) s[i] = ' ';
  }
  std::string out = base::ToUpper(base::TrimSpace(s));
  if (out.empty() && !name.empty()) out = " ";
  return out;
}

// Works backwards: cost[i] is the least sum of squared slack for words i to the end, and brk[i] is
// where the line starting at i stops. A rest that fits on one line costs nothing, so the last line
// may be short. With widths 3, 2, 2, 5, blank 1 and limit 6, breaking after the first word costs 9
// + 1 = 10 and after the second 0 + 16 = 16, so the lines are 3 / 2 2 / 5, where filling greedily
// would give 3 2 / 2 / 5.
std::vector<std::vector<std::string>> WrapWords(const std::vector<std::string>& words,
                                                int blank_width, int limit, int penalty) {
  const size_t n = words.size();
  if (n == 0) return {};
  std::vector<int64_t> widths(n);
  for (size_t i = 0; i < n; ++i) widths[i] = DisplayWidth(words[i]);
  // len(i, j): words i..j with the blanks between them.
  auto span_len = [&](size_t i, size_t j) {
    int64_t total = 0;
    for (size_t k = i; k <= j; ++k) total += widths[k];
    return total + static_cast<int64_t>(blank_width) * static_cast<int64_t>(j - i);
  };
  std::vector<int64_t> cost(n, std::numeric_limits<int32_t>::max());
  std::vector<size_t> brk(n, n);
  for (size_t i = n; i-- > 0;) {
    if (span_len(i, n - 1) <= limit) {
      cost[i] = 0;
      brk[i] = n;
      continue;
    }
    for (size_t j = i + 1; j < n; ++j) {
      const int64_t len = span_len(i, j - 1);
      const int64_t d = limit - len;
      int64_t c = d * d + cost[j];
      // An overlong line has a negative d whose square alone could look cheap; the penalty makes
      // it lose to lines that fit.
      if (len > limit) c += penalty;
      if (c < cost[i]) {
        cost[i] = c;
        brk[i] = j;
      }
    }
  }
  std::vector<std::vector<std::string>> lines;
  for (size_t i = 0; i < n; i = brk[i]) {
    lines.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(i),
                       words.begin() + static_cast<std::ptrdiff_t>(brk[i]));
  }
  return lines;
}

std::pair<std::vector<std::string>, int> WrapString(std::string_view text, int limit) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  const std::vector<std::string> words = base::Split(flat, " ");
  // Raising the limit to the widest word lets each word fit on a line of its own, so WrapWords has
  // a zero-cost last word to start from. The result can therefore be wider than the caller asked
  // for.
  for (const auto& w : words) limit = std::max(limit, DisplayWidth(w));
  std::vector<std::string> lines;
  for (const auto& line : WrapWords(words, 1, limit, 100000)) {
    lines.push_back(base::Join(line, " "));
  }
  return {lines, limit};
}

// Wraps one cell and records its size; row -1 stands for the heading. The wrap limit is the cell's
// widest line, capped at max_width_, and with reflow the line breaks are first turned into blanks.
// So "aaaa\nb\nc" has limit 4 and comes back as two lines, "aaaa" and "b c". A single word wider
// than the cap stays whole and widens the column through new_width.
Table::Cell Table::ParseDimension(std::string_view text, int col, int row) {
  Cell lines = base::Split(text, "\n");
  int width = 0;
  for (const auto& line : lines) width = std::max(width, DisplayWidth(line));
  if (auto_wrap_) {
    const int limit = std::min(width, max_width_);
    int new_width = limit;
    if (reflow_text_) lines = {base::Join(lines, " ")};
    Cell wrapped;
    for (size_t p = 0; p < lines.size(); ++p) {
      if (p > 0) wrapped.push_back(" ");
      for (auto& line : WrapString(lines[p], limit).first) {
        new_width = std::max(new_width, DisplayWidth(line));
        wrapped.push_back(std::move(line));
      }
    }
    lines = std::move(wrapped);
    width = new_width;
  }
  // Sizes only grow. Setting a new heading does not shrink a column that an earlier, wider one has
  // stretched.
  if (auto it = cs_.find(col); it == cs_.end() || it->second == 0 || it->second < width) {
    cs_[col] = width;
  }
  const int height = static_cast<int>(lines.size());
  if (auto it = rs_.find(row); it == rs_.end() || it->second == 0 || it->second < height) {
    rs_[row] = height;
  }
  return lines;
}

void Table::SetHeader(const std::vector<std::string>& keys) {
  headers_.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    headers_.push_back(ParseDimension(keys[i], static_cast<int>(i), -1));
  }
}

void Table::Append(const std::vector<std::string>& row) {
  const int index = static_cast<int>(lines_.size());
  Row cells;
  for (size_t i = 0; i < row.size(); ++i) {
    cells.push_back(ParseDimension(row[i], static_cast<int>(i), index));
  }
  lines_.push_back(std::move(cells));
}

void Table::AppendBulk(const std::vector<std::vector<std::string>>& rows) {
  for (const auto& row : rows) Append(row);
}

void Table::Rich(const std::vector<std::string>& row, const std::vector<Colors>& colors) {
  Append(row);
  Row& cells = lines_.back();
  for (size_t i = 0; i < cells.size() && i < colors.size(); ++i) {
    if (colors[i].empty()) continue;
    std::string attrs;
    for (size_t k = 0; k < colors[i].size(); ++k) {
      if (k > 0) attrs += ';';
      attrs += std::to_string(colors[i][k]);
    }
    // Each line gets its own start and reset, so the colour does not run into the borders or the
    // padding that PrintRow adds outside them. The escapes become part of the cell text, so equal
    // words in different colours do not merge.
    for (auto& line : cells[i]) line = "\x1b[" + attrs + "m" + line + "\x1b[0m";
  }
}

void Table::SetAutoMergeCellsByColumnIndex(const std::vector<int>& columns) {
  auto_merge_cells_ = true;
  columns_to_merge_ = std::set<int>(columns.begin(), columns.end());
}

// Each column takes its width plus two dashes, matching the blank that rows put on either side of
// the text. With all borders on, widths 3 and 2 give "+-----+----+".
void Table::PrintLine() {
  std::string line(1, borders_.Left && (!cs_.empty() || borders_.Right) ? '+' : '-');
  size_t i = 0;
  for (const auto& [col, width] : cs_) {
    line += '-';
    line.append(static_cast<size_t>(width), '-');
    line += '-';
    ++i;
    line += (i == cs_.size() && !borders_.Right) ? '-' : '+';
  }
  *out_ << line << '\n';
}

void Table::PrintHeading() {
  if (headers_.empty()) return;
  const int height = rs_.count(-1) != 0 ? rs_.at(-1) : 0;
  for (int x = 0; x < height; ++x) {
    std::string line(1, borders_.Left ? '|' : ' ');
    for (size_t i = 0; i < headers_.size(); ++i) {
      const Cell& cell = headers_[i];
      std::string text = static_cast<size_t>(x) < cell.size() ? cell[x] : "";
      // Title runs on the stored line at print time, so the column width was measured on the text
      // before formatting.
      if (auto_fmt_) text = Title(text);
      line += ' ';
      line += Pad(text, cs_[static_cast<int>(i)]);
      line += ' ';
      line += (i + 1 == headers_.size() && !borders_.Left) ? ' ' : '|';
    }
    *out_ << line << '\n';
  }
  if (hdr_line_) PrintLine();
}

void Table::PrintRow(const Row& source, int row_index, std::vector<std::string>* previous,
                     bool merge) {
  Row row = source;
  const int height = rs_.count(row_index) != 0 ? rs_.at(row_index) : 0;
  for (auto& cell : row) {
    while (static_cast<int>(cell.size()) < height) cell.push_back("  ");
  }
  // align_ is copied when a row has more cells than any printed before, and the copy then serves
  // later rows and later Render calls. SetAlignment therefore has to come before the first Render.
  if (columns_align_.size() < row.size()) columns_align_.assign(row.size(), align_);
  std::vector<std::string> full(row.size());
  for (size_t i = 0; i < row.size(); ++i) full[i] = FullText(row[i]);

  std::ostringstream buf;
  for (int x = 0; x < height; ++x) {
    for (size_t i = 0; i < row.size(); ++i) {
      buf << ((i == 0 && !borders_.Left) ? " " : "|") << ' ';
      std::string text = row[i][static_cast<size_t>(x)];
      const bool may_merge =
          columns_to_merge_.empty() || columns_to_merge_.count(static_cast<int>(i)) != 0;
      // Each column is compared on its own, over the whole cell text and not line by line. full
      // keeps the text even where the printed cell is cleared, so in a run of three equal cells
      // the third still matches the second and only the first is shown.
      if (merge && may_merge && i < previous->size() && !full[i].empty() &&
          full[i] == (*previous)[i]) {
        text.clear();
      }
      const int width = cs_[static_cast<int>(i)];
      switch (columns_align_[i]) {
        case ALIGN_CENTER:
          buf << Pad(text, width);
          break;
        case ALIGN_RIGHT:
          buf << PadLeft(text, width);
          break;
        case ALIGN_LEFT:
          buf << PadRight(text, width);
          break;
        default:
          buf << (IsNumber(text) ? PadLeft(text, width) : PadRight(text, width));
      }
      buf << ' ';
    }
    buf << (borders_.Left ? "|" : " ") << '\n';
  }
  *previous = std::move(full);
  *out_ << buf.str();
}

void Table::Render() {
  if (borders_.Top) PrintLine();
  PrintHeading();
  std::vector<std::string> previous;
  for (size_t r = 0; r < lines_.size(); ++r) {
    PrintRow(lines_[r], static_cast<int>(r), &previous, auto_merge_cells_ && r > 0);
  }
  if (borders_.Bottom) PrintLine();
}

}  // namespace zuvak::tabulon
