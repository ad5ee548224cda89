// Instance operations and state views on the scripted executor: the tool lines they send, how
// they read the answers, and the host facts' caches.
#include "cluster/instance_ops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cluster_testing.h"
#include "core/dbversion.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "remote/executor/ssh.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "support/error_text.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// The common start of the gs_ctl lines, made of the fixture's AppDir and DataDir, each quoted for
// the shell. The space at the end lets a test append the subcommand directly.
constexpr const char* kGsCtl = "'/opt/vyx/app/bin/gs_ctl' -D '/opt/vyx/data' ";

// One instance on one scripted host. A reply set with On is chosen by a piece of the command text,
// and setting the same piece again replaces the reply. The executor records what was sent, and the
// instance keeps its own caches, so a test that needs a cold cache or a clean record makes a new
// Fixture.
struct Fixture {
  std::shared_ptr<FakeExecutor> exec = std::make_shared<FakeExecutor>("10.0.0.1", "omm");
  std::shared_ptr<Instance> inst;
  base::Context ctx;

  // The role given here is the configured one. It may differ from what a scripted query reports,
  // and DBState falls back on it when the server cannot be asked.
  explicit Fixture(const std::string& role = "primary") {
    config::Global g;
    g.ClusterName = "c1";
    g.DBPassword = encrypt::Encrypt("secret");
    auto s = std::make_shared<config::DBServer>();
    s->ID = 6001;
    s->Host = "10.0.0.1";
    s->User = "omm";
    s->Role = role;
    s->DBPort = 26000;
    s->AppDir = "/opt/vyx/app";
    s->DataDir = "/opt/vyx/data";
    s->TmpDir = "/opt/vyx/tmp";
    s->ToolDir = "/opt/vyx/tool";
    s->LogDir = "/opt/vyx/log";
    s->UpstreamHost = "10.0.0.2";
    inst = NewInstance(g, s, testing::FakeMixin(exec));
  }
  // The newest command sent. Something must have run before, since back() on an empty list is
  // undefined.
  std::string Last() const { return exec->Commands().back(); }
};

// A reply that carries both texts and an ExitError with the status. A reply with null in the third
// place, as in the NIC test, is a command that succeeded whatever it wrote to stderr.
FakeExecutor::Reply Fail(std::string out, std::string err, int status = 1) {
  return {std::move(out), std::move(err), std::make_exception_ptr(base::ExitError(status))};
}

