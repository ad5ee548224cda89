// The Kerberos driver on scripted executors: the KDC's install with its files, master password and
// crontab line, refusals before any change, the undo of the finished steps newest first, removal
// and its refusal of another host; the clients' files, settings and rules with and without the
// cluster manager, the keytab argument, one client failing; and the exit-signal trigger of a run.
#include "addons/kerberos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/signals.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"
#include "unit/ops/ops_testing.h"

namespace zuvak::kerberos {
namespace {

using cluster::testing::CommandsWith;
using cluster::testing::LinesWith;
using clusterinfo::testing::Out;
using zuvak::testing::BlockingExecutor;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using zuvak::testing::ScriptedPrompter;

constexpr const char* kTopo =
    "global:\n"
    "  cluster_name: krb\n"
    "  user: omm\n"
    "  group: dba\n"
    "  base_dir: /data/vyx\n"
    "  db_port: 26000\n"
    "  ssh_option:\n"
    "    user: root\n"
    "    password: secret\n"
    "db_servers:\n"
    "  - host: 10.0.0.1\n"
    "    role: primary\n"
    "  - host: 10.0.0.2\n"
    "    role: standby\n"
    "  - host: 10.0.0.3\n"
    "    role: standby\n";

FakeExecutor::Reply Fail(const std::string& err = "failed") {
  return {"", err, std::make_exception_ptr(base::ExitError(1))};
}

// Notes the mode each local file had when it went up.
class TransferProbe : public FakeExecutor {
 public:
  using FakeExecutor::FakeExecutor;
  std::map<std::string, unsigned> modes;

