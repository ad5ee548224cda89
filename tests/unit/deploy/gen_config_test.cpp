// The configuration generators: parameter tables, the memory tiers of the recommended
// parameters, replication strings, access rules, export lines and the CM layout.
#include "deploy/gen_config.h"

#include <gtest/gtest.h>

#include "check/recguc.h"
#include "cluster/clusterinfo.h"
#include "core/dbversion.h"
#include "remote/platform/embedded.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::FakeExecutor;

// Primary .1 (two HA addresses), standbys .2 and .4, cascade standbys .3 (following .4) and .5.
constexpr const char* kFive = R"(global:
  cluster_name: gen
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
    ha_port: 27001
  - host: 10.0.0.2
    role: standby
    ha_port: 27001
  - host: 10.0.0.4
    role: standby
    db_port: 28000
    ha_port: 28001
  - host: 10.0.0.3
    role: cascade_standby
    upstream_host: 10.0.0.4
    ha_port: 27001
  - host: 10.0.0.5
    role: cascade_standby
    upstream_host: 10.0.0.2
    ha_port: 27001
)";

// Feeds small yaml topologies to the generators and compares the tables they return. Most tests
// need only a model from Model; the memory test also scripts a host's reading, and those on
// replication look up their instance with ByHost.
class GenConfigTest : public clusterinfo::testing::ClusterTest {
 protected:
  // Once for the whole suite: the recommended profiles are read from the embedded files.
  static void SetUpTestSuite() { platform::LoadEmbededFiles(""); }
  // May be called several times in one test. Each config and model sits behind its own pointer, so
  // references returned earlier stay valid when the vectors grow.
  clusterinfo::ClusterInfo& Model(const std::string& yaml) {
    cfgs_.push_back(std::make_unique<config::Config>(config::testing::Load(yaml)));
    // The model points into the config, which is why the config is stored first and kept for the
    // whole test. Nothing is saved to the metadata directory.
    models_.push_back(clusterinfo::NewClusterInfo(ctx_, cfgs_.back().get(),
                                                  {clusterinfo::WithSaveConfig(false)}));
    clusterinfo::testing::BindFakeExecutors(*models_.back(), execs_);
    return *models_.back();
  }
  // Returns null for an address without a database instance. The callers dereference the result at
  // once, so they must pass a host from their yaml.
  static std::shared_ptr<clusterinfo::Instance> ByHost(const clusterinfo::ClusterInfo& m,
                                                       const std::string& host) {
    for (const auto& i : m.DBInsts()) {
      if (i->DBServer->Host == host) return i;
    }
    return nullptr;
  }

