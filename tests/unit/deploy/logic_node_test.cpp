// The logic-node deployer against fake executors: the chains each step runs, in order, the rows it
// reports, the parameter set of the initialisation, and the rollback, newest chain first.
#include "deploy/logic_node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <thread>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/errx.h"
#include "core/file.h"
#include "deploy/installation_pkg.h"
#include "deploy/installer.h"
#include "remote/platform/embedded.h"
#include "remote/task/chain.h"
#include "sshd.h"
#include "support/error_text.h"
#include "support/recording_logger.h"
#include "support/test_paths.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

namespace fs = std::filesystem;
using clusterinfo::testing::Out;
using zuvak::testing::CodeOf;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using Lines = std::vector<std::string>;

// Serves twice: as the name of the kernel archive inside a collection package, and as the file
// name of a package that holds the kernel alone. The plans quote it in both roles.
constexpr const char* kKernel = "VyxDB-5.0.6-Debian12-x86_64-64bit.tar.gz";

// Three hosts: primary, standby, cascade; the CM switch and extra global lines are the test's.
std::string Topology(const std::string& global_extra = "", const std::string& servers_extra = "") {
  return base::Sprintf(R"(
global:
  cluster_name: lnd
  user: omm
  base_dir: /opt/zt
  db_port: 27000
  db_password: zUv6ODY5NmY4MzhDQUNFQUJBQk9GRzRiWXkwVFlRbWI3OTJZdlVReEhTb2xkOEJqSE44dzVmRE93U1JDR2s=
  ssh_option:
    user: root
%s
db_servers:
  - host: 10.0.0.1
    role: primary
%s
  - host: 10.0.0.2
    role: standby
    upstream_host: 10.0.0.1
  - host: 10.0.0.3
    role: cascade_standby
    upstream_host: 10.0.0.2
)",
                       global_extra, servers_extra);
}

// A reported result reduced to plain strings, so that a test can compare a whole list of rows by
// value instead of following pointers to error objects.
struct Row {
  std::string Host, Port, Status, Error;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.Host << "|" << r.Port << "|" << r.Status << "|" << r.Error;
}

// Shared ground of the deployer tests. A test calls Build, adjusts pkg_, opt_ or the fakes in
// execs_, takes an Installer for one host and runs steps on it; it then checks the registered
// chains with Plan, the commands that reached the fake with Matching, and the reported results
// with Rows.
class LogicNodeTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    platform::LoadEmbededFiles("");
  }
  // Parses the topology, makes the model from it and binds a fake executor per host, then resets
  // the options and the package to their defaults. Changes to pkg_ or opt_ therefore have to come
  // after this call. The model gets the address of cfg_, so a second Build invalidates what
  // earlier installers were made from, and a test takes a new installer after it.
  void Build(const std::string& yaml) {
    cfg_ = config::testing::Load(yaml);
    auto m = clusterinfo::NewClusterInfo(ctx_, &cfg_, {clusterinfo::WithSaveConfig(false)});
    clusterinfo::testing::BindFakeExecutors(*m, execs_, [](auto& ln, FakeExecutor& e) {
      e.On("getent", Out(base::Sprintf("%s:x:1:1::/home/%s:/bin/bash", ln.User, ln.User)))
          .On("check_rpath", Out("0"))
          .On("hostname", Out("h" + ln.Host.substr(ln.Host.rfind('.') + 1)))
          .On("MemTotal", Out("16777216"));
    });
    model_ = std::move(m);
    opt_ = std::make_shared<Option>();
    pkg_ = std::make_shared<InstallationPkg>();
    // The default is a collection with kernel, OM and CM archives, so that a plain test takes the
    // longest path; the variants clear a name or this flag to drop a part.
    pkg_->IsCollection = true;
    pkg_->KernelPkgName = kKernel;
    pkg_->OmPkgName = "VyxDB-5.0.6-Debian12-x86_64-64bit-om.tar.gz";
    pkg_->CmPkgName = "VyxDB-5.0.6-Debian12-x86_64-64bit-cm.tar.gz";
    pkg_->VerCfg = dbversion::VersionCfg{"VyxDB", "5.0.6", "92.920", "abcdef12", ""};
  }
  // The user is fixed to the one Topology names. The package and the options are handed over as
  // shared pointers, so edits to pkg_ or opt_ still reach an installer that already exists.
  std::shared_ptr<LogicNodeInstaller> Installer(const std::string& host) {
    auto lni = NewLogicNodeInstaller(opt_, model_, model_->GetLN(host, "omm"));
    lni->lg = lg_;
    lni->pkg_path = "/tmp/tmp.fake/vyxdb-5.0.6.tar.gz";
    lni->db_pkg_info = pkg_;
    return lni;
  }
  // Closes the channel and returns its rows.
  static std::vector<Row> Rows(ResultChan& ch) {
    // Closing comes first because the loop ends only when Recv has nothing more to give; rows sent
    // before the close are still delivered. A channel read here can take no further rows, so each
    // test calls this once per channel.
    ch.Close();
    std::vector<Row> out;
    while (auto r = ch.Recv()) {
      const auto& row = **r;
      // A success row has a null Error, which becomes the empty string.
      out.push_back({row.Host, row.Port, row.Status, row.Error ? base::ErrorText(row.Error) : ""});
    }
    return out;
  }
  // "chain: task" for every task of every registered chain.
  static Lines Plan(const LogicNodeInstaller& lni) {
    // Reads only what is registered in task_chains, so a step that was refused early, or whose
    // chain was not kept, leaves no line here even though its result row exists.
    Lines out;
    for (const auto& c : lni.task_chains) {
      for (size_t i = 0; i < c->Len(); ++i) out.push_back(c->Name + ": " + c->At(i).String());
    }
    return out;
  }
  // Plain substring search over the commands the fake recorded, in the order they ran. An empty
  // result means that nothing containing the fragment was executed.
  static Lines Matching(const FakeExecutor& e, const std::string& fragment) {
    Lines out;
    for (const auto& c : e.Commands()) {
      if (base::Contains(c, fragment)) out.push_back(c);
    }
    return out;
  }

  // Declared ahead of the model, which was built from its address: members are destroyed in
  // reverse order, so the model goes first.
  config::Config cfg_;
  std::shared_ptr<clusterinfo::ClusterInfo> model_;
  // Keyed by host address. Indexing with an address that was never bound would insert a null
  // pointer, so the fakes may be used only after Build.
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
  std::shared_ptr<Option> opt_;
  std::shared_ptr<InstallationPkg> pkg_;
  // One logger for the whole test body, not reset by Build, so its counts add up over several
  // installers.
  std::shared_ptr<zuvak::testing::RecordingLogger> lg_ =
      std::make_shared<zuvak::testing::RecordingLogger>();
};