 protected:
  void DoUpload(const base::Context& ctx, const std::string& local, const std::string& remote,
                const executor::TransferOpts& opts) override {
    struct stat st {};
    if (::stat(local.c_str(), &st) == 0) modes[local] = st.st_mode & 0777;
    FakeExecutor::DoUpload(ctx, local, remote, opts);
  }
};

// A host played by a local directory: every command runs in a real bash with HOME at <dir>/home
// and stand-ins of crontab (a file in the home), kinit and klist first on PATH; the database
// server's gs_guc is a stand-in too. A command that a rule fails is not run.
class ShellHost : public FakeExecutor {
 public:
  ShellHost(std::string host, std::filesystem::path dir)
      : FakeExecutor(std::move(host), "omm"), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "home");
    Tool("crontab",
         "f=\"$HOME/crontab\"\n"
         "case \"$1\" in\n"
         "  -l) if [ -f \"$f\" ]; then cat \"$f\"; else echo 'no crontab for omm' >&2; exit 1; "
         "fi;;\n"
         "  -r) rm -f \"$f\";;\n"
         "  -) cat > \"$f\";;\n"
         "esac\n");
    Tool("kinit", "exit 0\n");
    Tool("klist", "exit 0\n");
  }
  // gs_guc set -D <data dir> with -c name=value and -h rule: a rule takes the place of the first
  // one of its type, database, user and address and drops the others, or comes last; with the
  // file fail_rules in the data directory it fails after its rules went in.
  void GsGuc(const std::filesystem::path& app) {
    std::filesystem::create_directories(app / "bin");
    Tool("gs_guc",
         "shift; while [ $# -gt 0 ]; do case \"$1\" in\n"
         "  -D) d=$2;;\n"
         "  -c) n=${2%%=*}; { grep -v \"^$n = \" \"$d/postgresql.conf\"; echo \"$n = ${2#*=}\"; } "
         "> \"$d/t\"; mv \"$d/t\" \"$d/postgresql.conf\";;\n"
         "  -h) rules=1; awk -v r=\"$2\" 'BEGIN { split(r, f, \" \"); k = f[1] \" \" f[2] \" \" "
         "f[3] \" \" f[4] } ($1 \" \" $2 \" \" $3 \" \" $4) == k { if (!done) print r; done = 1; "
         "next } { print } END { if (!done) print r }' \"$d/pg_hba.conf\" > \"$d/t\" && mv "
         "\"$d/t\" \"$d/pg_hba.conf\";;\n"
         "esac; shift 2; done\n"
         "[ -z \"$rules\" ] || [ ! -e \"$d/fail_rules\" ]\n",
         app / "bin");
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(dir_ / rel);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Put(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    const auto canned = FakeExecutor::DoExecCommand(ctx, cmd, opts);
    // Never a signal to the processes of the machine that runs the test.
    if (base::Contains(cmd, "pkill")) return canned;
    std::ofstream(dir_ / "cmd.sh") << cmd;
    const std::string run = base::Sprintf(
        "cd %[1]s/home && env -i HOME=%[1]s/home PATH=%[1]s/bin:/usr/bin:/bin bash %[1]s/cmd.sh "
        ">%[1]s/out 2>%[1]s/err",
        dir_.string());
    const int status = WEXITSTATUS(std::system(run.c_str()));
    executor::ExecOpt opt = executor::NewExecOpt(opts);
    executor::internal::TidyExecOpt(opt);
    return executor::internal::UniformResult(
        std::string(base::TrimSpace(Read("out"))), std::string(base::TrimSpace(Read("err"))),
        status == 0 ? nullptr : std::make_exception_ptr(base::ExitError(status)), opt);
  }

 private:
  void Tool(const std::string& name, const std::string& body,
            const std::filesystem::path& dir = {}) {
    const auto path = (dir.empty() ? dir_ / "bin" : dir) / name;
    std::ofstream(path) << "#!/bin/bash\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::filesystem::path dir_;
};

class KerberosTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  void TearDown() override {
    prompter::SetCurrent(nullptr);
    signal::ResetForTest();
    LoggedClusterTest::TearDown();
  }

  // The driver over a stored topology whose database users run on scripted executors (host1's on
  // `special` when given); `extra` goes into the global section.
  std::unique_ptr<Kerberos> Make(Option opt, const std::string& extra = "",
                                 std::shared_ptr<FakeExecutor> special = nullptr,
                                 const std::string& topo = kTopo) {
    std::string text = topo;
    text.insert(text.find("db_servers:"), extra);
    cfg_ = std::make_unique<config::Config>(config::testing::Load(text));
    std::filesystem::create_directories(metadata::ClusterPath("krb"));
    metadata::SaveConfig(cfg_.get());
    auto model = OfflineModel(cfg_.get());
    execs_.clear();
    for (const auto& ln : model->LogicNodes()) {
      auto e = special && special->Host() == ln->Host
                   ? special
                   : std::make_shared<FakeExecutor>(ln->Host, "omm");
      e->On("isPortAvailable", Out("Port is available (ss)."));
      execs_[ln->Host] = e;
      ln->ExecMixin = clusterinfo::testing::FakeMixin(e, nullptr, "krb");
      ln->BindExecToInstance();
    }
    return NewForModel(std::move(model), std::move(opt));
  }
  static Option Server(const std::string& host, int id = 0, bool skip = false) {
    auto o = std::make_shared<OptionServer>();
    o->Host = host;
    o->NodeID = id;
    o->KdcPort = kDefaultKdcPort;
    o->SkipRollback = skip;
    return {o, nullptr};
  }
  static Option Port(Option o, int port) {
    o.Server->KdcPort = port;
    return o;
  }
  Option Client(std::vector<std::string> hosts = {}, const std::string& keytab = "") {
    auto o = std::make_shared<OptionClient>();
    o->Hosts = std::move(hosts);
    o->Keytab = keytab.empty() ? LocalKeytab() : keytab;
    return {nullptr, o};
  }
  std::string LocalKeytab() {
    const std::string path = (root_ / "omm.keytab").string();
    std::ofstream(path) << "keytab bytes";
    return path;
  }
  std::shared_ptr<ScriptedPrompter> Answers(std::vector<bool> yes) {
    auto p = std::make_shared<ScriptedPrompter>();
    for (bool y : yes) p->Confirm(y);
    prompter::SetCurrent(p);
    return p;
  }
  std::vector<std::string> Sent(const std::string& host, const std::string& fragment = "") {
    return CommandsWith(*execs_.at(host), fragment);
  }
  // The position of the first command holding `fragment`, or -1.
  int At(const std::string& host, const std::string& fragment) {
    const auto all = Sent(host);
    for (size_t i = 0; i < all.size(); ++i) {
      if (base::Contains(all[i], fragment)) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<std::string> Logged(const std::string& fragment) { return LinesWith(log_, fragment); }
  std::string StoredKDC() {
    const auto cfg = metadata::GetClusterConfig("krb");
    const auto& rec = cfg.Global->KerberosServer;
    return rec ? rec->Host + ":" + std::to_string(rec->Port) : "";
  }
  std::string Uploaded(const std::string& host, const std::string& remote) {
    for (const auto& u : execs_.at(host)->Uploads()) {
      if (u.To == remote) return u.Content;
    }
    return "<none>";
  }

  std::unique_ptr<config::Config> cfg_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

constexpr const char* kRecorded = "  kerberos_server:\n    host: 10.0.0.1\n    port: 8088\n";

// The undo steps of the KDC, each by a fragment only its command holds.
const std::vector<std::pair<std::string, std::string>> kServerUndos = {
    {"unsetCron", "grep -F -- '*/1 * * * * . /home/omm/.zuvak_vyxdb_env; zuvak_kdc_srv"},
    {"stopKrb5", "pkill -u \"$(id -u)\" -x krb5kdc"},
    {"rmKrb5User", "rm -rf '/data/vyx/app/krb5' '/data/vyx/log/krb5'"},
    {"unsetEnv", "ours='export KRB5_KDC_PROFILE="},
    {"unconfig", "rm -rf '/data/vyx/app/krb5' && { rmdir"},
};

std::vector<std::string> UndosSent(const std::vector<std::string>& sent,
                                   const std::vector<std::pair<std::string, std::string>>& undos) {
  std::vector<std::string> out;
  for (const auto& cmd : sent) {
    for (const auto& [name, fragment] : undos) {
      if (base::Contains(cmd, fragment)) out.push_back(name);
    }
  }
  return out;
}

TEST_F(KerberosTest, InstallServerRunsTheStepsAndRecordsTheKDC) {
  auto k = Make(Server("10.0.0.1"));
  auto answers = Answers({true, true});
  k->InstallServer(ctx_);
  EXPECT_TRUE(answers->Done());
  EXPECT_EQ(answers->asked()[0].label, "Confirm and continue");

  const std::string kdc_conf =
      "## The cluster's KDC, filled in by zuvak from:\n"
      "##   AppDir     /data/vyx/app\n"
      "##   Krb5Dir    /data/vyx/app/krb5\n"
      "##   Krb5LogDir /data/vyx/log/krb5\n"
      "##   Port       8088\n"
      "##   TempDir    /data/vyx/tmp\n"
      "## Keep db_module_dir as it is: the KDC loads its database module db2.so from there.\n"
      "[kdcdefaults]\n"
      "    kdc_listen = 8088\n"
      "    kdc_tcp_listen = 8088\n"
      "\n"
      "[libdefaults]\n"
      "    default_realm = ZUVAK.LOCAL\n"
      "    default_ccache_name = FILE:/data/vyx/tmp/krb5cc_%{uid}\n"
      "\n"
      "[realms]\n"
      "    ZUVAK.LOCAL = {\n"
      "        kdc = 8088\n"
      "        acl_file = /data/vyx/app/krb5/kadm5.acl\n"
      "        key_stash_file = /data/vyx/app/krb5/.k5.ZUVAK.LOCAL\n"
      "    }\n"
      "\n"
      "[logging]\n"
      "    kdc = FILE:/data/vyx/log/krb5/krb5kdc.log\n"
      "    default = SYSLOG:NOTICE:DAEMON\n"
      "\n"
      "[dbmodules]\n"
      "    db_module_dir = /data/vyx/app/lib/krb5/plugins/kdb\n"
      "    ZUVAK.LOCAL = {\n"
      "        database_name = /data/vyx/app/krb5/krb5kdc/principal\n"
      "    }\n";
  EXPECT_EQ(Uploaded("10.0.0.1", "/data/vyx/app/krb5/kdc.conf"), kdc_conf);
  EXPECT_EQ(Uploaded("10.0.0.1", "/data/vyx/app/krb5/kadm5.acl"), "*/admin@ZUVAK.LOCAL *\n");

  // Tools and port first, then the steps in order, all on the KDC's host.
  const std::vector<std::string> order = {"command -v krb5kdc",
                                          "isPortAvailable 8088",
                                          "DIRS=(",
                                          "KRB5_KDC_PROFILE=/data/vyx/app",
                                          "kdb5_util create -r ZUVAK.LOCAL -s -m",
                                          "grep -v grep | awk '{print $2}'",
                                          "crontab - <"};
  int last = -1;
  for (const auto& fragment : order) {
    const int at = At("10.0.0.1", fragment);
    EXPECT_GT(at, last) << fragment;
    last = at;
  }
  EXPECT_TRUE(Sent("10.0.0.2").empty());

  // The watchdog line as cron's /bin/sh must read it, quoted once for the crontab.
  const auto cron = Sent("10.0.0.1", "crontab - <");
  ASSERT_EQ(cron.size(), 1u);
  EXPECT_NE(cron[0].find("echo '*/1 * * * * . /home/omm/.zuvak_vyxdb_env; zuvak_kdc_srv=$(ps x -u "
                         "omm | grep -E krb5kdc| grep -v grep | awk '\\''{print $1}'\\'') && (if "
                         "[ X$zuvak_kdc_srv = X ]; then krb5kdc; fi)'"),
            std::string::npos)
      << cron[0];

  // The master password: three lines of six letters on the tool's standard input, nowhere else.
  std::string password;
  for (const auto& call : execs_.at("10.0.0.1")->Calls()) {
    if (!base::Contains(call.Cmd, "kdb5_util create")) continue;
    EXPECT_TRUE(call.Opt.DontLogCmd);
    password = call.Opt.Stdin.substr(0, call.Opt.Stdin.find('\n'));
    EXPECT_EQ(call.Opt.Stdin, password + "\n" + password + "\n" + password + "\n");
  }
  ASSERT_EQ(password.size(), 6u);
  for (char c : password) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << password;
  for (const auto& [host, e] : execs_) {
    for (const auto& cmd : e->Commands()) EXPECT_FALSE(base::Contains(cmd, password)) << cmd;
  }
  EXPECT_TRUE(Logged(password).empty());
  EXPECT_FALSE(
      base::Contains(file::ReadContent(metadata::ClusterPath("krb", {"topology.yml"})), password));

  EXPECT_EQ(Logged("addprinc for omm/zuvak.local").size(), 1u);
  EXPECT_EQ(Logged("create keytab if not exist (ktadd -k /data/vyx/app/krb5/omm.keytab "
                   "omm/zuvak.local@ZUVAK.LOCAL)")
                .size(),
            1u);
  EXPECT_EQ(Logged("install kerberos server on node[10.0.0.1] successfully").size(), 1u);
  EXPECT_EQ(StoredKDC(), "10.0.0.1:8088");

  // A crontab that has the watchdog gets no second line.
  auto again = Make(Server("", 6001));
  execs_.at("10.0.0.1")
      ->On("crontab -l | grep -F -- 'zuvak_kdc_srv'", Out("*/1 * * * * zuvak_kdc_srv"));
  Answers({true, true});
  again->InstallServer(ctx_);
  EXPECT_TRUE(Sent("10.0.0.1", "crontab - <").empty());
  EXPECT_EQ(Logged("the kdc cron task already exist, skip create").size(), 1u);
}

// Each refusal comes before any file is shown and any change on a host.
TEST_F(KerberosTest, InstallServerRefusalsChangeNothing) {
  struct Case {
    std::string name;
    Option opt;
    std::string extra;
    std::function<void(std::map<std::string, std::shared_ptr<FakeExecutor>>&)> hosts;
    std::string want;
  };
  const auto none = [](auto&) {};
  const std::vector<Case> cases = {
      {"both", Server("10.0.0.1", 6001), "", none, "specify value one of ['--host', '-id']"},
      {"neither", Server(""), "", none, "specify value one of ['--host', '-id']"},
      {"unknown host", Server("10.0.0.9"), "", none,
       "[ZUVAK-50106] not found host 10.0.0.9 in cluster"},
      {"unknown id", Server("", 7), "", none, "[ZUVAK-50108] not found db server id 7 in cluster"},
      {"port 0", Port(Server("10.0.0.1"), 0), "", none,
       "invalid kdc port '0', should between 1~65535"},
      {"port 65536", Port(Server("10.0.0.1"), 65536), "", none,
       "invalid kdc port '65536', should between 1~65535"},
      {"recorded", Server("10.0.0.2"), "  kerberos_server:\n    host: 10.0.0.5\n    port: 8089\n",
       none, "kerberos server had installed in [10.0.0.5:8089]"},
      {"tool missing", Server("10.0.0.1"), "",
       [](auto& e) { e.at("10.0.0.1")->On("command -v", Out("command 'kdb5_util' not found")); },
       "node[10.0.0.1] command 'kdb5_util' not found"},
      {"port used", Server("10.0.0.1"), "",
       [](auto& e) {
         e.at("10.0.0.1")->On("isPortAvailable", Out("Port 8088 is already in use (ss)."));
       },
       "port[8088] is used, specify another port by --kdc-port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = Make(c.opt, c.extra);
    c.hosts(execs_);
    auto answers = Answers({});
    EXPECT_EQ(ErrorOf([&] { k->InstallServer(ctx_); }), c.want);
    EXPECT_TRUE(answers->asked().empty());
    for (const auto& [host, e] : execs_) {
      for (const auto& cmd : e->Commands()) {
        EXPECT_TRUE(base::Contains(cmd, "command -v") || base::Contains(cmd, "isPortAvailable"))
            << cmd;
      }
      EXPECT_TRUE(e->Uploads().empty());
    }
  }
}

// No to kadm5.acl after yes to kdc.conf: 4038, nothing made on the host.
TEST_F(KerberosTest, NoToTheSecondFileMakesNothing) {
  auto k = Make(Server("10.0.0.1"));
  auto answers = Answers({true, false});
  EXPECT_EQ(ErrorOf([&] { k->InstallServer(ctx_); }), "[ZUVAK-4038] abort operation by user");
  EXPECT_TRUE(answers->Done());
  EXPECT_EQ(At("10.0.0.1", "DIRS=("), -1);
  EXPECT_TRUE(execs_.at("10.0.0.1")->Uploads().empty());
  EXPECT_EQ(StoredKDC(), "");
}

// A failed step undoes exactly the finished ones, newest first, and leaves no record; a failed
// save undoes all five.
TEST_F(KerberosTest, AFailedInstallUndoesTheFinishedStepsNewestFirst) {
  struct Case {
    std::string name;
    std::string fail;  // fragment of the failing command; empty: the save fails
    bool skip;
    std::vector<std::string> undone;
  };
  const std::vector<Case> cases = {
      {"startKrb5", "awk '{print $2}'", false, {"rmKrb5User", "unsetEnv", "unconfig"}},
      {"initKrb5User", "kdb5_util create", false, {"unsetEnv", "unconfig"}},
      {"setEnv", "export\\s*KRB5_KDC_PROFILE", false, {"unconfig"}},
      {"save", "", false, {"unsetCron", "stopKrb5", "rmKrb5User", "unsetEnv", "unconfig"}},
      {"skip rollback", "awk '{print $2}'", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = Make(Server("10.0.0.1", 0, c.skip));
    if (c.fail.empty()) {
      const std::string topo = metadata::ClusterPath("krb", {"topology.yml"});
      std::filesystem::remove(topo);
      std::filesystem::create_directories(topo + "/x");
    } else {
      execs_.at("10.0.0.1")->On(c.fail, Fail());
    }
    Answers({true, true});
    EXPECT_NE(ErrorOf([&] { k->InstallServer(ctx_); }), "");
    EXPECT_EQ(UndosSent(Sent("10.0.0.1"), kServerUndos), c.undone);
    EXPECT_EQ(k->Cinfo().Global->KerberosServer, nullptr);
    if (c.fail.empty()) {
      std::filesystem::remove_all(metadata::ClusterPath("krb", {"topology.yml"}));
    } else {
      EXPECT_EQ(StoredKDC(), "");
    }
  }

  // A failing undo stops the walk and is a warning.
  auto k = Make(Server("10.0.0.1"));
  execs_.at("10.0.0.1")->On("awk '{print $2}'", Fail());
  execs_.at("10.0.0.1")->On("rm -rf '/data/vyx/app/krb5' '/data/vyx/log/krb5'", Fail("busy"));
  Answers({true, true});
  EXPECT_NE(ErrorOf([&] { k->InstallServer(ctx_); }), "");
  EXPECT_EQ(UndosSent(Sent("10.0.0.1"), kServerUndos), std::vector<std::string>{"rmKrb5User"});
  EXPECT_EQ(Logged("rollback failed, please uninstall by manually, error: ").size(), 1u);
}

// All five undo steps in order, then the record goes; another host than the recorded KDC's is
// refused with the record kept; without a record any host may be cleaned.
TEST_F(KerberosTest, UninstallServer) {
  auto k = Make(Server("", 6001), kRecorded);
  k->UninstallServer(ctx_);
  EXPECT_EQ(
      UndosSent(Sent("10.0.0.1"), kServerUndos),
      (std::vector<std::string>{"unsetCron", "stopKrb5", "rmKrb5User", "unsetEnv", "unconfig"}));
  EXPECT_EQ(StoredKDC(), "");
  EXPECT_EQ(Logged("uninstall kerberos server on node[10.0.0.1] successfully").size(), 1u);

  k = Make(Server("10.0.0.2"), kRecorded);
  EXPECT_EQ(ErrorOf([&] { k->UninstallServer(ctx_); }),
            "kerberos server is installed in [10.0.0.1:8088], not on node[10.0.0.2]");
  for (const auto& [host, e] : execs_) EXPECT_TRUE(e->Commands().empty()) << host;
  EXPECT_EQ(StoredKDC(), "10.0.0.1:8088");

  k = Make(Server("10.0.0.2"));
  k->UninstallServer(ctx_);
  EXPECT_EQ(UndosSent(Sent("10.0.0.2"), kServerUndos).size(), 5u);

  // A failing undo step keeps the record and stops the walk.
  k = Make(Server("10.0.0.1"), kRecorded);
  execs_.at("10.0.0.1")->On("pkill -u", Fail());
  EXPECT_NE(ErrorOf([&] { k->UninstallServer(ctx_); }), "");
  EXPECT_EQ(UndosSent(Sent("10.0.0.1"), kServerUndos),
            (std::vector<std::string>{"unsetCron", "stopKrb5"}));
  EXPECT_EQ(StoredKDC(), "10.0.0.1:8088");
}

// The client steps of every database server: files, export, ticket and crontab line, keytab
// parameter and the five rules in order; without the cluster manager nothing of it.
TEST_F(KerberosTest, InstallClientConfiguresEveryServer) {
  auto k = Make(Client(), kRecorded);
  k->InstallClient(ctx_);
  const std::string krb5_conf =
      "## Kerberos clients of the database server, filled in by zuvak from:\n"
      "##   KdcServerIP 10.0.0.1\n"
      "##   KdcPort     8088\n"
      "##   TempDir     /data/vyx/tmp\n"
      "[libdefaults]\n"
      "    default_realm = ZUVAK.LOCAL\n"
      "    default_ccache_name = FILE:/data/vyx/tmp/krb5cc_%{uid}\n"
      "\n"
      "[realms]\n"
      "    ZUVAK.LOCAL = {\n"
      "        kdc = 10.0.0.1:8088\n"
      "    }\n"
      "\n"
      "[domain_realm]\n"
      "    .zuvak.local = ZUVAK.LOCAL\n";
  const std::string kinit =
      ". ~/.zuvak_vyxdb_env;kinit -k -t /data/vyx/app/krb5_auth/key.tab "
      "omm/zuvak.local@ZUVAK.LOCAL";
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Uploaded(host, "/data/vyx/app/krb5_auth/krb5.conf"), krb5_conf);
    EXPECT_EQ(Uploaded(host, "/data/vyx/app/krb5_auth/key.tab"), "keytab bytes");
    for (const auto& u : execs_.at(host)->Uploads()) {
      if (u.To == "/data/vyx/app/krb5_auth/key.tab") {
        EXPECT_EQ(u.Opt.Mode, "600");
      }
    }
    // A ticket at once, then the line for cron's /bin/sh.
    EXPECT_EQ(Sent(host, "kinit -k").front(), kinit);
    const auto cron = Sent(host, "crontab - <");
    ASSERT_EQ(cron.size(), 1u);
    EXPECT_NE(cron[0].find("echo '*/1 * * * * " + kinit + "'"), std::string::npos) << cron[0];
    EXPECT_EQ(At(host,
                 "echo 'export KRB5_CONFIG=/data/vyx/app/krb5_auth/krb5.conf' >> "
                 "~/.zuvak_vyxdb_env"),
              At(host, "KRB5_CONFIG"));
    const auto guc = Sent(host, "gs_guc' set");
    ASSERT_EQ(guc.size(), 2u);
    EXPECT_NE(guc[0].find("-c 'krb_server_keyfile='\\''/data/vyx/app/krb5_auth/key.tab'\\'''"),
              std::string::npos)
        << guc[0];
    const std::string rule = "gss\tinclude_realm=1\tkrb_realm=ZUVAK.LOCAL'";
    EXPECT_NE(guc[1].find("-h 'host\tall\tall\t10.0.0.1/32\t" + rule +
                          " -h 'host\tall\tall\t10.0.0.2/32\t" + rule +
                          " -h 'host\tall\tall\t10.0.0.3/32\t" + rule +
                          " -h 'host\tall\tall\t127.0.0.1/32\t" + rule +
                          " -h 'host\treplication\tomm\t::1/128\t" + rule),
              std::string::npos)
        << guc[1];
    EXPECT_TRUE(Sent(host, "cmserver").empty());
    EXPECT_TRUE(Sent(host, "om_monitor").empty());
  }
  EXPECT_EQ(Logged("add kerberos auth on nodes[10.0.0.1,10.0.0.2,10.0.0.3] successfully").size(),
            1u);

  // A crontab that mentions kinit anywhere: no ticket asked and no line added.
  k = Make(Client({"10.0.0.2"}), kRecorded);
  execs_.at("10.0.0.2")->On("crontab -l | grep -F -- 'kinit'", Out("# kinit by hand"));
  k->InstallClient(ctx_);
  EXPECT_TRUE(Sent("10.0.0.2", "kinit -k").empty());
  EXPECT_TRUE(Sent("10.0.0.1").empty());
}

// With the cluster manager its server authenticates through the keytab too, and its monitor is
// started again on that node; the removal switches it back to trust.
TEST_F(KerberosTest, ClientOfACMCluster) {
  auto k = Make(Client({"10.0.0.2"}), std::string(kRecorded) + "  enable_cm: true\n");
  k->InstallClient(ctx_);
  const auto cms = Sent("10.0.0.2", "-Z cmserver");
  ASSERT_EQ(cms.size(), 1u);
  EXPECT_EQ(cms[0],
            "source ~/.zuvak_vyxdb_env;gs_guc set -Z cmserver -D \"cm_instance_data_path\" -c "
            "'cm_auth_method='\\''gss'\\''' -c "
            "'cm_krb_server_keyfile='\\''/data/vyx/app/krb5_auth/key.tab'\\'''");
  const auto monitor = Sent("10.0.0.2", "om_monitor");
  ASSERT_EQ(monitor.size(), 1u);
  EXPECT_NE(monitor[0].find("pkill -u \"$(id -u)\" -x om_monitor"), std::string::npos);
  EXPECT_NE(monitor[0].find("'/data/vyx/app/bin/om_monitor' -L '/data/vyx/log/omm/cm/om_monitor' "
                            ">> /dev/null 2>&1 &"),
            std::string::npos)
      << monitor[0];
  EXPECT_LT(At("10.0.0.2", "-Z cmserver"), At("10.0.0.2", "om_monitor"));
  EXPECT_TRUE(Sent("10.0.0.1").empty());

  k = Make(Client({"10.0.0.2"}), "  enable_cm: true\n");
  k->UninstallClient(ctx_);
  EXPECT_EQ(Sent("10.0.0.2", "-Z cmserver"),
            std::vector<std::string>{
                "source ~/.zuvak_vyxdb_env;gs_guc set -Z cmserver -D \"cm_instance_data_path\" -c "
                "'cm_auth_method='\\''trust'\\''' -c 'cm_krb_server_keyfile='\\'''\\'''"});
  EXPECT_TRUE(Sent("10.0.0.2", "om_monitor").empty());
}

// The keytab argument and the KDC record are checked before any target is touched; a keytab of a
// cluster host is fetched as its database user into a private file of the metadata home.
TEST_F(KerberosTest, KeytabArgumentAndRecord) {
  struct Case {
    std::string name;
    std::string keytab;
    std::string extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no record", "", "",
       "not found kerberos server info in cluster krb, please install kerberos "
       "server firstly"},
      {"three parts", "a:b:c", kRecorded, "the format of keytab is error"},
      {"not an address", "host1:/k", kRecorded, "invalid ip address: host1"},
      {"stranger", "10.0.0.9:/k", kRecorded, "[ZUVAK-50106] not found host 10.0.0.9 in cluster"},
      {"local and missing", "127.0.0.1:/nonexistent/k", kRecorded,
       "[ZUVAK-50205] file '/nonexistent/k' not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = Make(Client({}, c.keytab), c.extra);
    EXPECT_EQ(ErrorOf([&] { k->InstallClient(ctx_); }), c.want);
    for (const auto& [host, e] : execs_) EXPECT_TRUE(e->Commands().empty()) << host;
  }

  // Fetched privately, distributed from there (the fetching host is no target), and gone after
  // the run, whether it succeeded, failed on a host or failed to fetch.
  const std::string local = metadata::Path({"tmp", "krb.keytab"});
  for (const char* how : {"success", "install fails", "fetch fails"}) {
    SCOPED_TRACE(how);
    auto target = std::make_shared<TransferProbe>("10.0.0.3", "omm");
    auto k = Make(Client({"10.0.0.3"}, "10.0.0.2:/home/omm/omm.keytab"), kRecorded, target);
    if (std::string(how) == "install fails") target->On("crontab -l", Fail());
    if (std::string(how) == "fetch fails") {
      execs_.at("10.0.0.2")->FailConnect(std::make_exception_ptr(base::Error("unreachable")));
    }
    const std::string err = ErrorOf([&] { k->InstallClient(ctx_); });
    EXPECT_EQ(err.empty(), std::string(how) == "success") << err;
    EXPECT_FALSE(file::IsExist(local));
    struct stat st {};
    ASSERT_EQ(::stat(metadata::Path({"tmp"}).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (std::string(how) == "fetch fails") continue;
    const auto downloads = execs_.at("10.0.0.2")->Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].From, "/home/omm/omm.keytab");
    EXPECT_EQ(downloads[0].To, local);
    EXPECT_EQ(target->Uploads().back().From, local);
    EXPECT_EQ(target->modes.at(local), 0600u);
    EXPECT_TRUE(Sent("10.0.0.2", "kinit").empty());
  }
  auto k = Make(Client(), kRecorded);

  // A tool missing on one target: nothing changes anywhere.
  execs_.at("10.0.0.3")->On("command -v", Out("command 'kinit' not found"));
  EXPECT_EQ(ErrorOf([&] { k->InstallClient(ctx_); }), "node[10.0.0.3] command 'kinit' not found");
  for (const auto& [host, e] : execs_) {
    for (const auto& cmd : e->Commands()) EXPECT_TRUE(base::Contains(cmd, "command -v")) << cmd;
  }
}

// One client failing in configDB: after all ended, it undoes its three finished steps, the others
// all four, one client after the other; the error names the failed host.
TEST_F(KerberosTest, OneClientFailingUndoesItsStepsAndTheOthersTheirs) {
  const std::vector<std::pair<std::string, std::string>> undos = {
      {"unconfigDB", "> \"$t\" && cat \"$t\" > \"$h\""},
      {"unsetCron", "grep -F -- '*/1 * * * * . ~/.zuvak_vyxdb_env;kinit"},
      {"unsetEnv", "k='/data/vyx/app/krb5_auth/replaced_env'"},
      {"unconfig", "rm -rf '/data/vyx/app/krb5_auth'"},
  };
  auto k = Make(Client(), kRecorded);
  execs_.at("10.0.0.2")->On("krb_server_keyfile='\\''/data", Fail("guc refused"));
  const std::string err = ErrorOf([&] { k->InstallClient(ctx_); });
  EXPECT_NE(err.find("[10.0.0.2]"), std::string::npos) << err;
  EXPECT_EQ(err.find("[10.0.0.1]"), std::string::npos) << err;
  const std::vector<std::string> all = {"unconfigDB", "unsetCron", "unsetEnv", "unconfig"};
  EXPECT_EQ(UndosSent(Sent("10.0.0.1"), undos), all);
  // The failed configDB takes back what it began before the rollback undoes the finished steps.
  EXPECT_EQ(UndosSent(Sent("10.0.0.2"), undos), all);
  EXPECT_EQ(UndosSent(Sent("10.0.0.3"), undos), all);
  // The undo sets the keyfile empty and gives the rules the realm's took the place of back.
  const std::string restore = Sent("10.0.0.1", "cat \"$t\" > \"$h\"").back();
  EXPECT_TRUE(base::Contains(restore,
                             "h='/data/vyx/data/pg_hba.conf'; "
                             "k='/data/vyx/app/krb5_auth/replaced_pg_hba.conf';"))
      << restore;
  EXPECT_EQ(Sent("10.0.0.1", "krb_server_keyfile=").size(), 2u);
  EXPECT_NE(
      Sent("10.0.0.1", "krb_server_keyfile=").back().find("-c 'krb_server_keyfile='\\'''\\'''"),
      std::string::npos);

  // The same removal without rollback, on the chosen server only.
  k = Make(Client({"10.0.0.3"}));
  k->UninstallClient(ctx_);
  EXPECT_EQ(UndosSent(Sent("10.0.0.3"), undos), all);
  EXPECT_TRUE(Sent("10.0.0.1").empty());
  EXPECT_EQ(Logged("delete kerberos auth on nodes[10.0.0.3] successfully").size(), 1u);
}

// On one host of its own: the removal, and the rollback of an install that failed once its rules
// were in, give back the access rules, the export and the crontab lines that were there; the KDC's
// removal leaves the client's export alone.
TEST_F(KerberosTest, RemovalAndRollbackGiveBackWhatWasThere) {
  struct Case {
    std::string name;
    bool own_kinit;   // the user's crontab has a kinit line of its own
    bool fail_rules;  // gs_guc fails once the rules went in
  };
  const std::vector<Case> cases = {
      {"add and del", false, false},
      {"add and del, own kinit line", true, false},
      {"rules fail", false, true},
      {"rules fail, own kinit line", true, true},
  };
  const std::string env =
      "export GAUSSHOME=/opt/vyx\n"
      "export KRB5_CONFIG=/etc/site/krb5.conf\n"
      "export PATH=$GAUSSHOME/bin:$PATH\n";
  const std::string hba =
      "# TYPE  DATABASE  USER  ADDRESS  METHOD\n"
      "local    all    all    trust\n"
      "host    all    omm    10.0.0.1/32    trust\n"
      "host    all    all    10.0.0.1/32    scram-sha-256\n"
      "host    all    all    127.0.0.1/32    trust\n"
      "host    all    all    10.0.0.9/32    gss    include_realm=1    krb_realm=OTHER.REALM\n"
      "host    replication    omm    ::1/128    trust\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root_ / ("host" + std::to_string(&c - cases.data()));
    const std::string base = (dir / "vyx").string();
    auto host = std::make_shared<ShellHost>("10.0.0.1", dir);
    host->GsGuc(dir / "vyx/app");
    host->Put("home/.zuvak_vyxdb_env", env);
    const std::string crontab = "0 1 * * * /usr/local/bin/backup\n" +
                                std::string(c.own_kinit ? "0 */8 * * * kinit -R\n" : "");
    host->Put("home/crontab", crontab);
    host->Put("vyx/data/pg_hba.conf", hba);
    host->Put("vyx/data/postgresql.conf", "port = 26000\n");
    if (c.fail_rules) host->Put("vyx/data/fail_rules", "");
    const std::string topo = base::ReplaceAll(
        std::string(kTopo).substr(0, std::string(kTopo).find("  - host: 10.0.0.2")), "/data/vyx",
        base);
    auto k = Make(Client(), kRecorded, host, topo);
    const std::string err = ErrorOf([&] { k->InstallClient(ctx_); });
    EXPECT_EQ(err.empty(), !c.fail_rules) << err;
    if (!c.fail_rules) {
      const std::string conf = base + "/app/krb5_auth/krb5.conf";
      EXPECT_EQ(host->Read("home/.zuvak_vyxdb_env"),
                "export GAUSSHOME=/opt/vyx\nexport PATH=$GAUSSHOME/bin:$PATH\nexport KRB5_CONFIG=" +
                    conf + "\n");
      EXPECT_EQ(base::Contains(host->Read("home/crontab"), "kinit -k -t"), !c.own_kinit);
      const std::string rule = "gss\tinclude_realm=1\tkrb_realm=ZUVAK.LOCAL";
      EXPECT_EQ(host->Read("vyx/data/pg_hba.conf"),
                "# TYPE  DATABASE  USER  ADDRESS  METHOD\n"
                "local    all    all    trust\n"
                "host    all    omm    10.0.0.1/32    trust\n"
                "host\tall\tall\t10.0.0.1/32\t" +
                    rule +
                    "\n"
                    "host\tall\tall\t127.0.0.1/32\t" +
                    rule +
                    "\n"
                    "host    all    all    10.0.0.9/32    gss    include_realm=1    "
                    "krb_realm=OTHER.REALM\n"
                    "host\treplication\tomm\t::1/128\t" +
                    rule + "\n");
      // The KDC's removal on the same host leaves the client's export.
      Make(Server("10.0.0.1"), kRecorded, host, topo)->UninstallServer(ctx_);
      EXPECT_TRUE(
          base::Contains(host->Read("home/.zuvak_vyxdb_env"), "\nexport KRB5_CONFIG=" + conf));
      Make(Client(), "", host, topo)->UninstallClient(ctx_);
    }
    EXPECT_EQ(host->Read("home/.zuvak_vyxdb_env"), env);
    EXPECT_EQ(host->Read("home/crontab"), crontab);
    EXPECT_EQ(host->Read("vyx/data/pg_hba.conf"), hba);
    EXPECT_FALSE(std::filesystem::exists(dir / "vyx/app/krb5_auth"));
    EXPECT_EQ(host->Read("vyx/data/postgresql.conf"), "port = 26000\nkrb_server_keyfile = ''\n");
  }
}

// The rules that each install replaced come back at the removal, also those put in between two
// installs, one whose rule of the realm was removed by hand, and those of an install that a later
// failed one did not take away. Host 10.0.0.2 joins later: its password rule is new between the
// installs, as a scale-out files it.
TEST_F(KerberosTest, EveryInstallKeepsWhatItReplaced) {
  const std::string before =
      "# TYPE  DATABASE  USER  ADDRESS  METHOD\n"
      "local    all    all    trust\n"
      "host    all    all    127.0.0.1/32    trust\n"
      "host    all    omm    10.0.0.1/32    trust\n"
      "host    all    all    10.0.0.1/32    scram-sha-256\n"
      "host    all    all    10.0.0.9/32    md5\n"
      "host    all    all    0.0.0.0/0    reject\n";
  const std::string joined = "host\tall\tall\t10.0.0.2/32\tscram-sha-256\n";
  // The rule of 10.0.0.1 removed by hand goes back where the first remaining rule of the realm
  // stood, before the catch-all.
  const std::string own = "host    all    all    10.0.0.1/32    scram-sha-256\n";
  const std::string local = "host    all    all    127.0.0.1/32    trust\n";
  const std::string moved = base::ReplaceAll(base::ReplaceAll(before, own, ""), local, own + local);
  // The operator's newer rule of 127.0.0.1 between two adds is the one that comes back.
  const std::string newer = "host\tall\tall\t127.0.0.1/32\tscram-sha-256";
  const std::string renewed = base::ReplaceAll(before, local, newer + "\n");
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"add, add, del", {"add", "add", "del"}, before},
      {"a scale-out's rule between two adds", {"add", "scale-out", "add", "del"}, before + joined},
      {"a rule of the realm removed by hand", {"add", "add", "hand", "del"}, moved},
      {"a newer rule of a key between two adds", {"add", "newer", "add", "del"}, renewed},
      {"a second add failing", {"add", "add fails", "del"}, before},
      {"a second add failing after a scale-out",
       {"add", "scale-out", "add fails", "add", "del"},
       before + joined},
      {"the whole file kept by an earlier build",
       {"add", "whole copy", "scale-out", "newer", "add", "hand", "del"},
       base::ReplaceAll(moved, local, newer + "\n") + joined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root_ / ("kept" + std::to_string(&c - cases.data()));
    const std::string base = (dir / "vyx").string();
    auto host = std::make_shared<ShellHost>("10.0.0.1", dir);
    host->GsGuc(dir / "vyx/app");
    host->Put("home/.zuvak_vyxdb_env", "export GAUSSHOME=/opt/vyx\n");
    host->Put("vyx/data/pg_hba.conf", before);
    host->Put("vyx/data/postgresql.conf", "port = 26000\n");
    const std::string topo = base::ReplaceAll(
        std::string(kTopo).substr(0, std::string(kTopo).find("  - host: 10.0.0.3")), "/data/vyx",
        base);
    const std::string kept = "vyx/app/krb5_auth/replaced_pg_hba.conf";
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step);
      if (step == "add" || step == "add fails") {
        if (step == "add fails") host->Once("echo 'export KRB5_CONFIG=", Fail());
        auto k = Make(Client({"10.0.0.1"}), kRecorded, host, topo);
        EXPECT_EQ(ErrorOf([&] { k->InstallClient(ctx_); }).empty(), step == "add");
        // The failed one took its own configuration away but not the kept rules of the first.
        EXPECT_TRUE(std::filesystem::exists(dir / kept));
      } else if (step == "scale-out" || step == "newer") {
        const std::string rule = step == "newer" ? newer : joined.substr(0, joined.size() - 1);
        host->ExecCommand(ctx_,
                          base + "/app/bin/gs_guc set -D " + base + "/data -h '" + rule + "'");
      } else if (step == "hand") {
        host->ExecCommand(
            ctx_, "sed -i '/^host\tall\tall\t10.0.0.1\\/32\tgss/d' " + base + "/data/pg_hba.conf");
      } else if (step == "whole copy") {
        host->Put(kept, before);
      } else if (step == "del") {
        Make(Client({"10.0.0.1"}), "", host, topo)->UninstallClient(ctx_);
      }
    }
    EXPECT_EQ(host->Read("vyx/data/pg_hba.conf"), c.want);
    EXPECT_FALSE(std::filesystem::exists(dir / "vyx/app/krb5_auth"));
  }
}

