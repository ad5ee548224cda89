// The VyxHA daemon's node.conf as this program reads it: the cluster-wide keys, the host and zone
// sections in file order, their check against the cluster model, which decides the hosts that
// receive the daemon, and the synchronous standbys of the cluster.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cluster/haconf.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
class Instance;
}  // namespace zuvak::clusterinfo

namespace zuvak::vyxha {

struct ConfigSection {
  int64_t DBPort = 0;
  std::string DBUser;
  std::string DBDataDir;
  bool LiteMode = false;
  int64_t AgentPort = 0;
  std::string PrimaryInfo;
  std::string StandbyInfo;
  std::string LogDir;
};

// Whether `ip` is the host's address or one of its heartbeat addresses (items trimmed).
bool IsHost(const HAConfHostSection& host, const std::string& ip);

struct HANodeConf {
  ConfigSection Config;
  std::vector<HAConfHostSection> Hosts;
  std::vector<HAConfZoneSection> Zones;
  std::string SpecifiedSync;              // lite mode: the chosen synchronous standby
  std::vector<std::string> installHosts;  // full mode: the cluster hosts named once in the zones

  // The zone of a host address; throws when no host section or no zone holds it.
  const HAConfZoneSection& GetHostZone(const std::string& ip) const;
  // Checks the file against the cluster and fills SpecifiedSync or installHosts; `sync_standby`
  // is the operator's choice ("" for none). May ask the operator to pick a standby. Throws the
  // first failure.
  void Validate(const base::Context& ctx, const clusterinfo::ClusterInfo& cinfo,
                const std::string& sync_standby);
};

// Reads the file at the local `path`; unknown sections and keys are left to the daemon.
HANodeConf ParseHANodeConf(const std::string& path);
// The same from the file's text.
HANodeConf ParseHANodeConfText(std::string_view text);

// The instances whose replication from the primary is synchronous ("Sync" or "Quorum"); of
// several, those in the primary's AZ when any is.
std::vector<std::shared_ptr<clusterinfo::Instance>> FindSyncStandby(
    const base::Context& ctx, const clusterinfo::ClusterInfo& cinfo);

}  // namespace zuvak::vyxha
