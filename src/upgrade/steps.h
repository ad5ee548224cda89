// What the steps of both upgrade handlers send to a data node, and the local extraction of the new
// package's components: one builder each, so that the whole-cluster and the per-node runs keep
// their backups and replacements alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvak::install {
struct InstallationPkg;
}
namespace zuvak::clusterinfo {
class Instance;
}

namespace zuvak::upgrade {

// The paths below the application directory that survive its replacement; a few are patterns.
const std::vector<std::string>& ConfigPaths();

// The directories one node's backup and replacement work on.
struct NodeDirs {
  std::string App;
  std::string Data;
  std::string Tool;
  std::string Upgrade;  // <TmpDir>/upgrade
};

// Makes the node's upgrade directory (mode 0700) unless it is there, closes a directory of the
// connecting user's own to 0700 (a setgid bit may stay), and refuses a link or a directory of
// another user: with a shared tmp_dir such as /tmp, anyone could have made it first, and it holds
// the backups and the archives of key files.
std::string MakeUpgradeDirCmd(const std::string& dir);

// Step 2: the application copy with the two configuration files, and the tool archive. Each is
// made under a temporary name and renamed when complete; one under its final name is kept, so a
// rerun never mixes a stale partial copy into a backup.
std::string BackupOldFilesCmd(const NodeDirs& d, const std::string& commit);
std::string BackupOldConfigsCmd(const NodeDirs& d);
std::string RestoreOldConfigsCmd(const NodeDirs& d);
// Removes the old files (mode "replace") and unpacks the uploaded components; `om_file` empty:
// the package has no OM component, and the tool directory keeps its lib and script.
std::string ReplaceCmd(const NodeDirs& d, const std::string& mode, const std::string& kernel_file,
                       const std::string& om_file, int depth);
// Rollback of step 2: "1" when either backup is missing; the restore of the application copy and
// the configuration files; the removal of the backups and the moved-aside application directory.
std::string CheckBackupCmd(const NodeDirs& d, const std::string& commit);
std::string RestoreOldAppCmd(const NodeDirs& d, const std::string& commit, const std::string& user);
std::string RemoveBackupsCmd(const NodeDirs& d, const std::string& commit);
std::string UpdateUpgradeVersionCmd(const std::string& app_dir, const std::string& version,
                                    const std::string& number, const std::string& commit);
// Deletes each named parameter's lines from the data directory's postgresql.conf; empty for none.
std::string DeleteGucCmd(const std::string& data_dir, const std::vector<std::string>& names);

// Local paths of the component packages extracted from the installation package.
struct LocalPkgs {
  std::string Kernel;
  std::string Om;  // empty: the package has none
  std::string Cm;  // empty: the package has none
};
// Extracts the components into `local_dir` once per process at a time; a local file is reused
// only when its size is the member's, and extraction lands under a temporary name first.
LocalPkgs untarNewPkgFiles(const std::string& pkg_path, const install::InstallationPkg& pkg,
                           const std::string& local_dir);

// The application and plugin folder sizes and the free space checks of step 1 on one node.
void checkDiskSize(const base::Context& ctx, clusterinfo::Instance& inst);

}  // namespace zuvak::upgrade
