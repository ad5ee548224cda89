// A machine-readable description of an installed cluster: database version, the primary host's
// platform, the database and cluster-manager instances and the comment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/dbversion.h"
#include "topology/config.h"

namespace zuvak::clusterinfo {
class Instance;
class CMInstance;
}  // namespace zuvak::clusterinfo
namespace zuvak::platform {
struct Distro;
}

namespace zuvak::cluster {

struct InspectResponse {
  std::optional<dbversion::VersionCfg> VersionConfig;
  std::shared_ptr<platform::Distro> Distro;
  std::vector<std::shared_ptr<clusterinfo::Instance>> Instances;
  std::vector<std::shared_ptr<clusterinfo::CMInstance>> CMInstances;
  std::string Comment;

  // Indented by four blanks, keys in field order; "" when it cannot be written.
  std::string JSON() const;
};

// Reads the version and the primary's platform through a model of `cfg`, which must outlive the
// response.
InspectResponse Inspect(const base::Context& ctx, config::Config& cfg);

}  // namespace zuvak::cluster
