// The records the plugin installer and the three plugin generations share: the installer, its
// option (filled by `cluster install-plugin` or by the upgrade), the action and the Plugin
// interface. The plugin code lives in its own library: it downloads, so davido links none of it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cluster/clusterinfo.h"
#include "core/dbversion.h"
#include "topology/config.h"

namespace zuvak::logger {
class Logger;
}
namespace zuvak::platform {
struct Plugin;
}

namespace zuvak::plugin {

// An integer so that a bad value can reach prepareWithAction and be refused there.
enum Action : int { ActionInstall = 0, ActionUpgrade = 1 };

struct InstallPluginOption {
  std::string PluginPkg;  // local archive or URL (begins with "http"); empty: the repository
  std::vector<std::string> Hosts;                    // empty: every database instance
  bool Override = false;                             // overwrite existing files, ask nothing
  std::vector<std::string> NeedInstallPluginNames;   // empty: every plugin of the package
  std::vector<std::string> NeedDownloadPluginNames;  // upgrade only
  std::vector<std::string> LocalPluginPkgs;          // upgrade only: single-plugin archives
  bool SkipCheckVersion = false;  // a 3.0.x description of another version only warns
};

// One plugin of a package, installed on one instance from `src` (<tool dir>/plugins there).
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void Deploy(const base::Context& ctx, clusterinfo::Instance& inst, const std::string& src,
                      bool override) = 0;
};

// Keyed by plugin name.
using PluginTable = std::map<std::string, std::shared_ptr<Plugin>>;

class Installer {
 public:
  config::Config* Cfg = nullptr;  // the caller's topology; the model and the listing use it
  std::string localPkgPath;       // the one archive distributed, set by Deploy
  std::optional<dbversion::VersionCfg> VersionCfg;  // unset: the cluster's own, read by Deploy
  std::unique_ptr<clusterinfo::ClusterInfo> Cinfo;
  clusterinfo::InstanceList DestInsts;
  InstallPluginOption Opt;
  bool ge310 = false;
  Action action = ActionInstall;
  std::vector<std::string> needDownloadPluginNames;  // the names in play; may repeat
  std::shared_ptr<logger::Logger> lg;

  Installer() = default;
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  void SetAction(Action a) { action = a; }
  void SetVersionCfg(const dbversion::VersionCfg& v) { VersionCfg = v; }
  // The only entry that does work.
  void Deploy(const base::Context& ctx);

  // Steps of Deploy (installer.cpp); public for their tests.
  void prepareWithAction();
  std::string autoDownloadPlugin(const base::Context& ctx, const std::string& dir);
  std::string downloadAllInOnePlugin(const base::Context& ctx, const std::string& dir);
  std::string download310LaterPlugins(const base::Context& ctx, const std::string& dir);
  platform::Plugin getPluginObject(const base::Context& ctx);
  std::string uniformPluginPackage(const std::string& path);
  std::string covertSingleToAllInOne(const std::vector<std::string>& archives);
  std::vector<std::string> confirm(const base::Context& ctx, const std::vector<std::string>& names);
  PluginTable GetPlugins(const std::vector<std::string>& names);
  void distributePkg(const base::Context& ctx);
  void installPlugins(const base::Context& ctx, const PluginTable& plugins);

  // The selections of the three generations (generations.cpp).
  PluginTable Get211Plugins(const std::vector<std::string>& names) const;
  PluginTable Get30xPlugins(const std::vector<std::string>& names) const;
  PluginTable Get31xLaterPlugins(const std::vector<std::string>& names) const;
};

// Builds the model from `cfg`, which must outlive the installer, and picks the target instances.
std::unique_ptr<Installer> NewInstaller(const base::Context& ctx, config::Config* cfg,
                                        const InstallPluginOption& opt);

}  // namespace zuvak::plugin