TEST(InstanceOps, GsCtlLines) {
  // Build reads this variable from the process environment, so a value left by the shell or by
  // another test would change the time-out checks below. It is cleared again after use for the
  // same reason.
  unsetenv(consts::kEnvEnableTimeoutWhenBuildDB);
  struct Case {
    std::function<void(Instance&, const base::Context&)> call;
    std::string sub;
  };
  // Most arguments pass through as given. The exceptions are the "smart" stop, which is sent as
  // "-m immediate", and a Build with empty arguments, which takes "-b full" and leaves out "-M".
  const std::vector<Case> cases = {
      {[](Instance& i, auto& c) { i.Start(c, "primary"); }, "start -M primary"},
      {[](Instance& i, auto& c) {
         i.Start(c, "standby", {"-t", "60"});
       },
       "start -M standby -t 60"},
      {[](Instance& i, auto& c) { i.Stop(c, "smart"); }, "stop -m immediate"},
      {[](Instance& i, auto& c) { i.Stop(c, "fast"); }, "stop -m fast"},
      {[](Instance& i, auto& c) { i.Restart(c); }, "restart"},
      {[](Instance& i, auto& c) { i.RestartWithRole(c, "Pending"); }, "restart -M Pending"},
      {[](Instance& i, auto& c) { i.Build(c, "", ""); }, "build -b full"},
      {[](Instance& i, auto& c) { i.Build(c, "incremental", "standby"); },
       "build -b incremental -M standby"},
      {[](Instance& i, auto& c) { i.Reload(c); }, "reload"},
      {[](Instance& i, auto& c) { i.Failover(c); }, "failover"},
      {[](Instance& i, auto& c) {
         i.Switchover(c, {"-m", "fast"});
       },
       "switchover -m fast"},
      {[](Instance& i, auto& c) { i.Query(c); }, "query"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    tc.call(*f.inst, f.ctx);
    // The environment file is read in the same shell just before the tool, so its settings reach
    // gs_ctl, and the -f test keeps a user without that file from failing.
    EXPECT_EQ(f.Last(), "if [ -f ~/.zuvak_vyxdb_env ]; then . ~/.zuvak_vyxdb_env; fi; " +
                            std::string(kGsCtl) + tc.sub);
  }
  // Build runs without a time-out unless asked to keep one.
  Fixture f;
  f.inst->Build(f.ctx, "", "");
  // A zero duration stands for no time-out. With the variable set to "on", the same call carries a
  // non-zero one.
  EXPECT_EQ(f.exec->Calls().back().Opt.ExecuteTimeout, base::Duration());
  setenv(consts::kEnvEnableTimeoutWhenBuildDB, "on", 1);
  f.inst->Build(f.ctx, "", "");
  EXPECT_NE(f.exec->Calls().back().Opt.ExecuteTimeout, base::Duration());
  unsetenv(consts::kEnvEnableTimeoutWhenBuildDB);

  // No data directory: no "-D" either.
  Fixture nodata;
  nodata.inst->DBServer->DataDir.clear();
  nodata.inst->Query(nodata.ctx);
  // The option goes together with its value. The two spaces before "query" are the place where
  // they stood.
  EXPECT_TRUE(base::Contains(nodata.Last(), "'/opt/vyx/app/bin/gs_ctl'  query"));
}

TEST(InstanceOps, StartRoleAndStopOfAStoppedServer) {
  Fixture f;
  try {
    // The role is compared with its case: "Primary" is refused where "primary" is accepted in the
    // table above. The check comes before any command, so the list of commands stays empty.
    f.inst->Start(f.ctx, "Primary");
    FAIL();
  } catch (const errx::Errx& e) {
    EXPECT_EQ(e.Code(), 4007);
  }
  EXPECT_TRUE(f.exec->Commands().empty());
  EXPECT_TRUE(f.inst->IsPrimary());

  // The tool exits with 1 here, yet Stop returns its output instead of throwing, so stopping a
  // server that is already down counts as success. Restart gives its failure no such pardon and
  // throws with the tool's name in front.
  f.exec->On("stop -m", Fail("gs_ctl: PID file does not exist", "Is server running?"));
  EXPECT_EQ(f.inst->Stop(f.ctx, "fast"), "gs_ctl: PID file does not exist");
  f.exec->On("restart", Fail("", "could not start server"));
  EXPECT_TRUE(ErrorOf([&] { f.inst->Restart(f.ctx); }).starts_with("gs_ctl: "));
}

TEST(InstanceOps, Status) {
  // Only the last line of the output counts, so text printed before it does no harm: "some text"
  // followed by 3 reads as 3 and means stopped. A number other than 0 or 3 is an error that quotes
  // the number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "running"}, {"some text\n3", "stopped"}, {"2", "cannot determine db status: 2"}};
  for (const auto& [out, want] : cases) {
    Fixture f;
    f.exec->On("status >/dev/null 2>&1; echo $?", testing::Out(out));
    std::string got;
    const std::string err = ErrorOf([&] { got = f.inst->Status(f.ctx); });
    // Result and error share one column of the table: the error text is compared if there is one,
    // the state otherwise.
    EXPECT_EQ(err.empty() ? got : err, want);
  }
}

TEST(InstanceOps, GsqlRowsAndSettings) {
  Fixture f;
  // No reply is scripted yet, so the output is empty. That gives no rows at all, not one row with
  // an empty cell.
  EXPECT_TRUE(f.inst->Gsql(f.ctx, "select 1 where false").empty());
  f.exec->On("select 1", testing::Out("1"));
  EXPECT_EQ(f.inst->Gsql(f.ctx, "select 1"), (Rows{{"1"}}));
  // Rows split at line ends and cells at "|". An empty cell keeps its place, so "|c" becomes an
  // empty string and "c" and the columns stay aligned.
  f.exec->On("from t", testing::Out("a|b\n|c"));
  // The last argument keeps the command out of the log, as DontLogCmd shows below. The statement
  // travels in single quotes, so the shell leaves "$y" alone.
  EXPECT_EQ(f.inst->Gsql(f.ctx, "select x, \"$y\" from t", true), (Rows{{"a", "b"}, {"", "c"}}));
  EXPECT_EQ(f.Last(),
            "if [ -f ~/.zuvak_vyxdb_env ]; then . ~/.zuvak_vyxdb_env; fi; '/opt/vyx/app/bin/gsql' "
            "-U 'omm' -d postgres -p 26000 -h '/opt/vyx/tmp' -t -A -c 'select x, \"$y\" from t'");
  EXPECT_TRUE(f.exec->Calls().back().Opt.DontLogCmd);

  // A quote in the name stays inside the literal.
  f.exec->On("pg_settings", testing::Out("26000"));
  EXPECT_EQ(f.inst->GetPgSetting(f.ctx, "port"), "26000");
  f.inst->GetPgSetting(f.ctx, "x' or name='port");
  // Two layers of quoting show here. SQL doubles the quote, so x' becomes x'', and then the shell
  // quoting turns each of the two into '\''. One quote in the name therefore ends up as '\'''\''
  // in the command.
  EXPECT_TRUE(base::Contains(f.Last(), "where name='\\''x'\\'''\\'' or name='\\'''\\''port'\\'''"));

  // A statement with a secret goes on standard input, never into the command.
  f.inst->GsqlSecret(f.ctx, "ALTER ROLE \"omm\" PASSWORD 'p$w';");
  // Like psql, gsql goes on after a failed statement when it reads from standard input.
  // ON_ERROR_STOP makes it stop and exit with an error, so a failed ALTER ROLE is noticed.
  EXPECT_EQ(f.Last(),
            "if [ -f ~/.zuvak_vyxdb_env ]; then . ~/.zuvak_vyxdb_env; fi; '/opt/vyx/app/bin/gsql' "
            "-U 'omm' -d postgres -p 26000 -h '/opt/vyx/tmp' -t -A -v ON_ERROR_STOP=1");
  EXPECT_EQ(f.exec->Calls().back().Opt.Stdin, "ALTER ROLE \"omm\" PASSWORD 'p$w';\n");

  // An empty database name falls back to postgres. The leading command is joined with "&&", so
  // gsql does not start if the cd fails, and the empty statement leaves out "-c".
  f.inst->GsqlWithDB(f.ctx, "", "cd /tmp", "/tmp/a.sql", "");
  EXPECT_TRUE(base::Contains(f.Last(),
                             "cd /tmp && '/opt/vyx/app/bin/gsql' -U 'omm' "
                             R"(-d 'dbname='\''postgres'\''' )"
                             "-p 26000 -h '/opt/vyx/tmp' -t -A  -f '/tmp/a.sql'"));
}

// A database name reaches gsql only as the value of "dbname=", quoted for the connection string
// and then for the shell, so "=" or a URI prefix in it cannot become connection settings.
TEST(InstanceOps, DatabaseNameStaysADatabaseName) {
  // The " -p" at the end of each pattern shows that the quoted value ends where it should. For
  // a'b\c d=e the connection string escapes the quote and the backslash, giving a\'b\\c d=e, and
  // the shell quoting then turns the remaining quotes into '\''.
  const struct {
    std::string db, arg;
  } cases[] = {
      {"app", R"(-d 'dbname='\''app'\''' -p)"},
      {"host=evil port=1", R"(-d 'dbname='\''host=evil port=1'\''' -p)"},
      {"postgresql://evil/x", R"(-d 'dbname='\''postgresql://evil/x'\''' -p)"},
      {R"(a'b\c d=e)", R"(-d 'dbname='\''a\'\''b\\c d=e'\''' -p)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.inst->GsqlWithDB(f.ctx, c.db, "", "", "select 1");
    EXPECT_TRUE(base::Contains(f.Last(), c.arg)) << c.db << "\n" << f.Last();
    // With true in the third field the path is used as it stands: the last command is gsql itself,
    // not the removal of an uploaded copy as in the next test.
    ExecSQLFileConfig cfg{c.db, "/opt/vyx/tmp/a.sql", true, {}};
    f.inst->ExecSQLFile(f.ctx, &cfg);
    EXPECT_TRUE(base::Contains(f.Last(), c.arg)) << c.db << "\n" << f.Last();
  }
}

TEST(InstanceOps, ExecSQLFile) {
  Fixture f;
  // The refusals go from the cheapest check to the file itself: no config, no path, a path that
  // does not exist, a path that is a directory.
  EXPECT_EQ(ErrorOf([&] { f.inst->ExecSQLFile(f.ctx, nullptr); }),
            "nil config for executing sql file");
  ExecSQLFileConfig cfg;
  EXPECT_EQ(ErrorOf([&] { f.inst->ExecSQLFile(f.ctx, &cfg); }),
            "field 'Filepath' of ExecSQLFileConfig is required");
  const std::filesystem::path dir = file::TempDir();
  cfg.Filepath = (dir / "missing.sql").string();
  EXPECT_EQ(ErrorOf([&] { f.inst->ExecSQLFile(f.ctx, &cfg); }),
            "sql file " + cfg.Filepath + " not found");
  cfg.Filepath = dir.string();
  EXPECT_EQ(ErrorOf([&] { f.inst->ExecSQLFile(f.ctx, &cfg); }),
            "file " + dir.string() + " is a directory, should be a SQL file");

  const auto local = dir / "init.sql";
  std::ofstream(local) << "select :'v';\n";
  cfg.Filepath = local.string();
  cfg.KVs = {{"v", "it's"}};
  // The pattern with its spaces matches the gsql line but not "rm -rf", so the statement fails
  // after the upload while the cleanup still succeeds.
  f.exec->On(" -f ", Fail("", "ERROR: boom"));
  EXPECT_NE(ErrorOf([&] { f.inst->ExecSQLFile(f.ctx, &cfg); }), "");
  // The call writes into the caller's config: the default database name and the remote path
  // replace what was there. A config used again no longer names the local file.
  EXPECT_EQ(cfg.DBName, "postgres");
  // The copy goes into a new directory of its own, readable by the user alone, not to a name
  // anyone could guess in the shared tmp_dir.
  EXPECT_EQ(cfg.Filepath, "/tmp/tmp.fake/init.sql");
  ASSERT_EQ(f.exec->Uploads().size(), 1u);
  EXPECT_EQ(f.exec->Uploads()[0].To, "/tmp/tmp.fake/init.sql");
  EXPECT_EQ(f.exec->Uploads()[0].Opt.Mode, "600");
  const auto cmds = f.exec->Commands();
  ASSERT_GE(cmds.size(), 2u);
  // The variable is passed as a single shell word, so the quote in "it's" becomes '\'' and does
  // not end the argument early.
  EXPECT_TRUE(base::Contains(cmds[cmds.size() - 2],
                             "-t -A --set 'v=it'\\''s' -f '/tmp/tmp.fake/init.sql'"));
  // The directory goes on failure too.
  EXPECT_EQ(cmds.back(), "rm -rf '/tmp/tmp.fake'");
  std::filesystem::remove_all(dir);
}

TEST(InstanceOps, GsGuc) {
  Fixture f;
  // Name and value form one shell word. The value's own quotes are kept for the server, and
  // "$user" gets there without being expanded by the shell.
  f.inst->GsGuc(f.ctx, "set", "search_path", "'$user, public'");
  EXPECT_TRUE(base::Contains(f.Last(),
                             "'/opt/vyx/app/bin/gs_guc' set -D '/opt/vyx/data' -c "
                             "'search_path='\\''$user, public'\\'''"));
  // An empty value leaves out the "=" as well, so gs_guc is asked about the parameter and not
  // given an empty setting.
  f.inst->GsGuc(f.ctx, "check", "port", "");
  EXPECT_TRUE(base::Contains(f.Last(), "check -D '/opt/vyx/data' -c 'port'"));
  // An access rule goes with "-h" instead of "-c", and as one word in spite of its spaces.
  f.inst->GsGucAuthPolicy(f.ctx, "set", "host all all 10.0.0.0/8 sha256");
  EXPECT_TRUE(
      base::Contains(f.Last(), "set -D '/opt/vyx/data' -h 'host all all 10.0.0.0/8 sha256'"));
  f.exec->On("gs_guc", Fail("partial", "bad parameter"));
  EXPECT_TRUE(ErrorOf([&] { f.inst->GsGucReload(f.ctx, "x", "1"); }).starts_with("gs_guc: "));
}

TEST(InstanceOps, GetPID) {
  struct Case {
    std::string ps;
    int64_t pid;
    std::string err;
  };
  // A line counts if its program is a known server name and its path lies under AppDir. So 100 is
  // passed over for its other directory, "short" for its missing fields and 300 for its name,
  // while 200 and 400 are taken. No match gives 0 without an error, but a matching line whose pid
  // is not a number is one.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"100 gaussdb /other/app/bin/gaussdb\n200 vyxdb /opt/vyx/app/bin/vyxdb", 200, ""},
      {"short\n300 postgres /opt/vyx/app/bin/postgres\n400 ranqo /opt/vyx/app/bin/ranqo", 400, ""},
      {"x1 vyxdb /opt/vyx/app/bin/vyxdb", 0, "get a non-numeric pid: x1"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    f.exec->On("ps -f -U 'omm' -o pid,comm,cmd", testing::Out(tc.ps));
    // Starts at -1 so that a returned 0 can be told from a call that never assigned anything.
    int64_t pid = -1;
    EXPECT_EQ(ErrorOf([&] { pid = f.inst->GetPID(f.ctx); }), tc.err) << tc.ps;
    if (tc.err.empty()) {
      EXPECT_EQ(pid, tc.pid) << tc.ps;
    }
  }
}

TEST(InstanceOps, DBProfiles) {
  Fixture f;
  // The answer of the library path probe decides the length: 1 adds the LD_LIBRARY_PATH line as
  // the fifteenth, 0 leaves fourteen.
  f.exec->On("check_rpath.sh", testing::Out("1"));
  auto lines = f.inst->GetDBProfiles(f.ctx);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(base::Fields(lines[0]).size(), 31u);
  EXPECT_EQ(lines[1], "export PGDATA=/opt/vyx/data");
  EXPECT_EQ(lines[9], "export GS_CLUSTER_NAME=c1");
  // The variables stay unexpanded in the text. They get their values when a shell reads the
  // profile.
  EXPECT_EQ(lines[10], "export PATH=$GPHOME/zuvak_tool/bin:$GAUSSHOME/bin:$GPHOME/script:$PATH");
  EXPECT_TRUE(lines[14].starts_with("export LD_LIBRARY_PATH=$GAUSSHOME/lib:"));
  f.exec->On("check_rpath.sh", testing::Out("0"));
  EXPECT_EQ(f.inst->GetDBProfiles(f.ctx).size(), 14u);
  // A failed probe throws, but the exception carries the fourteen lines that do not depend on it,
  // so a caller can still use them.
  f.exec->On("check_rpath.sh", Fail("", "refused"));
  try {
    f.inst->GetDBProfiles(f.ctx);
    FAIL();
  } catch (const DBProfilesError& e) {
    EXPECT_EQ(e.Lines().size(), 14u);
  }
}

TEST(InstanceOps, HostFactsAreCached) {
  Fixture f;
  // One line is too little for a version file, so this is reported as not found. The failure is
  // not cached: the call below asks again and reads the new answer.
  f.exec->On("version.cfg", testing::Out("1"));
  EXPECT_EQ(ErrorOf([&] { f.inst->GetDBVersionCfg(f.ctx); }),
            "not found version.cfg on instance 10.0.0.1");
  f.exec->On("version.cfg", testing::Out("VyxDB-5.0.6\n92.920\nabc123"));
  f.exec->On("MemTotal", testing::Out("16384000"));
  f.exec->On("lsblk -dn", testing::Out("sda\nvdb"));
  // The product name in front of the first dash is cut off, so "VyxDB-5.0.6" gives "5.0.6".
  EXPECT_EQ(f.inst->GetDBVersionCfg(f.ctx).Version, "5.0.6");
  EXPECT_EQ(f.inst->GetKBMemory(f.ctx), 16384000);
  EXPECT_EQ(f.inst->GetBlockDevices(f.ctx), (std::vector<std::string>{"sda", "vdb"}));
  // The count is taken after the first round. If the second round sent even one command, the
  // comparison below would fail.
  const size_t before = f.exec->Commands().size();
  f.inst->GetDBVersionCfg(f.ctx);
  f.inst->GetKBMemory(f.ctx);
  f.inst->GetBlockDevices(f.ctx);
  EXPECT_EQ(f.exec->Commands().size(), before);

  Fixture bad;
  bad.exec->On("MemTotal", testing::Out("lots"));
  EXPECT_NE(ErrorOf([&] { bad.inst->GetKBMemory(bad.ctx); }), "");
  // The answer that could not be read as a number left nothing in the cache, so the same instance
  // picks up 42 on the next call.
  bad.exec->On("MemTotal", testing::Out("42"));
  EXPECT_EQ(bad.inst->GetKBMemory(bad.ctx), 42);
  EXPECT_EQ(ErrorOf([&] { bad.inst->SetCPUModel(bad.ctx, "Z80"); }), "unknow cpu model name: Z80");
}

TEST(InstanceOps, DBPackageOfTheHostsPlatform) {
  platform::LoadEmbededFilesOnFirstUse("");
  // The detected distribution is cached for the whole process, not per instance. Without a reset
  // before each new host, the second fixture would get Debian's answer, and without the one at the
  // end later tests would.
  platform::ResetDistroCacheForTest();
  Fixture f;
  f.exec->On("cat /etc/os-release",
             testing::Out("ID=debian\nVERSION_ID=\"11\"\nPRETTY_NAME=\"Debian GNU/Linux 11\""));
  f.exec->On("getconf LONG_BIT", testing::Out("64"));
  f.exec->On("uname -m", testing::Out("x86_64"));
  f.exec->On("command -v $item", testing::Out("dpkg"));
  // Debian 11 takes the packages of the CentOS build.
  const auto pkg = f.inst->GetDBPkg(f.ctx, "5.0.6");
  ASSERT_TRUE(pkg.has_value());
  EXPECT_TRUE(pkg->URL.ends_with("/vyxdb-media/5.0.6/VyxDB-5.0.6-CentOS-x86_64-all.tar.gz"))
      << pkg->URL;
  // An unknown version gives an empty result instead of an error, the same as an unknown platform
  // below.
  EXPECT_FALSE(f.inst->GetDBPkg(f.ctx, "0.0.1").has_value());

  // A platform without profile has no package and no error.
  platform::ResetDistroCacheForTest();
  Fixture other;
  other.exec->On("cat /etc/os-release", testing::Out("ID=plan9\nVERSION_ID=\"4\""));
  other.exec->On("getconf LONG_BIT", testing::Out("64"));
  other.exec->On("uname -m", testing::Out("x86_64"));
  EXPECT_FALSE(other.inst->GetDBPkg(other.ctx, "5.0.6").has_value());
  platform::ResetDistroCacheForTest();
}

TEST(InstanceOps, NICIsTheInterfaceOfTheWholeAddress) {
  const std::string listing =
      "1: lo    inet 127.0.0.1/8 scope host lo\n"
      "3: eth1    inet 10.0.0.10/24 brd 10.0.0.255 scope global eth1\n"
      "2: eth0    inet 10.0.0.1/24 brd 10.0.0.255 scope global eth0\n"
      "4: eth2    inet 10.0.0.1/32 scope global eth2\n";
  Fixture f;
  f.exec->On("ip -o addr", testing::Out("eth0"));
  EXPECT_EQ(f.inst->GetNIC(f.ctx), "eth0");
  // The scripted reply says nothing about the filter inside the command, so the line that was sent
  // is run here against the listing.
  EXPECT_EQ(testing::RunWithIP(f.Last(), listing), "eth0");
  EXPECT_EQ(f.inst->GetNIC(f.ctx), "eth0");
  // Two calls, one command: the name is cached after the first.
  EXPECT_EQ(f.exec->Commands().size(), 1u);

  Fixture none;
  // The command succeeds with empty output, so the missing name alone raises the error, and stderr
  // goes into the message to explain it.
  none.exec->On("ip -o addr", {"", "ip: not found", nullptr});
  try {
    none.inst->GetNIC(none.ctx);
    FAIL();
  } catch (const errx::Errx& e) {
    EXPECT_EQ(e.Code(), 50604);
    EXPECT_TRUE(base::Contains(e.what(), "10.0.0.1, stderr: ip: not found"));
  }
  EXPECT_EQ(testing::RunWithIP(none.Last(), "2: eth0    inet 10.0.0.10/24 scope global eth0\n"),
            "");
}

// gs_ctl query of a primary with two standbys, in the stand-in's layout.
constexpr const char* kPrimaryQuery =
    " HA state:           \n"
    "\tlocal_role                     : Primary\n"
    "\tstatic_connections             : 2\n"
    "\tdb_state                       : Normal\n"
    "\tdetail_information             : Normal\n"
    "\n"
    " Senders info:       \n"
    "\tsender_pid                     : 101\n"
    "\tpeer_role                      : Standby\n"
    "\tpeer_state                     : Normal\n"
    "\tsync_percent                   : 100%\n"
    "\tsync_state                     : Sync\n"
    "\tchannel                        : 10.0.0.1:26001-->10.0.0.2:53644\n"
    "\n"
    "\tsender_pid                     : 102\n"
    "\tpeer_role                      : Cascade Standby\n"
    "\tpeer_state                     : Normal\n"
    "\tsync_state                     : Potential\n"
    "\tchannel                        : 10.0.0.1:26001-->10.0.0.3:50000\n"
    "\n"
    " Receiver info:      \n"
    "No information \n";

TEST(InstanceState, ParseSenders) {
  const auto two = ParseSendersOfQuery(kPrimaryQuery);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].at("peer_ip"), "10.0.0.2");
  EXPECT_EQ(two[0].at("channel"), "10.0.0.1:26001-->10.0.0.2:53644");
  EXPECT_EQ(two[1].at("peer_role"), "Cascade:Standby");
  EXPECT_EQ(two[1].at("peer_ip"), "10.0.0.3");
  EXPECT_TRUE(ParseSendersOfQuery(" Senders info:\nNo information \n").empty());
  EXPECT_TRUE(ParseSendersOfQuery(" Senders info:").empty());
  EXPECT_TRUE(ParseSendersOfQuery("").empty());
  const auto no_arrow = ParseSendersOfQuery(" Senders info:\n\tchannel : 10.0.0.1:26001\n");
  ASSERT_EQ(no_arrow.size(), 1u);
  // Without an arrow the entry is kept but has no peer_ip key, so a reader that uses at() on it
  // would throw.
  EXPECT_EQ(no_arrow[0].count("peer_ip"), 0u);

  // "Normal" counts as a primary too, and the space in "Cascade Standby" becomes an underscore.
  const std::vector<std::pair<std::string, std::string>> roles = {
      {"Primary", "primary"},
      {"Normal", "primary"},
      {"Standby", "standby"},
      {"Cascade Standby", "cascade_standby"},
      {"Pending", "pending"}};
  for (const auto& [in, want] : roles) EXPECT_EQ(ConvertRole(in), want);

  Fixture f;
  f.exec->On(" query", testing::Out(kPrimaryQuery));
  const auto followers = f.inst->Followers(f.ctx);
  ASSERT_EQ(followers.size(), 2u);
  EXPECT_EQ(followers[0].Host, "10.0.0.2");
  EXPECT_EQ(followers[0].SyncPercent, "100%");
  // The role here is the parsed one in lower case, with the colon, and not the underscore form
  // that ConvertRole gives. Code that compares roles must know which of the two it holds.
  EXPECT_EQ(followers[1].Role, "cascade:standby");
  EXPECT_EQ(followers[1].SyncState, "Potential");
  // The second sender has no sync_percent line, and the missing key turns into an empty string.
  EXPECT_EQ(followers[1].SyncPercent, "");
}

