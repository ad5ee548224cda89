// The installation package: a collection of component tarballs or one component tarball, parsed
// once from its member listing (names, depth, product, version), extracted per component locally
// and checked on a host by running one of its tools there.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "core/dbversion.h"
#include "remote/platform/repo.h"

namespace zuvak::clusterinfo {
class LogicNode;
}

namespace zuvak::install {

struct InstallationPkg {
  platform::DBType Type;
  std::string PrefixDir;
  std::string KernelPkgName;
  std::string Bs16KernelPkgName;
  std::string Bs32KernelPkgName;
  std::string OmPkgName;
  std::string CmPkgName;
  std::string UpgradeSQLName;
  std::string ToolsPkgName;
  std::optional<dbversion::VersionCfg> VerCfg;
  int PkgDepth = 0;
  bool IsCollection = false;
  std::string PkgPath;

  // The member name below PrefixDir.
  std::string JoinPrefixDir(const std::string& name) const;
  // Local path of the component tarball extracted (or copied) into `dir`.
  std::string ExtractKernelPkg(const std::string& dir) const;
  std::string ExtractCMPkg(const std::string& dir) const;
  // Unpacks the component on the node's host and runs `cmd` there; its standard output.
  std::string ValidateKernelPkg(const base::Context& ctx, const clusterinfo::LogicNode& node,
                                const std::string& cmd) const;
  std::string ValidateCMPkg(const base::Context& ctx, const clusterinfo::LogicNode& node,
                            const std::string& cmd) const;

  std::string extractComponetPkg(const std::string& dir, const std::string& component) const;
  std::string validateComponentPkg(const base::Context& ctx, const std::string& component,
                                   const clusterinfo::LogicNode& node,
                                   const std::string& cmd) const;

  // The record as the upgrade's state file keeps it.
  std::string ToJSON() const;
  static InstallationPkg FromJSON(const std::string& text);
};

InstallationPkg ParseInstallationPkg(const std::string& path, bool skip_checksum);

// Unpacks the tarball on the node's host into a temporary directory (dropping `depth` leading
// components) and runs `cmd` with its bin and lib first in the paths; the standard output.
std::string ValidateRemotePkg(const base::Context& ctx, const clusterinfo::LogicNode& node,
                              const std::string& tarball, int depth, const std::string& cmd);

}  // namespace zuvak::install