TEST_F(LogicNodeTest, DeployDBRunsTheSudoChainThenTheUserChain) {
  Build(Topology());
  auto lni = Installer("10.0.0.2");
  // The step runs and the rows are read on the same thread, one after the other, so the channel
  // must have room for every row the test expects.
  ResultChan ch(1);
  lni->DeployDB(ctx_, ch);
  const std::string tool = "/opt/zt/tool", app = "/opt/zt/app", bin = tool + "/zuvak_tool/bin";
  // The whole list is compared because the steps build on each other: the tool directory is made
  // before the archives are extracted into it, the schema files can be copied only after the OM
  // archive has brought them and share/postgresql exists, and the data directory comes near the
  // end.
  EXPECT_EQ(
      Plan(*lni),
      (Lines{
          "setup_db_with_sudo: make user omm's dir(s): /opt/zt",
          "setup_db: clean user omm's ipc resource",
          "setup_db: make user omm's dir(s): " + tool + "," + bin,
          "setup_db: extract vyxdb-5.0.6.tar.gz to dir " + tool,
          "setup_db: extract VyxDB-5.0.6-Debian12-x86_64-64bit-om.tar.gz to dir " + tool,
          "setup_db: try to fix psutil python lib",
          "setup_db: write file " + tool + "/script/py_pstree.py",
          "setup_db: write file " + bin + "/README.md",
          "setup_db: write file " + bin + "/pscp",
          "setup_db: write file " + bin + "/pssh",
          "setup_db: write file " + bin + "/task_pool.py",
          "setup_db: make user omm's dir(s): " + app,
          "setup_db: extract " + std::string(kKernel) + " to dir " + app,
          "setup_db: change mode of " + app + " to 700",
          "setup_db: make user omm's dir(s): " + app + "/share/postgresql",
          "setup_db: copy " + tool + "/script/gspylib/etc/sql/pmk_schema.sql to " + app +
              "/share/postgresql/pmk_schema.sql",
          "setup_db: copy " + tool + "/script/gspylib/etc/sql/pmk_schema_single_inst.sql to " +
              app + "/share/postgresql/pmk_schema_single_inst.sql",
          "setup_db: write file " + app + "/bin/transfer.py",
          "setup_db: set user omm profiles",
          "setup_db: validate and try to fix ld library for gs_initdb",
          "setup_db: validate and try to fix ld library for vyxdb",
          "setup_db: make user omm's dir(s): /opt/zt/log/gs_profile,/opt/zt/log/pg_log,"
          "/opt/zt/log/pg_audit,/opt/zt/log/bin,/opt/zt/log/pg_log/dn_6002,"
          "/opt/zt/log/pg_audit/dn_6002",
          "setup_db: make user omm's dir(s): /opt/zt/tmp",
          "setup_db: save version to upgrade_version",
          "setup_db: create file cluster_manual_start",
          "setup_db: generate cluster_static_config file",
          "setup_db: make user omm's dir(s): /opt/zt/data",
          "setup_db: write file " + tool + "/.zuvak_deployer",
      }));
  EXPECT_EQ(Rows(ch), (std::vector<Row>{{"10.0.0.2", "27000", "setup_db_success", ""}}));
  // The helpers arrive with their modes; the pssh set only where none is yet.
  const auto& e = *execs_["10.0.0.2"];
  const auto mode_of = [&](const std::string& to) {
    for (const auto& u : e.Uploads()) {
      if (u.To == to) return u.Opt.Mode;
    }
    return std::string("not uploaded");
  };
  EXPECT_EQ(mode_of(bin + "/pssh"), "700");
  EXPECT_EQ(mode_of(bin + "/task_pool.py"), "600");
  EXPECT_EQ(mode_of(tool + "/script/py_pstree.py"), "755");
  // README.md stands for the whole helper set and is probed exactly once. The fake gives no "1"
  // here, so the files are written; the test of the existing helper shows the other answer.
  EXPECT_EQ(Matching(e, "if [ -f '" + bin + "/README.md' ]; then echo 1; fi").size(), 1u);
  // The topology gives no instance name, so this one was filled in on the configuration object
  // itself; it is the same name that ends the log directories in the plan above.
  EXPECT_EQ(cfg_.DBServers[1]->DnName, "dn_6002");
}

