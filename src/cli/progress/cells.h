// Terminal cell measures of bar lines: display width with colour sequences taking no cells, cutting
// a line to a width without splitting wide characters, and the number texts of the bars.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zuvak::progressbar {

// Display width in cells: East Asian wide characters count 2, combining marks 0, and colour
// sequences (ESC, one or more of "[", digits and ";", then "m") count nothing.
int CellCount(std::string_view text);

// Appends `text` cut to `cells` cells to `buffer`: colour sequences are copied whole, visible
// characters while they fit; blanks fill what is left.
void StripStringToBuffer(std::string_view text, int cells, std::string& buffer);

// `text` itself when it fits in `cells`, else the cut form of StripStringToBuffer.
std::string StripString(std::string_view text, int cells);

// Byte sizes: "1023 B", "1.00 KiB", ... "%.02f TiB"; with `decimal` powers of 1000 (kB ... TB).
std::string FormatBytes(int64_t n, bool decimal);

// The nearest integer, halves up.
int64_t Round(double x);

}  // namespace zuvak::progressbar
