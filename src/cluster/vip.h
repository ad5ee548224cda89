// The CM service VIP: runs the installation's cm_manage_vip.py on a CM host to install, remove or
// refresh the floating service address, after making sure every CM node's database user may run
// ifconfig under sudo.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "cluster/clusterinfo.h"

namespace zuvak::clusterinfo {

struct CMVIPOption {
  std::string VIP;         // one address or several separated by ","; may be empty
  int64_t VIPPort = 0;     // 0 or less: the primary's database port
  std::string ScriptPath;  // "host:path" on a cluster host, or a local path; empty: the default
  std::string Action;      // install, uninstall or refresh
};

class CMVIP {
 public:
  CMVIP(ClusterInfo& cluster, CMVIPOption opt) : opt_(std::move(opt)), cluster_(&cluster) {}
  void Exec(const base::Context& ctx);
  const CMVIPOption& Option() const { return opt_; }

 private:
  struct ScriptAndCmd {
    std::string Host;        // empty for a local script
    std::string Path;        // on that host, or local
    std::string RemotePath;  // where it runs
    std::string Cmd;
  };
  void fixDefault(const Instance& primary, const Instance& first_db);
  void validate(const base::Context& ctx, const Instance& primary);
  void fixIfconfigRights(const base::Context& ctx);
  ScriptAndCmd getScriptAndCmd(const std::string& dir) const;

  CMVIPOption opt_;
  ClusterInfo* cluster_;
};

// Lets `user` run ifconfig under sudo on the host of `m` through a file of its own under
// /etc/sudoers.d (mode 0440), moved into place only once visudo accepts it: a refused rule
// changes nothing.
void AllowIfconfigUnderSudo(const base::Context& ctx, ExecMixin& m, const std::string& user);

// Throws "only cm cluster support to load vip" when the cluster manager is not enabled.
CMVIP NewCMVIP(ClusterInfo& cluster, CMVIPOption opt);

}  // namespace zuvak::clusterinfo
