/*
 * Turns the cluster model and the embedded profiles into parameter tables, access rules, export
 * lines and the cluster-manager layout, and returns them as plain data for the caller to write.
 * GetDefaultDNConfig builds on GetDnNameRelatedGuc. GetOptimizeGuc lays a version profile over the
 * vendor's base profile, resolves memory formulas and then fills the values left empty from a
 * table of memory tiers. NewCMProfile takes its start and cron lines from GetStartOmMonitorCmd.
 * Values that the configuration needs quoted already carry their single quotes.
 */
#include "deploy/gen_config.h"

#include <cmath>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "check/recguc.h"
#include "check/recommend/formula.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/dbversion.h"
#include "core/embed.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/platform/repo.h"

namespace zuvak::install {
namespace {

constexpr const char* kEnvFile = ".zuvak_vyxdb_env";

// One row of recommendations for a range of host memory. The two tenths fields are shares of G,
// the host's whole gigabytes; the strings are written as they stand.
struct MemTier {
  int64_t min_gb;  // lowest G of the tier
  const char* connections;
  int64_t process_tenths;
  int64_t shared_tenths;
  const char* work_mem;
  const char* maintenance_work_mem;
  const char* wal_buffers;
};

// Highest tier first. G of 4 and below gets no tier: the lowest one would give shared_buffers 0GB.
constexpr MemTier kTiers[] = {
    {65, "3000", 8, 3, "64MB", "2GB", "1GB"},
    {9, "1000", 7, 2, "32MB", "1GB", "512MB"},
    {5, "500", 6, 2, "16MB", "512MB", "128MB"},
};

// Takes the first tier whose min_gb is not above g, which is why kTiers must stay sorted from high
// to low: 32 matches the row starting at 9, while 65 matches the top row.
void FillTier(GucMap& table, int64_t g) {
  const MemTier* tier = nullptr;
  for (const auto& t : kTiers) {
    if (g >= t.min_gb) {
      tier = &t;
      break;
    }
  }
  if (tier == nullptr) return;
  // Multiplying before dividing keeps the share in integers, rounded down. With g = 32 the middle
  // tier gives 32 * 7 / 10 = 22GB and 32 * 2 / 10 = 6GB.
  const std::pair<const char*, std::string> values[] = {
      {"max_connections", tier->connections},
      {"max_prepared_transactions", tier->connections},
      {"max_process_memory", base::Sprintf("%dGB", g * tier->process_tenths / 10)},
      {"shared_buffers", base::Sprintf("%dGB", g * tier->shared_tenths / 10)},
      {"work_mem", tier->work_mem},
      {"maintenance_work_mem", tier->maintenance_work_mem},
      {"wal_buffers", tier->wal_buffers},
  };
  for (const auto& [name, value] : values) {
    auto it = table.find(name);
    // Fills just the parameters that the profile lists with an empty value. A name the profile
    // lacks is not added, and a value it sets is kept.
    if (it != table.end() && it->second.empty()) it->second = value;
  }
}

// Replaces TOTAL_MEMORY by the gigabyte count, evaluates the formula and writes the result in
// megabytes. A formula that yields 4.8 becomes 4.8 * 1024 = 4915.2, cut to 4915MB.
void EvalMemoryExpressions(GucMap& table, int64_t g) {
  const std::string gb = std::to_string(g);
  for (auto& [name, value] : table) {
    if (value.find("TOTAL_MEMORY") == std::string::npos) continue;
    const std::string expr = base::ReplaceAll(value, "TOTAL_MEMORY", gb);
    const auto mb = static_cast<int64_t>(std::trunc(recommend::EvalFormula(expr) * 1024));
    // A result that truncates to 0 is not written as 0MB; the formula text with the number put in
    // is stored instead.
    value = mb != 0 ? base::Sprintf("%dMB", mb) : expr;
  }
}

}  // namespace

// The instance is taken as non-const because asking for its name can store one in the record. For
// the name dn_6001 and the log directory /log, log_directory becomes '/log/pg_log/dn_6001', quotes
// included.
GucMap GetDnNameRelatedGuc(clusterinfo::Instance& inst) {
  const std::string dn = inst.DnName();
  const std::string& log_dir = inst.DBServer->LogDir;
  return {
      {"application_name", wrapSingleQuote(dn)},
      {"log_directory", base::Sprintf("'%s/pg_log/%s'", log_dir, dn)},
      {"audit_directory", base::Sprintf("'%s/pg_audit/%s'", log_dir, dn)},
  };
}

GucMap GetDefaultDNConfig(clusterinfo::Instance& inst) {
  const auto& s = *inst.DBServer;
  GucMap table = {
      {"local_bind_address", wrapSingleQuote(s.Host)},
      {"port", std::to_string(s.DBPort)},
      {"available_zone", wrapSingleQuote(s.AzName)},
      {"unix_socket_directory", wrapSingleQuote(s.TmpDir)},
      {"unix_socket_permissions", "0700"},
      {"log_file_mode", "0600"},
      {"ssl", "off"},
      {"ssl_cert_file", "'server.crt'"},
      {"ssl_key_file", "'server.key'"},
      {"ssl_ca_file", "'cacert.pem'"},
      {"listen_addresses", "'*'"},
      {"max_wal_senders", "16"},
  };
  for (auto& [k, v] : GetDnNameRelatedGuc(inst)) table[k] = std::move(v);
  return table;
}

// Whenever no recommendation can be made, this logs the reason and returns an empty table. The
// profile checks come first, so the host's memory is queried only once a matching profile has been
// found.
GucMap GetOptimizeGuc(const base::Context& ctx, clusterinfo::Instance& inst,
                      const dbversion::VersionCfg& version) {
  const auto lg = inst.L();
  // The lower-case form is for profile file names alone; the prefix test and the type lookup use
  // the vendor as spelled in version.
  const std::string vendor = base::ToLower(version.Vendor);
  const std::string base_path = "profile/db/" + vendor + "-base.yaml";
  if (!embed::Exists(base_path)) {
    lg->Warnf("not found base recommended config for vendor %s, use dafault db config",
              version.Vendor);
    return {};
  }
  std::string ver = version.Version;
  // The version may carry the vendor as a prefix: for vendor Abc, Abc-5.0.6 becomes 5.0.6. The
  // extra 1 skips the hyphen.
  if (ver.starts_with(version.Vendor + "-")) ver = ver.substr(version.Vendor.size() + 1);

  const auto types = platform::GetSupportDBTypes();
  const auto type = types.find(version.Vendor);
  if (type == types.end()) {
    logger::Warnf("not support db type: %s, use dafault db config", version.Vendor);
    return {};
  }
  const auto known = type->second.GetVersions();
  if (!util::IsContainString(known, ver)) {
    // An unlisted version borrows the profile of the closest known one, and ver is then changed so
    // that the overlay path below names that version.
    const std::string closest = util::FindClosestVersion(known, ver);
    if (closest.empty()) {
      lg->Warnf("not found recommended config for version %s, use dafault db config", ver);
      return {};
    }
    lg->Warnf("not found recommended config for version %s, fallback to use %s recommended config",
              ver, closest);
    ver = closest;
  }
  GucMap table = recguc::ReadProfile(base_path);
  const std::string overlay_path = "profile/db/" + vendor + "-" + ver + ".yaml";
  // Without the version's overlay the base profile is dropped too, so a caller does not get a
  // half-built table.
  if (!embed::Exists(overlay_path)) {
    lg->Warnf("not found recommended config for version %s of %s, use dafault db config", ver,
              version.Vendor);
    return {};
  }
  // Entries of the version profile replace base entries of the same name.
  for (auto& [k, v] : recguc::ReadProfile(overlay_path)) table[k] = std::move(v);

  // Kilobytes to whole gigabytes, rounded down: 16252928 KB is 15.5 GB and counts as 15.
  const int64_t g = inst.GetKBMemory(ctx) / 1024 / 1024;
  // The lowest tier starts at 5, so past this check FillTier finds a tier.
  if (g <= 4) {
    lg->Infof("total memory(%dGB) is less than 4GB, use default db config", g);
    return {};
  }
  EvalMemoryExpressions(table, g);
  FillTier(table, g);
  return table;
}

// Writes two rules per address, first trust for the node's own user, then sha256 for all users.
// Access rules in this PostgreSQL format are matched from the top, so swapping them would make the
// node's user log in with a password.
std::vector<std::string> GetInitialHbaConfig(const clusterinfo::ClusterInfo& cluster) {
  std::vector<std::string> lines;
  for (const auto& ln : cluster.LogicNodes()) {
    if (!ln->DBInst || ln->DBInst->ID == 0) continue;
    std::vector<std::string> addrs;
    std::set<std::string> seen;
    for (const auto& a : ln->DBInst->DBServer->HAIPs) {
      if (seen.insert(a).second) addrs.push_back(a);
    }
    // HA addresses come first in their given order, and the host is added only if it was not among
    // them.
    if (seen.insert(ln->Host).second) addrs.push_back(ln->Host);
    // A colon marks IPv6, and the mask then covers the whole address. It is derived from Host
    // alone, so the node's HA addresses have to be of the same family.
    const int mask = ln->Host.find(':') != std::string::npos ? 128 : 32;
    for (const auto& a : addrs) {
      lines.push_back(
          base::Sprintf("host    all    %s    %s/%d    %s", ln->User, a, mask, "trust"));
      lines.push_back(base::Sprintf("host    all    %s    %s/%d    %s", "all", a, mask, "sha256"));
    }
  }
  return lines;
}

std::vector<std::string> GetCustomProfiles(const clusterinfo::ClusterInfo& cluster,
                                           const clusterinfo::Instance& inst,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> lines;
  const auto& s = *inst.DBServer;
  const auto& g = *cluster.Global;
  if (g.EnableDSS && g.DSSOption) {
    const auto& dss = *g.DSSOption;
    lines.push_back(base::Sprintf("export VGNAME=%s", dss.DataVGName));
    lines.push_back(base::Sprintf("export DSS_HOME=%s", dss.Dir));
    if (dss.EnableSSL) lines.push_back("export DSS_SSL=on");
    if (dss.IsUseRDMAProtocol()) {
      lines.push_back(base::Sprintf("export RDMA_TYPE=%s", dss.InterConnectType));
      if (dss.SSGucConfig) {
        auto it = dss.SSGucConfig->find("ss_rdma_work_config");
        if (it != dss.SSGucConfig->end()) {
          lines.push_back(base::Sprintf("export RDMA_CONFIG=%s", it->second));
        }
      }
      lines.push_back(
          base::Sprintf("export OCK_RPC_LIB_PATH=%s", base::path::Join(s.AppDir, "lib")));
      lines.push_back("export UCX_ZCOPY_THRESH=32768");
      lines.push_back("export UCX_USE_MT_MUTEX=n");
      // $LD_LIBRARY_PATH stays literal here and is expanded by the shell that reads the file,
      // which puts the two ucx directories ahead of the existing search path.
      lines.push_back(base::Sprintf("export LD_LIBRARY_PATH=%s:%s:$LD_LIBRARY_PATH",
                                    base::path::Join(s.AppDir, "lib/ucx"),
                                    base::path::Join(s.AppDir, "lib/ucx/ucx")));
      // The default log path is left out when EnvMap sets its own, which the loop below exports.
      if (s.EnvMap.count("ss_ock_log_path") == 0) {
        lines.push_back(
            base::Sprintf("export ss_ock_log_path=%s", base::path::Join(s.LogDir, "ock_log")));
      }
    }
  }
  // EnvMap and then extra follow the built-in lines, so when the file is read in order a later
  // export of the same name wins.
  for (const auto& [k, v] : s.EnvMap) lines.push_back(base::Sprintf("export %s=%s", k, v));
  for (const auto& item : extra) lines.push_back("export " + item);
  return lines;
}

// Both environment files are sourced in the line itself because cron starts with a bare
// environment. nohup and the trailing & let the monitor outlive the session that starts it.
std::pair<std::string, std::string> GetStartOmMonitorCmd(const clusterinfo::Instance& inst,
                                                         const std::string& log_path) {
  std::string start =
      base::Sprintf(". ~/.bashrc;. ~/%[1]s;nohup %[2]s/bin/om_monitor -L %[3]s >/dev/null 2>&1 &",
                    kEnvFile, inst.DBServer->AppDir, log_path);
  std::string cron = base::Sprintf("*/1 * * * * %s", start);
  // start may be moved from only now, after cron has been built from it.
  return {std::move(start), std::move(cron)};
}

// The node must have a DBInst, which is dereferenced without a check. Samples are found under
// AppDir, live files under cm_dir and logs under LogDir.
CMProfile NewCMProfile(const std::string& cm_dir, const clusterinfo::LogicNode& node) {
  const auto& inst = *node.DBInst;
  const auto& s = *inst.DBServer;
  using base::path::Join;
  CMProfile p;
  p.CMDir = cm_dir;
  p.MonitorLogPath = Join(s.LogDir, "cm/om_monitor");
  p.CmsConfSample = Join(s.AppDir, "share/config/cm_server.conf.sample");
  p.CmsConfPath = Join(cm_dir, "cm_server/cm_server.conf");
  p.CmaConfSample = Join(s.AppDir, "share/config/cm_agent.conf.sample");
  p.CmaConfPath = Join(cm_dir, "cm_agent/cm_agent.conf");
  // cm_dir stands before its two subdirectories, so creating them in list order works.
  p.RequireDirs = {cm_dir, Join(cm_dir, "cm_server"), Join(cm_dir, "cm_agent"), p.MonitorLogPath};
  p.CmsConfMap = {{"datastorage_threshold_value_check", "99"},
                  {"enable_transaction_read_only", "off"},
                  {"log_dir", Join(s.LogDir, "cm/cm_server")}};
  p.CmaConfMap = {{"unix_socket_directory", wrapSingleQuote(s.TmpDir)},
                  {"log_dir", Join(s.LogDir, "cm/cm_agent")}};
  // Needs MonitorLogPath, so it has to follow the assignment above.
  std::tie(p.StartMonitorCmd, p.CronTask) = GetStartOmMonitorCmd(inst, p.MonitorLogPath);
  return p;
}

}  // namespace zuvak::install
