// The scale-in engine over scripted executors: the state refresh with a host down, what the drop
// chains send to a removed host per option, the confirmation table, the rewrite of the remaining
// instances, and runs that fail or are interrupted after the drop or whose final save fails.
#include "scale/scale_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>

#include "base/errors.h"
#include "cluster/clusterinfo.h"
#include "core/file.h"
#include "core/util.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "topology/metadata.h"
#include "unit/scale/scale_testing.h"

namespace zuvak::scale {
namespace {

using testing::kCM;
using testing::kFour;
using testing::kThree;
using testing::Out;

class ScaleInTest : public testing::ScaleTest {
 protected:
  // An engine over `topology` that removes `hosts`, as NewInScaler leaves it.
  std::unique_ptr<InScaler> Engine(const char* topology, std::vector<std::string> hosts) {
    auto opt = std::make_shared<Option>();
    opt->Hosts = std::move(hosts);
    opt->AssumeYes = true;
    auto engine = std::make_unique<InScaler>(opt, Build(topology), nullptr);
    engine->ResolveTargets();
    return engine;
  }
  // An empty metadata home for the cluster, so that its topology can be saved.
  static void FreshClusterDir() {
    const std::filesystem::path dir = metadata::ClusterPath("c");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  static std::vector<std::string> StoredHosts() {
    std::vector<std::string> hosts;
    for (const auto& s : metadata::GetClusterConfig("c").DBServers) hosts.push_back(s->Host);
    return hosts;
  }
  std::string Sent(const std::string& host) const {
    return base::Join(users_.at(host)->Commands(), "\n") + "\n--- sudo\n" +
           base::Join(sudos_.at(host)->Commands(), "\n");
  }
  // Each remaining host was rewritten once: its replication settings without 10.0.0.2, its access
  // rules of 10.0.0.2 deleted, one file sent.
  void ExpectRewrittenWithout2(std::initializer_list<const char*> hosts) {
    for (const char* host : hosts) {
      SCOPED_TRACE(host);
      const auto guc = Matching(*users_[host], "gs_guc' set");
      ASSERT_EQ(guc.size(), 1u);
      EXPECT_FALSE(base::Contains(guc[0], "10.0.0.2")) << guc[0];
      const auto hba = Matching(*users_[host], "pg_hba.conf");
      ASSERT_EQ(hba.size(), 1u);
      EXPECT_TRUE(base::Contains(hba[0], "10\\.0\\.0\\.2\\//d")) << hba[0];
      EXPECT_EQ(users_[host]->Uploads().size(), 1u);
    }
  }
};

// A host down outside the targets keeps its stored role, as in the status rows, so that another
// host can still be removed; the refresh is saved.
TEST_F(ScaleInTest, StateRefreshKeepsTheStoredRoleOfAHostThatIsDown) {
  FreshClusterDir();
  auto model = Build(kThree);
  for (auto& [host, e] : users_) e->On("status >/dev/null", Out("3"));
  const auto down = std::make_exception_ptr(
      executor::SSHConnectError(std::make_exception_ptr(base::Error("no route to host"))));
  users_["10.0.0.3"]->FailConnect(down);
  sudos_["10.0.0.3"]->FailConnect(down);
  RefreshStates(ctx_, *model, {"10.0.0.2"});
  EXPECT_TRUE(base::Contains(Log(), "10.0.0.3 unreachable, its stored role cascade_standby stays"))
      << Log();
  EXPECT_EQ(StoredHosts(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
}

// What the two drop chains send to a removed host, per option and host setting.
TEST_F(ScaleInTest, DropChainsPerOption) {
  const std::string getent =
      "if id -u 'vyx' > /dev/null 2>&1; then command -v getent >/dev/null 2>&1 && getent passwd "
      "'vyx'; else echo -1; fi";
  const std::string stop =
      ". ~/.zuvak_vyxdb_env; '/data/vyx/app/bin/gs_ctl' stop -w -D '/data/vyx/data' -m 'fast'";
  const std::string rm_dirs =
      "rm -rf '/data/vyx/app' '/data/vyx/tool' '/data/vyx/data' '/data/vyx/log' '/data/vyx/tmp'";
  const std::string profile =
      "rm -f '/home/vyx/.zuvak_vyxdb_env' && if test -f '/home/vyx/.bashrc'; then sed -i '/.*# "
      "zuvak added/d' '/home/vyx/.bashrc'; fi && if test -f '/home/vyx/.profile'; then sed -i "
      "'/.*# zuvak added/d' '/home/vyx/.profile'; fi";
  const std::string cron_allow =
      "{ flock 9 && { if [ -f '/etc/cron.allow' ]; then t=$(mktemp) && { grep -vxF -- 'vyx' "
      "'/etc/cron.allow' > \"$t\"; [ $? -le 1 ] && cat \"$t\" > '/etc/cron.allow'; s=$?; rm -f "
      "\"$t\"; [ $s -eq 0 ]; }; fi; }; } 9< '/etc'";
  const std::string ulimits =
      "{ flock 9 && { if [ -f /etc/security/limits.conf ]; then sed -i "
      "'/^vyx[[:space:]].*# zuvak added$/d' /etc/security/limits.conf; fi; }; } 9< "
      "'/etc/security'";
  const std::string rmdir =
      "if [ -d '/data/vyx' ] && [ 0 == $(ls -A '/data/vyx'|wc -w) ]; then rm -rf '/data/vyx'; fi";
  const std::string kill =
      "if id 'vyx' >/dev/null; then pkill -u 'vyx';ipcs -s|awk -v u='vyx' '$3 == u {print "
      "$2}'| xargs -r -n1 ipcrm -s;ipcs -m|awk -v u='vyx' '$3 == u {print $2}'| xargs -r -n1 "
      "ipcrm -m;ipcs -q|awk -v u='vyx' '$3 == u {print $2}'| xargs -r -n1 ipcrm -q; fi";
  const std::string userdel =
      "test -f '/etc/sudoers.d/vyx' && rm -f '/etc/sudoers.d/vyx'; userdel -rf 'vyx' || [ $? -eq "
      "6 ]";
  struct Case {
    const char* name;
    std::function<void(InScaler&)> setup;
    std::vector<std::string> user;
    std::vector<std::string> sudo;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"defaults",
       nullptr,
       {stop, rm_dirs, getent, profile},
       {getent, cron_allow, ulimits, getent, rmdir, kill, userdel},
       nullptr},
      {"--skip-clear-user",
       [](InScaler& e) { e.Opt->SkipClearUser = true; },
       {stop, rm_dirs, getent, profile},
       {getent, cron_allow, ulimits, getent, rmdir},
       nullptr},
      {"--skip-clear-db",
       [](InScaler& e) { e.Opt->SkipClearDB = true; },
       {stop, getent, profile},
       {cron_allow, ulimits, kill, userdel},
       nullptr},
      {"base_dir /",
       [](InScaler& e) { e.Cinfo->Global->BaseDir = "/"; },
       {stop, rm_dirs, getent, profile},
       {getent, cron_allow, ulimits, kill, userdel},
       "base_dir \"/\" can not be deleted, skip"},
      {"base_dir the user's home",
       [](InScaler& e) { e.Cinfo->Global->BaseDir = "/home/vyx"; },
       {stop, rm_dirs, getent, profile},
       {getent, cron_allow, ulimits, kill, userdel},
       "base_dir \"/home/vyx\" can not be deleted, skip"},
      {"tmp_dir /tmp",
       [](InScaler& e) { e.TargetLns[0]->DBInst->DBServer->TmpDir = "/tmp"; },
       {stop, "find '/tmp' -user 'vyx' -exec rm -f {} \\;",
        "rm -rf '/data/vyx/app' '/data/vyx/tool' '/data/vyx/data' '/data/vyx/log'", getent,
        profile},
       {getent, cron_allow, ulimits, getent, rmdir, kill, userdel},
       nullptr},
      {"login user is the database user",
       [this](InScaler& e) {
         auto own = std::make_shared<testing::FakeExecutor>("10.0.0.2", "vyx");
         own->SetSudo(true).On("getent passwd", Out("vyx:x:1000:1000::/home/vyx:/bin/bash"));
         sudos_["10.0.0.2"] = own;
         e.TargetLns[0]->ExecMixin->SudoExec = own;
       },
       {stop, rm_dirs, getent, profile},
       {getent, cron_allow, ulimits, getent, rmdir},
       "user is used by ssh, skip delete user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = Engine(kThree, {"10.0.0.2"});
    if (c.setup) c.setup(*engine);
    engine->TargetLnScalers[0]->DropNode(ctx_);
    EXPECT_EQ(users_["10.0.0.2"]->Commands(), c.user);
    EXPECT_EQ(sudos_["10.0.0.2"]->Commands(), c.sudo);
    if (c.warning) {
      EXPECT_TRUE(base::Contains(Log(), c.warning)) << Log();
    }
  }
}

// With the cluster manager the monitor leaves the crontab first, the node is stopped through
// cm_ctl, the CM processes are killed and the CM directory goes with the others.
TEST_F(ScaleInTest, DropChainOfACMNode) {
  auto engine = Engine(kCM, {"10.0.0.3"});
  users_["10.0.0.3"]->On("crontab -l", Out("*/1 * * * * om_monitor -L x"));
  engine->TargetLnScalers[0]->DropNode(ctx_);
  const auto cmds = users_["10.0.0.3"]->Commands();
  ASSERT_GE(cmds.size(), 7u);
  EXPECT_EQ(cmds[0], "crontab -l | grep -F -- 'om_monitor' || true");
  const std::vector<std::string> middle(cmds.end() - 7, cmds.end() - 2);
  EXPECT_EQ(middle,
            (std::vector<std::string>{
                ". ~/.zuvak_vyxdb_env; '/data/vyx/app/bin/cm_ctl' stop -D '/data/vyx/data' -n 3",
                "ps -u 'vyx' | grep om_monitor | awk '{print $1}' | xargs -r kill -9",
                "ps -u 'vyx' | grep cm_agent | awk '{print $1}' | xargs -r kill -9",
                "ps -u 'vyx' | grep cm_server | awk '{print $1}' | xargs -r kill -9",
                "rm -rf '/data/vyx/app' '/data/vyx/tool' '/data/vyx/data' '/data/vyx/log' "
                "'/data/vyx/tmp' '/data/vyx/cm'"}));
  EXPECT_TRUE(base::Contains(base::Join(sudos_["10.0.0.3"]->Commands(), "\n"), "userdel"));
}

std::string Removed(const std::string& text) {
  return "\x1b[97;41m" + util::StrikethroughStr(text) + "\x1b[0m";
}

// Remaining rows first; the removed ones struck through and coloured but for the first cell.
TEST_F(ScaleInTest, ConfirmationTableWithoutAndWithCM) {
  std::ostringstream plain;
  Engine(kThree, {"10.0.0.2"})->ConfirmTable(plain);
  const std::string rule =
      "+--------------+----------+-------------+-------+-----------------+----------------+-------"
      "---+\n";
  EXPECT_EQ(plain.str(),
            "Cluster Name: \"c\"\n" + rule +
                "| az(priority) |    ip    | user(group) | port  |      role       |    data dir "
                "   | upstream |\n" +
                rule +
                "| AZ1(1)       | 10.0.0.1 | vyx(vyx)    | 27000 | primary         | "
                "/data/vyx/data | -        |\n"
                "|              | 10.0.0.3 | vyx(vyx)    | 27000 | cascade_standby | "
                "/data/vyx/data | 10.0.0.2 |\n"
                "|              | " +
                Removed("10.0.0.2") + " | " + Removed("vyx(vyx)") + "    | " + Removed("27000") +
                " | " + Removed("standby") + "         | " + Removed("/data/vyx/data") + " | " +
                Removed("-") + "        |\n" + rule);

  std::ostringstream cm;
  Engine(kCM, {"10.0.0.3"})->ConfirmTable(cm);
  const std::string cm_rule =
      "+--------------+----------+-------------+----------+------------+-------------------+------"
      "----+\n";
  EXPECT_EQ(cm.str(),
            "Cluster Name: \"c\"\n" + cm_rule +
                "| az(priority) |    ip    | user(group) |   port   |    role    |     data dir  "
                "    | upstream |\n" +
                cm_rule +
                "| AZ1(1)       | 10.0.0.1 | vyx(vyx)    | db:27000 | db:primary | "
                "db:/data/vyx/data | -        |\n"
                "|              |          |             | cm:15300 |            | "
                "cm:/data/vyx/cm   |          |\n"
                "|              | 10.0.0.2 | vyx(vyx)    | db:27000 | db:standby | "
                "db:/data/vyx/data | -        |\n"
                "|              |          |             | cm:15300 |            | "
                "cm:/data/vyx/cm   |          |\n"
                "|              | " +
                Removed("10.0.0.3") + " | " + Removed("vyx(vyx)") + "    | " + Removed("db:27000") +
                " | " + Removed("db:standby") + " | " + Removed("db:/data/vyx/data") + " | " +
                Removed("-") +
                "        |\n"
                "|              |          |             | " +
                Removed("cm:15300") + " |            | " + Removed("cm:/data/vyx/cm") +
                "   |          |\n" + cm_rule);
}

// A cascade standby whose upstream's host goes follows the remaining standby, and its
// replication settings name that standby and the primary only.
TEST_F(ScaleInTest, CascadeOfARemovedStandbyFollowsTheOtherStandby) {
  auto engine = Engine(kFour, {"10.0.0.2"});
  engine->UpdateClusterConfig(ctx_);
  EXPECT_TRUE(base::Contains(Log(), "db instance count reduce from 4 to 3")) << Log();
  EXPECT_EQ(engine->Cinfo->GetInstanceByIP("10.0.0.3")->DBServer->UpstreamHost, "10.0.0.4");
  ExpectRewrittenWithout2({"10.0.0.1", "10.0.0.3", "10.0.0.4"});
  const auto c = Matching(*users_["10.0.0.3"], "gs_guc' set")[0];
  EXPECT_TRUE(base::Contains(c,
                             "-c 'replconninfo1='\\''localhost=10.0.0.3 localport=27001 "
                             "localheartbeatport=27005 remotehost=10.0.0.4 "))
      << c;
  EXPECT_TRUE(Matching(*users_["10.0.0.2"], "gs_guc").empty());
}

// The last instance left gets most_available_sync; a stopped one is rewritten but not reloaded.
TEST_F(ScaleInTest, LastInstanceLeftGetsMostAvailableSync) {
  auto engine = Engine(kThree, {"10.0.0.2", "10.0.0.3"});
  users_["10.0.0.1"]->On("status >/dev/null", Out("3"));
  engine->UpdateClusterConfig(ctx_);
  const auto guc = Matching(*users_["10.0.0.1"], "gs_guc' set");
  ASSERT_EQ(guc.size(), 1u);
  EXPECT_TRUE(base::Contains(guc[0], "-c 'most_available_sync=on'")) << guc[0];
  EXPECT_FALSE(base::Contains(guc[0], "remotehost")) << guc[0];
  EXPECT_TRUE(Matching(*users_["10.0.0.1"], "reload").empty());
  EXPECT_TRUE(base::Contains(Log(), "instance vyx@10.0.0.1 not running, skip reload")) << Log();
}

// Leaving two CM servers writes the confirmed settings into both remaining cm_server.conf files.
TEST_F(ScaleInTest, TwoRemainingCMServersGetTheServerSettings) {
  auto engine = Engine(kCM, {"10.0.0.3"});
  engine->needUpdateCMConfig = true;
  engine->UpdateClusterConfig(ctx_);
  for (const char* host : {"10.0.0.1", "10.0.0.2"}) {
    const auto conf = Matching(*users_[host], "cm_server/cm_server.conf");
    ASSERT_EQ(conf.size(), 1u) << host;
    EXPECT_TRUE(base::Contains(conf[0], "'third_party_gateway_ip' '10.0.0.254'")) << conf[0];
  }
}

// Once the targets are dropped the stored topology no longer lists them, whatever ends the run
// later: a failing or interrupted update of a remaining host, or an interrupt in the CM reload
// wait, after which the run still saves as it ends and then reports the interruption.
TEST_F(ScaleInTest, AfterTheDropTheStoredTopologyLosesTheTargetsWhateverEndsTheRun) {
  struct Case {
    const char* name;
    const char* topology;
    const char* target;
    const char* fragment;  // of a command on 10.0.0.1 that fails, or with `interrupt` blocks
    bool interrupt;
    const char* error;
    std::vector<std::string> stored;
    bool final_save;
  } cases[] = {
      {"update fails",
       kThree,
       "10.0.0.2",
       "gs_guc' set",
       false,
       "update 10.0.0.1 db config: ",
       {"10.0.0.1", "10.0.0.3"},
       false},
      {"update interrupted",
       kThree,
       "10.0.0.2",
       "gs_guc' set",
       true,
       "context canceled",
       {"10.0.0.1", "10.0.0.3"},
       false},
      {"reload wait interrupted",
       kCM,
       "10.0.0.3",
       "cluster_state",
       true,
       "context canceled",
       {"10.0.0.1", "10.0.0.2"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(log_, std::ios::trunc).close();
    FreshClusterDir();
    auto engine = Engine(c.topology, {c.target});
    engine->Opt->Force = true;  // no cluster state query on scripted hosts
    auto [ctx, cancel] = base::WithCancel(ctx_);
    std::shared_ptr<zuvak::testing::BlockingExecutor> blocked;
    if (c.interrupt) {
      blocked = BlockOn(*engine->Cinfo, "10.0.0.1", c.fragment);
    } else {
      users_["10.0.0.1"]->On(c.fragment, {"", "bad", std::make_exception_ptr(base::ExitError(1))});
    }
    auto run = std::async(std::launch::async, [&, &ctx = ctx] {
      return zuvak::testing::ErrorOf([&] { engine->Run(ctx); });
    });
    if (blocked) {
      blocked->Entered().wait();
      cancel();
    }
    const std::string err = run.get();
    EXPECT_TRUE(base::Contains(err, c.error)) << err;
    EXPECT_EQ(StoredHosts(), c.stored);
    const std::string log = Log();
    EXPECT_EQ(base::Contains(log, "save metadata successfully"), c.final_save) << log;
    EXPECT_FALSE(base::Contains(log, "scale-in success")) << log;
  }
}

// Commands holding `fragment` wait a moment first, so that a failure elsewhere that cancels their
// context is seen.
class LateExecutor : public zuvak::testing::FakeExecutor {
 public:
  LateExecutor(std::string host, std::string user, std::string fragment)
      : FakeExecutor(std::move(host), std::move(user)), fragment_(std::move(fragment)) {}

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    if (base::Contains(cmd, fragment_)) ctx.WaitFor(std::chrono::seconds(1));
    return FakeExecutor::DoExecCommand(ctx, cmd, opts);
  }

 private:
  std::string fragment_;
};

// After the drop a remaining host whose update fails holds up no other, and the error names the
// rerun that finishes the job: it rewrites every remaining host from the stored topology and
// forgets the removed host. An address that no scale-in removed still finds no host.
TEST_F(ScaleInTest, FailedUpdateHoldsUpNoHostAndTheNamedRerunFinishesIt) {
  FreshClusterDir();
  auto engine = Engine(kFour, {"10.0.0.2"});
  engine->Opt->Force = true;  // no cluster state query on scripted hosts
  users_["10.0.0.1"]->On("gs_guc' set", {"", "bad", std::make_exception_ptr(base::ExitError(1))});
  auto late = std::make_shared<LateExecutor>("10.0.0.3", "vyx", "gs_guc' set");
  late->On("getent passwd", Out(testing::kAccount));
  engine->Cinfo->GetInstanceByIP("10.0.0.3")->ExecMixin->DBUserExec = late;
  users_["10.0.0.3"] = late;
  const std::string err = zuvak::testing::ErrorOf([&] { engine->Run(ctx_); });
  EXPECT_TRUE(base::Contains(err,
                             "scale-in not finished, run \"zuvak cluster -n c scale-in -H "
                             "10.0.0.2\" to finish it: update 10.0.0.1 db config: "))
      << err;
  for (const char* host : {"10.0.0.3", "10.0.0.4"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Matching(*users_[host], "gs_guc' set").size(), 1u);
    EXPECT_EQ(Matching(*users_[host], "pg_hba.conf").size(), 1u);
    EXPECT_EQ(users_[host]->Uploads().size(), 1u);
  }
  auto stored = StoredHosts();
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));

  // The rerun, as the command builds it from the stored topology.
  const auto rerun = [this](const std::vector<std::string>& named) {
    cfg_ = std::make_shared<config::Config>(metadata::GetClusterConfig("c"));
    auto model = OfflineModel(cfg_.get());
    Bind(*model);
    auto opt = std::make_shared<Option>();
    opt->AssumeYes = true;
    auto e = std::make_unique<InScaler>(opt, std::move(model), nullptr);
    e->TakeUnfinished(*cfg_, named);
    e->ResolveTargets();
    return e;
  };
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { rerun({"10.0.0.9"}); }), "no host to be scale-in");
  auto again = rerun({"10.0.0.2"});
  again->Run(ctx_);
  ExpectRewrittenWithout2({"10.0.0.1", "10.0.0.3", "10.0.0.4"});
  EXPECT_TRUE(base::Contains(Log(), "scale-in success")) << Log();
  EXPECT_TRUE(ReadUnfinished(*cfg_).empty());
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { rerun({"10.0.0.2"}); }), "no host to be scale-in");
}

