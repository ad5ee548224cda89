/*
 * Finds the current user's home directory from a non-empty HOME, else from the user's password
 * entry, and throws when that names none either.
 */
#include "core/homedir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/errors.h"
#include "core/pwfile.h"

namespace zuvak::homedir {

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (pwfile::FileOnly()) {
    if (auto u = pwfile::Lookup("/etc/passwd", getuid()); u && !u->Home.empty()) return u->Home;
    throw base::Error("HOME is blank and the password file has no home directory");
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size. The entry's strings
  // live in this buffer, so the result is copied out.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return result->pw_dir;
  }
  throw base::Error("HOME is blank and the user database has no home directory");
}

}  // namespace zuvak::homedir
