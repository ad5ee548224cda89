/*
 * Holds one process-wide switch, set from the environment and the terminal on first use and
 * overridden by SetEnabled; Sprint asks it on each call.
 */
#include "core/color.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace zuvak::color {
namespace {

bool Detect() {
  // Presence alone counts, so an empty NO_COLOR also turns colour off.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

std::atomic<int>& State() {
  static std::atomic<int> state{Detect() ? 1 : 0};
  return state;
}

}  // namespace

bool Enabled() { return State().load() == 1; }
void SetEnabled(bool on) { State().store(on ? 1 : 0); }

std::string Sprint(int attr, std::string_view text) {
  if (!Enabled()) return std::string(text);
  return "\x1b[" + std::to_string(attr) + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace zuvak::color
