// The cluster manager's two-phase restart, its reload and the VIP refresh, over scripted
// executors: the exact pause and resume scripts, the resume of every paused node when another
// node's pause failed, was lost or was interrupted, the reload's wait and retry and its end on an
// interrupt, the VIP refresh's attempts.
#include "scale/cm_restart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/errors.h"
#include "core/consts.h"
#include "core/util.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "unit/scale/scale_testing.h"

namespace zuvak::scale {
namespace {

using testing::kCM;
using testing::kThree;
using testing::Out;

class CMRestartTest : public testing::ScaleTest {};

constexpr const char* kPauseMark = "# comment om_monitor crontab";
constexpr const char* kResumeMark = "for retry in";

constexpr const char* kResumeTail =
    "for retry in 1st 2nd 3rd 4th 5th;\n"
    "do\n"
    "\tsleep 1\n"
    "\techo \"check cm_server $retry time...\"\n"
    "\tproc_num=$(ps -u 'vyx' | grep cm_server | grep -v grep | wc -l || true)\n"
    "\tif [ $proc_num -ne 0 ];\n"
    "\tthen\n"
    "\t\texit 0\n"
    "\tfi\n"
    "done";

TEST_F(CMRestartTest, PauseAndResumeScriptsWithAndWithoutProcesses) {
  auto model = Build(kCM);
  // Two monitors on one host go on one kill line.
  users_["10.0.0.1"]
      ->On("grep om_monitor", Out("101\n102"))
      .On("grep cm_agent", Out("201"))
      .On("grep cm_server", Out("301"));
  RestartCMCluster(ctx_, model->LogicNodes());

  const auto with = users_["10.0.0.1"]->Scripts();
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0],
            "#!/usr/bin/env bash\n"
            "\n"
            "# comment om_monitor crontab\n"
            "crontab -l > '/tmp/tmp.fake/cron.bak'\n"
            "sed -i 's/\\(.*om_monitor\\)/#\\1/g' '/tmp/tmp.fake/cron.bak'\n"
            "crontab '/tmp/tmp.fake/cron.bak'\n"
            "\n"
            "kill -19 101 102 201\n"
            "\n"
            "kill -9 301\n"
            "\n"
            "rm -f '/data/vyx/app/bin/cluster_dynamic_config'\n"
            "rm -f '/data/vyx/cm/dcf_data/metadata'/_dcf_metadata*\n");
  EXPECT_EQ(with[1], std::string("#!/usr/bin/env bash\n"
                                 "kill -18 101 102 201\n"
                                 "\n"
                                 "sed -i 's/\\(^##*\\)\\(.*om_monitor\\)/\\2/g' "
                                 "'/tmp/tmp.fake/cron.bak'\n"
                                 "crontab '/tmp/tmp.fake/cron.bak'\n"
                                 "rm -f '/tmp/tmp.fake/cron.bak'\n"
                                 "\n") +
                         kResumeTail);

  const auto without = users_["10.0.0.2"]->Scripts();
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0],
            "#!/usr/bin/env bash\n"
            "\n"
            "# comment om_monitor crontab\n"
            "crontab -l > '/tmp/tmp.fake/cron.bak'\n"
            "sed -i 's/\\(.*om_monitor\\)/#\\1/g' '/tmp/tmp.fake/cron.bak'\n"
            "crontab '/tmp/tmp.fake/cron.bak'\n"
            "\n"
            "rm -f '/data/vyx/app/bin/cluster_dynamic_config'\n"
            "rm -f '/data/vyx/cm/dcf_data/metadata'/_dcf_metadata*\n");
  EXPECT_EQ(without[1], std::string("#!/usr/bin/env bash\n"
                                    "sed -i 's/\\(^##*\\)\\(.*om_monitor\\)/\\2/g' "
                                    "'/tmp/tmp.fake/cron.bak'\n"
                                    "crontab '/tmp/tmp.fake/cron.bak'\n"
                                    "rm -f '/tmp/tmp.fake/cron.bak'\n"
                                    "\n") +
                            kResumeTail);
  EXPECT_EQ(Matching(*users_["10.0.0.2"], "rm -rf"),
            std::vector<std::string>{"rm -rf '/tmp/tmp.fake'"});
}

