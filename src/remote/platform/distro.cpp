/*
 * Works out which Linux distribution a host runs by sending it shell commands and parsing their
 * output into a Distro. GetDistro is the cached entry: on a miss it calls retrieveDistro, which
 * reads os-release first because the vendor found there steers the later steps. The result is kept
 * per host in a process-wide map guarded by a mutex. The Distro queries then work on the stored
 * fields alone, apart from the package manager lookup, which may also consult the OS profile
 * registry.
 */
#include "remote/platform/distro.h"

#include <re2/re2.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "remote/executor/executor.h"
#include "remote/platform/profile.h"

namespace zuvak::platform {
namespace {

using i18n::T;

// Compared without regard to case, but GetOSName returns the spelling listed here when the match
// comes from ID_LIKE.
const std::vector<std::string> kKnownOS = {
    "suse",   "opensuse", "sles", "rhel", "centos", "euleros", "kylin", "openEuler", "Asianux",
    "debian", "ubuntu",   "UOS",  "uos",  "fedora", "ol",      "rocky", "neokylin",  "fusionos"};
const std::vector<std::string> kRHELSeries = {"rhel",    "centos",    "kylin",   "Asianux",
                                              "euleros", "openEuler", "fedora",  "ol",
                                              "rocky",   "neokylin",  "fusionos"};
const std::vector<std::string> kDebianSeries = {"debian", "ubuntu"};
const std::vector<std::string> kSuseSeries = {"suse", "sles", "opensuse"};

const char kOSReleaseCmd[] = "if [ -f /etc/os-release ]; then cat /etc/os-release; fi";
// Prints bare values in file order, without their keys, so DetectUOSEdition depends on the edition
// coming before the minor version.
const char kUOSEditionCmd[] =
    "if [ -f /etc/os-version ]; then sed -nr 's/(EditionName|MinorVersion)=(.*)/\\2/p' "
    "/etc/os-version; fi";
const char kPkgManagerCmd[] =
    "for item in %s;do if command -v $item >/dev/null 2>&1; then echo $item; break; fi; done";
const char kCPUModelCmd[] =
    "cat /proc/cpuinfo | grep -E \"model name|vendor_id\" | awk -F':' '{print $2}' | sort | uniq";
// Prints the file's name, then its content, and stops after the first file that is not a symbolic
// link. retrieveDistro relies on the name being the first line.
const char kReleaseFileCmd[] =
    "\nfor v in $(ls /etc/|grep -E '*[-_](release|version)$'|grep -v 'os-release');do \n"
    "[ -L /etc/$v ] && continue;\n"
    "echo $v;\n"
    "cat /etc/$v;break;done";

std::mutex g_cache_mu;
std::map<std::string, std::shared_ptr<Distro>>& Cache() {
  static std::map<std::string, std::shared_ptr<Distro>> cache;
  return cache;
}

// The value of a KEY=VALUE line: the second "=" field without surrounding double quotes.
std::string LineValue(const std::string& line) {
  auto fields = base::Split(line, "=");
  return std::string(base::Trim(fields.size() > 1 ? fields[1] : "", "\""));
}

// The prefixes include the equals sign and must start the line, so ID= matches neither ID_LIKE=
// nor VERSION_ID=. The code name is the first parenthesised text: VERSION="7 (Core)" gives Core.
void ParseOSRelease(const std::string& text, Distro& d) {
  static const RE2 code_name(R"(\((.*?)\))");
  for (const auto& line : base::Split(text, "\n")) {
    if (line.starts_with("ID=")) {
      d.Vendor = LineValue(line);
    } else if (line.starts_with("ID_LIKE=")) {
      d.IDLikes = base::Split(LineValue(line), " ");
    } else if (line.starts_with("VERSION_ID=")) {
      d.Version = LineValue(line);
    } else if (line.starts_with("VERSION=")) {
      std::string name;
      if (RE2::PartialMatch(line, code_name, &name)) d.CodeName = name;
    } else if (line.starts_with("PRETTY_NAME=")) {
      d.PrettyName = LineValue(line);
    }
  }
}

void DetectUOSEdition(const base::Context& ctx, executor::Executor& exec, Distro& d) {
  std::string out;
  // The edition only refines what os-release said, so a failure here is logged and the vendor
  // stays as it was.
  try {
    out = exec.ExecCommand(ctx, kUOSEditionCmd).Stdout;
  } catch (const std::exception& e) {
    logger::Warnf(T("uos distro: get edition name error: %s"), e.what());
    return;
  }
  if (out.empty()) return;
  auto lines = base::Split(out, "\n");
  // Exactly two lines are accepted, which needs Stdout without a trailing newline: a final newline
  // would add an empty third element.
  if (lines.size() != 2) {
    logger::Warnf(T("invalid uos edition and version: %s"), lines);
    return;
  }
  logger::Debugf("uos edition: %s, minor version: %s", lines[0], lines[1]);
  d.MinorVersion = lines[1];
  // The two spellings differ only in case, so LowerName treats them alike, while exact comparisons
  // such as SimilarTo and the profile lookup keep them apart. Other edition letters leave the
  // vendor alone.
  if (lines[0] == "d" || lines[0] == "e") {
    d.Vendor = "UOS";
  } else if (lines[0] == "a" || lines[0] == "c") {
    d.Vendor = "uos";
  }
}

// Returns the last of the first `group` captures, or an empty string without a match. The
// expression needs at least that many groups. The pointers refer into the vectors, which therefore
// must not be resized after the loop.
std::string FirstGroup(const std::string& text, const RE2& re, int group) {
  std::vector<std::string> groups(group);
  std::vector<RE2::Arg> args(group);
  std::vector<RE2::Arg*> ptrs(group);
  for (int i = 0; i < group; ++i) {
    args[i] = &groups[i];
    ptrs[i] = &args[i];
  }
  if (!RE2::PartialMatchN(text, re, ptrs.data(), group)) return {};
  return groups[group - 1];
}

// The release rules, by exact vendor; a non-matching expression leaves Release unchanged.
void ApplyRelease(const std::string& release_text, Distro& d) {
  static const RE2 number(R"([( ]([\d.]+))");
  // The optional word takes the first group, hence group 2 below: "CentOS Linux release 7.9.2009
  // (Core)" gives 7.9.2009. The space after the number is required.
  static const RE2 centos(R"(^CentOS( Linux)? release ([\d.]+) )");
  static const RE2 openeuler(R"(^openEuler release ([\d.]+) )");
  const std::string text(base::TrimSpace(release_text));
  auto set = [&](const std::string& found) {
    if (!found.empty()) d.Release = found;
  };
  if (d.Vendor == "rhel") {
    if (!text.empty()) set(FirstGroup(text, number, 1));
    // PRETTY_NAME is the fallback when the release file gave no number.
    if (d.Release.empty()) set(FirstGroup(d.PrettyName, number, 1));
  } else if (d.Vendor == "centos") {
    if (!text.empty()) set(FirstGroup(text, centos, 2));
  } else if (d.Vendor == "openEuler") {
    if (!text.empty()) set(FirstGroup(text, openeuler, 1));
  } else if (d.Vendor == "debian") {
    d.Release = text;
  } else if (d.Vendor == "ubuntu") {
    set(FirstGroup(d.PrettyName, number, 1));
  } else if (d.Vendor == "sles" || d.Vendor == "suse" || d.Vendor == "opensuse") {
    std::string major, patch;
    // SUSE keeps the parts on separate lines: "VERSION = 12" and "PATCHLEVEL = 5" become 12.5.
    for (const auto& line : base::Split(release_text, "\n")) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value(base::TrimSpace(line.substr(eq + 1)));
      if (base::Contains(line, "VERSION")) major = value;
      if (base::Contains(line, "PATCHLEVEL")) patch = value;
    }
    d.Release = base::Sprintf("%s.%s", major, patch);
  }
}

bool AnyEqualFold(const std::string& s, const std::vector<std::string>& list) {
  for (const auto& item : list) {
    if (base::EqualFold(s, item)) return true;
  }
  return false;
}

}  // namespace

