/*
 * Copies, queries, edits and reads the topology model, and supplies SSH login defaults and
 * identifiers. InitFromYaml reads a file, decodes it through the codec, checks that remote servers
 * have a login and then tidies the result; NewLocalConfig builds a one-server topology instead.
 * Records sit behind shared pointers and may be shared between servers, so Config::Copy goes
 * through Copier to keep that sharing, while the server lookups hand out the records themselves.
 * The identifier calls on Config make sure the allocators exist before using them.
 */
#include "topology/config.h"

#include <map>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "core/consts.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/util.h"
#include "topology/codec.h"
#include "topology/hooks.h"
#include "topology/yaml/parse.h"

namespace zuvak::config {
namespace {

// Deep copies that keep the sharing between records: a record reached twice is copied once.
class Copier {
 public:
  // Copies the record with its pointers still aimed at the originals, then lets Deepen replace
  // those by copies. With one SSHOption held by Global and two servers, the first call copies it
  // and the next two return that same copy.
  template <class T>
  std::shared_ptr<T> Share(const std::shared_ptr<T>& p) {
    if (!p) return nullptr;
    if (auto it = memo_.find(p.get()); it != memo_.end()) {
      return std::static_pointer_cast<T>(it->second);
    }
    auto copy = std::make_shared<T>(*p);
    // Entered before Deepen runs, so a chain that leads back to this record finds the copy instead
    // of recursing without end.
    memo_[p.get()] = copy;
    Deepen(*copy);
    return copy;
  }

 private:
  // Share calls Deepen for each type it copies, so types without shared pointers need an empty
  // overload. A new shared pointer member needs a line in its record's overload, or the copy would
  // alias the original.
  void Deepen(StringMap&) {}
  void Deepen(KerberosServer&) {}
  void Deepen(CMOption&) {}
  void Deepen(SSHOption& s) { s.Proxy = Share(s.Proxy); }
  void Deepen(DSSOption& d) { d.SSGucConfig = Share(d.SSGucConfig); }
  void Deepen(Global& g) {
    g.SSHOption = Share(g.SSHOption);
    g.CMOption = Share(g.CMOption);
    g.DSSOption = Share(g.DSSOption);
    g.KerberosServer = Share(g.KerberosServer);
  }
  void Deepen(DBServer& s) {
    s.DBConf = Share(s.DBConf);
    s.SSHOption = Share(s.SSHOption);
  }
  void Deepen(CMServer& s) {
    s.CMOption = Share(s.CMOption);
    s.SSHOption = Share(s.SSHOption);
  }

