// Colour output of tables and messages: escape sequences are written only when colour is on,
// which it is unless NO_COLOR is set, TERM is "dumb" or standard output is not a terminal.
#pragma once

#include <string>
#include <string_view>

namespace zuvak::color {

bool Enabled();
// Overrides the detected setting (tests, and switches of the command line).
void SetEnabled(bool on);

// `text` wrapped in the SGR attribute `attr` (e.g. 31 red, 32 green, 33 yellow) when colour is on.
std::string Sprint(int attr, std::string_view text);

}  // namespace zuvak::color
