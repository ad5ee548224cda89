/*
 * Finds out which plugins are on offer and installs them on an instance's host. The Installer's
 * getters build tables from plugin name to plugin object: from the built-in list, from the
 * package's desc.json, or from names the caller brings. A plugin's Deploy then checks that its
 * directory lies under `src` on the host and runs either a chain of copy commands or `make
 * install`. The files must be on the host by then, since nothing here sends them. A missing
 * directory is logged and skipped, not thrown.
 */
#include "plugin/generations.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/instance.h"
#include "core/archive.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"

namespace zuvak::plugin {

using i18n::T;
using util::ShellQuote;

namespace {

// The same for cp and mv: -f replaces a file that is already there, -n leaves it alone.
const char* CopyFlag(bool override) { return override ? "-f" : "-n"; }

std::string AppDir(const clusterinfo::Instance& inst) { return inst.DBServer->AppDir; }

// Both branches echo, so a missing directory is an answer and not a failed command.
constexpr char kTestDirIf[] = "if test -d %s; then echo 1; else echo 0; fi";

// Whether the plugin's directory is on the host; `test_form`, filled with it, prints 1 or 0.
bool SourceDirPresent(const base::Context& ctx, clusterinfo::Instance& inst, const char* test_form,
                      const std::string& dir) {
  // Only an exact "0" means missing; any other output counts as present.
  return inst.ExecMixin->UserExecute(ctx, base::Sprintf(test_form, ShellQuote(dir))).Stdout != "0";
}

}  // namespace

// The map of an entry names files that do not stay in the extension directory, each with its
// target directory relative to the app directory.
const std::vector<DB211Plugin>& Builtin211Plugins() {
  static const std::vector<DB211Plugin> table = {
      {"dblink", {}},
      {"wal2json", {}},
      {"pg_repack", {{"pg_repack", "bin"}}},
      {"pg_trgm", {}},
      {"orafce", {}},
      {"pg_bulkload",
       {{"pg_bulkload", "bin"},
        {"postgresql", "bin"},
        {"pg_timestamp.sql", "share/postgresql/contrib"},
        {"uninstall_pg_timestamp.sql", "share/postgresql/contrib"}}},
      {"pg_prewarm", {}},
  };
  return table;
}

// Builds one chain whose later steps need the first: everything is copied into the extension
// directory, then the libraries and the special files are moved on from there. `&&` stops it at
// the first failure. For pg_repack under /app, the last step moves
// /app/share/postgresql/extension/pg_repack to /app/bin.
std::string DB211Plugin::InstallCmd(const std::string& app_dir, const std::string& src,
                                    bool override) const {
  const char* f = CopyFlag(override);
  const std::string dir = ShellQuote(base::path::Join(src, Name));
  const std::string ext = ShellQuote(base::path::Join(app_dir, "share/postgresql/extension"));
  const std::string lib = ShellQuote(base::path::Join(app_dir, "lib/postgresql"));
  // The globs stay outside the quotes: the shell expands them on the host.
  std::string cmd =
      base::Sprintf("mkdir -m 700 -p %[3]s && cp %[1]s -r %[2]s/* %[3]s", f, dir, ext);
  // Takes the libraries from the extension directory, where the copy has just put them. With no
  // .so file there the mv fails, and the chain with it.
  cmd += base::Sprintf(" && mkdir -m 700 -p %[3]s && mv %[1]s %[2]s/*.so %[3]s", f, ext, lib);
  for (const auto& [file, target] : SpecialFileMap) {
    cmd += base::Sprintf(" && mkdir -m 700 -p %[4]s && mv %[1]s %[2]s/%[3]s %[4]s", f, ext,
                         ShellQuote(file), ShellQuote(base::path::Join(app_dir, target)));
  }
  return cmd;
}

void DB211Plugin::Deploy(const base::Context& ctx, clusterinfo::Instance& inst,
                         const std::string& src, bool override) {
  auto lg = inst.L();
  lg->Infof(T("installing plugin [%s] ..."), Name);
  if (!SourceDirPresent(ctx, inst, kTestDirIf, base::path::Join(src, Name))) {
    lg->Warnf(T("not found plugin [%s] source dir, skip"), Name);
    return;
  }
  inst.ExecMixin->UserExecute(ctx, InstallCmd(AppDir(inst), src, override));
  lg->Infof(T("plugin [%s] installed successfully"), Name);
}

// Copies straight from the package to each target, without a stop in the extension directory. With
// src /s, plugin p and an entry "a.so" for "lib/postgresql" under /app, /s/p/a.so goes to
// /app/lib/postgresql/a.so.
std::string DB30xPlugin::InstallCmd(const std::string& app_dir, const std::string& src,
                                    bool override) const {
  std::vector<std::string> lines;
  for (const auto& [file, target] : Files) {
    const std::string d = base::path::Join(app_dir, target);
    lines.push_back(base::Sprintf("mkdir -m 700 -p %s && cp -r %s %s %s", ShellQuote(d),
                                  CopyFlag(override), ShellQuote(base::path::Join(src, Name, file)),
                                  ShellQuote(base::path::Join(d, file))));
  }
  return base::Join(lines, " && ");
}

void DB30xPlugin::Deploy(const base::Context& ctx, clusterinfo::Instance& inst,
                         const std::string& src, bool override) {
  auto lg = inst.L();
  lg->Infof(T("installing plugin [%s] ..."), Name);
  if (!SourceDirPresent(ctx, inst, "test -d %s && echo 1 || echo 0", base::path::Join(src, Name))) {
    lg->Warnf(T("not found plugin [%s] source dir, skip"), Name);
    return;
  }
  // Without files InstallCmd returns an empty string, so this returns before an empty command is
  // sent.
  if (Files.empty()) {
    lg->Warnf(T("no file to be installed for plugin [%s]"), Name);
    return;
  }
  inst.ExecMixin->UserExecute(ctx, InstallCmd(AppDir(inst), src, override));
  lg->Infof(T("plugin [%s] installed successfully"), Name);
}

// Missing fields are accepted and stay empty, and a null "plugins" or "files" counts as missing.
// Broken JSON or a value of the wrong type throws, and Get30xPlugins adds the context.
DescJSON ParseDescJSON(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  DescJSON desc;
  if (j.contains("version")) desc.Version = j.at("version").get<std::string>();
  if (j.contains("plugins") && !j.at("plugins").is_null()) {
    for (const auto& p : j.at("plugins")) {
      DB30xPlugin plugin;
      if (p.contains("name")) plugin.Name = p.at("name").get<std::string>();
      if (p.contains("files") && !p.at("files").is_null()) {
        plugin.Files = p.at("files").get<std::map<std::string, std::string>>();
      }
      desc.Plugins.push_back(std::move(plugin));
    }
  }
  return desc;
}

// The tilde stays outside the quotes so that the host's shell expands it. The environment is
// loaded first, so make runs with it. Deploy compares the output with "no-makefile", so the two
// must change together.
std::string DB31xLaterPlugin::InstallScript(const std::string& plugin_dir) {
  return base::Sprintf(
      "\nsource %[1]s;\nif [ -f %[2]s/Makefile ];\nthen \n  cd %[2]s;make install;\nelse \n  echo "
      "\"no-makefile\";\nfi;\n",
      "~/.zuvak_vyxdb_env", ShellQuote(plugin_dir));
}

// The unnamed flag is `override`. It has no effect here: what gets replaced is up to the plugin's
// own Makefile.
void DB31xLaterPlugin::Deploy(const base::Context& ctx, clusterinfo::Instance& inst,
                              const std::string& src, bool) {
  auto lg = inst.L();
  lg->Infof(T("installing plugin [%s] ..."), Name);
  const std::string dir = base::path::Join(src, Name);
  if (!SourceDirPresent(ctx, inst, kTestDirIf, dir)) {
    lg->Errorf("not found plugin [%s] source dir, skip", Name);
    return;
  }
  const auto out = inst.ExecMixin->UserExecAsScript(ctx, InstallScript(dir));
  if (out.Stdout == "no-makefile") {
    lg->Errorf(T("not found Makefile in plugin [%s] dir, skip"), Name);
    return;
  }
  lg->Infof(T("plugin [%s] installed successfully"), Name);
}

std::vector<std::string> parse31xPluginNamesFromPkg(const std::string& archive) {
  std::vector<std::string> names;
  for (const std::string& entry : util::ListArchive(archive, 2)) {
    if (!base::Contains(entry, "Makefile")) continue;
    const std::string dir = base::path::Dir(entry);
    // "dblink/Makefile" gives "dblink"; a Makefile at the top of the archive belongs to no plugin
    // and is dropped.
    if (dir.empty() || dir == "." || dir == "/") continue;
    names.push_back(dir);
  }
  return names;
}

// "./plugins/dblink/x.so" and "plugins/dblink/y.sql" give "dblink" once, in the order first met.
// "plugins/desc.json" has no further slash, so it is a plain file and no plugin.
std::vector<std::string> BundlePluginNames(const std::string& archive) {
  std::vector<std::string> names;
  for (const std::string& entry : util::ListArchive(archive)) {
    std::string_view rest = entry;
    if (rest.starts_with("./")) rest.remove_prefix(2);
    if (!rest.starts_with("plugins/")) continue;
    rest.remove_prefix(std::string_view("plugins/").size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    const std::string name(rest.substr(0, slash));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Empty `names` means the whole list; a name that is not in it is left out without an error. The
// table gets copies, so changing one does not touch the built-in list.
PluginTable Installer::Get211Plugins(const std::vector<std::string>& names) const {
  PluginTable table;
  for (const DB211Plugin& p : Builtin211Plugins()) {
    if (!names.empty() && std::find(names.begin(), names.end(), p.Name) == names.end()) continue;
    table[p.Name] = std::make_shared<DB211Plugin>(p);
  }
  return table;
}

// Only desc.json is unpacked, into a temporary directory that `remove` deletes on a throw as well.
// Empty `names` means every plugin described.
PluginTable Installer::Get30xPlugins(const std::vector<std::string>& names) const {
  const std::string tmp = file::TempDir();
  file::RemoveOnExit remove(tmp);
  util::Untar(localPkgPath, tmp, {"plugins/desc.json"});
  const std::string desc_path = base::path::Join(tmp, "plugins/desc.json");
  if (!file::IsExist(desc_path)) throw base::Error("not found desc.json in plugin package");
  std::string text;
  try {
    text = file::ReadContent(desc_path);
  } catch (...) {
    // Wrap throws again with this text in front, so an unread file never reaches the parser as an
    // empty string.
    base::Wrap("read desc.json");
  }
  DescJSON desc;
  try {
    desc = ParseDescJSON(text);
  } catch (...) {
    base::Wrap("unmarshal desc.json");
  }
  // Without a VersionCfg the database version is empty and differs from any version the package
  // states. The comparison is by text, so "3.0" and "3.0.0" do not match.
  const std::string db_version = VersionCfg ? VersionCfg->Version : std::string();
  if (desc.Version != db_version) {
    if (!Opt.SkipCheckVersion) {
      throw base::Error(
          base::Sprintf("version mismatch: db=%s, plugin=%s", db_version, desc.Version));
    }
    lg->Warnf(T("db version(%s) and plugin version(%s) mismatch, ignore"), db_version,
              desc.Version);
  }
  PluginTable table;
  for (const DB30xPlugin& p : desc.Plugins) {
    if (!names.empty() && std::find(names.begin(), names.end(), p.Name) == names.end()) continue;
    // Keyed by name: if desc.json lists a name twice, the later entry stays.
    table[p.Name] = std::make_shared<DB30xPlugin>(p);
  }
  return table;
}

// There is no list to choose from here, so empty `names` gives an empty table and not every
// plugin. Whether a name exists shows only in Deploy.
PluginTable Installer::Get31xLaterPlugins(const std::vector<std::string>& names) const {
  PluginTable table;
  for (const std::string& name : names) table[name] = std::make_shared<DB31xLaterPlugin>(name);
  return table;
}

}  // namespace zuvak::plugin
