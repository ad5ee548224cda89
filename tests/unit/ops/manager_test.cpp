// The cluster manager on scripted executors: start and stop order, the lines sent to gs_ctl and
// cm_ctl, the state checks before a start, and the collected stop failures; switchover and
// failover: their refusals, the tool lines and the roles saved afterwards; the standby rebuild.
#include "ops/manager.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include "core/file.h"
#include "core/logger.h"
#include "ops/switchover.h"
#include "support/error_text.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"
#include "unit/ops/ops_testing.h"

namespace zuvak::cluster {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Runs Manager, Switchover and Failover on fake executors and checks the commands sent, the log
// lines, the errors and the topology saved afterwards. Make loads a fixture and binds one fake per
// host, so it comes before Server, which scripts the status and role a host reports. A one-time
// reply is used before the standing one, which is how a host changes state in the middle of an
// operation. Sent and CountAll look at recorded commands, Logged at the log, and StoredRoles at
// the saved topology, so that a save is checked apart from the roles held in memory.
class ManagerTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  Manager& Make(const std::string& fixture) {
    // The manager gets a raw pointer to this config, so the fixture owns it; cfg_ is declared
    // before m_ and is therefore destroyed after it.
    cfg_ = std::make_unique<config::Config>(
        config::InitFromYaml(config::testing::FixturePath(fixture + ".yml"), false));
    metadata::ClusterTmpPath(cfg_->Global->ClusterName);
    m_ = NewManager(ctx_, cfg_.get(), {clusterinfo::WithSaveConfig(false)});
    m_->SetOut(&out_);
    // The callback scripts the version reply on each fake as it is bound, so no test has to script
    // it before its first command.
    clusterinfo::testing::BindFakeExecutors(*m_->Cinfo, execs_, [](auto&, FakeExecutor& exec) {
      exec.On("version.cfg", Out("VyxDB-5.0.6\n92.920\nabc"));
    });
    return *m_;
  }
  // The host's server as gs_ctl reports it from now on; a stopped one answers no query.
  void Server(const std::string& host, const std::string& role, const std::string& state,
              bool once = false) {
    auto& e = *execs_.at(host);
    // The state is read from the printed number, not from a failed command: 3 means stopped and 0
    // means running.
    const FakeExecutor::Reply status = Out(state == "Stopped" ? "3" : "0");
    // Mimics the tab-indented lines of a gs_ctl query, from which the role and the state are
    // parsed. The role is in the tool's spelling, such as "Cascade Standby", whereas the topology
    // stores cascade_standby.
    const FakeExecutor::Reply query =
        Out(" HA state:\n\tlocal_role : " + role + "\n\tdb_state : " + state + "\n");
    if (once) {
      e.Once("status >/dev/null", status);
      // A stopped server is not queried, so a one-time query reply would stay queued and be handed
      // to the first query after the start, giving a wrong state there.
      if (state != "Stopped") e.Once(" query", query);
    } else {
      // A later standing reply for the same fragment replaces the earlier one, so a test can call
      // Server again to move a host to another state.
      e.On("status >/dev/null", status);
      e.On(" query", query);
    }
  }
  // Commands of `host` containing `fragment`.
  std::vector<std::string> Sent(const std::string& host, const std::string& fragment) {
    return testing::CommandsWith(*execs_.at(host), fragment);
  }
  // Logged lines containing `fragment`, in order.
  std::vector<std::string> Logged(const std::string& fragment) {
    return testing::LinesWith(log_, fragment);
  }

