// The dependent package checker: required tools in the precheck, required packages with their
// minimum versions as item A15, each finding with the package manager's install command.
#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "check/oschecker/checkers.h"
#include "check/oschecker/host_checker.h"
#include "core/color.h"
#include "core/util.h"
#include "remote/platform/distro.h"
#include "remote/platform/profile.h"

namespace zuvak::oschecker {
namespace {

// The text after the first ":" (up to a second one), then before the first "-".
std::string TrimEpochAndRelease(const std::string& v) {
  // For example, 1:2.34-5.el8 becomes 2.34-5.el8 and then 2.34. Text with neither sign comes back
  // whole. Index 1 exists because the text was found to contain a colon.
  std::string out = v;
  if (base::Contains(out, ":")) out = base::Split(out, ":")[1];
  return base::Split(out, "-")[0];
}

// The first line with exactly two fields and a matching name decides, and later ones are not
// looked at. Lines with another number of fields, such as an empty one, are passed over; when none
// fits, the result is an empty version and false.
std::pair<std::string, bool> ParseTwoParts(
    const std::string& pkg, const std::vector<std::string>& lines,
    const std::function<bool(const std::string&)>& matches,
    const std::function<std::string(const std::string&)>& version) {
  for (const auto& line : lines) {
    const auto parts = base::Split(line, " ");
    if (parts.size() != 2 || !matches(parts[0])) continue;
    return {version(parts[1]), true};
  }
  (void)pkg;
  return {"", false};
}

}  // namespace

// The name must be equal, because the grep in the query also lets longer names through: for glibc,
// "glibc-common 2.28" is skipped and "glibc 2.28" gives 2.28. The query prints neither epoch nor
// release, so nothing is cut off.
std::pair<std::string, bool> parseRpmOutput(const std::string& pkg,
                                            const std::vector<std::string>& lines) {
  return ParseTwoParts(
      pkg, lines, [&](const std::string& p) { return base::TrimSpace(p) == pkg; },
      [](const std::string& v) { return std::string(base::TrimSpace(v)); });
}

std::pair<std::string, bool> parseYumOutput(const std::string& pkg,
                                            const std::vector<std::string>& lines) {
  return ParseTwoParts(
      pkg, lines, [&](const std::string& p) { return p.starts_with(pkg); }, TrimEpochAndRelease);
}

// The prefix test also covers an architecture after a colon: for libaio1, "libaio1:amd64
// 0.3.112-5" gives 0.3.112.
std::pair<std::string, bool> parseDpkgOutput(const std::string& pkg,
                                             const std::vector<std::string>& lines) {
  return parseYumOutput(pkg, lines);
}

// apt puts a slash and the suite after the name, so the part before the slash is compared as a
// whole: for libaio1, "libaio1/stable,now 0.3.112-5" gives 0.3.112.
std::pair<std::string, bool> parseAptOutput(const std::string& pkg,
                                            const std::vector<std::string>& lines) {
  return ParseTwoParts(
      pkg, lines, [&](const std::string& p) { return base::Split(p, "/")[0] == pkg; },
      TrimEpochAndRelease);
}

// Reads "key : value" lines, so the package name isn't needed. "Version : 2.31-9.1" gives 2.31,
// and "Installed : Yes" sets the flag. The version is filled in even for a package that is not
// installed, so callers must test the flag first.
std::pair<std::string, bool> parseZypperOutput(const std::string&,
                                               const std::vector<std::string>& lines) {
  std::string version;
  bool found = false;
  for (const auto& line : lines) {
    const auto parts = base::Split(line, ":");
    if (parts.size() != 2) continue;
    const std::string_view key = base::TrimSpace(parts[0]);
    const std::string value(base::TrimSpace(parts[1]));
    if (key == "Version") version = base::Split(value, "-")[0];
    if (key == "Installed") found = base::Contains(value, "Yes");
  }
  return {version, found};
}

// Keyed by the name GetPkgManagerName returns. A row holds the name, the query, its parser and the
// install command. In the rpm and zypper rows the trailing echo turns grep's nonzero status on no
// match into success, so an absent package shows as empty output and not as a failed command.
const std::map<std::string, PkgManager>& pkgManagers() {
  static const std::map<std::string, PkgManager> table = {
      {"rpm",
       {"rpm", "rpm -qa --queryformat \"%{NAME} %{VERSION}\\n\" | grep %s || echo ''",
        parseRpmOutput, "sudo yum install -y %s"}},
      {"yum",
       {"yum", "yum list installed | grep ^%s | awk '{print $1,$2}' || echo ''", parseYumOutput,
        "sudo yum install -y %s"}},
      {"dpkg",
       {"dpkg", "dpkg -l | grep %s | awk '{print $2,$3}' || echo ''", parseDpkgOutput,
        "sudo apt install -y %s"}},
      {"apt",
       {"apt", "apt list --installed 2>/dev/null | grep ^%s | awk '{print $1,$2}' || echo ''",
        parseAptOutput, "sudo apt install -y %s"}},
      {"zypper",
       {"zypper", "zypper info %s | grep -E 'Version|Installed'  || echo ''", parseZypperOutput,
        "sudo zypper install %s"}},
  };
  return table;
}

namespace {

// Returns a reference into s, so s must outlive its use.
const std::string& PackageOf(const platform::Software& s) {
  return s.PkgName.empty() ? s.Name : s.PkgName;
}

// Fills the one %s of a package manager's format; other text stays as it is.
std::string Fill(const std::string& fmt, const std::string& pkg) {
  // A plain replacement and not Sprintf, because the rpm query itself contains %{NAME} and
  // %{VERSION}, which a format function would try to read as directives.
  return base::ReplaceAll(fmt, "%s", pkg);
}

class DependentPkgChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  // Settles the package manager first, since both branches need its install command. A known OS
  // profile replaces both default lists outright; nothing is merged.
  CheckResult DoCheck(const base::Context& ctx, const CheckOption& option) override {
    CheckResult r{name_, {}};
    const auto d = inst_->GetDistro(ctx);
    const std::string pm_name = d->GetPkgManagerName();
    const auto it = pkgManagers().find(pm_name);
    if (pm_name.empty() || it == pkgManagers().end()) {
      lg_->Error("not found available package manager");
      // An exception that leaves the checker becomes an error result for this host in RunChecker,
      // so the other hosts go on.
      throw base::Error("not found available package manager");
    }
    pm_ = it->second;
    std::vector<platform::Software> softwares = platform::DefaultRequires().Softwares;
    std::vector<platform::Software> tools = platform::DefaultRequires().Tools;
    if (const auto* profile = d->GetOSProfile()) {
      softwares = profile->RequiredSoftwares;
      tools = profile->RequiredTools;
    }
    if (option.precheck) {
      CheckTools(ctx, *d, tools, r);
    } else {
      CheckSoftwares(ctx, *d, softwares, r);
    }
    for (const auto& m : r.Messages) {
      if (m.MsgLevel == consts::kMsgLevelAbnormal) lg_->Error(color::Sprint(31, m.Msg));
    }
    return r;
  }