TEST_F(LogicNodeTest, DeployDBVariants) {
  // An empty pkg_path keeps the installer's default path and an empty tmp_dir adds no line to the
  // topology, so each case states only what differs.
  struct Case {
    std::string name;
    bool collection, om, sudo;
    std::string tmp_dir, pkg_path;
    std::string error;      // empty: success
    Lines present, absent;  // fragments of the plan
  };
  // A lone kernel archive is copied into the tool directory rather than unpacked there, while one
  // with an unrecognised name is refused before a chain is registered. Without an OM component the
  // tasks that need its files drop out, but transfer.py is still written.
  const std::vector<Case> cases = {
      {"no sudo, /tmp", true, true, false, "/tmp", "", "", {}, {"setup_db_with_sudo", "/tmp,"}},
      {"single kernel package",
       false,
       true,
       true,
       "",
       "/tmp/x/" + std::string(kKernel),
       "",
       {"copy /tmp/x/" + std::string(kKernel) + " to /opt/zt/tool/" + kKernel},
       {"extract " + std::string(kKernel) + " to dir /opt/zt/tool"}},
      {"single package of another name",
       false,
       true,
       true,
       "",
       "/tmp/x/other.tar.gz",
       "not a kernel package",
       {},
       {"setup_db"}},
      {"no OM component",
       true,
       false,
       true,
       "",
       "",
       "",
       {"transfer.py"},
       {"py_pstree", "psutil", "pmk_schema", "share/postgresql"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Has to precede Build, which fills the map again. Dropping the old fakes also drops their
    // recorded commands, so that a case is judged on its own run.
    execs_.clear();
    Build(Topology(tc.tmp_dir.empty() ? "" : "  tmp_dir: " + tc.tmp_dir));
    // Decides whether the sudo chain appears in the plan, so it must be set before DeployDB and
    // after Build, which creates the fake.
    execs_["10.0.0.1"]->SetSudo(tc.sudo);
    pkg_->IsCollection = tc.collection;
    if (!tc.om) pkg_->OmPkgName.clear();
    auto lni = Installer("10.0.0.1");
    if (!tc.pkg_path.empty()) lni->pkg_path = tc.pkg_path;
    ResultChan ch(1);
    EXPECT_EQ(ErrorOf([&] { lni->DeployDB(ctx_, ch); }), tc.error);
    const std::string plan = base::Join(Plan(*lni), "\n");
    for (const auto& p : tc.present) EXPECT_NE(plan.find(p), std::string::npos) << p;
    for (const auto& a : tc.absent) EXPECT_EQ(plan.find(a), std::string::npos) << a;
    const auto rows = Rows(ch);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, tc.error.empty() ? "setup_db_success" : "setup_db_failed");
    // The package name is checked before anything is run: the failure is reported as a row, yet
    // the host has not been touched and there is nothing to undo.
    if (!tc.error.empty()) {
      EXPECT_TRUE(execs_["10.0.0.1"]->Commands().empty());
    }
  }
}

TEST_F(LogicNodeTest, ExistingHelperFailsTheChainWhichStaysForRollback) {
  Build(Topology());
  // Answering "1" to the probe plays a host where the helper is already present. The chain then
  // stops at that file with code 50211 instead of overwriting it.
  execs_["10.0.0.1"]->On("/zuvak_tool/bin/README.md' ]; then echo 1", Out("1"));
  auto lni = Installer("10.0.0.1");
  ResultChan ch(2);
  EXPECT_EQ(CodeOf([&] { lni->DeployDB(ctx_, ch); }), 50211);
  // Both the finished sudo chain and the half-done user chain are kept, because the tasks that ran
  // before the failure still have to be undone by the Rollback that follows.
  ASSERT_EQ(lni->task_chains.size(), 2u);
  lni->Rollback(ch);
  const auto rows = Rows(ch);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "setup_db_failed");
  EXPECT_EQ(rows[0].Error,
            "[ZUVAK-50211] file '/opt/zt/tool/zuvak_tool/bin/README.md' already exists");
  EXPECT_EQ(rows[1], (Row{"10.0.0.1", "27000", "rollback_success", ""}));
}

