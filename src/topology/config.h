// The topology file model: the operator's description of one cluster (global settings, database
// servers, cluster-manager servers, shared storage, SSH logins), its defaults and identifiers
// (Tidy), its checks (Validate) and the small queries the rest of the program puts to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"

namespace zuvak::encoder {
struct Doc;
}

namespace zuvak::config {

using StringMap = std::map<std::string, std::string>;
// Parameter maps that tidying shares between the servers and the shared-storage option.
using SharedMap = std::shared_ptr<StringMap>;

inline constexpr std::string_view kRolePrimary = "primary";
inline constexpr std::string_view kRoleStandby = "standby";
inline constexpr std::string_view kRoleCascadeStandby = "cascade_standby";

inline constexpr std::string_view kDefaultUser = "omm";
inline constexpr int64_t kDefaultDBPort = 26000;
inline constexpr std::string_view kDefaultBaseDir = "/opt/vyxdb";
inline constexpr int64_t kDefaultCMServerPort = 15300;
inline constexpr int64_t kDefaultSSHPort = 22;
inline constexpr std::string_view kDefaultKeyFile = "~/.ssh/id_rsa";
inline constexpr std::string_view kDefaultAzName = "AZ1";

// Example passwords of the field documentation, scrambled; placeholders, not defaults.
extern const char* const kExampleUserPassword;
extern const char* const kExampleDBPassword;
extern const char* const kExampleSSHPassword;

struct SSHOption {
  // The field documentation of the topology file.
  static const encoder::Doc& Doc();
  std::string Host;
  int64_t Port = 0;
  std::string NicName;
  std::string User;
  std::string Password;  // scrambled form
  std::string KeyFile;
  std::string Passphrase;  // scrambled form
  base::Duration ConnTimeout;
  base::Duration ExecTimeout;
  std::shared_ptr<SSHOption> Proxy;  // jump host

  // Defaults for a connection: port 22, the process time-outs, the key file with "~" expanded;
  // the same for the proxy.
  void Tidy();
  // Password and passphrase into / out of the scrambled form, proxy included.
  void EncryptPass();
  void DecryptPass();
  // Every field copied, the proxy too.
  std::shared_ptr<SSHOption> Copy() const;
  // "<SSHOption host=%s, user=%s, port=%d>"
  std::string String() const;
};

// Login to `host` as root on port 22 (as the current user when the host is this machine) with
// the process time-outs. Throws "util.IsLocalIP(%s): %s" or "user.Current(): %s".
std::shared_ptr<SSHOption> NewSSHOption(const std::string& host);

struct KerberosServer {
  std::string Host;
  int64_t Port = 0;
};

struct CMOption {
  // The field documentation of the topology file.
  static const encoder::Doc& Doc();
  std::string Dir;
  int64_t CmServerPort = 0;
  int64_t CmServerLevel = 0;
  std::string DBServiceVIP;
  StringMap CmServerConf;
  StringMap CmAgentConf;
};

struct Global;

struct DSSOption {
  // The field documentation of the topology file.
  static const encoder::Doc& Doc();
  std::string Dir;
  int64_t DSSPort = 0;
  int64_t DMSPort = 0;
  int64_t ShmKey = 0;
  int64_t LogLevel = 0;
  std::string DataVGName;
  std::string DataVGPath;
  std::string CMVotingVGPath;
  std::string CMShareVGPath;
  StringMap InstVGMap;  // db host -> private volume
  bool EnableSSL = false;
  std::string InterConnectType;
  SharedMap SSGucConfig;

