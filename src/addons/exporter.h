// Metrics exporters on the database hosts: a database exporter or a node exporter unpacked into
// an install directory of the database user and run by systemd under a unit of fixed name.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cluster/clusterinfo.h"
#include "topology/config.h"

namespace zuvak::exporter {

struct InstallOption {
  std::string
      PkgPath;  // local file, "http..." URL or empty (the repository's); then the local file
  std::string InstallDir;
  std::vector<std::string> Hosts;  // empty: every database instance
  int Port = 0;
  std::string ServiceFile;  // the rendered unit, set by ExporterDeploy
  bool SkipStart = false;
};

// The file name of `pkg_path` up to its first ".t" (the node exporter's top directory).
std::string ArchiveStem(const std::string& pkg_path);

class Installer {
 public:
  config::Config* Topo = nullptr;
  std::unique_ptr<clusterinfo::ClusterInfo> Cinfo;
  clusterinfo::InstanceList DestInsts;
  std::shared_ptr<InstallOption> Opt;  // the caller's, completed in place

  // Kind "db" or "node": fixes the package, renders the unit and deploys on every target host
  // at once; the hosts that failed come back together.
  void ExporterDeploy(const base::Context& ctx, const std::string& kind);
  std::string GetExporterPath(const base::Context& ctx, const std::string& kind);
  std::string GenServicedFile(const std::string& kind);
  // The start command of the unit.
  std::string StartCommand(const std::string& kind) const;

 private:
  using HostRun = clusterinfo::HostInstance;
  void dbExporterRun(const base::Context& ctx, clusterinfo::Instance& inst);
  void nodeExporterRun(const base::Context& ctx, clusterinfo::Instance& inst);
  void run(const base::Context& ctx, clusterinfo::Instance& inst, const std::string& unit);
};

std::unique_ptr<Installer> NewInstaller(const base::Context& ctx, config::Config* cfg,
                                        std::shared_ptr<InstallOption> opt);
// The same over a model already built (whose nodes may run on executors set by the caller).
std::unique_ptr<Installer> NewInstallerForModel(std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                                                config::Config* cfg,
                                                std::shared_ptr<InstallOption> opt);

}  // namespace zuvak::exporter
