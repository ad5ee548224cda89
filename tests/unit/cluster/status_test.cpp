// Cluster status on scripted executors: the state derived from the rows, the port taken over, the
// CM rows parsed from cm_ctl, and the printed report.
#include "cluster/status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster_testing.h"
#include "core/consts.h"
#include "core/dbversion.h"
#include "support/error_text.h"
#include "topology/metadata.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::FakeExecutor;

// Checks how a cluster's state is derived and printed, with no real host involved. Model builds a
// ClusterInfo from a YAML fixture and binds a fake executor for each host; Server then scripts
// what a host answers about its role and state. ClusterState or QueryClusterState turns those
// answers into a status whose fields and printed text are compared. Model has to run first,
// because it fills execs_, and Server looks the host up with at(), which throws for a missing key.
// The tests also count on a later answer for the same command fragment replacing the earlier one.
class StatusTest : public testing::ClusterTest {
 protected:
  std::unique_ptr<ClusterInfo> Model(const std::string& fixture) {
    // NewClusterInfo receives a raw pointer to the config, so the fixture keeps owning it after
    // Model returns. Holding it through a unique_ptr keeps that address fixed when another Model
    // call makes the vector grow.
    cfgs_.push_back(std::make_unique<config::Config>(
        config::InitFromYaml(config::testing::FixturePath(fixture + ".yml"), false)));
    metadata::ClusterTmpPath(cfgs_.back()->Global->ClusterName);
    auto m = NewClusterInfo(ctx_, cfgs_.back().get(), {WithSaveConfig(false)});
    // The defaults describe a healthy host: one version for the whole cluster, a start time, and a
    // pid file whose port equals the configured DBPort. A port change is therefore seen only where
    // a test scripts a different number after Model.
    testing::BindFakeExecutors(*m, execs_, [](auto& ln, FakeExecutor& exec) {
      exec.On("version.cfg", testing::Out("VyxDB-5.0.6\n92.920\nabc123"));
      exec.On("postmaster.pid", testing::Out(std::to_string(ln.DBInst->DBServer->DBPort)));
      exec.On("pg_postmaster_start_time", testing::Out("01:02:03"));
    });
    return m;
  }
  // The host's server as gs_ctl reports it; "Stopped" for a stopped one.
  void Server(const std::string& host, const std::string& role, const std::string& state,
              const std::string& detail = "") {
    auto& e = *execs_.at(host);
    // The exit code of the status command comes back as text: 3 for a server that is not running,
    // 0 otherwise. Unknown and Need repair are thus states of a running server, told apart by the
    // query answer below.
    e.On("status >/dev/null", testing::Out(state == "Stopped" ? "3" : "0"));
    e.On(" query", testing::Out(" HA state:\n\tlocal_role : " + role + "\n\tdb_state : " + state +
                                "\n\tdetail_information : " + detail + "\n"));
    e.On("protect_standby", testing::Out("1"));
  }

  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

// The rows pin the precedence of the derived states. One stopped cascade standby beside a normal
// primary gives Degraded, but a primary in state Unknown, or no primary at all, gives Unavailable.
// Three stopped servers give Stopped although no primary is up, and two normal primaries give
// MultiPrimary even while the third server needs repair.
TEST_F(StatusTest, ClusterStateFromRows) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> servers;  // role, state of .1 .2 .3
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"Primary", "Normal"}, {"Standby", "Normal"}, {"Cascade Standby", "Normal"}}, "Normal"},
      {{{"Primary", "Normal"}, {"Standby", "Normal"}, {"Cascade Standby", "Stopped"}}, "Degraded"},
      {{{"Primary", "Unknown"}, {"Standby", "Normal"}, {"Cascade Standby", "Normal"}},
       "Unavailable"},
      {{{"Primary", "Stopped"}, {"Standby", "Stopped"}, {"Cascade Standby", "Stopped"}}, "Stopped"},
      {{{"Primary", "Normal"}, {"Primary", "Normal"}, {"Cascade Standby", "Need repair"}},
       "MultiPrimary"},
      {{{"Standby", "Normal"}, {"Standby", "Normal"}, {"Cascade Standby", "Normal"}},
       "Unavailable"},
  };
  for (const auto& tc : cases) {
    auto m = Model("replication");
    const std::vector<std::string> hosts = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    for (size_t i = 0; i < hosts.size(); ++i) {
      Server(hosts[i], tc.servers[i].first, tc.servers[i].second);
    }
    const auto st = ClusterState(ctx_, *m);
    EXPECT_EQ(st.ClusterState, tc.want) << tc.want;
    EXPECT_FALSE(st.HideClusterState);
  }
}

