// The plugin upgrader: replacing the database software removes the plugins in its application
// directory, so the installed ones are found before the switch, mapped to the target version's
// packages by the rules of the embedded upgrade/plugin.yaml and reinstalled afterwards. It also
// carries the upgrade's extension package (nine hook scripts) to the primary and runs them there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "plugin/records.h"
#include "topology/config.h"

namespace re2 {
class RE2;
}
namespace zuvak::semver {
class Version;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
}
namespace zuvak::cluster {
class PluginViewer;
}

namespace zuvak::upgrade {

struct PluginUpgraderOption {
  bool SkipCheckPluginUpgradePatchLT502 = false;  // plugins waiting need no extension package
  std::string SrcVer;
  std::string ToVer;
  std::string PluginDir;           // directory of plugin packages; may be empty
  std::vector<std::string> Hosts;  // empty: every data node
};

// The hook actions, also the YAML keys of the hook configuration.
inline constexpr const char* kBeforePreUpgradeScript = "before_pre_upgrade_script";
inline constexpr const char* kAfterPreUpgradeScript = "after_pre_upgrade_script";
inline constexpr const char* kBeforePreRollbackScript = "before_pre_rollback_script";
inline constexpr const char* kAfterPreRollbackScript = "after_pre_rollback_script";
inline constexpr const char* kBeforePostUpgradeScript = "before_post_upgrade_script";
inline constexpr const char* kAfterPostUpgradeScript = "after_post_upgrade_script";
inline constexpr const char* kBeforePostRollbackScript = "before_post_rollback_script";
inline constexpr const char* kAfterPostRollbackScript = "after_post_rollback_script";
inline constexpr const char* kOnCommitScript = "on_commit_script";

struct PluginHookConfig {
  std::string BeforePreUpgradeScript;
  std::string AfterPreUpgradeScript;
  std::string BeforePreRollbackScript;
  std::string AfterPreRollbackScript;
  std::string BeforePostUpgradeScript;
  std::string AfterPostUpgradeScript;
  std::string BeforePostRollbackScript;
  std::string AfterPostRollbackScript;
  std::string OnCommitScript;

  // The nine paths in field order.
  std::vector<std::string> GetFiles() const;
  // Empty for an unknown action.
  std::string GetScript(std::string_view action) const;
};

// The script file name of each action, in field order.
const std::vector<std::pair<std::string, std::string>>& HookScriptFiles();

struct UpgradePluginRule {
  std::string SrcVer;  // patterns, matched anywhere in the version text
  std::string DstVer;
  std::map<std::string, std::string> Rule;  // installed plugin -> package; "": not reinstalled
  std::shared_ptr<const re2::RE2> src;
  std::shared_ptr<const re2::RE2> dst;

  bool Match(const std::string& src_ver, const std::string& dst_ver) const;
};

// Decodes a rule file into the process-wide list, replacing it; throws the decoding error.
void InitGlobalUpgradePluginRule(std::string_view text);
// The process-wide list, loaded from the embedded file on first use.
const std::vector<UpgradePluginRule>& AllPluginRules();
// The first rule matching both versions; an empty rule when none does, so that every installed
// plugin is reinstalled under its own name.
UpgradePluginRule FindPluginRule(const std::string& src_ver, const std::string& dst_ver);

// ZUVAK_SKIP_UPGRADE_PLUGIN, read once: only "true" switches plugin work off.
bool SkipUpgradePlugin();
bool ParseSkipUpgradePlugin(const char* value);

// Package name (the entry name up to its first "-") -> "<dir>/<entry>", entries in name order,
// a later one replacing an earlier one with the same name; ".sha256" companions are no packages.
// Throws a read error.
std::map<std::string, std::string> PluginPackageMap(const std::string& dir);

// Gets the path of an extension package packed here (for the state record).
using ExtensionCallback = std::function<void(const std::string& path)>;

class PluginUpgrader {
 public:
  bool ge502 = false;
  PluginUpgraderOption opt;
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo;
  std::unique_ptr<cluster::PluginViewer> pluginViewer;
  std::unique_ptr<PluginHookConfig> hook;  // none until an extension package is handled
  std::map<std::string, std::string> waitUpgradePlugin;  // package -> path, or "" to download
  std::vector<std::string> waitUpgradePluginNames;

  PluginUpgrader();
  ~PluginUpgrader();
  PluginUpgrader(PluginUpgrader&&) noexcept;
  PluginUpgrader(const PluginUpgrader&) = delete;
  PluginUpgrader& operator=(const PluginUpgrader&) = delete;

  // Selects the plugins to reinstall; `app_dirs` gives, by instance ID, an application directory
  // to inspect instead of the instance's own.
  void Validate(const base::Context& ctx, const std::map<int64_t, std::string>& app_dirs = {});
  // Asks the operator to confirm the plugin list; "no" fails with 4038.
  void Hint(bool assume_yes);
  void Install(const base::Context& ctx);
  // Prepares the extension package and the hook configuration; `cb` may be empty.
  void HandleUpgradeExtension(const base::Context& ctx, const std::string& patch,
                              const std::string& remote_dir, const ExtensionCallback& cb);
  // Runs the hook script of `action` on the primary.
  void Exec(const base::Context& ctx, std::string_view action);

  void initWaitUpgradePlugin(const std::vector<std::string>& installed,
                             const std::map<std::string, std::string>& packages);
  plugin::InstallPluginOption getInstallPluginOption(const semver::Version& to) const;
  // The package to carry to the primary; empty: none.
  std::string deduceExtPath(const std::string& patch, const ExtensionCallback& cb);
  // `location`: "<address>:<dir>" on that data node, or a local directory.
  void initPluginHookConfig(const base::Context& ctx, const std::string& location, bool check);

  config::Config* cfg = nullptr;
};

// Writes a gzip tarball of `dir` beside it as "<base name>.tar.gz" and returns its path.
std::string PackUpgradeExtension(const std::string& dir);

// `cfg` must outlive the upgrader.
std::unique_ptr<PluginUpgrader> NewPluginUpgrader(const base::Context& ctx, config::Config* cfg,
                                                  const PluginUpgraderOption& opt);

}  // namespace zuvak::upgrade
