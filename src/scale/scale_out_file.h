// The scale-out file: the database and CM servers to add to an installed cluster, in the form of
// the topology file's entries, completed from the cluster's current topology and checked against
// it before anything on a host changes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "topology/config.h"

namespace zuvak::clusterinfo {
class LogicNode;
}

namespace zuvak::scaleout {

class OutConfig {
 public:
  std::vector<std::shared_ptr<config::DBServer>> DBServers;
  std::vector<std::shared_ptr<config::CMServer>> CMServers;

  // Reads and decodes the file (a regular file of bounded size); keys the entries do not know are
  // ignored. An SSH password or passphrase that is not in the scrambled form is refused.
  void Load(const std::string& path);
  // The record as YAML for the log, every password and passphrase masked; empty text when it
  // cannot be encoded.
  std::string Yaml() const;
  // Completes the entries from `current` (tidied here first) and marks them as scale-out servers.
  // Both steps take time in proportion to the entries and end with the context's error once it
  // ends (a signal).
  void Tidy(config::Config& current, const base::Context& ctx = base::Context::Background());
  // Called after Tidy. Also refuses a data_dir of "/" and an inst_id the cluster or the file
  // already uses.
  void Validate(const config::Config& current,
                const base::Context& ctx = base::Context::Background()) const;
  void validateServers(const config::Config& current, const base::Context& ctx) const;
  // Host -> the SSH option of the first entry of that host that has one.
  std::map<std::string, std::shared_ptr<config::SSHOption>> SSHOptMap() const;
  void MarkScaleout();
  // New host nodes (also for hosts the cluster has) holding only the new instances; their logic
  // nodes, in no particular order.
  std::vector<std::shared_ptr<clusterinfo::LogicNode>> GroupToLogicNodes(
      const base::Context& ctx, std::shared_ptr<config::Global> global) const;
};

}  // namespace zuvak::scaleout
