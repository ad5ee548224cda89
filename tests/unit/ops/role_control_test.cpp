// Promote and demote on scripted executors: the refusals before any change, the gs_ctl and gs_guc
// lines of a role change, the topology saved, cascades following a demoted standby, and the one
// rollback after a failed parameter update, a failed save or an exit signal.
#include "ops/role_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/logger.h"
#include "core/signals.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"
#include "unit/ops/ops_testing.h"

namespace zuvak::cluster {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::BlockingExecutor;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using zuvak::testing::ScopedPrompter;
using zuvak::testing::ScriptedPrompter;

// A primary, a standby feeding a cascade standby, and a second standby.
constexpr const char* kQuad =
    "global:\n"
    "  cluster_name: quad\n"
    "  user: vyx\n"
    "  base_dir: /data/vyx\n"
    "  db_port: 27000\n"
    "  ssh_option:\n"
    "    user: root\n"
    "    password: secret\n"
    "db_servers:\n"
    "  - host: 10.0.0.1\n"
    "    role: primary\n"
    "  - host: 10.0.0.2\n"
    "    role: standby\n"
    "  - host: 10.0.0.3\n"
    "    role: cascade_standby\n"
    "    upstream_host: 10.0.0.2\n"
    "  - host: 10.0.0.4\n"
    "    role: standby\n";

class RoleControlTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  void TearDown() override {
    signal::ResetForTest();
    LoggedClusterTest::TearDown();
  }

