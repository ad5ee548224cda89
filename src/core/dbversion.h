// The database version record (vendor, version, build number, commit id, raw text). It is a plain
// record here because the metadata home and the upgrade hooks store it below the cluster model.
#pragma once

#include <string>

namespace zuvak::dbversion {

struct VersionCfg {
  std::string Vendor;
  std::string Version;
  std::string Number;
  std::string CommitID;
  std::string RawVersion;

  bool operator==(const VersionCfg&) const = default;
};

}  // namespace zuvak::dbversion
