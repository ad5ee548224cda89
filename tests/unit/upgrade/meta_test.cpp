// The upgrade state file: its exact JSON, what reads back, the step counters, the targets an
// upgrade or rollback run deduces, the probes and hooks, and writes that never leave a cut file.
#include "upgrade/meta.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "cluster/instance.h"
#include "core/consts.h"
#include "core/errx.h"
#include "deploy/installation_pkg.h"
#include "support/error_text.h"
#include "upgrade_testing.h"

namespace zuvak::upgrade {
namespace {

using zuvak::testing::CodeOf;
using zuvak::testing::ErrorOf;

// Parts that were not set are written as null, and so is an empty node list, while an empty
// parameter map is written as {}.
constexpr char kFresh[] =
    R"({"is_in_upgrade":false,"is_rolling":false,"need_upgrade_plugin":false,)"
    R"("plugin_upgrade_patch":"","old_ver_cfg":null,"new_ver_cfg":null,"new_pkg":null,)"
    R"("sql_data":null,"postgresql_map":{},"node_infos":null})";

dbversion::VersionCfg Ver(const std::string& version, const std::string& number,
                          const std::string& commit) {
  return {"VyxDB", version, number, commit, "VyxDB " + version};
}

// Replaces the file's content. The temporary stream closes at the end of the statement, so a
// reader called next sees the whole text.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class MetaTest : public testing::UpgradeTest {
 protected:
  // Ends in a zone of its own, so that local times have a fixed offset.
  void SetUp() override {
    // The old zone is copied into a string because setenv may invalidate the pointer that getenv
    // returned, and had_tz_ tells an unset variable from an empty one. In POSIX notation the sign
    // is reversed: "CST-8" lies eight hours ahead of UTC. The C library picks up the change
    // through tzset.
    UpgradeTest::SetUp();
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    UpgradeTest::TearDown();
  }
  std::unique_ptr<MetaRecorder> Fresh() { return newMetaRecorder("trio", Option{}); }
  // Keeps the order of the list, so comparisons of targets check their order as well.
  std::vector<int64_t> IDs(const InstanceList& insts) {
    std::vector<int64_t> out;
    for (const auto& i : insts) out.push_back(i->ID);
    return out;
  }

  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(MetaTest, FreshAndFullRecordsAsTheFileHoldsThem) {
  UpgradeDir();
  auto rec = Fresh();
  // Creating the recorder already makes the file, empty and readable by its owner only; the JSON
  // appears with the first persist.
  struct stat st {};
  ASSERT_EQ(::stat(MetaPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  rec->persist();
  EXPECT_EQ(file::ReadContent(MetaPath()), kFresh);

  rec->IsInUpgrade = true;
  rec->PluginUpgradePatch = "/p/patch.tar.gz";
  rec->OldVerCfg = Ver("3.0.6", "92.623", "aaaa");
  rec->NewVerCfg = Ver("5.0.6", "92.920", "bbbb");
  install::InstallationPkg pkg;
  pkg.KernelPkgName = "k.tar.gz";
  pkg.PkgPath = "/pkgs/v.tar.gz";
  rec->NewPkg = std::make_shared<install::InstallationPkg>(pkg);
  // Map keys come out sorted, "cmserver" before "datanode", but the names inside a list keep their
  // order: "b" stays ahead of "a".
  rec->UpgradeSQLData = SQLData{"/sql", std::map<std::string, std::vector<std::string>>{
                                            {"datanode", {"b", "a"}}, {"cmserver", {"c"}}}};
  rec->SetPostgresqlConf("support_extended_features", "off");
  rec->SetPostgresqlConf("enable_global_syscache", "on");
  rec->addID(6001, "primary");
  rec->addID(6002, "standby");
  rec->NodeInfos[0].CurStep = 3;
  // 1700000000 is 22:13:20 UTC on 14 November 2023, hence 06:13:20 on the 15th at +08:00. The
  // 120000000 nanoseconds are written as .12, without trailing zeros. The times left unset are
  // written in UTC, whatever the zone.
  rec->NodeInfos[0].UpgradeTime = base::Time::FromUnix(1700000000, 120000000);
  rec->persist();
  // The package's own JSON is spliced into the expected text, so this test fixes its place in the
  // record and not its format.
  const std::string pkg_json = pkg.ToJSON();
  EXPECT_EQ(
      file::ReadContent(MetaPath()),
      R"({"is_in_upgrade":true,"is_rolling":false,"need_upgrade_plugin":false,)"
      R"("plugin_upgrade_patch":"/p/patch.tar.gz",)"
      R"("old_ver_cfg":{"vendor":"VyxDB","version":"3.0.6","number":"92.623",)"
      R"("commit_id":"aaaa","raw_version":"VyxDB 3.0.6"},)"
      R"("new_ver_cfg":{"vendor":"VyxDB","version":"5.0.6","number":"92.920",)"
      R"("commit_id":"bbbb","raw_version":"VyxDB 5.0.6"},)"
      R"("new_pkg":)" +
          pkg_json +
          R"(,"sql_data":{"sql_dir":"/sql","del_guc":{"cmserver":["c"],"datanode":["b","a"]}},)"
          R"("postgresql_map":{"enable_global_syscache":"on","support_extended_features":"off"},)"
          R"("node_infos":[{"cur_step":3,"id":6001,"role":"primary",)"
          R"("upgrade_time":"2023-11-15T06:13:20.12+08:00",)"
          R"("rollback_time":"0001-01-01T00:00:00Z"},)"
          R"({"cur_step":0,"id":6002,"role":"standby",)"
          R"("upgrade_time":"0001-01-01T00:00:00Z","rollback_time":"0001-01-01T00:00:00Z"}]})");

  // What was written reads back to the same text.
  auto again = parseMeta(MetaPath());
  EXPECT_EQ(again->ToJSON(), file::ReadContent(MetaPath()));
  EXPECT_TRUE(again->NodeInfos[1].UpgradeTime.IsZero());
  EXPECT_EQ(again->NodeInfos[0].UpgradeTime.Unix(), 1700000000);
}

TEST_F(MetaTest, OddFilesReadBack) {
  UpgradeDir();
  struct Case {
    const char* content;
    bool in_upgrade;
    size_t entries;
  };
  // Unknown keys are ignored both at the top and inside a node entry, and an entry without a role
  // is accepted. An explicit null reads as an empty map or list.
  const Case cases[] = {
      {"", false, 0},
      {R"({"is_in_upgrade":true,"future_key":[1,2],"node_infos":[{"id":7,"cur_step":9,"x":1}]})",
       true, 1},
      {R"({"is_in_upgrade":true,"postgresql_map":null,"node_infos":null,"sql_data":null})", true,
       0},
  };
  for (const Case& c : cases) {
    Write(MetaPath(), c.content);
    auto rec = GetUpgradeMeta("trio");
    EXPECT_EQ(rec->IsInUpgrade, c.in_upgrade) << c.content;
    EXPECT_EQ(rec->NodeInfos.size(), c.entries) << c.content;
    EXPECT_TRUE(rec->PostgresqlConf.empty()) << c.content;
    EXPECT_EQ(IsInUpgrade("trio"), c.in_upgrade) << c.content;
  }
  // A zero-byte file: no entries count as all finished, but nobody asks past the first hook.
  Write(MetaPath(), "");
  EXPECT_EQ(GetUpgradeVersion("trio"),
            std::make_pair(true, std::optional<dbversion::VersionCfg>()));
  // A cut document, a wrong top-level type and a wrong field type make the full read fail. The two
  // probes do not pass the error on: they answer false.
  for (const char* bad : {"{", "[1]", R"({"is_in_upgrade":"yes"})"}) {
    Write(MetaPath(), bad);
    EXPECT_NE(ErrorOf([&] { GetUpgradeMeta("trio"); }), "") << bad;
    EXPECT_FALSE(IsInUpgrade("trio")) << bad;
    EXPECT_EQ(GetUpgradeVersion("trio").first, false) << bad;
  }
  std::filesystem::remove(MetaPath());
  // The same absence has two forms: GetUpgradeMeta raises a coded error, parseMeta a plain message
  // with the path.
  EXPECT_EQ(CodeOf([&] { GetUpgradeMeta("trio"); }), 50205);
  EXPECT_EQ(ErrorOf([&] { parseMeta(MetaPath()); }), "metafile " + MetaPath() + " not found");
  EXPECT_FALSE(IsInUpgrade("trio"));
}

TEST_F(MetaTest, StepCounters) {
  struct Case {
    const char* name;
    std::vector<int> before;
    std::function<void(MetaRecorder&)> op;
    std::vector<int> after;
    std::vector<bool> upgrade_stamped, rollback_stamped;
  };
  // Positions stand for IDs 1, 2, 3. Only a node whose step really changes gets a time stamp: in
  // the first row 8 -> 9 and 0 -> 1 are stamped, while the node held at 9 is not. Going down works
  // the same way, with the node held at 0 left unstamped.
  const Case cases[] = {
      {"all up stops at 9",
       {8, 9, 0},
       [](MetaRecorder& r) { r.allNodesStepIncr(); },
       {9, 9, 1},
       {true, false, true},
       {false, false, false}},
      {"all down stops at 0",
       {0, 1, 9},
       [](MetaRecorder& r) { r.allNodesStepDecr(); },
       {0, 0, 8},
       {false, false, false},
       {false, true, true}},
      {"partial up",
       {1, 1, 1},
       [](MetaRecorder& r) {
         // 42 has no entry; it must not raise an error or disturb the others.
         r.partialNodesStepIncr({1, 3, 42});
       },
       {2, 1, 2},
       {true, false, true},
       {false, false, false}},
      {"partial down",
       {5, 5, 0},
       [](MetaRecorder& r) {
         // Node 3 is already at 0, so it is named but neither moved nor stamped.
         r.partialNodesStepDecr({2, 3});
       },
       {5, 4, 0},
       {false, false, false},
       {false, true, false}},
  };
  for (const Case& c : cases) {
    MetaRecorder r;
    // addID appends, so entry i belongs to ID i + 1, and the checks below can use both the index
    // and the ID.
    for (size_t i = 0; i < c.before.size(); i++) {
      r.addID(static_cast<int64_t>(i + 1), "standby");
      r.NodeInfos[i].CurStep = c.before[i];
    }
    c.op(r);
    for (size_t i = 0; i < c.after.size(); i++) {
      EXPECT_EQ(r.GetStep(static_cast<int64_t>(i + 1)), c.after[i]) << c.name << " #" << i;
      EXPECT_EQ(!r.NodeInfos[i].UpgradeTime.IsZero(), c.upgrade_stamped[i]) << c.name << i;
      EXPECT_EQ(!r.NodeInfos[i].RollbackTime.IsZero(), c.rollback_stamped[i]) << c.name << i;
    }
  }
  // Only the first move forward stamps the time.
  MetaRecorder r;
  r.addID(1, "primary");
  r.NodeInfos[0].UpgradeTime = base::Time::FromUnix(1000);
  r.allNodesStepIncr();
  EXPECT_EQ(r.NodeInfos[0].UpgradeTime.Unix(), 1000);
  // A known ID keeps its entry, role included.
  r.addID(1, "standby");
  EXPECT_EQ(r.NodeInfos.size(), 1u);
  EXPECT_EQ(r.NodeInfos[0].Role, "primary");
  // An unknown ID reads as step 0, the same as a node that has not started.
  EXPECT_EQ(r.GetStep(99), 0);
  // With no entries there is nothing unfinished, so the answer is true.
  EXPECT_TRUE(MetaRecorder().isAllFinished());
  EXPECT_EQ(StepString(9), "restart_dn_finally");
  EXPECT_EQ(StepString(10), "unknown(10)");
  EXPECT_EQ(MetaRecorder().String(),
            "<stepRecorder file= old_ver= new_ver= plugin_upgrade_pkg= is_closed=false "
            "node_infos=[]>");
}

// Reaching step 9 is not finishing it: the node stays an upgrade target, the upgrade reads as not
// done, and the file says so, until a move up from 9 records that the last step succeeded; a move
// back clears it.
TEST_F(MetaTest, TheLastStepIsFinishedOnlyOnceItHasSucceeded) {
  UpgradeDir();
  auto rec = Fresh();
  const auto model = Model();
  for (const auto& inst : model->DBInsts()) rec->addID(inst->ID, inst->DBServer->Role);
  // Each node is put one step before the last, so the next increment brings them all to step 9
  // with that step still pending.
  for (NodeRecorder& n : rec->NodeInfos) n.CurStep = kStepExecPostSQL;
  rec->IsInUpgrade = true;
  rec->allNodesStepIncr();
  rec->persist();
  EXPECT_TRUE(rec->isAllIn(kStepRestartDnFinally));
  EXPECT_FALSE(rec->isAllFinished());
  EXPECT_FALSE(GetUpgradeVersion("trio").first);
  // All three stay targets although their step is already 9; otherwise a rerun could not repeat a
  // final restart that failed.
  EXPECT_EQ(rec->deduceUpgradeTargets(*model, Option{}).size(), 3u);
  EXPECT_NE(file::ReadContent(MetaPath()).find(R"("last_step_pending":true)"), std::string::npos);
  EXPECT_FALSE(parseMeta(MetaPath())->isAllFinished());

  // An increment at 9 leaves the number alone and only clears the pending mark, here for one node.
  // The upgrade as a whole is finished once the other two have followed.
  rec->partialNodesStepIncr({rec->NodeInfos[0].ID});
  EXPECT_TRUE(rec->NodeInfos[0].Finished());
  EXPECT_FALSE(rec->isAllFinished());
  rec->allNodesStepIncr();
  rec->persist();
  EXPECT_TRUE(parseMeta(MetaPath())->isAllFinished());
  EXPECT_TRUE(GetUpgradeVersion("trio").first);
  EXPECT_TRUE(rec->deduceUpgradeTargets(*model, Option{}).empty());
  // The key is written only while a last step is pending, so a finished record does not contain
  // it.
  EXPECT_EQ(file::ReadContent(MetaPath()).find("last_step_pending"), std::string::npos);

  // The first call changes nothing on finished nodes, the second takes them back to 8, and the
  // third reaches 9 again with a new pending mark.
  rec->allNodesStepIncr();
  rec->allNodesStepDecr();
  rec->allNodesStepIncr();
  EXPECT_FALSE(rec->isAllFinished());
}

// The state file is read as the topology is: a pipe, a device or an oversized file is refused
// at once, by the readers other commands use too, and never written into.
TEST_F(MetaTest, OnlyABoundedRegularFileIsRead) {
  UpgradeDir();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  // Opening a pipe that has no writer would block, and /dev/zero never ends, so both must be
  // refused before any read. The oversized file is just one byte over the limit; resize_file
  // extends it without writing the data.
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "is not a regular file"},
      {"oversized",
       [](const std::string& p) {
         Write(p, "");
         std::filesystem::resize_file(p, file::kMaxConfigFileSize + 1);
       },
       "is larger than"},
  };
  for (const Case& c : cases) {
    // mkfifo and create_symlink fail on an existing path, so the file of the previous case has to
    // go first.
    std::filesystem::remove(MetaPath());
    c.make(MetaPath());
    EXPECT_NE(ErrorOf([&] { GetUpgradeMeta("trio"); }).find(c.want), std::string::npos) << c.name;
    EXPECT_FALSE(IsInUpgrade("trio")) << c.name;
    EXPECT_FALSE(GetUpgradeVersion("trio").first) << c.name;
  }
  // A pipe put in the place of a file being written is not waited on.
  std::filesystem::remove(MetaPath());
  // The recorder is made while the path is free, and the pipe takes the file's place afterwards.
  // Opening it for writing would wait for a reader, so persist has to fail instead of hanging.
  auto rec = Fresh();
  std::filesystem::remove(MetaPath());
  ASSERT_EQ(::mkfifo(MetaPath().c_str(), 0600), 0);
  EXPECT_NE(ErrorOf([&] { rec->persist(); }), "");
  // The path must not have become a regular file, which a rename over the pipe would have made of
  // it.
  EXPECT_FALSE(std::filesystem::is_regular_file(MetaPath()));
}

TEST_F(MetaTest, UpgradeAndRollbackTargets) {
  auto m = Model();
  const auto all = IDs(m->DBInsts());
  ASSERT_EQ(all.size(), 3u);
  const int64_t a = all[0], b = all[1], c = all[2];
  struct Case {
    // The error fields hold nothing for success, a five-digit text to compare with the error code,
    // or else the full message.
    const char* name;
    std::vector<std::pair<int64_t, int>> entries;  // id, step
    Option opt;
    std::vector<int64_t> upgrade;
    std::string upgrade_error;
    std::vector<int64_t> rollback;
    std::string rollback_error;
  };
  auto opt = [](std::vector<std::string> hosts, std::vector<int64_t> ids, bool remain) {
    Option o;
    o.Hosts = std::move(hosts);
    o.IDs = std::move(ids);
    o.Remain = remain;
    return o;
  };
  const std::string remain_err = "can't specify the --remain when specified the -H or -i";
  // Without entries an upgrade takes all datanodes and a rollback none. With entries and no
  // options, an upgrade resumes steps 1 to 8, and a rollback takes those above 0, finished ones
  // included. Remain adds the nodes not yet begun, such as c. In the -H row, a and c come from the
  // hosts and b from the IDs; the upgrade drops a as finished, leaving {c, b}, and the rollback
  // drops c, which is at 0.
  const Case cases[] = {
      {"no entries", {}, {}, {a, b, c}, "", {}, ""},
      {"resume only 1 to 8", {{a, 9}, {b, 4}, {c, 0}}, {}, {b}, "", {a, b}, ""},
      {"every entry at 0 or 9", {{a, 9}, {b, 0}, {c, 9}}, {}, {}, "", {a, c}, ""},
      {"remain", {{a, 9}, {b, 4}}, opt({}, {}, true), {b, c}, "", {a, b}, ""},
      {"remain without entries", {}, opt({}, {}, true), {a, b, c}, "", {}, ""},
      {"remain with -H", {}, opt({"10.0.0.1"}, {}, true), {}, remain_err, {}, ""},
      {"remain with -i", {}, opt({}, {a}, true), {}, remain_err, {}, ""},
      {"hosts drop finished",
       {{a, 9}, {b, 2}},
       opt({"10.0.0.1", "10.0.0.3"}, {b}, false),
       {c, b},
       "",
       {a, b},
       ""},
      {"unknown host", {}, opt({"10.9.9.9"}, {}, false), {}, "50106", {}, "50106"},
      {"unknown id", {{a, 3}}, opt({}, {4242}, false), {}, "50108", {}, "50108"},
      {"listed id without datanode", {{a, 3}, {4242, 3}}, {}, {a}, "", {}, "50108"},
  };
  for (const Case& k : cases) {
    MetaRecorder r;
    for (const auto& [id, step] : k.entries) {
      r.addID(id, "x");
      // Writing the step directly sets no pending mark, so a 9 here counts as finished.
      r.NodeInfos.back().CurStep = step;
    }
    auto check = [&](auto fn, const std::vector<int64_t>& want, const std::string& err,
                     const char* what) {
      // The call runs inside ErrorOf, so an unexpected error is reported with the name of its case
      // and the remaining cases still run.
      if (err.empty()) {
        InstanceList got;
        EXPECT_EQ(ErrorOf([&] { got = fn(); }), "") << k.name << " " << what;
        EXPECT_EQ(IDs(got), want) << k.name << " " << what;
      } else if (err == "50106" || err == "50108") {
        EXPECT_EQ(std::to_string(CodeOf([&] { fn(); })), err) << k.name << " " << what;
      } else {
        EXPECT_EQ(ErrorOf([&] { fn(); }), err) << k.name << " " << what;
      }
    };
    check([&] { return r.deduceUpgradeTargets(*m, k.opt); }, k.upgrade, k.upgrade_error, "upgrade");
    // The conflict between Remain and -H or -i concerns upgrades only. It is cleared here so that
    // those rows test the rollback choice by itself.
    Option rb = k.opt;
    rb.Remain = false;
    check([&] { return r.deduceRollbackTargets(*m, rb); }, k.rollback, k.rollback_error,
          "rollback");
  }
  // The log gathers the messages of all cases, so one search after the loop is enough.
  const std::string log = Log();
  EXPECT_NE(log.find(base::Sprintf("datanodes [%d] has been upgraded, ignore them", a)),
            std::string::npos);
  EXPECT_NE(log.find(base::Sprintf("datanodes [%d] not need rollback, ignore them", c)),
            std::string::npos);
}

TEST_F(MetaTest, RecorderLifecycle) {
  UpgradeDir();
  Option o;
  o.PluginUpgradePatch = "/from/option.tar.gz";
  // The new state file is empty and records no patch, so the option's path is taken.
  auto rec = newMetaRecorder("trio", o);
  EXPECT_EQ(rec->PluginUpgradePatch, "/from/option.tar.gz");
  rec->addID(1, "primary");
  rec->persist();
  // The recorded patch wins over the option's on a later run; an empty one takes the option's.
  rec->setPluginUpgradePatch("/recorded.tar.gz");
  rec->persist();
  EXPECT_EQ(newMetaRecorder("trio", o)->PluginUpgradePatch, "/recorded.tar.gz");
  // The entry added above comes back from the file, so a later run continues from the recorded
  // steps.
  EXPECT_EQ(newMetaRecorder("trio", o)->NodeInfos.size(), 1u);

  // A file deleted meanwhile is not recreated.
  std::filesystem::remove(MetaPath());
  EXPECT_NE(ErrorOf([&] { rec->persist(); }).find("no such file"), std::string::npos)
      << ErrorOf([&] { rec->persist(); });
  EXPECT_FALSE(file::IsExist(MetaPath()));

  rec = newMetaRecorder("trio", o);
  rec->persist();
  // Removing deletes the file and closes the recorder. A later persist is then refused with an
  // error of its own, and a second remove does nothing.
  rec->remove();
  EXPECT_FALSE(file::IsExist(MetaPath()));
  EXPECT_EQ(ErrorOf([&] { rec->persist(); }), "step recorder is closed");
  EXPECT_EQ(ErrorOf([&] { rec->remove(); }), "");
}

TEST_F(MetaTest, ConcurrentPersistsAlwaysLeaveAWholeFile) {
  UpgradeDir();
  auto rec = Fresh();
  for (int i = 1; i <= 8; i++) rec->addID(i, "standby");
  // The file must hold JSON before the reader starts: a fresh one is empty, and empty text would
  // count as bad.
  rec->persist();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string text = file::ReadContent(MetaPath());
      // A file seen while truncated or half written does not parse, so a single such read fails
      // the test. The count is atomic because this runs on the reader's thread.
      if (!nlohmann::json::accept(text)) bad++;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 1; t <= 8; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // Each writer moves its own node but saves the record shared by all. Twenty increments are
        // more than the nine needed, and the extra ones leave the step at 9.
        rec->partialNodesStepIncr({t});
        rec->SetPostgresqlConf("k" + std::to_string(t), std::string(200, 'x'));
        rec->persist();
      }
    });
  }
  for (auto& w : writers) w.join();
  // The reader is stopped only after all writers have ended, so it watches the file through all
  // their saves.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  auto back = parseMeta(MetaPath());
  // The file left on disk must hold the steps of all eight nodes, not just those of the writer
  // that saved last.
  EXPECT_TRUE(back->isAllIn(9));
}