// SIGINT while the KDC starts: the step is stopped, and the finished steps are undone once,
// though both the driver's rollback and the trigger ask for it; the trigger is gone afterwards.
TEST_F(KerberosTest, ASignalDuringAStepUndoesOnce) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip rollback" : "rollback");
    auto blocking = std::make_shared<BlockingExecutor>("10.0.0.1", "omm", "awk '{print $2}'");
    auto entered = blocking->Entered();
    auto k = Make(Server("10.0.0.1", 0, skip), "", blocking);
    Answers({true, true});
    std::string err;
    std::thread op(
        [&] { err = ErrorOf([&] { kerberos::Run(ctx_, *k, Operation::kInstallServer); }); });
    entered.wait();
    signal::handleExitSignal(SIGINT);
    op.join();
    EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
    const std::vector<std::string> undone = {"rmKrb5User", "unsetEnv", "unconfig"};
    EXPECT_EQ(UndosSent(Sent("10.0.0.1"), kServerUndos),
              skip ? std::vector<std::string>() : undone);
    EXPECT_EQ(Logged("undo already under way").size(), skip ? 0u : 1u);
    EXPECT_EQ(Logged("skip rollback").size(), skip ? 1u : 0u);
    EXPECT_TRUE(signal::getSignalTriggers(SIGINT).empty());
    EXPECT_EQ(StoredKDC(), "");
    std::filesystem::remove(log_);
    logger::ResetForTest();
    logger::HookFileLogger(log_, "debug", "text");
  }
}

