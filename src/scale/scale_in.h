// Scale-in: removes hosts, and every database and CM instance on them, from an installed cluster.
// The removed hosts lose the installation (and, unless kept, the OS user); the remaining ones get
// new replication settings, access rules and CM static configuration, and the cluster manager is
// restarted. Nothing is rolled back: a failure leaves the cluster as far as the run got, and one
// after the drop names the rerun that finishes the job, unless the removed hosts could not be
// recorded for it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/timer.h"

namespace zuvak::config {
class Config;
}
namespace zuvak::logger {
class Logger;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
class CMInstance;
class Instance;
class LogicNode;
}  // namespace zuvak::clusterinfo

namespace zuvak::scale {

struct Option {
  bool AssumeYes = false;
  std::vector<std::string> Hosts;
  std::vector<std::string> haIPs;  // set by NewInScaler
  std::vector<int64_t> IDs;
  bool SkipClearDB = false;
  bool SkipClearUser = false;
  bool Force = false;
};

// The addresses of hosts that a scale-in took out of the stored topology but could not yet strike
// from the remaining hosts' settings, access rules and static configuration. Kept in the cluster's
// metadata directory until a scale-in has updated the remaining hosts and restarted the cluster
// manager, so that a scale-in naming them again finishes the job.
struct Unfinished {
  std::vector<std::string> Hosts;
  std::vector<std::string> HAIPs;
  bool empty() const { return Hosts.empty() && HAIPs.empty(); }
};
// The stored record of `cluster`, less every address that `cfg` lists again (a host added back
// keeps its rules); none when there is no record.
Unfinished ReadUnfinished(const config::Config& cfg);
// Stores the record; an empty one removes it.
void WriteUnfinished(const std::string& cluster, const Unfinished& u);

// One logic node to remove.
class LogicNodeScaler {
 public:
  LogicNodeScaler(std::shared_ptr<clusterinfo::LogicNode> node, std::shared_ptr<Option> opt,
                  clusterinfo::ClusterInfo* model);

  void Precheck(const base::Context& ctx);
  void DropNode(const base::Context& ctx);

  std::shared_ptr<clusterinfo::LogicNode> Node;
  bool isRunning = false;
  bool isFakeDB = false;

 private:
  void dropSudoUser(const base::Context& ctx);

  std::shared_ptr<Option> opt_;
  clusterinfo::ClusterInfo* cur_cinfo_;
  std::shared_ptr<logger::Logger> lg_;
};

class InScaler {
 public:
  InScaler(std::shared_ptr<Option> opt, std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
           std::shared_ptr<logger::Logger> lg);
  ~InScaler();

  void Run(const base::Context& ctx);

  InScaler& Precheck(const base::Context& ctx);
  InScaler& Confirm();
  InScaler& DropNodes(const base::Context& ctx);
  InScaler& UpdateClusterConfig(const base::Context& ctx);
  InScaler& RestartCMCluster(const base::Context& ctx);
  InScaler& ReloadCMCluster(const base::Context& ctx);

  void ConfirmTable(std::ostream& out) const;
  // Takes over the record of an earlier scale-in that `cfg` (the stored topology) no longer lists
  // but whose addresses the remaining hosts may still name: its addresses go with this run's.
  // When `named` (the hosts given) holds one of them, this run finishes that one, also without a
  // host to remove. A record that cannot be read is left as it is, and then this run records
  // nothing, so that a failure after its drop names no rerun.
  void TakeUnfinished(const config::Config& cfg, const std::vector<std::string>& named);
  // Targets from Opt's hosts and IDs; refuses the primary's host and an empty result (unless the
  // run finishes an earlier one).
  void ResolveTargets();

  std::shared_ptr<Option> Opt;
  std::unique_ptr<clusterinfo::ClusterInfo> Cinfo;
  std::vector<std::shared_ptr<clusterinfo::LogicNode>> TargetLns;
  std::vector<std::shared_ptr<LogicNodeScaler>> TargetLnScalers;
  bool needUpdateCMConfig = false;
  bool isInstalledVIP = false;
  Unfinished unfinished;   // of earlier runs, from TakeUnfinished
  bool finishing = false;  // a host of `unfinished` was named

 private:
  friend std::unique_ptr<InScaler> NewInScaler(const base::Context&, config::Config&,
                                               std::shared_ptr<Option>,
                                               std::shared_ptr<logger::Logger>);
  void parallelExec(const base::Context& ctx,
                    const std::function<void(const base::Context&, LogicNodeScaler&)>& fn);
  void updateDB(const base::Context& ctx, const std::shared_ptr<clusterinfo::Instance>& inst);
  void updateCM(const base::Context& ctx, const std::shared_ptr<clusterinfo::CMInstance>& cm);
  // Drops the targets from the model, once.
  void reduceModel();
  void saveAndFinish(const base::Context& ctx);
  // This run's removed addresses with those of `unfinished`.
  Unfinished removedAddrs() const;
  // The command that finishes this run once the drop is stored.
  std::string finishCommand() const;

  timer::Timer timer_;
  bool reduced_ = false;
  bool dropped_ = false;      // the drop is stored: what fails later leaves an unfinished run
  bool keep_record_ = false;  // the record could not be read: it is neither replaced nor removed
  std::exception_ptr record_err_;  // why the record does not hold this run's removed hosts
  size_t insts_before_ = 0;        // the database instances before reduceModel
  std::exception_ptr err_;
  std::shared_ptr<logger::Logger> lg_;
};

// The observed roles of `cinfo`'s instances into its records and the metadata home. An unreachable
// instance keeps its stored role, as in the status rows: removing such a host is what --force is
// for, and a host that stays may be down while another is removed; one outside `targets` is
// warned about.
void RefreshStates(const base::Context& ctx, clusterinfo::ClusterInfo& cinfo,
                   const std::vector<std::string>& targets);

// `config` is the stored topology; it must outlive the engine.
std::unique_ptr<InScaler> NewInScaler(const base::Context& ctx, config::Config& config,
                                      std::shared_ptr<Option> option,
                                      std::shared_ptr<logger::Logger> lg);

}  // namespace zuvak::scale