 private:
  // Takes the list by value because the Debian renaming edits it. Each package adds one message,
  // an OK included.
  void CheckSoftwares(const base::Context& ctx, const platform::Distro& d,
                      std::vector<platform::Software> list, CheckResult& r) {
    if (d.PackageManger == "apt" || d.PackageManger == "dpkg") {
      static const std::map<std::string, std::string> kDebianNames = {
          {"glibc-devel", "glibc"}, {"ncurses-devel", "libncurses5"}, {"libaio", "libaio1"}};
      for (auto& s : list) {
        // Only Name changes, for example from libaio to libaio1. PackageOf prefers PkgName, so an
        // entry that has one keeps it in the query and the install command, and the new name shows
        // in the message alone.
        auto n = kDebianNames.find(s.Name);
        if (n != kDebianNames.end()) s.Name = n->second;
      }
    }
    for (const auto& s : list) {
      const std::string& pkg = PackageOf(s);
      const std::string out = Exec(ctx, Fill(pm_.CmdFmt, pkg));
      const auto [version, found] = pm_.Parser(pkg, base::Split(out, "\n"));
      // Tested before the version, which may be empty or belong to a package that isn't installed.
      // With 2.17 required, 2.12 is reported while 2.17 and 2.28 pass; an empty requirement
      // accepts whatever is installed. The entry's own level sets how serious a finding is.
      if (!found) {
        r.Append({static_cast<MsgLevel>(s.Level), base::Sprintf("not found package: %s", s.Name),
                  Fill(pm_.SuggestionFmt, pkg)});
      } else if (!s.Version.empty() && util::CompareVersion(version, s.Version) < 0) {
        r.Append({static_cast<MsgLevel>(s.Level),
                  base::Sprintf("package '%s' version=%s, expect %s or newer", s.Name, version,
                                s.Version),
                  Fill(pm_.SuggestionFmt, pkg)});
      } else {
        r.Append({consts::kMsgLevelOK, "", ""});
      }
    }
  }

  // Adds findings only, so r stays without messages when the tools are all there.
  void CheckTools(const base::Context& ctx, const platform::Distro& d,
                  const std::vector<platform::Software>& list, CheckResult& r) {
    for (const auto& s : list) {
      // Elsewhere than on Debian systems ufw is not expected, so it isn't looked for.
      if (s.Name == "ufw" && !d.IsDebianSeries()) continue;
      if (s.Name == "python3") {
        // Either version will do. command -v prints where it found the program, so empty output
        // means that both lookups failed; the closing echo keeps the status at zero.
        if (!Exec(ctx, "command -v python3.6 || command -v python3.7 || echo ''").empty()) {
          continue;
        }
        // The package is named differently by each family, so the name is chosen here and
        // PackageOf is not used.
        std::string pkg = "python36";
        if (d.IsSuseSeries()) pkg = "python36-base";
        if (d.IsDebianSeries()) pkg = "python3.6";
        r.Append({static_cast<MsgLevel>(s.Level), "not found python3.6 or python3.7",
                  Fill(pm_.SuggestionFmt, pkg)});
        continue;
      }
      const std::string out =
          Exec(ctx, base::Sprintf("if ! command -v %s >/dev/null 2>&1; then echo 1; fi", s.Name));
      // The shell prints 1 only when the tool is absent, and the if statement ends with status
      // zero either way, so the answer lies in the output. The exact comparison needs Exec to
      // return it without a line end.
      if (out == "1") {
        r.Append({static_cast<MsgLevel>(s.Level), base::Sprintf("not found tool: %s", s.Name),
                  Fill(pm_.SuggestionFmt, PackageOf(s))});
      }
    }
  }

  // Set by DoCheck before either helper runs.
  PkgManager pm_;
};

}  // namespace

std::unique_ptr<Checker> newDependentPkgChecker(Inst inst) {
  return std::make_unique<DependentPkgChecker>("Check_Dependent_Package", std::move(inst));
}

}  // namespace zuvak::oschecker
