// The cluster manager's static configuration file (cluster_static_config): its layout, the role
// codes, and the reader that rebuilds a topology from such a file. The writer is
// ClusterInfo::GenerateStaticConfig.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <string_view>

#include "topology/config.h"

namespace zuvak::clusterinfo {

inline constexpr size_t kStaticConfigPage = 8192;
inline constexpr int64_t kStaticConfigHeaderLen = 28;
inline constexpr int64_t kStaticConfigVersion = 301;
inline constexpr size_t kStaticRecordLen = 25460;      // a node record with a datanode
inline constexpr size_t kStaticRecordNoDNLen = 11652;  // one without
inline constexpr size_t kStaticAddrSlots = 3;
inline constexpr size_t kStaticPeerSlots = 7;
inline constexpr std::string_view kStaticConfigName = "cluster_static_config";

// Role code of a role text: 0 primary, 3 cascade standby, 1 standby, 2 anything else.
int64_t GetInstTypeByRole(std::string_view role);

struct DecodedStaticConfig {
  config::Config Config;
  int64_t LocalNodeID = 0;
  // A failure part-way: Config holds the records read before it.
  std::exception_ptr Err;
};

// Rebuilds the DB and CM server records of a static configuration file; checksums are not
// checked. The cluster name comes from GS_CLUSTER_NAME.
DecodedStaticConfig DecodeStaticConfigFile(std::istream& in);

}  // namespace zuvak::clusterinfo
