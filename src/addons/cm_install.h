// Adds the cluster manager to a cluster installed without it: a CM-enabled model of the stored
// topology, prechecks, the CM package (from the option or the hosts' tool directories), the CM
// certificates, every logic node's CM files, monitor and cron line, then the stored topology and
// the start. A failed node setup cancels the others; each failed node undoes its own chain, and
// once all have ended the nodes that finished are undone too, with the certificates and package
// copies the run placed, so that a failed run leaves no cluster manager the topology does not hold.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvak::config {
class Config;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
class LogicNode;
class ExecMixin;
}  // namespace zuvak::clusterinfo
namespace zuvak::install {
struct InstallationPkg;
}
namespace zuvak::task {
class Chain;
}

namespace zuvak::cm {

using KVMap = std::map<std::string, std::string>;

struct InstallOption {
  std::string CMPackage;  // local file or "http..." address; empty: the hosts' tool directories
  std::string CMDir;
  std::vector<std::string> CmsConfSlice;
  std::vector<std::string> CmaConfSlice;
  KVMap cmaConf;  // set by Validate
  KVMap cmsConf;  // set by Validate
  std::string CMVip;
  int CMServerPort = 0;
  bool SkipStart = false;
  bool SkipRollback = false;
  bool NotLimitCMNodes = false;
  bool AssumeYes = false;

  void Validate();
};

// "K=V" items split at the first "="; later items win; nothing trimmed.
KVMap parseKVSlice(const std::vector<std::string>& items);

struct CMPkg {
  std::string Path;  // on the host
  int Depth = 0;     // leading components stripped when unpacking
};

// Runs a command where the CM package's tools are first in the paths; its standard output.
using PkgRunner = std::function<std::string(const std::string& cmd)>;

class Installer {
 public:
  Installer(InstallOption opt, clusterinfo::ClusterInfo* cinfo);
  ~Installer();

  void Install(const base::Context& ctx);
  void StartCMCluster(const base::Context& ctx);

  // The steps of Install, reachable one by one for tests.
  void genNewCinfo(const base::Context& ctx);
  void precheck(const base::Context& ctx);
  // From the option, or else from every host's tool directory (one package each).
  void checkCMPackage(const base::Context& ctx);
  void compareVendorAndVersion(const base::Context& ctx, const PkgRunner& run);
  void installToLn(const base::Context& ctx, clusterinfo::LogicNode& ln);
  // installToLn on every logic node; when any fails, the finished ones are undone as well.
  void setupNodes(const base::Context& ctx);
  // Stores the new topology and starts the cluster manager; a failed save is the run's error.
  void finish(const base::Context& ctx);

  const InstallOption& Opt() const { return opt_; }
  clusterinfo::ClusterInfo* NewCinfo() const { return new_cinfo_.get(); }
  std::optional<CMPkg> PkgFor(const std::string& host) const;
  // Written by the package phase (or a test), read by the node setup.
  void storePkg(const std::string& host, CMPkg pkg);

 private:
  void checkClusterState(const base::Context& ctx);
  void checkCmsPort(const base::Context& ctx);
  void checkCMPackageFromOption(const base::Context& ctx);
  void checkCMPkgInToolDir(const base::Context& ctx);
  void distributeCMPkg(const base::Context& ctx);
  void install(const base::Context& ctx);
  void distributeCerts(const base::Context& ctx);
  void keepFinished(std::unique_ptr<task::Chain> chain);
  // A path the run is about to place on a node besides its chains: removed when the run fails,
  // unless it was there before.
  void notePlaced(const base::Context& ctx, const clusterinfo::LogicNode& ln, std::string path);
  void undoFinished();
  void removePlaced();

  InstallOption opt_;
  clusterinfo::ClusterInfo* raw_cinfo_;
  std::unique_ptr<config::Config> new_cfg_;  // the new model's topology
  std::unique_ptr<clusterinfo::ClusterInfo> new_cinfo_;
  std::shared_ptr<install::InstallationPkg> pkg_info_;
  mutable std::mutex pkgs_mu_;
  std::map<std::string, CMPkg> pkgs_;  // by host: the logic nodes of one host share one package
  std::function<void()> cancel_;
  std::mutex undo_mu_;  // guards the two lists below while the nodes run in parallel
  // Chains that ran to their end (the sudo chains among them), in the order they finished.
  std::vector<std::unique_ptr<task::Chain>> finished_;
  std::vector<std::pair<std::shared_ptr<clusterinfo::ExecMixin>, std::string>> placed_;
};

// Validates the option; `cinfo` is the stored topology's model and must outlive the installer.
std::unique_ptr<Installer> NewInstaller(InstallOption opt, clusterinfo::ClusterInfo* cinfo);

}  // namespace zuvak::cm