  std::map<const void*, std::shared_ptr<void>> memo_;
};

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Each entry is looked up once by its old value, so a map that swaps two addresses works. An empty
// replacement leaves the address as it is.
void ReplaceAddresses(std::vector<std::string>& list, const StringMap& m) {
  for (auto& ip : list) {
    if (auto it = m.find(ip); it != m.end() && !it->second.empty()) ip = it->second;
  }
}

}  // namespace

// Scrambled forms of obvious placeholders ("<user password>", "<db password>").
const char* const kExampleUserPassword =
    "zUv6ODY5NmY4MzhDQUNFQUJBQmJ4N2lMWE1lb0hZYVB3RFdEUUtkN2RUN09oTEpRTEVjWE85bkRSY2pPZ2s=";
const char* const kExampleDBPassword =
    "zUv6ODY5NmY4MzhDQUNFQUJBQnNPb21rNzBuY0lQV1lXSXF3YXlOTGEySVlWUmppTmZud0o4eFI3OVA3WVU=";
// Takes its value from kExampleUserPassword and must stay below it, since the objects of one
// source file are initialised from top to bottom.
const char* const kExampleSSHPassword = kExampleUserPassword;

// ---- SSHOption ----

void SSHOption::Tidy() {
  // Zero and empty mean unset, so an explicit zero time-out also becomes the default.
  if (Port == 0) Port = kDefaultSSHPort;
  if (ConnTimeout.Count() == 0) ConnTimeout = consts::SSHConnectTimeout;
  if (ExecTimeout.Count() == 0) ExecTimeout = consts::CmdExecuteTimeout;
  if (KeyFile.empty()) KeyFile = std::string(kDefaultKeyFile);
  KeyFile = file::ExpandHomeDir(KeyFile);
  if (Proxy) Proxy->Tidy();
}

void SSHOption::EncryptPass() {
  if (!Password.empty()) Password = encrypt::Encrypt(Password);
  if (!Passphrase.empty()) Passphrase = encrypt::Encrypt(Passphrase);
  if (Proxy) Proxy->EncryptPass();
}

void SSHOption::DecryptPass() {
  if (!Password.empty()) Password = encrypt::Decrypt(Password);
  if (!Passphrase.empty()) Passphrase = encrypt::Decrypt(Passphrase);
  if (Proxy) Proxy->DecryptPass();
}

std::shared_ptr<SSHOption> SSHOption::Copy() const {
  auto copy = std::make_shared<SSHOption>(*this);
  // The member-wise copy above still points to the original proxy; the recursion gives each jump
  // host its own copy.
  if (Proxy) copy->Proxy = Proxy->Copy();
  return copy;
}

std::string SSHOption::String() const {
  return base::Sprintf("<SSHOption host=%s, user=%s, port=%d>", Host, User, Port);
}

std::shared_ptr<SSHOption> NewSSHOption(const std::string& host) {
  bool local = false;
  try {
    local = Machine().IsLocalIP(host);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("util.IsLocalIP(%s): %s", host, e.what()));
  }
  auto opt = std::make_shared<SSHOption>();
  opt->Host = host;
  opt->Port = kDefaultSSHPort;
  opt->User = "root";
  if (local) {
    try {
      opt->User = Machine().CurrentUser();
    } catch (const std::exception& e) {
      throw base::Error(base::Sprintf("user.Current(): %s", e.what()));
    }
  }
  opt->ConnTimeout = consts::SSHConnectTimeout;
  opt->ExecTimeout = consts::CmdExecuteTimeout;
  return opt;
}

// ---- sections ----

std::vector<std::string> DSSOption::AllVgPath() const {
  // Unset paths stay in the list as empty strings. The private volumes follow in the sorted order
  // of their hosts.
  std::vector<std::string> paths = {DataVGPath, CMVotingVGPath, CMShareVGPath};
  for (const auto& [host, path] : InstVGMap) paths.push_back(path);
  return paths;
}

std::vector<std::string> Global::Dirs() const {
  return {BaseDir, AppDir, LogDir, ToolDir, TmpDir, DataDir};
}

// ---- identifiers ----

int64_t IDAllocator::AllocID() {
  std::lock_guard<std::mutex> guard(lock_);
  // Identifiers are only ever added: every one below the cursor is taken, so the search goes on
  // from there and many servers cost no more than one pass.
  while (allocated_.count(next_) != 0) next_ += step_;
  // The cursor stays on the identifier just taken and moves on at the next call. With base 1, step
  // 1 and 3 saved beforehand, the calls give 1, 2, 4.
  allocated_.insert(next_);
  return next_;
}

void IDAllocator::SaveID(int64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  // insert reports whether the id was new. The id may lie outside the sequence of base and step;
  // AllocID skips it if it gets there.
  if (!allocated_.insert(id).second) throw base::Error("id already exist");
}

std::shared_ptr<IDAllocator> NewAllocator(std::string name, int64_t base_id) {
  return NewAllocatorWithStep(std::move(name), base_id, 1);
}

std::shared_ptr<IDAllocator> NewAllocatorWithStep(std::string name, int64_t base_id, int64_t step) {
  // A step of zero would keep AllocID on a taken identifier for ever, so zero and negative steps
  // become 1.
  return std::make_shared<IDAllocator>(std::move(name), base_id, step > 0 ? step : 1);
}

