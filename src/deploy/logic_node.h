// The deployer of one logic node (one OS user on one host) during an installation: software,
// directories and profile, cluster-manager files, shared storage, database initialisation, launch
// and standby build, each step reporting one result row; its rollback undoes its own chains.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
class LogicNode;
}  // namespace zuvak::clusterinfo
namespace zuvak::logger {
class Logger;
}
namespace zuvak::task {
class Chain;
}

namespace zuvak::install {

struct Option;
struct InstallationPkg;
struct PeerTexts;
class ResultChan;

class LogicNodeInstaller {
 public:
  std::shared_ptr<Option> Opt;
  std::shared_ptr<clusterinfo::ClusterInfo> Cinfo;  // shared by every deployer of the run
  std::shared_ptr<clusterinfo::LogicNode> Node;
  std::shared_ptr<logger::Logger> lg;  // "[host][user] " in front
  // Registered before they run, so a chain that failed half-way is undone too.
  std::vector<std::shared_ptr<task::Chain>> task_chains;
  bool has_rollbacked = false;
  // Set by the package distribution before DeployDB runs.
  std::string pkg_path;
  std::shared_ptr<InstallationPkg> db_pkg_info;
  // Set by the engine when the certificates are made while the instances initialise: the copy
  // into the data directory waits for them.
  std::function<void(const base::Context&)> wait_for_certs;

  void DeployDB(const base::Context& ctx, ResultChan& ch);
  void DeployCM(const base::Context& ctx, ResultChan& ch);
  // Only the first node in install order unregisters stale registrations and makes the volume
  // groups.
  void InitDSS(const base::Context& ctx, ResultChan& ch, bool is_first);
  // `node_name` is the cluster's data-node name, computed once by the caller before the nodes
  // initialise side by side (the model caches it on first use, unguarded).
  void InitDB(const base::Context& ctx, ResultChan& ch, const std::string& node_name);
  // Undoes every chain, newest first; once.
  void Rollback(ResultChan& ch);

  void Launch(const base::Context& ctx, ResultChan& ch, bool ssh_trust_ok);
  void launchByCmCtl(const base::Context& ctx);
  void launchByGsCtl(const base::Context& ctx);
  void Build(const base::Context& ctx);
  // A fresh key pair and client entries for the node's user (ssh_trust.cpp); its public key is
  // fetched into `local_dir` as "<host><user>.pub". The peers are all logic nodes, read anew
  // unless their `texts` are given.
  void GenSSHKeyFile(const base::Context& ctx, const std::string& local_dir,
                     const PeerTexts* texts = nullptr);

  // One row for this node: its host and user, and the database port, or "cm-only" for a node
  // without a real database instance. Dropped once the channel is closed.
  void sendResult(ResultChan& ch, std::string_view status, std::exception_ptr err);
};

// The command that stops the named processes of the user it runs as (run as the database user by
// the undo of the step that started them).
std::string KillOwnProcsCmd(const std::vector<std::string>& names);

// A CM-only node gets a placeholder database instance (only with the cluster manager enabled,
// else "nil db instance").
std::shared_ptr<LogicNodeInstaller> NewLogicNodeInstaller(
    std::shared_ptr<Option> opt, std::shared_ptr<clusterinfo::ClusterInfo> cinfo,
    std::shared_ptr<clusterinfo::LogicNode> node);

}  // namespace zuvak::install
