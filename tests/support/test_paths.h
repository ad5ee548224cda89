// Paths of this checkout and build for headers that many test units include. They stay off those
// units' command lines and out of their text, so that a clone at another path reuses their
// compiled objects from the compiler cache; units of their own include "zuvak_test_paths.h".
#pragma once

#include <string>

namespace zuvak::testing {

// The source tree's top directory.
const std::string& SourceDir();
// The built programs.
const std::string& ProgramPath();
const std::string& DavidoPath();
const std::string& PkgFetchPath();
const std::string& CompDemoPath();

}  // namespace zuvak::testing
