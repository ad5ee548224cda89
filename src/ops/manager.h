// The cluster manager: start, stop, restart and status of the database instances of one installed
// cluster, all of them or one chosen by host or ID, with gs_ctl per instance or cm_ctl when the
// cluster manager is enabled. Instances are handled one after the other in role order. Also the
// rebuild of standbys whose data no longer follows their upstream.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "cluster/clusterinfo.h"
#include "cluster/status.h"
#include "topology/config.h"

namespace zuvak::cluster {

struct StartOption {
  std::string Host;
  int64_t ID = 0;
  std::string Role;        // only with Host
  base::Duration Timeout;  // 0: the command time-out
  bool WithSecurityMode = false;
  std::vector<std::string> Opts;  // appended to each gs_ctl start

  void Validate() const;
};

struct StopOption {
  std::string Host;
  int64_t ID = 0;
  base::Duration Timeout;  // 0: the command time-out
  std::string Mode;        // "fast" when empty, or "immediate"

  void Validate() const;
};

struct RestartOption {
  std::shared_ptr<cluster::StartOption> StartOption;

  void Validate() const { StartOption->Validate(); }
};

struct BuildOption {
  std::vector<std::string> Hosts;
  std::vector<int64_t> InstIDs;
  std::string BuildFrom;  // empty: chosen by the model; the chosen host is written back
};

class Manager {
 public:
  std::unique_ptr<clusterinfo::ClusterInfo> Cinfo;

  // Standard output of restart's separator line and the status report.
  void SetOut(std::ostream* out) { out_ = out; }

  void Start(const base::Context& ctx, StartOption& opt);
  // Whether a start is wanted at all; settles which recorded primary starts as primary.
  bool ValidateBeforeStart(const base::Context& ctx, const clusterinfo::InstanceList& targets);
  void StartInstances(const base::Context& ctx, const clusterinfo::InstanceList& targets,
                      const StartOption& opt);
  void Stop(const base::Context& ctx, StopOption& opt);
  void StopInstances(const base::Context& ctx, const clusterinfo::InstanceList& targets,
                     const StopOption& opt);
  void Restart(const base::Context& ctx, RestartOption& opt);
  void Status(const base::Context& ctx, const clusterinfo::StatusOption& opt);
  // Rebuilds the chosen standbys and cascade standbys (and the cascade standbys their rebuild
  // leaves broken) one at a time, standbys first, then saves the topology.
  void Build(const base::Context& ctx, BuildOption& opt);
  void BuildInstances(const base::Context& ctx, const clusterinfo::InstanceList& standbys,
                      clusterinfo::InstanceList cascades, const BuildOption& opt);

 private:
  clusterinfo::InstanceList targets(const std::string& host, int64_t id,
                                    const char* none_found) const;
  void startInstance(const base::Context& ctx, clusterinfo::Instance& inst, const StartOption& opt);
  void stopInstance(const base::Context& ctx, clusterinfo::Instance& inst, const StopOption& opt);
  void cmctl(const base::Context& ctx, const std::string& action, clusterinfo::Instance& inst,
             bool with_instance, base::Duration timeout);
  void printBorder() const;
  void build(const base::Context& ctx, clusterinfo::Instance& inst, const std::string& mode,
             const std::vector<std::string>& extra);
  std::shared_ptr<clusterinfo::Instance> getNormalPrimary(const base::Context& ctx);

  std::ostream* out_ = nullptr;
};

// Builds the cluster model of `cfg` with the caller's model options; `cfg` must outlive it.
std::unique_ptr<Manager> NewManager(const base::Context& ctx, config::Config* cfg,
                                    const std::vector<clusterinfo::ClusterOption>& opts = {});

}  // namespace zuvak::cluster
