// Test support for the upgrade: a metadata home with a stored three-server cluster, its offline
// model, and the state file's path.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/file.h"
#include "core/logger.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::upgrade::testing {

// Primary 10.0.0.1, standbys 10.0.0.2 and 10.0.0.3.
inline constexpr const char* kTrio = R"(global:
  cluster_name: trio
  user: vyx
  base_dir: /data/vyx
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.3
    role: standby
)";

class UpgradeTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  std::unique_ptr<clusterinfo::ClusterInfo> Model(const std::string& yaml = kTrio) {
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    return OfflineModel(cfg_.get());
  }
  // The upgrade directory of `cluster`, created.
  std::string UpgradeDir(const std::string& cluster = "trio") {
    const std::string dir = metadata::ClusterUpgradeDir(cluster);
    std::filesystem::create_directories(dir);
    return dir;
  }
  std::string MetaPath(const std::string& cluster = "trio") {
    return UpgradeDir(cluster) + "/.upgrade.meta";
  }
  std::string Log() { return file::ReadContent(log_); }

  std::unique_ptr<config::Config> cfg_;
};

}  // namespace zuvak::upgrade::testing
