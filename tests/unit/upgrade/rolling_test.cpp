// The rolling handler over scripted executors: all units at once whatever --parallel says, one
// unit's failure leaving the others alone and a rerun resuming it, the stop question, and the
// rolling rollback (the restore of step 2 and when it is left out, the global syscache toggle, the
// end of the upgrade).
#include "upgrade/rolling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "base/time.h"
#include "cluster/instance.h"
#include "topology/metadata.h"
#include "upgrader_fixture.h"

namespace zuvak::upgrade {
namespace {

namespace fs = std::filesystem;
using clusterinfo::testing::Out;
using testing::Fail;
using zuvak::testing::ErrorOf;

// The same catalogue number: what a rolling run accepts.
const dbversion::VersionCfg kNew = {"VyxDB", "5.0.7", "92.920", "beef", "VyxDB 5.0.7"};

class RollingTest : public testing::UpgraderTest {
 protected:
  void SetUp() override {
    UpgraderTest::SetUp();
    mr_->OldVerCfg = testing::Ver("5.0.6", "92.920");
    mr_->NewVerCfg = kNew;
    mr_->setIsInUpgrade(true);
    mr_->setIsRolling(true);
    Servers({});
  }

  // The handler over a state file recording `steps` for the three servers in their order; its
  // targets are those an upgrade (or a rollback) run with `hosts` gets.
  Rolling& R(const std::vector<int>& steps, const std::vector<std::string>& hosts = {},
             bool rollback = false) {
    for (const auto& inst : model_->DBInsts()) mr_->addID(inst->ID, inst->DBServer->Role);
    for (size_t i = 0; i < steps.size(); ++i) mr_->NodeInfos[i].CurStep = steps[i];
    mr_->persist();
    Option opt;
    opt.Hosts = hosts;
    opt.Parallel = 10;
    auto targets = rollback ? mr_->deduceRollbackTargets(*model_, opt)
                            : mr_->deduceUpgradeTargets(*model_, opt);
    r_ = newRolling(opt, model_.get(), mr_.get(), targets);
    r_->skipPlugin = true;
    r_->out = &tips_;
    r_->clusterState = [](const base::Context&) { return std::string("Normal"); };
    return *r_;
  }
  std::vector<int> Steps() {
    std::vector<int> out;
    const auto rec = parseMeta(MetaPath());
    for (const auto& n : rec->NodeInfos) out.push_back(n.CurStep);
    return out;
  }
  // Commands sent to `host` containing `fragment`.
  size_t On(const std::string& host, const std::string& fragment) {
    size_t n = 0;
    for (const auto& line : Sent(fragment)) n += line.starts_with(host + ": ");
    return n;
  }
  // The position of the first command containing `fragment`; -1 when none.
  long First(const std::string& fragment) {
    const auto at = At(fragment);
    return at.empty() ? -1 : static_cast<long>(at.front());
  }
  bool Logged(const std::string& text) {
    return UpgradeTest::Log().find(text) != std::string::npos;
  }
  std::string RemoteDir(const std::string& host) {
    return r_->remoteUpgradeDirMap.at(model_->GetInstanceByIP(host)->ID);
  }
  // A new state file in progress, as SetUp makes it.
  void Fresh() {
    UpgradeDir();
    mr_ = newMetaRecorder("trio", Option{});
    mr_->OldVerCfg = testing::Ver("5.0.6", "92.920");
    mr_->NewVerCfg = kNew;
    mr_->setIsInUpgrade(true);
    mr_->setIsRolling(true);
  }
  void Upgrade(Rolling& r) {
    r.initTargetUnits();
    r.parallel(ctx_, [](const base::Context& c, Unit& u) { u.Upgrade(c); });
  }

