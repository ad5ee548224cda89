// The run-time model of one cluster, built from its topology: the hosts, on each host one logic
// node per OS user with its execution identities, and on each logic node at most one database
// instance and one cluster-manager instance. Building a model opens no connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "core/dbversion.h"
#include "topology/config.h"

namespace zuvak::logger {
class Logger;
}
namespace zuvak::flock {
class Flock;
}

namespace zuvak::clusterinfo {

struct NodeInfo {
  int64_t ID = 0;
  std::string Host;
};

class LogicNode : public NodeInfo {
 public:
  std::shared_ptr<config::Global> Global;  // the model's
  std::string User;
  std::string Group;
  std::string UserPassword;
  std::string AzName = "AZX";
  int64_t AzPriority = 100;
  std::shared_ptr<Instance> DBInst;
  std::shared_ptr<CMInstance> CMInst;
  std::shared_ptr<clusterinfo::ExecMixin> ExecMixin;

  // A fake instance for this logic node, not attached.
  std::shared_ptr<Instance> MakeFakeDB();
  std::shared_ptr<CMInstance> MakeFakeCM();
  // Attaches a fake DB instance when there is none, else a fake CM instance when there is none.
  void PatchFakes();
  bool IsFakeDB() const;
  bool IsFakeCM() const;
  // Port -> label of the ports this logic node listens on.
  std::map<int64_t, std::string> GetEffectivePorts(bool include_cm) const;
  void BindExecToInstance();
  void ReconnectDBUserExec(const base::Context& ctx);
  void DeleteUserAuth();
  std::string UserHost() const;
  // A copy of the SSH option the identities were made from.
  std::shared_ptr<config::SSHOption> GetSSHOption() const;
  std::shared_ptr<logger::Logger> L() const { return lg_; }
  void SetLogger(std::shared_ptr<logger::Logger> lg) { lg_ = std::move(lg); }
  // Whether the HA addresses of its real DB instance (else of its real CM instance) are addresses
  // of its host (reachability.cpp).
  void CheckHostAndHAIPsInNode(const base::Context& ctx);

 private:
  std::shared_ptr<logger::Logger> lg_;
};

class Node : public NodeInfo {
 public:
  std::map<std::string, std::shared_ptr<LogicNode>> LogicNodeMap;  // by OS user

  std::shared_ptr<LogicNode> NewLogicNode(const base::Context& ctx,
                                          std::shared_ptr<config::Global> global,
                                          const std::string& user, const std::string& group,
                                          std::shared_ptr<config::SSHOption> ssh_opt,
                                          const std::string& user_password);
  void AppendDB(const base::Context& ctx, std::shared_ptr<config::Global> global,
                std::shared_ptr<config::DBServer> server);
  void AppendCM(const base::Context& ctx, std::shared_ptr<config::Global> global,
                std::shared_ptr<config::CMServer> server);
  void AppendLogicNode(std::shared_ptr<LogicNode> ln);
  // The user's logic node's executor (database user first); null without that logic node.
  std::shared_ptr<executor::Executor> GetExecutor(const std::string& user) const;
};

using HostNodeMap = std::map<std::string, std::shared_ptr<Node>>;

class ClusterInfo;
using ClusterOption = std::function<void(ClusterInfo&)>;
ClusterOption WithSkipBuildAuth(bool skip);
ClusterOption WithSaveConfig(bool save);

// Settings of one instance's shared-storage ini file.
struct DSSInstIni {
  int64_t InstID = 0;
  std::string LSNRPath;
  std::string StorageMode;
  int64_t ShmKey = 0;
  int64_t LogLevel = 0;
  std::string SslCA;
  std::string SslKey;
  std::string SslCert;
  std::string SslPwdCipher;
  std::string DssNodesList;
  std::string DssCMSoName;

  std::string Bytes() const;
};

struct DSSVGConfItem {
  std::string VGName;
  std::string VGPath;
};

struct DSSVGConf {
  std::vector<DSSVGConfItem> Items;

  std::vector<std::string> StrList() const;  // "name:path"
  std::string Bytes() const;                 // "name:path\n" per item
};

class ClusterInfo {
 public:
  std::shared_ptr<config::Global> Global;  // a deep copy of the topology's
  config::Config* Cfg = nullptr;           // the topology the model was built from
  HostNodeMap NodeMap;
  std::string Comment;

  std::vector<std::shared_ptr<LogicNode>> LogicNodes() const;
  // Real instances: database ones in role order, CM ones by CM server ID.
  InstanceList DBInsts() const;
  std::vector<std::shared_ptr<CMInstance>> CMInsts() const;
  // A new topology of the real instances, passwords scrambled.
  config::Config ToConfig() const;
  void SaveConfig();

  // Shared storage.
  std::string GetDssURL() const;
  std::string GetDmsURL() const;
  DSSInstIni GetDSSInstIni(const base::Context& ctx, Instance& inst, bool initial) const;
  const DSSVGConf& GetDSSVGConf();
  std::map<std::string, int64_t> GetCMPortMap() const;
  int64_t GetDssPort() const;
  int64_t GetDmsPort() const;

