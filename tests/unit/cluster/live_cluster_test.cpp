// The instance operations, state views, model queries and the status report against the running
// stand-in cluster on the test hosts (tests/harness/standin-cluster): a primary on host3 behind
// the jump host, a standby on host1 with its segment-B address as HA address, a cascade standby
// on host2. Each test leaves the cluster in that layout, so the next one finds it running.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/confirm.h"
#include "cluster/instance_ops.h"
#include "cluster/status.h"
#include "cluster_testing.h"
#include "core/dbversion.h"
#include "core/errx.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "support/standin_cluster.h"
#include "topology/metadata.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

class LiveCluster : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    ResetAuthForTest();
  }
  void TearDown() override {
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  ClusterInfo& Model(bool cm = false) {
    executor::ResetConnectionCacheForTest();
    cfgs_.push_back(
        std::make_unique<config::Config>(config::testing::Load(cluster_.Topology("live", cm))));
    metadata::ClusterTmpPath("live");
    models_.push_back(NewClusterInfo(ctx_, cfgs_.back().get()));
    return *models_.back();
  }
  static Instance& Of(ClusterInfo& m, const std::string& addr) {
    auto inst = m.GetInstanceByIP(addr);
    if (!inst) throw base::Error("no instance at " + addr);
    return *inst;
  }
  Instance& Primary(ClusterInfo& m) { return Of(m, cluster_.Addr("primary")); }
  Instance& Standby(ClusterInfo& m) { return Of(m, cluster_.Addr("standby")); }
  Instance& Cascade(ClusterInfo& m) { return Of(m, cluster_.Addr("cascade")); }
  // A command as root on the instance's host.
  std::string Root(const std::string& role, const std::string& cmd) {
    return StandinCluster::Exec(cluster_.HostName(role), cmd);
  }
  // The same as the database user, after its environment file.
  std::string AsUser(const std::string& role, const std::string& cmd) {
    return Root(role, "su - " + cluster_["ZT_CLUSTER_USER"] + " -c " +
                          util::ShellQuote(". ~/.zuvak_vyxdb_env; " + cmd));
  }
  // Waits until every instance runs Normal in the role it has in `m`.
  void WaitNormal(ClusterInfo& m) {
    for (int i = 0; i < 60; ++i) {
      std::atomic<bool> ok = true;
      m.DBParallelRun(ctx_, [&](const base::Context& c, Instance& inst) {
        const auto st = inst.DBState(c);
        if (st.State != "Normal" || st.Role != inst.DBServer->Role) ok = false;
      });
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    FAIL() << "the cluster did not come back Normal";
  }
  // The report with what changes between runs (pids, positions and how far a follower has
  // caught up, ports of clients, up-times)
  // replaced and blanks squeezed: the columns' widths follow the fleet's addresses (the goldens
  // of the layout itself run on scripted executors).
  static std::string Stable(std::string s) {
    RE2::GlobalReplace(&s, R"(\b[0-9A-F]+/[0-9A-F]+\b)", "L/L");
    RE2::GlobalReplace(&s, R"(((sender|receiver)_pid\s+: )\d+)", "\\1PID");
    RE2::GlobalReplace(&s, R"((sync_percent\s+: )\d+%)", "\\1N%");
    RE2::GlobalReplace(&s, R"((-->[0-9.]+:)\d+)", "\\1PORT");
    RE2::GlobalReplace(&s, R"(\d\d:\d\d:\d\d)", "UP:TI:ME");
    RE2::GlobalReplace(&s, R"( {2,})", " ");
    RE2::GlobalReplace(&s, R"((?m)^ | $)", "");
    RE2::GlobalReplace(&s, R"((?m)^[-+]+$)", "-+-");
    return s;
  }

  StandinCluster cluster_;
  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::vector<std::unique_ptr<ClusterInfo>> models_;
};

TEST_F(LiveCluster, ToolsAndHostFactsOfRunningInstances) {
  auto& m = Model();
  auto& p = Primary(m);
  for (const auto& inst : m.DBInsts()) EXPECT_EQ(inst->Status(ctx_), "running");
  EXPECT_TRUE(base::Contains(p.Query(ctx_), "Senders info:"));

  EXPECT_EQ(p.Gsql(ctx_, "select 1, 'a|b' where true"), (Rows{{"1", "a", "b"}}));
  EXPECT_TRUE(p.Gsql(ctx_, "select 1 where false").empty());
  EXPECT_EQ(p.GetPgSetting(ctx_, "port"), cluster_["ZT_CLUSTER_PORT"]);
  // A quote in the name stays in the literal: no other parameter's setting comes back.
  EXPECT_EQ(p.GetPgSetting(ctx_, "x' or name='port"), "");

  const std::string sql = (root_ / "greet.sql").string();
  std::ofstream(sql) << "select :'who' || '!';\n";
  ExecSQLFileConfig file{"", sql, false, {{"who", "it's me"}}};
  EXPECT_EQ(p.ExecSQLFile(ctx_, &file), (Rows{{"it's me!"}}));
  EXPECT_EQ(file.DBName, "postgres");
  EXPECT_EQ(AsUser("primary", "ls $PGHOST | grep -c greet.sql; true"), "0\n");
  {
    // A link planted beforehand under the name a copy in tmp_dir would take is not followed.
    Undo unplant([&] { AsUser("primary", "rm -f ~/zt-target $PGHOST/greet.sql"); });
    AsUser("primary", "echo keep > ~/zt-target && ln -s ~/zt-target $PGHOST/greet.sql");
    ExecSQLFileConfig again{"", sql, false, {{"who", "you"}}};
    EXPECT_EQ(p.ExecSQLFile(ctx_, &again), (Rows{{"you!"}}));
    EXPECT_EQ(AsUser("primary", "cat ~/zt-target"), "keep\n");
  }

  // A database whose name reads as connection settings is still only that database.
  const std::string odd = R"(a'b\c d=e host=nowhere)";
  p.Gsql(ctx_, "create database " + util::SQLQuoteIdent(odd));
  Undo drop([&] { p.Gsql(ctx_, "drop database " + util::SQLQuoteIdent(odd)); });
  EXPECT_EQ(p.GsqlWithDB(ctx_, odd, "", "", "select current_database()"), (Rows{{odd}}));
  ExecSQLFileConfig in_odd{odd, sql, false, {{"who", "there"}}};
  EXPECT_EQ(p.ExecSQLFile(ctx_, &in_odd), (Rows{{"there!"}}));

  p.GsGuc(ctx_, "set", "work_mem", "'6MB'");
  EXPECT_TRUE(base::Contains(AsUser("primary", "grep ^work_mem $PGDATA/postgresql.conf"), "6MB"));
  p.GsGucReload(ctx_, "work_mem", "7MB");
  EXPECT_EQ(p.GetPgSetting(ctx_, "work_mem"), "7168");
  EXPECT_TRUE(base::Contains(p.GsGuc(ctx_, "check", "work_mem", ""), "work_mem"));

  const int64_t pid = p.GetPID(ctx_);
  EXPECT_EQ(std::to_string(pid) + "\n", AsUser("primary", "head -1 $PGDATA/postmaster.pid"));
  // The same user's server of another installation is not this instance's.
  Instance elsewhere = p;
  elsewhere.DBServer = std::make_shared<config::DBServer>(*p.DBServer);
  elsewhere.DBServer->AppDir = "/opt/other/app";
  EXPECT_EQ(elsewhere.GetPID(ctx_), 0);

  const auto v = p.GetDBVersionCfg(ctx_);
  EXPECT_EQ(v.Version, "5.0.6");
  // No check_rpath.sh in the package: the library path is exported.
  const auto profiles = Standby(m).GetDBProfiles(ctx_);
  ASSERT_EQ(profiles.size(), 15u);
  EXPECT_TRUE(profiles.back().starts_with("export LD_LIBRARY_PATH="));
  EXPECT_EQ(profiles[4], "export PGPORT=" + cluster_["ZT_CLUSTER_PORT"]);

  // Host facts come once: a copy of the instance on a scripted executor asks nothing.
  auto& s = Standby(m);
  const int64_t kb = s.GetKBMemory(ctx_);
  EXPECT_GT(kb, 0);
  const auto disks = s.GetBlockDevices(ctx_);
  const std::string nic = s.GetNIC(ctx_);
  EXPECT_FALSE(nic.empty());
  EXPECT_FALSE(base::Contains(nic, "\n"));
  EXPECT_EQ(
      Root("standby", "ip -o addr | awk '$4 ~ /^" + cluster_.Addr("standby") + "\\// {print $2}'"),
      nic + "\n");
  Instance cached = s;
  auto fake = std::make_shared<FakeExecutor>(s.DBServer->Host, s.DBServer->User);
  cached.ExecMixin = testing::FakeMixin(fake, nullptr, "live");
  EXPECT_EQ(cached.GetKBMemory(ctx_), kb);
  EXPECT_EQ(cached.GetBlockDevices(ctx_), disks);
  EXPECT_EQ(cached.GetNIC(ctx_), nic);
  EXPECT_TRUE(fake->Commands().empty());
}

TEST_F(LiveCluster, StatesFollowersAndTheNormalReport) {
  auto& m = Model();
  const std::string standby_ha = cluster_["ZT_CLUSTER_STANDBY_HA"];
  const auto p = Primary(m).DBState(ctx_);
  EXPECT_TRUE(p.IsRunning);
  EXPECT_EQ(p.Role, "primary");
  EXPECT_EQ(p.State, "Normal");
  EXPECT_EQ(Standby(m).DBState(ctx_).Role, "standby");
  const auto c = Cascade(m).DBState(ctx_);
  EXPECT_EQ(c.Role, "cascade_standby");
  EXPECT_EQ(c.Upstream, cluster_.Addr("standby"));

  {
    // An operator's protect_standby line, with blanks and a comment, makes the standby a
    // protected one; a commented-out line does not.
    Undo undo([&] { AsUser("standby", "sed -i '/protect_standby/d' $PGDATA/postgresql.conf"); });
    AsUser("standby", "echo '#protect_standby = on' >> $PGDATA/postgresql.conf");
    EXPECT_EQ(Standby(m).DBState(ctx_).Role, "standby");
    AsUser("standby", "echo 'protect_standby  =   on   # kept' >> $PGDATA/postgresql.conf");
    EXPECT_EQ(Standby(m).DBState(ctx_).Role, "protect_standby");
  }

  const auto pf = Primary(m).Followers(ctx_);
  ASSERT_EQ(pf.size(), 1u);
  EXPECT_EQ(pf[0].Host, standby_ha);
  EXPECT_EQ(pf[0].Role, "standby");
  EXPECT_EQ(pf[0].SyncState, "Async");
  const auto sf = Standby(m).Followers(ctx_);
  ASSERT_EQ(sf.size(), 1u);
  EXPECT_EQ(sf[0].Host, cluster_.Addr("cascade"));
  EXPECT_EQ(sf[0].Role, "cascade:standby");
  EXPECT_TRUE(Cascade(m).Followers(ctx_).empty());
  EXPECT_EQ(Primary(m).GetStandbyMap(ctx_),
            (std::map<std::string, std::string>{{standby_ha, "Async"}}));
  EXPECT_EQ(ErrorOf([&] { Standby(m).GetStandbyMap(ctx_); }),
            "only query standby list from primary");
  // The asynchronous follower is the build source; a running preferred host is taken as it is.
  EXPECT_EQ(SelectBuildFrom(ctx_, m, ""), standby_ha);
  EXPECT_EQ(SelectBuildFrom(ctx_, m, cluster_.Addr("cascade")), cluster_.Addr("cascade"));

  StatusOption detail;
  detail.Detail = true;
  const auto st = QueryClusterState(ctx_, m, {}, &detail);
  EXPECT_EQ(st.ClusterState, "Normal");
  std::ostringstream out;
  st.Print(out, false);
  const std::string P = cluster_.Addr("primary"), S = cluster_.Addr("standby"),
                    C = cluster_.Addr("cascade"), port = cluster_["ZT_CLUSTER_PORT"],
                    user = cluster_["ZT_CLUSTER_USER"], home = cluster_["ZT_CLUSTER_HOME"];
  const int ha_port = std::stoi(port) + 1;
  std::string want =
      "[ Cluster State ]\n"
      "cluster_name : live\n"
      "cluster_state : Normal\n"
      "database_version : VyxDB-5.0.6 (build " +
      Primary(m).GetDBVersionCfg(ctx_).CommitID +
      ")\n"
      "\n[ Datanode State ]\n"
      "cluster_name | id | ip | port | user | nodename | db_role | state | uptime | upstream\n"
      "-+-\n"
      "live | 6001 | " +
      P + " | " + port + " | " + user +
      " | dn_6001 | primary | Normal | UP:TI:ME | -\n"
      "| 6002 | " +
      S + " | " + port + " | " + user +
      " | dn_6002 | standby | Normal | UP:TI:ME | -\n"
      "| | " +
      standby_ha +
      " | | | | | | |\n"
      "| 6003 | " +
      C + " | " + port + " | " + user + " | dn_6003 | cascade_standby | Normal | UP:TI:ME | " + S +
      "\n"
      "\n[ DataNode Detail ]\n";
  auto pairs = [](const std::vector<std::pair<std::string, std::string>>& kvs) {
    std::string out;
    for (const auto& [k, v] : kvs) out += k + " : " + v + "\n";
    return out + "\n";
  };
  auto positions = [](const std::string& first, const std::string& last) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto* side : {"sender", "receiver"}) {
      for (const auto* what : {"sent", "write", "flush", "replay"}) {
        std::string key = std::string(side) + "_" + what + "_location";
        if (std::string(side) == "receiver" && std::string(what) == "sent")
          key = "receiver_received_location";
        out.push_back({key, "L/L"});
      }
    }
    out.insert(out.begin(), {{"sender_pid", "PID"},
                             {"local_role", first},
                             {"peer_role", last},
                             {"peer_state", "Normal"}});
    return out;
  };
  auto sender = [&](const std::string& local, const std::string& peer, const std::string& from,
                    const std::string& to) {
    auto kvs = positions(local, peer);
    kvs.insert(kvs.begin() + 4, {"state", "Streaming"});
    kvs.insert(kvs.end(),
               {{"sync_percent", "N%"},
                {"sync_state", "Async"},
                {"sync_priority", "0"},
                {"sync_most_available", "On"},
                {"channel", from + ":" + std::to_string(ha_port) + "-->" + to + ":PORT"}});
    return pairs(kvs);
  };
  auto receiver = [&](const std::string& local, const std::string& peer, const std::string& me,
                      const std::string& from) {
    auto kvs = positions(local, peer);
    kvs[0].first = "receiver_pid";
    kvs.insert(kvs.begin() + 4, {"state", "Normal"});
    kvs.insert(kvs.end(),
               {{"sync_percent", "N%"},
                {"channel", me + ":" + port + "<--" + from + ":" + std::to_string(ha_port)}});
    return pairs(kvs);
  };
  auto head = [&](const std::string& addr, int id, const std::string& role) {
    return "--------------- " + addr + ":" + port + "(dn_" + std::to_string(id) +
           ") ---------------\nrole : " + role + "\ndata_dir : " + home + "/data\naz_name : AZ1\n";
  };
  want += head(P, 6001, "primary") + "\n[Senders Info]:\n\n" +
          sender("Primary", "Standby", P, standby_ha);
  want += head(S, 6002, "standby") + "\n[Senders Info]:\n\n" +
          sender("Standby", "Cascade Standby", standby_ha, C) + "\n[Receiver Info]:\n\n" +
          receiver("Standby", "Primary", standby_ha, P);
  want += head(C, 6003, "cascade_standby") + "\n[Receiver Info]:\n\n" +
          receiver("Cascade Standby", "Standby", C, S);
  EXPECT_EQ(Stable(out.str()), want);
  // Keys of the detail are padded to 30 characters.
  EXPECT_TRUE(base::Contains(out.str(), "\nsync_state                     : Async\n"));
}

