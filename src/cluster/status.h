// The cluster status: one row per datanode, the cluster state derived from them, the cluster
// manager's servers and resources, the active service address; and its printed report.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace zuvak::clusterinfo {

class ClusterInfo;
class Instance;

struct KV {
  std::string Key;
  std::string Value;
};

struct DNStateDetail {
  std::string Title;
  std::string Role;
  std::string DataDir;
  std::string AZName;
  std::vector<std::vector<KV>> Senders;
  std::vector<std::vector<KV>> Receiver;
};

struct DNState {
  std::string ClusterName;
  int64_t ID = 0;
  std::string IP;
  std::vector<std::string> HAIPs;
  int64_t Port = 0;
  std::string User;
  std::string NodeName;
  std::string Upstream;
  std::string Role;
  std::string State;
  std::string StateReason;
  std::shared_ptr<DNStateDetail> Detail;
  std::string UpTime;
};

struct CMState {
  std::string ID;
  std::string IP;
  int64_t Port = 0;
  std::string HostName;
  std::string Role;
};

struct ResourceState {
  std::string ID;
  std::string IP;
  std::string HostName;
  std::string ResName;
  int64_t Port = 0;
  std::string State;
};

struct StatusOption {
  std::string Host;  // a query filtered by host: no CM part and no VIP
  int64_t ID = 0;
  bool Detail = false;
  bool Vertical = false;
};

struct State {
  std::string DBVersion;
  std::string ClusterName;
  std::string ClusterState;
  bool HideClusterState = false;
  std::string VIP;
  std::vector<DNState> DNStates;
  std::vector<CMState> CMStates;
  std::vector<ResourceState> ResourceStates;

  void Print(std::ostream& out, bool vertical) const;
  // The JSON form, keys in field order.
  std::string JSON() const;
};

// Empty `insts`: every database instance. The observed roles are saved into the topology.
State QueryClusterState(const base::Context& ctx, ClusterInfo& model,
                        const std::vector<std::shared_ptr<Instance>>& insts,
                        const StatusOption* opt = nullptr);
State ClusterState(const base::Context& ctx, ClusterInfo& model);
State ClusterDetailState(const base::Context& ctx, ClusterInfo& model);
DNState QueryDNState(const base::Context& ctx, Instance& inst);
DNStateDetail QueryDNDetail(const base::Context& ctx, Instance& inst);
std::pair<std::vector<CMState>, std::vector<ResourceState>> QueryCMState(const base::Context& ctx,
                                                                         const ClusterInfo& model);
std::string QueryCMActiveVIP(const base::Context& ctx, const ClusterInfo& model);
std::string QueryHAActiveVIP(const base::Context& ctx, const ClusterInfo& model);

}  // namespace zuvak::clusterinfo
