// Validation: the fixed checks of a tidied topology, in order, with their coded errors.
#include "core/validate.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/password/check.h"
#include "cli/prompter/prompter.h"
#include "core/consts.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/util.h"
#include "topology/config.h"

namespace zuvak::config {
namespace {

using i18n::T;

// Above nine db servers a topology is refused (code 4033).
constexpr size_t kMaxDBServers = 9;

// A function-local static is built on first use, so a call during the start-up of another source
// file still finds it constructed. It stays empty until InjectAllClustersFunc fills it through the
// returned reference.
AllClustersFunc& AllClusters() {
  static AllClustersFunc func;
  return func;
}

bool IsIP(const std::string& text) { return util::IsIP(text); }

// Guards the narrowing to int below. Without it, 4294972728 would typically wrap to 5432 and be
// checked as that port.
void CheckPort(int64_t port) {
  if (port < INT_MIN || port > INT_MAX) throw errx::ErrInvalidDBPort.WithArgs(port);
  util::CheckPort(static_cast<int>(port));
}

// A login and its jump hosts. A port beyond 16 bits would wrap to another one when connected to;
// 0 stands for the default.
void CheckSSHPorts(const SSHOption* opt) {
  // Follows the proxy links to the end, so a null login passes and the error names the hop whose
  // port is out of range.
  for (; opt != nullptr; opt = opt->Proxy.get()) {
    if (opt->Port < 0 || opt->Port > 65535) {
      throw errx::ErrInvalidSSHPort.WithArgs(opt->Port).WithHost(opt->Host);
    }
  }
}

std::vector<std::string> Sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// Parameter values reach the database's configuration files: one line each.
void ValidateDBConf(const std::vector<std::shared_ptr<DBServer>>& servers) {
  for (const auto& s : servers) {
    // Servers without settings have a null map. With DSS on, the servers share one map, which is
    // then simply checked again.
    if (!s->DBConf) continue;
    for (const auto& [key, value] : *s->DBConf) {
      if (base::HasControlChar(key) || base::HasControlChar(value)) {
        throw errx::ErrInvalidConfigValue.WithArgs(base::Quote(key), base::Quote(value));
      }
    }
  }
}

void ValidateClusterName(const std::string& name) {
  // Must come first, as front() below is undefined on an empty string.
  if (name.empty()) throw errx::Errx(errx::ErrEmptyClusterName);
  if (consts::ReservedClusterNames().count(name) != 0) {
    throw errx::ErrReservedClusterName.WithArgs(name);
  }
  // The name becomes a directory name in the metadata home.
  util::ValidateName(name);
  // "." and ".." would stand for the metadata home itself or its parent instead of a directory
  // inside it, and a leading dash could be read as an option by commands.
  if (name == "." || name == ".." || name.front() == '-') throw errx::ErrInvalidName.WithArgs(name);
}

// Directories with a ".." element: what they name is not what they read as, and they end up
// in the rm -rf of an uninstall.
void RefuseParentRefs(const Config& c) {
  std::vector<std::string> dirs = c.Global->Dirs();
  if (c.Global->CMOption) dirs.push_back(c.Global->CMOption->Dir);
  if (c.Global->DSSOption) dirs.push_back(c.Global->DSSOption->Dir);
  for (const auto& s : c.DBServers) {
    // XLogDir is not touched by Tidy, so it arrives here as configured, while the others have been
    // through Fixdir or were inherited.
    for (const std::string* dir :
         {&s->BaseDir, &s->AppDir, &s->DataDir, &s->LogDir, &s->ToolDir, &s->TmpDir, &s->XLogDir}) {
      dirs.push_back(*dir);
    }
  }
  for (const std::string& dir : dirs) {
    if (base::path::HasParentRef(dir)) {
      throw base::Error(base::Sprintf("dir path must not contain '..': '%s'", dir));
    }
  }
}

}  // namespace

// Has to be called before a Validate with ValidateUserExist set, since ValidateUser throws while
// the function is empty. A later call replaces the earlier function.
void InjectAllClustersFunc(AllClustersFunc func) { AllClusters() = std::move(func); }

// Stops at the first failed check and expects a tidied topology. Despite its name it also changes
// it: ValidateCM may drop a cm server after asking, ValidatePort fills a missing db port,
// ValidateIP clears the upstream of plain standbys, and ValidateRole lowers the case of roles.
// ValidateCM runs before ValidatePort, so a dropped server is not checked for ports.
void Config::Validate(const ValidateOption& opt) {
  // A missing global section counts as an empty name and throws here, which is why the checks
  // below can dereference Global without a test.
  ValidateClusterName(Global ? Global->ClusterName : std::string());
  // ValidateIP reads the first db server without a test and relies on this check.
  if (DBServers.empty()) throw errx::Errx(errx::ErrNoDBServer);
  if (DBServers.size() > kMaxDBServers) throw errx::Errx(errx::ErrTooManyDBServers);
  ValidateDBConf(DBServers);
  ValidateUser(opt);
  ValidateDnName(opt);
  ValidateDSS(opt);
  ValidateCM(opt);
  ValidatePort(opt);
  ValidateIP(opt);
  ValidatePath(opt);
  ValidateRole(opt);
  ValidatePassword(opt);
  ValidateAz(opt);
}

void Config::ValidateUser(const ValidateOption& opt) {
  const config::Global& g = *Global;
  if (g.User == "root" || g.Group == "root") {
    throw errx::ErrRootUserOrGroup.WithArgs(g.User, g.Group);
  }
  if (base::Contains(g.User, ".")) {
    throw base::Error(base::Sprintf("user name cannot contain dot(.): %q", g.User));
  }
  // Users and groups are created on the hosts and appear in shell commands.
  util::ValidateName(g.User);
  util::ValidateName(g.Group);
  // Servers may carry their own user and group, so checking the global pair alone would not cover
  // them.
  for (const auto& s : DBServers) {
    util::ValidateName(s->User);
    util::ValidateName(s->Group);
  }
  for (const auto& s : CMServers) {
    util::ValidateName(s->User);
    util::ValidateName(s->Group);
  }
  if (!opt.ValidateUserExist) return;
  if (!AllClusters()) throw base::Error("the stored clusters are not available");
  const std::map<std::string, Config> clusters = AllClusters()();
  if (clusters.empty()) return;
  // Keyed by host and user together: the same user on another host is no conflict. The search does
  // not skip a stored cluster of the same name, so a topology that is already stored would collide
  // with itself; the option fits one not stored yet.
  std::map<std::pair<std::string, std::string>, std::string> used;  // (host, user) -> cluster
  for (const auto& [name, cluster] : clusters) {
    for (const auto& s : cluster.DBServers) used.emplace(std::make_pair(s->Host, s->User), name);
  }
  for (const auto& s : DBServers) {
    if (auto it = used.find({s->Host, s->User}); it != used.end()) {
      throw errx::ErrUserInUse.WithArgs(s->User, s->Host, it->second);
    }
  }
}

void Config::ValidateDnName(const ValidateOption&) {
  std::map<std::string, std::string> seen;  // dn_name -> host
  for (const auto& s : DBServers) {
    // Unnamed servers are skipped, otherwise two of them would clash over the empty name.
    if (s->DnName.empty()) continue;
    auto [it, added] = seen.emplace(s->DnName, s->Host);
    if (!added) {
      throw base::Error(
          base::Sprintf("dn_name %q of %s is already used for %s", s->DnName, s->Host, it->second));
    }
  }
}

void Config::ValidateDSS(const ValidateOption&) {
  const config::Global& g = *Global;
  if (!g.EnableDSS) return;
  if (!g.DSSOption) throw base::Error("global.dss_option not config");
  const config::DSSOption& dss = *g.DSSOption;
  if (dss.InstVGMap.empty()) throw base::Error("global.dss_option.inst_vg_map not config");
  // Tidy has merged the global variables into each server's EnvMap, so setting the variable once
  // globally is enough. The hosts lacking it are collected to report them in one error.
  if (dss.IsUseRDMAProtocol()) {
    std::vector<std::string> unset;
    for (const auto& s : DBServers) {
      auto it = s->EnvMap.find("UCX_NET_DEVICES");
      if (it == s->EnvMap.end() || it->second.empty()) unset.push_back(s->Host);
    }
    if (!unset.empty()) {
      throw base::Error(base::Sprintf(
          "'UCX_NET_DEVICES' env must be set when use RDMA protocol, these server not set: %s",
          unset));
    }
  }
  // The map must name the same hosts as the topology. With db hosts A, B and C, a map for A and B
  // alone fails, and so does one that names a further host D.
  std::vector<std::string> vg_hosts;
  for (const auto& [host, path] : dss.InstVGMap) vg_hosts.push_back(host);
  const std::vector<std::string> db_hosts = Sorted(Hosts());
  if (!util::IsListEq(db_hosts, vg_hosts)) {
    throw base::Error(base::Sprintf(
        "inst_vg_map not cover all instance:\ndb hosts: %s\n hosts in inst_vg_map: %s", db_hosts,
        Sorted(vg_hosts)));
  }
  dss.Validate();
}

// Covers what can be judged from the option alone; ValidateDSS compares it with the servers
// beforehand. Tidy has replaced a zero key by 1 and a zero log level by 519, so an unset value
// does not fail the ranges here.
void DSSOption::Validate() const {
  for (int64_t port : Ports()) CheckPort(port);
  if (ShmKey < 1 || ShmKey > 64) {
    throw base::Error(base::Sprintf(
        "the value %d of 'shm_key' in dss_options is invalid, it should between [1, 64]", ShmKey));
  }
  if (LogLevel < 1 || LogLevel > 4087) {
    throw base::Error(base::Sprintf(
        "the value %d of 'log_level' in dss_options is invalid, it should between [1, 4087]",
        LogLevel));
  }
  if (InstVGMap.empty()) throw base::Error("global.dss_option.inst_vg_map not config");
  // The shared volume paths and those of each instance go into one labelled list, so they pass the
  // same test and the error tells which one is at fault.
  std::vector<std::pair<std::string, std::string>> paths = {{"data_vg_path", DataVGPath},
                                                            {"cm_voting_vg_path", CMVotingVGPath},
                                                            {"cm_share_vg_path", CMShareVGPath}};
  for (const auto& [host, path] : InstVGMap) {
    paths.emplace_back(base::Sprintf("%s's vg path", host), path);
  }
  for (const auto& [label, path] : paths) {
    // The empty test has to precede the look at the first character.
    if (path.empty()) throw errx::ErrEmptyPath.WithArgs(label);
    if (path[0] != '/') throw errx::ErrRelativePath.WithArgs(label);
  }
  if (EnableSSL && SSGucConfig) {
    auto it = SSGucConfig->find("ss_enable_ssl");
    if (it != SSGucConfig->end() && !it->second.empty()) {
      logger::Warn(
          "param 'ss_enable_ssl' in ss_guc_config will be ignore, please set on "
          "dss_option.enable_ssl");
    }
  }
  // The rest concerns RDMA only. After Tidy the map holds at least ss_interconnect_type, so for a
  // tidied RDMA setup the check below does run.
  if (!IsUseRDMAProtocol() || !SSGucConfig || SSGucConfig->empty()) return;
  std::string value;
  if (auto it = SSGucConfig->find("ss_rdma_work_config"); it != SSGucConfig->end()) {
    // DBServer::Tidy may have wrapped the value in quotes, so '4 11' has to become 4 11 before it
    // is split.
    value = std::string(base::Trim(it->second, "'\""));
  }
  if (value.empty()) {
    logger::Error("check ss_guc_config: ss_rdma_work_config is empty");
    throw base::Error("'ss_rdma_work_config' not set when use RDMA protocol");
  }
  const std::vector<std::string> fields = base::Fields(value);
  // The detailed reason goes to the log, while the format and range faults end in the same coded
  // error below. "4 11" and "4 4" pass; "4", "4 x" and "11 4" do not.
  bool fault = false;
  if (fields.size() != 2) {
    logger::Error("ss_rdma_work_config should set with pattern: \"first_cpu_id last_cpu_id\"");
    fault = true;
  } else {
    int64_t ids[2] = {0, 0};
    const char* names[2] = {"first cpu id should be a Integer, but got %s",
                            "last cpu id should be a Integer, but got %s"};
    // Stops at the first id that is no number, so the order of the two is compared only when both
    // were read.
    for (int i = 0; i < 2 && !fault; ++i) {
      try {
        ids[i] = base::Atoi(fields[static_cast<size_t>(i)]);
      } catch (const base::Error& e) {
        logger::Errorf("failed convert to int: %s", e.what());
        logger::Errorf(names[i], fields[static_cast<size_t>(i)]);
        fault = true;
      }
    }
    if (!fault && ids[1] < ids[0]) {
      logger::Error("ss_rdma_work_config: last cpu id is less then first cpu id");
      fault = true;
    }
  }
  if (fault) throw errx::ErrInvalidConfigValue.WithArgs("ss_rdma_work_config", value);
}

// Fewer than two cm servers are refused, two are accepted unless DCF is on, and odd counts pass.
// An even count from four up needs an override or the removal of one host's server. This can
// prompt the user and replace CMServers, so pointers or indexes into the old list must not be kept
// across the call.
void Config::ValidateCM(const ValidateOption& opt) {
  const config::Global& g = *Global;
  if (!g.EnableCM) return;
  const size_t n = CMServers.size();
  if (n < 2) throw errx::Errx(errx::ErrTooFewCMServers);
  if (n == 2) {
    for (const auto& s : DBServers) {
      if (!s->DBConf) continue;
      auto it = s->DBConf->find("enable_dcf");
      // Tidy stores text values in single quotes, so 'on' must be trimmed before the comparison.
      if (it != s->DBConf->end() && base::Trim(it->second, "'") == "on") {
        throw errx::Errx(errx::ErrDCFWithTwoCMServers);
      }
    }
    return;
  }
  // Lets 3, 5 and 7 through; 4, 6 and 8 go on. Under majority voting an even count survives no
  // more failures than the odd one below it: of 4 nodes 3 must remain, so one may fail, just as
  // with 3.
  if (n % 2 != 0 || n <= 3) return;
  const char* env_name = consts::kEnvNotLimitCMNodes;
  const char* env_value = std::getenv(env_name);
  if (env_value != nullptr && util::StrToBool(env_value)) {
    logger::Infof("skip check cm node count due to %s=%s", env_name, env_value);
    return;
  }
  if (opt.NotLimitCMNodes) {
    logger::Info("skip check cm node count due to --not-limit-cm-nodes specified");
    return;
  }
  logger::Warn(base::Sprintf(T("found %d(even number) CM nodes totally.\nyou should remove one CM "
                               "node to ensure high availability of CM cluster"),
                             n));
  logger::Warn(base::Sprintf(T("you can disable this limitation via 'export %s=true' or add "
                               "'--not-limit-cm-nodes' flag in command"),
                             env_name));
  // Lists each host once, in order of first appearance, so the prompt shows no duplicates.
  auto distinct_hosts = [](const std::vector<std::shared_ptr<CMServer>>& servers) {
    std::vector<std::string> hosts;
    std::unordered_set<std::string> seen;
    for (const auto& s : servers) {
      if (seen.insert(s->Host).second) hosts.push_back(s->Host);
    }
    return hosts;
  };
  // Servers being added by a scale-out are the preferred ones to leave out, so those already in
  // the cluster stay untouched.
  std::vector<std::shared_ptr<CMServer>> marked;
  for (const auto& s : CMServers) {
    if (s->IsScaleoutServer()) marked.push_back(s);
  }
  const std::vector<std::string> marked_hosts = distinct_hosts(marked);
  std::string removed;
  if (marked_hosts.size() == 1) {
    // A single new host is chosen without asking, but only if it also has a db server. Otherwise
    // dropping its cm server would leave nothing of this topology on that host.
    if (!GetDBServerByIP(marked_hosts[0])) {
      logger::Infof("Oops, just found only one cm server %s for scale out", marked_hosts[0]);
      throw base::Error("the number of cm does not meet the HA requirement");
    }
    removed = marked_hosts[0];
  } else {
    // Several new hosts narrow the choice to them. With none, all cm hosts are offered.
    const std::vector<std::string> items =
        marked_hosts.size() > 1 ? marked_hosts : distinct_hosts(CMServers);
    removed = prompter::Current()->PromptForChoice(
        items, T("Please choose one server which not start cm_server"));
    logger::Debugf("selected host: %s", removed);
  }
  // Keeps one cm server per host, the last one listed there, and leaves out the chosen host. For
  // hosts A, B, C and D with C chosen, A, B and D remain in their old order.
  std::map<std::string, std::shared_ptr<CMServer>> last_on_host;
  for (const auto& s : CMServers) last_on_host[s->Host] = s;
  std::vector<std::shared_ptr<CMServer>> kept;
  for (const auto& s : CMServers) {
    if (s->Host != removed && last_on_host[s->Host] == s) kept.push_back(s);
  }
  CMServers = std::move(kept);
}

void Config::ValidatePort(const ValidateOption&) {
  const config::Global& g = *Global;
  for (size_t i = 0; i < DBServers.size(); ++i) {
    DBServer& s = *DBServers[i];
    if (s.DBPort == 0) {
      // With no usable global port either, the server is skipped rather than refused.
      if (g.DBPort <= 0) continue;
      s.DBPort = g.DBPort;
    }
    // Comparing with earlier servers only still covers each pair once, and the earlier ones
    // already have their ports filled in. The same port on different hosts is fine.
    for (size_t j = 0; j < i; ++j) {
      if (DBServers[j]->Host == s.Host && DBServers[j]->DBPort == s.DBPort) {
        throw base::Error(base::Sprintf("can not set same port %d on host %s", s.DBPort, s.Host));
      }
    }
    CheckPort(s.DBPort);
  }
  if (g.EnableCM) {
    for (const auto& cm : CMServers) {
      // Zero means no port is set, so there is nothing to compare.
      if (cm->Port == 0) continue;
      for (const auto& db : DBServers) {
        if (db->Host == cm->Host && db->DBPort == cm->Port) {
          throw base::Error(base::Sprintf("can not set same port %d for db and cm on host %s",
                                          cm->Port, cm->Host));
        }
      }
      CheckPort(cm->Port);
    }
  }
  // Logins are checked whether or not cm is enabled. A null login passes, as the walk ends at
  // once.
  CheckSSHPorts(g.SSHOption.get());
  for (const auto& s : DBServers) CheckSSHPorts(s->SSHOption.get());
  for (const auto& s : CMServers) CheckSSHPorts(s->SSHOption.get());
  logger::Debug("port validation pass");
}

void Config::ValidateIP(const ValidateOption&) {
  std::string primary_host;
  bool has_primary = false;
  for (const auto& s : DBServers) {
    // With several primaries the last one is remembered; that there is just one is checked later
    // by ValidateRole.
    if (s->Role == kRolePrimary) {
      primary_host = s->Host;
      has_primary = true;
    }
  }
  if (!has_primary) throw errx::Errx(errx::ErrNoPrimary);
  const bool with_ha_ips = !DBServers[0]->HAIPs.empty();
  std::vector<std::string> keys;
  for (const auto& s : DBServers) {
    // HA addresses are all or nothing, and the first server sets the rule. If it has some, a
    // server without any makes both sides true and throws; if it has none, a server with some
    // makes both sides false and throws too.
    if (s->HAIPs.empty() == with_ha_ips) throw errx::Errx(errx::ErrPartialHAIP);
    // Collected before the early exits below, so loopback hosts and servers without an upstream
    // also take part in the duplicate check.
    keys.push_back(s->User + "@" + s->Host);
    if (util::IsLoopbackAddr(s->Host)) continue;
    if (!IsIP(s->Host)) throw errx::ErrInvalidHostIP.WithArgs(s->Host);
    if (s->UpstreamHost.empty()) continue;
    // An upstream on a plain standby is dropped silently instead of refused. This changes the
    // topology, and later steps see the field empty.
    if (s->Role == kRoleStandby) {
      s->UpstreamHost.clear();
      continue;
    }
    if (!IsIP(s->UpstreamHost)) throw errx::ErrInvalidHostIP.WithArgs(s->UpstreamHost);
    if (s->UpstreamHost == s->Host) throw errx::ErrUpstreamIsSelf.WithArgs(s->Host);
    // A cascade standby has to follow another standby. Naming the primary is refused here, and an
    // address that belongs to no db server just below.
    if (s->Role == kRoleCascadeStandby && s->UpstreamHost == primary_host) {
      throw errx::ErrCascadeUpstreamIsPrimary.WithArgs(primary_host);
    }
    if (!GetDBServerByIP(s->UpstreamHost)) {
      throw errx::ErrUpstreamNotFound.WithArgs(s->UpstreamHost);
    }
  }
  std::set<std::string> seen;
  for (const auto& key : keys) {
    if (!seen.insert(key).second) {
      throw base::Error(base::Sprintf("multiple db instances can not share same user: %s", key));
    }
  }
  logger::Debug("host ip validation pass");
}

void Config::ValidatePath(const ValidateOption&) {
  // Comes first so that the containment tests below work on paths that mean what they read as.
  RefuseParentRefs(*this);
  const config::Global& g = *Global;
  for (const auto& dir : g.Dirs()) {
    if (dir.empty()) continue;
    util::ValidatePath(dir);
    if (dir[0] != '/') throw errx::ErrRelativeDir.WithArgs(dir);
    if (base::Contains(dir, ",")) throw errx::ErrInvalidDirChars.WithArgs(dir);
  }
  // An app directory /opt/app with data in /opt/app/data is refused. The test is skipped when
  // either path is empty.
  if (!g.AppDir.empty() && !g.DataDir.empty() && file::IsSub(g.AppDir, g.DataDir)) {
    throw errx::ErrDataDirInAppDir.WithArgs(g.DataDir, g.AppDir);
  }
  for (size_t i = 0; i < DBServers.size(); ++i) {
    const DBServer& s = *DBServers[i];
    util::ValidatePath(s.XLogDir);
    if (!s.XLogDir.empty()) {
      if (s.XLogDir[0] != '/') throw errx::ErrRelativeDir.WithArgs(s.XLogDir);
      if (base::Contains(s.XLogDir, ",")) throw errx::ErrInvalidDirChars.WithArgs(s.XLogDir);
      if (!g.DataDir.empty() && file::IsSub(g.DataDir, s.XLogDir)) {
        throw errx::Errx(errx::ErrXlogDirInDataDir);
      }
    }
    // The server's own directories are used in commands on its host.
    for (const std::string* dir :
         {&s.BaseDir, &s.AppDir, &s.DataDir, &s.LogDir, &s.ToolDir, &s.TmpDir}) {
      util::ValidatePath(*dir);
    }
    // Instances on one host need separate base directories. A server without its own got the
    // global one in Tidy, so two on the same host collide unless at least one sets a different
    // directory.
    for (size_t j = 0; j < i; ++j) {
      if (DBServers[j]->Host == s.Host && DBServers[j]->BaseDir == s.BaseDir) {
        throw errx::ErrDuplicateBaseDir.WithArgs(s.BaseDir, s.Host);
      }
    }
  }
  logger::Debug("dir path validation pass");
}

void Config::ValidateRole(const ValidateOption&) {
  // Tidy forces a lone server to primary, so there is nothing left to check.
  if (DBServers.size() == 1) return;
  std::vector<std::string> primaries;
  for (const auto& s : DBServers) {
    // The lower-case form is written back, because the comparisons with the role constants are
    // exact.
    s->Role = base::ToLower(s->Role);
    if (s->Role != kRolePrimary && s->Role != kRoleStandby && s->Role != kRoleCascadeStandby) {
      throw errx::ErrInvalidDBRole.WithArgs(s->Role);
    }
    if (s->Role == kRolePrimary) primaries.push_back(s->Host);
    if (s->Role == kRoleCascadeStandby && s->UpstreamHost.empty()) {
      throw errx::Errx(errx::ErrEmptyCascadeUpstream);
    }
  }
  if (primaries.empty()) throw errx::Errx(errx::ErrNoPrimary);
  // All primaries are collected first so that the error can name each of their hosts.
  if (primaries.size() > 1) throw errx::ErrMultiplePrimaries.WithArgs(base::Join(primaries, ","));
  logger::Debug("database role validation pass");
}

void Config::ValidatePassword(const ValidateOption& opt) {
  const config::Global& g = *Global;
  // The plain text of a field; a value Decrypt leaves unchanged was never scrambled.
  auto check = [&opt](const std::string& name, const std::string& value) {
    const std::string plain = encrypt::Decrypt(value);
    // Plain text is refused only in strict mode. Otherwise it is handed back like a decrypted
    // value, so callers need not tell the two apart.
    if (plain == value && opt.StrictMode) throw errx::ErrPlainPasswordInConfig.WithArgs(name);
    return plain;
  };
  auto check_ssh = [&](const std::string& name, const SSHOption& ssh) {
    if (!ssh.Password.empty()) check(name + ".ssh_option.password", ssh.Password);
    if (!ssh.Passphrase.empty()) check(name + ".ssh_option.passphrase", ssh.Passphrase);
  };
  if (!g.UserPassword.empty()) check("global.user_password", g.UserPassword);
  if (!g.DBPassword.empty()) {
    const std::string plain = check("global.db_password", g.DBPassword);
    try {
      // The rules are applied to the plain text, since the scrambled form says nothing about the
      // length or characters of the password itself.
      password::Check(8, 15, 3, plain);
    } catch (const base::Error&) {
      base::Wrap("global.db_password");
    }
  }
  for (const auto& s : DBServers) {
    if (!s->SSHOption) continue;
    check_ssh(s->Host, *s->SSHOption);
    if (const auto& proxy = s->SSHOption->Proxy) {
      check_ssh(base::Sprintf("%s.proxy(%s)", s->Host, proxy->Host), *proxy);
    }
  }
  logger::Debug("password validation pass");
}

// Zones and priorities must map one to one. The first loop makes sure that a zone has one
// priority, the last one that a priority has one zone. In between, cascade standbys are compared
// with their upstreams.
void Config::ValidateAz(const ValidateOption&) {
  std::vector<std::pair<std::string, int64_t>> zones;  // in order of first appearance
  for (const auto& s : DBServers) {
    auto it = std::find_if(zones.begin(), zones.end(),
                           [&](const auto& z) { return z.first == s->AzName; });
    // The first server of a zone sets its priority. AZ1 with 1 and later AZ1 with 2 fails.
    if (it == zones.end()) {
      zones.emplace_back(s->AzName, s->AzPriority);
    } else if (it->second != s->AzPriority) {
      throw base::Error(base::Sprintf("AZ[%s] has different priority [%d, %d]", s->AzName,
                                      it->second, s->AzPriority));
    }
  }
  // If a host has several servers, the last one listed stands for it in the upstream check.
  std::map<std::string, std::shared_ptr<DBServer>> last_on_host;
  for (const auto& s : DBServers) last_on_host[s->Host] = s;
  for (const auto& [host, s] : last_on_host) {
    if (base::ToLower(s->Role) != kRoleCascadeStandby) continue;
    auto upstream = GetDBServerByIP(s->UpstreamHost);
    // An upstream that names no server cannot share the zone either.
    if (!upstream || upstream->AzName != s->AzName) {
      throw base::Error(base::Sprintf("az_name of host %q and its upstream %q must be same", host,
                                      s->UpstreamHost));
    }
  }
  std::map<int64_t, std::string> by_priority;
  for (const auto& [zone, priority] : zones) {
    // The reverse direction: AZ1 and AZ2 both with priority 1 fail, and the error names the zone
    // that appeared first before the other.
    auto [it, added] = by_priority.emplace(priority, zone);
    if (!added) {
      throw base::Error(
          base::Sprintf("AZ[%s] and AZ[%s] have same priority [%d], please config different",
                        it->second, zone, priority));
    }
  }
  logger::Debug("az validation pass");
}

}  // namespace zuvak::config
