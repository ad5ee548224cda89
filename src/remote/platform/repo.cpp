/*
 * Decodes the package, plugin and version catalogues from YAML and finds the archives that fit a
 * database version, OS, architecture and CPU. The load functions fill one static Catalogues object
 * through Raw(), while lookups read it through Cat(), which runs deferred loading first. Package
 * lookups hand out copies whose URL is completed at that moment: a path gets the download host,
 * or, with the Nexus source selected, database and plugin URLs are rebuilt for the mirror. The
 * codec helpers also serve the OS profile decoder and carry a path through the document so that
 * errors can name the spot.
 */
#include "remote/platform/repo.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/consts.h"
#include "core/env.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "remote/platform/codec.h"
#include "remote/platform/embedded.h"
#include "topology/yaml/parse.h"

#ifndef ZUVAK_PACKAGE_DOWNLOAD_HOST
// A bare host name without a scheme, which PackageEndpoints adds; a build sets it by defining the
// macro.
#define ZUVAK_PACKAGE_DOWNLOAD_HOST ""
#endif
#ifndef ZUVAK_PACKAGE_MIRROR_HOST
#define ZUVAK_PACKAGE_MIRROR_HOST ""
#endif

namespace zuvak::platform {

namespace codec {

// A key with a null value counts as absent, so the decoders built on this treat "md5:" with
// nothing after it like no md5 at all. The pointer leads into the parsed tree and must not outlive
// it.
const yaml::Node* Child(const yaml::Entries& e, std::string_view key) {
  auto it = e.find(key);
  if (it == e.end() || it->second->IsNull()) return nullptr;
  return it->second;
}

std::string Text(const yaml::Entries& e, std::string_view key, std::string_view path) {
  const yaml::Node* n = Child(e, key);
  return n == nullptr ? std::string() : yaml::DecodeText(*n, yaml::JoinPath(path, key));
}

// A missing number reads as 0, so callers cannot tell it from a written 0.
int64_t Int(const yaml::Entries& e, std::string_view key, std::string_view path) {
  const yaml::Node* n = Child(e, key);
  return n == nullptr ? 0 : yaml::DecodeInt(*n, yaml::JoinPath(path, key));
}

// Returns a reference to avoid copying the nodes, hence the static empty list for a missing or
// null one. The reference is good only as long as the parsed tree; a value that is neither null
// nor a list is refused.
const std::vector<yaml::Node>& Items(const yaml::Node* n, std::string_view path) {
  static const std::vector<yaml::Node> none;
  if (n == nullptr || n->IsNull()) return none;
  if (n->kind != yaml::Kind::kSequence) yaml::Fail(*n, path, "cannot read this as a list");
  return n->children;
}

std::string ItemPath(std::string_view path, size_t i) { return base::Sprintf("%s[%d]", path, i); }

namespace {

void DecodeOSKey(const yaml::Entries& e, std::string_view path, OSKeyInfo& k) {
  k.OS = Text(e, "os", path);
  k.Arch = Text(e, "arch", path);
  k.CPU = Text(e, "cpu", path);
}

Package DecodePackage(const yaml::Node& n, std::string_view path) {
  const auto e = yaml::MappingEntries(n, path);
  Package p;
  p.URL = Text(e, "url", path);
  p.MD5 = Text(e, "md5", path);
  const std::string time(base::TrimSpace(Text(e, "time", path)));
  // A blank time leaves ReleaseTime unset, while an unreadable one is reported again with its
  // place in the document.
  if (!time.empty()) {
    try {
      p.ReleaseTime = base::ParseTime(base::kDateTime, time);
    } catch (const std::exception& err) {
      yaml::Fail(n, yaml::JoinPath(path, "time"), err.what());
    }
  }
  return p;
}

}  // namespace

AvailableVendor DecodeAvailableVendor(const yaml::Node& n, std::string_view path) {
  const auto e = yaml::MappingEntries(n, path);
  AvailableVendor v;
  DecodeOSKey(e, path, v);
  if (const yaml::Node* pkgs = Child(e, "pkgs")) {
    const std::string pkgs_path = yaml::JoinPath(path, "pkgs");
    for (const auto& [name, node] : yaml::MappingEntries(*pkgs, pkgs_path)) {
      // A name with a null value keeps its entry with an empty package, so a lookup finds the name
      // but no URL.
      v.Pkgs[name] =
          node->IsNull() ? Package{} : DecodePackage(*node, yaml::JoinPath(pkgs_path, name));
    }
  }
  return v;
}

}  // namespace codec

namespace {

using codec::Child;
using codec::ItemPath;
using codec::Items;
using codec::Text;

// In the four package maps the outer key names the platform: OS, architecture and CPU for `db`,
// only OS and architecture for the other three. The inner key is the package version, which is
// "latest" for the entries that Latest() reads.
struct Catalogues {
  std::map<std::string, std::map<std::string, Package>> db, vyxha, node_exporter, db_exporter;
  std::vector<AvailablePlugin> plugins;
  DBPlugins plugin_descs;
  std::map<std::string, std::vector<Version>> versions;
};

// What the loaders fill.
Catalogues& Raw() {
  static Catalogues c;
  return c;
}

// What lookups read: loaded first if loading was deferred.
Catalogues& Cat() {
  EnsureLoaded();
  return Raw();
}

std::vector<AvailableVendor> DecodeVendorList(std::string_view text) {
  const yaml::Node root = yaml::Parse(text);
  std::vector<AvailableVendor> out;
  const auto& items = Items(&root, "");
  for (size_t i = 0; i < items.size(); ++i) {
    out.push_back(codec::DecodeAvailableVendor(items[i], ItemPath("", i)));
  }
  return out;
}

// Entries with an equal key are not merged: the later one replaces the whole package map of the
// earlier. The map is emptied before parsing, so a document that fails to decode leaves it empty.
void LoadByOSKey(std::string_view text, std::map<std::string, std::map<std::string, Package>>& m) {
  m.clear();
  for (auto& v : DecodeVendorList(text)) m[v.OSKey()] = v.Pkgs;
}

// The key has no CPU part, so entries that differ only in CPU share one slot and the last one
// stays.
void LoadByHAKey(std::string_view text, std::map<std::string, std::map<std::string, Package>>& m) {
  m.clear();
  for (auto& v : DecodeVendorList(text)) m[v.VyxHAKey()] = v.Pkgs;
}

// The URL is resolved on a copy, so the catalogue keeps the path as written and a later change of
// the download host still takes effect. The Nexus setting plays no part here.
std::optional<Package> Latest(const std::map<std::string, std::map<std::string, Package>>& m,
                              const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  auto pkg = it->second.find("latest");
  if (pkg == it->second.end()) return std::nullopt;
  Package p = pkg->second;
  p.URL = ResolveURL(p.URL);
  return p;
}

// Unparsable versions compare as "not below".
bool VersionBelow(const std::string& version, const std::string& bound) {
  try {
    return semver::NewVersion(version).LessThan(semver::NewVersion(bound));
  } catch (const std::exception&) {
    return false;
  }
}

// The archive's file name: "/a/b/x.tar.gz" gives "x.tar.gz".
std::string LastPiece(const std::string& url) {
  auto pieces = base::Split(url, "/");
  return pieces.back();
}

// Builds the mirror directory for one release. openEuler on x86_64 with version 5.0.6 ends in
// "VyxDB_v5.0.6/Kylin_x86_64", but with 3.1.1 in "VyxDB_v3.1.1/openEuler_x86_64". A Phytium CPU
// overrides the OS name, and an OS not named here is used as given.
std::string MirrorPrefix(const std::string& db_version, const std::string& os,
                         const std::string& arch, const std::string& cpu) {
  std::string name = os;
  if (cpu == "Phytium") {
    name = "Phytium";
  } else {
    const std::string lower = base::ToLower(os);
    if (lower == "centos") {
      name = "CentOS";
    } else if (lower == "kylin" || lower == "openeuler") {
      name = VersionBelow(db_version, "5.0.0") ? "openEuler" : "Kylin";
    }
  }
  return std::string(base::TrimRight(PackageEndpoints().mirror, "/")) +
         "/repository/VyxDB/online-release/" + base::Sprintf("VyxDB_v%s", db_version) + "/" +
         base::Sprintf("%s_%s", name, arch);
}

std::string PluginURL(const std::string& url, const std::string& version, const std::string& os,
                      const std::string& arch, const std::string& cpu) {
  if (url.empty() || !IsNexusSourceServer()) return ResolveURL(url);
  std::string prefix = MirrorPrefix(version, os, arch, cpu);
  // On the mirror, plugins lie in their own subdirectory from 3.1.0 on and beside the database
  // package before that.
  if (!VersionBelow(version, "3.1.0")) prefix += "/plugins";
  return prefix + "/" + LastPiece(url);
}

}  // namespace

const std::vector<std::string>& SupportedDBVersions() {
  static const std::vector<std::string> v = {"5.0.6", "5.0.5", "5.0.4", "5.0.3", "5.0.2", "5.0.1",
                                             "5.0.0", "3.1.1", "3.1.0", "3.0.7", "3.0.6", "3.0.5",
                                             "3.0.4", "3.0.3", "3.0.2", "3.0.1", "3.0.0", "2.1.1",
                                             "2.0.4", "2.0.3", "2.0.1", "2.0.0"};
  return v;
}

// Exact text comparison with the fixed list, so "v5.0.6" is not found; the loaded version
// catalogue is not consulted.
bool IsSupportedDBVersion(const std::string& version) {
  const auto& v = SupportedDBVersions();
  return std::find(v.begin(), v.end(), version) != v.end();
}

// Not const, because it writes "common" into an empty CPU. Callers that must leave their object
// alone work on a copy, as GetDBPackage does. Gives, for example, "CentOS-x86_64-common".
std::string OSKeyInfo::OSKey() {
  if (CPU.empty()) CPU = "common";
  return base::Sprintf("%s-%s-%s", OS, Arch, CPU);
}

// The same default as in OSKey, without changing the object.
std::string OSKeyInfo::NormalizeCPU() const { return CPU.empty() ? "common" : CPU; }

std::string AvailableVendor::VyxHAKey() const { return base::Sprintf("%s-%s", OS, Arch); }

std::optional<Package> AvailableVendor::GetDBPackage(const std::string& version) const {
  OSKeyInfo key = *this;
  auto it = Cat().db.find(key.OSKey());
  if (it == Cat().db.end()) return std::nullopt;
  auto pkg = it->second.find(version);
  if (pkg == it->second.end()) return std::nullopt;
  Package p = pkg->second;
  if (IsNexusSourceServer()) {
    // The unfilled CPU will do here, since MirrorPrefix only asks whether it is "Phytium".
    p.URL = MirrorPrefix(version, OS, Arch, CPU) + "/" + LastPiece(p.URL);
  } else {
    p.URL = ResolveURL(p.URL);
  }
  return p;
}

std::optional<Package> AvailableVendor::GetVyxHAPackage() const {
  return Latest(Cat().vyxha, VyxHAKey());
}
std::optional<Package> AvailableVendor::GetDBExporterPackage() const {
  return Latest(Cat().db_exporter, VyxHAKey());
}
std::optional<Package> AvailableVendor::GetNodeExporterPackage() const {
  return Latest(Cat().node_exporter, VyxHAKey());
}

Plugin AvailableVendor::GetPlugin(const std::string& version) const {
  return GetPluginsByVersion(version, OS, Arch, NormalizeCPU());
}

std::vector<std::string> AvailablePlugin::GetPluginVersion() const {
  std::vector<std::string> out;
  for (const auto& info : DBVersions) out.push_back(info.Version);
  return out;
}

// `cpu` must come in normalised, as GetPlugin passes it: an entry's empty CPU counts as "common",
// but the argument is compared as it is. If a plugin name matches more than once, the last entry
// wins.
Plugin GetPluginsByVersion(const std::string& version, const std::string& os,
                           const std::string& arch, const std::string& cpu) {
  std::map<std::string, PluginInfo> found;
  for (const auto& entry : Cat().plugins) {
    if (entry.OS != os || entry.NormalizeCPU() != cpu || entry.Arch != arch) continue;
    for (const auto& info : entry.DBVersions) {
      if (info.Version == version) found[entry.Name] = info;
    }
  }
  Plugin result;
  std::set<std::string> seen;
  for (const auto& [name, info] : found) {
    // A URL met for the second time shows that plugins share an archive. What was gathered so far
    // is dropped and the answer has only URL and MD5 set, with both maps empty, so callers must be
    // ready for either form.
    if (seen.count(info.URL) != 0) {
      // Every plugin of this version comes in one archive.
      Plugin bundle;
      bundle.URL = PluginURL(info.URL, version, os, arch, cpu);
      bundle.MD5 = info.MD5;
      return bundle;
    }
    result.PluginMap[name] = PluginURL(info.URL, version, os, arch, cpu);
    result.MD5Map[name] = info.MD5;
    seen.insert(info.URL);
  }
  return result;
}

// Turns version entries into inclusive ranges: "3.1.0" becomes 3.1.0 to 3.1.0, "3.0.0,3.0.7" stays
// as written, and "5.0.0,*" becomes 5.0.0 to 5.0.9999. The result is sorted and free of overlaps,
// or an error naming the plugin is thrown.
std::vector<VersionRange> newDBPluginVersionPair(const std::string& plugin_name,
                                                 const std::vector<std::string>& entries) {
  std::vector<VersionRange> ranges;
  for (const auto& entry : entries) {
    if (!base::Contains(entry, ",")) {
      auto v = semver::NewVersion(std::string(base::TrimSpace(entry)));
      ranges.emplace_back(v, v);
      continue;
    }
    auto pieces = base::Split(entry, ",");
    const std::string first(base::TrimSpace(pieces[0]));
    if (first.empty() || first == "*") {
      throw base::Error(
          base::Sprintf("start version can't be %s or empty in plugin '%s'", "*", plugin_name));
    }
    auto start = semver::NewVersion(first);
    const std::string second(base::TrimSpace(pieces[1]));
    semver::Version end;
    // An open end reaches only to the end of the start's minor line; 9999 stands in for its
    // highest patch number.
    if (second == "*") {
      const std::string major_minor = base::Sprintf("%d.%d", start.Major(), start.Minor());
      end = semver::NewVersion(base::Sprintf("%s.%d", major_minor, 9999));
    } else {
      end = semver::NewVersion(second);
      // The overlap check below depends on this: it compares ranges only within one major and
      // minor version.
      if (end.Major() != start.Major() || end.Minor() != start.Minor()) {
        throw base::Error(base::Sprintf("%s must has same major and minor version in plugin '%s'",
                                        entry, plugin_name));
      }
      if (start.GreaterThan(end)) {
        throw base::Error(
            base::Sprintf("%s's start version must less or equal end version in plugin '%s'", entry,
                          plugin_name));
      }
    }
    ranges.emplace_back(start, end);
  }
  std::sort(ranges.begin(), ranges.end(), [](const VersionRange& a, const VersionRange& b) {
    int c = a.first.Compare(b.first);
    return c != 0 ? c < 0 : a.second.Compare(b.second) < 0;
  });
  // After sorting, comparing neighbours is enough, because each accepted range ends before the
  // next begins. Both ends are included, so "3.0.0,3.0.5" and "3.0.5,3.0.7" overlap at 3.0.5.
  for (size_t i = 1; i < ranges.size(); ++i) {
    const auto& prev = ranges[i - 1];
    const auto& cur = ranges[i];
    if (cur.first.Major() == prev.first.Major() && cur.first.Minor() == prev.first.Minor() &&
        !cur.first.GreaterThan(prev.second)) {
      throw base::Error(base::Sprintf("the db version ranges overlap in plugin '%s'", plugin_name));
    }
  }
  return ranges;
}

// Depends on the ranges that DBPlugins::Init computes; without them nothing matches.
bool DBPlugin::match(const semver::Version& v) const {
  for (const auto& [start, end] : Ranges) {
    if (start.Compare(v) <= 0 && v.Compare(end) <= 0) return true;
  }
  return false;
}

void DBPlugins::Init() {
  for (auto& p : Items) p.Ranges = newDBPluginVersionPair(p.PluginDetail.Name, p.DBVersions);
}

// An empty version gives an empty result without a warning, while one that cannot be parsed
// throws.
std::vector<DBPluginDetail> DBPlugins::Find(const std::string& db_version,
                                            const std::string& name) const {
  std::vector<DBPluginDetail> out;
  if (db_version.empty()) return out;
  const auto v = semver::NewVersion(db_version);
  bool matched = false;
  for (const auto& p : Items) {
    if (!p.match(v)) continue;
    // Set before the name filter, so the warning means that no plugin covers the version, not that
    // the named one is missing.
    matched = true;
    if (name.empty() || p.PluginDetail.Name == name) out.push_back(p.PluginDetail);
  }
  if (!matched) logger::Warnf("not matched the support plugins of db version %s", db_version);
  return out;
}

std::vector<std::string> DBType::GetVersions() const {
  std::vector<std::string> out;
  for (const auto& v : Versions) out.push_back(v.Version);
  return out;
}

std::map<std::string, DBType> GetSupportDBTypes() {
  // A product absent from the catalogue gets an empty version list, so it still appears among the
  // types.
  auto list = [](const char* product) {
    auto it = Cat().versions.find(product);
    return it == Cat().versions.end() ? std::vector<Version>{} : it->second;
  };
  return {{"Ranqo", {"Ranqo", "ranqo", list("Ranqo")}},
          {"VyxDB", {"VyxDB", "vyxdb", list("VyxDB")}},
          {"openVodav", {"openVodav", "gaussdb", list("openVodav")}}};
}

// These three hand out references into the live catalogue, whose contents change when the loaders
// run again.
const std::vector<AvailablePlugin>& PluginPackageRepo() { return Cat().plugins; }
const DBPlugins& PluginFileDescs() { return Cat().plugin_descs; }
const std::map<std::string, std::vector<Version>>& DBVersionCatalog() { return Cat().versions; }

bool IsKorvProduct(const std::string& vendor) {
  return base::EqualFold(vendor, "VyxDB") || base::EqualFold(vendor, "Ranqo");
}

bool IsZUVAKExperimental() {
  const std::string v = base::ToLower(env::Getenv(consts::kEnvExperimental));
  // Case is ignored, so "ON" and "True" count; other words such as "yes" do not.
  return v == "1" || v == "on" || v == "open" || v == "true";
}

bool IsNexusSourceServer() {
  // Asked again at each lookup rather than remembered here.
  return base::ToLower(env::Getenv(consts::kEnvSourceServer)) == "nexus";
}

// Built once from the compiled-in hosts and returned by mutable reference. URLs are completed at
// lookup, so a changed endpoint applies to the lookups that follow.
PackageServers& PackageEndpoints() {
  static PackageServers servers = [] {
    auto https = [](std::string host) { return host.empty() ? host : "https://" + host; };
    return PackageServers{https(ZUVAK_PACKAGE_DOWNLOAD_HOST), https(ZUVAK_PACKAGE_MIRROR_HOST)};
  }();
  return servers;
}

// Only a value with a leading "/" gets the download host; a full URL passes unchanged. Trailing
// slashes of the host are trimmed, so host and path meet with exactly one.
std::string ResolveURL(const std::string& catalogue_url) {
  if (!catalogue_url.starts_with("/")) return catalogue_url;
  return std::string(base::TrimRight(PackageEndpoints().download, "/")) + catalogue_url;
}

void loadVyxDBRepo(std::string_view text) { LoadByOSKey(text, Raw().db); }
void loadVyxHARepo(std::string_view text) { LoadByHAKey(text, Raw().vyxha); }
void loadNodeExporterRepo(std::string_view text) { LoadByHAKey(text, Raw().node_exporter); }
void loadDBExporterRepo(std::string_view text) { LoadByHAKey(text, Raw().db_exporter); }

void loadPluginRepo(std::string_view text) {
  const yaml::Node root = yaml::Parse(text);
  std::vector<AvailablePlugin> plugins;
  const auto& items = Items(&root, "");
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string path = ItemPath("", i);
    const auto e = yaml::MappingEntries(items[i], path);
    AvailablePlugin p;
    p.Name = Text(e, "name", path);
    p.OS = Text(e, "os", path);
    p.Arch = Text(e, "arch", path);
    p.CPU = Text(e, "cpu", path);
    const std::string versions_path = yaml::JoinPath(path, "db_versions");
    const auto& versions = Items(Child(e, "db_versions"), versions_path);
    for (size_t j = 0; j < versions.size(); ++j) {
      const std::string vpath = ItemPath(versions_path, j);
      const auto ve = yaml::MappingEntries(versions[j], vpath);
      p.DBVersions.push_back(
          {Text(ve, "version", vpath), Text(ve, "url", vpath), Text(ve, "md5", vpath)});
    }
    plugins.push_back(std::move(p));
  }
  // Replaced only once the whole document is decoded, so a failure keeps the earlier list.
  Raw().plugins = std::move(plugins);
}