// The allocators exist after the first Tidy; before it, these build them from the servers.
void Config::EnsureAllocators() {
  if (!db_id_allocator_ || !cm_id_allocator_ || !node_id_allocator_ || !node_id_map_) {
    InitIDAllocators();
  }
}

int64_t Config::AllocDBID() {
  EnsureAllocators();
  return db_id_allocator_->AllocID();
}
int64_t Config::AllocCMID() {
  EnsureAllocators();
  return cm_id_allocator_->AllocID();
}
int64_t Config::AllocNodeID() {
  EnsureAllocators();
  return node_id_allocator_->AllocID();
}
void Config::SaveDBID(int64_t id) {
  EnsureAllocators();
  db_id_allocator_->SaveID(id);
}
void Config::SaveCMID(int64_t id) {
  EnsureAllocators();
  cm_id_allocator_->SaveID(id);
}
void Config::SaveNodeID(int64_t id) {
  EnsureAllocators();
  node_id_allocator_->SaveID(id);
}

// ---- model operations ----

Config Config::Copy() const {
  Copier copier;
  Config c;
  c.Global = copier.Share(Global);
  for (const auto& s : DBServers) c.DBServers.push_back(copier.Share(s));
  for (const auto& s : CMServers) c.CMServers.push_back(copier.Share(s));
  c.CreateTime = CreateTime;
  c.UpdateTime = UpdateTime;
  c.Comment = Comment;
  // Only the pointers are copied: an identifier taken through either topology is then taken in
  // both. If they are still null, each topology builds its own later.
  c.db_id_allocator_ = db_id_allocator_;
  c.cm_id_allocator_ = cm_id_allocator_;
  c.node_id_allocator_ = node_id_allocator_;
  c.node_id_map_ = node_id_map_;
  return c;
}

void Config::ReplaceIP(const StringMap& m) {
  auto replace_host = [&m](std::string& host, const std::shared_ptr<config::SSHOption>& ssh) {
    auto it = m.find(host);
    if (it == m.end()) return;
    host = it->second;
    if (ssh) ssh->Host = it->second;
  };
  for (const auto& s : DBServers) {
    if (!s) continue;
    replace_host(s->Host, s->SSHOption);
    if (!s->UpstreamHost.empty()) {
      if (auto it = m.find(s->UpstreamHost); it != m.end() && !it->second.empty()) {
        s->UpstreamHost = it->second;
      }
    }
    ReplaceAddresses(s->HAIPs, m);
  }
  for (const auto& s : CMServers) {
    if (!s) continue;
    replace_host(s->Host, s->SSHOption);
    ReplaceAddresses(s->HAIPs, m);
  }
  // The private volumes are keyed by db host: keep them attached to their hosts.
  if (Global && Global->DSSOption) {
    StringMap renamed;
    for (const auto& [host, path] : Global->DSSOption->InstVGMap) {
      auto it = m.find(host);
      renamed[it != m.end() && !it->second.empty() ? it->second : host] = path;
    }
    Global->DSSOption->InstVGMap = std::move(renamed);
  }
}