  std::unique_ptr<Rolling> r_;
  std::ostringstream tips_;
};

// Twenty units all reach a point none passes until every one is there, although --parallel says
// ten; two that fail stop none of the others, and the error names both hosts in unit order.
TEST_F(RollingTest, EveryUnitRunsAtOnceAndEveryFailureComesBackWithItsHost) {
  std::string yaml =
      "global:\n  cluster_name: many\n  user: vyx\n  base_dir: /data/vyx\n"
      "  ssh_option:\n    user: root\ndb_servers:\n";
  for (int i = 1; i <= 20; ++i) {
    yaml += base::Sprintf("  - host: 10.0.1.%d\n    role: %s\n", i, i == 1 ? "primary" : "standby");
  }
  auto model = Model(yaml);
  Option opt;
  opt.Parallel = 10;
  auto r = newRolling(opt, model.get(), mr_.get(), model->DBInsts());
  r->initTargetUnits();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> all_there = 0;
  const std::string err = ErrorOf([&] {
    r->parallel(ctx_, [&](const base::Context&, Unit& u) {
      std::unique_lock<std::mutex> lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 20; })) ++all_there;
      const std::string host = u.Instance->DBServer->Host;
      if (host == "10.0.1.3" || host == "10.0.1.17") throw base::Error("boom");
    });
  });
  EXPECT_EQ(all_there, 20);
  EXPECT_EQ(err, "[10.0.1.3]: boom\n[10.0.1.17]: boom");
}

// The plugin questions come in unit order: a unit waits until every earlier one has asked or
// given its turn up, in whatever order they finish; an interrupt frees a waiting unit.
TEST_F(RollingTest, QuestionTurnsFollowTheUnitOrder) {
  Turns turns;
  std::mutex mu;
  std::vector<size_t> order;
  std::thread last([&] {
    turns.Wait(ctx_, 2);
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(2);
  });
  // The second unit is done first (it had nothing to ask); the third still waits for the first.
  turns.Done(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(0);
  }
  turns.Done(0);
  last.join();
  EXPECT_EQ(order, (std::vector<size_t>{0, 2}));

  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::string err;
  std::thread waiting([&, c = ctx] { err = ErrorOf([&] { turns.Wait(c, 5); }); });
  cancel();
  waiting.join();
  EXPECT_EQ(err, "context canceled");
}

// Two units resumed at step 6: host3's start fails, host2 runs on to the end; the error is
// host3's, prefixed with its host. A rerun without options resumes only host3, at step 7.
TEST_F(RollingTest, AFailingUnitStopsNoOtherAndARerunResumesIt) {
  execs_.at("10.0.0.3")->On(" start -M ", Fail("could not start server"));
  Rolling& r = R({kStepStart, kStepUpgradePlugin, kStepUpgradePlugin}, {"10.0.0.2", "10.0.0.3"});
  EXPECT_EQ(ErrorOf([&] { Upgrade(r); }), "[10.0.0.3]: gs_ctl: could not start server");
  EXPECT_EQ(Steps(),
            (std::vector<int>{kStepStart, kStepRestartDnFinally, kStepStartDnWithOldNumber}));
  EXPECT_EQ(On("10.0.0.2", "/bin/upgrade_version'"), 1u);
  EXPECT_EQ(On("10.0.0.3", "/bin/upgrade_version'"), 0u);
  EXPECT_EQ(On("10.0.0.1", ""), 0u);

  execs_.at("10.0.0.3")->On(" start -M ", Out(""));
  shared_->log.clear();
  Rolling& again = R({});
  ASSERT_EQ(again.targets.size(), 1u);
  Upgrade(again);
  EXPECT_EQ(Steps(), (std::vector<int>{kStepStart, kStepRestartDnFinally, kStepRestartDnFinally}));
  EXPECT_EQ(On("10.0.0.3", " start -M standby"), 1u);
  EXPECT_EQ(On("10.0.0.3", "/bin/upgrade_version'"), 1u);
  EXPECT_EQ(On("10.0.0.3", " stop -m"), 0u);
  EXPECT_EQ(On("10.0.0.2", ""), 0u);
  // Its start and the version file, nothing before.
  EXPECT_EQ(Log().size(), 2u) << ::testing::PrintToString(Log());
}

