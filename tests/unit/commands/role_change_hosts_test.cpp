// cluster promote and demote through the built program, on the running stand-in cluster (primary
// on host3 behind the jump host, standby on host1, cascade standby on host2) and a pseudo-terminal
// for the questions: the role changes with rows read on every instance after each; a refusal at
// the active-primary question while the cluster's lock keeps stop out and lets status run; and
// the one rollback after a failed parameter update, a failed save and a SIGINT. Each test leaves
// the cluster running in its layout.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "commands_testing.h"
#include "core/util.h"
#include "support/pty.h"
#include "support/standin_cluster.h"
#include "topology/codec.h"
#include "topology/metadata.h"

namespace zuvak::commands {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::Child;
using zuvak::testing::PtyPair;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

constexpr const char* kConfirm = "do you want to continue";
// Logged on every way out of a timed subcommand.
constexpr const char* kEnd = "time elapsed: ";
constexpr int kRunSeconds = 180;

class RoleChangeHosts : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    Run({"meta", "home"});
    config::Config cfg = config::ConfigFromYaml(cluster_.Topology("live", false));
    cfg.Tidy();
    fs::create_directories(metadata::ClusterPath("live"));
    metadata::SaveConfig(&cfg);
    topology_ = file::ReadContent(Topology());
  }

  std::string Topology() const { return metadata::ClusterPath("live", {"topology.yml"}); }
  std::string Addr(const std::string& role) const { return cluster_.Addr(role); }

  // zuvak on a terminal of its own, all three streams on it.
  std::unique_ptr<Child> Start(PtyPair& tty, std::vector<std::string> args) {
    args.insert(args.begin(), {"cluster", "-n", "live"});
    return std::make_unique<Child>(args, tty.slave(), tty.slave(), tty.slave(), true, home_);
  }
  // Runs to its end without a terminal; status and the output of both streams.
  std::pair<int, std::string> Finish(const std::vector<std::string>& args) {
    PtyPair tty;
    auto child = Start(tty, args);
    const int status = child->Wait(kRunSeconds);
    return {status, tty.Drain()};
  }
  // Reads until the run has ended and returns its status.
  int Done(PtyPair& tty, Child& child) {
    tty.ReadUntil(kEnd, 0, kRunSeconds * 1000);
    const int status = child.Wait(kRunSeconds);
    tty.Drain();
    return status;
  }
  void Answer(PtyPair& tty, const std::string& question, const std::string& answer) {
    const std::string out = tty.ReadUntil(question, 0, 60000);
    ASSERT_NE(out.find(question), std::string::npos) << out;
    tty.Type(answer + "\r");
  }

  // A command as the database user on the host that held `role` in the layout.
  std::string AsUser(const std::string& role, const std::string& cmd) {
    return StandinCluster::Exec(cluster_.HostName(role),
                                "su - " + cluster_["ZT_CLUSTER_USER"] + " -c " +
                                    util::ShellQuote(". ~/.zuvak_vyxdb_env; " + cmd));
  }
  // The role gs_ctl reports on each host, by the host's role in the layout.
  std::map<std::string, std::string> HostRoles() {
    std::map<std::string, std::string> out;
    for (const char* role : {"primary", "standby", "cascade"}) {
      out[role] = std::string(base::TrimSpace(AsUser(
          role, "gs_ctl query | sed -n 's/^[[:space:]]*local_role[[:space:]]*: //p' | head -1")));
    }
    return out;
  }
  // Role and upstream of each server as stored, by the host's role in the layout.
  std::map<std::string, std::string> StoredRoles() {
    std::map<std::string, std::string> out;
    for (const auto& s : metadata::GetClusterConfig("live").DBServers) {
      for (const char* role : {"primary", "standby", "cascade"}) {
        if (s->Host != Addr(role)) continue;
        out[role] = s->Role + (s->UpstreamHost == Addr("standby") ? "<standby" : "");
      }
    }
    return out;
  }
  // A row written on the primary reaches every other instance.
  void RowsReachEveryInstance(const std::string& value) {
    const std::string port = cluster_["ZT_CLUSTER_PORT"];
    auto sql = [&](const std::string& role, const std::string& stmt) {
      return std::string(base::TrimSpace(
          AsUser(role, "gsql -d postgres -p " + port + " -t -A -c " + util::ShellQuote(stmt))));
    };
    sql("primary", "create table if not exists zt_roles(v text); delete from zt_roles where v = '" +
                       value + "'; insert into zt_roles values ('" + value + "')");
    for (const char* role : {"standby", "cascade"}) {
      std::string got;
      for (int i = 0; i < 100 && got != value; ++i) {
        try {
          got = sql(role, "select v from zt_roles where v = '" + value + "'");
        } catch (const std::exception&) {
          got.clear();
        }
        if (got != value) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      EXPECT_EQ(got, value) << role;
    }
  }
  size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The layout's roles, on the hosts and in the stored topology.
  void ExpectLayout() {
    EXPECT_EQ(HostRoles(),
              (std::map<std::string, std::string>{
                  {"primary", "Primary"}, {"standby", "Standby"}, {"cascade", "Cascade Standby"}}));
    EXPECT_EQ(StoredRoles(),
              (std::map<std::string, std::string>{{"primary", "primary"},
                                                  {"standby", "standby"},
                                                  {"cascade", "cascade_standby<standby"}}));
  }
  // Brings the cluster back to its layout whatever a failed test left.
  void Relayout() {
    file::WriteFile(Topology(), topology_, 0600);
    if (StandinCluster::Run("up") != 0) ADD_FAILURE() << "standin-cluster up failed";
  }

  StandinCluster cluster_;
  std::string topology_;
};

