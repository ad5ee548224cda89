// What every davido subcommand starts from: the cluster's topology rebuilt from the static
// configuration file of the host it runs on, with the running user as every server's user, and
// the targets it derives (this host's server, the cluster-manager refusal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "topology/config.h"

namespace zuvak::davido {

struct ClusterConfig {
  config::Config Config;
  int64_t LocalNodeID = 0;
};

// Rebuilds the topology from $GAUSSHOME/bin/cluster_static_config and the environment profile's
// GAUSSHOME, GAUSSLOG, GPHOME and PGHOST. Points the host-key checks at the user's
// ~/.ssh/known_hosts, where the install's trust step recorded every peer.
ClusterConfig InitCfg();

// The host a subcommand acts on: `host` when given or when `local` is off, else the address of
// this host's own database server.
std::string LocalTarget(const ClusterConfig& cc, bool local, const std::string& host);

// Refuses the subcommands that the cluster manager would undo when it runs the cluster.
void CMFilter(const config::Config& cfg, std::string_view name);

}  // namespace zuvak::davido