  std::ostringstream out_;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<Manager> m_;
  // Keyed by host address. Loops over cases clear it before Make, so each case counts commands
  // from zero.
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

StartOption Starting(std::string host, int64_t id, std::string role) {
  StartOption opt;
  opt.Host = std::move(host);
  opt.ID = id;
  opt.Role = std::move(role);
  return opt;
}

TEST_F(ManagerTest, StartOptionChecks) {
  struct Case {
    StartOption opt;
    std::string want;
  };
  // A role needs a host: in the third case the instance ID alone is not enough. Without a role,
  // both host and ID may be left out.
  for (const Case& c : std::vector<Case>{
           {Starting("10.0.0.1", 0, "standby"), ""},
           {Starting("10.0.0.1", 0, "leader"),
            "invalid database role: \"leader\", expect one of [primary standby cascade_standby]"},
           {Starting("", 1, "standby"), "host is required (by -H|--host) when role specified"},
           {Starting("", 0, ""), ""},
       }) {
    EXPECT_EQ(ErrorOf([&] { c.opt.Validate(); }), c.want);
  }
  StopOption stop;
  stop.Mode = "smart";
  EXPECT_EQ(ErrorOf([&] { stop.Validate(); }), "stop mode must be one of [immediate fast]");
}

TEST_F(ManagerTest, StartRunsPrimaryStandbyCascadeAndWaitsForNormal) {
  auto& m = Make("replication");
  // The standing replies describe the cluster after the start. The loop below puts a single
  // "stopped" in front of each, so the first status check finds the host down and later ones find
  // it running.
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Standby", "Normal");
  Server("10.0.0.3", "Cascade Standby", "Normal");
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    Server(host, "", "Stopped", true);
  }
  StartOption opt;
  m.Start(ctx_, opt);
  // Start fills the default timeout into the caller's option, which is why opt is not const.
  EXPECT_EQ(opt.Timeout, consts::CmdExecuteTimeout);
  EXPECT_EQ(Logged("start db ["),
            (std::vector<std::string>{
                "start db [10.0.0.1:27000] ...", "start db [10.0.0.1:27000] successfully",
                "start db [10.0.0.2:27000] ...", "start db [10.0.0.2:27000] successfully",
                "start db [10.0.0.3:27000] ...", "start db [10.0.0.3:27000] successfully"}));
  // The start checked next is one of these four commands, so an added or dropped status check or
  // query changes the count.
  ASSERT_EQ(Sent("10.0.0.3", "gs_ctl").size(), 4u) << base::Join(Sent("10.0.0.3", ""), "\n");
  const auto start = Sent("10.0.0.3", " start -M");
  ASSERT_EQ(start.size(), 1u);
  // The role goes to gs_ctl in the topology's spelling, after -M.
  EXPECT_NE(start[0].find("gs_ctl' -D '/data/vyx/data' start -M cascade_standby"),
            std::string::npos)
      << start[0];
  EXPECT_EQ(Logged("start cluster successfully").size(), 1u);

  // Already Normal: nothing runs, also for one host.
  const size_t before = Sent("10.0.0.2", "").size();
  StartOption one = Starting("10.0.0.2", 0, "");
  m.Start(ctx_, one);
  EXPECT_EQ(Sent("10.0.0.2", " start -M").size(), 1u);
  EXPECT_GT(Sent("10.0.0.2", "").size(), before);
  EXPECT_EQ(Logged("cluster current status is already Normal").size(), 1u);
}