  bool SkipBuildAuth() const { return skip_build_auth_; }
  std::shared_ptr<logger::Logger> L() const { return lg_; }

  // Lookups (model_queries.cpp); none for nothing found.
  std::shared_ptr<Instance> GetInstanceByIP(const std::string& addr) const;
  std::shared_ptr<Instance> GetInstanceByID(int64_t id) const;
  // The given hosts' instances, then the given IDs', each once; 50106 or 50108 for a stranger.
  InstanceList GetInstanceByIPOrID(const std::vector<std::string>& hosts,
                                   const std::vector<int64_t>& ids) const;
  std::shared_ptr<CMInstance> GetCMInstanceByID(int64_t id) const;
  std::shared_ptr<CMInstance> GetCMInstanceByNodeID(int64_t node_id) const;
  // The primary, else the first instance.
  std::shared_ptr<Instance> GetPrimary() const;
  std::shared_ptr<LogicNode> GetPrimaryLogicNode() const;
  InstanceList GetRealPrimaries() const;
  InstanceList GetPeerByRole(const std::string& role) const;
  std::shared_ptr<LogicNode> GetLN(const std::string& host, const std::string& user) const;
  std::shared_ptr<Instance> GetUpstream(const Instance& inst) const;
  InstanceList GetDownstream(const Instance& inst) const;
  InstanceList PeerInstances(int64_t id) const;
  std::vector<std::shared_ptr<CMInstance>> PeerCMInstances(int64_t id) const;
  std::vector<std::string> AzNames() const;
  bool IsVyxHAInstalled(const std::string& cluster) const;

  // Changes of the model only; callers save.
  void ExtendLogicNodes(const std::vector<std::shared_ptr<LogicNode>>& lns);
  void DropLogicNodes(const std::vector<std::shared_ptr<LogicNode>>& lns);
  // Observed roles (and upstream hosts) of the running instances into their records.
  void RefreshDBStates(const base::Context& ctx);
  void RefreshStateToMetadata(const base::Context& ctx);
  void UpdateDBPassword(const std::string& password);
  void UpdateInstanceRole(int64_t id, const std::string& role);
  void SetCPUModel(const base::Context& ctx, const std::string& name);
  void BuildAuthDB(const base::Context& ctx);
  void SetFlock(std::shared_ptr<flock::Flock> lock) { flock_ = std::move(lock); }
  void Unlock();
  // Records copied, executors shared; no caches, lock or option flags.
  std::unique_ptr<ClusterInfo> DeepCopy() const;

  // Cached values; none without DB instances.
  std::optional<dbversion::VersionCfg> GetVersionCfg(const base::Context& ctx);
  std::string PGXCNodeName();
  int64_t MinKBMemory(const base::Context& ctx);

  // The CM static configuration file built for `local_node_id`, stamped `now` (Unix seconds;
  // the current time when absent) (static_config.cpp).
  std::string GenerateStaticConfig(const base::Context& ctx, int64_t local_node_id,
                                   std::optional<int64_t> now = std::nullopt) const;
  // A fresh file to each instance's <AppDir>/bin; the replaced one stays beside it under a time
  // suffix. Every instance is tried; the failures come back together.
  void DistributeStatic(const base::Context& ctx, const InstanceList& insts) const;

  // Reachability and parallel runs (reachability.cpp).
  void CheckHostAndHAIPsInNode(const base::Context& ctx);
  void PingCheck(const base::Context& ctx);
  // Errors come back as "[host]: cause", all of them.
  void DBParallelRun(const base::Context& ctx,
                     const std::function<void(const base::Context&, Instance&)>& fn);
  void LogicNodesParallelRun(const base::Context& ctx,
                             const std::function<void(const base::Context&, LogicNode&)>& fn);

 private:
  friend ClusterOption WithSkipBuildAuth(bool skip);
  friend ClusterOption WithSaveConfig(bool save);
  friend std::unique_ptr<ClusterInfo> NewClusterInfo(const base::Context& ctx, config::Config* cfg,
                                                     const std::vector<ClusterOption>& opts);
  void InitNodeMap(const base::Context& ctx);
  void DistributeStaticTo(const base::Context& ctx, Instance& inst, const std::string& stamp) const;
  std::string SimplifyDescription() const;
  std::string GenDssFormatURL(int64_t port) const;

  std::shared_ptr<logger::Logger> lg_;
  bool skip_build_auth_ = false;
  bool auto_save_config_ = true;
  DSSVGConf dss_vg_conf_;
  std::shared_ptr<flock::Flock> flock_;
  std::shared_ptr<dbversion::VersionCfg> ver_cfg_;
  std::string pgxc_node_name_;
  std::unique_ptr<config::Config> owned_cfg_;  // a copy's own topology
};

// Tidies `cfg` in place and builds the model; unless turned off (and never in davido) stores the
// topology in the metadata home. `cfg` must outlive the model.
std::unique_ptr<ClusterInfo> NewClusterInfo(const base::Context& ctx, config::Config* cfg,
                                            const std::vector<ClusterOption>& opts = {});

// The first port clash on a host with several logic nodes.
void ValidateNodeMap(const HostNodeMap& nodes);

}  // namespace zuvak::clusterinfo
