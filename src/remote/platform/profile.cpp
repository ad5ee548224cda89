/*
 * Turns YAML documents into OS profiles kept in one process-wide map, and matches a detected host
 * against that map to pick its package family and database package. Loading runs through
 * loadPlatforms, which hands each document to parseOS and files the result under OSProfileKey;
 * loadRequires has to run earlier, because parseOS copies the default requirement lists into the
 * profile on the spot. Loaders touch the static containers directly, while lookups go through
 * OSProfileRegistry or DefaultRequires, which run any deferred loading first. ToYaml writes the
 * same keys that DecodeProfile reads.
 */
#include "remote/platform/profile.h"

#include <algorithm>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/embed.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "remote/platform/codec.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "topology/metadata.h"
#include "topology/yaml/emit.h"
#include "topology/yaml/parse.h"

namespace zuvak::platform {
namespace {

using codec::Child;
using codec::ItemPath;
using codec::Items;
using codec::Text;
using i18n::T;

// What the loaders fill; lookups go through OSProfileRegistry.
std::map<std::string, OSProfile>& Registry() {
  static std::map<std::string, OSProfile> registry;
  return registry;
}

// The seq_ids claimed so far, by embedded and operator profiles alike. They must be cleared
// together with the registry, or a second load would refuse its own profiles as duplicates.
std::set<int64_t>& SeqIDs() {
  static std::set<int64_t> ids;
  return ids;
}

Requires& DefaultReq() {
  static Requires r;
  return r;
}

// `path` only serves error messages: the third entry of "required_tools" is reported as
// "required_tools[2]". A missing list gives an empty vector, which SetRequires later replaces with
// the defaults.
std::vector<Software> DecodeSoftwares(const yaml::Node* n, std::string_view path) {
  std::vector<Software> out;
  const auto& items = Items(n, path);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string p = ItemPath(path, i);
    const auto e = yaml::MappingEntries(items[i], p);
    out.push_back({Text(e, "name", p), Text(e, "version", p), codec::Int(e, "level", p),
                   Text(e, "pkg_name", p)});
  }
  return out;
}

// Missing keys are no error here; they leave empty text, 0 or no package family. Refusing an
// incomplete profile is left to Validate.
OSProfile DecodeProfile(std::string_view text) {
  const yaml::Node root = yaml::Parse(text);
  const auto e = yaml::MappingEntries(root, "");
  OSProfile p;
  p.SeqID = codec::Int(e, "seq_id", "");
  p.OSID = Text(e, "os_id", "");
  p.MajorVersion = Text(e, "major_version", "");
  p.Arch = Text(e, "arch", "");
  p.FullyTested = Text(e, "fully_tested", "");
  p.PrettyName = Text(e, "pretty_name", "");
  if (const yaml::Node* n = Child(e, "test_versions")) {
    p.TestVersions = yaml::DecodeTextList(*n, "test_versions");
  }
  if (const yaml::Node* n = Child(e, "available_vendor")) {
    p.AV = codec::DecodeAvailableVendor(*n, "available_vendor");
  }
  p.PkgManager = Text(e, "pkg_manager", "");
  p.RequiredSoftwares = DecodeSoftwares(Child(e, "required_softwares"), "required_softwares");
  p.RequiredTools = DecodeSoftwares(Child(e, "required_tools"), "required_tools");
  return p;
}

yaml::Node SoftwaresNode(const std::vector<Software>& list) {
  yaml::Node n = yaml::Node::Sequence();
  for (const auto& s : list) {
    yaml::Node item = yaml::Node::Mapping();
    item.Add("name", yaml::Node::Text(s.Name));
    item.Add("version", yaml::Node::Text(s.Version));
    item.Add("level", yaml::Node::Raw(std::to_string(s.Level)));
    item.Add("pkg_name", yaml::Node::Text(s.PkgName));
    n.Push(std::move(item));
  }
  return n;
}

// The key is built before the move takes the strings away. An equal key replaces the earlier
// profile, which lets an operator's file override an embedded one, provided its seq_id is still
// free.
void Register(OSProfile p) {
  const std::string key = OSProfileKey(p);
  Registry()[key] = std::move(p);
}

// The operator's profiles: one bad file is reported and the rest still load, so a dump into the
// same directory never hides registered profiles.
void LoadUserProfiles(const std::string& dir) {
  for (const auto& name : file::ListDir(dir)) {
    const std::string path = base::path::Join(dir, name);
    if (file::IsDir(path)) {
      LoadUserProfiles(path);
      continue;
    }
    if (name == "README.md") continue;
    std::string text;
    try {
      text = file::ReadRegularFile(path, file::kMaxConfigFileSize);
    } catch (const std::exception& e) {
      // The finished message goes through "%s" so that a percent sign in a path is not read as a
      // format directive.
      logger::Warnf("%s", base::Sprintf("read %s failed: %s", path, e.what()));
      continue;
    }
    // An unchanged dump of an embedded profile ends here: its seq_id is already claimed, so
    // parseOS throws and the copy is logged and skipped.
    try {
      Register(parseOS(text));
    } catch (const std::exception& e) {
      logger::Warnf("%s", base::Sprintf("parse os file %s failed: %s", path, e.what()));
    }
  }
}

base::Error NoSuitablePackage(const Distro& d) {
  return base::Error(base::Sprintf(
      "unable to determine which installation package is suitable for the current os (%s), "
      "please use '-p' to specify by yourself",
      base::Sprintf("%s-%s-%s on %s", d.Vendor, d.Arch, d.Version, d.CPUModel)));
}

}  // namespace

