// Task types over the cluster model on the scripted executor: the lines they send, the quoting of
// parameters and rules, the stop and kill steps, and the shared-storage volume groups.
#include "cluster/instance_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster_testing.h"
#include "core/encrypt.h"
#include "remote/task/user_tasks.h"
#include "support/error_text.h"
#include "support/recording_logger.h"

namespace zuvak::task {
namespace {

using clusterinfo::Instance;
using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using zuvak::testing::RecordingLogger;
using Lines = std::vector<std::string>;

// The blank after the semicolon matters, since the whole line is compared. With ";" the tool runs
// whatever the environment file returned; the initdb line further down joins with "&&" instead and
// stops if that file fails.
constexpr const char* kEnv = ". ~/.zuvak_vyxdb_env; ";
// Ends in a blank so that the "-c" and "-h" options follow directly. Parameters and host rules go
// through this same command.
constexpr const char* kGsGuc = "'/opt/vyx/app/bin/gs_guc' set -D '/opt/vyx/data' ";

// One instance on a scripted executor, with a chain that sends to it. A test appends tasks to the
// chain, calls Run and then reads what the executor and the logger recorded.
struct Fixture {
  std::shared_ptr<FakeExecutor> exec;
  std::shared_ptr<Instance> inst;
  std::shared_ptr<RecordingLogger> lg = std::make_shared<RecordingLogger>();
  std::unique_ptr<Chain> chain;

