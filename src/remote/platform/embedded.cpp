#include "remote/platform/embedded.h"

#include <mutex>

#include "core/embed.h"
#include "remote/platform/profile.h"
#include "remote/platform/repo.h"

namespace zuvak::platform {
namespace {

// Recursive: a lookup made while the catalogues load (in the same thread) must not block.
std::recursive_mutex g_mu;
bool g_pending = false;
std::string g_dir;

}  // namespace

void LoadEmbededFiles(const std::string& registered_dir) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  g_pending = false;
  loadVyxDBRepo(embed::Read("profile/vyxdb-repo.yaml"));
  // The requirements come before the profiles, which copy their default lists.
  loadRequires(embed::Read("profile/os/requires.yaml"));
  loadPlatforms(registered_dir);
  loadVyxHARepo(embed::Read("profile/vyxha-repo.yaml"));
  loadNodeExporterRepo(embed::Read("profile/node-exporter-repo.yaml"));
  loadDBExporterRepo(embed::Read("profile/db-exporter-repo.yaml"));
  loadPluginRepo(embed::Read("profile/plugin-repo.yaml"));
  loadPluginFileDesc(embed::Read("profile/plugin-file-desc.yaml"));
  loadDBVersion(embed::Read("profile/db-version.yaml"));
}

void LoadEmbededFilesOnFirstUse(const std::string& registered_dir) {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  g_dir = registered_dir;
  g_pending = true;
}

void EnsureLoaded() {
  std::lock_guard<std::recursive_mutex> lock(g_mu);
  if (!g_pending) return;
  try {
    LoadEmbededFiles(g_dir);
  } catch (...) {
    g_pending = true;
    throw;
  }
}

}  // namespace zuvak::platform