  // Declared before models_ so that it is destroyed after the models that point into it.
  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::vector<std::unique_ptr<clusterinfo::ClusterInfo>> models_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

// A value is left alone only if it both starts and ends with a quote, which a lone quote does.
// Anything else gets one added on each side, and quotes already inside are neither doubled nor
// escaped: 'a becomes ''a'.
TEST_F(GenConfigTest, WrapSingleQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},   {"'", "'"},     {"''", "''"},     {"'a'", "'a'"},
      {"a", "'a'"}, {"'a", "''a'"}, {"a'b", "'a'b'"}, {"a'", "'a''"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(wrapSingleQuote(in), want) << in;
}

TEST_F(GenConfigTest, DefaultDataNodeParametersStoreTheDnName) {
  auto& m = Model(
      "global: {cluster_name: g, base_dir: /b, ssh_option: {user: root}}\n"
      "db_servers: [{host: 10.0.0.1, id: 3, az_name: ''}]\n");
  auto inst = m.DBInsts().at(0);
  inst->ID = 3;
  // Cleared so that the generator has to derive the name from the ID, giving dn_3. The empty zone
  // shows that a blank value is still written as a quoted empty string.
  inst->DBServer->DnName.clear();
  inst->DBServer->AzName.clear();
  const GucMap got = GetDefaultDNConfig(*inst);
  const std::string log = inst->DBServer->LogDir;
  // The complete table, so an extra parameter fails the test as well as a wrong one. The derived
  // name also ends up in the application name and in both log paths.
  const GucMap want = {
      {"local_bind_address", "'10.0.0.1'"},
      {"port", std::to_string(inst->DBServer->DBPort)},
      {"available_zone", "''"},
      {"unix_socket_directory", "'" + inst->DBServer->TmpDir + "'"},
      {"unix_socket_permissions", "0700"},
      {"log_file_mode", "0600"},
      {"ssl", "off"},
      {"ssl_cert_file", "'server.crt'"},
      {"ssl_key_file", "'server.key'"},
      {"ssl_ca_file", "'cacert.pem'"},
      {"listen_addresses", "'*'"},
      {"max_wal_senders", "16"},
      {"application_name", "'dn_3'"},
      {"log_directory", "'" + log + "/pg_log/dn_3'"},
      {"audit_directory", "'" + log + "/pg_audit/dn_3'"},
  };
  EXPECT_EQ(got, want);
  // The call has a side effect: it stores the name it derived, and the loaded config sees it as
  // well as the instance.
  EXPECT_EQ(inst->DBServer->DnName, "dn_3");
  EXPECT_EQ(cfgs_.back()->DBServers.at(0)->DnName, "dn_3");
}

// The memory tiers and the version choice, with the host's memory scripted.
TEST_F(GenConfigTest, OptimizeGucByVersionAndMemory) {
  auto& m = Model(
      "global: {cluster_name: g, ssh_option: {user: root}}\n"
      "db_servers: [{host: 10.0.0.1}]\n");
  // The vendor's common table, over which the version's own table is laid; used below to count the
  // expected keys.
  const auto base = recguc::ReadProfile("profile/db/vyxdb-base.yaml");
  struct Case {
    std::string vendor, version;
    int64_t kb;
    std::map<std::string, std::string> want;  // a subset; empty: the empty table
    std::string logged;
  };
  // One GB in kB, the unit of the scripted MemTotal, so 16 * gb stands for 16777216.
  const int64_t gb = 1024 * 1024;
  // Memory values are whole GB, rounded down: 20 percent of 16 is 3.2, giving 3GB of shared
  // buffers, and 70 percent is 11.2, giving 11GB for the process.
  const std::map<std::string, std::string> tier16 = {
      {"max_connections", "1000"},    {"max_prepared_transactions", "1000"},
      {"max_process_memory", "11GB"}, {"shared_buffers", "3GB"},
      {"work_mem", "32MB"},           {"maintenance_work_mem", "1GB"},
      {"wal_buffers", "512MB"},       {"enable_global_syscache", "off"},
      {"enable_opfusion", "off"}};
  // The sizes sit on the edges of the tiers. 64 GB still takes 20 percent for shared buffers
  // (12.8, so 12GB), while 65 GB takes 30 (19.5, so 19GB). Sizes are cut to whole GB first:
  // 4194303 kB counts as 3, and 5 GB less 1 kB counts as 4, both giving an empty table. The
  // versions cover a vendor prefix, an exact match, a fallback from 5.0.7 to 5.0.6, a version with
  // nothing to fall back to, and a vendor without a base table.
  const Case cases[] = {
      {"VyxDB", "5.0.2", 16 * gb, tier16, ""},
      {"VyxDB", "VyxDB-5.0.2", 16 * gb, tier16, ""},
      {"VyxDB",
       "5.0.2",
       8 * gb,
       {{"max_connections", "500"},
        {"max_process_memory", "4GB"},
        {"shared_buffers", "1GB"},
        {"work_mem", "16MB"},
        {"maintenance_work_mem", "512MB"},
        {"wal_buffers", "128MB"}},
       ""},
      {"VyxDB",
       "5.0.2",
       64 * gb,
       {{"max_connections", "1000"}, {"max_process_memory", "44GB"}, {"shared_buffers", "12GB"}},
       ""},
      {"VyxDB",
       "5.0.2",
       65 * gb,
       {{"max_connections", "3000"},
        {"max_prepared_transactions", "3000"},
        {"max_process_memory", "52GB"},
        {"shared_buffers", "19GB"},
        {"work_mem", "64MB"},
        {"maintenance_work_mem", "2GB"},
        {"wal_buffers", "1GB"}},
       ""},
      {"VyxDB", "5.0.2", 4194303, {}, "total memory(3GB) is less than 4GB, use default db config"},
      {"VyxDB",
       "5.0.2",
       5 * gb - 1,
       {},
       "total memory(4GB) is less than 4GB, use default db config"},
      {"VyxDB", "3.0.4", 16 * gb, {{"shared_buffers", "3GB"}}, ""},
      {"VyxDB",
       "5.0.7",
       16 * gb,
       {{"shared_buffers", "3GB"}},
       "not found recommended config for version 5.0.7, fallback to use 5.0.6 recommended config"},
      {"VyxDB",
       "1.0.0",
       16 * gb,
       {},
       "not found recommended config for version 1.0.0, use dafault db config"},
      {"Ranqo",
       "2.0.0",
       16 * gb,
       {{"enable_ustore", "off"},
        {"async_submit", "off"},
        {"enable_thread_pool", "off"},
        {"enable_codegen", "off"},
        {"max_connections", "1000"}},
       ""},
      {"openVodav",
       "5.0.0",
       16 * gb,
       {},
       "not found base recommended config for vendor openVodav, use dafault db config"},
  };
  for (const auto& c : cases) {
    // Names the failing case, since all of them share the same checks.
    SCOPED_TRACE(c.vendor + " " + c.version + " " + std::to_string(c.kb));
    auto inst = m.DBInsts().at(0);
    // A fresh instance each time: the memory reading is cached on it.
    auto fresh = std::make_shared<clusterinfo::Instance>(*inst);
    FakeExecutor exec("10.0.0.1", "vyx");
    // The reply is the bare number, without the label or unit found in /proc/meminfo.
    exec.On("MemTotal", Out(std::to_string(c.kb) + "\n"));
    // The executor lives on the stack, so the shared pointer gets a deleter that does nothing. The
    // instance must not be used beyond this iteration.
    fresh->ExecMixin =
        clusterinfo::testing::FakeMixin(std::shared_ptr<FakeExecutor>(&exec, [](FakeExecutor*) {}));
    dbversion::VersionCfg v;
    v.Vendor = c.vendor;
    v.Version = c.version;
    const GucMap got = GetOptimizeGuc(ctx_, *fresh, v);
    // An empty expectation means that no parameters at all may come back, not that nothing is
    // checked.
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      // A missing key is reported as <absent> beside its name, where at() alone would throw and
      // end the test.
      for (const auto& [k, want] : c.want)
        EXPECT_EQ(got.count(k) ? got.at(k) : "<absent>", want) << k;
      // Holds for the parameters a case does not list, too: a profile entry whose value was never
      // filled in would show up here.
      for (const auto& [k, value] : got) EXPECT_FALSE(value.empty()) << k;
    }
    // Checked for one case: the result has exactly the keys of the two tables merged. A key in
    // both counts once, with the version's value replacing the common one, so neither table may be
    // dropped and no other key may appear.
    if (c.vendor == "VyxDB" && c.version == "5.0.2" && c.kb == 16 * gb) {
      GucMap merged = base;
      for (auto& [k, v] : recguc::ReadProfile("profile/db/vyxdb-5.0.2.yaml")) merged[k] = v;
      EXPECT_EQ(got.size(), merged.size());
    }
    if (!c.logged.empty()) {
      EXPECT_NE(Logged().find(c.logged), std::string::npos) << Logged();
    }
  }
}

