#include "core/version.h"

namespace zuvak::buildinfo {
extern const char kGitHash[];
extern const char kBuildDate[];
extern const char kToolchainName[];
extern const char kToolchainVersion[];
}  // namespace zuvak::buildinfo

namespace zuvak::version {

std::string ZUVAKVersion::Text() const { return major + "." + minor + "." + patch + " " + channel; }

std::string ZUVAKVersion::String() const {
  return name + " Version:\tv" + Text() + "\n" + Build().String();
}

std::optional<semver::Version> ZUVAKVersion::SemVer() const {
  try {
    return semver::NewVersion(major + "." + minor + "." + patch);
  } catch (const semver::ParseError&) {
    return std::nullopt;
  }
}

std::string ZUVAKBuild::String() const {
  return std::string(buildinfo::kToolchainName) + " Version:\t" + ToolchainVersion +
         "\nBuild Date:\t" + BuildDate + "\nGit Hash:\t" + GitHash + "\nOS/Arch:\t" + OSArch();
}

ZUVAKVersion& Current() {
  static ZUVAKVersion v;
  return v;
}

const ZUVAKBuild& Build() {
  static const ZUVAKBuild b{buildinfo::kGitHash, buildinfo::kBuildDate,
                            buildinfo::kToolchainVersion};
  return b;
}

void SetProgramName(const std::string& name) { Current().name = name; }

bool IsDAVIDO() { return Current().name == "DAVIDO"; }

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#else
#error "unsupported architecture"
#endif
}

std::string OSArch() { return "linux/" + Arch(); }

}  // namespace zuvak::version