  // The controller of a fixture file or of topology text; both models on the same executors.
  RoleControl& Make(const std::string& fixture_or_text,
                    std::shared_ptr<FakeExecutor> special = nullptr) {
    cfg_ = std::make_unique<config::Config>(
        fixture_or_text.find('\n') == std::string::npos
            ? config::InitFromYaml(config::testing::FixturePath(fixture_or_text + ".yml"), false)
            : config::testing::Load(fixture_or_text));
    metadata::ClusterTmpPath(cfg_->Global->ClusterName);
    rc_ = NewRoleControl(ctx_, cfg_.get());
    execs_.clear();
    for (const auto& ln : rc_->Origin().LogicNodes()) {
      auto exec = special && special->Host() == ln->Host
                      ? special
                      : std::make_shared<FakeExecutor>(ln->Host, ln->User);
      execs_[ln->Host] = exec;
      auto mixin = clusterinfo::testing::FakeMixin(exec, nullptr, cfg_->Global->ClusterName);
      ln->ExecMixin = mixin;
      ln->BindExecToInstance();
      auto copy = rc_->Working().GetLN(ln->Host, ln->User);
      copy->ExecMixin = mixin;
      copy->BindExecToInstance();
    }
    return *rc_;
  }
  // The host's server as gs_ctl reports it.
  void Server(const std::string& host, const std::string& role, bool running = true) {
    auto& e = *execs_.at(host);
    e.On("status >/dev/null", Out(running ? "0" : "3"));
    if (running)
      e.On(" query", Out(" HA state:\n\tlocal_role : " + role + "\n\tdb_state : Normal\n"));
  }
  void AllRunning() {
    Server("10.0.0.1", "Primary");
    Server("10.0.0.2", "Standby");
    Server("10.0.0.3", "Cascade Standby");
    if (execs_.contains("10.0.0.4")) Server("10.0.0.4", "Standby");
  }
  std::vector<std::string> Sent(const std::string& host, const std::string& fragment) {
    return testing::CommandsWith(*execs_.at(host), fragment);
  }
  size_t SentAll(const std::string& fragment) {
    size_t n = 0;
    for (const auto& [host, e] : execs_) n += Sent(host, fragment).size();
    return n;
  }
  std::vector<std::string> Logged(const std::string& fragment) {
    return testing::LinesWith(log_, fragment);
  }
  // Role and upstream host by host, as stored.
  std::map<std::string, std::string> Stored(const std::string& cluster) {
    std::map<std::string, std::string> out;
    for (const auto& s : metadata::GetClusterConfig(cluster).DBServers) {
      out[s->Host] = s->Role + (s->UpstreamHost.empty() ? "" : "<" + s->UpstreamHost);
    }
    return out;
  }
  std::shared_ptr<ScriptedPrompter> Answers(std::vector<bool> yes) {
    auto p = std::make_shared<ScriptedPrompter>();
    for (bool y : yes) p->Confirm(y);
    return p;
  }

  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<RoleControl> rc_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

const std::map<std::string, std::string> kTrio = {
    {"10.0.0.1", "primary"}, {"10.0.0.2", "standby"}, {"10.0.0.3", "cascade_standby<10.0.0.2"}};

// Every refusal comes before any question and any change on a host.
TEST_F(RoleControlTest, RefusalsComeBeforeAnyChange) {
  struct Case {
    std::string topology;
    bool promote;
    std::string host;
    int64_t id;
    std::string upstream;
    std::string want;
    std::string stopped = "";
  };
  for (const Case& c : std::vector<Case>{
           {"cm", true, "10.0.0.2", 0, "", "not support cm cluster"},
           {"cm", false, "10.0.0.2", 0, "", "not support with cm cluster"},
           {"single", true, "", 1, "", "not support with single node"},
           {"single", false, "", 1, "", "not support with single node"},
           {"replication", true, "10.0.0.1", 0, "", "can't promote the primary"},
           {"replication", true, "", 9, "", "[ZUVAK-50108] not found db server id 9 in cluster"},
           {"replication", true, "10.9.9.9", 0, "",
            "[ZUVAK-50106] not found host 10.9.9.9 in cluster"},
           {"replication", true, "10.0.0.2", 0, "",
            "[ZUVAK-4044] datanode 10.0.0.2:27000 is not running", "10.0.0.2"},
           {"replication", true, "10.0.0.2", 0, "", "there is no standby datanode after promote"},
           {"replication", false, "", 0, "", "[ZUVAK-50106] not found host  in cluster"},
           {"replication", false, "10.0.0.3", 0, "", "can't demote the cascade"},
           {"replication", false, "10.0.0.2", 0, "", "specify a upstream host"},
           {"replication", false, "10.0.0.2", 0, "10.0.0.2",
            "[ZUVAK-4003] invalid host ip 10.0.0.2"},
           {"replication", false, "10.0.0.2", 0, "10.9.9.9",
            "[ZUVAK-4003] invalid host ip 10.9.9.9"},
           {"replication", false, "10.0.0.2", 0, "10.0.0.3", "the upstream must be a standby"},
           {"replication", false, "10.0.0.2", 0, "10.0.0.1", "the upstream must be a standby"},
           {kQuad, false, "10.0.0.2", 0, "10.0.0.4", "the upstream 10.0.0.4 is not running",
            "10.0.0.4"},
       }) {
    SCOPED_TRACE(c.want);
    Make(c.topology);
    for (const auto& [host, e] : execs_) Server(host, "Standby", host != c.stopped);
    auto none = std::make_shared<ScriptedPrompter>();
    ScopedPrompter scoped(none);
    const std::string got = ErrorOf([&] {
      if (c.promote) {
        rc_->Promote(ctx_, {c.host, c.id});
      } else {
        rc_->Demote(ctx_, {c.host, c.id, c.upstream});
      }
    });
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(none->asked().empty());
    EXPECT_EQ(SentAll(" restart"), 0u);
    EXPECT_EQ(SentAll("gs_guc"), 0u);
  }
}

// The cascade standby becomes a standby without upstream: restarted with the role, saved, and
// every instance's replication settings rewritten; a stopped one is not reloaded.
TEST_F(RoleControlTest, PromoteACascadeStandby) {
  Make("replication");
  AllRunning();
  Server("10.0.0.1", "", false);
  auto answers = Answers({true});
  ScopedPrompter scoped(answers);
  rc_->Promote(ctx_, {"10.0.0.3", 0});
  EXPECT_TRUE(answers->Done());
  EXPECT_EQ(answers->asked()[0].label,
            "It will restart datanode in process, do you want to continue");
  // Under the lock in the socket directory, unless this run's rollback has marked it cancelled.
  const auto restarts = Sent("10.0.0.3", " restart");
  ASSERT_EQ(restarts.size(), 1u);
  const auto run_at = restarts[0].find(".zuvak-role-") + 12;
  ASSERT_LT(run_at, restarts[0].size());
  const std::string run = restarts[0].substr(run_at, 16);
  EXPECT_EQ(restarts[0],
            "if [ -f ~/.zuvak_vyxdb_env ]; then . ~/.zuvak_vyxdb_env; fi; flock -o "
            "'/data/vyx/tmp/.zuvak-role.lock' sh -c 'test -e '\\''/data/vyx/tmp/.zuvak-role-" +
                run +
                ".cancelled'\\'' && exit 75; exec '\\''/data/vyx/app/bin/gs_ctl'\\'' -D "
                "'\\''/data/vyx/data'\\'' restart -M standby'");
  auto stored = kTrio;
  stored["10.0.0.3"] = "standby";
  EXPECT_EQ(Stored("trio"), stored);
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    const auto guc = Sent(host, "gs_guc");
    ASSERT_EQ(guc.size(), 1u) << host;
    EXPECT_EQ(guc[0].rfind(". ~/.zuvak_vyxdb_env; '/data/vyx/app/bin/gs_guc' set -D '", 0), 0u)
        << guc[0];
    EXPECT_NE(guc[0].find("-c 'replconninfo3='\\'''\\'''"), std::string::npos) << guc[0];
  }
  // No longer marked as cascade anywhere: the primary's settings towards it.
  EXPECT_EQ(Sent("10.0.0.1", "gs_guc")[0].find("iscascade"), std::string::npos);
  EXPECT_EQ(Sent("10.0.0.1", " reload").size(), 0u);
  EXPECT_EQ(Sent("10.0.0.2", " reload").size(), 1u);
  EXPECT_EQ(Sent("10.0.0.3", " reload").size(), 1u);
  EXPECT_EQ(Logged("instance omm@10.0.0.1 not running, skip reload").size(), 1u);
  EXPECT_EQ(Logged("promote 10.0.0.3[cascade_standby->standby] successful").size(), 1u);
  EXPECT_TRUE(signal::getSignalTriggers(SIGINT).empty());
}

