/*
 * Builds the numbered replication parameters that tell one instance how to reach its peers.
 * GetReplConnInfoConfig puts the peers in order, makeReplconninfo turns each into one or more
 * connection strings, and the numbering runs on across all of them. All values come from the
 * model; no host is contacted.
 */
#include "cluster/replconninfo.h"

#include "base/format.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"

namespace zuvak::install {
namespace {

constexpr int kReplSlots = 8;

}  // namespace

std::string wrapSingleQuote(const std::string& text) {
  if (text.size() >= 1 && text.front() == '\'' && text.back() == '\'') return text;
  return "'" + text + "'";
}

std::vector<std::string> makeReplconninfo(const clusterinfo::Instance& self,
                                          const clusterinfo::Instance& peer) {
  const auto& own = *self.DBServer;
  const auto& other = *peer.DBServer;
  // The peer's role decides the cascade flag, not the role of the instance being configured.
  const bool cascade = base::ToLower(other.Role) == config::kRoleCascadeStandby;
  auto value = [&](const std::string& local, const std::string& remote) {
    // The heartbeat port is derived on both sides: DBPort 5432 gives 5437.
    std::string v = base::Sprintf(
        "localhost=%s localport=%d localheartbeatport=%d remotehost=%s remoteport=%d "
        "remoteheartbeatport=%d",
        local, own.HAPort, own.DBPort + 5, remote, other.HAPort, other.DBPort + 5);
    if (cascade) v += " iscascade=true";
    return wrapSingleQuote(v);
  };
  std::vector<std::string> out = {value(own.Host, other.Host)};
  // Every own HA address is paired with every remote one: two on each side give four values
  // besides the host pair.
  for (const auto& local : own.HAIPs) {
    for (const auto& remote : other.HAIPs) out.push_back(value(local, remote));
  }
  return out;
}

GucMap GetReplConnInfoConfig(const clusterinfo::Instance& self,
                             const clusterinfo::ClusterInfo& cluster) {
  clusterinfo::InstanceList peers;
  const auto& s = *self.DBServer;
  // The upstream goes first, so it gets the lowest numbers; the others follow in model order.
  if (self.IsCascadeStandby() && !s.UpstreamHost.empty()) {
    clusterinfo::InstanceList rest;
    for (const auto& inst : cluster.DBInsts()) {
      if (inst->ID == self.ID) continue;
      if (inst->DBServer->Host == s.UpstreamHost) {
        peers.push_back(inst);
      } else {
        rest.push_back(inst);
      }
    }
    peers.insert(peers.end(), rest.begin(), rest.end());
  } else {
    peers = cluster.PeerInstances(self.ID);
    clusterinfo::SortInstByRole(peers);
  }
  GucMap table;
  int n = 0;
  for (const auto& peer : peers) {
    for (auto& v : makeReplconninfo(self, *peer)) {
      table[base::Sprintf("replconninfo%d", ++n)] = std::move(v);
    }
  }
  // Unused numbers are written as quoted empty text, which clears entries left by former peers.
  // With three values, 4 to 8 are cleared.
  for (int i = n + 1; i <= kReplSlots; ++i) table[base::Sprintf("replconninfo%d", i)] = "''";
  return table;
}

}  // namespace zuvak::install