// A logic node with only a CM server: software and profile with log dirs of "dn_0", rows marked
// "cm-only", no initialisation.
TEST_F(LogicNodeTest, CMOnlyNode) {
  // The returned topology ends with a newline, so cm_servers lands at the top level as a new key.
  // Its host is in no db_servers entry, which is what makes the node CM only.
  Build(Topology("  enable_cm: true\n") + R"(cm_servers:
  - host: 10.0.0.4
)");
  auto lni = Installer("10.0.0.4");
  ResultChan ch(4);
  lni->DeployDB(ctx_, ch);
  // This and the InitDB call return without a row or a chain: the node has neither shared storage
  // nor a database instance, and the single row expected below comes from DeployDB.
  lni->InitDSS(ctx_, ch, true);
  lni->InitDB(ctx_, ch, model_->PGXCNodeName());
  const std::string plan = base::Join(Plan(*lni), "\n");
  EXPECT_NE(plan.find("/opt/zt/log/pg_log/dn_0,/opt/zt/log/pg_audit/dn_0"), std::string::npos);
  EXPECT_EQ(plan.find("initdb:"), std::string::npos);
  EXPECT_EQ(Rows(ch), (std::vector<Row>{{"10.0.0.4", "cm-only", "setup_db_success", ""}}));
  EXPECT_EQ(lg_->Count("no need to init db"), 1);
}

TEST_F(LogicNodeTest, InitDBParameters) {
  struct Case {
    std::string name;
    std::string vendor, version;
    bool default_guc;
    bool single;
    bool fixed;  // the seven fixed values and the memory tier
  };
  // Fixed values go to the vendors VyxDB and Ranqo, with one instance or several, but not under
  // the default-guc option and not to openVodav. The two switches are varied one at a time so that
  // a failure names its cause.
  const std::vector<Case> cases = {
      {"VyxDB", "VyxDB", "5.0.6", false, false, true},
      {"Ranqo", "Ranqo", "2.0.0", false, false, true},
      {"--default-guc", "VyxDB", "5.0.6", true, false, false},
      {"openVodav", "openVodav", "5.0.0", false, false, false},
      {"one instance", "VyxDB", "5.0.6", false, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    execs_.clear();
    const std::string conf = "    db_conf:\n      max_connections: \"77\"\n";
    // The single-instance topology is the text cut off just before the second server, with the
    // settings appended to the first one. With three instances the same settings go in through the
    // placeholder of the first server.
    Build(tc.single ? Topology().substr(0, Topology().find("  - host: 10.0.0.2")) + conf
                    : Topology("", conf));
    pkg_->VerCfg->Vendor = tc.vendor;
    pkg_->VerCfg->Version = tc.version;
    opt_->DefaultGuc = tc.default_guc;
    auto lni = Installer("10.0.0.1");
    ResultChan ch(1);
    lni->InitDB(ctx_, ch, model_->PGXCNodeName());
    EXPECT_EQ(Rows(ch), (std::vector<Row>{{"10.0.0.1", "27000", "initdb_success", ""}}));
    const auto& e = *execs_["10.0.0.1"];
    const std::string guc = base::Join(Matching(e, "gs_guc"), "\n");
    EXPECT_EQ(base::Contains(guc, "modify_initial_password=off"), tc.fixed) << guc;
    EXPECT_EQ(base::Contains(guc, "shared_buffers"), tc.fixed) << guc;
    // The recommended profile holds it too.
    EXPECT_EQ(base::Contains(guc, "most_available_sync=on"), tc.single || tc.fixed) << guc;
    // Connection entries to other nodes make sense only with peers, so a lone instance must have
    // none.
    EXPECT_EQ(base::Contains(guc, "remotehost="), !tc.single) << guc;
    // The server's own map has the last word.
    EXPECT_TRUE(base::Contains(guc, "max_connections=77")) << guc;
    // Guards against a second, competing value being written beside the 77 of the server's map.
    EXPECT_FALSE(base::Contains(guc, "max_connections=1000")) << guc;
    const auto initdb = Matching(e, "gs_initdb");
    ASSERT_EQ(initdb.size(), 1u);
    // The node name joins all instances of the shard: three servers give 'dn_6001_6002_6003', one
    // gives 'dn_6001'. The closing quote is part of the match in both cases, so a longer name
    // would fail.
    EXPECT_TRUE(base::Contains(
        initdb[0], "--nodename 'dn_6001" + std::string(tc.single ? "'" : "_6002_6003'")))
        << initdb[0];
    EXPECT_EQ(Plan(*lni).back(), "initdb: copy ssl files to data dir");
  }
}

TEST_F(LogicNodeTest, InitDBFailures) {
  // The memory tier cannot be read: reported as a set-up failure, nothing registered.
  Build(Topology());
  // The reply holds standard output, standard error and the exception to raise, here exit status
  // 1. Registered after Build, it replaces the successful reply given there.
  execs_["10.0.0.1"]->On("MemTotal",
                         {"", "no meminfo", std::make_exception_ptr(base::ExitError(1))});
  auto lni = Installer("10.0.0.1");
  ResultChan ch(2);
  EXPECT_NE(ErrorOf([&] { lni->InitDB(ctx_, ch, model_->PGXCNodeName()); }), "");
  // Memory is read while the parameters are being worked out, before the chain exists, so there is
  // nothing to roll back and gs_initdb has not run.
  EXPECT_TRUE(lni->task_chains.empty());
  EXPECT_TRUE(Matching(*execs_["10.0.0.1"], "gs_initdb").empty());
  auto rows = Rows(ch);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "setup_db_failed");

  // A semaphore failure of gs_initdb shows as that text alone; the caller gets all of it.
  execs_.clear();
  Build(Topology());
  execs_["10.0.0.1"]->On("gs_initdb", {"", "FATAL: could not create semaphores: No space left",
                                       std::make_exception_ptr(base::ExitError(1))});
  lni = Installer("10.0.0.1");
  ResultChan ch2(2);
  const std::string err = ErrorOf([&] { lni->InitDB(ctx_, ch2, model_->PGXCNodeName()); });
  EXPECT_TRUE(base::Contains(err, "No space left")) << err;
  // Unlike the memory failure, this one happens inside the running chain, which is therefore kept
  // for a later rollback.
  ASSERT_EQ(lni->task_chains.size(), 1u);
  rows = Rows(ch2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "initdb_failed");
  EXPECT_EQ(rows[0].Error, "could not create semaphores");
}

