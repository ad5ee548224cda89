// The three generations of plugin packages: how one plugin of each is put into an instance's
// application directory (file copies for 2.1.x and 3.0.x, `make install` from 3.1.0 on), the
// built-in 2.1.x table, the 3.0.x description file and the names a 3.1.0+ archive carries.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "plugin/records.h"

namespace zuvak::plugin {

// Every generation runs its commands as the database user and skips a plugin whose directory is
// missing below `src`.
class DB211Plugin : public Plugin {
 public:
  std::string Name;
  std::map<std::string, std::string> SpecialFileMap;  // file -> directory below the app dir

  DB211Plugin(std::string name, std::map<std::string, std::string> special)
      : Name(std::move(name)), SpecialFileMap(std::move(special)) {}
  void Deploy(const base::Context& ctx, clusterinfo::Instance& inst, const std::string& src,
              bool override) override;
  // The one command that copies and moves the plugin's files.
  std::string InstallCmd(const std::string& app_dir, const std::string& src, bool override) const;
};

class DB30xPlugin : public Plugin {
 public:
  std::string Name;                          // "name"
  std::map<std::string, std::string> Files;  // "files": file -> directory below the app dir

  void Deploy(const base::Context& ctx, clusterinfo::Instance& inst, const std::string& src,
              bool override) override;
  // The command that copies the listed files; empty without files.
  std::string InstallCmd(const std::string& app_dir, const std::string& src, bool override) const;
};

// The content of "plugins/desc.json" in a 3.0.x package.
struct DescJSON {
  std::string Version;               // "version"
  std::vector<DB30xPlugin> Plugins;  // "plugins"
};
// Throws the decoder's error.
DescJSON ParseDescJSON(const std::string& text);

class DB31xLaterPlugin : public Plugin {
 public:
  std::string Name;  // "name"

  explicit DB31xLaterPlugin(std::string name) : Name(std::move(name)) {}
  // `override` has no effect: the plugin's Makefile decides.
  void Deploy(const base::Context& ctx, clusterinfo::Instance& inst, const std::string& src,
              bool override) override;
  static std::string InstallScript(const std::string& plugin_dir);
};

// The built-in 2.1.x table, in its order.
const std::vector<DB211Plugin>& Builtin211Plugins();

// The directories of a single-plugin archive (at most two path segments deep) that hold a
// Makefile; a name found twice is listed twice.
std::vector<std::string> parse31xPluginNamesFromPkg(const std::string& archive);
// The plugin directories of an all-in-one package ("plugins/<name>/..."), in archive order, once.
std::vector<std::string> BundlePluginNames(const std::string& archive);

}  // namespace zuvak::plugin