  bool IsUseRDMAProtocol() const { return InterConnectType == "RDMA"; }
  // dss_port, dms_port.
  std::vector<int64_t> Ports() const { return {DSSPort, DMSPort}; }
  // The three volume paths, then every private volume.
  std::vector<std::string> AllVgPath() const;
  void Tidy(const config::Global& global);
  void Validate() const;
};

struct Global {
  // The field documentation of the topology file.
  static const encoder::Doc& Doc();
  std::string ClusterName;
  std::string User;
  std::string Group;
  std::string UserPassword;  // scrambled form
  std::string DBPassword;    // scrambled form
  int64_t DBPort = 0;
  std::string BaseDir;
  std::string AppDir;
  std::string DataDir;
  std::string LogDir;
  std::string ToolDir;
  std::string TmpDir;
  std::string CoreFileDir;
  std::shared_ptr<config::SSHOption> SSHOption;
  std::vector<std::string> GsInitdbOpts;
  bool EnableCM = false;
  std::shared_ptr<config::CMOption> CMOption;
  bool EnableDSS = false;
  std::shared_ptr<config::DSSOption> DSSOption;
  StringMap EnvMap;
  std::shared_ptr<config::KerberosServer> KerberosServer;

  // base_dir, app_dir, log_dir, tool_dir, tmp_dir, data_dir.
  std::vector<std::string> Dirs() const;
};

class Config;

// The scale-out mark; never written to a file.
class ServerFlag {
 public:
  // The field documentation of the topology file.
  static const encoder::Doc& Doc();
  void MarkScaleoutServer() { is_scaleout_server_ = true; }
  bool IsScaleoutServer() const { return is_scaleout_server_; }

 private:
  bool is_scaleout_server_ = false;
};

struct DBServer : ServerFlag {
  // The field documentation of the topology file.
  static const encoder::Doc& Doc();
  int64_t ID = 0;
  int64_t DssID = 0;
  int64_t NodeID = 0;
  std::string HostName;
  std::string DnName;
  std::string Host;
  std::string User;
  std::string Group;
  std::string UserPassword;
  int64_t DBPort = 0;
  std::string BaseDir;
  std::string AppDir;
  std::string DataDir;
  std::string LogDir;
  std::string ToolDir;
  std::string TmpDir;
  std::vector<std::string> HAIPs;
  int64_t HAPort = 0;
  std::string Role;
  std::string UpstreamHost;
  std::string AzName;
  int64_t AzPriority = 0;
  std::string XLogDir;
  SharedMap DBConf;
  StringMap EnvMap;
  std::shared_ptr<config::SSHOption> SSHOption;

  // Fills this server from `config`, which must have been tidied once.
  void Tidy(Config& config);
};

struct CMServer : ServerFlag {
  // The field documentation of the topology file.
  static const encoder::Doc& Doc();
  int64_t ID = 0;
  int64_t NodeID = 0;
  std::string User;
  std::string Group;
  std::string UserPassword;
  std::string HostName;
  std::string Host;
  std::vector<std::string> HAIPs;
  int64_t Port = 0;
  std::string Role;
  std::shared_ptr<config::CMOption> CMOption;
  std::shared_ptr<config::SSHOption> SSHOption;

  void Tidy(Config& config);
};

// Hands out the smallest free identifier from a base; safe for concurrent use.
class IDAllocator {
 public:
  IDAllocator(std::string name, int64_t base_id, int64_t step)
      : name_(std::move(name)), step_(step), next_(base_id) {}
  int64_t AllocID();
  // Throws "id already exist" when `id` is in use.
  void SaveID(int64_t id);
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  int64_t step_;
  int64_t next_;  // the first candidate of the next AllocID
  std::set<int64_t> allocated_;
  std::mutex lock_;
};

std::shared_ptr<IDAllocator> NewAllocator(std::string name, int64_t base_id);
std::shared_ptr<IDAllocator> NewAllocatorWithStep(std::string name, int64_t base_id, int64_t step);

struct ValidateOption {
  bool ValidateUserExist = false;  // refuse a user already used on a host by a stored cluster
  bool StrictMode = false;         // refuse passwords that are not scrambled
  bool NotLimitCMNodes = false;    // allow an even number of CM servers above 3
};

class Config {
 public:
  // The field documentation of the topology file.
  static const encoder::Doc& Doc();
  std::shared_ptr<config::Global> Global;
  std::vector<std::shared_ptr<DBServer>> DBServers;
  std::vector<std::shared_ptr<CMServer>> CMServers;
  base::Time CreateTime;
  base::Time UpdateTime;
  std::string Comment;

