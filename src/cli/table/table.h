// Text tables for the terminal: headings and rows measured in display columns (wide characters
// count two, colour sequences none), multi-line cells, merging of equal first-column cells and
// coloured rows; written in one pass by Render.
#pragma once

#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvak::tabulon {

// Alignment codes; automatic centres headings and right-aligns numeric cell lines.
inline constexpr int ALIGN_DEFAULT = 0;
inline constexpr int ALIGN_CENTER = 1;
inline constexpr int ALIGN_RIGHT = 2;
inline constexpr int ALIGN_LEFT = 3;

struct Border {
  bool Left = true;
  bool Right = true;
  bool Top = true;
  bool Bottom = true;
};

// SGR attribute numbers, e.g. {97, 42} for bright white on green.
using Colors = std::vector<int>;

class Table {
 public:
  explicit Table(std::ostream& out) : out_(&out) {}

  void SetHeader(const std::vector<std::string>& keys);
  void Append(const std::vector<std::string>& row);
  void AppendBulk(const std::vector<std::vector<std::string>>& rows);
  // Like Append; every line of cell i is wrapped in colors[i] (when given and not empty) after
  // the cell was measured, so widths ignore the escapes.
  void Rich(const std::vector<std::string>& row, const std::vector<Colors>& colors);

  void SetAutoWrapText(bool on) { auto_wrap_ = on; }
  void SetAlignment(int align) { align_ = align; }
  void SetAutoFormatHeaders(bool on) { auto_fmt_ = on; }
  void SetBorder(bool on) { borders_ = Border{on, on, on, on}; }
  void SetBorders(Border border) { borders_ = border; }
  // Switches merging on; a non-empty list restricts it to those columns.
  void SetAutoMergeCellsByColumnIndex(const std::vector<int>& columns);

  void Render();

 private:
  using Cell = std::vector<std::string>;
  using Row = std::vector<Cell>;

  Cell ParseDimension(std::string_view text, int col, int row);
  void PrintLine();
  void PrintHeading();
  void PrintRow(const Row& row, int row_index, std::vector<std::string>* previous, bool merge);

  std::ostream* out_;
  std::vector<Row> lines_;
  std::map<int, int> cs_;  // column -> width
  std::map<int, int> rs_;  // row -> height; -1 is the heading
  Row headers_;
  bool auto_fmt_ = true;
  bool auto_wrap_ = true;
  bool reflow_text_ = true;
  int max_width_ = 30;
  int align_ = ALIGN_DEFAULT;
  std::vector<int> columns_align_;
  bool hdr_line_ = true;
  bool auto_merge_cells_ = false;
  std::set<int> columns_to_merge_;  // empty: every column
  Border borders_;
};

inline Table NewWriter(std::ostream& out) { return Table(out); }

// Columns the text takes on a terminal: SGR and erase-in-line sequences take none, wide and
// fullwidth characters two, combining and zero-width characters none; ambiguous-width characters
// two in an East Asian locale (LC_ALL, LC_CTYPE or LANG), else one.
int DisplayWidth(std::string_view text);
// Filled with blanks to `width` columns: centred (the odd blank on the right), on the left, on
// the right. Text as wide or wider comes back unchanged.
std::string Pad(std::string_view text, int width);
std::string PadLeft(std::string_view text, int width);
std::string PadRight(std::string_view text, int width);
// Heading form: "_" and most "." become blanks, trimmed and upper-cased.
std::string Title(std::string_view name);
// Words of `text` in lines of at most `limit` columns (raised to the widest word), breaking for
// least raggedness; returns the lines and the limit used.
std::pair<std::vector<std::string>, int> WrapString(std::string_view text, int limit);
// The words of each line of a minimum-raggedness breaking.
std::vector<std::vector<std::string>> WrapWords(const std::vector<std::string>& words,
                                                int blank_width, int limit, int penalty);

}  // namespace zuvak::tabulon