// An empty major_version must not get through: every version starts with the empty string, so
// GetOSProfile would match it on os_id and arch alone.
void OSProfile::Validate() const {
  const std::pair<const char*, const std::string*> keys[] = {{"os_id", &OSID},
                                                             {"major_version", &MajorVersion},
                                                             {"arch", &Arch},
                                                             {"pkg_manager", &PkgManager}};
  for (const auto& [key, value] : keys) {
    if (value->empty()) throw base::Error(base::Sprintf("the '%s' should not empty", key));
  }
}

// The two lists are judged separately: a profile with its own softwares but no tools keeps the
// former and takes the default tools. They are copies, so a later loadRequires does not reach
// profiles already parsed.
void OSProfile::SetRequires() {
  if (RequiredSoftwares.empty()) RequiredSoftwares = DefaultReq().Softwares;
  if (RequiredTools.empty()) RequiredTools = DefaultReq().Tools;
}

std::string OSProfile::ToYaml() const {
  yaml::Node root = yaml::Node::Mapping();
  root.Add("seq_id", yaml::Node::Raw(std::to_string(SeqID)));
  root.Add("os_id", yaml::Node::Text(OSID));
  root.Add("major_version", yaml::Node::Text(MajorVersion));
  root.Add("arch", yaml::Node::Text(Arch));
  root.Add("fully_tested", yaml::Node::Text(FullyTested));
  root.Add("pretty_name", yaml::Node::Text(PrettyName));
  yaml::Node tests = yaml::Node::Sequence();
  for (const auto& t : TestVersions) tests.Push(yaml::Node::Text(t));
  root.Add("test_versions", std::move(tests));
  if (AV) {
    yaml::Node vendor = yaml::Node::Mapping();
    vendor.Add("os", yaml::Node::Text(AV->OS));
    vendor.Add("arch", yaml::Node::Text(AV->Arch));
    vendor.Add("cpu", yaml::Node::Text(AV->CPU));
    yaml::Node pkgs = yaml::Node::Mapping();
    for (const auto& [name, pkg] : AV->Pkgs) {
      yaml::Node p = yaml::Node::Mapping();
      p.Add("url", yaml::Node::Text(pkg.URL));
      // Left out when unset, which DecodePackage reads back as the same empty value.
      if (!pkg.MD5.empty()) p.Add("md5", yaml::Node::Text(pkg.MD5));
      if (!pkg.ReleaseTime.IsZero()) {
        p.Add("time", yaml::Node::Text(pkg.ReleaseTime.Format(base::kDateTime)));
      }
      pkgs.Add(name, std::move(p));
    }
    vendor.Add("pkgs", std::move(pkgs));
    root.Add("available_vendor", std::move(vendor));
  } else {
    // Read back as no package family, as it was.
    root.Add("available_vendor", yaml::Node::Null());
  }
  root.Add("pkg_manager", yaml::Node::Text(PkgManager));
  root.Add("required_softwares", SoftwaresNode(RequiredSoftwares));
  root.Add("required_tools", SoftwaresNode(RequiredTools));
  return yaml::Emit(root);
}

std::string UserProfileDir() { return base::path::Join(metadata::GetProfilePath(), "os"); }

std::string MakeUserProfileDir() {
  const std::string dir = UserProfileDir();
  file::MkdirAll(dir, 0700);
  return dir;
}

// GetAvailableVendor builds the same text by hand, for example "centos-x86_64-7", so the order of
// the parts must change in both places.
std::string OSProfileKey(const OSProfile& p) {
  return base::Sprintf("%s-%s-%s", p.OSID, p.Arch, p.MajorVersion);
}

// May be called while loading is under way: the pending flag is already down and the lock is
// recursive, so the partly filled map comes back.
std::map<std::string, OSProfile>& OSProfileRegistry() {
  EnsureLoaded();
  return Registry();
}

const Requires& DefaultRequires() {
  EnsureLoaded();
  return DefaultReq();
}

OSProfile parseOS(std::string_view text) {
  OSProfile p = DecodeProfile(text);
  // A profile without a seq_id decodes as 0, so a second one like it is refused as a duplicate of
  // 0.
  if (!SeqIDs().insert(p.SeqID).second) {
    throw base::Error(base::Sprintf("seqID '%d' duplicated", p.SeqID));
  }
  // Must happen before the key is made: "amd64" becomes "x86_64", the spelling that lookups use.
  p.Arch = UniformArch(p.Arch);
  p.Validate();
  p.SetRequires();
  return p;
}

