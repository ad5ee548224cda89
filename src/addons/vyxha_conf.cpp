/*
 * Reads the HA node configuration from INI text, finds the zone of an address in it and checks it
 * against the running cluster. Parsing does not judge the values: a bad number becomes 0 and is
 * refused later by Validate. Validate goes from the config section to the zones and then to the
 * host sections, handing on first the host keys the zones name and then their addresses. Its
 * result stays in the object: SpecifiedSync in lite mode, installHosts otherwise. The lite choice
 * rests on FindSyncStandby, which asks the primary for its standbys.
 */
#include "addons/vyxha_conf.h"

#include <algorithm>
#include <charconv>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/ini.h"
#include "core/logger.h"
#include "core/net.h"

namespace zuvak::vyxha {
namespace {

using i18n::T;

// Values that do not parse leave the field at its zero value.
int64_t IniInt(const std::string& text) {
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars takes a minus sign but no plus, so "+9000" is read from the 9.
  if (first != last && *first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  // The whole text must be a number: "9000x" stops at the x and gives 0, as do an empty text and a
  // value too large for 64 bits. For the ports, CheckConfigSection then reports the 0.
  return ec == std::errc() && ptr == last ? v : 0;
}

bool IniBool(const std::string& text) {
  static const std::vector<std::string> kTrue = {"1",   "t",   "T", "TRUE", "true", "True", "YES",
                                                 "yes", "Yes", "y", "ON",   "on",   "On"};
  // The comparison is exact, so a spelling that is not listed, such as "tRUE", counts as false,
  // and so does an empty text.
  return std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end();
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

size_t Count(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<size_t>(std::count(list.begin(), list.end(), item));
}

std::vector<std::string> ClusterHosts(const clusterinfo::ClusterInfo& cinfo) {
  std::vector<std::string> hosts;
  for (const auto& [host, node] : cinfo.NodeMap) hosts.push_back(host);
  return hosts;
}

}  // namespace

bool IsHost(const HAConfHostSection& host, const std::string& ip) {
  if (host.IP == ip) return true;
  // Heartbeat addresses may have spaces around the commas; the section's own IP above must match
  // exactly.
  for (const auto& item : base::Split(host.HeartbeatIPs, ",")) {
    if (base::TrimSpace(item) == ip) return true;
  }
  return false;
}

namespace {

HANodeConf FromSections(const std::vector<util::IniSection>& sections) {
  HANodeConf conf;
  for (const auto& s : sections) {
    if (s.name == "config") {
      ConfigSection& c = conf.Config;
      c.DBPort = IniInt(s.Get("db_port"));
      c.DBUser = s.Get("db_user");
      c.DBDataDir = s.Get("db_datadir");
      c.LiteMode = IniBool(s.Get("lite_mode"));
      c.AgentPort = IniInt(s.Get("agent_port"));
      c.PrimaryInfo = s.Get("primary_info");
      c.StandbyInfo = s.Get("standby_info");
      c.LogDir = s.Get("log_dir");
    } else if (s.name.starts_with("host")) {
      conf.Hosts.push_back({s.name, s.Get("ip"), s.Get("heartbeat_ips")});
    } else if (s.name.starts_with("zone")) {
      // The values fill the zone by position. They are all strings, so two of them swapped would
      // still compile.
      conf.Zones.push_back({s.name, s.Get("vip"), s.Get("hosts"), s.Get("ping_list"),
                            s.Get("cascades"), s.Get("arping")});
    }
  }
  return conf;
}

}  // namespace

HANodeConf ParseHANodeConfText(std::string_view text) { return FromSections(util::ParseIni(text)); }

HANodeConf ParseHANodeConf(const std::string& path) {
  // A pipe or a device named as the file is refused, not waited on or read without end.
  return ParseHANodeConfText(file::ReadRegularFile(path, file::kMaxConfigFileSize));
}

const HAConfZoneSection& HANodeConf::GetHostZone(const std::string& ip) const {
  const HAConfHostSection* host = nullptr;
  // Works in two stages, from address to host key and from key to zone. The first section that
  // holds the address, as its IP or a heartbeat address, decides.
  for (const auto& h : Hosts) {
    if (IsHost(h, ip)) {
      host = &h;
      break;
    }
  }
  if (host == nullptr) {
    throw base::Error(base::Sprintf("not found host key of %s in node.conf", ip));
  }
  for (const auto& z : Zones) {
    // The caller gets a reference into Zones, valid only while this configuration lives and its
    // zones are not changed.
    if (Has(base::Split(z.Hosts, ","), host->HostKey)) return z;
  }
  throw base::Error(base::Sprintf("host %s not belongs to any zone in node.conf", ip));
}

namespace {

// The config section against the primary: user, port and data directory, and the agent port.
void CheckConfigSection(const ConfigSection& c, const config::DBServer& p) {
  if (c.DBUser.empty()) throw base::Error("db_user in the configuration file cannot be empty");
  if (c.DBUser != p.User) {
    throw base::Error(base::Sprintf("db_user %q is not equal cluster user %q", c.DBUser, p.User));
  }
  // Checked before the comparison so that a missing or unreadable port gets its own message, not
  // one about a mismatch with the cluster.
  if (c.DBPort == 0) throw base::Error("db_port in the configuration file cannot be 0");
  if (c.DBPort != p.DBPort) {
    throw base::Error(
        base::Sprintf("db_port %d is not equal cluster db port %d", c.DBPort, p.DBPort));
  }
  if (c.DBDataDir.empty()) {
    throw base::Error("db_datadir in the configuration file cannot be empty");
  }
  // Compared as plain text, so the same directory written with a trailing slash is refused.
  if (c.DBDataDir != p.DataDir) {
    throw base::Error(base::Sprintf("db_data_dir %q is not equal cluster db data dir %q",
                                    c.DBDataDir, p.DataDir));
  }
  if (c.AgentPort == 0) throw base::Error("agent_port in the configuration file cannot be 0");
  // Both ends are allowed: 1024 and 65535 pass, 1023 and 65536 do not.
  if (c.AgentPort < 1024 || c.AgentPort > 65535) {
    throw base::Error(base::Sprintf("agent_port(%d) should between 1024 ~ 65535", c.AgentPort));
  }
}

// The zones' ping lists and host keys; the host keys the zones name, in the order met.
std::vector<std::string> CheckZones(const HANodeConf& conf,
                                    const std::vector<std::string>& cluster_hosts,
                                    const std::string& primary_host) {
  std::vector<std::string> zone_hosts;
  bool primary_found = false;
  for (const auto& z : conf.Zones) {
    if (z.PingList.empty()) {
      throw base::Error(base::Sprintf("ping_list of zone(%s) cannot be empty", z.ZoneKey));
    }
    for (const auto& ip : base::Split(z.PingList, ",")) {
      if (!util::IsValidIPv4(ip)) throw base::Error(base::Sprintf("ip %s is not a IPv4", ip));
      if (Has(cluster_hosts, ip)) {
        throw base::Error(base::Sprintf("ip %s in ping_list of zone %s can not be db instance ip",
                                        ip, z.ZoneKey));
      }
    }
    for (const auto& key : base::Split(z.Hosts, ",")) {
      // zone_hosts collects keys across the zones, so this also refuses a key repeated within a
      // single zone's list.
      if (Has(zone_hosts, key)) {
        throw base::Error(base::Sprintf("%s specifies host in other zones", z.ZoneKey));
      }
      for (const auto& h : conf.Hosts) {
        // A host section for the primary is not enough: some zone must name its key. Heartbeat
        // addresses do not count here.
        if (h.HostKey == key && h.IP == primary_host) primary_found = true;
      }
      zone_hosts.push_back(key);
    }
  }
  if (!primary_found) throw base::Error("there is no primary ip info in the config file");
  return zone_hosts;
}

// The host sections' addresses, each a cluster host; then the address of every zone host.
std::vector<std::string> ZoneAddresses(const HANodeConf& conf,
                                       const std::vector<std::string>& cluster_hosts,
                                       const std::vector<std::string>& zone_hosts) {
  std::vector<std::string> host_keys;
  for (const auto& h : conf.Hosts) {
    if (!util::IsValidIPv4(h.IP)) throw base::Error(base::Sprintf("ip %s is not a IPv4", h.IP));
    if (!Has(cluster_hosts, h.IP)) {
      throw base::Error(
          base::Sprintf("the ip %s in the configuration file is not belong to the cluster", h.IP));
    }
    host_keys.push_back(h.HostKey);
  }
  std::vector<std::string> zone_ips;
  for (const auto& key : zone_hosts) {
    if (!Has(host_keys, key)) throw base::Error(base::Sprintf("%s not exist", key));
    // Addresses are not made unique. If host1 and host2 carry the same IP and zones name both, it
    // is listed twice, and the later tests for a count of 1 leave that host out.
    for (const auto& h : conf.Hosts) {
      if (h.HostKey == key) zone_ips.push_back(h.IP);
    }
  }
  return zone_ips;
}

// Lite mode: the synchronous standby named once in the zones, the operator's or one they pick.
std::string ChooseSyncStandby(const base::Context& ctx, const clusterinfo::ClusterInfo& cinfo,
                              const std::vector<std::string>& zone_ips,
                              const std::string& sync_standby) {
  std::vector<std::string> candidates;
  for (const auto& inst : FindSyncStandby(ctx, cinfo)) {
    // A synchronous standby that the zones do not name is passed over, so the list can be empty
    // although FindSyncStandby found some.
    if (Count(zone_ips, inst->DBServer->Host) == 1) candidates.push_back(inst->DBServer->Host);
  }
  if (candidates.empty()) throw base::Error("not found sync standby");
  // The operator's address must be one of the candidates; being a host of the cluster is not
  // enough.
  if (!sync_standby.empty()) {
    if (!Has(candidates, sync_standby)) {
      throw base::Error("The specified ip conflicts with the ip in the config");
    }
    return sync_standby;
  }
  if (candidates.size() > 1) {
    return prompter::Current()->PromptForChoice(candidates, T("Please choose a sync standby ip"));
  }
  return candidates[0];
}

}  // namespace

void HANodeConf::Validate(const base::Context& ctx, const clusterinfo::ClusterInfo& cinfo,
                          const std::string& sync_standby) {
  const auto primary = cinfo.GetPrimary();
  if (!primary) throw base::Error("no primary instance in cluster");
  CheckConfigSection(Config, *primary->DBServer);
  if (Hosts.size() < 2) throw base::Error("at least 2 hosts need to be configured");
  const std::vector<std::string> cluster_hosts = ClusterHosts(cinfo);
  const auto zone_hosts = CheckZones(*this, cluster_hosts, primary->DBServer->Host);
  const auto zone_ips = ZoneAddresses(*this, cluster_hosts, zone_hosts);
  // Lite mode ends here and leaves installHosts as it was.
  if (Config.LiteMode) {
    SpecifiedSync = ChooseSyncStandby(ctx, cinfo, zone_ips, sync_standby);
    return;
  }
  if (!sync_standby.empty()) throw base::Error("Non-lite mode cannot use --sync-standby");
  // Emptied first so that a second Validate does not add the hosts again. The loop follows the
  // cluster's hosts, so their order decides, not that of the zones.
  installHosts.clear();
  for (const auto& host : cluster_hosts) {
    if (Count(zone_ips, host) == 1) installHosts.push_back(host);
  }
}

std::vector<std::shared_ptr<clusterinfo::Instance>> FindSyncStandby(
    const base::Context& ctx, const clusterinfo::ClusterInfo& cinfo) {
  const auto primary = cinfo.GetPrimary();
  if (!primary) throw base::Error("no primary instance in cluster");
  std::vector<std::shared_ptr<clusterinfo::Instance>> found;
  for (const auto& [addr, state] : primary->GetStandbyMap(ctx)) {
    if (state != "Sync" && state != "Quorum") continue;
    auto inst = cinfo.GetInstanceByIP(addr);
    // A standby the cluster does not know is skipped with a warning; the search fails only if none
    // is left.
    if (!inst) {
      logger::Warnf(T("there is a sync standby[%s], but not found in cluster config"), addr);
      continue;
    }
    found.push_back(inst);
  }
  if (found.empty()) throw base::Error("not found sync standby instance in cluster");
  if (found.size() == 1) return found;
  // Standbys in the primary's AZ are preferred. With the primary in az1 and standbys in az1 and
  // az2, only the first is returned; with standbys in az2 and az3, both are. A single standby was
  // returned above whatever its AZ.
  std::vector<std::shared_ptr<clusterinfo::Instance>> same_az;
  for (const auto& inst : found) {
    if (inst->DBServer->AzName == primary->DBServer->AzName) same_az.push_back(inst);
  }
  return same_az.empty() ? found : same_az;
}

}  // namespace zuvak::vyxha