// A persist that cannot write all of the record (the child's file size limit stops it) leaves
// the previous record; written in place, the file would have been cut or emptied.
TEST_F(MetaTest, FailedWriteKeepsThePreviousRecord) {
  UpgradeDir();
  auto rec = Fresh();
  rec->setIsInUpgrade(true);
  rec->addID(1, "primary");
  rec->persist();
  const std::string before = file::ReadContent(MetaPath());
  // The old record must fit well under the 512-byte limit set below, and the 4096-byte value must
  // not, so that only the new record fails to be written.
  ASSERT_LT(before.size(), 400u);
  rec->SetPostgresqlConf("big", std::string(4096, 'x'));
  // The limit is set in a child process, so the test process itself can go on writing files.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Going over the limit raises SIGXFSZ, which ends a process by default. With the signal
    // ignored, the write fails with an error that persist can report.
    rlimit lim{512, 512};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Exit code 3 means persist raised an error, and 0 that it claimed success. Leaving through
    // _exit keeps the child from running the test program's own exit handlers.
    int code = 0;
    try {
      rec->persist();
    } catch (const std::exception&) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal would fail here, so such a death is not mistaken for a reported
  // error.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(file::ReadContent(MetaPath()), before);
  EXPECT_TRUE(IsInUpgrade("trio"));
}

