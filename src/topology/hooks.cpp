/*
 * Keeps one process-wide set of machine lookups and fills its empty members with the real ones, so
 * that tidying can call each without a check.
 */
#include "topology/hooks.h"

#include <unistd.h>

#include "base/errors.h"
#include "base/format.h"
#include "core/net.h"
#include "core/randname.h"

namespace zuvak::config {
namespace {

std::string CurrentUser() {
  std::string name = util::GetCurrentUser();
  if (name.empty()) {
    throw base::Error(base::Sprintf("user: unknown userid %d", static_cast<int64_t>(getuid())));
  }
  return name;
}

// The defaults are functions, not stored results: the machine is asked at each call.
LocalMachine Complete(LocalMachine m) {
  if (!m.GetLocalIP) m.GetLocalIP = [] { return util::GetLocalIP(); };
  if (!m.IsLocalIP) m.IsLocalIP = [](const std::string& a) { return util::IsLocalIP(a); };
  if (!m.CurrentUser) m.CurrentUser = CurrentUser;
  if (!m.GetRandomName) m.GetRandomName = [] { return randname::GetRandomName(); };
  return m;
}

LocalMachine& Installed() {
  static LocalMachine machine = Complete({});
  return machine;
}

}  // namespace

LocalMachine SetLocalMachine(LocalMachine m) {
  // The old set is moved out before the new one replaces it, so a caller can put it back.
  LocalMachine previous = std::move(Installed());
  Installed() = Complete(std::move(m));
  return previous;
}

const LocalMachine& Machine() { return Installed(); }

}  // namespace zuvak::config
