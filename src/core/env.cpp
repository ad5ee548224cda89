/*
 * Reads environment variables as owned strings; an unset one and an empty one look the same.
 */
#include "core/env.h"

#include <cstdlib>

namespace zuvak::env {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace zuvak::env