  // The login may differ from the database user, which is fixed as "omm": passing "root" makes the
  // tasks wrap their lines to run as "omm". An id of 0 stands for a host that has CM but no
  // database.
  explicit Fixture(const std::string& exec_user = "omm", int64_t id = 6001)
      : exec(std::make_shared<FakeExecutor>("10.0.0.1", exec_user)) {
    config::Global g;
    g.ClusterName = "c1";
    // The quote and the dollar sign show whether the password survives the shell. The model holds
    // it encrypted, while the initdb line must carry it in plain text.
    g.DBPassword = encrypt::Encrypt("pw'1$x");
    auto s = std::make_shared<config::DBServer>();
    s->ID = id;
    s->NodeID = 1;
    s->Host = "10.0.0.1";
    s->User = "omm";
    s->DBPort = 26000;
    s->AppDir = "/opt/vyx/app";
    s->DataDir = "/opt/vyx/data";
    s->TmpDir = "/opt/vyx/tmp";
    s->ToolDir = "/opt/vyx/tool";
    s->LogDir = "/opt/vyx/log";
    inst = clusterinfo::NewInstance(g, s, clusterinfo::testing::FakeMixin(exec));
    inst->ID = id;
    chain = NewChain("t", exec, {WithLogger(lg)});
  }
  // Gives the error text of the run, so an empty string means that the chain went through.
  std::string Run() {
    return ErrorOf([&] { chain->Run(base::Context::Background()); });
  }
};

// A value is changed when it is enclosed in single quotes: a lone quote inside is doubled and a
// pair is left alone, so applying it twice does no harm. For 'a'b'c' the inside a'b'c becomes
// a''b''c. Without the enclosing quotes, as in it's, or as one single quote, the value stays as it
// is.
TEST(InstanceTasks, GUCValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"'it's'", "'it''s'"},
      {"'it''s'", "'it''s'"},
      {"'$libdir/x'", "'$libdir/x'"},
      {"''", "''"},
      {"'a'b'c'", "'a''b''c'"},
      {"100", "100"},
      {"it's", "it's"},
      {"'", "'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GUCValue(in), out) << in;
}

// Four tasks give two commands, because an empty list of parameters or rules sends nothing.
// Parameters go out sorted by name, whatever order they were given in, while the rules keep their
// order.
TEST(InstanceTasks, GucAndHbaReachTheToolAsOneWordEach) {
  Fixture f;
  f.chain
      ->SetGUC(f.inst, {{"shared_preload_libraries", "'$libdir/pg_x'"},
                        {"application_name", "'it's'"},
                        {"search_path", "'\"$user\", `x`\\y'"}})
      .SetGUC(f.inst, {})
      .SetHBA(f.inst, {"host all all 10.0.0.1/32 sha256", "host all \"a b\" 10.0.0.2/32 trust"})
      .SetHBA(f.inst, {});
  EXPECT_EQ(f.Run(), "");
  // Two layers of quoting meet here. First 'it's' becomes 'it''s' for the configuration file; then
  // the whole name=value is put in single quotes for the shell, where each inner quote turns into
  // '\''. The dollar sign, backticks and backslash therefore reach gs_guc unexpanded.
  EXPECT_EQ(f.exec->Commands(),
            (Lines{std::string(kEnv) + kGsGuc +
                       "-c 'application_name='\\''it'\\'''\\''s'\\''' -c "
                       "'search_path='\\''\"$user\", `x`\\y'\\''' -c "
                       "'shared_preload_libraries='\\''$libdir/pg_x'\\'''",
                   std::string(kEnv) + kGsGuc +
                       "-h 'host all all 10.0.0.1/32 sha256' -h 'host all \"a b\" 10.0.0.2/32 "
                       "trust'"}));
  EXPECT_EQ(f.chain->At(0).String(), "config postgresql.conf");
  EXPECT_EQ(f.chain->At(2).String(), "config pg_hba.conf");
}

// The tool's standard output wins over its standard error as the error text, and the trailing
// newline is dropped.
TEST(InstanceTasks, GucFailureIsTheToolsStandardOutput) {
  Fixture f;
  f.exec->On("gs_guc", {"invalid parameter \"x\"\n", "stderr text",
                        std::make_exception_ptr(base::ExitError(1))});
  f.chain->SetGUC(f.inst, {{"x", "1"}});
  EXPECT_EQ(f.Run(), "invalid parameter \"x\"");
  // With both outputs empty there must still be an error text, or the failed exit would look like
  // success to a caller that tests the text.
  Fixture silent;
  silent.exec->On("gs_guc", {"", "", std::make_exception_ptr(base::ExitError(2))});
  silent.chain->SetGUC(silent.inst, {{"x", "1"}});
  EXPECT_NE(silent.Run(), "");
  EXPECT_EQ(silent.chain->Statuses(), std::vector<Status>{Status::kFailed});
}

TEST(InstanceTasks, InitDBCarriesThePasswordUnlogged) {
  for (const std::string user : {"omm", "root"}) {
    SCOPED_TRACE(user);
    Fixture f(user);
    f.chain->InitDB({"--locale=C"}, f.inst, "dn_6001");
    EXPECT_EQ(f.Run(), "");
    const auto calls = f.exec->Calls();
    ASSERT_EQ(calls.size(), 1u);
    // Extra arguments come before the fixed options, each quoted as one word. The password pw'1$x
    // is written as 'pw'\''1$x', so the shell does not expand $x.
    const std::string line =
        ". ~/.zuvak_vyxdb_env && '/opt/vyx/app/bin/gs_initdb' --nodename 'dn_6001' '--locale=C' "
        "--encoding=UTF-8 -D '/opt/vyx/data' --pwpasswd 'pw'\\''1$x'";
    EXPECT_EQ(calls[0].Cmd, user == "omm" ? line : executor::WrapRunUser("omm", line));
    // The line holds the password in plain text, so it must be kept out of the log.
    EXPECT_TRUE(calls[0].Opt.DontLogCmd);
    EXPECT_EQ(f.chain->At(0).String(), "the database is initializing, please wait a few minutes");
  }
}

TEST(InstanceTasks, KillDB) {
  // With "xargs -r" no kill is run when grep finds no process, so a host where the process is
  // already gone gives no usage error.
  const std::string kKill = "ps -u 'omm' | grep %s | awk '{print $1}' | xargs -r kill -9";
  auto kill = [&](const char* name) {
    std::string out = kKill;
    return out.replace(out.find("%s"), 2, name);
  };
  // The id and the CM flag choose the steps: an id other than 0 asks for a stop, through cm_ctl
  // with CM and gs_ctl without, and the flag adds the three kills. With id 0 there is nothing to
  // stop, so the kills stand alone.
  struct Case {
    const char* name;
    int64_t id;
    bool cm;
    Lines commands;
  } cases[] = {
      {"without CM",
       6001,
       false,
       {". ~/.zuvak_vyxdb_env; '/opt/vyx/app/bin/gs_ctl' stop -w -D '/opt/vyx/data' -m 'fast'"}},
      {"with CM",
       6001,
       true,
       {". ~/.zuvak_vyxdb_env; '/opt/vyx/app/bin/cm_ctl' stop -D '/opt/vyx/data' -n 1",
        kill("om_monitor"), kill("cm_agent"), kill("cm_server")}},
      {"CM only", 0, true, {kill("om_monitor"), kill("cm_agent"), kill("cm_server")}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f("omm", tc.id);
    f.chain->KillDB(f.inst, tc.cm);
    EXPECT_EQ(f.Run(), "");
    EXPECT_EQ(f.exec->Commands(), tc.commands);
  }
  // Through sudo for another login; a failed kill is logged and the next one follows.
  Fixture f("root");
  // This fails the third of four commands. The run still ends without an error and cm_server is
  // still killed; the error log line is the one trace of the failure.
  f.exec->On("grep cm_agent", {"", "no ps", std::make_exception_ptr(base::ExitError(1))});
  f.chain->KillDB(f.inst, true);
  EXPECT_EQ(f.Run(), "");
  const auto cmds = f.exec->Commands();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[3], executor::WrapRunUser("omm", kill("cm_server")));
  EXPECT_EQ(f.lg->Count("kill cm_agent process: ", logger::Level::kError), 1);
  EXPECT_EQ(f.chain->At(0).String(), "stop user \"omm\" db process");
}

TEST(InstanceTasks, SetProfileWritesLinesLiterallyAndRollsBack) {
  Fixture f;
  // The scripted passwd entry names /home/omm, the home directory that the expected script and the
  // rollback use.
  f.exec->On("getent", Out("omm:x:1:1::/home/omm:/bin/bash")).On("check_rpath", Out("0"));
  f.chain->SetProfile(f.inst, {"export A=\"$B\" `c` \\d"});
  EXPECT_EQ(f.Run(), "");
  ASSERT_EQ(f.exec->Scripts().size(), 1u);
  const std::string script = f.exec->Scripts()[0];
  // 92 is the length of the expected text, so the two change together. The quoted here-document
  // delimiter is what stops the shell from expanding $B, the backticks and the backslash while the
  // file is written.
  EXPECT_EQ(script.substr(0, 92),
            "#!/usr/bin/env bash\n\nset -e\n\ncat > '/home/omm/.zuvak_vyxdb_env' "
            "<<'ZUVAK_PROFILE_EOF'\nunset ");
  EXPECT_NE(
      script.find("\nexport PATH=$GPHOME/zuvak_tool/bin:$GAUSSHOME/bin:$GPHOME/script:$PATH\n"),
      std::string::npos);
  // The sed deletes a hook line left by an earlier run before echo appends the new one, so
  // repeated runs leave a single hook. A start file that does not exist is skipped, not created.
  EXPECT_NE(script.find("\nexport A=\"$B\" `c` \\d\nZUVAK_PROFILE_EOF\n"
                        "if test -f '/home/omm/.bashrc'; then sed -i '/.*# zuvak added/d' "
                        "'/home/omm/.bashrc'; echo '[ -f /home/omm/.zuvak_vyxdb_env ] && . "
                        "/home/omm/.zuvak_vyxdb_env  # zuvak added' >> '/home/omm/.bashrc'; fi\n"
                        "if test -f '/home/omm/.profile'; then"),
            std::string::npos)
      << script;
  f.chain->Rollback();
  EXPECT_EQ(f.exec->Commands().back(), RmProfileCmd("/home/omm"));
  EXPECT_EQ(f.chain->At(0).String(), "set user omm profiles");
}

// Builds the model from a shared-storage topology and binds its hosts to scripted executors, kept
// by address in execs_. The configuration is declared before the model that is given its address,
// so it is destroyed after it.
class DsscmdTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    cfg_ = config::InitFromYaml(config::testing::FixturePath("dss.yml"), false);
    model_ = clusterinfo::NewClusterInfo(ctx_, &cfg_, {clusterinfo::WithSaveConfig(false)});
    clusterinfo::testing::BindFakeExecutors(*model_, execs_);
    ln_ = model_->GetLN("10.0.0.1", model_->Global->User);
  }
  config::Config cfg_;
  std::unique_ptr<clusterinfo::ClusterInfo> model_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
  std::shared_ptr<clusterinfo::LogicNode> ln_;
};

