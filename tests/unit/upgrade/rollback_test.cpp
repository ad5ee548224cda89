// Rollback and commit of the whole-cluster upgrader over scripted executors: the walk through the
// rollback table from the step a run stopped at, the restore of step 2 and when it is left out,
// the hook scripts around steps 3 and 8, the commit's refusals, order and clean-up warnings; and
// what reruns of a failed upgrade or rollback step must not repeat or forget.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/time.h"
#include "topology/metadata.h"
#include "upgrade/plugin.h"
#include "upgrade/upgrader.h"
#include "upgrader_fixture.h"

namespace zuvak::upgrade {
namespace {

namespace fs = std::filesystem;
using clusterinfo::testing::Out;
using testing::Fail;
using zuvak::testing::ErrorOf;

class RollbackTest : public testing::UpgraderTest {
 protected:
  void SetUp() override {
    UpgraderTest::SetUp();
    const fs::path sql = root_ / "sql";
    fs::create_directories(sql);
    for (const char* action : {"rollback", "rollback-post"}) {
      for (const char* kind : {"maindb", "otherdb"}) {
        std::ofstream(sql / ("temp_" + std::string(action) + "_" + kind + ".sql")) << "select 1;\n";
      }
    }
    sql_ = sql.string();
    Fresh();
  }
  // A new state file in progress, from 3.0.6 to 5.0.6.
  void Fresh() {
    UpgradeDir();
    mr_ = newMetaRecorder("trio", Option{});
    mr_->OldVerCfg = testing::Ver("3.0.6", "92.623");
    mr_->NewVerCfg = testing::Ver("5.0.6", "92.920");
    mr_->UpgradeSQLData = SQLData{sql_, std::nullopt};
    mr_->setIsInUpgrade(true);
    // The global syscache toggle has its own case.
    mr_->PostgresqlConf["enable_global_syscache"] = "off";
  }

  // The upgrader over a state file whose entries are all at `step`, with or without the time a
  // rollback first stepped them back; plugin work off unless a test turns it on.
  Upgrader& Recorded(int step, bool rolled_back) {
    Upgrader& u = U();
    for (NodeRecorder& n : mr_->NodeInfos) {
      n.CurStep = step;
      if (rolled_back) n.RollbackTime = base::Time::Now();
    }
    mr_->persist();
    u.skipPlugin = true;
    u.clusterState = [](const base::Context&) { return std::string("Normal"); };
    Servers({});
    return u;
  }
  // A plugin upgrader whose every hook is a script named after its action.
  void Hooks(Upgrader& u) {
    u.skipPlugin = false;
    u.newPluginUpgrader = [this](const base::Context&) {
      auto pu = std::make_unique<PluginUpgrader>();
      pu->cinfo = model_->DeepCopy();
      pu->hook = std::make_unique<PluginHookConfig>();
      PluginHookConfig& h = *pu->hook;
      int n = 0;
      for (auto* f : {&h.BeforePreUpgradeScript, &h.AfterPreUpgradeScript,
                      &h.BeforePostUpgradeScript, &h.AfterPostUpgradeScript}) {
        *f = "/ext/upgrade" + std::to_string(++n) + ".sh";
      }
      h.BeforePreRollbackScript = "/ext/before_pre_rollback.sh";
      h.AfterPreRollbackScript = "/ext/after_pre_rollback.sh";
      h.BeforePostRollbackScript = "/ext/before_post_rollback.sh";
      h.AfterPostRollbackScript = "/ext/after_post_rollback.sh";
      h.OnCommitScript = "/ext/on_commit.sh";
      ++plugin_builds_;
      return pu;
    };
  }
  // Which of the hook scripts ran, in order.
  std::vector<std::string> HooksRun() {
    std::vector<std::string> out;
    for (const auto& line : Sent("; then bash '")) {
      const size_t at = line.find("; then bash '") + 13;
      out.push_back(line.substr(at, line.find('\'', at) - at));
    }
    return out;
  }
  // The logged positions of the first command containing each fragment; -1 when none.
  std::vector<long> Order(const std::vector<std::string>& fragments) {
    std::vector<long> out;
    for (const auto& f : fragments) {
      const auto at = At(f);
      out.push_back(at.empty() ? -1 : static_cast<long>(at.front()));
    }
    return out;
  }
  std::vector<std::string> SQLUploads() {
    std::vector<std::string> out;
    for (const auto& t : Primary().Uploads()) out.push_back(fs::path(t.From).filename().string());
    return out;
  }
  // The upgrade left no trace: no state file, no local or remote upgrade directory.
  void ExpectCleared() {
    EXPECT_FALSE(fs::exists(metadata::ClusterUpgradeDir("trio")));
    for (const auto& inst : model_->DBInsts()) {
      const std::string dir = inst->DBServer->TmpDir + "/upgrade";
      EXPECT_EQ(Sent(inst->DBServer->Host + ": if [ -d '" + dir + "' ]; then rm -rf '" + dir + "'")
                    .size(),
                1u)
          << inst->DBServer->Host;
    }
  }
  // The rollback SQL ran writable, and the cluster ends writable after upgrade mode 0.
  void ExpectReadWriteLast() {
    const auto switches = Sent("default_transaction_read_only='\\''");
    ASSERT_FALSE(switches.empty());
    EXPECT_TRUE(base::Contains(switches.back(), "read_only='\\''off")) << switches.back();
    EXPECT_GT(At("default_transaction_read_only='\\''").back(), At("upgrade_mode='\\''0").back());
  }
  bool Logged(const std::string& text) {
    return UpgradeTest::Log().find(text) != std::string::npos;
  }