TEST_F(ManagerTest, StartRefusesTwoRunningPrimariesAndDemotesAStoppedSecond) {
  auto& m = Make("replication");
  // Two running hosts both report Primary, and Start refuses this before it looks at the
  // individual instances.
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Primary", "Normal");
  Server("10.0.0.3", "Cascade Standby", "Normal");
  StartOption opt;
  EXPECT_EQ(ErrorOf([&] { m.Start(ctx_, opt); }),
            "cluster current status is MultiPrimary, please stop first");

  // The second recorded primary is stopped while the first runs Normal: it starts as standby,
  // with the security mode and the extra arguments after its role.
  Server("10.0.0.2", "Standby", "Stopped");
  // The fixture records this host as a standby, so the second recorded primary is made by hand.
  m.Cinfo->GetInstanceByIP("10.0.0.2")->DBServer->Role = "primary";
  StartOption two;
  two.WithSecurityMode = true;
  two.Opts = {"-x"};
  const auto insts = m.Cinfo->DBInsts();
  // Besides returning whether to go on, the check rewrites the recorded role of the stopped second
  // primary. It must run before StartInstances, which takes the -M value from that role.
  EXPECT_TRUE(m.ValidateBeforeStart(ctx_, insts));
  EXPECT_EQ(m.Cinfo->GetInstanceByIP("10.0.0.2")->DBServer->Role, "standby");
  EXPECT_EQ(m.Cinfo->GetInstanceByIP("10.0.0.1")->DBServer->Role, "primary");
  // Called directly rather than through Start, so only the start line of this one host is
  // exercised.
  m.StartInstances(ctx_, {m.Cinfo->GetInstanceByIP("10.0.0.2")}, two);
  const auto start = Sent("10.0.0.2", " start -M");
  ASSERT_EQ(start.size(), 1u);
  // The security mode is passed as a quoted value of -o, and the caller's own arguments follow it
  // unchanged.
  EXPECT_NE(start[0].find("start -M standby -o '--securitymode' -x"), std::string::npos)
      << start[0];
}

// Cascade first, then standby, then primary; a stopped instance is skipped, a refused one does not
// keep the others from stopping, and the run names its host.
TEST_F(ManagerTest, StopGoesInReverseAndCollectsFailures) {
  auto& m = Make("replication");
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Standby", "Normal");
  Server("10.0.0.3", "Cascade Standby", "Stopped");
  // Any match for the daemon's command line makes the stop of this instance fail; here the process
  // lookup prints 1.
  execs_.at("10.0.0.2")->On("vyxha -c", Out("1"));
  StopOption opt;
  EXPECT_EQ(ErrorOf([&] { m.Stop(ctx_, opt); }), "Failed to stop these instances: [10.0.0.2]");
  // No mode was given, so Stop writes its default into the option.
  EXPECT_EQ(opt.Mode, "fast");
  EXPECT_EQ(Logged("db [10.0.0.3:27000] is already stopped, skip").size(), 1u);
  EXPECT_TRUE(Sent("10.0.0.3", " stop -m").empty());
  // The refusal comes before the tool runs, so this host gets the process lookup but no stop
  // command.
  EXPECT_TRUE(Sent("10.0.0.2", " stop -m").empty());
  EXPECT_EQ(Sent("10.0.0.2", "ps -U 'vyx' -o pid,cmd -h | grep -E 'vyxha -c'").size(), 1u);
  ASSERT_EQ(Sent("10.0.0.1", " stop -m fast").size(), 1u);
  EXPECT_EQ(Logged("stop db [10.0.0.2:27000] failed:").size(), 1u);

  // Restart: a failed stop starts nothing.
  RestartOption restart{std::make_shared<StartOption>()};
  // The standing replies have not changed, so the stop half fails on the same host again and the
  // start half is not reached, not even for the primary.
  EXPECT_EQ(ErrorOf([&] { m.Restart(ctx_, restart); }),
            "Failed to stop these instances: [10.0.0.2]");
  EXPECT_TRUE(Sent("10.0.0.1", " start -M").empty());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ManagerTest, ClusterManagerRunsOneCommandForTheWholeCluster) {
  auto& m = Make("cm");
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Standby", "Normal");
  Server("10.0.0.3", "Standby", "Normal");
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    Server(host, "", "Stopped", true);
  }
  StartOption opt;
  m.Start(ctx_, opt);
  std::vector<std::string> cm;
  // Gathers the start lines of all hosts, since the point is that there is one for the cluster and
  // not one for each host.
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    for (const auto& c : Sent(host, "cm_ctl' start")) cm.push_back(c);
  }
  ASSERT_EQ(cm.size(), 1u);
  // The option sets no timeout, yet the line carries one: cm_ctl is given the limit as -t 600.
  EXPECT_NE(cm[0].find("/bin/cm_ctl' start -t 600"), std::string::npos) << cm[0];
  // That single command is sent on the primary's host.
  EXPECT_EQ(Sent(m.Cinfo->GetPrimary()->DBServer->Host, "cm_ctl' start").size(), 1u);

  StopOption stop;
  // Naming a host narrows the stop to one instance: the command runs on that host and identifies
  // the instance by -D and -n.
  stop.Host = "10.0.0.2";
  m.Stop(ctx_, stop);
  const auto one = Sent("10.0.0.2", "cm_ctl' stop");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0].find("stop -D "), std::string::npos) << one[0];
  EXPECT_NE(one[0].find(" -n "), std::string::npos) << one[0];
}