// Builds the expected value for one link. Each heartbeat port is the replication port plus 4, so
// 27001 goes with 27005. The cascade flag describes the remote end, not the local one.
std::string Repl(const std::string& l, int lp, const std::string& r, int rp, bool cascade) {
  return base::Sprintf(
      "'localhost=%s localport=%d localheartbeatport=%d remotehost=%s remoteport=%d "
      "remoteheartbeatport=%d%s'",
      l, lp, lp + 4, r, rp, rp + 4, cascade ? " iscascade=true" : "");
}

TEST_F(GenConfigTest, ReplConnInfoWithoutHAAddresses) {
  auto& m = Model(kFive);
  // Primary: standbys by ID, then the cascade standbys.
  EXPECT_EQ(GetReplConnInfoConfig(*ByHost(m, "10.0.0.1"), m),
            (GucMap{{"replconninfo1", Repl("10.0.0.1", 27001, "10.0.0.2", 27001, false)},
                    {"replconninfo2", Repl("10.0.0.1", 27001, "10.0.0.4", 28001, false)},
                    {"replconninfo3", Repl("10.0.0.1", 27001, "10.0.0.3", 27001, true)},
                    {"replconninfo4", Repl("10.0.0.1", 27001, "10.0.0.5", 27001, true)},
                    {"replconninfo5", "''"},
                    {"replconninfo6", "''"},
                    {"replconninfo7", "''"},
                    {"replconninfo8", "''"}}));
  // A standby: the primary, the other standby, the cascades.
  EXPECT_EQ(GetReplConnInfoConfig(*ByHost(m, "10.0.0.4"), m),
            (GucMap{{"replconninfo1", Repl("10.0.0.4", 28001, "10.0.0.1", 27001, false)},
                    {"replconninfo2", Repl("10.0.0.4", 28001, "10.0.0.2", 27001, false)},
                    {"replconninfo3", Repl("10.0.0.4", 28001, "10.0.0.3", 27001, true)},
                    {"replconninfo4", Repl("10.0.0.4", 28001, "10.0.0.5", 27001, true)},
                    {"replconninfo5", "''"},
                    {"replconninfo6", "''"},
                    {"replconninfo7", "''"},
                    {"replconninfo8", "''"}}));
  // A cascade standby: its upstream (the second standby) first, then the role order.
  EXPECT_EQ(GetReplConnInfoConfig(*ByHost(m, "10.0.0.3"), m),
            (GucMap{{"replconninfo1", Repl("10.0.0.3", 27001, "10.0.0.4", 28001, false)},
                    {"replconninfo2", Repl("10.0.0.3", 27001, "10.0.0.1", 27001, false)},
                    {"replconninfo3", Repl("10.0.0.3", 27001, "10.0.0.2", 27001, false)},
                    {"replconninfo4", Repl("10.0.0.3", 27001, "10.0.0.5", 27001, true)},
                    {"replconninfo5", "''"},
                    {"replconninfo6", "''"},
                    {"replconninfo7", "''"},
                    {"replconninfo8", "''"}}));
}

