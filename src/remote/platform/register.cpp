/*
 * Writes OS profiles as YAML files into the operator's profile directory: one built from a
 * dialogue, or copies of those already loaded. Both ways end in WriteProfileFile, where the
 * dialogue replaces a file of the same name and the dump keeps it. The registry in memory is only
 * read here, for sequence numbers and as the source of the dump, so a new file counts once the
 * loaders read the directory again.
 */
#include "remote/platform/register.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "core/embed.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/i18n.h"

namespace zuvak {
namespace {

using i18n::T;

enum class Existing { kReplace, kKeep };

// Writes `data` into `path` (mode 0666 less the mask). Returns false when `path` exists and is to
// be kept.
bool WriteProfileFile(const std::string& path, std::string_view data, Existing existing) {
  // O_EXCL makes the existence check and the creation one step, so a file that appears in between
  // is still kept.
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (existing == Existing::kKeep ? O_EXCL : O_TRUNC);
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd) {
    if (existing == Existing::kKeep && errno == EEXIST) return false;
    throw file::PathError("open", path, errno);
  }
  file::WriteFd(fd.get(), data, path);
  // release() gives up ownership first, so the descriptor is not closed twice, and a write error
  // that only shows at close is still reported.
  if (::close(fd.release()) != 0) throw file::PathError("close", path, errno);
  return true;
}

}  // namespace

namespace registrar {

// Five digits follow the family, so dividing by 100000 gets it back. With 12 as the largest
// family, a new os_id with major version 8 on x86_64 gives 13, 08, 01, 0, that is 1308010. New
// families start at 11 or above.
int64_t OSRegistrar::AllocateSeqID(const platform::OSProfile& profile) const {
  int64_t same = -1, largest = 10;
  for (const auto& [key, p] : platform::OSProfileRegistry()) {
    const int64_t family = p.SeqID / 100000;
    if (p.OSID == profile.OSID) same = family;
    largest = std::max(largest, family);
  }
  const int64_t family = same >= 0 ? same : largest + 1;
  // The major version has to fill two places to keep that layout: "8" becomes "08" and "V10"
  // becomes "10".
  std::string major = profile.MajorVersion;
  if (major.size() == 1) {
    major = "0" + major;
  } else if (major.size() > 2) {
    major = major.substr(major.size() - 2);
  }
  std::string arch = "03";
  if (profile.Arch == "x86_64" || profile.Arch == "amd64") arch = "01";
  if (profile.Arch == "aarch64" || profile.Arch == "arm64") arch = "02";
  return base::Atoi(std::to_string(family) + major + arch + "0");
}

void OSRegistrar::Register(std::ostream& out) {
  auto ask = prompter::Current();
  platform::OSProfile p;
  p.OSID = ask->PromptForNotEmpty(T("Enter ID which in '/etc/os-release'"), nullptr);
  out << T("OS major version means the first number of os version splited by dot\nSuch as 7.6, "
           "you just need enter 7")
      << "\n"
      << std::flush;
  p.MajorVersion = ask->Prompt(T("Enter os major version"));
  p.PrettyName =
      ask->PromptWithDefault("", T("Enter OS pretty name which in '/etc/os-release'(optional)"));
  p.Arch = ask->PromptForChoice({"x86_64", "arm64"}, T("Choose cpu architecture"));
  p.PkgManager =
      ask->PromptForChoice({"yum", "apt", "zypper", "rpm", "dpkg"}, T("Choose package manager"));
  out << "Choose exist installation package for your os.\nIf you don not know how to jduge which "
         "one to choose,\nyou can excute 'getconf GNU_LIBC_VERSION' on your system,\nthen if glic "
         "version equals or lower than 2.17, you should choose 'CentOS',\notherwise\uff0cyou "
         "should choose 'openEuler' instead.\n"
      << std::flush;
  // CPU and packages stay empty; GetAvailableVendor fills in the host's CPU model at lookup.
  platform::AvailableVendor vendor;
  vendor.OS = ask->PromptForChoice({"CentOS", "openEuler"}, T("Choose installation package"));
  vendor.Arch = p.Arch;
  p.AV = vendor;

  out << "generating seq id for your os...\n" << std::flush;
  // Needs the os_id, major version and architecture, so it follows their prompts.
  p.SeqID = AllocateSeqID(p);
  out << base::Sprintf("generate success, its seq id: %d\n", p.SeqID) << std::flush;

  std::string dir;
  try {
    dir = platform::MakeUserProfileDir();
  } catch (...) {
    base::Wrap(base::Sprintf("create dir %s", platform::UserProfileDir()));
  }
  const std::string path =
      base::path::Join(dir, base::Sprintf("%s%s-%s.yaml", p.OSID, p.MajorVersion, p.Arch));
  // Encoded before the file is opened, because opening for replacement truncates what is there.
  std::string text;
  try {
    text = p.ToYaml();
  } catch (...) {
    base::Wrap("encode os profile");
  }
  try {
    WriteProfileFile(path, text, Existing::kReplace);
  } catch (...) {
    base::Wrap(base::Sprintf("write os file %s", path));
  }
  out << "register success\n" << std::flush;
}

void Interact(std::ostream& out) {
  std::vector<std::unique_ptr<Registrar>> registrars;
  registrars.push_back(std::make_unique<OSRegistrar>());
  std::vector<std::string> types;
  for (const auto& r : registrars) types.push_back(r->Type());
  const std::string chosen =
      prompter::Current()->PromptForChoice(types, T("Select registrar type"));
  // The type text is both menu entry and dispatch key, and the loop does not stop at a match, so
  // types must be distinct.
  for (const auto& r : registrars) {
    if (r->Type() == chosen) r->Register(out);
  }
}

}  // namespace registrar

namespace dump {

void WriteOSProfiles() {
  const std::string dir = platform::MakeUserProfileDir();
  std::vector<const platform::OSProfile*> profiles;
  for (const auto& [key, p] : platform::OSProfileRegistry()) profiles.push_back(&p);
  std::sort(profiles.begin(), profiles.end(),
            [](const auto* a, const auto* b) { return a->SeqID < b->SeqID; });
  for (const auto* p : profiles) {
    const std::string name =
        base::Sprintf("%d-%s-%s-%s.yaml", p->SeqID, p->OSID, p->MajorVersion, p->Arch);
    // The result is ignored since a kept file is no error; another failure throws and leaves the
    // files written so far.
    WriteProfileFile(base::path::Join(dir, name), p->ToYaml(), Existing::kKeep);
  }
}

void WriteReadme() {
  const std::string dir = platform::MakeUserProfileDir();
  // The loader skips this exact name; under another one the text would be parsed as a profile.
  WriteProfileFile(base::path::Join(dir, "README.md"), embed::Read("profile/os/README.md"),
                   Existing::kKeep);
}

}  // namespace dump
}  // namespace zuvak