// The roles the stored topology holds, by host.
std::map<std::string, std::string> StoredRoles(const std::string& cluster) {
  std::map<std::string, std::string> roles;
  // Reads the roles back from the stored topology, not from the manager's memory. Entries are
  // keyed by host, so a second server on one host would overwrite the first.
  for (const auto& s : metadata::GetClusterConfig(cluster).DBServers) roles[s->Host] = s->Role;
  return roles;
}

size_t CountAll(const std::map<std::string, std::shared_ptr<FakeExecutor>>& execs,
                const std::string& fragment) {
  size_t n = 0;
  for (const auto& [host, e] : execs) {
    // Adds one for each command that holds the fragment, however often it occurs in that command.
    for (const auto& c : e->Commands()) n += c.find(fragment) != std::string::npos;
  }
  return n;
}

// Every refusal comes before any tool runs, including a cluster whose rows report no primary.
TEST_F(ManagerTest, SwitchoverAndFailoverRefusals) {
  struct Case {
    std::vector<std::array<std::string, 3>> servers;  // host, gs_ctl role, state
    bool failover;
    std::string target;
    std::string want;
  };
  const std::array<std::string, 3> primary = {"10.0.0.1", "Primary", "Normal"};
  const std::array<std::string, 3> standby = {"10.0.0.2", "Standby", "Normal"};
  const std::array<std::string, 3> cascade = {"10.0.0.3", "Cascade Standby", "Normal"};
  const std::array<std::string, 3> stopped = {"10.0.0.1", "", "Stopped"};
  for (const Case& c : std::vector<Case>{
           {{primary, standby, cascade}, false, "10.0.0.1", "db 10.0.0.1 is already primary"},
           {{primary, standby, cascade},
            false,
            "10.0.0.3",
            "can not switchover to cascade_standby: 10.0.0.3"},
           {{primary, {"10.0.0.2", "Standby", "Need repair"}, cascade},
            false,
            "10.0.0.2",
            "target db state is Need repair, only can switchover to a 'Normal' db"},
           {{{"10.0.0.1", "Standby", "Normal"}, standby, cascade},
            false,
            "10.0.0.2",
            "no primary db found in cluster, can not switchover"},
           {{primary, standby, cascade},
            true,
            "10.0.0.2",
            "cluster state is \"Normal\", can not failover"},
           {{{"10.0.0.1", "Primary", "Need repair"}, standby, cascade},
            true,
            "10.0.0.2",
            "old primary 10.0.0.1 is still running, state: Need repair"},
           {{stopped, standby, cascade},
            true,
            "10.0.0.3",
            "can not failover to cascade_standby: 10.0.0.3"},
           {{stopped, standby, cascade}, true, "10.0.0.1", "host can not be old primary: 10.0.0.1"},
           {{{"10.0.0.1", "Standby", "Need repair"},
             {"10.0.0.2", "Standby", "Need repair"},
             cascade},
            true,
            "10.0.0.2",
            "no primary db found in cluster, can not failover"},
       }) {
    execs_.clear();
    auto& m = Make("replication");
    // Scripts standing replies only, so each state check within a case sees the same picture.
    for (const auto& [host, role, state] : c.servers) Server(host, role, state);
    const auto target = m.Cinfo->GetInstanceByIP(c.target);
    const std::string got = ErrorOf([&] {
      if (c.failover) {
        Failover(m.Cinfo.get()).DoFailover(ctx_, target);
      } else {
        Switchover(m.Cinfo.get()).DoSwitch(ctx_, target, "fast");
      }
    });
    EXPECT_EQ(got, c.want) << c.target;
    // The fragment starts with the quote that closes the tool path, so only a call of the tool
    // with this subcommand counts.
    EXPECT_EQ(CountAll(execs_, "' switchover"), 0u) << c.want;
    EXPECT_EQ(CountAll(execs_, "' failover"), 0u) << c.want;
  }
}