// The cascade standby becomes a standby without upstream, then goes back under the standby; rows
// written on the primary reach every instance after each. In between, with two standbys, a
// promote waits at the active-primary question: the cluster's lock keeps stop out while status
// runs, and "no" changes nothing.
TEST_F(RoleChangeHosts, PromoteACascadeThenDemoteItUnderTheStandby) {
  Undo undo([&] { Relayout(); });
  {
    PtyPair tty;
    auto child = Start(tty, {"promote", "-H", Addr("cascade")});
    Answer(tty, kConfirm, "y");
    ASSERT_EQ(Done(tty, *child), 0) << tty.Output();
    EXPECT_EQ(
        Count(tty.Output(), "promote " + Addr("cascade") + "[cascade_standby->standby] successful"),
        1u)
        << tty.Output();
  }
  EXPECT_EQ(HostRoles()["cascade"], "Standby");
  EXPECT_EQ(StoredRoles()["cascade"], "standby");
  RowsReachEveryInstance("promoted");

  {
    PtyPair tty;
    auto child = Start(tty, {"promote", "-H", Addr("standby")});
    Answer(tty, kConfirm, "y");
    tty.ReadUntil("There is an active primary in cluster, are you sure promote the " +
                      Addr("standby") + " to primary",
                  0, 60000);
    const std::string lock = metadata::ClusterPath("live", {".pid.lock"});
    ASSERT_TRUE(fs::exists(lock)) << tty.Output();
    const std::string holder = file::ReadContent(lock);
    const auto [stop, stop_out] = Finish({"stop"});
    EXPECT_EQ(stop, 1);
    EXPECT_NE(stop_out.find("cluster locked by other process"), std::string::npos) << stop_out;
    EXPECT_EQ(file::ReadContent(lock), holder);
    const auto [status, status_out] = Finish({"status"});
    EXPECT_EQ(status, 0) << status_out;
    EXPECT_NE(status_out.find(Addr("cascade")), std::string::npos) << status_out;
    tty.Type("n\r");
    EXPECT_EQ(Done(tty, *child), 127) << tty.Output();
    EXPECT_NE(tty.Output().find("[ZUVAK-4038] abort operation by user"), std::string::npos)
        << tty.Output();
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(HostRoles()["standby"], "Standby");
    EXPECT_EQ(StoredRoles()["standby"], "standby");
  }

  {
    PtyPair tty;
    auto child = Start(tty, {"demote", "-H", Addr("cascade"), "--upstream", Addr("standby")});
    Answer(tty, kConfirm, "y");
    ASSERT_EQ(Done(tty, *child), 0) << tty.Output();
  }
  ExpectLayout();
  RowsReachEveryInstance("demoted");
}

// A parameter update that fails on another instance, a topology that cannot be saved, and a
// SIGINT during the update: the cascade standby runs in its old role again, the topology is the
// one loaded, and the roles went back once.
TEST_F(RoleChangeHosts, AFailedOrInterruptedPromoteRollsBackOnce) {
  Undo undo([&] { Relayout(); });
  const std::string fault = cluster_["ZT_CLUSTER_HOME"] + "/data/standin.fault";
  const std::string back = "restart db " + Addr("cascade") + " with role cascade_standby";
  for (const std::string scenario : {"parameters", "save", "signal"}) {
    SCOPED_TRACE(scenario);
    if (scenario == "parameters") AsUser("primary", "echo exit.guc_set=1 > " + fault);
    PtyPair tty;
    auto child = Start(tty, {"promote", "-H", Addr("cascade")});
    tty.ReadUntil(kConfirm, 0, 60000);
    // Loaded and checked by now: the save at the end of the restart is the first to fail.
    if (scenario == "save") file::WriteFile(Topology(), "global: [\n", 0600);
    tty.Type("y\r");
    if (scenario == "signal") {
      tty.ReadUntil("restart db " + Addr("cascade") + " with role standby", 0, 60000);
      child->Signal(SIGINT);
    }
    const int status = Done(tty, *child);
    const std::string out = tty.Output();
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(Count(out, back), 1u) << out;
    if (scenario == "parameters") {
      AsUser("primary", "rm -f " + fault);
      EXPECT_NE(out.find("update " + Addr("primary") + " db config: "), std::string::npos) << out;
    } else if (scenario == "save") {
      EXPECT_NE(out.find("save zuvak config: "), std::string::npos) << out;
      EXPECT_NE(out.find("save zuvak config failed: "), std::string::npos) << out;
      file::WriteFile(Topology(), topology_, 0600);
    } else {
      EXPECT_NE(out.find("received signal: interrupt"), std::string::npos) << out;
    }
    ExpectLayout();
  }
  RowsReachEveryInstance("rolled back");
}

}  // namespace
}  // namespace zuvak::commands
