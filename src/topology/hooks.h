// What tidying asks about the machine zuvak runs on (its address, whether an address is its own,
// the login name) and where random cluster names come from; replaceable so that results do not
// depend on the machine.
#pragma once

#include <functional>
#include <string>

namespace zuvak::config {

struct LocalMachine {
  std::function<std::string()> GetLocalIP;
  std::function<bool(const std::string&)> IsLocalIP;  // throws for text that is no address
  std::function<std::string()> CurrentUser;           // throws when unknown
  std::function<std::string()> GetRandomName;
};

// Installs `m`; empty members use the real machine. Returns the previous set.
LocalMachine SetLocalMachine(LocalMachine m);
// The installed set, every member callable.
const LocalMachine& Machine();

}  // namespace zuvak::config
