#include "remote/platform/embedded.h"

#include "base/errors.h"
#include "base/path.h"
#include "core/embed.h"
#include "core/file.h"
#include "topology/yaml/parse.h"

namespace zuvak::platform {
namespace {

void LoadEmbedded(const std::string& path) {
  try {
    yaml::Parse(embed::Read(path));
  } catch (...) {
    base::Wrap("load " + path);
  }
}

void LoadProfiles(const std::string& registered_dir) {
  for (const auto& name : embed::List("profile/os")) {
    if (name != "requires.yaml" && name.ends_with(".yaml")) LoadEmbedded("profile/os/" + name);
  }
  if (registered_dir.empty() || !file::IsDir(registered_dir)) return;
  for (const auto& name : file::ListDir(registered_dir)) {
    if (!name.ends_with(".yaml")) continue;
    std::string path = base::path::Join(registered_dir, name);
    try {
      yaml::Parse(file::ReadContent(path));
    } catch (...) {
      base::Wrap("load " + path);
    }
  }
}

}  // namespace

void LoadEmbededFiles(const std::string& registered_dir) {
  // The requirements come before the profiles, which copy their default lists.
  LoadEmbedded("profile/vyxdb-repo.yaml");
  LoadEmbedded("profile/os/requires.yaml");
  LoadProfiles(registered_dir);
  LoadEmbedded("profile/vyxha-repo.yaml");
  LoadEmbedded("profile/node-exporter-repo.yaml");
  LoadEmbedded("profile/db-exporter-repo.yaml");
  LoadEmbedded("profile/plugin-repo.yaml");
  LoadEmbedded("profile/plugin-file-desc.yaml");
  LoadEmbedded("profile/db-version.yaml");
}

}  // namespace zuvak::platform
