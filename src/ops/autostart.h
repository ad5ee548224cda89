// Autostart of a one-instance cluster: a systemd unit that starts the database instance when its
// host boots, installed as root's file in the system unit directory and enabled there.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "cluster/clusterinfo.h"
#include "cluster/systemd.h"
#include "topology/config.h"

namespace zuvak::autostart {

class Service {
 public:
  std::string ClusterName;
  config::Config* Cfg = nullptr;
  std::unique_ptr<clusterinfo::ClusterInfo> Cinfo;
  systemd::ServiceTmpl ServiceTmpl;

  // Installs the unit for the instance and enables it.
  void Enable(const base::Context& ctx, clusterinfo::Instance& inst);

 private:
  // Renders the unit and installs it, owned by root, mode 0644.
  void addUnit(const base::Context& ctx, clusterinfo::Instance& inst);
};

std::unique_ptr<Service> NewService(const base::Context& ctx, config::Config* cfg);

}  // namespace zuvak::autostart