TEST_F(StatusTest, ReportAndPortTakeOver) {
  auto m = Model("replication");
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Standby", "Stopped");
  Server("10.0.0.3", "Cascade Standby", "Need repair", "xlog lost");
  // An extra address gets a printed line of its own under the instance, with the other columns
  // blank. It has to be set before ClusterState builds the rows.
  m->GetInstanceByIP("10.0.0.1")->DBServer->HAIPs = {"10.0.1.1"};
  // The pid file now disagrees with the configured 27000. ClusterState is expected to believe the
  // running server, even one that needs repair.
  execs_.at("10.0.0.3")->On("postmaster.pid", testing::Out("27010"));
  const auto st = ClusterState(ctx_, *m);
  EXPECT_EQ(st.ClusterState, "Degraded");
  // The config is read back by cluster name after the query, which shows that the new port was
  // stored and not just displayed. The HA port moves along as port + 1, so 27010 gives 27011.
  const auto cfg = metadata::GetClusterConfig("trio");
  const auto saved = cfg.GetDBServerByIP("10.0.0.3");
  EXPECT_EQ(saved->DBPort, 27010);
  EXPECT_EQ(saved->HAPort, 27011);
  EXPECT_TRUE(
      base::Contains(Logged(), "the node 10.0.0.3's port have been changed, 27000 -> 27010"));
  std::ostringstream out;
  st.Print(out, false);
  // Column widths follow the longest cell. Here db_role is 17 wide because of "standby(previous)"
  // and state is 22 because of "Need repair(xlog lost)", where the detail is appended to the
  // state. Uptime is "-" for the stopped server and for the one needing repair, although a start
  // time is scripted for both.
  EXPECT_EQ(out.str(),
            "[   Cluster State   ]\ncluster_name                   : trio\ncluster_state           "
            "       : Degraded\ndatabase_version               : VyxDB-5.0.6 (build abc123)\n\n[  "
            "Datanode State   ]\n  cluster_name |  id  |    ip    | port  | user | nodename |      "
            "db_role      |         state          |  uptime  | upstream  "
            "\n---------------+------+----------+-------+------+----------+-------------------+----"
            "--------------------+----------+-----------\n  trio         | 6001 | 10.0.0.1 | 27000 "
            "| vyx  | dn_6001  | primary           | Normal                 | 01:02:03 | -         "
            "\n               |      | 10.0.1.1 |       |      |          |                   |    "
            "                    |          |           \n               | 6002 | 10.0.0.2 | 27000 "
            "| vyx  | dn_6002  | standby(previous) | Stopped                | -        | -         "
            "\n               | 6003 | 10.0.0.3 | 27010 | vyx  | dn_6003  | cascade_standby   | "
            "Need repair(xlog lost) | -        |           \n");

  // A query of one instance hides the cluster section.
  std::ostringstream one;
  StatusOption opt;
  opt.Host = "10.0.0.1";
  QueryClusterState(ctx_, *m, {m->GetInstanceByIP("10.0.0.1")}, &opt).Print(one, false);
  // With one row left, db_role shrinks to the 7 characters of its heading and state to 6. The
  // blank line that separates the sections stays as the first character of the output.
  EXPECT_EQ(one.str(),
            "\n[  Datanode State   ]\n  cluster_name |  id  |    ip    | port  | user | nodename | "
            "db_role | state  |  uptime  | upstream  "
            "\n---------------+------+----------+-------+------+----------+---------+--------+-----"
            "-----+-----------\n  trio         | 6001 | 10.0.0.1 | 27000 | vyx  | dn_6001  | "
            "primary | Normal | 01:02:03 | -         \n               |      | 10.0.1.1 |       |  "
            "    |          |         |        |          |           \n");
}

