#include "support/test_paths.h"

#include "zuvak_test_paths.h"

namespace zuvak::testing {

const std::string& SourceDir() {
  static const std::string dir = ZUVAK_SOURCE_DIR;
  return dir;
}

const std::string& ProgramPath() {
  static const std::string path = ZUVAK_PROGRAM;
  return path;
}

}  // namespace zuvak::testing
