// The cluster manager on scripted executors: start and stop order, the lines sent to gs_ctl and
// cm_ctl, the state checks before a start, and the collected stop failures.
#include "ops/manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/file.h"
#include "core/logger.h"
#include "support/error_text.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::cluster {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

class ManagerTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    log_ = (root_ / "test.log").string();
    logger::HookFileLogger(log_, "debug", "text");
  }
  void TearDown() override {
    logger::ResetForTest();
    ClusterTest::TearDown();
  }

  Manager& Make(const std::string& fixture) {
    cfg_ = std::make_unique<config::Config>(
        config::InitFromYaml(config::testing::FixturePath(fixture + ".yml"), false));
    metadata::ClusterTmpPath(cfg_->Global->ClusterName);
    m_ = NewManager(ctx_, cfg_.get(), {clusterinfo::WithSaveConfig(false)});
    m_->SetOut(&out_);
    clusterinfo::testing::BindFakeExecutors(*m_->Cinfo, execs_, [](auto&, FakeExecutor& exec) {
      exec.On("version.cfg", Out("VyxDB-5.0.6\n92.920\nabc"));
    });
    return *m_;
  }
  // The host's server as gs_ctl reports it from now on; a stopped one answers no query.
  void Server(const std::string& host, const std::string& role, const std::string& state,
              bool once = false) {
    auto& e = *execs_.at(host);
    const FakeExecutor::Reply status = Out(state == "Stopped" ? "3" : "0");
    const FakeExecutor::Reply query =
        Out(" HA state:\n\tlocal_role : " + role + "\n\tdb_state : " + state + "\n");
    if (once) {
      e.Once("status >/dev/null", status);
      if (state != "Stopped") e.Once(" query", query);
    } else {
      e.On("status >/dev/null", status);
      e.On(" query", query);
    }
  }
  // Commands of `host` containing `fragment`.
  std::vector<std::string> Sent(const std::string& host, const std::string& fragment) {
    std::vector<std::string> got;
    for (const auto& c : execs_.at(host)->Commands()) {
      if (c.find(fragment) != std::string::npos) got.push_back(c);
    }
    return got;
  }
  // Logged lines containing `fragment`, in order.
  std::vector<std::string> Logged(const std::string& fragment) {
    std::vector<std::string> got;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find(fragment);
      if (at != std::string::npos) got.push_back(line.substr(at));
    }
    return got;
  }

  std::string log_;
  std::ostringstream out_;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<Manager> m_;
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
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Standby", "Normal");
  Server("10.0.0.3", "Cascade Standby", "Normal");
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    Server(host, "", "Stopped", true);
  }
  StartOption opt;
  m.Start(ctx_, opt);
  EXPECT_EQ(opt.Timeout, consts::CmdExecuteTimeout);
  EXPECT_EQ(Logged("start db ["),
            (std::vector<std::string>{
                "start db [10.0.0.1:27000] ...", "start db [10.0.0.1:27000] successfully",
                "start db [10.0.0.2:27000] ...", "start db [10.0.0.2:27000] successfully",
                "start db [10.0.0.3:27000] ...", "start db [10.0.0.3:27000] successfully"}));
  ASSERT_EQ(Sent("10.0.0.3", "gs_ctl").size(), 4u) << base::Join(Sent("10.0.0.3", ""), "\n");
  const auto start = Sent("10.0.0.3", " start -M");
  ASSERT_EQ(start.size(), 1u);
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
  Server("10.0.0.1", "Primary", "Normal");
  Server("10.0.0.2", "Primary", "Normal");
  Server("10.0.0.3", "Cascade Standby", "Normal");
  StartOption opt;
  EXPECT_EQ(ErrorOf([&] { m.Start(ctx_, opt); }),
            "cluster current status is MultiPrimary, please stop first");

  // The second recorded primary is stopped while the first runs Normal: it starts as standby,
  // with the security mode and the extra arguments after its role.
  Server("10.0.0.2", "Standby", "Stopped");
  m.Cinfo->GetInstanceByIP("10.0.0.2")->DBServer->Role = "primary";
  StartOption two;
  two.WithSecurityMode = true;
  two.Opts = {"-x"};
  const auto insts = m.Cinfo->DBInsts();
  EXPECT_TRUE(m.ValidateBeforeStart(ctx_, insts));
  EXPECT_EQ(m.Cinfo->GetInstanceByIP("10.0.0.2")->DBServer->Role, "standby");
  EXPECT_EQ(m.Cinfo->GetInstanceByIP("10.0.0.1")->DBServer->Role, "primary");
  m.StartInstances(ctx_, {m.Cinfo->GetInstanceByIP("10.0.0.2")}, two);
  const auto start = Sent("10.0.0.2", " start -M");
  ASSERT_EQ(start.size(), 1u);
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
  execs_.at("10.0.0.2")->On("vyxha -c", Out("1"));
  StopOption opt;
  EXPECT_EQ(ErrorOf([&] { m.Stop(ctx_, opt); }), "Failed to stop these instances: [10.0.0.2]");
  EXPECT_EQ(opt.Mode, "fast");
  EXPECT_EQ(Logged("db [10.0.0.3:27000] is already stopped, skip").size(), 1u);
  EXPECT_TRUE(Sent("10.0.0.3", " stop -m").empty());
  EXPECT_TRUE(Sent("10.0.0.2", " stop -m").empty());
  EXPECT_EQ(Sent("10.0.0.2", "ps -U 'vyx' -o pid,cmd -h | grep -E 'vyxha -c'").size(), 1u);
  ASSERT_EQ(Sent("10.0.0.1", " stop -m fast").size(), 1u);
  EXPECT_EQ(Logged("stop db [10.0.0.2:27000] failed:").size(), 1u);

  // Restart: a failed stop starts nothing.
  RestartOption restart{std::make_shared<StartOption>()};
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
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    for (const auto& c : Sent(host, "cm_ctl' start")) cm.push_back(c);
  }
  ASSERT_EQ(cm.size(), 1u);
  EXPECT_NE(cm[0].find("/bin/cm_ctl' start -t 600"), std::string::npos) << cm[0];
  EXPECT_EQ(Sent(m.Cinfo->GetPrimary()->DBServer->Host, "cm_ctl' start").size(), 1u);

  StopOption stop;
  stop.Host = "10.0.0.2";
  m.Stop(ctx_, stop);
  const auto one = Sent("10.0.0.2", "cm_ctl' stop");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0].find("stop -D "), std::string::npos) << one[0];
  EXPECT_NE(one[0].find(" -n "), std::string::npos) << one[0];
}

}  // namespace
}  // namespace zuvak::cluster
