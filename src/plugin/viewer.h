// The plugin listing: which plugins each database instance carries in its application directory,
// file by file against the plugin file descriptions of the cluster's version, and which of them
// are created as extensions in the databases. `cluster list-plugins` prints it; the installer and
// the upgrade ask it what is installed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cluster/clusterinfo.h"
#include "remote/platform/repo.h"
#include "topology/config.h"

namespace zuvak::cluster {

struct PluginListOption {
  std::vector<std::string> Hosts;      // empty: every database instance
  std::vector<std::string> Databases;  // empty: Show asks the first running instance
};

class PluginViewer {
 public:
  PluginListOption opt;
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo;

  void Show(const base::Context& ctx);
  // Instance ID -> application directory to look in (none or empty: the instance's own).
  std::vector<platform::DBPluginDetail> GetInstalledPlugin(
      const base::Context& ctx, const std::map<int64_t, std::string>& app_dirs = {});
  // The names among `plugins` whose extension is created in `database` of `inst`.
  std::vector<std::string> GetCreatedPlugins(const base::Context& ctx, clusterinfo::Instance& inst,
                                             const std::string& database,
                                             const std::vector<platform::DBPluginDetail>& plugins);
};

// `cfg` must outlive the viewer.
std::unique_ptr<PluginViewer> NewPluginViewer(const base::Context& ctx, const PluginListOption& opt,
                                              config::Config* cfg);

}  // namespace zuvak::cluster
