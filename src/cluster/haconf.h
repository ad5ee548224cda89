// The data of the VyxHA daemon's node configuration: its cluster-wide keys, one section per
// host and one per availability zone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zuvak::vyxha {

struct HAConfHostSection {
  std::string HostKey;  // the section name
  std::string IP;
  std::string HeartbeatIPs;
};

struct HAConfZoneSection {
  std::string ZoneKey;  // the section name
  std::string VIP;
  std::string Hosts;
  std::string PingList;
  std::string Cascades;
  std::string Arping;
};

struct HAConfData {
  int64_t DBPort = 0;
  std::string DBUser;
  std::string DBDataDir;
  bool LiteMode = false;
  int64_t AgentPort = 0;
  std::string InstallDir;
  std::vector<HAConfHostSection> Hosts;
  std::vector<HAConfZoneSection> Zones;
};

}  // namespace zuvak::vyxha
