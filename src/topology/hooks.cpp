#include "topology/hooks.h"

#include <unistd.h>

#include <chrono>
#include <iterator>
#include <random>

#include "base/errors.h"
#include "base/format.h"
#include "core/net.h"

namespace zuvak::config {
namespace {

std::string CurrentUser() {
  std::string name = util::GetCurrentUser();
  if (name.empty()) {
    throw base::Error(base::Sprintf("user: unknown userid %d", static_cast<int64_t>(getuid())));
  }
  return name;
}

// Stands in until the shared random-name list of the start-up code is available.
std::string RandomName() {
  static constexpr const char* kWords[] = {
      "amber",  "birch",   "cedar",   "delta",  "ember",  "fjord",  "grove",  "harbor",
      "indigo", "juniper", "kestrel", "lagoon", "meadow", "nimbus", "orchid", "prairie"};
  static std::mt19937 gen(
      static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  return kWords[pick(gen)];
}

LocalMachine Complete(LocalMachine m) {
  if (!m.GetLocalIP) m.GetLocalIP = [] { return util::GetLocalIP(); };
  if (!m.IsLocalIP) m.IsLocalIP = [](const std::string& a) { return util::IsLocalIP(a); };
  if (!m.CurrentUser) m.CurrentUser = CurrentUser;
  if (!m.GetRandomName) m.GetRandomName = RandomName;
  return m;
}

LocalMachine& Installed() {
  static LocalMachine machine = Complete({});
  return machine;
}

}  // namespace

LocalMachine SetLocalMachine(LocalMachine m) {
  LocalMachine previous = std::move(Installed());
  Installed() = Complete(std::move(m));
  return previous;
}

const LocalMachine& Machine() { return Installed(); }

}  // namespace zuvak::config
