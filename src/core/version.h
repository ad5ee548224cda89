// The version of the running program (zuvak or davido) and its build identity.
#pragma once

#include <optional>
#include <string>

#include "core/semver.h"

namespace zuvak::version {

struct ZUVAKVersion {
  std::string major = "1";
  std::string minor = "4";
  std::string patch = "5";
  std::string channel = "release";
  std::string name = "ZUVAK";

  // "<NAME> Version:\tv1.4.5 release\n<build block>"
  std::string String() const;
  // "1.4.5 release"
  std::string Text() const;
  // NewVersion of "major.minor.patch"; none when it does not parse.
  std::optional<semver::Version> SemVer() const;
};

struct ZUVAKBuild {
  std::string GitHash;
  std::string BuildDate;
  std::string ToolchainVersion;

  // Four lines: toolchain, build date, git hash, OS/Arch; no surrounding line breaks.
  std::string String() const;
};

// The process-wide records; the entry sets the name before anything else runs.
ZUVAKVersion& Current();
const ZUVAKBuild& Build();
void SetProgramName(const std::string& name);

// Whether the running program is the companion program davido.
bool IsDAVIDO();

// Target system and architecture of this build, e.g. "linux/amd64".
std::string OSArch();
// The architecture part alone ("amd64", "arm64", "ppc64le", "ppc64").
std::string Arch();

}  // namespace zuvak::version