TEST_F(LiveCluster, StopStartAndTheDegradedAndStoppedStates) {
  auto& m = Model();
  auto& c = Cascade(m);
  EXPECT_TRUE(base::Contains(ErrorOf([&] { c.Start(ctx_, "Primary"); }), "[ZUVAK-4007]"));
  // "smart" becomes "immediate"; a stopped server stops again without an error.
  c.Stop(ctx_, "smart");
  EXPECT_TRUE(base::Contains(Logged(), "stop -m immediate"));
  EXPECT_FALSE(base::Contains(Logged(), "stop -m smart"));
  EXPECT_NO_THROW(c.Stop(ctx_, "fast"));
  EXPECT_EQ(c.Status(ctx_), "stopped");
  const auto stopped = c.DBState(ctx_);
  EXPECT_FALSE(stopped.IsRunning);
  EXPECT_EQ(stopped.State, "Stopped");
  EXPECT_EQ(stopped.Upstream, cluster_.Addr("standby"));

  auto st = ClusterState(ctx_, m);
  EXPECT_EQ(st.ClusterState, "Degraded");
  std::ostringstream out;
  st.Print(out, false);
  EXPECT_TRUE(base::Contains(out.str(), "| cascade_standby(previous) | Stopped | -        |"))
      << out.str();
  // The version is stored with the first query: a new model reads it from the metadata home.
  EXPECT_EQ(metadata::GetDBVersion("live").Version, "5.0.6");

  c.Start(ctx_, "cascade_standby");
  Standby(m).Restart(ctx_);
  WaitNormal(m);

  for (auto* inst : {&Cascade(m), &Standby(m), &Primary(m)}) inst->Stop(ctx_, "fast");
  EXPECT_EQ(ClusterState(ctx_, m).ClusterState, "Stopped");
  Primary(m).Start(ctx_, "primary");
  EXPECT_EQ(ClusterState(ctx_, m).ClusterState, "Degraded");
  Standby(m).Start(ctx_, "standby");
  Cascade(m).Start(ctx_, "cascade_standby");
  WaitNormal(m);
  EXPECT_EQ(ClusterState(ctx_, m).ClusterState, "Normal");
}

