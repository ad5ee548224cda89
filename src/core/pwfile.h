// The running user's name and home from the password file itself. A statically linked program
// (davido) must not ask the C library's user database: that loads the host's NSS modules, which a
// static program cannot use.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zuvak::pwfile {

struct User {
  std::string Name;
  std::string Home;
};

// The entry of `uid` in a file of passwd lines; none when the file has none or cannot be read.
std::optional<User> Lookup(const std::string& file, uid_t uid);

// The running user from /etc/passwd, else from $USER and $HOME; throws when neither names one.
User Current();

// From now on util::GetCurrentUser and homedir::HomeDir take the user from Current() and never
// from the C library's user database. Set once at start-up by davido (off again: tests only).
void UseFileOnly(bool on = true);
bool FileOnly();

}  // namespace zuvak::pwfile