// A standby becomes the primary only after a second yes while the recorded primary runs; no
// changes nothing.
TEST_F(RoleControlTest, PromoteOverARunningPrimaryAsksAgain) {
  Make(kQuad);
  AllRunning();
  const int64_t id = rc_->Working().GetInstanceByIP("10.0.0.4")->ID;
  auto answers = Answers({true, false});
  {
    ScopedPrompter scoped(answers);
    EXPECT_EQ(ErrorOf([&] {
                rc_->Promote(ctx_, {"", id});
              }),
              "[ZUVAK-4038] abort operation by user");
  }
  ASSERT_EQ(answers->asked().size(), 2u);
  EXPECT_EQ(answers->asked().back().label,
            "There is an active primary in cluster, are you sure promote the 10.0.0.4 to primary");
  EXPECT_EQ(SentAll(" restart"), 0u);
  EXPECT_EQ(SentAll("gs_guc"), 0u);
  EXPECT_EQ(Stored("quad").at("10.0.0.4"), "standby");
  EXPECT_TRUE(signal::getSignalTriggers(SIGINT).empty());

  // By ID the log names no host.
  Make(kQuad);
  AllRunning();
  ScopedPrompter yes(Answers({true, true}));
  rc_->Promote(ctx_, {"", id});
  EXPECT_EQ(Sent("10.0.0.4", " restart").size(), 1u);
  EXPECT_NE(Sent("10.0.0.4", " restart")[0].find("restart -M primary"), std::string::npos);
  EXPECT_EQ(Logged("promote [standby->primary] successful").size(), 1u);
}

// Ctrl-C at a question, as the terminal prompter reports it: the exit signal's triggers run,
// then the question fails with the interruption.
class CtrlCAt : public ScriptedPrompter {
 public:
  explicit CtrlCAt(std::string label) : label_(std::move(label)) {}
  bool PromptForConfirm(bool def, const std::string& label) override {
    if (label.find(label_) == std::string::npos)
      return ScriptedPrompter::PromptForConfirm(def, label);
    signal::handleExitSignal(SIGINT);
    throw errx::ErrPlainMessage.WithArgs(std::string(errx::kInterruptedText));
  }

 private:
  std::string label_;
};