// The scripts' sed expressions on a real crontab: the pause comments the monitor out, the resume
// takes every leading "#" off its lines again, also from a line that was commented before.
TEST_F(CMRestartTest, ScriptsCommentAndRestoreTheMonitorLines) {
  auto model = Build(kCM);
  RestartCMCluster(ctx_, model->LogicNodes());
  const auto scripts = users_["10.0.0.1"]->Scripts();
  auto sed_of = [](const std::string& script) {
    for (const auto& line : base::Split(script, "\n")) {
      if (line.rfind("sed -i", 0) == 0) return line;
    }
    return std::string();
  };
  const std::filesystem::path dir = root_ / "cron";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "cron.bak").string();
  std::ofstream(file)
      << "* * * * * om_monitor -L a\n##* * * * * old om_monitor\n0 1 * * * backup\n";
  for (const auto& script : scripts) {
    std::string sed = sed_of(script);
    sed.replace(sed.find("'/tmp/tmp.fake/cron.bak'"), 24, "'" + file + "'");
    ASSERT_EQ(std::system(("bash -c " + util::ShellQuote(sed)).c_str()), 0) << sed;
  }
  std::ostringstream got;
  got << std::ifstream(file).rdbuf();
  EXPECT_EQ(got.str(), "* * * * * om_monitor -L a\n* * * * * old om_monitor\n0 1 * * * backup\n");
}

// A pause that fails on one node still resumes the nodes that were paused; the failure comes
// back and nothing is resumed where nothing was paused.
TEST_F(CMRestartTest, FailedPauseOnOneNodeStillResumesTheOthers) {
  auto model = Build(kCM);
  users_["10.0.0.2"]->On("grep cm_agent",
                         {"", "boom", std::make_exception_ptr(base::ExitError(1))});
  const std::string err =
      zuvak::testing::ErrorOf([&] { RestartCMCluster(ctx_, model->LogicNodes()); });
  EXPECT_FALSE(err.empty());
  for (const char* host : {"10.0.0.1", "10.0.0.3"}) {
    SCOPED_TRACE(host);
    const auto scripts = users_[host]->Scripts();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_TRUE(base::Contains(scripts[1], "crontab '/tmp/tmp.fake/cron.bak'"));
  }
  EXPECT_TRUE(users_["10.0.0.2"]->Scripts().empty());
  EXPECT_TRUE(base::Contains(Log(), "query cm_agent pid: ")) << Log();
}