TEST_F(LiveCluster, SwitchoverFailoverAndBuild) {
  auto& m = Model();
  auto& p = Primary(m);
  auto& s = Standby(m);
  // Switchover runs on the standby's host; the status takes the new roles into the topology.
  s.Switchover(ctx_);
  EXPECT_EQ(s.DBState(ctx_).Role, "primary");
  EXPECT_EQ(p.DBState(ctx_).Role, "standby");
  ClusterState(ctx_, m);
  EXPECT_EQ(metadata::GetClusterConfig("live").GetDBServerByIP(s.DBServer->Host)->Role, "primary");
  EXPECT_EQ(p.DBServer->Role, "standby");
  WaitNormal(m);
  p.Switchover(ctx_);
  m.RefreshDBStates(ctx_);
  EXPECT_EQ(p.DBServer->Role, "primary");
  WaitNormal(m);

  // Failover: the primary stops, the standby takes over, the old primary is built from it.
  p.Stop(ctx_, "fast");
  s.Failover(ctx_);
  EXPECT_EQ(s.DBState(ctx_).Role, "primary");
  unsetenv(consts::kEnvEnableTimeoutWhenBuildDB);
  p.Build(ctx_, "", "standby");
  EXPECT_TRUE(base::Contains(Logged(), "building database without timeout default"));
  m.RefreshDBStates(ctx_);
  EXPECT_EQ(p.DBServer->Role, "standby");
  EXPECT_EQ(s.DBServer->Role, "primary");
  WaitNormal(m);
  p.Switchover(ctx_);
  m.RefreshDBStates(ctx_);
  EXPECT_EQ(p.DBServer->Role, "primary");
  EXPECT_EQ(s.DBServer->Role, "standby");
  WaitNormal(m);
}

