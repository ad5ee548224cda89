/*
 * Asks the host in one shell command and tells the outcomes apart by output alone: -1 when id
 * fails, nothing when getent is absent or prints no entry, otherwise an account line.
 */
#include "remote/homedir.h"

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/util.h"

namespace zuvak::homedir {

std::string GetUserHome(const base::Context& ctx, executor::Executor& exec,
                        const std::string& user) {
  std::string cmd = base::Sprintf(
      "if id -u %[1]s > /dev/null 2>&1; then command -v getent >/dev/null 2>&1 && getent passwd "
      "%[1]s; else echo -1; fi",
      util::ShellQuote(user));
  std::string out = std::string(base::TrimSpace(exec.ExecCommand(ctx, cmd).Stdout));
  if (out == "-1") {
    throw base::Error(base::Sprintf("user %s@%s is not exists", user, exec.Host()));
  }
  if (out.empty()) return "/home/" + user;
  auto fields = base::Split(out, ":");
  if (fields.size() < 2) {
    // Not an account line; a guessed path would send files to the wrong place.
    throw base::Error(
        base::Sprintf("unexpected account line of user %s@%s: %q", user, exec.Host(), out));
  }
  // Counted from the end, home sits before the shell: root:x:0:0:root:/root:/bin/bash splits into
  // seven fields, and index 5 is /root.
  return std::string(fields[fields.size() - 2]);
}

}  // namespace zuvak::homedir