void loadRequires(std::string_view text) {
  const yaml::Node root = yaml::Parse(text);
  Requires r;
  if (!root.IsNull()) {
    const auto e = yaml::MappingEntries(root, "");
    r.Softwares = DecodeSoftwares(Child(e, "softwares"), "softwares");
    r.Tools = DecodeSoftwares(Child(e, "tools"), "tools");
  }
  // Assigned only after decoding succeeded, so a bad document leaves the previous defaults in
  // place.
  DefaultReq() = std::move(r);
}

void loadPlatforms(const std::string& user_dir) {
  Registry().clear();
  SeqIDs().clear();
  for (const auto& name : embed::List("profile/os")) {
    if (name == "README.md" || name == "requires.yaml") continue;
    const std::string path = "profile/os/" + name;
    std::string text;
    try {
      text = std::string(embed::Read(path));
    } catch (const std::exception& e) {
      logger::Warnf(T("read os file %s failed, err: %s"), name, e.what());
      continue;
    }
    try {
      Register(parseOS(text));
    } catch (const std::exception& e) {
      logger::Warnf(T("parse os file %s failed, err: %s"), name, e.what());
    }
  }
  // Operator files come after the embedded ones because the last profile registered under a key
  // wins.
  if (!user_dir.empty() && file::IsDir(user_dir)) {
    try {
      LoadUserProfiles(user_dir);
    } catch (const std::exception& e) {
      logger::Warnf("%s", e.what());
    }
  }
}

std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> Candidate(
    const std::string& arch) {
  std::vector<std::string> headings = {"ID", "OS", T("Installation package"),
                                       T("Deploy tested\n(OS Version)"),
                                       T("Fully compatibility tested\n(VyxDB Version)")};
  std::vector<const OSProfile*> profiles;
  for (const auto& [key, p] : OSProfileRegistry()) {
    if (arch.empty() || p.Arch == arch) profiles.push_back(&p);
  }
  // The map is ordered by key text, so the numeric seq_id order has to be made here.
  std::sort(profiles.begin(), profiles.end(),
            [](const OSProfile* a, const OSProfile* b) { return a->SeqID < b->SeqID; });
  std::vector<std::vector<std::string>> rows;
  for (const OSProfile* p : profiles) {
    std::string name = p->PrettyName.empty()
                           ? base::Sprintf("%s %s (%s)", p->OSID, p->MajorVersion, p->Arch)
                           : base::Sprintf("%s (%s)", p->PrettyName, p->Arch);
    rows.push_back({std::to_string(p->SeqID), name, p->AV ? p->AV->OS : "",
                    base::Join(p->TestVersions, "/"), p->FullyTested});
  }
  return {headings, rows};
}

// Returns the first profile in key order whose major version is a prefix of the host's, such as
// "7" for "7.9". The pointer leads into the registry and dangles once that is cleared; nullptr
// means no match.
const OSProfile* Distro::GetOSProfile() const {
  for (const auto& [key, p] : OSProfileRegistry()) {
    if (base::EqualFold(p.OSID, Vendor) && base::EqualFold(p.Arch, Arch) &&
        Version.starts_with(p.MajorVersion)) {
      return &p;
    }
  }
  return nullptr;
}

AvailableVendor Distro::GetAvailableVendor() const {
  const std::string arch = UniformArch(Arch);
  std::string major = base::Split(Version, ".")[0];
  std::string name = GetOSName();
  // A version such as "V7Update6" has no dot to split at, so the major part is set by hand.
  if (name == "neokylin" && Version.starts_with("V7")) major = "V7";
  // From minor version 1020 on, uos hosts use the openEuler 20 profile: 1050 on x86_64 looks up
  // "openEuler-x86_64-20".
  if (name == "uos" && !MinorVersion.empty()) {
    try {
      if (base::Atoi(MinorVersion) >= 1020) {
        name = "openEuler";
        major = "20";
      }
    } catch (const std::exception&) {
      // Not a number: the uos profile stands.
    }
  }
  auto it = OSProfileRegistry().find(base::Sprintf("%s-%s-%s", name, arch, major));
  if (it == OSProfileRegistry().end() || !it->second.AV) {
    throw NoSuitablePackage(*this);
  }
  // A copy, so that setting the CPU does not alter the shared registry entry.
  AvailableVendor v = *it->second.AV;
  v.CPU = CPUModel;
  return v;
}

// Goes from host to package family, then from family and CPU model to a catalogue entry. A covered
// host without an entry for this version gets the same refusal as an uncovered one.
Package Distro::GetInstallPkg(const std::string& version) const {
  std::string v = version.empty() ? kDefaultDBVersion : version;
  v = std::string(base::TrimPrefix(v, "v"));
  const AvailableVendor vendor = GetAvailableVendor();
  auto pkg = vendor.GetDBPackage(v);
  if (!pkg) {
    throw NoSuitablePackage(*this);
  }
  return *pkg;
}

// The deferred-loading flag is not raised again, so if loading has already run, lookups find
// nothing until a loader is called.
void ResetProfilesForTest() {
  Registry().clear();
  SeqIDs().clear();
  DefaultReq() = Requires{};
}

}  // namespace zuvak::platform
