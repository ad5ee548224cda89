// The replication connection settings (replconninfo1 to replconninfo8) of an instance towards its
// peers in a cluster model: written at install and rewritten whenever roles or peers change, also
// on the database hosts, so they live below the install code.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zuvak::clusterinfo {
class Instance;
class ClusterInfo;
}  // namespace zuvak::clusterinfo

namespace zuvak::install {

// Parameter name -> the exact value text handed to the parameter tool.
using GucMap = std::map<std::string, std::string>;

// The text unchanged when it is non-empty and both begins and ends with "'"; else quoted.
std::string wrapSingleQuote(const std::string& text);

// The quoted connection values of `self` towards `peer`: host pair first, then HA pairs.
std::vector<std::string> makeReplconninfo(const clusterinfo::Instance& self,
                                          const clusterinfo::Instance& peer);
// replconninfo1 upward over the peers in replication order, "''" up to 8.
GucMap GetReplConnInfoConfig(const clusterinfo::Instance& self,
                             const clusterinfo::ClusterInfo& cluster);

}  // namespace zuvak::install