// A pause script may have paused its node although its result never came back (a dropped
// connection, an interrupt): that node is resumed too, and after an interrupt every resume runs on
// a context the interrupt did not end.
TEST_F(CMRestartTest, EveryStartedPauseIsResumedAfterALostResultOrAnInterrupt) {
  {
    SCOPED_TRACE("result lost");
    auto model = Build(kCM);
    users_["10.0.0.2"]->On(kPauseMark, {"", "",
                                        std::make_exception_ptr(executor::SSHConnectionLostError(
                                            std::make_exception_ptr(base::Error("eof"))))});
    const std::string err =
        zuvak::testing::ErrorOf([&] { RestartCMCluster(ctx_, model->LogicNodes()); });
    EXPECT_TRUE(base::Contains(err, "SSHConnectionLost: eof")) << err;
    for (const auto& [host, e] : users_) {
      EXPECT_EQ(Matching(*e, kResumeMark).size(), 1u) << host;
    }
  }
  SCOPED_TRACE("interrupted");
  auto model = Build(kCM);
  auto blocked = BlockOn(*model, "10.0.0.1", kPauseMark);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, &ctx = ctx] {
    return zuvak::testing::ErrorOf([&] { RestartCMCluster(ctx, model->LogicNodes()); });
  });
  blocked->Entered().wait();
  // The other pauses are done before the interrupt comes.
  for (const char* host : {"10.0.0.2", "10.0.0.3"}) {
    while (Matching(*users_[host], kPauseMark).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  cancel();
  EXPECT_EQ(run.get(), "context canceled");
  for (const auto& [host, e] : users_) {
    EXPECT_EQ(Matching(*e, kResumeMark).size(), 1u) << host;
    EXPECT_EQ(Matching(*e, "rm -rf '/tmp/tmp.fake'").size(), 1u) << host;
  }
}

TEST_F(CMRestartTest, ReloadWaitsForNormalAndRetriesOnce) {
  auto model = Build(kCM);
  auto& p = *users_["10.0.0.1"];
  p.On("cluster_state", Out("Normal"))
      .Once("bin/cm_ctl' reload", {"", "busy", std::make_exception_ptr(base::ExitError(1))});
  ReloadCMClusterInfo(ctx_, *model);
  EXPECT_EQ(Matching(p, "reload").size(), 2u);
  const std::string log = Log();
  EXPECT_TRUE(base::Contains(log, "current cm cluster state: \"Normal\"")) << log;
  EXPECT_EQ(Count(log, "Try reload again..."), 1) << log;
  EXPECT_TRUE(base::Contains(log, "reload cm cluster success")) << log;
}

TEST_F(CMRestartTest, ReloadGivesUpAfterTheTimeoutAndAfterTwoFailures) {
  const base::Duration saved = consts::CmdExecuteTimeout;
  consts::CmdExecuteTimeout = base::Duration(std::chrono::milliseconds(1));
  {
    auto model = Build(kCM);
    users_["10.0.0.1"]->On("cluster_state", Out("Degraded"));
    ReloadCMClusterInfo(ctx_, *model);
    EXPECT_TRUE(Matching(*users_["10.0.0.1"], "reload").empty());
    EXPECT_TRUE(
        base::Contains(Log(),
                       "check cm cluster state timeout(1ms), skip reload\n\tyou can perform "
                       "`cm_ctl reload` manually later"))
        << Log();
  }
  consts::CmdExecuteTimeout = saved;
  auto model = Build(kCM);
  users_["10.0.0.1"]
      ->On("cluster_state", Out("Normal"))
      .On("reload", {"", "busy", std::make_exception_ptr(base::ExitError(1))});
  ReloadCMClusterInfo(ctx_, *model);
  EXPECT_EQ(Count(Log(), "Try reload again..."), 2);
  EXPECT_TRUE(base::Contains(
      Log(), "cm_ctl reload failed, you can perform `cm_ctl reload` manually later"));
}

// The reload closes a run whose hosts have changed: an interrupt while it waits ends it like the
// time-out, so that the caller still saves.
TEST_F(CMRestartTest, InterruptedReloadWaitEndsQuietly) {
  auto model = Build(kCM);
  auto blocked = BlockOn(*model, "10.0.0.1", "cluster_state");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, &ctx = ctx] {
    return zuvak::testing::ErrorOf([&] { ReloadCMClusterInfo(ctx, *model); });
  });
  blocked->Entered().wait();
  cancel();
  EXPECT_EQ(run.get(), "");
  EXPECT_TRUE(Matching(*blocked, "reload").empty());
  EXPECT_TRUE(base::Contains(Log(),
                             "cm reload interrupted (context canceled), skip reload\n\tyou "
                             "can perform `cm_ctl reload` manually later"))
      << Log();
}

TEST_F(CMRestartTest, VIPRefreshTriesThreeTimesAndIsOnlyLoggedWithoutCM) {
  auto model = Build(kCM);
  for (auto& [host, e] : users_)
    e->Otherwise({"", "no", std::make_exception_ptr(base::ExitError(1))});
  for (auto& [host, e] : sudos_)
    e->Otherwise({"", "no", std::make_exception_ptr(base::ExitError(1))});
  EXPECT_FALSE(zuvak::testing::ErrorOf([&] { RefreshCMVIP(ctx_, *model); }).empty());
  EXPECT_EQ(sleeps_, 3);

  sleeps_ = 0;
  auto plain = Build(kThree);
  RefreshCMVIP(ctx_, *plain);
  EXPECT_EQ(sleeps_, 0);
  EXPECT_TRUE(base::Contains(Log(), "new cm vip: only cm cluster support to load vip")) << Log();
}

}  // namespace
}  // namespace zuvak::scale