// Each peer gets one value for the host addresses plus one for each pairing of a local with a
// remote HA address: 1 + 1 * 1 = 2 with one address each, and 1 + 2 * 2 = 5 with two.
TEST_F(GenConfigTest, ReplConnInfoWithHAAddresses) {
  // One HA address each: two values per peer.
  auto& one = Model(
      "global: {cluster_name: g, db_port: 27000, ssh_option: {user: root}}\n"
      "db_servers:\n"
      "  - {host: 10.0.0.1, role: primary, ha_port: 27001, ha_ips: [10.1.0.1]}\n"
      "  - {host: 10.0.0.2, role: standby, ha_port: 27001, ha_ips: [10.1.0.2]}\n");
  // The host pair comes first and the HA pair second; the other six slots are blank.
  EXPECT_EQ(GetReplConnInfoConfig(*ByHost(one, "10.0.0.2"), one),
            (GucMap{{"replconninfo1", Repl("10.0.0.2", 27001, "10.0.0.1", 27001, false)},
                    {"replconninfo2", Repl("10.1.0.2", 27001, "10.1.0.1", 27001, false)},
                    {"replconninfo3", "''"},
                    {"replconninfo4", "''"},
                    {"replconninfo5", "''"},
                    {"replconninfo6", "''"},
                    {"replconninfo7", "''"},
                    {"replconninfo8", "''"}}));
  // Two each: five values per peer, two peers fill ten slots and no empty one is added.
  auto& two = Model(
      "global: {cluster_name: g, db_port: 27000, ssh_option: {user: root}}\n"
      "db_servers:\n"
      "  - {host: 10.0.0.1, role: primary, ha_port: 27001, ha_ips: [10.1.0.1]}\n"
      "  - {host: 10.0.0.2, role: standby, ha_port: 27001, ha_ips: [10.1.0.2]}\n"
      "  - {host: 10.0.0.3, role: cascade_standby, upstream_host: 10.0.0.2, ha_port: 27001,\n"
      "     ha_ips: [10.1.0.3]}\n");
  // The model takes one HA address per server; the generators take any number.
  for (const auto& inst : two.DBInsts()) {
    inst->DBServer->HAIPs.push_back("10.2.0." + inst->DBServer->Host.substr(7));
  }
  const GucMap got = GetReplConnInfoConfig(*ByHost(two, "10.0.0.1"), two);
  GucMap want;
  // Runs on across peers: the values for peer 2 take slots 1 to 5 and those for peer 3 start at 6.
  int n = 0;
  for (const std::string peer : {"2", "3"}) {
    const bool cascade = peer == "3";
    want[base::Sprintf("replconninfo%d", ++n)] =
        Repl("10.0.0.1", 27001, "10.0.0." + peer, 27001, cascade);
    for (const std::string l : {"10.1.0.1", "10.2.0.1"}) {
      for (const std::string r : {"10.1.0.", "10.2.0."}) {
        want[base::Sprintf("replconninfo%d", ++n)] = Repl(l, 27001, r + peer, 27001, cascade);
      }
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 10U);
}

TEST_F(GenConfigTest, InitialAccessRules) {
  auto& m = Model(
      "global: {cluster_name: g, user: vyx, ssh_option: {user: root}}\n"
      "db_servers:\n"
      "  - {host: 10.0.0.1, role: primary, ha_ips: [10.0.0.1, 10.1.0.1]}\n"
      "  - {host: 'fd00::2', role: standby, ha_ips: ['fd01::2']}\n");
  std::vector<std::string> got = GetInitialHbaConfig(m);
  // Both lists are sorted because the order of the rules is not part of this check. A duplicate
  // would still fail it, as sorting keeps repeats.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {
      "host    all    vyx    10.0.0.1/32    trust", "host    all    all    10.0.0.1/32    sha256",
      "host    all    vyx    10.1.0.1/32    trust", "host    all    all    10.1.0.1/32    sha256",
      "host    all    vyx    fd01::2/128    trust", "host    all    all    fd01::2/128    sha256",
      "host    all    vyx    fd00::2/128    trust", "host    all    all    fd00::2/128    sha256",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(GenConfigTest, ExportLines) {
  auto& m = Model(
      "global:\n  cluster_name: g\n  base_dir: /b\n  enable_dss: true\n"
      "  ssh_option: {user: root}\n"
      "  dss_option: {dir: /b/dss, data_vg_name: data, enable_ssl: true,\n"
      "               inter_connect_type: RDMA}\n"
      "db_servers: [{host: 10.0.0.1, env_map: {A: '1'}}]\n");
  auto inst = m.DBInsts().at(0);
  // A reference into the model, so the changes made through it below are seen by the following
  // calls.
  auto& dss = *m.Global->DSSOption;
  (*dss.SSGucConfig)["ss_rdma_work_config"] = "'6 10'";
  const std::string app = inst->DBServer->AppDir;
  const std::string log = inst->DBServer->LogDir;
  // The order is checked as well: shared storage first, then the RDMA settings, the server's
  // env_map, and last the extra entries passed by the caller. Those are written as given, so "Z"
  // without a value becomes a plain export.
  const std::vector<std::string> rdma = {
      "export VGNAME=data",
      "export DSS_HOME=/b/dss",
      "export DSS_SSL=on",
      "export RDMA_TYPE=RDMA",
      "export RDMA_CONFIG='6 10'",
      "export OCK_RPC_LIB_PATH=" + app + "/lib",
      "export UCX_ZCOPY_THRESH=32768",
      "export UCX_USE_MT_MUTEX=n",
      "export LD_LIBRARY_PATH=" + app + "/lib/ucx:" + app + "/lib/ucx/ucx:$LD_LIBRARY_PATH",
      "export ss_ock_log_path=" + log + "/ock_log",
      "export A=1",
      "export X=y",
      "export Z",
  };
  EXPECT_EQ(GetCustomProfiles(m, *inst, {"X=y", "Z"}), rdma);

  // The user's own OCK log path replaces ours.
  inst->DBServer->EnvMap["ss_ock_log_path"] = "/mine";
  auto got = GetCustomProfiles(m, *inst, {});
  // One check finds the user's line and the next shows that it is the only one, so the default is
  // left out and not merely overridden by a later export.
  EXPECT_EQ(std::count(got.begin(), got.end(), "export ss_ock_log_path=/mine"), 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& l) { return l.starts_with("export ss_ock"); }),
            1);
  // Removed again, because the exact lists below have no such line.
  inst->DBServer->EnvMap.erase("ss_ock_log_path");

  // The RDMA match is exact.
  dss.InterConnectType = "rdma";
  // With "rdma" in lower case the whole block from RDMA_TYPE to the OCK log path disappears, while
  // the other shared storage lines stay.
  EXPECT_EQ(GetCustomProfiles(m, *inst, {}),
            (std::vector<std::string>{"export VGNAME=data", "export DSS_HOME=/b/dss",
                                      "export DSS_SSL=on", "export A=1"}));
  // Turning shared storage off drops its remaining lines although the options are still set; the
  // env_map entry does not depend on it.
  m.Global->EnableDSS = false;
  EXPECT_EQ(GetCustomProfiles(m, *inst, {}), (std::vector<std::string>{"export A=1"}));
}

