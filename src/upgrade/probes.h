// What the rest of zuvak asks of the upgrade at start-up and in its commands, without the state
// record's types.
#pragma once

#include <string>

namespace zuvak::upgrade {

// True only when the cluster's state file exists, parses and says an upgrade is under way.
bool IsInUpgrade(const std::string& cluster);
// Points the upgrade hooks of the lower layers at the state file's probes; zuvak calls it at
// start-up, davido never.
void RegisterHooks();

}  // namespace zuvak::upgrade
