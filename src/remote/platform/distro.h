// What a host runs: operating system, version, architecture, CPU family and package manager,
// detected once per host through its executor and cached for the rest of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvak::executor {
class Executor;
}

namespace zuvak::platform {

struct AvailableVendor;
struct OSProfile;
struct Package;

struct Distro {
  int64_t CPUBit = 0;
  std::string Arch;
  std::string Vendor;
  std::vector<std::string> IDLikes;  // empty: no ID_LIKE
  std::string PrettyName;
  std::string Version;
  std::string MinorVersion;
  std::string Release;
  std::string CodeName;
  std::string CPUModel;
  std::string PackageManger;

  // The compact JSON form, every field in order.
  std::string String() const;
  // Same word size, architecture, vendor, CPU model and version.
  bool SimilarTo(const Distro& other) const;
  bool Is(const std::string& name) const;
  std::string LowerName() const;
  std::string UpperName() const;
  // The known OS name of Vendor or of the first ID_LIKE entry that is one; "" for none.
  std::string GetOSName() const;
  bool IsRHELSeries() const;
  bool IsDebianSeries() const;
  bool IsSuseSeries() const;
  std::string GetNetWorkConfDir() const;
  std::vector<std::string> RequiredInstructionSet() const;
  std::string GetPkgManagerName() const;

  // Profile lookups (profile.cpp).
  const OSProfile* GetOSProfile() const;
  // A copy of the fitting profile's package family with this host's CPU model; throws the "-p"
  // refusal for a host no profile covers.
  AvailableVendor GetAvailableVendor() const;
  // The database package for `version` ("" is the default version, one leading "v" dropped).
  Package GetInstallPkg(const std::string& version) const;

 private:
  bool IsThatOS(const std::vector<std::string>& list) const;
};

// The JSON form: every field in order, "id_likes" null when empty.
nlohmann::ordered_json ToJSON(const Distro& d);

// The cached record of the executor's host, detected on first use. Records are shared: a CPU
// model set by the operator is seen by every later reader of that host.
std::shared_ptr<Distro> GetDistro(const base::Context& ctx, executor::Executor& exec);
// The probes themselves; nothing is cached.
Distro retrieveDistro(const base::Context& ctx, executor::Executor& exec);
// Empties the cache (tests).
void ResetDistroCacheForTest();

// "amd64"/"x86_64" give "x86_64", "aarch64"/"arm64" give "arm64", anything else unchanged.
std::string UniformArch(const std::string& arch);
// "Phytium" when a model line names a Phytium or FT- processor, else "common".
std::string UniformCPU(const std::string& text);

// CPU model names an operator may give, mapped to the package CPU variant.
const std::map<std::string, std::string>& CPUAliasMap();

}  // namespace zuvak::platform
