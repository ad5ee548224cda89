// The plugin listing: which plugins each database instance carries in its application directory,
// file by file against the plugin file descriptions of the cluster's version, and which of them
// are created as extensions in the databases. `cluster list-plugins` prints it; the installer and
// the upgrade ask it what is installed.
#pragma once

#include <cstdint>
#include <iosfwd>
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

// One instance's findings: the installed plugins in table order, and the "missing file %s" lines
// of each plugin of which only some files are present.
struct PluginCheckResult {
  std::vector<platform::DBPluginDetail> Installed;
  std::map<std::string, std::vector<std::string>> Missing;
};

// One instance's column: "nodename" -> its heading, plugin name -> its cell.
using PluginColumn = std::map<std::string, std::string>;

struct InstalledPlugin {
  std::vector<platform::DBPluginDetail> Plugins;

  // The plugins per instance, then the extensions per database, or "Cluster Stopped".
  void Print(std::ostream& out, bool stopped, const std::vector<PluginColumn>& columns,
             const std::vector<std::vector<std::string>>& rows) const;
};

class PluginViewer {
 public:
  PluginListOption opt;
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo;

  // Where Show prints (standard output by default).
  void SetOut(std::ostream* out) { out_ = out; }
  void Show(const base::Context& ctx);
  // Instance ID -> application directory to look in (none or empty: the instance's own).
  std::vector<platform::DBPluginDetail> GetInstalledPlugin(
      const base::Context& ctx, const std::map<int64_t, std::string>& app_dirs = {});
  // The names among `plugins` whose extension is created in `database` of `inst`.
  std::vector<std::string> GetCreatedPlugins(const base::Context& ctx, clusterinfo::Instance& inst,
                                             const std::string& database,
                                             const std::vector<platform::DBPluginDetail>& plugins);
  // `app_dir` empty, or not a directory on the host: the instance's own.
  PluginCheckResult checkPlugin(const base::Context& ctx, const std::string& app_dir,
                                clusterinfo::Instance& inst,
                                const std::vector<platform::DBPluginDetail>& plugins);

 private:
  // The examined instances and the plugins the cluster's recorded version knows.
  std::pair<clusterinfo::InstanceList, std::vector<platform::DBPluginDetail>> commonStart();

  std::ostream* out_ = nullptr;
};

// `cfg` must outlive the viewer.
std::unique_ptr<PluginViewer> NewPluginViewer(const base::Context& ctx, const PluginListOption& opt,
                                              config::Config* cfg);

}  // namespace zuvak::cluster
