// The entry of zuvak: the command task, the version check and the signal listener, then the
// shut-down in its fixed order (clean-up, newer-release warning, exit code, error text, colour
// reset, debug-log removal).
#pragma once

#include <exception>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "core/semver.h"

namespace zuvak::commands {

int Main(int argc, char** argv);

// Puts the terminal dialogues behind the questions of library code and of the SSH login recovery.
void InstallTerminalPrompters();

// Asks the release endpoint for the latest version (replaceable in tests).
extern std::function<std::optional<semver::Version>()> GetLatestVersionHook;

// The error layout of the entry: one error in red, several under a heading with each member's
// continuation lines indented by four blanks.
void printMultiLineError(std::ostream& out, const std::exception_ptr& err);
// `text` line by line; every line after the first is led by `prefix`.
void writePrefixLine(std::ostream& out, const std::string& prefix, const std::string& text);

}  // namespace zuvak::commands