TEST_F(GenConfigTest, CMProfileAndMonitorLines) {
  auto& m = Model(
      "global:\n  cluster_name: g\n  base_dir: /b\n  ssh_option: {user: root}\n"
      "db_servers: [{host: 10.0.0.1, app_dir: /b/app/, log_dir: //b/log, tmp_dir: /b/tmp}]\n");
  const auto ln = m.LogicNodes().at(0);
  // The yaml gives the application directory a trailing slash and the log directory a doubled
  // leading one. The paths in the profile come out normalised, as in /b/log/cm/om_monitor.
  const CMProfile p = NewCMProfile("/b/cm", *ln);
  EXPECT_EQ(p.CMDir, "/b/cm");
  EXPECT_EQ(p.MonitorLogPath, "/b/log/cm/om_monitor");
  EXPECT_EQ(p.CmsConfSample, "/b/app/share/config/cm_server.conf.sample");
  EXPECT_EQ(p.CmsConfPath, "/b/cm/cm_server/cm_server.conf");
  EXPECT_EQ(p.CmaConfSample, "/b/app/share/config/cm_agent.conf.sample");
  EXPECT_EQ(p.CmaConfPath, "/b/cm/cm_agent/cm_agent.conf");
  // Parents stand before their children, so the directories can be made in list order.
  EXPECT_EQ(p.RequireDirs, (std::vector<std::string>{"/b/cm", "/b/cm/cm_server", "/b/cm/cm_agent",
                                                     "/b/log/cm/om_monitor"}));
  EXPECT_EQ(p.CmsConfMap,
            (std::map<std::string, std::string>{{"datastorage_threshold_value_check", "99"},
                                                {"enable_transaction_read_only", "off"},
                                                {"log_dir", "/b/log/cm/cm_server"}}));
  // The socket directory carries its own single quotes inside the value, while the log directory
  // is written bare.
  EXPECT_EQ(p.CmaConfMap, (std::map<std::string, std::string>{{"unix_socket_directory", "'/b/tmp'"},
                                                              {"log_dir", "/b/log/cm/cm_agent"}}));
  // The program path is expected from AppDir just as the instance holds it. Both environment files
  // are sourced first because cron does not read the user's shell profile, and the trailing
  // ampersand returns at once with the monitor in the background.
  const std::string start = ". ~/.bashrc;. ~/.zuvak_vyxdb_env;nohup " +
                            ln->DBInst->DBServer->AppDir +
                            "/bin/om_monitor -L /b/log/cm/om_monitor >/dev/null 2>&1 &";
  EXPECT_EQ(p.StartMonitorCmd, start);
  // Cron runs the very same start command each minute, so a change to that command changes the
  // task too.
  EXPECT_EQ(p.CronTask, "*/1 * * * * " + start);
}

}  // namespace
}  // namespace zuvak::install
