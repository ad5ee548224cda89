// The settings and text lines written onto database hosts when an instance is set up or its
// peers change: parameter tables, access rules, environment export lines and the cluster-manager
// layout of one logic node (the replication strings are in cluster/replconninfo.h). Only
// GetOptimizeGuc reads anything.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cluster/replconninfo.h"

namespace zuvak::dbversion {
struct VersionCfg;
}
namespace zuvak::clusterinfo {
class Instance;
class ClusterInfo;
class LogicNode;
}  // namespace zuvak::clusterinfo

namespace zuvak::install {

struct CMProfile {
  std::string CMDir;
  std::string MonitorLogPath;
  std::string CmsConfSample;
  std::string CmsConfPath;
  std::string CmaConfSample;
  std::string CmaConfPath;
  std::vector<std::string> RequireDirs;
  std::map<std::string, std::string> CmsConfMap;
  std::map<std::string, std::string> CmaConfMap;
  std::string StartMonitorCmd;
  std::string CronTask;
};

// application_name, log_directory, audit_directory; stores "dn_<id>" as the record's dn_name
// when it has none.
GucMap GetDnNameRelatedGuc(clusterinfo::Instance& inst);
GucMap GetDefaultDNConfig(clusterinfo::Instance& inst);

// The recommended parameters for the host's memory from the embedded profiles; the empty table
// where the product, version, profile or memory gives none.
GucMap GetOptimizeGuc(const base::Context& ctx, clusterinfo::Instance& inst,
                      const dbversion::VersionCfg& version);

std::vector<std::string> GetInitialHbaConfig(const clusterinfo::ClusterInfo& cluster);

// Export lines of the database user's environment file; `extra` items are "KEY=VALUE".
std::vector<std::string> GetCustomProfiles(const clusterinfo::ClusterInfo& cluster,
                                           const clusterinfo::Instance& inst,
                                           const std::vector<std::string>& extra);

// The monitor start line and the cron line that reruns it every minute.
std::pair<std::string, std::string> GetStartOmMonitorCmd(const clusterinfo::Instance& inst,
                                                         const std::string& log_path);

CMProfile NewCMProfile(const std::string& cm_dir, const clusterinfo::LogicNode& node);

}  // namespace zuvak::install