// A record of the removed hosts that cannot be written, or an earlier one that cannot be read, is
// no ground for a rerun: a failure after the drop names none, and says why. An unreadable record
// is left as it is, whether the run fails or succeeds; the topology loses the targets either way.
TEST_F(ScaleInTest, RecordThatCannotBeKeptNamesNoRerunAndAnUnreadableOneStays) {
  const std::string record = metadata::ClusterPath("c", {"scale_in_unfinished"});
  struct Case {
    const char* name;
    bool unreadable;  // else the record cannot be written
    bool update_fails;
    const char* error;
  } cases[] = {
      {"record cannot be written, update fails", false, true, "save the removed hosts: "},
      {"record unreadable, update fails", true, true, "read the hosts of an unfinished scale-in: "},
      {"record unreadable, run succeeds", true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(log_, std::ios::trunc).close();
    FreshClusterDir();
    if (c.unreadable) {
      std::ofstream(record).close();
      std::filesystem::resize_file(record, file::kMaxConfigFileSize + 1);
    } else {
      std::filesystem::create_directories(record + "/in_the_way");
    }
    auto engine = Engine(kThree, {"10.0.0.2"});
    engine->Opt->Force = true;  // no cluster state query on scripted hosts
    if (c.unreadable) engine->TakeUnfinished(*cfg_, {"10.0.0.2"});
    if (c.update_fails) {
      users_["10.0.0.1"]->On("gs_guc' set",
                             {"", "bad", std::make_exception_ptr(base::ExitError(1))});
    }
    const std::string err = zuvak::testing::ErrorOf([&] { engine->Run(ctx_); });
    const std::string log = Log();
    if (c.error) {
      EXPECT_FALSE(base::Contains(err, "to finish it")) << err;
      EXPECT_TRUE(base::Contains(err,
                                 "scale-in not finished, and no rerun can finish it: the "
                                 "remaining hosts may still name 10.0.0.2: "))
          << err;
      EXPECT_TRUE(base::Contains(err, c.error)) << err;
      EXPECT_TRUE(base::Contains(err, "update 10.0.0.1 db config: ")) << err;
    } else {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(base::Contains(log, "scale-in success")) << log;
    }
    EXPECT_EQ(StoredHosts(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
    if (c.unreadable) {
      EXPECT_TRUE(base::Contains(log, record + " is left as it is")) << log;
      EXPECT_TRUE(std::filesystem::is_regular_file(record));
      EXPECT_EQ(std::filesystem::file_size(record), file::kMaxConfigFileSize + 1);
    }
  }
}

// With the cluster manager, a failed update still restarts it on every remaining node (each
// paused and resumed); only the reload waits for a run that finished.
TEST_F(ScaleInTest, FailedUpdateStillRestartsTheClusterManager) {
  FreshClusterDir();
  auto engine = Engine(kCM, {"10.0.0.3"});
  engine->Opt->Force = true;
  users_["10.0.0.2"]->On("gs_guc' set", {"", "bad", std::make_exception_ptr(base::ExitError(1))});
  const std::string err = zuvak::testing::ErrorOf([&] { engine->Run(ctx_); });
  EXPECT_TRUE(base::Contains(err, "scale-in -H 10.0.0.3\" to finish it: update 10.0.0.2 db config"))
      << err;
  for (const char* host : {"10.0.0.1", "10.0.0.2"}) {
    SCOPED_TRACE(host);
    const auto scripts = users_[host]->Scripts();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_TRUE(base::Contains(scripts[0], "# comment om_monitor crontab")) << scripts[0];
    EXPECT_TRUE(base::Contains(scripts[1], "check cm_server")) << scripts[1];
  }
  EXPECT_TRUE(Matching(*users_["10.0.0.1"], "cluster_state").empty());
}

// An interrupt in the reload wait skips the VIP refresh, and says how to do it by hand.
TEST_F(ScaleInTest, InterruptedReloadWaitNamesTheVIPRefresh) {
  FreshClusterDir();
  metadata::SaveVersion("c", {"VyxDB", "5.0.6", "92.920", "abc123", "VyxDB-5.0.6"});
  auto engine = Engine(kCM, {"10.0.0.3"});
  engine->Opt->Force = true;
  engine->isInstalledVIP = true;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto blocked = BlockOn(*engine->Cinfo, "10.0.0.1", "cluster_state");
  auto run = std::async(std::launch::async, [&, &ctx = ctx] {
    return zuvak::testing::ErrorOf([&] { engine->Run(ctx); });
  });
  blocked->Entered().wait();
  cancel();
  EXPECT_EQ(run.get(), "context canceled");
  EXPECT_TRUE(base::Contains(Log(),
                             "please execute command 'zuvak cluster -n c load-cm-vip --action "
                             "refresh 'to refresh cm vip manually"))
      << Log();
}

// A cluster that is not Normal (here a stopped host that is to go) stops the run before anything
// changes, and the error names the way on.
TEST_F(ScaleInTest, ClusterNotNormalStopsTheRunAndNamesForce) {
  auto engine = Engine(kThree, {"10.0.0.3"});
  const std::map<std::string, std::pair<std::string, std::string>> servers = {
      {"10.0.0.1", {"Primary", "Normal"}},
      {"10.0.0.2", {"Standby", "Normal"}},
      {"10.0.0.3", {"Cascade Standby", "Stopped"}}};
  for (const auto& [host, server] : servers) {
    const auto& [role, state] = server;
    users_[host]
        ->On("version.cfg", Out("VyxDB-5.0.6\n92.920\nabc123"))
        .On("postmaster.pid", Out("27000"))
        .On("status >/dev/null", Out(state == "Stopped" ? "3" : "0"))
        .On(" query", Out(" HA state:\n\tlocal_role : " + role + "\n\tdb_state : " + state + "\n"));
  }
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { engine->Run(ctx_); }),
            "cluster state is not Normal (Degraded); to remove hosts that are down or were partly "
            "removed by an earlier scale-in, run it again with --force");
  EXPECT_TRUE(Matching(*users_["10.0.0.3"], "rm -rf").empty());
}

// The hosts are changed when the final save fails: the run must not end as a success.
TEST_F(ScaleInTest, FailedSaveFailsTheRun) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "save fails" : "save works");
    std::ofstream(log_, std::ios::trunc).close();
    const std::filesystem::path dir = metadata::ClusterPath("c");
    std::filesystem::remove_all(dir);
    if (fail) {
      std::filesystem::create_directories(dir.parent_path());
      std::ofstream(dir.string()) << "not a directory";
    } else {
      std::filesystem::create_directories(dir);
    }
    auto engine = Engine(kThree, {"10.0.0.2"});
    engine->Opt->Force = true;  // no cluster state query on scripted hosts
    const std::string err = zuvak::testing::ErrorOf([&] { engine->Run(ctx_); });
    const std::string log = Log();
    EXPECT_EQ(err.empty(), !fail) << err;
    EXPECT_EQ(base::Contains(log, "level=error msg=save config: "), fail) << log;
    EXPECT_EQ(base::Contains(log, "scale-in success"), !fail) << log;
    if (!fail) {
      EXPECT_EQ(metadata::GetClusterConfig("c").DBServers.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace zuvak::scale
