// Loading of the host platform's embedded catalogues and OS profiles (and the profiles registered
// under the metadata home).
#pragma once

#include <string>

namespace zuvak::platform {

// Reads, in order, the package catalogue, the OS requirements, the OS profiles, the HA-daemon,
// node-exporter, database-exporter and plugin catalogues, the plugin file descriptions and the
// database versions; throws the first failure. `registered_dir` holds registered OS profiles
// ("" for none).
void LoadEmbededFiles(const std::string& registered_dir);

// Start-up: the catalogues are read by the first lookup that needs them, not before, because
// parsing them costs far more than a command that never looks at them may spend on starting.
void LoadEmbededFilesOnFirstUse(const std::string& registered_dir);

// Runs the deferred loading if it is still pending; every public lookup calls it first.
void EnsureLoaded();

}  // namespace zuvak::platform