TEST_F(ManagerTest, SwitchoverRunsTheToolAndSavesTheNewRoles) {
  // "immediate" is no switchover mode and falls back to fast with a warning, while "f" is passed
  // to the tool as the bare flag -f.
  for (const auto& [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {"immediate", "gs_ctl' switchover -w -D '/data/vyx/data' -m fast"},
           {"f", "gs_ctl' switchover -w -D '/data/vyx/data' -f"}}) {
    execs_.clear();
    auto& m = Make("replication");
    // After the switch the hosts report the new roles.
    Server("10.0.0.1", "Standby", "Normal");
    Server("10.0.0.2", "Primary", "Normal");
    Server("10.0.0.3", "Cascade Standby", "Normal");
    Server("10.0.0.1", "Primary", "Normal", true);
    Server("10.0.0.2", "Standby", "Normal", true);
    Server("10.0.0.3", "Cascade Standby", "Normal", true);
    execs_.at("10.0.0.2")->On("' switchover", Out("server promoting\n"));
    Switchover sw(m.Cinfo.get());
    sw.DoSwitch(ctx_, m.Cinfo->GetInstanceByIP("10.0.0.2"), mode);
    // Mode() gives the mode in use after the fallback, not the one passed in.
    EXPECT_EQ(sw.Mode(), mode == "f" ? "f" : "fast");
    const auto tool = Sent("10.0.0.2", "' switchover");
    ASSERT_EQ(tool.size(), 1u);
    // The environment file is sourced in the same command line, ahead of the tool.
    EXPECT_NE(tool[0].find(". ~/.zuvak_vyxdb_env; "), std::string::npos) << tool[0];
    EXPECT_NE(tool[0].find(want), std::string::npos) << tool[0];
    // The checkpoint is run on the old primary, not on the target.
    EXPECT_EQ(Sent("10.0.0.1", "checkpoint").size(), 1u);
    // The log carries over from one pass to the next, so a count of one after the second pass
    // shows that "f" added no warning.
    EXPECT_EQ(Logged("invalid mode flag \"immediate\", use 'fast' to perform").size(), 1u);
    EXPECT_EQ(
        StoredRoles("trio"),
        (std::map<std::string, std::string>{
            {"10.0.0.1", "standby"}, {"10.0.0.2", "primary"}, {"10.0.0.3", "cascade_standby"}}));
  }
}

