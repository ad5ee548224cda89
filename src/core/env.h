// The process environment as the program reads it: a variable's value and the system's
// temporary directory.
#pragma once

#include <string>

namespace zuvak::env {

// The variable's value; "" when it is unset.
std::string Getenv(const char* name);
// $TMPDIR, or /tmp when it is unset or empty.
std::string TempDir();

}  // namespace zuvak::env
