/*
 * Finds a user by scanning passwd lines in order and taking the first match, with the environment
 * as fallback for the running user. The file-only switch is just a flag for callers to read;
 * Lookup and Current ignore it.
 */
#include "core/pwfile.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"

namespace zuvak::pwfile {
namespace {

std::atomic<bool> g_file_only{false};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::optional<User> Lookup(const std::string& file, uid_t uid) {
  std::ifstream in(file);
  std::string line;
  const std::string id = std::to_string(uid);
  while (std::getline(in, line)) {
    // name:password:uid:gid:gecos:home:shell; comments and the compat entries (+, -) name nobody.
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    const auto fields = base::Split(line, ":");
    // The field count is tested first so that the indexes stay in range. The uid is compared as
    // text: "0100" does not match uid 100.
    if (fields.size() < 7 || fields[0].empty() || fields[2] != id) continue;
    return User{fields[0], fields[5]};
  }
  return std::nullopt;
}

User Current() {
  if (auto u = Lookup("/etc/passwd", getuid())) return *u;
  User u{Getenv("USER"), Getenv("HOME")};
  // Either variable missing or empty is enough to throw.
  if (u.Name.empty() || u.Home.empty()) {
    throw base::Error(base::Sprintf("user: unknown userid %d", static_cast<int64_t>(getuid())));
  }
  return u;
}

void UseFileOnly(bool on) { g_file_only = on; }
bool FileOnly() { return g_file_only.load(); }

}  // namespace zuvak::pwfile