TEST(InstanceState, DBState) {
  {
    // Status 3 means stopped, and the role and the upstream are then the configured ones.
    Fixture f("cascade_standby");
    f.exec->On("status >/dev/null", testing::Out("3"));
    const auto st = f.inst->DBState(f.ctx);
    EXPECT_FALSE(st.IsRunning);
    EXPECT_EQ(st.State, "Stopped");
    EXPECT_EQ(st.Role, "cascade_standby");
    EXPECT_EQ(st.Upstream, "10.0.0.2");
  }
  {
    Fixture f("cascade_standby");
    f.exec->On("status >/dev/null", testing::Out("0"));
    // On a running server the reported role is converted to the configured spelling, while the
    // state keeps its space. The receiver's arrow points the other way, so the upstream stands to
    // its right.
    f.exec->On(" query", testing::Out(" HA state:\n\tlocal_role : Cascade Standby\n\tdb_state : "
                                      "Need repair\n\tdetail_information : Disconnected\n"
                                      " Receiver info:\n\tchannel : "
                                      "10.0.0.3:40032<--10.0.0.2:26001\n"));
    const auto st = f.inst->DBState(f.ctx);
    EXPECT_TRUE(st.IsRunning);
    EXPECT_EQ(st.Role, "cascade_standby");
    EXPECT_EQ(st.State, "Need repair");
    EXPECT_EQ(st.Detail, "Disconnected");
    EXPECT_EQ(st.Upstream, "10.0.0.2");
  }
  // The answers follow grep's exit statuses: 0 for a match, 1 for none, 2 for an error such as an
  // unreadable file. Only a match changes the role, so an error leaves a plain standby.
  for (const auto& [answer, role] : std::vector<std::pair<std::string, std::string>>{
           {"0", "protect_standby"}, {"1", "standby"}, {"2", "standby"}}) {
    Fixture f("standby");
    f.exec->On("status >/dev/null", testing::Out("0"));
    f.exec->On(" query", testing::Out(" HA state:\n\tlocal_role : Standby\n\tdb_state : Normal\n"));
    f.exec->On("protect_standby", testing::Out(answer));
    EXPECT_EQ(f.inst->DBState(f.ctx).Role, role);
    EXPECT_TRUE(base::Contains(f.Last(),
                               "grep -E '^protect_standby\\s*=\\s*on\\s*#*' "
                               "'/opt/vyx/data'/postgresql.conf"));
  }
  {
    Fixture f("standby");
    // A host that cannot be reached is a state, not an exception: the role comes from the
    // configuration and the reason goes into Detail.
    f.exec->FailConnect(std::make_exception_ptr(executor::SSHConnectError(
        std::make_exception_ptr(base::Error("dial tcp 10.0.0.1:22: connection refused")))));
    const auto st = f.inst->DBState(f.ctx);
    EXPECT_EQ(st.State, "SSH Disconnect");
    EXPECT_EQ(st.Role, "standby");
    EXPECT_TRUE(base::Contains(st.Detail, "connection refused"));
  }
}

TEST(InstanceState, StandbyMap) {
  // The role is checked first, so a standby is refused without a command being sent.
  Fixture standby("standby");
  EXPECT_EQ(ErrorOf([&] { standby.inst->GetStandbyMap(standby.ctx); }),
            "only query standby list from primary");
  EXPECT_TRUE(standby.exec->Commands().empty());
  Fixture f;
  f.exec->On("pg_stat_get_wal_senders",
             testing::Out("10.0.0.1:26001-->10.0.0.2:5000|Sync\nbroken|Async\n"
                          "10.0.0.1:26001-->10.0.0.3:5001\n10.0.0.1:26001-->10.0.0.2:5002|Async"));
  EXPECT_EQ(f.inst->GetStandbyMap(f.ctx),
            (std::map<std::string, std::string>{{"10.0.0.2", "Async"}}));
}

}  // namespace
}  // namespace zuvak::clusterinfo