TEST_F(LiveCluster, FaultsDisconnectsAndAChangedPort) {
  const std::string fault = cluster_["ZT_CLUSTER_HOME"] + "/data/standin.fault";
  const std::string C = cluster_.Addr("cascade");
  {
    Undo undo([&] {
      Root("cascade", "rm -f " + fault);
      Root("standby", "rm -f " + fault);
    });
    auto& m = Model();
    Root("cascade", "printf 'state=Need repair\\ndetail=xlog lost\\n' > " + fault);
    auto st = ClusterState(ctx_, m);
    EXPECT_EQ(st.ClusterState, "Degraded");
    std::ostringstream out;
    st.Print(out, false);
    EXPECT_TRUE(base::Contains(out.str(), "| cascade_standby | Need repair(xlog lost) |"))
        << out.str();
    Root("cascade", "rm -f " + fault);
    // A second primary, as the fault switch forces it on the standby.
    Root("standby", "printf 'role=primary\\n' > " + fault);
    EXPECT_EQ(ClusterState(ctx_, m).ClusterState, "MultiPrimary");
  }

  {
    // The running server's pid file names another port: taken over, warned and saved.
    Undo undo([&] {
      AsUser("cascade",
             "sed -i '4s/.*/" + cluster_["ZT_CLUSTER_PORT"] + "/' $PGDATA/postmaster.pid");
    });
    AsUser("cascade", "sed -i '4s/.*/27510/' $PGDATA/postmaster.pid");
    auto& m = Model();
    const auto st = ClusterState(ctx_, m);
    EXPECT_EQ(st.DNStates[2].Port, 27510);
    EXPECT_TRUE(base::Contains(Logged(), "the node " + C + "'s port have been changed, " +
                                             cluster_["ZT_CLUSTER_PORT"] + " -> 27510"));
    const auto saved = metadata::GetClusterConfig("live").GetDBServerByIP(C);
    EXPECT_EQ(saved->DBPort, 27510);
    EXPECT_EQ(saved->HAPort, 27511);
  }

  // The cascade standby's host stops its sshd before the model connects.
  Undo undo([&] { Root("cascade", "systemctl start ssh"); });
  Root("cascade", "systemctl stop ssh");
  auto& m = Model();
  const auto st = ClusterState(ctx_, m);
  EXPECT_EQ(st.ClusterState, "Normal");
  ASSERT_EQ(st.DNStates.size(), 3u);
  EXPECT_EQ(st.DNStates[2].State, "SSH Disconnect");
  EXPECT_EQ(st.DNStates[2].Role, "cascade_standby");
  std::ostringstream out;
  st.Print(out, false);
  EXPECT_TRUE(base::Contains(out.str(), "| cascade_standby(previous) | SSH Disconnect | -"))
      << out.str();
  // A refresh reads the others and fails for the unreachable one.
  Primary(m).DBServer->Role = "standby";
  Standby(m).DBServer->Role = "primary";
  const std::string err = ErrorOf([&] { m.RefreshDBStates(ctx_); });
  EXPECT_TRUE(base::Contains(err, C + ": ")) << err;
  EXPECT_EQ(Primary(m).DBServer->Role, "primary");
  EXPECT_EQ(Standby(m).DBServer->Role, "standby");
}