// For each group "cv" asks showdisk first and creates the group unless the answer names exactly
// that group. "data" is answered with data2 and so created, p0 is found and skipped, and p1 has no
// scripted answer and is created.
TEST_F(DsscmdTest, CreatesMissingGroupsOnceAndUnregisters) {
  ASSERT_NE(ln_, nullptr);
  auto& exec = *execs_["10.0.0.1"];
  const std::string tool = ". ~/.zuvak_vyxdb_env;'/opt/vyxdb/app/bin/dsscmd' ";
  // "p0" exists already; "data2" is another group than "data".
  exec.On("showdisk -g 'p0'", Out("vg_name = p0\nsize = 65536"))
      .On("showdisk -g 'data'", Out("vg_name = data2"));
  auto lg = std::make_shared<RecordingLogger>();
  auto chain = NewChain("t", ln_->ExecMixin->GetExecutor(), {WithLogger(lg)});
  // The third task has its action replaced by an option after it was built. An action the task
  // does not know sends no command, so the six expected lines all come from the first two tasks.
  chain->Dsscmd("cv", ln_, *model_)
      .Dsscmd("unreghl", ln_, *model_)
      .Dsscmd("other", ln_, *model_, {[](TaskDsscmd& t) { t.Action = "lsvg"; }});
  chain->Run(ctx_);
  // The "|| true" makes the unregistering succeed even when dsscmd fails, so it cannot stop a
  // chain.
  EXPECT_EQ(
      exec.Commands(),
      (Lines{tool + "showdisk -g 'data' -s vg_header", tool + "cv -g 'data' -v '/dev/sdb' -s 4096",
             tool + "showdisk -g 'p0' -s vg_header", tool + "showdisk -g 'p1' -s vg_header",
             tool + "cv -g 'p1' -v '/dev/sdf' -s 65536",
             tool + "unreghl -t 0 -D '/opt/vyxdb/dss' || true"}));
  EXPECT_EQ(lg->Count("volume group p0 already created", logger::Level::kDebug), 1);
  EXPECT_EQ(chain->At(0).String(), "create vg path: [data:/dev/sdb p0:/dev/sde p1:/dev/sdf]");
  EXPECT_EQ(chain->At(2).String(), "dsscmd: action \"lsvg\"");

  // A logic node without a database instance runs nothing.
  ln_->DBInst = ln_->MakeFakeDB();
  auto fake = NewChain("t", ln_->ExecMixin->GetExecutor(), {WithLogger(lg)});
  fake->Dsscmd("cv", ln_, *model_).Dsscmd("unreghl", ln_, *model_);
  // The executor is shared with the first chain, so the count is taken here and compared after the
  // run.
  const size_t before = exec.Commands().size();
  fake->Run(ctx_);
  EXPECT_EQ(exec.Commands().size(), before);
}

