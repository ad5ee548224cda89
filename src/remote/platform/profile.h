// OS profiles: which operating systems the tool installs on, with their package manager, the
// installation-package family that fits them and the packages a host must have. The embedded
// profiles load at start-up, then the ones an operator registered under the metadata home.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/platform/repo.h"

namespace zuvak::platform {

struct Software {
  std::string Name;
  std::string Version;  // minimum, may be empty
  int64_t Level = 0;
  std::string PkgName;
};

struct Requires {
  std::vector<Software> Softwares;
  std::vector<Software> Tools;
};

struct OSProfile {
  int64_t SeqID = 0;
  std::string OSID;
  std::string MajorVersion;
  std::string Arch;
  std::string FullyTested;
  std::string PrettyName;
  std::vector<std::string> TestVersions;
  std::optional<AvailableVendor> AV;
  std::string PkgManager;
  std::vector<Software> RequiredSoftwares;
  std::vector<Software> RequiredTools;

  // "the '<key>' should not empty" for the first missing identifying key.
  void Validate() const;
  // Empty requirement lists take the defaults.
  void SetRequires();
  // The YAML text written by registration and the dump: every field, four-space indentation.
  std::string ToYaml() const;
};

// "os_id-arch-major_version".
std::string OSProfileKey(const OSProfile& p);

// "<home>/profile/os": where operators' profiles lie (registered, dumped or written by hand).
std::string UserProfileDir();
// Creates UserProfileDir (and its missing parents) with mode 0700; returns it. Throws
// file::PathError.
std::string MakeUserProfileDir();

// Every loaded profile by key (loading them first when that was deferred).
std::map<std::string, OSProfile>& OSProfileRegistry();
const Requires& DefaultRequires();

// One profile from YAML: decoded, its seq_id claimed ("seqID '%d' duplicated" when taken; it stays
// claimed even if a later check refuses the profile), arch normalised, validated, defaults set.
OSProfile parseOS(std::string_view text);

void loadRequires(std::string_view text);
// The embedded profiles, then the files under `user_dir` in lexical order. A bad file is logged
// and passed over (README.md is not a profile); loading never fails after the listing.
void loadPlatforms(const std::string& user_dir);

// The supported-OS table: headings and one row per profile in seq_id order, only those of `arch`
// when given.
std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> Candidate(
    const std::string& arch);

// Empties the registry, the claimed seq_ids and the defaults (tests).
void ResetProfilesForTest();

}  // namespace zuvak::platform