// The roles changed on the hosts; a refresh that cannot read them fails the run instead of
// leaving a stale topology behind a success.
TEST_F(ManagerTest, SwitchoverFailsWhenTheStateCannotBeSaved) {
  auto& m = Make("replication");
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Standby", "Normal");
  Server("10.0.0.3", "Cascade Standby", "Normal");
  execs_.at("10.0.0.3")->On("' switchover", Out(""));
  // Replaces the standing status with one that cannot be parsed. The refresh after the switch runs
  // into it.
  execs_.at("10.0.0.3")->On("status >/dev/null", Out("garbled"));
  // A cascade standby would be refused as a target, so the host is recorded as a plain standby and
  // reports itself as one below.
  m.Cinfo->GetInstanceByIP("10.0.0.3")->DBServer->Role = "standby";
  // One readable answer, used up by the checks before the switch; without it the run would fail
  // before the tool is called.
  Server("10.0.0.3", "Standby", "Normal", true);
  const std::string err = ErrorOf(
      [&] { Switchover(m.Cinfo.get()).DoSwitch(ctx_, m.Cinfo->GetInstanceByIP("10.0.0.3"), ""); });
  EXPECT_NE(err.find("cannot determine db status: garbled"), std::string::npos) << err;
  EXPECT_EQ(Logged("refresh cluster state to metadata failed: ").size(), 1u);
  // The role in memory has already moved to the new primary even though the refresh failed, so
  // after this error memory and the stored topology may differ.
  EXPECT_EQ(m.Cinfo->GetInstanceByIP("10.0.0.3")->DBServer->Role, "primary");
}

TEST_F(ManagerTest, FailoverPromotesAStandbyOfAStoppedPrimary) {
  auto& m = Make("replication");
  Server("10.0.0.1", "", "Stopped");
  Server("10.0.0.2", "Primary", "Normal");
  Server("10.0.0.3", "Cascade Standby", "Normal");
  // Standby once, for the checks, and Primary from then on, as the host reports itself after the
  // promotion.
  Server("10.0.0.2", "Standby", "Normal", true);
  execs_.at("10.0.0.2")->On("' failover", Out("server promoted\n"));
  Failover(m.Cinfo.get()).DoFailover(ctx_, m.Cinfo->GetInstanceByIP("10.0.0.2"));
  const auto tool = Sent("10.0.0.2", "' failover");
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_NE(tool[0].find("gs_ctl' failover -w -D '/data/vyx/data'"), std::string::npos) << tool[0];
  // The old primary is down, so unlike a switchover no checkpoint is sent to it.
  EXPECT_TRUE(Sent("10.0.0.1", "checkpoint").empty());
  EXPECT_EQ(Logged("failover output:").size(), 1u);
  // The stopped old primary cannot report a role, yet it is saved as a standby, so the topology is
  // left with a single primary.
  EXPECT_EQ(
      StoredRoles("trio"),
      (std::map<std::string, std::string>{
          {"10.0.0.1", "standby"}, {"10.0.0.2", "primary"}, {"10.0.0.3", "cascade_standby"}}));
}

TEST_F(ManagerTest, ClusterManagerSwitchesOverByCmCtlAndRefusesFailover) {
  auto& m = Make("cm");
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Standby", "Normal");
  Server("10.0.0.3", "Standby", "Normal");
  EXPECT_EQ(ErrorOf([&] {
              Failover(m.Cinfo.get()).DoFailover(ctx_, m.Cinfo->GetInstanceByIP("10.0.0.2"));
            }),
            "failover not supported on cm-enabled cluster");
  // The refusal depends on the cluster manager being configured, so it comes before any host is
  // asked for its role.
  EXPECT_EQ(CountAll(execs_, " query"), 0u);
  Switchover(m.Cinfo.get()).DoSwitch(ctx_, m.Cinfo->GetInstanceByIP("10.0.0.2"), "fast");
  // On such a cluster the switch goes through cm_ctl on the target, which names the instance by -D
  // and -n; gs_ctl must not be called as well.
  const auto tool = Sent("10.0.0.2", "cm_ctl' switchover");
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_NE(tool[0].find("switchover -D "), std::string::npos) << tool[0];
  EXPECT_NE(tool[0].find(" -n "), std::string::npos) << tool[0];
  EXPECT_EQ(CountAll(execs_, "gs_ctl' switchover"), 0u);
}

// An empty source leaves the choice to Build, which then takes the primary.
BuildOption Building(std::vector<std::string> hosts, std::string from = "") {
  BuildOption opt;
  opt.Hosts = std::move(hosts);
  opt.BuildFrom = std::move(from);
  return opt;
}