// The install's logic-node step on a fresh model: the nodes initialise side by side under the
// one data-node name, computed before (the model caches it on first use, unguarded: computed
// by the parallel tasks, it raced, which a ThreadSanitizer build reports).
TEST_F(LogicNodeTest, InstallStepInitialisesEveryNodeUnderOneName) {
  Build(Topology());
  // The full installer makes its own logic-node installers, one per host, so the logger, package
  // path and package details that the Installer helper sets are filled in by hand below.
  zuvak::install::Installer in(&cfg_, opt_, model_);
  in.lg = lg_;
  for (const auto& lni : in.logic_node_installers) {
    lni->lg = lg_;
    lni->pkg_path = "/tmp/tmp.fake/vyxdb-5.0.6.tar.gz";
    lni->db_pkg_info = pkg_;
  }
  in.wg.Add(1);
  std::thread receiver([&] { in.RecvResultFromChan(); });
  // The exception is held as text rather than left to escape: unwinding past a std::thread that
  // has not been joined would terminate the whole test program.
  std::string err;
  try {
    in.InstallLogicNodes(ctx_);
  } catch (const std::exception& e) {
    err = e.what();
  }
  // The close tells the receiver that no more rows will come. Joining first would leave this
  // thread waiting for a loop that has no reason to end.
  in.result_chan.Close();
  receiver.join();
  EXPECT_EQ(err, "");
  ASSERT_EQ(execs_.size(), 3u);
  // Three hosts, one initialisation each, and every one carries the joined name of all three
  // instances rather than its own.
  for (const auto& [host, e] : execs_) {
    const auto initdb = Matching(*e, "--nodename");
    ASSERT_EQ(initdb.size(), 1u) << host;
    EXPECT_TRUE(base::Contains(initdb[0], "--nodename 'dn_6001_6002_6003'")) << initdb[0];
  }
}

TEST_F(LogicNodeTest, SharedStorageInitialisation) {
  Build(R"(
global:
  cluster_name: lnd
  user: omm
  base_dir: /opt/zt
  db_password: zUv6ODY5NmY4MzhDQUNFQUJBQk9GRzRiWXkwVFlRbWI3OTJZdlVReEhTb2xkOEJqSE44dzVmRE93U1JDR2s=
  enable_dss: true
  ssh_option:
    user: root
  dss_option:
    data_vg_name: data
    data_vg_path: /dev/sdb
    cm_voting_vg_path: /dev/sdc
    cm_share_vg_path: /dev/sdd
    inst_vg_map:
      10.0.0.1: /dev/sde
      10.0.0.2: /dev/sdf
db_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
)");
  // Both hosts report the volume groups as ready, so that the storage steps can go through on the
  // fakes.
  for (const auto& [host, e] : execs_) e->On("dsscmd lsvg", Out("dss_ready"));
  const auto& s = *cfg_.DBServers[1];
  const std::string dss = cfg_.Global->DSSOption->Dir;
  // The disks are shared, so clearing old registrations and creating the volume groups belongs to
  // the first node alone; starting the dss server is done on both.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first);
    auto lni = Installer(first ? "10.0.0.1" : "10.0.0.2");
    ResultChan ch(2);
    lni->InitDSS(ctx_, ch, first);
    const std::string plan = base::Join(Plan(*lni), "\n");
    EXPECT_EQ(base::Contains(plan, "dsscmd: action \"unreghl\""), first) << plan;
    EXPECT_EQ(base::Contains(plan, "create vg path"), first) << plan;
    EXPECT_TRUE(base::Contains(plan, "start_dss_server: start dss server")) << plan;
    EXPECT_EQ(Rows(ch).at(0).Status, "init_dss_success");
  }
  // The seven storage options follow the global ones, in order.
  auto lni = Installer("10.0.0.2");
  ResultChan ch(1);
  lni->InitDB(ctx_, ch, model_->PGXCNodeName());
  const auto initdb = Matching(*execs_["10.0.0.2"], "gs_initdb");
  ASSERT_EQ(initdb.size(), 1u);
  // The instance's DssID appears twice, in the name of its private volume group and as the value
  // of -I: with an id of 1 the options read '--vgname=+data,+p1' and '-I' '1'. Both must come from
  // the same server entry.
  EXPECT_TRUE(base::Contains(
      initdb[0],
      base::Sprintf("'-n' '--vgname=+data,+p%d' '--enable-dss' '--dms_url=%s' '-I' '%d' "
                    "'--socketpath=UDS:%s/.dss_unix_d_socket' '-C' '%s/share/sslcert/dss'",
                    s.DssID, model_->GetDmsURL(), s.DssID, dss, s.AppDir)))
      << initdb[0];
  // With shared storage the chain no longer ends at the ssl files: it goes on to write the dss
  // instance file and finishes with a task for dssserver.
  const Lines plan = Plan(*lni);
  EXPECT_EQ(plan[plan.size() - 2], "initdb: write file " + dss + "/cfg/dss_inst.ini");
  EXPECT_TRUE(base::Contains(plan.back(), "dssserver")) << plan.back();
}

