/*
 * Wraps each path macro in a function that returns a reference to its own string, shared by all
 * callers.
 */
#include "support/test_paths.h"

#include "zuvak_test_paths.h"

namespace zuvak::testing {

const std::string& SourceDir() {
  // Built on the first call, so even another unit's static initializer gets a finished string.
  static const std::string dir = ZUVAK_SOURCE_DIR;
  return dir;
}

const std::string& ProgramPath() {
  static const std::string path = ZUVAK_PROGRAM;
  return path;
}

const std::string& DavidoPath() {
  static const std::string path = ZUVAK_DAVIDO_PATH;
  return path;
}

const std::string& PkgFetchPath() {
  static const std::string path = ZUVAK_PKG_FETCH;
  return path;
}

const std::string& CompDemoPath() {
  static const std::string path = ZUVAK_COMP_DEMO;
  return path;
}

}  // namespace zuvak::testing