// Only units that have not begun are asked about, once, with their IDs; -y asks nothing; a
// finished upgrade gives the commit tip instead.
TEST_F(RollingTest, TheStopQuestion) {
  Rolling& r = R({kStepStart, kStepStart, kStepStartDnWithOldNumber}, {"10.0.0.2", "10.0.0.3"});
  r.initTargetUnits();
  const int64_t id2 = model_->GetInstanceByIP("10.0.0.2")->ID;
  prompter_->Confirm(
      true, base::Sprintf("These nodes will be stopped during upgrade process: [%d]", id2));
  r.confirm();
  EXPECT_EQ(prompter_->asked().size(), 1u);
  prompter_->Confirm(false);
  EXPECT_EQ(ErrorOf([&] { r.confirm(); }), "[ZUVAK-4038] abort operation by user");
  r.opt.AssumeYes = true;
  r.confirm();
  EXPECT_EQ(prompter_->asked().size(), 2u);

  Rolling& done = R({9, 9, 9});
  done.initTargetUnits();
  done.confirm();
  EXPECT_TRUE(done.targetUnits.empty());
  EXPECT_NE(tips_.str().find("upgrade-commit"), std::string::npos) << tips_.str();
  EXPECT_TRUE(Logged("all datanodes have been upgraded"));
}

// A unit whose walk begins at entry 2 without a rollback time had nothing replaced: it stops and
// starts its instance and runs no backup check, where a walk that came down from step 3 (the
// rollback time set) fails on the missing backups and stays at 2.
TEST_F(RollingTest, RollbackAtStepTwoRestoresOnlyAfterAStepBack) {
  for (const bool rolled_back : {true, false}) {
    SCOPED_TRACE(rolled_back);
    shared_->log.clear();
    execs_.at("10.0.0.3")->On("backup_tool_c0ffee.tar.gz' ]]; then echo 1", Out("1"));
    for (auto& n : mr_->NodeInfos) n.RollbackTime = {};
    Rolling& r = R({kStepStart, kStepStart, kStepBackupOldFiles}, {"10.0.0.3"}, true);
    if (rolled_back) mr_->NodeInfos[2].RollbackTime = base::Time::Now();
    const std::string upg = RemoteDir("10.0.0.3");
    const std::string err = ErrorOf([&] { r.Rollback(ctx_); });
    EXPECT_EQ(On("10.0.0.3", " stop -m fast"), 1u);
    if (rolled_back) {
      EXPECT_EQ(err, base::Sprintf("[10.0.0.3]: old app backup directory %q or old tool "
                                   "directory %q not found",
                                   upg + "/backup_app_c0ffee", upg + "/backup_tool_c0ffee.tar.gz"));
      EXPECT_EQ(On("10.0.0.3", " start -M"), 0u);
      EXPECT_EQ(Steps()[2], kStepBackupOldFiles);
      EXPECT_TRUE(fs::exists(MetaPath()));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(On("10.0.0.3", "backup_app_c0ffee' ]]"), 0u);
      EXPECT_EQ(On("10.0.0.3", " start -M standby"), 1u);
      EXPECT_EQ(On("10.0.0.3", "then rm -rf '" + upg + "'"), 1u);
      // Every node back at 0: the upgrade is over.
      EXPECT_FALSE(fs::exists(metadata::ClusterUpgradeDir("trio")));
    }
  }
}

// A node rolled back to 0 once, or by a rollback that stopped at 1, and upgraded again: the stamp
// of that rollback must not make a failure in this upgrade's step 2 look like a step back, or its
// rollback would look for backups step 2 never made, on every rerun.
TEST_F(RollingTest, ANodeUpgradedAgainAfterItsRollbackFailsInStepTwo) {
  for (const int from : {kStepStart, kStepWaitXlogSync}) {
    SCOPED_TRACE(from);
    Fresh();
    shared_->log.clear();
    for (const auto& [cmd, out] : std::map<std::string, std::string>{
             {"show enable_global_syscache", "off"}, {"du -hms ", "100"}, {"df -BM ", "9000M"}}) {
      execs_.at("10.0.0.3")->On(cmd, Out(out));
    }
    execs_.at("10.0.0.3")->On("find . -type f -readable", Fail("No space left on device"));
    execs_.at("10.0.0.3")->On("backup_tool_c0ffee.tar.gz' ]]; then echo 1", Out(""));
    Rolling& r = R({kStepStart, kStepStart, from}, {"10.0.0.3"});
    mr_->NodeInfos[2].RollbackTime = base::Time::Now();
    EXPECT_EQ(ErrorOf([&] { Upgrade(r); }), "[10.0.0.3]: No space left on device");
    EXPECT_EQ(Steps()[2], kStepBackupOldFiles);

    execs_.at("10.0.0.3")->On("backup_tool_c0ffee.tar.gz' ]]; then echo 1", Out("1"));
    shared_->log.clear();
    Rolling& back = R({}, {"10.0.0.3"}, true);
    EXPECT_EQ(ErrorOf([&] { back.Rollback(ctx_); }), "");
    EXPECT_EQ(On("10.0.0.3", "backup_app_c0ffee' ]]"), 0u);
    EXPECT_EQ(On("10.0.0.3", " stop -m fast"), 1u);
    EXPECT_EQ(On("10.0.0.3", " start -M standby"), 1u);
    EXPECT_FALSE(fs::exists(metadata::ClusterUpgradeDir("trio")));
  }
}

