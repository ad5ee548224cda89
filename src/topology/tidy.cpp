// Tidying: defaults, identifiers, role order, zones, maps and logins of a topology.
#include <algorithm>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/util.h"
#include "topology/config.h"
#include "topology/hooks.h"

namespace zuvak::config {
namespace {

using i18n::T;

// A server takes the global login (copied) or a new one for its host; the option then points
// at the server's host.
void FixSSHOpt(const std::string& host, std::shared_ptr<SSHOption>& own,
               const std::shared_ptr<SSHOption>& global) {
  // The copy matters because the next lines write a port and a host into the login. Written
  // through the shared global pointer, they would leave all servers with the host of the last one
  // tidied.
  if (!own) own = global ? global->Copy() : NewSSHOption(host);
  if (own->Port == 0) own->Port = kDefaultSSHPort;
  own->Host = host;
  if (own->Proxy && own->Proxy->Host.empty()) {
    logger::Debug("proxy host is empty, ignore");
    own->Proxy = nullptr;
  }
}

void RemoveHost(std::vector<std::string>& ha_ips, const std::string& host) {
  ha_ips.erase(std::remove(ha_ips.begin(), ha_ips.end(), host), ha_ips.end());
}

// Whether `a` moves in front of its predecessor `b`: primaries before the others, standbys
// before cascade standbys; equal roles keep their order.
bool Precedes(const DBServer& a, const DBServer& b) {
  if (a.Role == kRolePrimary) return b.Role != kRolePrimary;
  return a.Role == kRoleStandby && b.Role == kRoleCascadeStandby;
}

void FillUserFields(std::string& user, std::string& group, std::string& password, const Global& g) {
  // Must be read before the user is filled in, since it decides the group. A server with user
  // "app" and no group gets group "app"; one with neither takes both from the global section.
  const bool own_user = !user.empty();
  if (user.empty()) user = g.User;
  if (group.empty()) group = own_user ? user : g.Group;
  if (password.empty()) password = g.UserPassword;
}

}  // namespace

// A value with a ".." component is kept as written: cleaned, "/opt/../etc" would pass the
// topology check as "/etc", which the check refuses only while it sees the "..".
std::string Fixdir(std::string_view name, std::string_view own, std::string_view inherited,
                   std::string_view base) {
  const auto fixed = [](std::string_view dir) {
    return base::path::HasParentRef(dir) ? std::string(dir) : base::path::Clean(dir);
  };
  // The server's own value wins, then the inherited one, then the name joined to the base. With
  // "data", nothing set and base "/srv", the result is "/srv/data"; an empty base falls back to
  // the default one.
  if (!own.empty()) return fixed(own);
  if (!inherited.empty()) return fixed(inherited);
  return base::path::Join(base.empty() ? kDefaultBaseDir : base, name);
}

// The order carries the dependencies. Stated ids are reserved before new ones are handed out,
// servers read the filled global section, and cm servers may be built from tidied db servers or
// trade HA addresses with them. The HA check needs the final hosts and addresses. A base::Error
// from a step leaves the topology partly tidied.
void Config::Tidy() {
  InitIDAllocators();
  TidyGlobal();
  TidyDBServers();
  TidyCMServers();
  ValidateHAIPs(DBServers, CMServers);
  Prune();
  logger::Debug("tidy config successfully");
}

// Allocators and map are created only when absent, so a repeated Tidy goes on from the earlier
// state. Walking all servers first keeps a server without an id from being given one that a later
// server states.
void Config::InitIDAllocators() {
  if (!node_id_allocator_) node_id_allocator_ = NewAllocator("node", 1);
  if (!db_id_allocator_) db_id_allocator_ = NewAllocator("db", 6001);
  if (!cm_id_allocator_) cm_id_allocator_ = NewAllocator("cm", 1);
  if (!node_id_map_) node_id_map_ = std::make_shared<std::map<std::string, int64_t>>();
  auto reserve = [](IDAllocator& allocator, int64_t id) {
    try {
      allocator.SaveID(id);
    } catch (const base::Error&) {
      // Already in use: reserved by an earlier server or an earlier Tidy.
    }
  };
  // Zero means no id was stated. If two servers on one host state ids 1 and 2, the later entry
  // stays in the map, and GetNodeID throws once it meets the server with the other id.
  auto record_node = [&](int64_t node_id, const std::string& host) {
    if (node_id == 0) return;
    reserve(*node_id_allocator_, node_id);
    (*node_id_map_)[host] = node_id;
  };
  for (const auto& s : DBServers) {
    if (s->ID != 0) reserve(*db_id_allocator_, s->ID);
    record_node(s->NodeID, s->Host);
  }
  for (const auto& s : CMServers) {
    if (s->ID != 0) reserve(*cm_id_allocator_, s->ID);
    record_node(s->NodeID, s->Host);
  }
}

// Keeps one node id per host, shared by the db and cm servers there. A stated id is registered or
// must match the known one. With zero, the first caller for a host allocates an id and later
// callers get the same one, so a cm server lands on the node of its db server. Needs
// InitIDAllocators to have created the map.
int64_t Config::GetNodeID(int64_t own, const std::string& host) {
  auto& map = *node_id_map_;
  auto it = map.find(host);
  if (own != 0) {
    if (it == map.end()) {
      map[host] = own;
      return own;
    }
    if (it->second == own) return own;
    throw base::Error(base::Sprintf("multiple node ids(%d,%d) for host %q", it->second, own, host));
  }
  if (it != map.end()) return it->second;
  const int64_t id = node_id_allocator_->AllocID();
  map[host] = id;
  return id;
}

void Config::TidyGlobal() {
  if (!Global) Global = std::make_shared<config::Global>();
  config::Global& g = *Global;
  if (g.ClusterName.empty()) g.ClusterName = Machine().GetRandomName();
  if (g.User.empty()) g.User = std::string(kDefaultUser);
  if (g.Group.empty()) g.Group = g.User;
  if (g.DBPort == 0) g.DBPort = kDefaultDBPort;
  // The default base is written down only if one of these four directories has to be derived from
  // it. A missing tmp directory alone does not set it, as Fixdir falls back to the default base by
  // itself.
  if (g.BaseDir.empty() &&
      (g.AppDir.empty() || g.DataDir.empty() || g.LogDir.empty() || g.ToolDir.empty())) {
    g.BaseDir = std::string(kDefaultBaseDir);
  }
  g.AppDir = Fixdir("app", g.AppDir, "", g.BaseDir);
  g.DataDir = Fixdir("data", g.DataDir, "", g.BaseDir);
  g.LogDir = Fixdir("log", g.LogDir, "", g.BaseDir);
  g.ToolDir = Fixdir("tool", g.ToolDir, "", g.BaseDir);
  g.TmpDir = Fixdir("tmp", g.TmpDir, "", g.BaseDir);
  if (!g.CMOption) {
    g.CMOption = std::make_shared<config::CMOption>();
    g.CMOption->Dir = Fixdir("cm", "", "", g.BaseDir);
    g.CMOption->CmServerPort = kDefaultCMServerPort;
    g.CMOption->CmServerLevel = 1;
  } else {
    if (g.CMOption->Dir.empty()) g.CMOption->Dir = Fixdir("cm", "", "", g.BaseDir);
    if (g.CMOption->CmServerPort == 0) g.CMOption->CmServerPort = kDefaultCMServerPort;
  }
  // Created even with DSS off, so after this method both option pointers are set, and the servers
  // can rely on the map that the option's Tidy creates.
  if (!g.DSSOption) g.DSSOption = std::make_shared<config::DSSOption>();
  g.DSSOption->Tidy(g);
  // Has to be settled before TidyCMServers, which builds a cm server per db server if the flag is
  // on and none are listed.
  if (g.EnableDSS) g.EnableCM = true;
}

void DSSOption::Tidy(const config::Global& global) {
  Dir = Fixdir("dss", Dir, "", global.BaseDir);
  if (DataVGName.empty()) DataVGName = "data";
  if (DSSPort == 0) DSSPort = 26010;
  if (DMSPort == 0) DMSPort = 26020;
  if (ShmKey == 0) ShmKey = 1;
  if (LogLevel == 0) LogLevel = 519;
  // Compared in upper case, so "rdma" is stored as "RDMA". An empty value becomes TCP silently, an
  // unknown one with a warning.
  const std::string type = base::ToUpper(InterConnectType);
  if (type == "TCP" || type == "RDMA") {
    InterConnectType = type;
  } else {
    if (!type.empty()) {
      logger::Warnf("invalid dss inter_connect_type %q, use default value 'TCP'", InterConnectType);
    }
    InterConnectType = "TCP";
  }
  // With DSS on, this map becomes the DBConf of all db servers. The type is stored bare here;
  // DBServer::Tidy adds the quotes.
  if (!SSGucConfig || SSGucConfig->empty()) SSGucConfig = std::make_shared<StringMap>();
  (*SSGucConfig)["ss_interconnect_type"] = InterConnectType;
}

void Config::TidyDBServers() {
  const auto table = SSHOptMap();
  // A stable insertion sort by neighbour swaps. Standby A, cascade B, primary C, standby D becomes
  // C, A, D, B. It runs before the loop below because ids are handed out, and zones taken over, in
  // list order.
  for (size_t i = 1; i < DBServers.size(); ++i) {
    for (size_t j = i; j > 0 && Precedes(*DBServers[j], *DBServers[j - 1]); --j) {
      std::swap(DBServers[j], DBServers[j - 1]);
    }
  }
  for (size_t i = 0; i < DBServers.size(); ++i) {
    DBServer& s = *DBServers[i];
    // Looked up with the host as configured, before Tidy may replace a loopback host by the
    // machine's address.
    if (!s.SSHOption) {
      if (auto it = table.find(s.Host); it != table.end()) s.SSHOption = it->second;
    }
    // The position after sorting is the id, so a configured primary at the front gets 0.
    // Reordering the list later would break this link.
    if (Global->EnableDSS) s.DssID = static_cast<int64_t>(i);
    s.Tidy(*this);
  }
  if (DBServers.size() == 1) {
    DBServers[0]->Role = std::string(kRolePrimary);
    return;
  }
  // The first server without a role becomes primary if nobody else is, and the rest become
  // standbys. Three empty roles turn into primary, standby, standby; next to a stated primary, all
  // empty ones become standbys.
  bool has_primary = std::any_of(DBServers.begin(), DBServers.end(),
                                 [](const auto& s) { return s->Role == kRolePrimary; });
  for (const auto& s : DBServers) {
    if (!s->Role.empty()) continue;
    s->Role = std::string(has_primary ? kRoleStandby : kRolePrimary);
    has_primary = true;
  }
}

void DBServer::Tidy(Config& c) {
  if (!c.Global) throw base::Error("the topology must be tidied before its servers");
  c.EnsureAllocators();
  const config::Global& g = *c.Global;
  if (ID == 0) ID = c.db_id_allocator_->AllocID();
  // The host is settled first because the node id, the HA filter and the login below depend on it.
  // If no local address is found, the loopback host stays.
  if (util::IsLoopbackAddr(Host)) {
    const std::string ip = Machine().GetLocalIP();
    if (!ip.empty()) Host = ip;
  }
  NodeID = c.GetNodeID(NodeID, Host);
  RemoveHost(HAIPs, Host);
  if (HAIPs.size() > 1) {
    throw base::Error(
        base::Sprintf("cluster: %s, db server %s ha_ips only support one ip now, "
                      "ha_ips is %v",
                      g.ClusterName, Host, HAIPs));
  }
  FillUserFields(User, Group, UserPassword, g);
  if (DBPort == 0) DBPort = g.DBPort != 0 ? g.DBPort : kDefaultDBPort;
  if (BaseDir.empty()) BaseDir = g.BaseDir;
  // The global directory ranks before the server's own base. As TidyGlobal fills the global ones,
  // a server that sets only BaseDir still gets the global app, data, log, tool and tmp
  // directories.
  AppDir = Fixdir("app", AppDir, g.AppDir, BaseDir);
  DataDir = Fixdir("data", DataDir, g.DataDir, BaseDir);
  LogDir = Fixdir("log", LogDir, g.LogDir, BaseDir);
  ToolDir = Fixdir("tool", ToolDir, g.ToolDir, BaseDir);
  TmpDir = Fixdir("tmp", TmpDir, g.TmpDir, BaseDir);
  if (HAPort == 0) HAPort = DBPort + 1;
  c.FixAzFields(*this);
  // Starts from the global variables and lays the server's own over them, so the server wins where
  // both set a key.
  if (!g.EnvMap.empty()) {
    StringMap merged = g.EnvMap;
    for (const auto& [key, value] : EnvMap) merged[key] = value;
    EnvMap = std::move(merged);
  }
  // With DSS, the servers share one settings map, so a setting made for one reaches all. The
  // pointer comparison keeps a second Tidy from merging the map into itself. The log path comes
  // from the first server tidied, since later ones find the key present.
  if (g.EnableDSS && g.DSSOption) {
    SharedMap& shared = g.DSSOption->SSGucConfig;
    if (!shared) shared = std::make_shared<StringMap>();
    if (DBConf && DBConf != shared) util::MergeMap(*shared, *DBConf);
    DBConf = shared;
    if (shared->count("ss_ock_log_path") == 0) {
      (*shared)["ss_ock_log_path"] = base::path::Join(LogDir, "ock_log");
    }
  }
  if (DBConf) {
    // Trimming before quoting makes this repeatable, which the shared DSS map needs because each
    // server passes over it again: on and "on" both become 'on', and 'on' stays as it is. Plain
    // numbers stay bare.
    for (auto& [key, value] : *DBConf) {
      if (!util::IsNum(value)) value = "'" + std::string(base::Trim(value, "'\"")) + "'";
    }
  }
  FixSSHOpt(Host, SSHOption, g.SSHOption);
}

void Config::FixAzFields(DBServer& server) {
  if (!server.AzName.empty()) return;
  // ValidateAz demands that a cascade standby share its upstream's zone, so that zone is taken
  // over first. Sorting puts cascade standbys behind standbys, whose zones are by then filled in.
  if (server.Role == kRoleCascadeStandby && !server.UpstreamHost.empty()) {
    auto upstream = GetDBServerByIP(server.UpstreamHost);
    if (upstream && !upstream->AzName.empty() && upstream->AzPriority > 0) {
      server.AzName = upstream->AzName;
      server.AzPriority = upstream->AzPriority;
      return;
    }
  }
  std::vector<std::pair<std::string, int64_t>> zones;
  int64_t max_priority = 0;
  for (const auto& s : DBServers) {
    if (s->AzName.empty()) continue;
    auto known = std::find_if(zones.begin(), zones.end(),
                              [&](const auto& z) { return z.first == s->AzName; });
    if (known != zones.end()) continue;
    zones.emplace_back(s->AzName, s->AzPriority);
    max_priority = std::max(max_priority, s->AzPriority);
  }
  // When no server names a zone, the first one tidied gets the default. The next servers then find
  // exactly that one zone and join it without a prompt.
  if (zones.empty()) {
    server.AzName = std::string(kDefaultAzName);
    server.AzPriority = 1;
    return;
  }
  if (zones.size() == 1) {
    server.AzName = zones[0].first;
    server.AzPriority = zones[0].second;
    return;
  }
  const std::string create_new = T("Create a new one");
  std::vector<std::string> items;
  for (const auto& z : zones) items.push_back(z.first);
  items.push_back(create_new);
  auto prompter = prompter::Current();
  const std::string choice = prompter->PromptForChoice(
      items,
      base::Sprintf(T("Multiple AZ found in current cluster, but host %s not set, choose one for "
                      "it"),
                    server.Host));
  for (const auto& z : zones) {
    if (z.first == choice) {
      server.AzName = z.first;
      server.AzPriority = z.second;
      return;
    }
  }
  // Reached when the choice matches no known zone, which is how the "create" entry falls through.
  // The suggested priority is one above the highest: zones with 1 and 3 suggest 4, which keeps
  // priorities distinct as ValidateAz requires.
  server.AzName = prompter->PromptForNotEmpty(T("Please enter a new az name"), nullptr);
  server.AzPriority = prompter->PromptForIntWithDefault(
      max_priority + 1, base::Sprintf(T("Please enter %s's priority"), server.AzName));
}

void Config::TidyCMServers() {
  const config::Global& g = *Global;
  if (g.EnableCM && CMServers.empty()) {
    logger::Info(T("cm enabled but cm_servers is empty, use db servers as cm servers"));
    // Port, ids and HA addresses are left for CMServer::Tidy, which takes them from the global
    // section and from the db server on the same host. The login object is shared with that db
    // server, not copied.
    for (const auto& db : DBServers) {
      auto cm = std::make_shared<CMServer>();
      cm->User = db->User;
      cm->Group = db->Group;
      cm->UserPassword = db->UserPassword;
      cm->Host = db->Host;
      cm->SSHOption = db->SSHOption;
      CMServers.push_back(std::move(cm));
    }
  }
  if (CMServers.empty()) return;
  const auto table = SSHOptMap();
  for (const auto& s : CMServers) {
    if (!s->SSHOption) {
      if (auto it = table.find(s->Host); it != table.end()) s->SSHOption = it->second;
    }
    s->Tidy(*this);
  }
  // Roles follow list position and overwrite whatever was configured.
  for (size_t i = 0; i < CMServers.size(); ++i) {
    CMServers[i]->Role = std::string(i == 0 ? kRolePrimary : kRoleStandby);
  }
}

void CMServer::Tidy(Config& c) {
  if (!c.Global) throw base::Error("the topology must be tidied before its servers");
  c.EnsureAllocators();
  const config::Global& g = *c.Global;
  if (ID == 0) ID = c.cm_id_allocator_->AllocID();
  if (util::IsLoopbackAddr(Host)) {
    // A failed lookup is only logged here and the loopback host kept, whereas DBServer::Tidy lets
    // the exception out.
    try {
      const std::string ip = Machine().GetLocalIP();
      if (!ip.empty()) Host = ip;
    } catch (const std::exception& e) {
      logger::Errorf("get local ip failed: %s", e.what());
    }
  }
  NodeID = c.GetNodeID(NodeID, Host);
  FillUserFields(User, Group, UserPassword, g);
  if (Port == 0 && g.CMOption) Port = g.CMOption->CmServerPort;
  RemoveHost(HAIPs, Host);
  auto db = c.GetDBServerByIP(Host);
  // Both servers on a host must carry the same HA addresses. If one side has none, it takes the
  // other's, which may also change the already tidied db server. If both have some, the lists must
  // match in content and order.
  if (db) {
    if (!db->HAIPs.empty() && HAIPs.empty()) {
      HAIPs = db->HAIPs;
    } else if (db->HAIPs.empty() && !HAIPs.empty()) {
      db->HAIPs = HAIPs;
    }
    if (HAIPs != db->HAIPs) {
      throw base::Error(
          base::Sprintf("cluster: %s, cm's ha_ips must be equal with db's ha_ips", g.ClusterName));
    }
  }
  if (HAIPs.size() > 1) {
    throw base::Error(
        base::Sprintf("cluster: %s, cm server %s ha_ips only support one ip now, ha_ips is %v",
                      g.ClusterName, Host, HAIPs));
  }
  CMOption = g.CMOption;
  FixSSHOpt(Host, SSHOption, g.SSHOption);
}

void ValidateHAIPs(const std::vector<std::shared_ptr<DBServer>>& db_servers,
                   const std::vector<std::shared_ptr<CMServer>>& cm_servers) {
  std::map<std::string, std::shared_ptr<DBServer>> db_by_host;
  std::map<std::string, std::shared_ptr<CMServer>> cm_by_host;
  for (const auto& s : db_servers) db_by_host[s->Host] = s;
  for (const auto& s : cm_servers) cm_by_host[s->Host] = s;
  // An ordered set of hosts, so the same topology reports the same conflict each time.
  std::set<std::string> hosts;
  for (const auto& [host, s] : db_by_host) hosts.insert(host);
  for (const auto& [host, s] : cm_by_host) hosts.insert(host);
  std::map<std::string, std::string> owner;  // address -> host
  for (const auto& host : hosts) {
    auto db = db_by_host.find(host);
    // A host without a db server came from cm_by_host, so the subscript finds an existing entry
    // and inserts no null one.
    const auto& ips = db != db_by_host.end() ? db->second->HAIPs : cm_by_host[host]->HAIPs;
    for (const auto& ip : ips) {
      auto [it, added] = owner.emplace(ip, host);
      if (!added && it->second != host) {
        throw base::Error(base::Sprintf("ha_ip '%s' had used by host %s", ip, it->second));
      }
    }
  }
}

}  // namespace zuvak::config