  int plugin_builds_ = 0;
  std::string sql_;
};

// A run that failed in step 5 walks the no-ops of 5 to 3 and restores at step 2: every server
// stopped, backups checked, files put back, started, the rollback SQL run; then read-write,
// upgrade mode 0, no trace left and the old version record back.
TEST_F(RollbackTest, FailureInStep5RollsBackThroughTheNoOpsToTheRestore) {
  Upgrader& u = Recorded(kStepReplaceBinary, false);
  // Running for the stop, stopped for the start's own check.
  Servers({"Normal", "Stopped"});
  metadata::SaveVersion("trio", *mr_->NewVerCfg);
  u.Rollback(ctx_);
  for (const char* step : {"replace_binary", "stop_datanode", "exec_pre_sql", "backup_old_files"}) {
    EXPECT_TRUE(Logged(std::string("rollback ") + step)) << step;
  }
  EXPECT_FALSE(Logged("rollback wait_xlog_sync"));
  EXPECT_TRUE(Sent(" -o '-u 92623'").empty());
  EXPECT_EQ(Sent("/backup_app_c0ffee' ]] || [[ ! -e ").size(), 3u);
  EXPECT_EQ(Sent("cp -rfp ").size(), 3u);
  for (const auto& inst : model_->DBInsts()) {
    const std::string app = inst->DBServer->AppDir;
    std::vector<std::string> restore;
    for (const auto& line :
         Sent("if [ -d '" + app + ".bak' ]; then rm -rf '" + app + "'; else mv ")) {
      if (line.starts_with(inst->DBServer->Host + ": ")) restore.push_back(line);
    }
    ASSERT_EQ(restore.size(), 1u) << inst->DBServer->Host
                                  << ::testing::PrintToString(Sent("cp -rfp"));
    EXPECT_TRUE(base::Contains(restore[0], "mv '" + app + "' '" + app + ".bak'"));
    EXPECT_TRUE(base::Contains(restore[0], "/backup_app_c0ffee/app'/. '" + app + "'"));
  }
  EXPECT_EQ(SQLUploads(),
            (std::vector<std::string>{"temp_rollback_maindb.sql", "temp_rollback_otherdb.sql"}));
  const auto order = Order(
      {"' stop -m fast", "/backup_app_c0ffee' ]] ||", "cp -rfp ", " start -M ",
       "upgrade_mode='\\''2", "default_transaction_read_only='\\''off", "temp_rollback_maindb.sql",
       "default_transaction_read_only='\\''on", "upgrade_mode='\\''0",
       "if [ -d '" + u.remoteUpgradeDirMap.begin()->second + "' ]; then rm -rf"});
  for (size_t i = 0; i < order.size(); ++i) EXPECT_GE(order[i], 0) << i;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(order);
  ExpectReadWriteLast();
  ExpectCleared();
  EXPECT_EQ(metadata::GetDBVersion("trio").Version, "3.0.6");
  EXPECT_TRUE(Logged("rollback successfully"));
}

// At step 2 only a walk that came down from step 3 restores; one that begins there (step 2 never
// completed, nothing replaced, a backup perhaps partial) leaves the servers and their files alone
// and runs the rest of the step.
TEST_F(RollbackTest, StepTwoRestoresOnlyAfterAStepBack) {
  for (const bool rolled_back : {true, false}) {
    SCOPED_TRACE(rolled_back);
    shared_->log.clear();
    Fresh();
    Upgrader& u = Recorded(kStepBackupOldFiles, rolled_back);
    u.Rollback(ctx_);
    EXPECT_EQ(Sent("' stop -m").size(), rolled_back ? 3u : 0u);
    EXPECT_EQ(Sent("/backup_app_c0ffee' ]] || [[ ! -e ").size(), rolled_back ? 3u : 0u);
    EXPECT_EQ(Sent("cp -rfp ").size(), rolled_back ? 3u : 0u);
    EXPECT_EQ(Logged("backup of old files never completed, nothing to restore"), !rolled_back);
    // Both start what is stopped and run the rollback SQL, then drop the backups.
    EXPECT_FALSE(At("temp_rollback_maindb.sql").empty());
    EXPECT_EQ(Sent(".bak'; then rm -rf ").size(), 3u);
    ExpectCleared();
  }
}

// The check runs before anything is moved on a node: a missing tool archive fails there with both
// paths, and the state file keeps step 2 for the rerun.
TEST_F(RollbackTest, MissingToolBackupFailsBeforeTheApplicationIsMoved) {
  Upgrader& u = Recorded(kStepBackupOldFiles, true);
  auto& bad = *execs_.at("10.0.0.2");
  bad.On("backup_tool_c0ffee.tar.gz' ]]; then echo 1", Out("1"));
  const std::string r = u.remoteUpgradeDirMap.at(model_->GetInstanceByIP("10.0.0.2")->ID);
  EXPECT_EQ(ErrorOf([&] { u.Rollback(ctx_); }),
            base::Sprintf("[10.0.0.2][vyx]: old app backup directory %q or old tool directory %q "
                          "not found",
                          r + "/backup_app_c0ffee", r + "/backup_tool_c0ffee.tar.gz"));
  for (const auto& c : bad.Commands()) EXPECT_FALSE(base::Contains(c, "mv ")) << c;
  EXPECT_EQ(parseMeta(MetaPath())->GetStep(u.primary->ID), kStepBackupOldFiles);
  EXPECT_FALSE(Logged("rollback successfully"));
}

// A finished big upgrade: restart with the old number at 9, the post-rollback hooks around the
// rollback-post SQL at 8, the pre-rollback hooks around the no-op of 3, the restore at 2; the
// global syscache turned off around the rollback SQL when the old version needs it.
TEST_F(RollbackTest, FinishedBigUpgradeWithHooks) {
  mr_->PostgresqlConf.clear();
  Upgrader& u = Recorded(kStepRestartDnFinally, false);
  Primary().On("show support_extended_features", Out("on"));
  Servers({"Normal", "Stopped"});
  Hooks(u);
  u.Rollback(ctx_);
  EXPECT_EQ(plugin_builds_, 1);
  EXPECT_EQ(HooksRun(),
            (std::vector<std::string>{"before_post_rollback.sh", "after_post_rollback.sh",
                                      "before_pre_rollback.sh", "after_pre_rollback.sh"}));
  EXPECT_EQ(Sent(" -o '-u 92623'").size(), 3u);
  EXPECT_EQ(SQLUploads(), (std::vector<std::string>{
                              "temp_rollback-post_maindb.sql", "temp_rollback-post_otherdb.sql",
                              "temp_rollback_maindb.sql", "temp_rollback_otherdb.sql"}));
  const auto order =
      Order({" -o '-u 92623'", "before_post_rollback.sh", "temp_rollback-post_maindb",
             "after_post_rollback.sh", "before_pre_rollback.sh", "after_pre_rollback.sh",
             "cp -rfp ", "enable_global_syscache='\\''off", "temp_rollback_maindb",
             "enable_global_syscache='\\''on"});
  for (size_t i = 0; i < order.size(); ++i) EXPECT_GE(order[i], 0) << i;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(order);
  // The hook scripts take the read-only switch over: it is only ever lifted.
  EXPECT_TRUE(Sent("default_transaction_read_only='\\''on").empty());
  ExpectReadWriteLast();
  ExpectCleared();
}

// A minor upgrade: nothing at 9 and 8, no SQL at 2; with the switch set no extension handling and
// no hook.
TEST_F(RollbackTest, MinorUpgradeWithThePluginSwitchSet) {
  mr_->NewVerCfg = testing::Ver("3.0.7", "92.623");
  Upgrader& u = Recorded(kStepRestartDnFinally, false);
  Hooks(u);
  u.skipPlugin = true;
  u.Rollback(ctx_);
  EXPECT_EQ(plugin_builds_, 0);
  EXPECT_TRUE(HooksRun().empty());
  EXPECT_TRUE(Sent("-u 92623").empty());
  EXPECT_TRUE(Sent("upgrade_mode='\\''2").empty());
  EXPECT_TRUE(SQLUploads().empty());
  EXPECT_EQ(Sent("cp -rfp ").size(), 3u);
  ExpectCleared();
}

TEST_F(RollbackTest, Refusals) {
  Upgrader& u = Recorded(kStepStart, false);
  EXPECT_EQ(ErrorOf([&] { u.Rollback(ctx_); }),
            "cluster trio not in upgrade process, no need to rollback");
  EXPECT_EQ(ErrorOf([&] { u.Commit(ctx_); }),
            "cluster \"trio\" is not in upgrade process, no need to commit");
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(fs::exists(MetaPath()));

  // A node the file did not list: the steps of every node, then the refusal.
  mr_->NodeInfos[1].CurStep = kStepRestartDnFinally;
  mr_->NodeInfos[2].CurStep = kStepRestartDnFinally;
  std::ostringstream table;
  u.out = &table;
  EXPECT_EQ(ErrorOf([&] { u.Commit(ctx_); }),
            "there are some datanodes not upgrade, please upgrade them first");
  EXPECT_NE(table.str().find("Current Step"), std::string::npos) << table.str();
  EXPECT_NE(table.str().find(base::Sprintf("%d", mr_->NodeInfos[0].ID)), std::string::npos);
  EXPECT_NE(table.str().find("0:start"), std::string::npos) << table.str();
  EXPECT_NE(table.str().find("9:restart_dn_finally"), std::string::npos) << table.str();
  EXPECT_TRUE(Log().empty());
}

// The cluster is changed before anything is removed; the commit hook runs last of those; a node
// whose upgrade directory cannot be removed only warns, and the commit succeeds.
TEST_F(RollbackTest, CommitOrderAndCleanUpWarnings) {
  Upgrader& u = Recorded(kStepRestartDnFinally, false);
  mr_->PostgresqlConf["support_extended_features"] = "off";
  Hooks(u);
  const std::string r2 = u.remoteUpgradeDirMap.at(model_->GetInstanceByIP("10.0.0.2")->ID);
  execs_.at("10.0.0.2")->On("then rm -rf '" + r2 + "'", Fail("Permission denied"));
  u.Commit(ctx_);
  const auto order =
      Order({"default_transaction_read_only='\\''off", "vyxdb_patch_info", "upgrade_mode='\\''0",
             "support_extended_features='\\''off", "on_commit.sh", "rm -rf '" + r2 + "'"});
  for (size_t i = 0; i < order.size(); ++i) EXPECT_GE(order[i], 0) << i;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << ::testing::PrintToString(order);
  EXPECT_EQ(HooksRun(), std::vector<std::string>{"on_commit.sh"});
  EXPECT_TRUE(Logged("clear tmp dir failed, please delete it manually\nerr: [10.0.0.2][vyx]: "));
  EXPECT_TRUE(Logged("\npath: $PGHOST/upgrade"));
  EXPECT_TRUE(Logged("commit success"));
  // One node's failure stops no other node's removal.
  ExpectCleared();
}

// A failed restart at step 9 leaves the upgrade unfinished: a rerun does not report it completed
// earlier but runs the restart again, and only its success finishes the upgrade.
TEST_F(RollbackTest, AFailedFinalRestartIsRunAgainByTheRerun) {
  Upgrader& u = Recorded(kStepExecPostSQL, false);
  mr_->allNodesStepIncr();
  mr_->persist();
  std::ostringstream tips;
  u.out = &tips;
  EXPECT_NE(ErrorOf([&] { u.Upgrade(ctx_); }), "");
  EXPECT_FALSE(Logged("the upgrade process was completed earlier"));

  Servers({"Normal", "Stopped"});
  execs_.at("10.0.0.2")->On("' stop -m", Fail("stop refused"));
  EXPECT_NE(ErrorOf([&] { u.runSteps(ctx_); }).find("stop refused"), std::string::npos);
  EXPECT_FALSE(parseMeta(MetaPath())->isAllFinished());
  EXPECT_FALSE(GetUpgradeVersion("trio").first);

  shared_->log.clear();
  execs_.at("10.0.0.2")->On("' stop -m", Out(""));
  Servers({"Normal", "Stopped"});
  u.runSteps(ctx_);
  EXPECT_EQ(Sent("' stop -m fast").size(), 3u);
  EXPECT_EQ(Sent(" start -M ").size(), 3u);
  EXPECT_TRUE(parseMeta(MetaPath())->isAllFinished());
  EXPECT_TRUE(GetUpgradeVersion("trio").first);
}

// The hook before a step's SQL runs once however often that SQL fails and the step is rerun; the
// record of it goes with the step.
TEST_F(RollbackTest, AHookBeforeAFailingStepRunsOnceAcrossReruns) {
  // Upgrade step 3: its SQL files were never prepared.
  Upgrader& u = Recorded(kStepExecPreSQL, false);
  Hooks(u);
  u.loadPluginUpgrader(ctx_);
  Primary().On("show support_extended_features", Out("on"));
  for (int run = 0; run < 2; ++run) {
    EXPECT_NE(ErrorOf([&] { u.runSteps(ctx_); }).find("file not found"), std::string::npos);
  }
  EXPECT_EQ(HooksRun(), std::vector<std::string>{"upgrade1.sh"});
  EXPECT_EQ(parseMeta(MetaPath())->HooksRun, std::vector<std::string>{"before_pre_upgrade_script"});

  // Rollback step 8: its SQL fails on the primary.
  shared_->log.clear();
  Fresh();
  Upgrader& r = Recorded(kStepExecPostSQL, false);
  Hooks(r);
  Primary().On("show support_extended_features", Out("on"));
  Primary().On("temp_rollback-post_maindb.sql", Fail("syntax error"));
  for (int run = 0; run < 2; ++run) {
    EXPECT_NE(ErrorOf([&] { r.Rollback(ctx_); }).find("syntax error"), std::string::npos);
  }
  EXPECT_EQ(HooksRun(), std::vector<std::string>{"before_post_rollback.sh"});
  Primary().On("temp_rollback-post_maindb.sql", Out(""));
  EXPECT_EQ(ErrorOf([&] { r.Rollback(ctx_); }), "");
  EXPECT_EQ(HooksRun(),
            (std::vector<std::string>{"before_post_rollback.sh", "after_post_rollback.sh",
                                      "before_pre_rollback.sh", "after_pre_rollback.sh"}));
}

// An upgrade resumed after a rollback that stopped part-way forgets that rollback's stamps: when
// its own step 2 fails, the next rollback must not restore from a backup it never completed.
TEST_F(RollbackTest, AResumedUpgradeForgetsAnEarlierRollbacksStamps) {
  Upgrader& u = Recorded(kStepWaitXlogSync, true);
  for (auto& [host, e] : execs_) {
    e->On("du -hms ", Out("100"));
    e->On("df -BM ", Out("9000M"));
  }
  execs_.at("10.0.0.3")->On("find . -type f -readable", Fail("No space left on device"));
  EXPECT_NE(ErrorOf([&] { u.runSteps(ctx_); }).find("No space left on device"), std::string::npos);
  const auto rec = parseMeta(MetaPath());
  for (const NodeRecorder& n : rec->NodeInfos) {
    EXPECT_EQ(n.CurStep, kStepBackupOldFiles);
    EXPECT_TRUE(n.RollbackTime.IsZero()) << n.ID;
  }
  shared_->log.clear();
  mr_ = parseMeta(MetaPath());
  Upgrader& back = Recorded(kStepBackupOldFiles, false);
  EXPECT_EQ(ErrorOf([&] { back.Rollback(ctx_); }), "");
  EXPECT_TRUE(Sent("cp -rfp ").empty());
  EXPECT_TRUE(Logged("backup of old files never completed, nothing to restore"));
}

// "No" at the read-only question changed nothing, and leaves no upgrade directory on the hosts.
TEST_F(RollbackTest, NoAtTheReadOnlyQuestionLeavesNoUpgradeDirectory) {
  Upgrader& u = Recorded(kStepStart, false);
  Primary().On("pg_settings where name=", Out("on"));
  Primary().On("show enable_global_syscache", Out("off"));
  prompter_->Confirm(false, "set cluster to readonly during upgrade");
  EXPECT_EQ(zuvak::testing::CodeOf([&] { u.begin(ctx_); }), 4038);
  for (const auto& inst : model_->DBInsts()) {
    const std::string host = inst->DBServer->Host;
    const std::string dir = "'" + inst->DBServer->TmpDir + "/upgrade'";
    EXPECT_EQ(Sent(host + ": if [ ! -e " + dir).size(), 1u) << host;
    EXPECT_EQ(Sent(host + ": if [ -d " + dir + " ]; then rm -rf " + dir).size(), 1u) << host;
  }
  EXPECT_TRUE(Sent("default_transaction_read_only").empty());
  EXPECT_EQ(parseMeta(MetaPath())->GetStep(mr_->NodeInfos[0].ID), kStepStart);
}

// A rollback that has put everything back only warns when a host's upgrade directory cannot be
// removed: the state file is gone, and failing would leave a rerun "not in upgrading process".
TEST_F(RollbackTest, ACompletedRollbackOnlyWarnsAboutARemoteDirectory) {
  Upgrader& u = Recorded(kStepWaitXlogSync, false);
  const std::string r2 = u.remoteUpgradeDirMap.at(model_->GetInstanceByIP("10.0.0.2")->ID);
  execs_.at("10.0.0.2")->On("then rm -rf '" + r2 + "'", Fail("Permission denied"));
  EXPECT_EQ(ErrorOf([&] { u.Rollback(ctx_); }), "");
  EXPECT_TRUE(Logged("clear tmp dir failed, please delete it manually\nerr: [10.0.0.2][vyx]: "));
  EXPECT_TRUE(Logged("rollback successfully"));
  ExpectCleared();
}

}  // namespace
}  // namespace zuvak::upgrade
