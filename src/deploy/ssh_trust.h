// SSH trust between the database users of a cluster: a key pair per user, client entries and
// known host keys for every address of every peer, the peers' names in /etc/hosts and the merged
// authorized keys. The installation builds it; the scale-out extends it with the same blocks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvak::clusterinfo {
class LogicNode;
}

namespace zuvak::install {

inline constexpr const char* kSSHKeyName = "zuvak_ed25519";
inline constexpr const char* kHostsMarker = "# zuvak added";

// What one node writes about its peers: client entries for ~/.ssh/config, lines for /etc/hosts,
// and known_hosts lines with the host names they replace.
struct PeerTexts {
  std::string client_entries;
  std::string host_lines;
  std::vector<std::string> known_names;
  std::vector<std::string> known_lines;
};

// Reads each peer's host name, port, addresses and host keys (over the program's own verified
// connection to that peer).
PeerTexts BuildPeerTexts(const base::Context& ctx,
                         const std::vector<std::shared_ptr<clusterinfo::LogicNode>>& peers);

// The database user's script: a fresh key pair when `new_key`, then the client entries and the
// known host keys. Every here-document is quoted, so peers' texts stay literal.
std::string UserSSHScript(const PeerTexts& texts, bool new_key);
// The root script for /etc/hosts; `replace` first drops every earlier marked line.
std::string EtcHostsScript(const PeerTexts& texts, bool replace);
// The trust check over `targets` (addresses or host names), one "yes" or "no" per target.
std::string TrustCheckScript(const std::vector<std::string>& targets);

// Replaces the node's key pair, appends the client entries and known host keys of all peers and,
// with a sudo executor, rewrites the marked lines of /etc/hosts.
void GenSSHKey(const base::Context& ctx, clusterinfo::LogicNode& node,
               const std::vector<std::shared_ptr<clusterinfo::LogicNode>>& peers);
// The same with the peers' texts already built.
void GenSSHKey(const base::Context& ctx, clusterinfo::LogicNode& node, const PeerTexts& texts);
// Like GenSSHKey without a new key pair, and /etc/hosts only gains lines.
void AppendSSHNeighbors(const base::Context& ctx, clusterinfo::LogicNode& node,
                        const std::vector<std::shared_ptr<clusterinfo::LogicNode>>& peers);
// Adds the lines of the local file to the node user's ~/.ssh/authorized_keys.
void UploadAuthorizedKeys(const base::Context& ctx, clusterinfo::LogicNode& node,
                          const std::string& local_file);

}  // namespace zuvak::install
