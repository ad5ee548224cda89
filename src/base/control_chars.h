// Whether a text holds a control character: a value that would end a line of the file or the
// command it is written into.
#pragma once

#include <string_view>

namespace zuvak::base {

// True for an ASCII control character (below 0x20, or DEL) anywhere in `s`.
bool HasControlChar(std::string_view s);

}  // namespace zuvak::base