// Other code here compares against these exact names, for example RequiredInstructionSet with
// x86_64. An architecture outside the two pairs passes through unchanged.
std::string UniformArch(const std::string& arch) {
  if (arch == "amd64" || arch == "x86_64") return "x86_64";
  if (arch == "aarch64" || arch == "arm64") return "arm64";
  return arch;
}

// One matching piece on one line is enough: "Phytium,FT-2000+/64" yields Phytium. The FT- prefix
// is case-sensitive and must start a trimmed piece; empty text gives common.
std::string UniformCPU(const std::string& text) {
  for (const auto& line : base::Split(text, "\n")) {
    for (const auto& piece : base::Split(line, ",")) {
      const std::string p(base::TrimSpace(piece));
      if (base::Contains(base::ToLower(p), "phytium") || p.starts_with("FT-")) return "Phytium";
    }
  }
  return "common";
}

// The values are the two names UniformCPU can return, so both must change together.
const std::map<std::string, std::string>& CPUAliasMap() {
  static const std::map<std::string, std::string> m = {
      {"Kunpeng-ARM64", "common"}, {"Phythium-ARM64", "Phytium"}, {"Hygon-x64", "common"},
      {"Intel-x64", "common"},     {"AMD-x64", "common"},         {"zhaoxin-x64", "common"},
      {"Cortex-ARM64", "Phytium"}};
  return m;
}

