// Address refresh: after the addresses of a cluster's hosts changed, rewrites every place that
// holds them (topology, CM static configuration, replication settings, bind address, access
// rules), reloads the instances and restarts the cluster manager. Without replacements it only
// checks the hosts, redistributes the static configuration and saves the topology.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvak::config {
class Config;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
}

namespace zuvak::scale {

struct RefreshOption {
  std::vector<std::string> ReplaceIPs;  // each "old_ip=new_ip"
};

// Old address -> new address; a repeated old address keeps its last new one.
std::map<std::string, std::string> parseReplaceIPValues(const std::vector<std::string>& values);

class Refresher {
 public:
  Refresher(std::map<std::string, std::string> replace, std::unique_ptr<config::Config> copy,
            std::unique_ptr<clusterinfo::ClusterInfo> cinfo, RefreshOption opt);
  ~Refresher();

  void Refresh(const base::Context& ctx);

  void checkNewNodes(const base::Context& ctx);
  void deleteIPLinesFromFile(const base::Context& ctx, const std::string& file_name);
  void reload(const base::Context& ctx);

  clusterinfo::ClusterInfo& Cinfo() { return *cinfo_; }

 private:
  std::map<std::string, std::string> replace_ip_map_;
  std::unique_ptr<config::Config> copy_;  // the topology with the new addresses, when any
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo_;
  RefreshOption opt_;
};

// `config` (the stored topology) stays unchanged; the refresher works on a copy that carries
// the new addresses.
std::unique_ptr<Refresher> NewRefresher(const base::Context& ctx, const RefreshOption* option,
                                        config::Config* config);

// The one sed line that deletes from `file` every line naming one of the old addresses as a
// whole address.
std::string DeleteIPLinesCmd(const std::vector<std::string>& old_ips, const std::string& file);

}  // namespace zuvak::scale
