// Small services the install shares with its neighbours: the completion of the cluster-manager
// settings, the order in which logic nodes are handled and the shortening of a known database
// set-up failure.
#pragma once

#include <exception>
#include <memory>
#include <vector>

namespace zuvak::clusterinfo {
class LogicNode;
}
namespace zuvak::config {
class Config;
}

namespace zuvak::install {

// With the cluster manager enabled: aligns the SSL switch of server and agent and, for at most two
// CM servers without shared storage, makes sure of the gateway (asking the operator unless
// `assume_yes`, which refuses with 4043 without one). A failed prompt stores nothing.
void ComfirmCMConf(config::Config& cfg, bool assume_yes);

// The primary's node first, standbys ahead of the cascade standbys they stand behind; the walk
// moves each node forward past the nodes it goes before and stops at the first it does not.
void SortLogicNodes(std::vector<std::shared_ptr<clusterinfo::LogicNode>>& nodes);

// "could not create semaphores" alone for such a failure; any other error (or none) unchanged.
std::exception_ptr ConvertSetupDBError(std::exception_ptr err);

}  // namespace zuvak::install
