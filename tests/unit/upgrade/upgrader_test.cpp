// The whole-cluster upgrader over scripted executors: the per-node fan-out and the other-database
// pool, the log wait under an injected clock, stop order, the version-conditioned steps, patch
// records and times, and the checks of a fresh upgrade.
#include "upgrade/upgrader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/errors.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "core/color.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "upgrade/steps.h"
#include "upgrade_testing.h"
#include "upgrader_fixture.h"

namespace zuvak::upgrade {
namespace {

namespace fs = std::filesystem;
using clusterinfo::testing::Out;
using zuvak::testing::CodeOf;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using Reply = FakeExecutor::Reply;
using testing::Fail;
using testing::Recording;
using testing::UpgraderTest;
using testing::Ver;

// Building over an empty record adds one entry per instance, three here. The second build uses the
// same mr_, so six entries would mean they were appended again and their progress lost.
TEST_F(UpgraderTest, NewUpgraderRecordsEveryNodeOnce) {
  Upgrader& u = U();
  ASSERT_EQ(mr_->NodeInfos.size(), 3u);
  EXPECT_EQ(u.primary->DBServer->Host, "10.0.0.1");
  for (const auto& inst : model_->DBInsts()) {
    EXPECT_EQ(u.remoteUpgradeDirMap.at(inst->ID), inst->DBServer->TmpDir + "/upgrade");
  }
  // A rerun over a record that lists every node keeps its steps and roles.
  mr_->allNodesStepIncr();
  // A role written by hand survives only if the rebuild leaves recorded entries alone instead of
  // filling them from the topology.
  mr_->NodeInfos[1].Role = "primary";
  U();
  ASSERT_EQ(mr_->NodeInfos.size(), 3u);
  // One increment takes a fresh entry to kStepWaitXlogSync. Entries that had been reset would show
  // an earlier step.
  for (const auto& n : mr_->NodeInfos) EXPECT_EQ(n.CurStep, kStepWaitXlogSync);
  EXPECT_EQ(mr_->NodeInfos[1].Role, "primary");
}

// One node's error has to cancel the context handed to the other jobs. Without that the waiting
// jobs would sleep for an hour and the call would not return in time.
TEST_F(UpgraderTest, ExecOnAllDnStopsAtTheFirstFailingNode) {
  Upgrader& u = U();
  // Atomic because the jobs can run on several threads at once.
  std::atomic<int> waiting{0}, cancelled{0};
  const std::string err = ErrorOf([&] {
    u.execOnAllDn(ctx_, [&](clusterinfo::Instance& inst) -> JobFunc {
      // The job runs after this factory call has returned. It holds inst by reference, so the
      // instance has to outlive the job.
      return [&](const base::Context& ctx) {
        if (inst.DBServer->Host == "10.0.0.2") throw base::Error("disk full");
        // Counted before the sleep, so a job cancelled on entering the sleep is still matched by
        // one count in the handler.
        ++waiting;
        try {
          base::Sleep(ctx, std::chrono::hours(1));
        } catch (const base::ContextCanceled&) {
          ++cancelled;
          // Thrown on, so execOnAllDn also sees the cancellations and must still report the
          // failure that caused them, not one of these.
          throw;
        }
      };
    });
  });
  EXPECT_EQ(err, "[10.0.0.2][vyx]: disk full");
  // A node whose turn came after the failure never starts; the others are cancelled.
  EXPECT_EQ(cancelled, waiting);
}

// The main database goes first and alone. The other databases then share a pool in which a failure
// is collected while the remaining ones still get their run.
TEST_F(UpgraderTest, OtherDatabasesRunInAPoolAndEveryFailureIsNamed) {
  const fs::path sql_dir = root_ / "sql";
  fs::create_directories(sql_dir);
  std::ofstream(sql_dir / "temp_upgrade_maindb.sql") << "select 1;\n";
  std::ofstream(sql_dir / "temp_upgrade_otherdb.sql") << "select 2;\n";
  mr_->UpgradeSQLData = SQLData{sql_dir.string(), std::nullopt};
  Option opt;
  opt.Parallel = 2;
  Upgrader& u = U(opt);
  // Replies are picked by a piece of the command text. This one answers the query that lists the
  // other databases; the two below fail the runs that name db2 and db4.
  Primary().On("WHERE datname != ", Out("db1\ndb2\ndb3\ndb4\ndb5"));
  Primary().On("db2", Fail("ERROR:  relation missing"));
  Primary().On("db4", Fail("ERROR:  out of memory"));
  const std::string err = ErrorOf([&] { u.execUpgradeSQL(ctx_, "upgrade"); });
  EXPECT_NE(err.find("execute other db upgrade sql: execute upgrade sql for database db2: "),
            std::string::npos)
      << err;
  // The separator in front of db4 shows one message holding both failures, with db2 directly after
  // the prefix and db4 behind it.
  EXPECT_NE(err.find("; execute upgrade sql for database db4: "), std::string::npos) << err;
  EXPECT_EQ(err.find("db1"), std::string::npos) << err;
  // The bound is opt.Parallel. Five databases with no pool limit could overlap further.
  EXPECT_LE(shared_->most, 2);
  // Main database first (its own upload), then one run per other database, then the removal.
  const std::string remote = u.remoteUpgradeDirMap.at(u.primary->ID) + "/temp_upgrade_otherdb.sql";
  // One run for the main database and five for the others: the failures of db2 and db4 take
  // nobody's turn away.
  EXPECT_EQ(Sent(" -t -A --set ").size(), 6u);
  for (const char* db : {"db1", "db2", "db3", "db4", "db5"}) {
    // The name is quoted inside an already quoted command, so its end reads as an escaped quote
    // followed by the closing outer one. Matching that end picks out the run for exactly this
    // database.
    EXPECT_EQ(Sent(std::string(db) + "'\\''' -p").size(), 1u) << db;
  }
  ASSERT_FALSE(Log().empty());
  // The removal is the last command even though two databases failed, so an error leaves no script
  // behind on the host.
  EXPECT_EQ(Log().back(), "10.0.0.1: rm -f '" + remote + "'");
  const auto ups = Primary().Uploads();
  // One upload per script: the second file is sent once and then serves all five databases.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1].To, remote);
  for (const auto& line : Sent(" -t -A --set ")) {
    EXPECT_TRUE(base::Contains(line, "--set 'GAUSSHOME=" + u.primary->DBServer->AppDir + "'"));
    // Without ON_ERROR_STOP the client carries on after a failing statement and may still report
    // success, which would hide a half-applied script.
    EXPECT_TRUE(base::Contains(line, "--set 'ON_ERROR_STOP=on'"));
  }

  // Without the prepared file nothing runs.
  fs::remove(sql_dir / "temp_upgrade_maindb.sql");
  // The script for the other databases is still in place, but the main step fails first and its
  // error is the whole message.
  EXPECT_EQ(ErrorOf([&] { u.execUpgradeSQL(ctx_, "upgrade"); }),
            "execute main db upgrade sql: file not found: " +
                (sql_dir / "temp_upgrade_maindb.sql").string());
}

// The wait compares the log positions in each sender row and sleeps between passes. Sleeps are
// recorded in sleeps_ and move the injected clock, so five minutes pass without real waiting.
TEST_F(UpgraderTest, XlogWait) {
  Option opt;
  opt.WaitXlogSyncTimeout = std::chrono::minutes(5);
  Upgrader& u = U(opt);
  // No standby: no sender row.
  u.checkAndWaitXlogSync(ctx_);
  EXPECT_TRUE(sleeps_.empty());
  // Both rows hold equal positions on either side of the bar, so the first pass succeeds and
  // nothing is slept.
  Primary().On("pg_stat_get_wal_senders", Out("0/5000|0/5000\n0/5000|0/5000"));
  u.checkAndWaitXlogSync(ctx_);
  EXPECT_TRUE(sleeps_.empty());

  // A standby that never catches up: checkpoints from 180 s on, then the time-out.
  Primary().On("pg_stat_get_wal_senders", Out("0/5000|0/5000\n0/6000|0/5000"));
  // One lagging row is enough to keep waiting: the first has 0/6000 against 0/5000, while the
  // second is level.
  EXPECT_EQ(ErrorOf([&] { u.checkAndWaitXlogSync(ctx_); }),
            "timeout: xlog still not sync after 5m0s");
  // Passes run every 5 s from 0 to 300 s inclusive, which is 300 / 5 + 1 = 61, and each is
  // followed by a sleep. Reaching the limit exactly still allows a pass; the clock at 305 s ends
  // the wait.
  EXPECT_EQ(sleeps_.size(), 61u);
  // Passes at 0..180 s do not checkpoint; the ones at 185..300 s do.
  EXPECT_EQ(Sent("set statement_timeout=300000; CHECKPOINT;").size(), 24u);

  Primary().On("pg_stat_get_wal_senders", Fail("connection refused"));
  // A failing query ends the wait at once with its own error; it is not retried until the
  // time-out.
  EXPECT_EQ(ErrorOf([&] { u.checkAndWaitXlogSync(ctx_); }),
            "query xlog location: connection refused");
}

TEST_F(UpgraderTest, StopGoesFromTheLastInstanceAndSkipsNodesWithoutGsCtl) {
  Upgrader& u = U();
  for (auto& [host, e] : execs_) {
    // These replies let a stop go ahead on a node: gs_ctl is present and both status probes answer
    // 0.
    e->On("bin/gs_ctl' ];then echo 1", Out("1"));
    e->On("status >/dev/null", Out("0"));
    e->On("vyxha -c", Out("0"));
  }
  // Replaces the reply for this node only, so its gs_ctl counts as absent and it gets no stop
  // command.
  execs_.at("10.0.0.2")->On("bin/gs_ctl' ];then echo 1", Out("0"));
  u.stopAllDatanode(ctx_);
  std::vector<std::string> stops;
  // Log lines have the form host, colon, command; the text before the first colon is the host.
  for (const auto& line : Sent("' stop -m")) stops.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(stops, (std::vector<std::string>{"10.0.0.3", "10.0.0.1"}));
}

TEST_F(UpgraderTest, RefusalsThatRunNothing) {
  Upgrader& u = U();
  // 3 and -1 lie just outside the accepted modes. The value is checked before any command is
  // built, which the empty log below confirms.
  EXPECT_EQ(ErrorOf([&] { u.setUpgradeMode(ctx_, 3); }), "invalid upgrade_mode value: 3");
  EXPECT_EQ(ErrorOf([&] { u.setUpgradeMode(ctx_, -1); }), "invalid upgrade_mode value: -1");
  EXPECT_TRUE(Log().empty());
  u.setUpgradeMode(ctx_, 2);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_TRUE(base::Contains(Log()[0], "gs_guc' reload -D")) << Log()[0];
  // The inner quotes around the value appear escaped because the whole setting is quoted once more
  // for the shell.
  EXPECT_TRUE(base::Contains(Log()[0], "-c 'upgrade_mode='\\''2'\\'''")) << Log()[0];
}

TEST_F(UpgraderTest, RelationMapFilesOnlyBelowTheOldNumber92420) {
  // 92.420 is the boundary itself and already counts as new enough, so all three calls must send
  // nothing.
  for (const char* number : {"92.420", "92.600"}) {
    mr_->OldVerCfg = Ver("3.0.6", number);
    Upgrader& u = U();
    u.backupGlobalRelmapFile(ctx_);
    u.restoreGlobalRelmapFile(ctx_);
    u.clearOldGlobalRelmapFile(ctx_);
    EXPECT_TRUE(Log().empty()) << number;
  }
  mr_->OldVerCfg = Ver("2.1.0", "92.299");
  Upgrader& u = U();
  u.backupGlobalRelmapFile(ctx_);
  u.restoreGlobalRelmapFile(ctx_);
  u.clearOldGlobalRelmapFile(ctx_);
  for (const auto& [host, e] : execs_) {
    const std::string dir = "'" + model_->GetInstanceByIP(host)->DBServer->DataDir + "/global/";
    // Backup and clearing test for the file first, so a missing map is no error there. Restore has
    // no such test and fails without the saved copy. It puts the saved map over both the live file
    // and its .backup twin, the second copy only if the first succeeded.
    const std::vector<std::string> want = {
        "if [ -f " + dir + "pg_filenode.map' ]; then cp -p " + dir + "pg_filenode.map' " + dir +
            "pg_filenode.old.map'; fi",
        "cp -p " + dir + "pg_filenode.old.map' " + dir + "pg_filenode.map' && cp -p " + dir +
            "pg_filenode.old.map' " + dir + "pg_filenode.map.backup'",
        "if [ -f " + dir + "pg_filenode.old.map' ];then rm -f " + dir + "pg_filenode.old.map';fi"};
    // Other commands, such as the checkpoints, are filtered out; what is left must match in
    // content and in order.
    std::vector<std::string> got;
    for (const auto& c : e->Commands()) {
      if (base::Contains(c, "pg_filenode")) got.push_back(c);
    }
    EXPECT_EQ(got, want) << host;
  }
  // Backup and restore each checkpoint first.
  EXPECT_EQ(Sent("-c 'CHECKPOINT;'").size(), 2u);
}

TEST_F(UpgraderTest, ClearPatchInfos) {
  for (const bool table : {false, true}) {
    shared_->log.clear();
    // The client prints a boolean as t or f; this is the answer to whether the patch table exists.
    Primary().On("schemaname=", Out(table ? "t" : "f"));
    U().clearPatchInfos(ctx_);
    for (const auto& [host, e] : execs_) {
      const std::string share = model_->GetInstanceByIP(host)->DBServer->AppDir + "/share";
      // The directory is quoted but the braces are not, so the shell expands them and one rm
      // removes both files. With -f a missing file is no error.
      EXPECT_EQ(Sent(host + ": rm -f '" + share + "'/{vyxdb_patch_info,ItemVersionMap}").size(),
                1u);
    }
    // The delete is sent only when the table exists, since on a missing table it would be an SQL
    // error.
    EXPECT_EQ(Sent("delete from pg_catalog.patch_information_table").size(), table ? 1u : 0u);
    // Only the primary is asked about the table.
    EXPECT_EQ(Sent("schemaname=").size(), 1u);
  }
}

TEST_F(UpgraderTest, PatchTimeAgainstTheNewKernelBuild) {
  int asked = 0;
  auto kernel = [&](const std::string& built) {
    // built is captured by value because the parameter is gone once kernel returns; asked is a
    // local of the test and can be held by reference.
    return [&asked, built](const base::Context&) {
      ++asked;
      return "gs_ctl (VyxDB 5.0.6 build c0ffee) compiled at " + built + " commit 0 last mr";
    };
  };
  Upgrader& u = U();
  // This patch time stays in force for the next checks, so one second in the kernel's build time
  // decides: built at 10:20:30 is equal and passes, built at 10:20:29 is older than the patch and
  // is refused.
  Primary().On("patch_build_time", Out("2024-03-01 10:20:30+08"));

  // No patch table: neither dump nor kernel version.
  Primary().On("schemaname=", Out("f"));
  u.newKernelVersion = kernel("2024-03-01 10:20:30");
  u.checkPatchInfo(ctx_);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(Sent("gs_dump").empty());

  Primary().On("schemaname=", Out("t"));
  u.checkPatchInfo(ctx_);
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(Sent("gs_dump").size(), 1u);
  // The dump holds only the rows of the one table (-a is data only) and goes to the primary's
  // temporary directory.
  EXPECT_TRUE(base::Contains(Sent("gs_dump")[0], "gs_dump -t patch_information_table -a -f '" +
                                                     u.primary->DBServer->TmpDir +
                                                     "/patch_information_table.sql'"));

  u.newKernelVersion = kernel("2024-03-01 10:20:29");
  EXPECT_EQ(ErrorOf([&] { u.checkPatchInfo(ctx_); }),
            "can't upgrade cluster cause old version db has patch new than new version db");

  // No build time in the version text: nothing to compare.
  u.newKernelVersion = [](const base::Context&) { return std::string("gs_ctl 5.0.6"); };
  // Passes although the patch table exists and holds a time.
  u.checkPatchInfo(ctx_);

  // The same time without its zone offset does not fit the expected layout, and the parse error is
  // passed on, not taken as no patch.
  Primary().On("patch_build_time", Out("2024-03-01 10:20:30"));
  EXPECT_NE(ErrorOf([&] { u.checkPatchInfo(ctx_); }).find("parsing time"), std::string::npos);

  // The stat file refuses before any SQL.
  shared_->log.clear();
  Primary().On(".vyxdb_patch_stat_file' ]];then echo 1", Out("1"));
  EXPECT_EQ(
      ErrorOf([&] { u.checkPatchInfo(ctx_); }),
      "found " + u.primary->DBServer->AppDir + "/.vyxdb_patch_stat_file exist, can not upgrade");
  // The single command is the probe for the stat file, so neither the table query nor the dump was
  // reached.
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(UpgraderTest, SegmentCompressedTables) {
  struct Case {
    std::string old;
    int tables;
    bool checked;
    bool and_so_on;
  };
  // 2.1.0 is outside 3.0.X and is not examined even with 13 tables. In 3.0.X one table is enough
  // to refuse. 12 and 13 surround the listing limit, and the closing note is expected from 12 on.
  const Case cases[] = {
      {"2.1.0", 13, false, false}, {"3.0.5", 0, true, false}, {"3.0.5", 1, true, false},
      {"3.0.6", 12, true, true},   {"3.0.6", 13, true, true},
  };
  for (const Case& c : cases) {
    shared_->log.clear();
    // The log file is removed and the logger hooked again for each case; lines left from the
    // previous case would spoil the counts below.
    fs::remove(log_);
    logger::ResetForTest();
    logger::HookFileLogger(log_, "debug", "text");
    mr_->OldVerCfg = Ver(c.old, "92.623");
    Upgrader& u = U();
    Primary().On("template0", Out("shopa\nshopb"));
    std::string a, b;
    // Even numbers go to shopa and odd ones to shopb. With 13 tables that is 7 and 6, so the limit
    // of 12 cuts off inside the second database and has to be counted across databases.
    for (int i = 0; i < c.tables; ++i) (i % 2 ? b : a) += "public|t" + std::to_string(i) + "\n";
    Primary().On("shopa", Out(a));
    Primary().On("shopb", Out(b));
    const std::string err = ErrorOf([&] { u.checkSegmentCompressedTable(ctx_); });
    const std::string what = c.old + " with " + std::to_string(c.tables);
    // Log() here is the list of commands sent to the hosts; UpgradeTest::Log() further down is the
    // text of the log file.
    EXPECT_EQ(Log().empty(), !c.checked) << what;
    if (!c.checked || c.tables == 0) {
      EXPECT_EQ(err, "") << what;
      continue;
    }
    EXPECT_EQ(err, "can not upgrade segment-compressed table from 3.0.X to higher version") << what;
    const std::string log = UpgradeTest::Log();
    // The total is the full number found, 13 in the last case, even though at most 12 are listed.
    EXPECT_NE(log.find(base::Sprintf("found %d segment-compressed tables", c.tables)),
              std::string::npos);
    // Databases in listed order: shopa's tables first.
    EXPECT_NE(log.find("database: shopa \ttable: public.t0"), std::string::npos) << what;
    EXPECT_EQ(log.find("and so on...") != std::string::npos, c.and_so_on) << what;
    const size_t listed = c.tables > 12 ? 12 : c.tables;
    size_t lines = 0;
    for (size_t p = log.find("\ttable: "); p != std::string::npos;
         p = log.find("\ttable: ", p + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, listed) << what;
  }
}

// A cluster that stays Degraded is asked every 3 s until the command time-out; the last state
// read is named.
TEST_F(UpgraderTest, StatusWaitTimesOutNamingTheLastState) {
  Upgrader& u = U();
  int asked = 0;
  u.clusterState = [&](const base::Context&) {
    ++asked;
    return std::string("Degraded");
  };
  EXPECT_EQ(ErrorOf([&] { u.retryCheckClusterStatus(ctx_); }),
            "timeout: cluster status is not Normal: Degraded");
  // 200 polls with a 3 s sleep after each make 600 s, the whole time-out.
  EXPECT_EQ(asked, 200);
  EXPECT_EQ(sleeps_, std::vector<std::string>(200, "3s"));
  asked = 0;
  // Degraded on the first two calls and Normal on the third, after which no further poll may
  // follow.
  u.clusterState = [&](const base::Context&) { return ++asked < 3 ? "Degraded" : "Normal"; };
  u.retryCheckClusterStatus(ctx_);
  EXPECT_EQ(asked, 3);
}

// A big upgrade hands the old catalogue number to every start when asked to; a minor one never.
TEST_F(UpgraderTest, StartWithTheOldNumberOnlyInABigUpgrade) {
  struct Case {
    std::string new_number;
    bool with_old;
    bool want;
  };
  // The old number is 92.623. 92.920 differs and makes the upgrade a big one; an equal number
  // makes it minor, and then the request for the old number is ignored.
  const Case cases[] = {{"92.920", true, true}, {"92.920", false, false}, {"92.623", true, false}};
  for (const Case& c : cases) {
    shared_->log.clear();
    mr_->NewVerCfg = Ver("5.0.6", c.new_number);
    Upgrader& u = U();
    Servers({"Stopped"});
    u.startAllDatanode(ctx_, c.with_old);
    const auto starts = Sent(" start -M ");
    ASSERT_EQ(starts.size(), 3u) << c.new_number;
    // The primary is started first, the reverse of the stop order, where it goes last.
    EXPECT_TRUE(starts[0].starts_with("10.0.0.1: ")) << starts[0];
    for (const auto& line : starts) {
      // The number is passed without its dot: 92.623 becomes 92623.
      EXPECT_EQ(base::Contains(line, " -o '-u 92623'"), c.want) << line;
    }
  }
}

// Every server is stopped (last instance first) before any is started with the old number; a
// failed stop starts nothing.
TEST_F(UpgraderTest, RestartStopsAllBeforeStartingAny) {
  Upgrader& u = U();
  // Running for the stop, stopped for the start's own check, then Normal.
  Servers({"Normal", "Stopped"});
  u.restartAllDatanodes(ctx_, true);
  std::vector<std::string> stops;
  for (const auto& line : Sent("' stop -m fast")) stops.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(stops, (std::vector<std::string>{"10.0.0.3", "10.0.0.2", "10.0.0.1"}));
  const auto stop_at = At("' stop -m");
  const auto start_at = At(" start -M ");
  ASSERT_EQ(start_at.size(), 3u);
  // The last stop comes before the first start in the shared log, so no server already runs with
  // the old number while another is still to be stopped.
  EXPECT_LT(stop_at.back(), start_at.front());
  EXPECT_EQ(Sent(" -o '-u 92623'").size(), 3u);

  shared_->log.clear();
  Servers({});
  execs_.at("10.0.0.2")->On("' stop -m", Fail("stop refused"));
  EXPECT_NE(ErrorOf([&] { u.restartAllDatanodes(ctx_, true); }).find("stop refused"),
            std::string::npos);
  EXPECT_TRUE(Sent(" start -M ").empty());
  // The primary, stopped last, is left running.
  stops.clear();
  for (const auto& line : Sent("' stop -m fast")) stops.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(stops, (std::vector<std::string>{"10.0.0.3", "10.0.0.2"}));
}

// A stopped cluster is started without the old number and checked again at once.
TEST_F(UpgraderTest, StatusWaitStartsAStoppedCluster) {
  Upgrader& u = U();
  std::vector<std::string> states = {"Stopped", "Normal"};
  u.clusterState = [&](const base::Context&) {
    const std::string s = states.front();
    // The last state is kept and repeated, so a further poll would read Normal and not an empty
    // list.
    if (states.size() > 1) states.erase(states.begin());
    return s;
  };
  Servers({"Stopped"});
  u.retryCheckClusterStatus(ctx_);
  EXPECT_EQ(Sent(" start -M ").size(), 3u);
  EXPECT_TRUE(Sent("-u 92623").empty());
  // No sleep between the start and the next check: the loop goes straight back to reading the
  // state.
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(states, std::vector<std::string>{"Normal"});
  EXPECT_NE(UpgradeTest::Log().find("try to start all datanodes"), std::string::npos);
}

// The configuration file only, on every node; a node's failure names it.
TEST_F(UpgraderTest, GlobalSyscacheSetOnEveryNode) {
  Upgrader& u = U();
  u.setClusterEnableGlobalSyscache(ctx_, false);
  for (const auto& [host, e] : execs_) {
    const auto cmds = e->Commands();
    // Exactly one command a node, so there is no separate reload or query beside the write.
    ASSERT_EQ(cmds.size(), 1u) << host;
    EXPECT_TRUE(base::Contains(cmds[0], "gs_guc' set -D")) << cmds[0];
    EXPECT_TRUE(base::Contains(cmds[0], "-c 'enable_global_syscache='\\''off'\\'''")) << cmds[0];
  }
  u.setClusterEnableGlobalSyscache(ctx_, true);
  EXPECT_EQ(Sent("-c 'enable_global_syscache='\\''on'\\'''").size(), 3u);
  EXPECT_TRUE(Sent("reload").empty());
  // Only the third node fails; the error has to carry that node's host and user in front of the
  // cause.
  execs_.at("10.0.0.3")->On("gs_guc' set", Fail("no space left"));
  const std::string err = ErrorOf([&] { u.setClusterEnableGlobalSyscache(ctx_, true); });
  EXPECT_TRUE(err.starts_with("[10.0.0.3][vyx]: ")) << err;
  EXPECT_NE(err.find("no space left"), std::string::npos) << err;
}

TEST_F(UpgraderTest, ClusterStateAndSettings) {
  Upgrader& u = U();
  u.clusterState = [](const base::Context&) { return std::string("Degraded"); };
  EXPECT_EQ(ErrorOf([&] { u.checkClusterState(ctx_); }),
            "cluster status should be Normal, current is Degraded");
  u.clusterState = [](const base::Context&) { return std::string("Normal"); };
  u.checkClusterState(ctx_);

  Primary().On("pg_settings where name=", Out("off"));
  EXPECT_EQ(ErrorOf([&] { u.checkGucValue(ctx_, "enable_stream_replication", "on"); }),
            R"(db config "enable_stream_replication": expect "on", actual "off")");
  Primary().On("pg_settings where name=", Out("on"));
  u.checkGucValue(ctx_, "enable_stream_replication", "on");

  Primary().On("show enable_global_syscache", Out("off"));
  u.checkEnableGlobalSyscache(ctx_);
  // The value is only recorded here, whatever it is. needToggleGlobalSyscache reads this entry
  // later.
  EXPECT_EQ(mr_->PostgresqlConf.at("enable_global_syscache"), "off");
}

TEST_F(UpgraderTest, SupportExtendedFeaturesRecordedOnlyWhenSwitched) {
  Upgrader& u = U();
  Primary().On("show support_extended_features", Out("on"));
  u.checkAndTurnOnSupportExtendedFeatures(ctx_);
  // With nothing recorded the restore has no value to put back and sends no command.
  u.restoreSupportExtendedFeatures(ctx_);
  EXPECT_TRUE(mr_->PostgresqlConf.empty());
  EXPECT_TRUE(Sent("gs_guc").empty());

  // The old value is in the state file before the switch: a failed switch loses nothing.
  Primary().On("show support_extended_features", Out("off"));
  Primary().On("gs_guc' reload", Fail("reload refused"));
  EXPECT_NE(ErrorOf([&] { u.checkAndTurnOnSupportExtendedFeatures(ctx_); }).find("reload refused"),
            std::string::npos);
  // Read back from the file on disk and not from mr_, since a process that dies after the failed
  // switch has only the file to restore from.
  EXPECT_EQ(parseMeta(mr_->MetaFile())->PostgresqlConf.at("support_extended_features"), "off");
  Primary().On("gs_guc' reload", Out(""));
  shared_->log.clear();
  u.checkAndTurnOnSupportExtendedFeatures(ctx_);
  EXPECT_EQ(mr_->PostgresqlConf.at("support_extended_features"), "off");
  u.restoreSupportExtendedFeatures(ctx_);
  // The first setting turns the feature on, the second puts back the recorded off.
  const auto gucs = Sent("support_extended_features='\\''");
  ASSERT_EQ(gucs.size(), 2u);
  EXPECT_TRUE(base::Contains(gucs[0], "'\\''on'\\''"));
  EXPECT_TRUE(base::Contains(gucs[1], "'\\''off'\\''"));
}

TEST_F(UpgraderTest, UnsetReadOnlyFailsOnlyOnTheGucCall) {
  Upgrader& u = U();
  Primary().On("show default_transaction_read_only", Fail("no connection"));
  u.unsetReadOnly(ctx_);
  // When the value cannot be read after the change, the call returns without an error and sends no
  // extra reload.
  EXPECT_TRUE(Sent("gs_ctl' -D").empty());
  Primary().On("show default_transaction_read_only", Out("on"));
  Primary().On("gs_ctl' -D", Fail("reload refused"));
  u.unsetReadOnly(ctx_);
  // The server still reports on, so one more reload is sent through gs_ctl. Its failure is
  // tolerated too.
  EXPECT_EQ(Sent("gs_ctl' -D").size(), 1u);
  Primary().On("gs_guc' reload", Fail("gs_guc failed"));
  // The change of the parameter itself is the one step whose failure is thrown.
  EXPECT_NE(ErrorOf([&] { u.unsetReadOnly(ctx_); }).find("gs_guc failed"), std::string::npos);
}

TEST_F(UpgraderTest, NeedToggleGlobalSyscache) {
  struct Case {
    std::string old;
    std::optional<std::string> recorded;
    bool want;
  };
  // A switch is needed only for an old version below 5.0.0 whose recorded value is not off. No
  // record counts like on, and 5.0.0 itself needs none.
  const Case cases[] = {
      {"3.0.6", "off", false}, {"3.0.6", "on", true},          {"3.0.6", std::nullopt, true},
      {"5.0.0", "on", false},  {"5.0.6", std::nullopt, false},
  };
  for (const Case& c : cases) {
    mr_->OldVerCfg = Ver(c.old, "92.623");
    mr_->PostgresqlConf.clear();
    if (c.recorded) mr_->PostgresqlConf["enable_global_syscache"] = *c.recorded;
    EXPECT_EQ(U().needToggleGlobalSyscache(), c.want) << c.old;
  }
  mr_->OldVerCfg = Ver("3.0.6", "92.623");
  // The flag chooses the side: false compares the new version, 5.0.6, with the argument and true
  // the old one, 3.0.6. The result is -1, 0 or 1 as that version is lower, equal or higher.
  EXPECT_EQ(U().compareVersion("5.0.6", false), 0);
  EXPECT_EQ(U().compareVersion("5.1.0", false), -1);
  EXPECT_EQ(U().compareVersion("3.0.5", true), 1);
}

TEST_F(UpgraderTest, RemoteTmpDirAndTheReadOnlyQuestion) {
  Upgrader& u = U();
  u.createRemoteTmpDir(ctx_);
  for (const auto& [host, e] : execs_) {
    const std::string dir = model_->GetInstanceByIP(host)->DBServer->TmpDir + "/upgrade";
    EXPECT_EQ(e->Commands(), std::vector<std::string>{MakeUpgradeDirCmd(dir)});
  }
  // A node without a directory entry is an error naming its ID; no path is made up for it.
  u.remoteUpgradeDirMap.erase(model_->GetInstanceByIP("10.0.0.3")->ID);
  EXPECT_EQ(ErrorOf([&] { u.createRemoteTmpDir(ctx_); }),
            base::Sprintf("[10.0.0.3][vyx]: unexpected, not initialize temp dir path for datanode "
                          "%d ",
                          model_->GetInstanceByIP("10.0.0.3")->ID));

  prompter_->Confirm(false, "set cluster to readonly during upgrade");
  // A no to the question is raised as an error with this code, so the caller cannot carry on by
  // accident.
  EXPECT_EQ(CodeOf([&] { u.warnReadOnly(); }), 4038);
  prompter_->Confirm(true);
  u.warnReadOnly();
  u.opt.AssumeYes = true;
  // No answer is scripted for this call: with AssumeYes the question is not asked.
  u.warnReadOnly();
}

// Addresses are set after the model is built, which keeps two servers on one host apart.
TEST_F(UpgraderTest, PreTips) {
  constexpr char kTip[] =
      "Tip:\n\tThe upgrade process relies on SSH.\n\tPlease ensure that the network is always "
      "worked\n\tduring the upgrade process.\n";
  const std::string one = R"(global:
  cluster_name: trio
  user: vyx
  base_dir: /data/vyx
db_servers:
  - host: 10.0.0.1
    role: primary
)";
  struct Case {
    std::string yaml;
    std::string host;
    std::string want;
  };
  // The tip is left out only for a single server on a loopback address. A host that does not parse
  // as an address counts as remote, and several servers get the tip even on loopback.
  const Case cases[] = {
      {one, "127.0.0.1", ""},
      {one, "10.0.0.1", kTip},
      {one, "not an address", kTip},
      {testing::kTrio, "127.0.0.1", kTip},
  };
  for (const Case& c : cases) {
    model_ = Model(c.yaml);
    for (const auto& inst : model_->DBInsts()) inst->DBServer->Host = c.host;
    std::ostringstream out;
    // The upgrader is built after the model and its hosts have been replaced, so it sees this
    // case's addresses.
    U().printPreTips(out);
    EXPECT_EQ(out.str(), c.want) << c.host;
  }
}

TEST(UpgraderTipsTest, ClosingTips) {
  // Colour is a process-wide switch. It is off here so that the texts compare as plain strings,
  // and turned on again below for the last check.
  color::SetEnabled(false);
  std::ostringstream commit, upgrade;
  printCommitOrRollbackTip(commit, "trio");
  printUpgradeOrRollbackTip(upgrade, "trio");
  EXPECT_EQ(commit.str(),
            "\nIf you confirm that the upgrade is correct, you can run this command to finish the "
            "upgrade:\n"
            "    zuvak cluster -n trio upgrade-commit\n"
            "If you want to rollback the upgrade, you can run:\n"
            "    zuvak cluster -n trio upgrade-rollback [-H|--host HOST] [-i|--id ID]\n");
  EXPECT_EQ(upgrade.str(),
            "\nThere are still some datanodes not upgraded, you can run this command to upgrade "
            "them:\n"
            "    zuvak cluster -n trio upgrade [-H|--host HOST] [-i|--id ID] [-R|--remain]\n"
            "If you want to rollback previous upgraded datanodes, you can run:\n"
            "    zuvak cluster -n trio upgrade-rollback [-H|--host HOST] [-i|--id ID]\n");
  color::SetEnabled(true);
  std::ostringstream bold;
  printCommitOrRollbackTip(bold, "trio");
  // With colour on, the escape codes enclose just the command to type: bold white before it and a
  // reset after it.
  EXPECT_NE(bold.str().find("\x1b[1;37mzuvak cluster -n trio upgrade-commit\x1b[0m"),
            std::string::npos);
}

}  // namespace
}  // namespace zuvak::upgrade