// A unit whose last step failed has not finished: the rerun takes it as a target again and runs
// that step once more, and only then is the upgrade over.
TEST_F(RollingTest, AFailedLastStepIsRunAgainByTheRerun) {
  execs_.at("10.0.0.3")->On("/bin/upgrade_version'", Fail("Read-only file system"));
  Rolling& r = R({kStepStartDnWithOldNumber, kStepStartDnWithOldNumber, kStepStartDnWithOldNumber},
                 {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  EXPECT_EQ(ErrorOf([&] { Upgrade(r); }), "[10.0.0.3]: Read-only file system");
  EXPECT_EQ(Steps(), (std::vector<int>{9, 9, 9}));
  EXPECT_FALSE(parseMeta(MetaPath())->isAllFinished());

  execs_.at("10.0.0.3")->On("/bin/upgrade_version'", Out(""));
  shared_->log.clear();
  Rolling& again = R({});
  ASSERT_EQ(again.targets.size(), 1u);
  EXPECT_EQ(again.targets[0]->DBServer->Host, "10.0.0.3");
  Upgrade(again);
  EXPECT_EQ(On("10.0.0.3", "/bin/upgrade_version'"), 1u);
  EXPECT_EQ(Log().size(), 1u) << ::testing::PrintToString(Log());
  EXPECT_TRUE(parseMeta(MetaPath())->isAllFinished());
}

// The cluster-wide value a rollback restores is the primary's: a later run on a standby whose
// own value differs does not overwrite it.
TEST_F(RollingTest, AStandbyUnitDoesNotOverwriteThePrimarysRecord) {
  Primary().On("pg_settings where name=", Out("on"));
  execs_.at("10.0.0.1")->On("show enable_global_syscache", Out("on"));
  execs_.at("10.0.0.2")->On("show enable_global_syscache", Out("off"));
  for (auto& [host, e] : execs_) e->On("du -hms ", Fail("du refused"));
  Rolling& primary = R({kStepStart, kStepStart, kStepStart}, {"10.0.0.1"});
  EXPECT_NE(ErrorOf([&] { Upgrade(primary); }), "");
  Rolling& standby = R({kStepWaitXlogSync, kStepStart, kStepStart}, {"10.0.0.2"});
  EXPECT_NE(ErrorOf([&] { Upgrade(standby); }), "");
  EXPECT_EQ(parseMeta(MetaPath())->GetPostgresqlConf("enable_global_syscache"), "on");
}

// The patch table is emptied before its dump is loaded: a rerun of the load, or rows left in the
// table, would otherwise double them.
TEST_F(RollingTest, ThePatchTableIsEmptiedBeforeItsDumpIsLoaded) {
  Primary().On("schemaname=", Out("t"));
  Primary().On("patch_information_table.sql' ];then echo 1", Out("1"));
  Rolling& r = R({kStepBackupOldFiles, kStepStart, kStepStart}, {"10.0.0.1"}, true);
  r.initTargetUnits();
  for (int run = 0; run < 2; ++run) unitRestorePatchTable(ctx_, *r.targetUnits[0]);
  std::vector<std::string> seen;
  for (const auto& line : Log()) {
    if (base::Contains(line, "delete from pg_catalog.patch_information_table")) {
      seen.push_back("delete");
    } else if (base::Contains(line, "patch_information_table.sql'") &&
               !base::Contains(line, "echo 1")) {
      seen.push_back("load");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"delete", "load", "delete", "load"}));
}

TEST_F(RollingTest, ABigUpgradeIsNotRolledBackNodeByNode) {
  mr_->OldVerCfg = testing::Ver("3.0.6", "92.623");
  Rolling& r = R({9, 9, 9}, {"10.0.0.3"}, true);
  EXPECT_EQ(ErrorOf([&] { r.Rollback(ctx_); }), "can not rolling rollback on big upgrade");
  EXPECT_TRUE(Log().empty());
}

// The parameter is switched off around the start and on again with a restart only for an old
// version below 5.0.0 whose recorded value is not off.
TEST_F(RollingTest, GlobalSyscacheToggleAroundTheStart) {
  struct Case {
    std::string old_version;
    std::string recorded;
    bool toggle;
  };
  for (const Case& c :
       {Case{"3.0.6", "on", true}, Case{"5.0.1", "on", false}, Case{"3.0.6", "off", false}}) {
    SCOPED_TRACE(c.old_version + " " + c.recorded);
    shared_->log.clear();
    mr_->OldVerCfg = testing::Ver(c.old_version, "92.920");
    mr_->PostgresqlConf["enable_global_syscache"] = c.recorded;
    Rolling& r = R({9, 9, 2}, {"10.0.0.3"}, true);
    r.initTargetUnits();
    restoreDBConfig(ctx_, *r.targetUnits.front());
    const std::vector<std::string> steps = {"enable_global_syscache='\\''off", " start -M standby",
                                            "enable_global_syscache='\\''on", " restart"};
    std::vector<long> order;
    for (const auto& f : steps) order.push_back(First(f));
    if (c.toggle) {
      EXPECT_GE(order[0], 0);
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(order);
    } else {
      EXPECT_EQ(order, (std::vector<long>{-1, order[1], -1, -1}));
      EXPECT_GE(order[1], 0);
    }
    EXPECT_EQ(Log().size(), c.toggle ? 4u : 1u) << ::testing::PrintToString(Log());
  }
}

// A unit at step 1 only removes its remote upgrade directory; nodes at step 0 are left out.
TEST_F(RollingTest, AUnitAtStepOneOnlyRemovesItsRemoteDirectory) {
  Rolling& r = R({kStepStart, kStepWaitXlogSync, kStepStart}, {}, true);
  ASSERT_EQ(r.targets.size(), 1u);
  r.Rollback(ctx_);
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], base::Sprintf("10.0.0.2: if [ -d '%s' ]; then rm -rf '%s'; fi",
                                  RemoteDir("10.0.0.2"), RemoteDir("10.0.0.2")));
  EXPECT_FALSE(fs::exists(metadata::ClusterUpgradeDir("trio")));
}