TEST_F(ManagerTest, BuildRefusesBeforeRebuildingAnything) {
  struct Case {
    std::vector<std::array<std::string, 3>> servers;
    BuildOption opt;
    std::string want;
  };
  const std::array<std::string, 3> primary = {"10.0.0.1", "Primary", "Normal"};
  const std::array<std::string, 3> standby = {"10.0.0.2", "Standby", "Normal"};
  const std::array<std::string, 3> cascade = {"10.0.0.3", "Cascade Standby", "Need repair"};
  for (const Case& c : std::vector<Case>{
           {{primary, standby, cascade}, Building({}), "no db server specified to build"},
           {{primary, standby, cascade},
            Building({"10.0.0.1"}),
            "can't build the primary host[10.0.0.1]"},
           {{primary, {"10.0.0.2", "Primary", "Normal"}, cascade},
            Building({"10.0.0.3"}),
            "there are 2 primary instances in cluster, can't build"},
           {{{"10.0.0.1", "", "Stopped"}, standby, cascade},
            Building({"10.0.0.2"}),
            "not found normal primary instance, can't build"},
           {{primary, {"10.0.0.2", "", "Stopped"}, cascade},
            Building({"10.0.0.3"}),
            "datanode[10.0.0.2] is not running"},
       }) {
    execs_.clear();
    auto& m = Make("replication");
    for (const auto& [host, role, state] : c.servers) Server(host, role, state);
    // A second running primary is recorded as one.
    if (c.servers[1][1] == "Primary")
      m.Cinfo->GetInstanceByIP("10.0.0.2")->DBServer->Role = "primary";
    // Build writes into the option it is given, so it gets a copy of the constant case.
    BuildOption opt = c.opt;
    EXPECT_EQ(ErrorOf([&] { m.Build(ctx_, opt); }), c.want);
    // Counted over all hosts: no rebuild may have started anywhere when the refusal is raised.
    EXPECT_EQ(CountAll(execs_, " build -b"), 0u) << c.want;
  }
}

// The standby first, from the primary, then its stopped cascade standby, which was not named;
// the saved topology keeps the roles.
TEST_F(ManagerTest, BuildRebuildsAStandbyAndItsBrokenCascade) {
  auto& m = Make("replication");
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Standby", "Need repair");
  Server("10.0.0.3", "", "Stopped");
  // Only the standby is named; the stopped cascade standby joins the run by itself.
  BuildOption opt = Building({"10.0.0.2"});
  m.Build(ctx_, opt);
  // The chosen source is written back into the option.
  EXPECT_EQ(opt.BuildFrom, "10.0.0.1");
  // The order matters: the standby is rebuilt before its cascade standby. Both take their data
  // from the primary.
  EXPECT_EQ(Logged("build 10.0.0."),
            (std::vector<std::string>{"build 10.0.0.2 as role standby from 10.0.0.1",
                                      "build 10.0.0.3 as role cascade_standby from 10.0.0.1"}));
  const auto two = Sent("10.0.0.2", " build -b");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_NE(two[0].find("gs_ctl' -D '/data/vyx/data' build -b full -M standby"), std::string::npos)
      << two[0];
  // A full build from the primary needs no explicit connection, so -C must be absent.
  EXPECT_EQ(two[0].find("-C"), std::string::npos) << two[0];
  const auto three = Sent("10.0.0.3", " build -b");
  ASSERT_EQ(three.size(), 1u);
  EXPECT_NE(three[0].find("build -b full -M cascade_standby"), std::string::npos) << three[0];
  // The cascade standby is normally fed by another host than the primary, so using the primary as
  // its source is logged but does not stop the build.
  EXPECT_EQ(Logged("the build-from host 10.0.0.1 is not 10.0.0.3's upstream").size(), 1u);
  EXPECT_EQ(Logged("build successfully").size(), 1u);
  EXPECT_EQ(
      StoredRoles("trio"),
      (std::map<std::string, std::string>{
          {"10.0.0.1", "primary"}, {"10.0.0.2", "standby"}, {"10.0.0.3", "cascade_standby"}}));
}

