/*
 * Scans for ASCII control bytes, unsigned so that 0x80 and up pass.
 */
#include "base/control_chars.h"

namespace zuvak::base {

bool HasControlChar(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace zuvak::base