// A signal while a file question waits (here the trigger runs on the asking thread): nothing has
// changed, so the trigger waits for nothing and undoes nothing, and no host changes after it.
TEST_F(KerberosTest, ASignalAtAQuestionChangesNothing) {
  class SignalAtFirst : public ScriptedPrompter {
   public:
    bool PromptForConfirm(bool def, const std::string& label) override {
      if (!sent_) {
        sent_ = true;
        signal::handleExitSignal(SIGTERM);
      }
      return ScriptedPrompter::PromptForConfirm(def, label);
    }

   private:
    bool sent_ = false;
  };
  auto k = Make(Server("10.0.0.1"));
  auto answers = std::make_shared<SignalAtFirst>();
  answers->Confirm(true).Confirm(true);
  prompter::SetCurrent(answers);
  EXPECT_NE(
      ErrorOf([&] { kerberos::Run(ctx_, *k, Operation::kInstallServer); }).find("context canceled"),
      std::string::npos);
  EXPECT_TRUE(answers->Done());
  EXPECT_EQ(At("10.0.0.1", "DIRS=("), -1);
  EXPECT_TRUE(execs_.at("10.0.0.1")->Uploads().empty());
  EXPECT_TRUE(UndosSent(Sent("10.0.0.1"), kServerUndos).empty());
  EXPECT_TRUE(signal::getSignalTriggers(SIGTERM).empty());
}