TEST_F(ManagerTest, BuildFromAStandbyUsesItsConnection) {
  // Two standbys of the primary: one is rebuilt from the other.
  auto& m = Make("replication");
  auto three = m.Cinfo->GetInstanceByIP("10.0.0.3");
  // Turns the fixture's cascade standby into a second standby fed by the primary, in memory only,
  // so that it can serve as a source.
  three->DBServer->Role = "standby";
  three->DBServer->UpstreamHost = "10.0.0.1";
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Standby", "Need repair");
  Server("10.0.0.3", "Standby", "Normal");
  BuildOption opt = Building({"10.0.0.2"}, "10.0.0.3");
  m.Build(ctx_, opt);
  const auto sent = Sent("10.0.0.2", " build -b");
  ASSERT_EQ(sent.size(), 1u);
  // Building from a standby changes the build mode to standby_full and adds a connection string:
  // the local side is the host being rebuilt, the remote side is the source.
  EXPECT_NE(sent[0].find("build -b standby_full -M standby -C 'localhost=10.0.0.2 localport=27000 "
                         "remotehost=10.0.0.3 remoteport=27000'"),
            std::string::npos)
      << sent[0];

  // Building the source itself falls back to the primary.
  BuildOption self = Building({"10.0.0.3"}, "10.0.0.3");
  m.Build(ctx_, self);
  EXPECT_EQ(Logged("can not build db from itself, build from primary instead").size(), 1u);
  const auto again = Sent("10.0.0.3", " build -b");
  // The first build sent no build command to this host, as it was only the source, so the single
  // one found here belongs to the second run.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find("build -b full -M standby"), std::string::npos) << again[0];
  EXPECT_EQ(again[0].find("-C"), std::string::npos) << again[0];
}

// A stopped former primary rejoins as a standby of the one that runs.
TEST_F(ManagerTest, BuildRejoinsAFormerPrimaryAsStandby) {
  auto& m = Make("replication");
  m.Cinfo->GetInstanceByIP("10.0.0.2")->DBServer->Role = "primary";
  Server("10.0.0.1", "", "Stopped");
  Server("10.0.0.2", "Primary", "Normal");
  Server("10.0.0.3", "Cascade Standby", "Normal");
  BuildOption opt = Building({"10.0.0.1"});
  m.Build(ctx_, opt);
  const auto sent = Sent("10.0.0.1", " build -b");
  ASSERT_EQ(sent.size(), 1u);
  // The role sent is standby, although primary was on record for this host when the build began.
  EXPECT_NE(sent[0].find("build -b full -M standby"), std::string::npos) << sent[0];
  // The new role is saved too, so the stored topology ends with one primary.
  EXPECT_EQ(StoredRoles("trio").at("10.0.0.1"), "standby");
  EXPECT_EQ(StoredRoles("trio").at("10.0.0.2"), "primary");
}

TEST_F(ManagerTest, ClusterManagerBuildsByCmCtl) {
  auto& m = Make("cm");
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Standby", "Need repair");
  Server("10.0.0.3", "Standby", "Normal");
  BuildOption opt = Building({"10.0.0.2"});
  m.Build(ctx_, opt);
  const auto sent = Sent("10.0.0.2", "cm_ctl' build");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("build -D "), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(" -n "), std::string::npos) << sent[0];
  // cm_ctl gets only the instance here: no build mode, no connection string and, since the option
  // sets none, no timeout.
  EXPECT_EQ(sent[0].find(" -b "), std::string::npos) << sent[0];
  EXPECT_EQ(sent[0].find("-C"), std::string::npos) << sent[0];
  EXPECT_EQ(sent[0].find(" -t "), std::string::npos) << sent[0];
}

}  // namespace
}  // namespace zuvak::cluster
