// The host checks the install runs and the scale-out repeats for its new nodes, each written once:
// host-name table, OS checker options and findings, distribution comparison, user existence, free
// ports, and HA addresses with the ping mesh.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
class LogicNode;
}  // namespace zuvak::clusterinfo
namespace zuvak::config {
class Config;
}
namespace zuvak::logger {
class Logger;
}
namespace zuvak::oschecker {
struct CmdOption;
class OSChecker;
}  // namespace zuvak::oschecker
namespace zuvak::platform {
struct Distro;
}

namespace zuvak::install {

// Host name -> the addresses answering it, each address once per name.
using HostnameTable = std::map<std::string, std::vector<std::string>>;
void AddHostname(HostnameTable& table, const std::string& name, const std::string& addr);
// Throws "GetHostname validation errors: ..." for a name of several addresses or one holding
// "localhost".
void ValidateHostnames(const HostnameTable& table);

// Every item, details, no fix script, no printed table.
oschecker::CmdOption OSCheckOption(config::Config* cfg);
// "[label]:\nmessage" of each abnormal row.
std::vector<std::string> AbnormalOSItems(oschecker::OSChecker& checker);

// Logs both records and throws error 4014 when `other` is not similar to `ref`.
void CompareDistro(logger::Logger& lg, const std::string& ref_host, const platform::Distro& ref,
                   const std::string& host, const platform::Distro& other);

// Whether the logic node's own OS user exists on its host.
bool UserExists(const base::Context& ctx, clusterinfo::LogicNode& ln);

// Throws error 4013 for the first port of the node in use (or the probe's failure); `on_port`
// hears each port before it is probed.
void CheckNodePorts(const base::Context& ctx, logger::Logger& lg, clusterinfo::LogicNode& ln,
                    bool with_cm, const std::function<void(int64_t)>& on_port = nullptr);

// The HA addresses of every node, then every node pinging every other.
void CheckReachability(const base::Context& ctx, clusterinfo::ClusterInfo& cinfo);

}  // namespace zuvak::install