TEST_F(MetaTest, HooksReadTheStateFile) {
  // The hooks are global and RegisterHooks overwrites them, so the previous ones are kept and put
  // back at the end for other tests in the same process.
  const auto saved_in = antidep::IsInUpgradeHook;
  const auto saved_ver = antidep::UpgradeVersionHook;
  const auto saved_rec = antidep::UpgradeRecordHook;
  RegisterHooks();
  UpgradeDir();
  auto rec = Fresh();
  rec->setIsInUpgrade(true);
  rec->OldVerCfg = Ver("3.0.6", "92.623", "a");
  rec->NewVerCfg = Ver("5.0.7", "92.920", "b");
  rec->addID(11, "primary");
  rec->addID(12, "standby");
  rec->partialNodesStepIncr({11});
  rec->persist();
  EXPECT_TRUE(antidep::IsInUpgradeHook("trio"));
  // One node is at step 1 and the other at 0, so the upgrade is not done; the version returned is
  // the new one, not the old.
  auto [done, target] = antidep::UpgradeVersionHook("trio");
  EXPECT_FALSE(done);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->Version, "5.0.7");
  const antidep::UpgradeRecord r = antidep::UpgradeRecordHook("trio");
  EXPECT_EQ(r.GetStep(11), 1);
  EXPECT_EQ(r.GetStep(12), 0);
  EXPECT_EQ(r.OldVerCfg->Number, "92.623");
  // A cluster without a state file simply is not in upgrade, but asking for its record is an
  // error.
  EXPECT_FALSE(antidep::IsInUpgradeHook("other"));
  EXPECT_EQ(CodeOf([] { antidep::UpgradeRecordHook("other"); }), 50205);
  antidep::IsInUpgradeHook = saved_in;
  antidep::UpgradeVersionHook = saved_ver;
  antidep::UpgradeRecordHook = saved_rec;
}

}  // namespace
}  // namespace zuvak::upgrade