// The cascade standby's host loses its sshd, sessions and all, after the model connected: the
// cached connection is found broken, the new dial is refused, and only that row says so.
TEST_F(LiveCluster, AnSshdThatDiesAfterTheModelConnected) {
  auto& m = Model();
  ASSERT_EQ(ClusterState(ctx_, m).ClusterState, "Normal");
  Undo undo([&] { Root("cascade", "systemctl start ssh"); });
  Root("cascade", "systemctl stop ssh && pkill -KILL -x sshd; true");
  const auto st = ClusterState(ctx_, m);
  ASSERT_EQ(st.DNStates.size(), 3u);
  for (const auto& row : st.DNStates) {
    EXPECT_EQ(row.State, row.IP == cluster_.Addr("cascade") ? "SSH Disconnect" : "Normal")
        << row.IP;
  }
  EXPECT_EQ(st.ClusterState, "Normal");
}

TEST_F(LiveCluster, ReachabilityFromTheHosts) {
  const std::string P = cluster_.Addr("primary"), C = cluster_.Addr("cascade");
  {
    // host1 routes between the segments, so every host reaches every other.
    auto& m = Model(true);
    m.PingCheck(ctx_);
    // An address of segment B that no host holds, as the cascade's CM HA address, is what the
    // primary fails to reach; the cascade still reaches the primary's.
    const std::string b = cluster_.Hosts()["ZT_HOST1_ADDR_B"];
    const std::string nobody = b.substr(0, b.rfind('.')) + ".99";
    for (const auto& ln : m.LogicNodes()) {
      auto& ha = ln->CMInst->CMServer->HAIPs;
      ha.clear();
      if (ln->Host == P) ha = {P};
      if (ln->Host == C) ha = {nobody};
    }
    const std::string err = ErrorOf([&] { m.PingCheck(ctx_); });
    EXPECT_TRUE(base::Contains(err, "ping check " + P + "->" + nobody + " failed")) << err;
    EXPECT_FALSE(base::Contains(err, "ping check " + C)) << err;
  }

  auto& m = Model();
  m.CheckHostAndHAIPsInNode(ctx_);
  // Proper prefixes of host1's two addresses are not its addresses.
  auto& s = Standby(m);
  const std::string a = cluster_.Addr("standby"), b = cluster_["ZT_CLUSTER_STANDBY_HA"];
  s.DBServer->HAIPs = {a.substr(0, a.size() - 1), b.substr(0, b.size() - 1)};
  EXPECT_TRUE(base::Contains(ErrorOf([&] { m.CheckHostAndHAIPsInNode(ctx_); }),
                             "and host are not on the same node"));
}

