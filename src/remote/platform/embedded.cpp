#include "remote/platform/embedded.h"

#include "core/embed.h"
#include "remote/platform/profile.h"
#include "remote/platform/repo.h"

namespace zuvak::platform {

void LoadEmbededFiles(const std::string& registered_dir) {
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

}  // namespace zuvak::platform
