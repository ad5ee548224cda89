// The catalogues the program carries: where the packages of every database version, of the HA
// daemon, the exporters and the plugins lie per platform, which files each plugin brings and for
// which database versions, and which versions each product has. Filled once at start-up.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "core/semver.h"

namespace zuvak::platform {

// The database version install and download use when none is given.
inline constexpr char kDefaultDBVersion[] = "5.0.6";

// The database versions the tool installs, newest first (download, rec-guc and install accept
// exactly these).
const std::vector<std::string>& SupportedDBVersions();
bool IsSupportedDBVersion(const std::string& version);

struct OSKeyInfo {
  std::string OS;
  std::string Arch;
  std::string CPU;  // empty means "common"

  // "os-arch-cpu"; an empty CPU is first set to "common".
  std::string OSKey();
  std::string NormalizeCPU() const;
};

struct Package {
  std::string URL;
  std::string MD5;
  base::Time ReleaseTime;
};

struct Plugin;

struct AvailableVendor : OSKeyInfo {
  std::map<std::string, Package> Pkgs;

  std::string VyxHAKey() const;
  // The database package of `version` on this platform; its address is rewritten for the
  // package mirror while that is selected.
  std::optional<Package> GetDBPackage(const std::string& version) const;
  std::optional<Package> GetVyxHAPackage() const;
  std::optional<Package> GetDBExporterPackage() const;
  std::optional<Package> GetNodeExporterPackage() const;
  Plugin GetPlugin(const std::string& version) const;
};

struct PluginInfo {
  std::string Version;
  std::string URL;
  std::string MD5;
};

struct AvailablePlugin : OSKeyInfo {
  std::string Name;
  std::vector<PluginInfo> DBVersions;

  std::vector<std::string> GetPluginVersion() const;
};

// A plugin lookup: one bundle for every plugin (URL, MD5) or one archive per plugin.
struct Plugin {
  std::string URL;
  std::string MD5;
  std::map<std::string, std::string> PluginMap;
  // The catalogue md5 of each archive in PluginMap ("" where the catalogue has none).
  std::map<std::string, std::string> MD5Map;
};

struct DBPluginDesc {
  std::string Name;
  std::string Dest;
};

struct DBPluginDetail {
  std::string Name;
  std::vector<DBPluginDesc> Descs;
};

using VersionRange = std::pair<semver::Version, semver::Version>;

struct DBPlugin {
  std::vector<std::string> DBVersions;
  DBPluginDetail PluginDetail;
  std::vector<VersionRange> Ranges;  // parsed by Init

  bool match(const semver::Version& v) const;
};

class DBPlugins {
 public:
  std::vector<DBPlugin> Items;

  // Parses every plugin's ranges; throws the first bad one.
  void Init();
  // The plugins supporting `db_version` (only `name`, when given), in catalogue order; an
  // unparsable version throws.
  std::vector<DBPluginDetail> Find(const std::string& db_version, const std::string& name) const;
};

// The closed ranges of a plugin's `db_versions` entries ("3.0.5,*" ends at 3.0.9999). Throws on a
// bad entry or overlapping ranges.
std::vector<VersionRange> newDBPluginVersionPair(const std::string& plugin_name,
                                                 const std::vector<std::string>& entries);

struct Version {
  std::string Version;
  std::string Number;
  std::string Release;
};

struct DBType {
  std::string ProductName;
  std::string BinaryName;
  std::vector<platform::Version> Versions;

  std::vector<std::string> GetVersions() const;
};

// Ranqo, VyxDB and openVodav with their versions, built on each call.
std::map<std::string, DBType> GetSupportDBTypes();

const std::vector<AvailablePlugin>& PluginPackageRepo();
const DBPlugins& PluginFileDescs();
const std::map<std::string, std::vector<Version>>& DBVersionCatalog();

// Plugin archives of one database version on one platform (cpu "" counts as "common").
Plugin GetPluginsByVersion(const std::string& version, const std::string& os,
                           const std::string& arch, const std::string& cpu);

bool IsKorvProduct(const std::string& vendor);
// ZUVAK_EXPERIMENTAL, lower-cased, is "1", "on", "open" or "true".
bool IsZUVAKExperimental();
// ZUVAK_SOURCE_SERVER, lower-cased, is "nexus": packages come from the internal mirror.
bool IsNexusSourceServer();

// Scheme and address of the package servers ("https://host[:port]"), set by the build
// (ZUVAK_PACKAGE_*_HOST) and replaced by tests. Catalogue addresses are paths below `download`.
struct PackageServers {
  std::string download;  // public download endpoint
  std::string mirror;    // internal mirror, HTTPS
};
PackageServers& PackageEndpoints();
// A catalogue path below the download endpoint as a full address; other texts unchanged.
std::string ResolveURL(const std::string& catalogue_url);

// Loaders of the catalogue texts (LoadEmbededFiles feeds them the embedded files).
void loadVyxDBRepo(std::string_view text);
void loadVyxHARepo(std::string_view text);
void loadNodeExporterRepo(std::string_view text);
void loadDBExporterRepo(std::string_view text);
void loadPluginRepo(std::string_view text);
void loadPluginFileDesc(std::string_view text);
void loadDBVersion(std::string_view text);

}  // namespace zuvak::platform