TEST_F(LiveCluster, CMRowsAndServiceAddresses) {
  ASSERT_EQ(StandinCluster::Run("cm"), 0);
  auto& m = Model(true);
  const std::string P = cluster_.Addr("primary");
  const auto st = ClusterState(ctx_, m);
  EXPECT_EQ(st.ClusterState, "Normal");
  ASSERT_EQ(st.CMStates.size(), 3u);
  EXPECT_EQ(st.CMStates[0].IP, P);
  EXPECT_EQ(st.CMStates[0].HostName, cluster_.HostName("primary"));
  EXPECT_EQ(st.CMStates[0].Role, "Primary");
  EXPECT_EQ(st.CMStates[0].Port, std::stoi(cluster_["ZT_CLUSTER_CM_PORT"]));
  ASSERT_EQ(st.ResourceStates.size(), 3u);
  EXPECT_EQ(st.ResourceStates[0].ResName, "dms_res");
  EXPECT_EQ(st.ResourceStates[0].Port, 0);  // no shared storage
  // Of the two float addresses in the resources file only the primary's own is up.
  EXPECT_EQ(st.VIP, P);
  std::ostringstream out;
  st.Print(out, false);
  const std::string report = out.str();
  EXPECT_TRUE(base::Contains(report, "active_vip                     : " + P + "\n")) << report;
  EXPECT_TRUE(base::Contains(report, "\n[  CMServer State   ]\n  id |")) << report;
  EXPECT_TRUE(base::Contains(report, "\n[ Defined Resource State ]\n  res_name |")) << report;
  // A query filtered by host has no CM part and no address.
  StatusOption by_host;
  by_host.Host = P;
  const auto one = QueryClusterState(ctx_, m, {m.GetInstanceByIP(P)}, &by_host);
  EXPECT_TRUE(one.HideClusterState);
  EXPECT_TRUE(one.CMStates.empty() && one.ResourceStates.empty() && one.VIP.empty());

  // The HA component's process names its configuration: the zone of the primary's host has the
  // primary's address as service address.
  const std::string home = cluster_["ZT_CLUSTER_HOME"];
  Undo undo([&] { Root("primary", "pkill -f '^" + home + "/vyxha/vyxha -c'; true"); });
  AsUser("primary", "mkdir -p ~/vyxha && printf '[" + cluster_.HostName("primary") + "]\\nip=" + P +
                        "\\n[az1]\\nhosts=" + cluster_.HostName("primary") + ",host9\\nvip=" + P +
                        "\\n' > ~/vyxha/node.conf && (exec -a '" + home + "/vyxha/vyxha -c " +
                        home + "/vyxha/node.conf' sleep 300 >/dev/null 2>&1 &)");
  EXPECT_EQ(QueryHAActiveVIP(ctx_, m), P);
  m.Global->EnableCM = false;
  std::ofstream(metadata::GetVyxHAMetaPath("live")) << "installed\n";
  const auto ha = ClusterState(ctx_, m);
  EXPECT_EQ(ha.VIP, P);
  EXPECT_TRUE(ha.CMStates.empty());
  std::ostringstream ha_out;
  ha.Print(ha_out, false);
  EXPECT_TRUE(base::Contains(ha_out.str(), "vyxha_installed                : yes\n"));
}

}  // namespace
}  // namespace zuvak::clusterinfo