std::pair<std::vector<std::string>, std::vector<std::string>> Config::CleanHosts(
    const std::vector<std::string>& hosts, const std::vector<int64_t>& ids) const {
  // The id list applies to database and CM servers alike: id 1 selects both the db server 1 and
  // the CM server 1.
  auto selected = [&](const std::string& host, int64_t id) {
    return Contains(hosts, host) || std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // A host with both a database and a CM server is listed once, and the hosts come out sorted.
  std::set<std::string> host_set;
  std::vector<std::string> ha_ips;
  for (const auto& s : DBServers) {
    if (!s || !selected(s->Host, s->ID)) continue;
    ha_ips.insert(ha_ips.end(), s->HAIPs.begin(), s->HAIPs.end());
    host_set.insert(s->Host);
  }
  for (const auto& s : CMServers) {
    if (!s || !selected(s->Host, s->ID)) continue;
    ha_ips.insert(ha_ips.end(), s->HAIPs.begin(), s->HAIPs.end());
    host_set.insert(s->Host);
  }
  return {std::vector<std::string>(host_set.begin(), host_set.end()),
          util::RemoveDuplicate(ha_ips)};
}

std::vector<std::string> Config::Hosts() const {
  std::vector<std::string> out;
  for (const auto& s : DBServers) out.push_back(s->Host);
  return out;
}

std::vector<std::string> Config::HostPorts() const {
  std::vector<std::string> out;
  for (const auto& s : DBServers) out.push_back(base::Sprintf("%s:%d", s->Host, s->DBPort));
  return out;
}

std::map<std::string, std::shared_ptr<SSHOption>> Config::SSHOptMap() const {
  std::map<std::string, std::shared_ptr<config::SSHOption>> out;
  for (const auto& s : DBServers) {
    // emplace keeps the first entry for a host, so a db server's login wins over that of a CM
    // server on the same host.
    if (s->SSHOption) out.emplace(s->Host, s->SSHOption);
  }
  for (const auto& s : CMServers) {
    if (s->SSHOption) out.emplace(s->Host, s->SSHOption);
  }
  return out;
}

std::shared_ptr<DBServer> Config::GetDBServerByIP(const std::string& ip) const {
  // A server not yet filled in has an empty host, which an empty search would match.
  if (ip.empty()) return nullptr;
  for (const auto& s : DBServers) {
    if (s->Host == ip) return s;
  }
  return nullptr;
}

std::shared_ptr<DBServer> Config::GetPrimary() const {
  for (const auto& s : DBServers) {
    if (s->Role == kRolePrimary) return s;
  }
  return nullptr;
}

std::shared_ptr<DBServer> Config::GetDBByNodeID(int64_t id) const {
  for (const auto& s : DBServers) {
    if (s->NodeID == id) return s;
  }
  return nullptr;
}

void Config::Prune() {
  for (const auto& s : DBServers) {
    // Cascade standbys keep theirs, as it names the standby they follow.
    if (s->Role == kRoleStandby) s->UpstreamHost.clear();
  }
}

// ---- reading ----

Config InitFromYaml(const std::string& path, bool /*with_defaults: no field declares one*/) {
  const std::string text = file::ReadRegularFile(path, file::kMaxConfigFileSize);
  Config c;
  try {
    c = ConfigFromYaml(text);
  } catch (const yaml::DecodeError& e) {
    throw base::Error(base::Sprintf("bad yaml file: %s\n%s", path, e.what()));
  }
  // The check needs the logins as the file gives them, so it comes before Tidy, which completes
  // them.
  if (c.Global && !c.Global->SSHOption) {
    // Collected first, so that one error can name several hosts without a login; an empty host
    // ends the reading at once.
    std::vector<std::string> missing;
    for (const auto& s : c.DBServers) {
      if (s->Host.empty()) throw errx::Errx(errx::ErrEmptyServerHost);
      bool local = false;
      try {
        local = Machine().IsLocalIP(s->Host);
      } catch (...) {
        base::Wrap("check local ip failed");
      }
      if (!local && !s->SSHOption) missing.push_back(s->Host);
    }
    if (!missing.empty()) throw errx::ErrMissingSSHOption.WithArgs(missing);
  }
  c.Tidy();
  return c;
}

Config NewLocalConfig(const std::string& cluster_name) {
  Config c;
  c.Global = std::make_shared<Global>();
  c.Global->ClusterName = cluster_name.empty() ? Machine().GetRandomName() : cluster_name;
  auto server = std::make_shared<DBServer>();
  server->Host = "127.0.0.1";
  c.DBServers.push_back(std::move(server));
  try {
    // Tidy works in place, so what it filled in before a failure remains in c.
    c.Tidy();
  } catch (const std::exception&) {
    // A local topology is usable without its defaults; callers tidy again before use.
  }
  return c;
}

}  // namespace zuvak::config