TEST_F(StatusTest, VersionLineDuringAnUpgrade) {
  auto m = Model("replication");
  for (const auto& host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) Server(host, "Standby", "Normal");
  // Overrides the answer the loop has just given this host, leaving one primary and two standbys.
  Server("10.0.0.1", "Primary", "Normal");
  // The hooks are process-wide, so their old values are kept and put back at the end. Checks in
  // between use EXPECT, which carries on after a failure; an ASSERT would return before the
  // restore.
  const auto saved_in = antidep::IsInUpgradeHook;
  const auto saved_version = antidep::UpgradeVersionHook;
  dbversion::VersionCfg target;
  target.Version = "5.0.7";
  std::pair<bool, std::optional<dbversion::VersionCfg>> answer{false, target};
  antidep::IsInUpgradeHook = [](const std::string& c) { return c == "trio"; };
  // Captures by reference, so assigning to answer changes what the next ClusterState call sees. It
  // also means the hook must not outlive this test's locals.
  antidep::UpgradeVersionHook = [&](const std::string&) { return answer; };
  const std::string plain = "VyxDB-5.0.6 (build abc123)";
  // The expected line is built from the same version text that Model scripts; change one and the
  // other has to follow. The pair {false, target} stands for an upgrade still running, {true,
  // target} below for one that can be committed.
  EXPECT_EQ(ClusterState(ctx_, *m).DBVersion,
            dbversion::ParseFromVersionCfg("VyxDB-5.0.6\n92.920\nabc123")
                .FormatUpgrading("upgrading to: 5.0.7"));
  answer = {true, target};
  const std::string ready = ClusterState(ctx_, *m).DBVersion;
  EXPECT_TRUE(ready.starts_with(plain) && base::Contains(ready, "ready to commit")) << ready;
  // Under way but with no target known: the plain line.
  answer = {false, std::nullopt};
  EXPECT_EQ(ClusterState(ctx_, *m).DBVersion, plain);
  antidep::IsInUpgradeHook = saved_in;
  antidep::UpgradeVersionHook = saved_version;
}

TEST_F(StatusTest, CMRows) {
  auto m = Model("cm");
  m->Global->EnableDSS = true;  // the "dss" resource shows the shared storage's port
  for (const auto& host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) Server(host, "Standby", "Normal");
  Server("10.0.0.1", "Primary", "Normal");
  // Just this host answers the cm_ctl query, and that is enough for the whole cluster's CM rows.
  // The text has headings and a dashed rule that must not turn into rows: two servers and one
  // resource are expected.
  execs_.at("10.0.0.1")
      ->On("query -v -C -i",
           testing::Out("[  CMServer State   ]\n"
                        "node             node_ip         instance state\n"
                        "------------------------------------------------------------\n"
                        "1  host1 10.0.1.1  1  Primary\n"
                        "2  host2 10.0.0.2,10.0.1.2  2  Standby\n"
                        "[ Defined Resource State ]\n"
                        "node  node_ip  res_name  instance  state\n"
                        "1  host1 10.0.0.1  dss  20001  OnLine\n"));
  const auto st = ClusterState(ctx_, *m);
  // ASSERT and not EXPECT, since the lines below index into the vector and would read past its end
  // if rows were lost.
  ASSERT_EQ(st.CMStates.size(), 2u);
  EXPECT_EQ(st.CMStates[1].Port, 16000);
  EXPECT_EQ(st.CMStates[1].HostName, "host2");
  ASSERT_EQ(st.ResourceStates.size(), 1u);
  EXPECT_EQ(st.ResourceStates[0].ResName, "dss");
  std::ostringstream out;
  st.Print(out, false);
  EXPECT_EQ(
      out.str(),
      "[   Cluster State   ]\ncluster_name                   : managed\ncluster_state              "
      "    : Normal\ndatabase_version               : VyxDB-5.0.6 (build abc123)\n\n[  CMServer "
      "State   ]\n  id |        ip         | port  | hostname |  role    "
      "\n-----+-------------------+-------+----------+----------\n  1  | 10.0.1.1          | 0     "
      "| host1    | primary  \n  2  | 10.0.0.2,10.0.1.2 | 16000 | host2    | standby  \n\n[ "
      "Defined Resource State ]\n  res_name |  id   |    ip    | port  | hostname | state   "
      "\n-----------+-------+----------+-------+----------+---------\n  dss      | 20001 | "
      "10.0.0.1 | 26010 | host1    | OnLine  \n\n[  Datanode State   ]\n  cluster_name |  id  |    "
      "ip    | port  | user | nodename | db_role | state  |  uptime  | upstream  "
      "\n---------------+------+----------+-------+------+----------+---------+--------+----------+"
      "-----------\n  managed      | 6001 | 10.0.0.1 | 26000 | omm  | dn_6001  | primary | Normal "
      "| 01:02:03 | -         \n               |      | 10.0.1.1 |       |      |          |       "
      "  |        |          |           \n               | 6002 | 10.0.0.2 | 26000 | omm  | "
      "dn_6002  | standby | Normal | 01:02:03 | -         \n               |      | 10.0.1.2 |     "
      "  |      |          |         |        |          |           \n               | 6003 | "
      "10.0.0.3 | 26000 | omm  | dn_6003  | standby | Normal | 01:02:03 | -         \n             "
      "  |      | 10.0.1.3 |       |      |          |         |        |          |           \n");
}

}  // namespace
}  // namespace zuvak::clusterinfo