nlohmann::ordered_json ToJSON(const Distro& d) {
  nlohmann::ordered_json j;
  j["cpu_bit"] = d.CPUBit;
  j["arch"] = d.Arch;
  j["vendor"] = d.Vendor;
  // An empty list is written as null, not as [].
  j["id_likes"] =
      d.IDLikes.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(d.IDLikes);
  j["pretty_name"] = d.PrettyName;
  j["version"] = d.Version;
  j["minor_version"] = d.MinorVersion;
  j["release"] = d.Release;
  j["code_name"] = d.CodeName;
  j["cpu_model"] = d.CPUModel;
  j["package_manger"] = d.PackageManger;
  return j;
}

std::string Distro::String() const { return ToJSON(*this).dump(); }

// Version is compared as a whole string, so 7 and 7.9 are not similar; Release and MinorVersion
// play no part.
bool Distro::SimilarTo(const Distro& o) const {
  return CPUBit == o.CPUBit && Arch == o.Arch && Vendor == o.Vendor && CPUModel == o.CPUModel &&
         Version == o.Version;
}

bool Distro::Is(const std::string& name) const { return base::EqualFold(Vendor, name); }
std::string Distro::LowerName() const { return base::ToLower(Vendor); }
std::string Distro::UpperName() const { return base::ToUpper(Vendor); }

// Vendor wins over ID_LIKE, whose entries are tried in the host's order: an unlisted vendor with
// "rhel centos fedora" gives rhel.
std::string Distro::GetOSName() const {
  if (AnyEqualFold(Vendor, kKnownOS)) return Vendor;
  for (const auto& like : IDLikes) {
    for (const auto& known : kKnownOS) {
      if (base::EqualFold(like, known)) return known;
    }
  }
  return "";
}

bool Distro::IsThatOS(const std::vector<std::string>& list) const {
  if (AnyEqualFold(Vendor, list)) return true;
  for (const auto& like : IDLikes) {
    if (AnyEqualFold(like, list)) return true;
  }
  return false;
}

// UOS is absent from the series lists, so its package manager decides the family; without one, the
// ID_LIKE entries can still match.
bool Distro::IsRHELSeries() const {
  if (LowerName() == "uos" && !PackageManger.empty()) {
    return PackageManger == "yum" || PackageManger == "rpm";
  }
  return IsThatOS(kRHELSeries);
}

bool Distro::IsDebianSeries() const {
  if (LowerName() == "uos" && !PackageManger.empty()) {
    return PackageManger == "apt" || PackageManger == "dpkg";
  }
  return IsThatOS(kDebianSeries);
}

bool Distro::IsSuseSeries() const { return IsThatOS(kSuseSeries); }