  Config() = default;
  Config(Config&&) = default;
  Config& operator=(Config&&) = default;
  // Copy() makes the deep copy; a plain copy would alias the servers.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Completes the topology: defaults, identifiers, role order, zones (may prompt), maps, logins.
  // Tidying a tidied topology changes nothing.
  void Tidy();
  int64_t AllocDBID();
  int64_t AllocCMID();
  int64_t AllocNodeID();
  void SaveDBID(int64_t id);
  void SaveCMID(int64_t id);
  void SaveNodeID(int64_t id);

  // The checks in order; throws the first failure (mostly coded errors 4001 to 4051).
  void Validate(const ValidateOption& opt = {});
  void ValidateUser(const ValidateOption& opt);
  void ValidateDnName(const ValidateOption& opt);
  void ValidateDSS(const ValidateOption& opt);
  void ValidateCM(const ValidateOption& opt);
  void ValidatePort(const ValidateOption& opt);
  void ValidateIP(const ValidateOption& opt);
  void ValidatePath(const ValidateOption& opt);
  void ValidateRole(const ValidateOption& opt);
  void ValidatePassword(const ValidateOption& opt);
  void ValidateAz(const ValidateOption& opt);

  // Deep copy keeping the sharing between its records; the identifier allocators and the
  // host-to-node-id map are shared with this one.
  Config Copy() const;
  // Replaces old addresses by new ones (hosts, SSH hosts, upstreams, replication addresses and
  // the hosts of the shared-storage private volumes).
  void ReplaceIP(const StringMap& old_to_new);
  // Hosts and replication addresses of the servers selected by host or id.
  std::pair<std::vector<std::string>, std::vector<std::string>> CleanHosts(
      const std::vector<std::string>& hosts, const std::vector<int64_t>& ids) const;
  std::vector<std::string> Hosts() const;
  // "%s:%d" of host and db_port per db server.
  std::vector<std::string> HostPorts() const;
  std::map<std::string, std::shared_ptr<config::SSHOption>> SSHOptMap() const;
  std::shared_ptr<DBServer> GetDBServerByIP(const std::string& ip) const;
  std::shared_ptr<DBServer> GetPrimary() const;
  std::shared_ptr<DBServer> GetDBByNodeID(int64_t id) const;
  // Standbys forget their upstream.
  void Prune();

 private:
  friend struct DBServer;
  friend struct CMServer;

  void InitIDAllocators();
  void EnsureAllocators();
  void TidyGlobal();
  void TidyDBServers();
  void TidyCMServers();
  int64_t GetNodeID(int64_t own, const std::string& host);
  void FixAzFields(DBServer& server);

  std::shared_ptr<IDAllocator> db_id_allocator_;
  std::shared_ptr<IDAllocator> cm_id_allocator_;
  std::shared_ptr<IDAllocator> node_id_allocator_;
  std::shared_ptr<std::map<std::string, int64_t>> node_id_map_;
};

// Reads and tidies a topology file. `with_defaults` applies the fields' declared defaults (none).
// Throws the open error, "bad yaml file: %s\n%s", coded errors 4046 and 4035, or Tidy's error.
Config InitFromYaml(const std::string& path, bool with_defaults);
// A tidied topology of one db server on this machine; an empty name gets a random one.
Config NewLocalConfig(const std::string& cluster_name);

// Throws "ha_ip '%s' had used by host %s" when one replication address serves two hosts.
void ValidateHAIPs(const std::vector<std::shared_ptr<DBServer>>& db_servers,
                   const std::vector<std::shared_ptr<CMServer>>& cm_servers);
// The own value, else the inherited one (both cleaned), else `base` (or /opt/vyxdb) joined
// with `name`.
std::string Fixdir(std::string_view name, std::string_view own, std::string_view inherited,
                   std::string_view base);

// The stored clusters by name, as the metadata home knows them; set at start-up.
using AllClustersFunc = std::function<std::map<std::string, Config>()>;
void InjectAllClustersFunc(AllClustersFunc func);

}  // namespace zuvak::config