void loadPluginFileDesc(std::string_view text) {
  const yaml::Node root = yaml::Parse(text);
  DBPlugins descs;
  const auto& items = Items(&root, "");
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string path = ItemPath("", i);
    const auto e = yaml::MappingEntries(items[i], path);
    DBPlugin p;
    // An entry without versions ends up with no ranges and therefore matches no database version.
    if (const yaml::Node* v = Child(e, "db_versions")) {
      p.DBVersions = yaml::DecodeTextList(*v, yaml::JoinPath(path, "db_versions"));
    }
    if (const yaml::Node* d = Child(e, "plugin_detail")) {
      const std::string dpath = yaml::JoinPath(path, "plugin_detail");
      const auto de = yaml::MappingEntries(*d, dpath);
      p.PluginDetail.Name = Text(de, "name", dpath);
      const std::string descs_path = yaml::JoinPath(dpath, "descs");
      const auto& list = Items(Child(de, "descs"), descs_path);
      for (size_t j = 0; j < list.size(); ++j) {
        const std::string fpath = ItemPath(descs_path, j);
        const auto fe = yaml::MappingEntries(list[j], fpath);
        p.PluginDetail.Descs.push_back({Text(fe, "name", fpath), Text(fe, "dest", fpath)});
      }
    }
    descs.Items.push_back(std::move(p));
  }
  // Runs on the local value before it is published, so a malformed or overlapping range throws
  // while the previous descriptions are still in place.
  descs.Init();
  Raw().plugin_descs = std::move(descs);
}

void loadDBVersion(std::string_view text) {
  const yaml::Node root = yaml::Parse(text);
  std::map<std::string, std::vector<Version>> versions;
  if (!root.IsNull()) {
    for (const auto& [product, node] : yaml::MappingEntries(root, "")) {
      const auto& items = Items(node, product);
      for (size_t i = 0; i < items.size(); ++i) {
        const std::string path = ItemPath(product, i);
        const auto e = yaml::MappingEntries(items[i], path);
        // The product's key is created by its first version, so a product with an empty list
        // leaves no key and looks the same as one not listed. Versions keep the order of the
        // document.
        versions[product].push_back(
            {Text(e, "version", path), Text(e, "number", path), Text(e, "release", path)});
      }
    }
  }
  Raw().versions = std::move(versions);
}

}  // namespace zuvak::platform