// Nothing has changed at the last question: Ctrl-C there restarts nothing.
TEST_F(RoleControlTest, CtrlCAtTheLastQuestionRollsNothingBack) {
  struct Case {
    const char* name;
    const char* question;
    std::function<void(RoleControl&, const base::Context&)> run;
  };
  const std::vector<Case> cases = {
      {"promote", "There is an active primary in cluster",
       [](RoleControl& rc, const base::Context& ctx) {
         rc.Promote(ctx, {"10.0.0.4", 0});
       }},
      {"demote", "It will restart the primary as standby",
       [](RoleControl& rc, const base::Context& ctx) {
         rc.Demote(ctx, {"10.0.0.1", 0, ""});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(kQuad);
    AllRunning();
    auto answers = std::make_shared<CtrlCAt>(c.question);
    answers->Confirm(true);
    {
      ScopedPrompter scoped(answers);
      EXPECT_EQ(ErrorOf([&] { c.run(*rc_, ctx_); }), errx::kInterruptedText);
    }
    EXPECT_EQ(SentAll(" restart"), 0u);
    EXPECT_EQ(SentAll("gs_guc"), 0u);
    EXPECT_TRUE(Logged("restart db").empty());
    EXPECT_TRUE(signal::getSignalTriggers(SIGINT).empty());
    signal::ResetForTest();
  }
}

// The standby and the cascade it feeds both follow the new upstream, in the topology and in
// their replication settings.
TEST_F(RoleControlTest, DemoteAStandbyMovesItsCascades) {
  Make(kQuad);
  AllRunning();
  ScopedPrompter scoped(Answers({true}));
  rc_->Demote(ctx_, {"10.0.0.2", 0, "10.0.0.4"});
  EXPECT_EQ(Sent("10.0.0.2", " restart").size(), 1u);
  EXPECT_NE(Sent("10.0.0.2", " restart")[0].find("restart -M cascade_standby"), std::string::npos);
  EXPECT_EQ(Stored("quad"),
            (std::map<std::string, std::string>{{"10.0.0.1", "primary"},
                                                {"10.0.0.2", "cascade_standby<10.0.0.4"},
                                                {"10.0.0.3", "cascade_standby<10.0.0.4"},
                                                {"10.0.0.4", "standby"}}));
  for (const char* host : {"10.0.0.2", "10.0.0.3"}) {
    const auto guc = Sent(host, "gs_guc");
    ASSERT_EQ(guc.size(), 1u);
    EXPECT_NE(guc[0].find("-c 'replconninfo1='\\''localhost=" + std::string(host) +
                          " localport=27001 localheartbeatport=27005 remotehost=10.0.0.4 "),
              std::string::npos)
        << guc[0];
  }
  EXPECT_EQ(Logged("demote 10.0.0.2[standby->cascade_standby] successful").size(), 1u);
}

TEST_F(RoleControlTest, DemoteARunningPrimaryAsksAgain) {
  Make(kQuad);
  AllRunning();
  auto answers = Answers({true, false});
  {
    ScopedPrompter scoped(answers);
    EXPECT_EQ(ErrorOf([&] {
                rc_->Demote(ctx_, {"10.0.0.1", 0, ""});
              }),
              "[ZUVAK-4038] abort operation by user");
  }
  ASSERT_EQ(answers->asked().size(), 2u);
  EXPECT_EQ(answers->asked().back().label,
            "It will restart the primary as standby, do you want to continue");
  EXPECT_EQ(SentAll(" restart"), 0u);

  Make(kQuad);
  AllRunning();
  ScopedPrompter scoped(Answers({true, true}));
  rc_->Demote(ctx_, {"10.0.0.1", 0, ""});
  EXPECT_NE(Sent("10.0.0.1", " restart")[0].find("restart -M standby"), std::string::npos);
  EXPECT_EQ(Stored("quad").at("10.0.0.1"), "standby");
}

// The target goes back to its old role, the loaded topology is saved again and the settings are
// rewritten from the old roles; the forward error is the result.
TEST_F(RoleControlTest, AFailedUpdateRollsBackOnce) {
  struct Case {
    std::string name;
    std::string want;
  };
  // A topology that does not follow the hosts would start the old roles next time: a failed save
  // rolls back too.
  for (const Case& c : std::vector<Case>{{"parameters", "update 10.0.0.1 db config: "},
                                         {"save", "save zuvak config: "}}) {
    SCOPED_TRACE(c.name);
    Make("replication");
    AllRunning();
    if (c.name == "save") {
      std::filesystem::remove(metadata::ClusterPath("trio", {"topology.yml"}));
      std::filesystem::create_directories(metadata::ClusterPath("trio", {"topology.yml", "x"}));
    } else {
      execs_.at("10.0.0.1")->On("gs_guc", {"", "", std::make_exception_ptr(base::ExitError(1))});
    }
    ScopedPrompter scoped(Answers({true}));
    const std::string err = ErrorOf([&] { rc_->Promote(ctx_, {"10.0.0.3", 0}); });
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
    const auto restarts = Sent("10.0.0.3", " restart");
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_NE(restarts[0].find("restart -M standby"), std::string::npos);
    EXPECT_NE(restarts[1].find("restart -M cascade_standby"), std::string::npos);
    // The forward restart checks, under the lock, the mark that the rollback sets under it.
    const auto mark_at = restarts[0].find(".zuvak-role-");
    ASSERT_NE(mark_at, std::string::npos) << restarts[0];
    const std::string mark =
        restarts[0].substr(mark_at, restarts[0].find(".cancelled", mark_at) - mark_at);
    EXPECT_NE(restarts[0].find("flock -o "), std::string::npos) << restarts[0];
    EXPECT_EQ(Sent("10.0.0.3", "touch ").size(), 1u);
    EXPECT_NE(Sent("10.0.0.3", "touch ")[0].find(mark + ".cancelled"), std::string::npos);
    // The cascade's settings name its upstream first again.
    const auto guc = Sent("10.0.0.3", "gs_guc");
    ASSERT_FALSE(guc.empty());
    EXPECT_NE(guc.back().find("replconninfo1='\\''localhost=10.0.0.3 localport=27001 "
                              "localheartbeatport=27005 remotehost=10.0.0.2 "),
              std::string::npos)
        << guc.back();
    if (c.name == "save") {
      std::filesystem::remove_all(metadata::ClusterPath("trio", {"topology.yml"}));
      EXPECT_EQ(Logged("save zuvak config failed: ").size(), 1u);
    } else {
      EXPECT_EQ(Stored("trio"), kTrio);
    }
    EXPECT_TRUE(signal::getSignalTriggers(SIGINT).empty());
  }
}

// An exit signal while the target restarts: the restart is stopped, then the roles go back once,
// although the cancelled update fails as well.
TEST_F(RoleControlTest, ASignalDuringTheUpdateRollsBackOnce) {
  auto blocking = std::make_shared<BlockingExecutor>("10.0.0.3", "vyx", "restart -M standby");
  auto entered = blocking->Entered();
  Make("replication", blocking);
  AllRunning();
  ScopedPrompter scoped(Answers({true}));
  std::string err;
  std::thread op([&] { err = ErrorOf([&] { rc_->Promote(ctx_, {"10.0.0.3", 0}); }); });
  entered.wait();
  signal::handleExitSignal(SIGINT);
  op.join();
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
  // The cancelled restart never reached the host.
  const auto restarts = Sent("10.0.0.3", " restart");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_NE(restarts[0].find("restart -M cascade_standby"), std::string::npos);
  // A cancelled gs_ctl may still run on the host: the rollback waits for it before its restart.
  const auto sent = Sent("10.0.0.3", "");
  const auto at = [&](const std::string& what) {
    return std::find_if(sent.begin(), sent.end(),
                        [&](const std::string& c) { return c.find(what) != std::string::npos; }) -
           sent.begin();
  };
  EXPECT_LT(at("pgrep -u 'omm' -x gs_ctl"), at("restart -M cascade_standby"));
  // A forward restart that reaches the host after all finds the mark the rollback set first.
  const std::string fence = sent[at("pgrep -u 'omm' -x gs_ctl")];
  EXPECT_NE(fence.find("flock -w 60 "), std::string::npos) << fence;
  EXPECT_NE(fence.find(".cancelled"), std::string::npos) << fence;
  EXPECT_EQ(Logged("restart db 10.0.0.3 with role standby").size(), 1u);
  EXPECT_EQ(Logged("restart db 10.0.0.3 with role cascade_standby").size(), 1u);
  EXPECT_EQ(Stored("trio"), kTrio);
  EXPECT_TRUE(signal::getSignalTriggers(SIGINT).empty());
}

}  // namespace
}  // namespace zuvak::cluster