// One node of three finished ones rolled back: its files restored and its directory removed,
// the old version recorded, the other two untouched and the state file kept.
TEST_F(RollingTest, RollingBackOneOfThreeFinishedNodes) {
  model_->SaveConfig();
  metadata::SaveVersion("trio", kNew);
  Rolling& r = R({9, 9, 9}, {"10.0.0.3"}, true);
  const std::string upg = RemoteDir("10.0.0.3");
  r.Rollback(ctx_);
  EXPECT_EQ(Steps(), (std::vector<int>{9, 9, 0}));
  EXPECT_EQ(parseMeta(MetaPath())->IsInUpgrade, true);
  EXPECT_EQ(metadata::GetDBVersion("trio").Version, "5.0.6");
  std::vector<long> order;
  for (const std::string& f :
       {std::string(" stop -m fast"), std::string("backup_app_c0ffee' ]]"), std::string("cp -rfp "),
        std::string(" start -M standby"), "then rm -rf '" + upg + "'"}) {
    order.push_back(First(f));
  }
  EXPECT_GE(order[0], 0);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(order);
  for (const auto& line : Log()) EXPECT_TRUE(line.starts_with("10.0.0.3: ")) << line;
  // The application directory the restore moved aside goes once the node runs again.
  const std::string app = model_->GetInstanceByIP("10.0.0.3")->DBServer->AppDir;
  EXPECT_GT(First("then rm -rf '" + app + ".bak'"), First(" start -M standby"));
}

}  // namespace
}  // namespace zuvak::upgrade