// Downloads bring back the bytes a test gives per remote path.
class KeepingExecutor : public FakeExecutor {
 public:
  using FakeExecutor::FakeExecutor;
  // Keyed by remote path. A download of a path that is not listed throws from at(), so an
  // unexpected one fails the test.
  std::map<std::string, std::string> files;

 protected:
  void DoDownload(const base::Context& ctx, const std::string& remote, const std::string& local,
                  const executor::TransferOpts& opts) override {
    // The base call records the download for Downloads(). Writing afterwards makes these bytes the
    // final content, and the temporary stream is closed before the method returns.
    FakeExecutor::DoDownload(ctx, remote, local, opts);
    std::ofstream(local, std::ios::binary) << files.at(remote);
  }
};

// The static file replaces the dynamic one; the rollback gives back both as they were, or
// removes the static file where there was none.
TEST_F(DsscmdTest, StaticConfigReplacesTheDynamicOneAndRollsBack) {
  const std::string bin = "/opt/vyxdb/app/bin/";
  const std::string target = bin + "cluster_static_config",
                    dynamic = bin + "cluster_dynamic_config";
  // Just the beginning of the probe command, enough to match it on the executor and in the
  // recorded line. Its answer has one "mode path" line for each file that exists, and none when
  // both are missing.
  const std::string probe = "for f in '" + target + "' '" + dynamic + "'; do if [ -f \"$f\" ]";
  const std::string rm_dynamic = "if [ -f '" + dynamic + "' ];then rm -f '" + dynamic + "';fi";
  for (const bool had : {false, true}) {
    SCOPED_TRACE(had ? "both there" : "none there");
    auto exec = std::make_shared<KeepingExecutor>("10.0.0.1", "omm");
    if (had) {
      exec->On(probe, Out("640 " + target + "\n600 " + dynamic));
      // The explicit length of 10 keeps the zero byte; built from the bare literal, the string
      // would end after "old". A backup handled as text would show up here.
      exec->files = {{target, std::string("old\0static", 10)}, {dynamic, "old dynamic"}};
    }
    auto chain = NewChain("t", exec, {WithLogger(std::make_shared<RecordingLogger>())});
    chain->MakeStaticConfig(target, 1, *model_);
    chain->Run(ctx_);
    EXPECT_EQ(chain->At(0).String(), "generate cluster_static_config file");
    const auto commands = exec->Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_TRUE(base::Contains(commands[0], probe)) << commands[0];
    EXPECT_EQ(commands[1], rm_dynamic);
    ASSERT_EQ(exec->Uploads().size(), 1u);
    EXPECT_EQ(exec->Uploads()[0].To, target);
    // The file is generated locally and uploaded, and the local copy must be gone once the task
    // has run.
    EXPECT_FALSE(std::filesystem::exists(exec->Uploads()[0].From));
    EXPECT_EQ(exec->Downloads().size(), had ? 2u : 0u);

    chain->Rollback();
    const auto all = exec->Commands();
    // Skips the probe and the removal from the forward run, which leaves the commands of the
    // rollback.
    const Lines undo(all.begin() + 2, all.end());
    const auto uploads = exec->Uploads();
    if (!had) {
      EXPECT_EQ(undo, Lines{"rm -f '" + target + "'"});
      EXPECT_EQ(uploads.size(), 1u);
      continue;
    }
    // The dynamic file is restored before the static one, each with the mode the probe reported:
    // 600 and 640.
    EXPECT_EQ(undo, (Lines{"chmod 600 '" + dynamic + "'", "chmod 640 '" + target + "'"}));
    // The first upload is the generated file from the forward run; the other two are the saved
    // copies going back.
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[1].To, dynamic);
    EXPECT_EQ(uploads[1].Content, "old dynamic");
    EXPECT_EQ(uploads[2].To, target);
    EXPECT_EQ(uploads[2].Content, std::string("old\0static", 10));
  }
}

}  // namespace
}  // namespace zuvak::task