TEST_F(LogicNodeTest, DeployCMRunsTheCronAllowThenTheCMChain) {
  Build(Topology(R"(  enable_cm: true
  cm_option:
    db_service_vip: 10.0.0.100
    cm_server_conf:
      instance_failover_delay_timeout: "3"
)"));
  auto lni = Installer("10.0.0.3");
  ResultChan ch(1);
  lni->DeployCM(ctx_, ch);
  const std::string cm = cfg_.Global->CMOption->Dir, app = "/opt/zt/app";
  const Lines plan = Plan(*lni);
  // An assertion rather than an expectation, since the fixed indexes used below would otherwise
  // read past the end of a shorter plan. The 13 are one task of the sudo chain and twelve of the
  // CM chain.
  ASSERT_EQ(plan.size(), 13u) << base::Join(plan, "\n");
  EXPECT_EQ(plan[0], "setup cm with sudo executor: add user omm to cron.allow");
  EXPECT_EQ(plan[1], "setup cm: make user omm's dir(s): " + cm + "," + cm + "/cm_server," + cm +
                         "/cm_agent,/opt/zt/log/cm/om_monitor");
  EXPECT_EQ(plan[2], "setup cm: extract " + pkg_->CmPkgName + " to dir " + app);
  EXPECT_EQ(plan[6], "setup cm: copy " + app + "/script/cm_manage_vip.py to " + app +
                         "/bin/cm_manage_vip.py");
  EXPECT_EQ(plan[10], "setup cm: start om_monitor");
  EXPECT_EQ(plan.back(), "setup cm: set omm cron task: om_monitor");
  EXPECT_EQ(Rows(ch), (std::vector<Row>{{"10.0.0.3", "27000", "setup_cm_success", ""}}));
  const std::string conf = base::Join(Matching(*execs_["10.0.0.3"], "cm_"), "\n");
  EXPECT_TRUE(base::Contains(conf, "db_service_vip")) << conf;
  EXPECT_TRUE(base::Contains(conf, "instance_failover_delay_timeout")) << conf;

  // Below 5.0.4 no VIP script; without the switch nothing at all.
  execs_.clear();
  Build(Topology("  enable_cm: true\n"));
  // Changed after Build, which resets the package, and before the installer runs.
  pkg_->VerCfg->Version = "5.0.3";
  lni = Installer("10.0.0.3");
  ResultChan ch2(1);
  lni->DeployCM(ctx_, ch2);
  // One task fewer than the 13 above, the copy of cm_manage_vip.py being left out.
  EXPECT_EQ(Plan(*lni).size(), 12u);
  execs_.clear();
  Build(Topology());
  lni = Installer("10.0.0.3");
  // The switch is off in this topology, so the call must return before it registers a chain; the
  // package still lists a CM archive, which alone does not trigger the step.
  lni->DeployCM(ctx_, ch2);
  EXPECT_TRUE(lni->task_chains.empty());
}

TEST_F(LogicNodeTest, DeployCMFailures) {
  Build(Topology("  enable_cm: true\n"));
  pkg_->CmPkgName.clear();
  auto lni = Installer("10.0.0.1");
  ResultChan ch(2);
  // The missing archive is noticed before any chain runs and reaches the caller only as an error,
  // with no row in the channel.
  EXPECT_EQ(ErrorOf([&] { lni->DeployCM(ctx_, ch); }), "not found cm package in tarball");
  EXPECT_TRUE(Rows(ch).empty());

  // A refused cron allow list: the row carries the cause, the chain is not kept.
  execs_.clear();
  Build(Topology("  enable_cm: true\n"));
  // Fails the first chain of DeployCM, the one that runs with sudo, so the CM chain itself is
  // never reached.
  execs_["10.0.0.1"]->On("cron.allow",
                         {"", "read-only", std::make_exception_ptr(base::ExitError(1))});
  lni = Installer("10.0.0.1");
  ResultChan ch2(2);
  // The caller sees only this general text; the details are in the row.
  EXPECT_EQ(ErrorOf([&] { lni->DeployCM(ctx_, ch2); }), "setup cm failed");
  EXPECT_TRUE(lni->task_chains.empty());
  const auto rows = Rows(ch2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "setup_cm_failed");
  EXPECT_NE(rows[0].Error, "");
}

// Chains undo newest first; the first failing one stops the walk and leaves the older ones.
TEST_F(LogicNodeTest, RollbackOrderAndOnce) {
  Build(Topology());
  auto lni = Installer("10.0.0.1");
  ResultChan empty(1);
  // With no chains registered a rollback has nothing to say: no success row either.
  lni->Rollback(empty);
  EXPECT_TRUE(Rows(empty).empty());

  Lines undone;
  // Makes a chain of one task that does nothing when run and records its name when undone, then
  // registers it as a finished step would be. The name is captured by value because the chain
  // outlives this call, while the list is shared by reference.
  auto chain = [&](const std::string& name, bool fail) {
    auto c = std::shared_ptr<task::Chain>(
        task::NewChain(name, execs_["10.0.0.1"], {task::WithLogger(lg_)}));
    c->Function(
        name, [](const base::Context&, logger::Logger&) {},
        [&undone, name, fail](const base::Context&, logger::Logger&) {
          undone.push_back(name);
          if (fail) throw base::Error("undo " + name + " failed");
        });
    // Run before it is registered, so that the rollback finds a completed task to undo.
    c->Run(ctx_);
    lni->task_chains.push_back(c);
  };
  chain("first", false);
  chain("second", false);
  ResultChan ok(1);
  lni->Rollback(ok);
  EXPECT_EQ(undone, (Lines{"second", "first"}));
  EXPECT_EQ(Rows(ok), (std::vector<Row>{{"10.0.0.1", "27000", "rollback_success", ""}}));

  lni = Installer("10.0.0.1");
  undone.clear();
  chain("first", false);
  chain("second", true);
  chain("third", false);
  ResultChan bad(2);
  EXPECT_EQ(ErrorOf([&] { lni->Rollback(bad); }), "undo second failed");
  // A second call after the failure must change nothing: the list still holds "third" and
  // "second", "first" stays untouched, and no second row or warning appears.
  lni->Rollback(bad);
  EXPECT_EQ(undone, (Lines{"third", "second"}));
  EXPECT_EQ(
      Rows(bad),
      (std::vector<Row>{{"10.0.0.1", "27000", "need_rollback_manually", "undo second failed"}}));
  EXPECT_EQ(lg_->Count("rollback failed: undo second failed", logger::Level::kWarning), 1);
}

// The transfer script reads the static configuration the program writes: mode 1 copies to every
// node, mode 2 to the primaries and standbys of the named instances' mirror.
TEST_F(LogicNodeTest, TransferScriptReadsTheStaticConfig) {
  Build(Topology());
  const fs::path dir = file::TempDir();
  // Opened to everyone because the script may run as another user, who has to enter the directory
  // and create the copy in it.
  fs::permissions(dir, fs::perms::all);
  const fs::path home = dir / "app", gp = dir / "tool";
  fs::create_directories(home / "bin");
  fs::create_directories(gp / "zuvak_tool/bin");
  fs::create_directories(dir / "data");
  // Written as the primary's node sees it; the primary's data directory is the test's.
  auto& primary = *cfg_.DBServers[0];
  // Must be set before the static configuration is generated, since the script learns the data
  // directory from that file.
  primary.DataDir = (dir / "data").string();
  fs::permissions(dir / "data", fs::perms::all);
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the script reads it.
  std::ofstream(home / "bin/cluster_static_config", std::ios::binary)
      << model_->GenerateStaticConfig(ctx_, primary.NodeID);
  std::ofstream(gp / "zuvak_tool/bin/pscp")
      << "import sys\nopen(" << std::quoted((dir / "pscp.log").string())
      << ", 'a').write(' '.join(sys.argv[1:]) + '\\n')\n";
  std::ofstream(dir / "data/lib.so") << "x";
  // Creates the empty log up front, so that its mode can be opened below for the user the script
  // runs as.
  std::ofstream(dir / "pscp.log");
  fs::permissions(dir / "pscp.log", fs::perms::all);
  const std::string script = zuvak::testing::SourceDir() + "/embeds/hack/transfer.py";
  // Returns the script's output and error text followed by its exit status, so that one comparison
  // covers both: a silent success is just "rc=0".
  auto run = [&](const std::string& args) {
    // The script refuses root: run it as nobody where the tests run as root.
    const std::string as =
        geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // Starts in the root directory because the test's own may be closed to the unprivileged user.
    // The prefix in as ends with a space or is empty, so it can stand directly before the
    // interpreter's path.
    return std::string(base::TrimSpace(zuvak::testing::Shell(
        base::Sprintf("cd / && PATH=/usr/bin:/bin GAUSSHOME=%s GPHOME=%s %s/usr/bin/python3 %s %s "
                      "2>&1; echo rc=$?",
                      home.string(), gp.string(), as, script, args))));
  };
  const std::string src = primary.DataDir + "/lib.so";
  const std::string copy = primary.DataDir + "/copy.so";
  // Mode 1 puts the file at the given path on this node and hands it to pscp for the other two,
  // which is the first logged call below.
  EXPECT_EQ(run("1 " + src + " " + copy), "rc=0");
  EXPECT_TRUE(fs::exists(copy));
  // Instances from the third part of the name on; their mirror's primary is this node itself.
  EXPECT_EQ(run("2 " + src + " dn_6001_6002_6003"), "rc=0");
  // There is no instance 6009, so the script stops with an error and makes no pscp call.
  EXPECT_EQ(run("2 " + src + " dn_6001_6009"), "Failed to find primary instance mirrorId.\nrc=1");
  EXPECT_EQ(run("3 " + src + " x"), "Parameter error: flag must be 1 or 2\nrc=1");
  std::ifstream log(dir / "pscp.log");
  Lines calls;
  for (std::string l; std::getline(log, l);) calls.push_back(l);
  const std::string opts = "-r -v -t 90 -p 300 ";
  // Only the standby takes copies in mode 2: the cascade is neither primary nor standby.
  const std::string to_standby =
      opts + "-H 10.0.0.2 " + src + " " + cfg_.DBServers[1]->DataDir + "/lib.so";
  // Five runs leave three lines: one for both remote hosts from mode 1, then two from mode 2,
  // because the name dn_6001_6002_6003 yields the instances 6002 and 6003. The two refused runs
  // add none.
  EXPECT_EQ(calls,
            (Lines{opts + "-H 10.0.0.2 -H 10.0.0.3 " + src + " " + copy, to_standby, to_standby}));
  // The refusal can be provoked only when the tests themselves run as root, so this run omits the
  // change of user.
  if (geteuid() == 0) {
    EXPECT_EQ(base::TrimSpace(zuvak::testing::Shell("python3 " + script + " 1 a b; echo rc=$?")),
              "[VODAV-50105] : Cannot run this script as a user with the root permission.\nrc=1");
  }
  fs::remove_all(dir);
}

// The parallel ssh helpers build one ssh or scp line per host and report each host's outcome;
// stand-in ssh and scp programs on PATH print what they were given.
TEST(ParallelSshHelpers, OneLinePerHostAndTheOutcomes) {
  const fs::path dir = file::TempDir();
  for (const char* tool : {"ssh", "scp"}) {
    std::ofstream(dir / tool) << "#!/bin/sh\necho \"" << tool
                              << " $*\"\ncase \"$*\" in *bad*) echo nope >&2; exit 3;; esac\n";
    fs::permissions(dir / tool, fs::perms::owner_all);
  }
  const std::string bin = zuvak::testing::SourceDir() + "/embeds/hack/pssh/";
  auto run = [&](const std::string& args) {
    return std::string(base::TrimSpace(zuvak::testing::Shell(base::Sprintf(
        "PATH=%s:/usr/bin:/bin /usr/bin/python3 %s 2>&1 | sed 's/ [0-9:]\\{8\\} / T /'; true",
        dir.string(), bin + args))));
  };
  EXPECT_EQ(
      run("pssh -i -p 1 -t 30 -O User=omm -x '-q -4' -H 10.0.0.1 -H omm@10.0.0.2:2222 echo hi"),
      "[SUCCESS] T 10.0.0.1\n"
      "ssh -o BatchMode=yes -o NumberOfPasswordPrompts=0 -o User=omm -q -4 -o "
      "ConnectTimeout=30 10.0.0.1 echo hi\n"
      "[SUCCESS] T omm@10.0.0.2:2222\n"
      "ssh -o BatchMode=yes -o NumberOfPasswordPrompts=0 -o User=omm -q -4 -o "
      "ConnectTimeout=30 -p 2222 omm@10.0.0.2 echo hi");
  std::ofstream(dir / "hosts") << "# the mirror\n10.0.0.3\nbad\n";
  // The comment line of the host file is skipped, leaving two hosts. The failing one reports the
  // exit code and its error text under the host's name, and does not hide the success of the
  // other.
  EXPECT_EQ(run("pscp -r -v -p 1 -h " + (dir / "hosts").string() + " /etc/hostname /tmp/x"),
            "[SUCCESS] T 10.0.0.3\n[FAILURE] T bad Exited with error code 3\nbad: nope");
  // With -P the host's output is printed under its name ahead of the outcome, -s wraps the command
  // in a login shell, and the trace id leads every line. No -t is given, so the connect timeout is
  // 60.
  EXPECT_EQ(run("pssh -s --trace-id t1 -P -H 10.0.0.3 'echo a'"),
            "[t1] 10.0.0.3: ssh -o BatchMode=yes -o NumberOfPasswordPrompts=0 -o "
            "ConnectTimeout=60 10.0.0.3 bash -l -c 'echo a'\n[t1] [SUCCESS] T 10.0.0.3");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvak::install
