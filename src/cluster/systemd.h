// systemd units of a cluster's add-on services: the unit file rendered from the embedded
// template, and the switching of the unit on an instance's host with systemctl.
#pragma once

#include <string>

#include "base/context.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
class Instance;
}  // namespace zuvak::clusterinfo

namespace zuvak::systemd {

inline constexpr const char* kUnitDir = "/usr/lib/systemd/system/";

// An add-on service as a component installer describes it.
struct ServiceOption {
  std::string ShellCmd;
  std::string Description;
  bool AsRoot = false;          // run as root instead of the cluster's user
  bool WithDataSource = false;  // give the service the database connection line
  std::string ServiceName;
};

// One unit of one cluster; the fields are the template's variables.
struct ServiceTmpl {
  std::string ClusterName;
  std::string ServiceName;
  std::string Description;
  std::string User;
  std::string Group;
  std::string DataDir;
  std::string DBEnvFile;  // text of the environment line; empty: none
  std::string ShellCmd;

  // "<service>_<cluster>.service" and its path under kUnitDir.
  std::string GetServiceName() const;
  std::string GetUnitPath() const;
  // Renders the unit into a new file in the cluster's directory of the data directory; returns
  // its path (the caller uploads and removes it).
  std::string GenServiceFile() const;

  // On the instance's host. Enable and Disable need the unit file there already.
  void CheckSystemctl(const base::Context& ctx, clusterinfo::Instance& inst) const;
  bool IsUnitExist(const base::Context& ctx, clusterinfo::Instance& inst) const;
  bool IsEnabled(const base::Context& ctx, clusterinfo::Instance& inst) const;
  void Enable(const base::Context& ctx, clusterinfo::Instance& inst) const;
  void Disable(const base::Context& ctx, clusterinfo::Instance& inst) const;
};

// Installs the local unit file as root's own, mode 0644, at `unit_path` on the instance's host,
// staged in a private directory of the sudo login; `then` (a shell command, may be empty) runs in
// the same sudo command once it is in place. Throws ErrNoSudoExecutor without a sudo login.
void InstallUnitFile(const base::Context& ctx, clusterinfo::Instance& inst,
                     const std::string& local, const std::string& unit_path,
                     const std::string& then = "");

// From the cluster's global settings; without an option, only the user, group, data directory
// and the environment profile name (the autostart unit's form).
ServiceTmpl NewServiceTmpl(const clusterinfo::ClusterInfo& cluster, const ServiceOption* opt);

}  // namespace zuvak::systemd