// The same for the clients: every client's finished steps once.
TEST_F(KerberosTest, ASignalDuringTheClientsUndoesEachOnce) {
  auto blocking = std::make_shared<BlockingExecutor>("10.0.0.1", "omm", "gs_guc' set");
  auto entered = blocking->Entered();
  auto k = Make(Client(), kRecorded, blocking);
  std::string err;
  std::thread op(
      [&] { err = ErrorOf([&] { kerberos::Run(ctx_, *k, Operation::kInstallClient); }); });
  entered.wait();
  signal::handleExitSignal(SIGINT);
  op.join();
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
  // Host 1 was stopped in configDB; the others may have finished or been stopped.
  EXPECT_EQ(Sent("10.0.0.1", "rm -rf '/data/vyx/app/krb5_auth'").size(), 1u);
  EXPECT_EQ(Sent("10.0.0.1", "/krb_realm=").size(), 0u);
  for (const char* host : {"10.0.0.2", "10.0.0.3"}) {
    EXPECT_LE(Sent(host, "rm -rf '/data/vyx/app/krb5_auth'").size(), 1u) << host;
  }
  EXPECT_EQ(Logged("undo already under way").size(), 1u);
  EXPECT_TRUE(signal::getSignalTriggers(SIGINT).empty());
}

// After a run returns, its trigger is gone: a late signal changes nothing of a finished install.
// A signal during a removal only warns.
TEST_F(KerberosTest, TheTriggerLivesOnlyWhileTheRunDoes) {
  auto k = Make(Server("10.0.0.1"));
  Answers({true, true});
  kerberos::Run(ctx_, *k, Operation::kInstallServer);
  const size_t sent = Sent("10.0.0.1").size();
  EXPECT_TRUE(signal::getSignalTriggers(SIGINT).empty());
  EXPECT_TRUE(signal::getSignalTriggers(SIGTERM).empty());
  signal::handleExitSignal(SIGINT);
  EXPECT_EQ(Sent("10.0.0.1").size(), sent);
  EXPECT_EQ(StoredKDC(), "10.0.0.1:8088");

  auto blocking = std::make_shared<BlockingExecutor>("10.0.0.1", "omm", "pkill -u");
  auto entered = blocking->Entered();
  k = Make(Server("10.0.0.1"), kRecorded, blocking);
  std::string err;
  std::thread op(
      [&] { err = ErrorOf([&] { kerberos::Run(ctx_, *k, Operation::kUninstallServer); }); });
  entered.wait();
  signal::handleExitSignal(SIGTERM);
  op.join();
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
  EXPECT_EQ(Logged("The process is interrupted, please uninstall it manually. Or exec the command "
                   "again.")
                .size(),
            1u);
  EXPECT_EQ(StoredKDC(), "10.0.0.1:8088");
}

}  // namespace
}  // namespace zuvak::kerberos