std::string Distro::GetNetWorkConfDir() const {
  if (IsRHELSeries()) return "/etc/sysconfig/network-scripts";
  if (IsDebianSeries()) return "/etc/network";
  return "/etc/sysconfig/network";
}

std::vector<std::string> Distro::RequiredInstructionSet() const {
  if (Arch == "x86_64") return {"rdtscp"};
  return {};
}

// The detected manager comes first, then the first profile with the same vendor and architecture
// whose major version is a prefix of Version (7 fits 7.9), then the family's default.
std::string Distro::GetPkgManagerName() const {
  if (!PackageManger.empty()) return PackageManger;
  for (const auto& [key, p] : OSProfileRegistry()) {
    if (p.OSID == Vendor && p.Arch == Arch && Version.starts_with(p.MajorVersion)) {
      return p.PkgManager;
    }
  }
  if (IsDebianSeries()) return "dpkg";
  if (IsSuseSeries()) return "zypper";
  return "rpm";
}

Distro retrieveDistro(const base::Context& ctx, executor::Executor& exec) {
  Distro d;
  ParseOSRelease(exec.ExecCommand(ctx, kOSReleaseCmd).Stdout, d);
  if (d.LowerName() == "uos") DetectUOSEdition(ctx, exec, d);

  std::string out;
  try {
    out = exec.ExecCommand(ctx, "getconf LONG_BIT").Stdout;
  } catch (...) {
    base::Wrap("retrieve cpu bit");
  }
  try {
    d.CPUBit = base::Atoi(out);
  } catch (...) {
    base::Wrap("convert cpu bit to int");
  }
  try {
    d.Arch = UniformArch(exec.ExecCommand(ctx, "uname -m").Stdout);
  } catch (...) {
    base::Wrap("retrieve cpu arch");
  }
  // The first command found wins, so a host with both rpm and yum records rpm. The UOS family
  // checks accept either name.
  d.PackageManger =
      exec.ExecCommand(ctx, base::Sprintf(kPkgManagerCmd, "rpm dpkg zypper yum apt")).Stdout;
  try {
    d.CPUModel = UniformCPU(exec.ExecCommand(ctx, kCPUModelCmd).Stdout);
  } catch (...) {
    base::Wrap("retrieve cpu model");
  }
  try {
    out = exec.ExecCommand(ctx, kReleaseFileCmd).Stdout;
  } catch (...) {
    base::Wrap("retrieve custom release file");
  }
  if (out.empty()) return d;
  auto lines = base::Split(out, "\n");
  // Only when os-release named no vendor. Underscores count as dashes, so debian_version gives
  // debian. This must precede ApplyRelease, which chooses its rule by vendor.
  if (d.Vendor.empty()) {
    // The file name: redhat-release gives redhat.
    std::string name = lines[0];
    for (char& c : name) {
      if (c == '_') c = '-';
    }
    for (const auto& field : base::Split(name, "-")) {
      if (field.empty()) continue;
      d.Vendor = field;
      break;
    }
  }
  std::vector<std::string> rest(lines.begin() + 1, lines.end());
  ApplyRelease(base::Join(rest, "\n"), d);
  return d;
}

// The lock is not held during the remote commands, so a slow host does not block lookups of
// others. Two callers may therefore detect the same host at once, and the later store replaces the
// earlier. A detection that throws caches nothing. Callers share one Distro, so a change through
// the pointer is seen by all of them.
std::shared_ptr<Distro> GetDistro(const base::Context& ctx, executor::Executor& exec) {
  const std::string host = exec.Host();
  {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    auto it = Cache().find(host);
    if (it != Cache().end()) return it->second;
  }
  logger::Debugf("detect distro info of host %s", host);
  auto d = std::make_shared<Distro>(retrieveDistro(ctx, exec));
  logger::Debugf("get %s distro successfully, distro: %s", host, d->String());
  std::lock_guard<std::mutex> lock(g_cache_mu);
  Cache()[host] = d;
  return d;
}

// Pointers already handed out stay valid, because callers share ownership; only later lookups
// detect again.
void ResetDistroCacheForTest() {
  std::lock_guard<std::mutex> lock(g_cache_mu);
  Cache().clear();
}

}  // namespace zuvak::platform
