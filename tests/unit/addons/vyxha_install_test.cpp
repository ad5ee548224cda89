// The VyxHA installer and uninstaller on scripted executors: refusals before any host is asked,
// the detection of a running daemon, the checks and the deployment with install.sh run as root,
// one host's failure undone there, the record and its failed save, the verified download from the
// repository at a loopback server, and the removal with each step failing its node.
#include "addons/vyxha_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "core/cleaner.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "support/error_text.h"
#include "support/loopback_http.h"
#include "support/scripted_prompter.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"
#include "unit/ops/ops_testing.h"

namespace zuvak::vyxha {
namespace {

using cluster::testing::CommandsWith;
using cluster::testing::LinesWith;
using clusterinfo::testing::Out;
using zuvak::testing::BlockingExecutor;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using zuvak::testing::LoopbackHttp;

constexpr const char* kTopo =
    "global:\n"
    "  cluster_name: c\n"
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

constexpr const char* kAccount = "omm:x:1000:1000::/home/omm:/bin/bash";
constexpr const char* kPkgName = "vyxha-2.4.20-CentOS-x86_64.tar.gz";

FakeExecutor::Reply Fail(const std::string& err, int status = 1) {
  return {"", err, std::make_exception_ptr(base::ExitError(status))};
}

class VyxHAInstallTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  static void SetUpTestSuite() { platform::LoadEmbededFiles(""); }
  void SetUp() override {
    LoggedClusterTest::SetUp();
    platform::ResetDistroCacheForTest();
    std::filesystem::create_directories(root_ / "pkgs");
    pkg_ = (root_ / "pkgs" / kPkgName).string();
    std::ofstream(pkg_) << "archive";
  }
  void TearDown() override {
    prompter::SetCurrent(nullptr);
    platform::ResetDistroCacheForTest();
    LoggedClusterTest::TearDown();
  }

  // node.conf in full mode naming every host, or in lite mode.
  std::string Conf(bool lite = false) {
    const std::string path = (root_ / "node.conf").string();
    std::ofstream(path) << "[config]\ndb_port=26000\ndb_user=omm\ndb_datadir=" << datadir_
                        << "\nlite_mode=" << (lite ? "true" : "false")
                        << "\nagent_port=8081\nprimary_info=/opt/ha/meta/primary_info\n"
                           "standby_info=/opt/ha/meta/standby_info\nlog_dir=/opt/ha/log/x\n"
                           "[host1]\nip=10.0.0.1\n[host2]\nip=10.0.0.2\n[host3]\nip=10.0.0.3\n"
                           "[zone1]\nhosts=host1,host2,host3\nping_list=10.0.9.1\n";
    return path;
  }

  std::shared_ptr<InstallOption> Opt() {
    auto o = std::make_shared<InstallOption>();
    o->ConfigPath = Conf();
    o->PkgPath = pkg_;
    o->VyxHAVersion = kDefaultVersion;
    o->ServiceName = kDefaultServiceName;
    o->AssumeYes = true;
    return o;
  }

  // The model on scripted logins of a normal cluster without a running daemon; `tweak` may
  // change the model and the logins before the installer is made.
  std::unique_ptr<clusterinfo::ClusterInfo> Model(const char* topo = kTopo) {
    cfg_ = std::make_unique<config::Config>(config::testing::Load(topo));
    auto model = OfflineModel(cfg_.get());
    clusterinfo::testing::BindScripted(*model, kAccount, users_, sudos_);
    datadir_ = model->GetPrimary()->DBServer->DataDir;
    std::filesystem::create_directories(metadata::ClusterPath("c"));
    metadata::SaveConfig(cfg_.get());
    dbversion::VersionCfg v;
    v.Vendor = "VyxDB";
    v.Version = "5.0.6";
    metadata::SaveVersion("c", v);
    for (const auto& [host, e] : users_) {
      Answer(*e, host);
      Answer(*sudos_[host], host);
    }
    return model;
  }

  // The answers of a host's logins in a normal cluster.
  static void Answer(FakeExecutor& x, const std::string& host) {
    const std::string role = host == "10.0.0.1" ? "Primary" : "Standby";
    x.On("postmaster.pid", Out("26000"));
    x.On("status >/dev/null", Out("0"));
    x.On(" query", Out(" HA state:\n\tlocal_role : " + role +
                       "\n\tdb_state : Normal\n\tdetail_information : \n"));
    x.On("isPortAvailable", Out("Port 8081 is available (ss)."));
    x.On("ping -c 1", Out("ping_success"));
    x.On("then if [ -r", Out("0"));
    x.On("mktemp -d", Out("/tmp/tmp.priv"));
  }

  std::unique_ptr<Installer> Make(std::shared_ptr<InstallOption> opt) {
    return NewInstallerForModel(std::move(model_), cfg_.get(), std::move(opt));
  }

  std::vector<std::string> All(const std::string& host) {
    auto out = users_[host]->Commands();
    for (const auto& c : sudos_[host]->Commands()) out.push_back(c);
    return out;
  }
  size_t Uploads() {
    size_t n = 0;
    for (const auto& [h, e] : users_) n += e->Uploads().size() + sudos_[h]->Uploads().size();
    return n;
  }
  std::string Record() {
    const std::string path = metadata::GetVyxHAMetaPath("c");
    return file::IsExist(path) ? file::ReadContent(path) : "";
  }

  std::string pkg_, datadir_;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<clusterinfo::ClusterInfo> model_;
  clusterinfo::testing::ScriptedByHost users_, sudos_;
};

TEST_F(VyxHAInstallTest, RefusedBeforeAnyHostIsAsked) {
  struct Case {
    std::string name;
    std::function<void(InstallOption&, config::Config*&, clusterinfo::ClusterInfo&)> change;
    std::string error;
    const char* topo = kTopo;
  };
  const char* one =
      "global:\n  cluster_name: c\n  user: omm\n  group: dba\n  base_dir: /data/vyx\n"
      "  db_port: 26000\n  ssh_option:\n    user: root\n    password: secret\n"
      "db_servers:\n  - host: 10.0.0.1\n    role: primary\n";
  const std::vector<Case> cases = {
      {"nil config", [](auto&, auto*& cfg, auto&) { cfg = nullptr; }, "[ZUVAK-50107] nil config"},
      {"one server", [](auto&, auto*&, auto&) {},
       "can not install vyxha, cluster should contain at least 2 instances", one},
      {"no node.conf", [](auto& o, auto*&, auto&) { o.ConfigPath = "/nonexistent/node.conf"; },
       "[ZUVAK-50205] file '/nonexistent/node.conf' not exist"},
      {"no package", [](auto& o, auto*&, auto&) { o.PkgPath = "/nonexistent/p.tar.gz"; },
       "[ZUVAK-50205] file '/nonexistent/p.tar.gz' not exist"},
      {"CM cluster", [](auto&, auto*&, auto& m) { m.Global->EnableCM = true; },
       "current cluster is cm-enabled, not support to install vyxha"},
      {"no -d and no base_dir", [](auto&, auto*&, auto& m) { m.Global->BaseDir.clear(); },
       "please specify vyxha install dir with '-d'"},
      {"sync standby outside", [](auto& o, auto*&, auto&) { o.SyncStandby = "10.0.0.9"; },
       "ip 10.0.0.9 is not in cluster"},
      {"service name with a command",
       [](auto& o, auto*&, auto&) { o.ServiceName = "x;touch /tmp/p"; },
       "invalid service name \"x;touch /tmp/p\": only letters, digits, '-', '_', '.' and '@' are "
       "allowed"},
      {"service name with blanks", [](auto& o, auto*&, auto&) { o.ServiceName = "a b.service"; },
       "invalid service name \"a b\": only letters, digits, '-', '_', '.' and '@' are allowed"},
      {"install dir cleaned to /", [](auto& o, auto*&, auto&) { o.InstallDir = "/opt/.."; },
       "invalid install_dir \"/\": it must be an absolute path other than /"},
      {"relative install dir", [](auto& o, auto*&, auto&) { o.InstallDir = "opt/ha/"; },
       "invalid install_dir \"opt/ha\": it must be an absolute path other than /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Model(c.topo);
    auto opt = Opt();
    config::Config* cfg = cfg_.get();
    c.change(*opt, cfg, *model);
    EXPECT_EQ(ErrorOf([&] { NewInstallerForModel(std::move(model), cfg, opt); }), c.error);
    for (const auto& [host, e] : users_) {
      EXPECT_TRUE(e->Commands().empty()) << host;
      EXPECT_TRUE(sudos_[host]->Commands().empty()) << host;
    }
  }

  // Without -d the base directory's; one ".service" ending is dropped.
  model_ = Model();
  auto opt = Opt();
  opt->ServiceName = "ha@1.service.service";
  auto in = Make(opt);
  EXPECT_EQ(in->Opt->InstallDir, "/data/vyx/vyxha");
  EXPECT_EQ(in->Opt->ServiceName, "ha@1.service");
  EXPECT_EQ(LinesWith(log_, "not specify install_dir").back(),
            "not specify install_dir, install to global.base_dir: /data/vyx/vyxha");

  // A trailing "/" is accepted and kept cleaned, as the uninstaller later requires.
  model_ = Model();
  opt = Opt();
  opt->InstallDir = "/opt/ha//app/";
  in = Make(opt);
  EXPECT_EQ(in->Opt->InstallDir, "/opt/ha/app");
}

TEST_F(VyxHAInstallTest, DeploysEveryZoneHostAndStartsIt) {
  model_ = Model();
  // The parent of primary_info is missing on host 2 only: it is made on every target.
  users_["10.0.0.2"]->On("[ -d '/opt/ha/meta' ]", Out("-1"));
  // What install.sh made or changed on host 3, which stays root's.
  sudos_["10.0.0.3"]->On("declare -A took", Out("bin/vip\nvyxha\n"));
  auto opt = Opt();
  opt->InstallDir = "/opt/ha/app";
  auto in = Make(opt);
  in->Deploy(ctx_);
  EXPECT_EQ(in->ToBeCreatedDirs, (std::vector<std::string>{"/opt/ha/meta"}));
  EXPECT_EQ(LinesWith(log_, "as install.sh left them").size(), 1u);
  EXPECT_TRUE(base::Contains(file::ReadContent(log_),
                             "[10.0.0.3][omm] not given back to omm, as install.sh left them, in "
                             "/opt/ha/app:\nbin/vip\nvyxha\n"))
      << file::ReadContent(log_);
  for (const std::string host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    SCOPED_TRACE(host);
    // Package and node.conf as the database user.
    const auto up = users_[host]->Uploads();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].To, std::string("/opt/ha/app/") + kPkgName);
    EXPECT_EQ(up[1].To, "/opt/ha/app/node.conf");
    EXPECT_EQ(CommandsWith(*users_[host], "/opt/ha/meta").size() >= 1, true);
    // Root's own copies of the package and node.conf in the sudo login's private directory;
    // the install directory root's while install.sh runs from it, the user's afterwards.
    const auto& root = *sudos_[host];
    ASSERT_EQ(root.Uploads().size(), 2u);
    EXPECT_EQ(root.Uploads()[0].To, "/tmp/tmp.priv/pkg.tar.gz");
    EXPECT_EQ(root.Uploads()[1].To, "/tmp/tmp.priv/node.conf");
    EXPECT_EQ(CommandsWith(root, "tar -xzf '/tmp/tmp.priv/pkg.tar.gz' -C '/tmp/tmp.priv/tree'"),
              (std::vector<std::string>{"mkdir -m 700 '/tmp/tmp.priv/tree' && tar -xzf "
                                        "'/tmp/tmp.priv/pkg.tar.gz' -C '/tmp/tmp.priv/tree' "
                                        "--strip-components=1 --no-same-owner"}));
    std::vector<std::string> as_root;
    for (const auto& call : root.Calls()) {
      if (call.Opt.RequireSudo) as_root.push_back(call.Cmd);
    }
    EXPECT_EQ(as_root, (std::vector<std::string>{
                           TakeInstallDirCommand("/opt/ha/app", "/tmp/tmp.priv/tree",
                                                 "/tmp/tmp.priv/pkg.tar.gz",
                                                 "/tmp/tmp.priv/node.conf", "/tmp/tmp.priv"),
                           "bash '/opt/ha/app/install.sh' 'omm' '" + datadir_ + "' 'vyxha'",
                           HandBackTakenCommand("/opt/ha/app", "omm", "/tmp/tmp.priv"),
                           "systemctl start 'vyxha'", "systemctl status 'vyxha'"}));
    EXPECT_EQ(CommandsWith(root, "rm -rf"), (std::vector<std::string>{"rm -rf '/tmp/tmp.priv'"}));
  }
  EXPECT_EQ(Record(),
            "install_dir: /opt/ha/app\nis_install: true\nhosts:\n    - 10.0.0.1\n    - 10.0.0.2\n"
            "    - 10.0.0.3\nservice_name: vyxha\n");
}

// --skip-check: node.conf still chooses the targets, but neither a running daemon nor a busy
// port stops the install; --skip-start: the record is written and no systemctl runs.
TEST_F(VyxHAInstallTest, SkipCheckAndSkipStart) {
  model_ = Model();
  users_["10.0.0.1"]->On("ps -o pid,cmd", Out("4242 /opt/ha/app/vyxha -c /opt/ha/app/node.conf"));
  users_["10.0.0.2"]->On("isPortAvailable", Out("Port 8081 is already in use (ss)."));
  auto opt = Opt();
  opt->InstallDir = "/opt/ha/app";
  opt->SkipCheck = true;
  opt->SkipStart = true;
  auto in = Make(opt);
  in->Deploy(ctx_);
  EXPECT_EQ(Uploads(), 12u);
  for (const auto& [host, e] : sudos_) {
    EXPECT_EQ(CommandsWith(*e, "install.sh").size(), 1u) << host;
    EXPECT_TRUE(CommandsWith(*e, "systemctl").empty()) << host;
    EXPECT_TRUE(CommandsWith(*users_[host], "isPortAvailable").empty()) << host;
  }
  EXPECT_NE(Record().find("service_name: vyxha"), std::string::npos) << Record();
}

TEST_F(VyxHAInstallTest, HostCheckFailuresTouchNothing) {
  struct Case {
    std::string name;
    std::function<void()> breakit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"agent port in use",
       [&] { users_["10.0.0.2"]->On("isPortAvailable", Out("Port 8081 is already in use (ss).")); },
       "[10.0.0.2]: agent port 8081 already in use"},
      {"directory not readable", [&] { users_["10.0.0.3"]->On("[ -d '/opt/ha/log' ]", Out("1")); },
       "[10.0.0.3]: user omm can not access to dir /opt/ha/log"},
      {"ping fails", [&] { users_["10.0.0.1"]->On("ping -c 1", Out("")); },
       "[10.0.0.1]: ip 10.0.9.1 in ping_list cannot be pinged from 10.0.0.1"},
      {"degraded", [&] { users_["10.0.0.3"]->On("status >/dev/null", Out("3")); },
       "cluster state is not Normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = Model();
    c.breakit();
    auto in = Make(Opt());
    EXPECT_EQ(ErrorOf([&] { in->Deploy(ctx_); }), c.error);
    EXPECT_EQ(Uploads(), 0u);
    for (const auto& [host, e] : sudos_) EXPECT_TRUE(CommandsWith(*e, "install.sh").empty());
    EXPECT_EQ(Record(), "");
  }

  // No at the prompt, after the target table.
  model_ = Model();
  auto prompts = std::make_shared<zuvak::testing::ScriptedPrompter>();
  prompts->Confirm(false, "Please confirm the node that needs to install vyxha");
  prompter::SetCurrent(prompts);
  auto opt = Opt();
  opt->AssumeYes = false;
  auto in = Make(opt);
  EXPECT_EQ(ErrorOf([&] { in->Deploy(ctx_); }), "[ZUVAK-4038] abort operation by user");
  EXPECT_TRUE(prompts->Done());
  EXPECT_EQ(Uploads(), 0u);
}

// A failing install.sh fails the run: its host and the hosts that finished are all undone (the
// unit the script wrote, stopped and disabled first, the package and node.conf), nothing starts
// and no record is written; a unit that was there before the script ran stays. Every host's whole
// tree goes back to the user, what install.sh made on the hosts that finished too, also without
// rollback.
TEST_F(VyxHAInstallTest, FailingInstallScriptUndoesEveryHost) {
  model_ = Model();
  sudos_["10.0.0.2"]->On("install.sh", Fail("marker found"));
  sudos_["10.0.0.3"]->On("if [ -e '/usr/lib/systemd/system/vyxha.service' ]", Out("1"));
  auto opt = Opt();
  opt->InstallDir = "/opt/ha/app";
  auto in = Make(opt);
  const std::string err = ErrorOf([&] { in->Deploy(ctx_); });
  EXPECT_TRUE(err.starts_with("[10.0.0.2]: ")) << err;
  EXPECT_EQ(err.find("10.0.0.1"), std::string::npos) << err;
  const std::string unit_gone =
      "systemctl stop 'vyxha'; systemctl disable 'vyxha'; rm -f "
      "'/usr/lib/systemd/system/vyxha.service'";
  const std::string hand_back = "chown -R -h 'omm': '/opt/ha/app'";
  for (const std::string host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    SCOPED_TRACE(host);
    const std::string all = base::Join(CommandsWith(*users_[host], "rm "), "\n");
    EXPECT_TRUE(base::Contains(all, "/opt/ha/app/node.conf")) << all;
    EXPECT_TRUE(base::Contains(all, kPkgName)) << all;
    EXPECT_EQ(CommandsWith(*sudos_[host], unit_gone).size(), host == "10.0.0.3" ? 0u : 1u);
    EXPECT_TRUE(CommandsWith(*sudos_[host], "systemctl start").empty());
    EXPECT_EQ(CommandsWith(*sudos_[host], "rm -rf '/tmp/tmp.priv'").size(), 1u);
    EXPECT_EQ(CommandsWith(*sudos_[host], hand_back).size(), 1u);
  }
  EXPECT_EQ(LinesWith(log_, "deploy failed: ").size(), 1u);
  EXPECT_EQ(Record(), "");

  // Taking the directory fails, --skip-rollback, or giving back what was taken is refused after
  // install.sh ran: the user has the whole tree back all the same.
  struct Case {
    const char* name;
    const char* fails;  // the root command that fails on host 2
    bool skip;
    bool ran;  // install.sh ran
  };
  for (const Case& c : {Case{"take fails", "chown -R -h 0:0", false, false},
                        Case{"skip rollback", "install.sh", true, true},
                        Case{"hand-back refused", "declare -A took", false, true}}) {
    SCOPED_TRACE(c.name);
    model_ = Model();
    sudos_["10.0.0.2"]->On(c.fails, Fail("is not the directory taken"));
    opt = Opt();
    opt->InstallDir = "/opt/ha/app";
    opt->SkipRollback = c.skip;
    in = Make(opt);
    EXPECT_TRUE(ErrorOf([&] { in->Deploy(ctx_); }).starts_with("[10.0.0.2]: "));
    EXPECT_EQ(CommandsWith(*sudos_["10.0.0.2"], hand_back).size(), 1u);
    EXPECT_EQ(CommandsWith(*sudos_["10.0.0.2"], "install.sh").size(), c.ran ? 1u : 0u);
    EXPECT_EQ(CommandsWith(*sudos_["10.0.0.2"], unit_gone).size(), c.skip ? 0u : 1u);
    EXPECT_EQ(CommandsWith(*users_["10.0.0.2"], "rm ").empty(), c.skip);
  }
}

// A second signal ends the process at once, without the run's own clean-up: while a host's
// install directory is root's, the clean-up list gives it back to the user, whose rollback or
// removal could not delete it otherwise. Once handed back, the list leaves it alone.
TEST_F(VyxHAInstallTest, ASecondSignalHandsTheTreeBack) {
  cleaner::ResetForTest();
  model_ = Model();
  // install.sh on host 2 runs until the run is cancelled.
  auto blocking = std::make_shared<BlockingExecutor>("10.0.0.2", "root", "install.sh");
  blocking->On("getent passwd", Out(kAccount));
  Answer(*blocking, "10.0.0.2");
  for (const auto& ln : model_->LogicNodes()) {
    if (ln->Host == "10.0.0.2") ln->ExecMixin->SudoExec = blocking;
  }
  sudos_["10.0.0.2"] = blocking;
  auto opt = Opt();
  opt->InstallDir = "/opt/ha/app";
  auto in = Make(opt);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto entered = blocking->Entered();
  std::string err;
  std::thread run([&, ctx = ctx] { err = ErrorOf([&] { in->Deploy(ctx); }); });
  entered.wait();
  const std::string hand_back = "chown -R -h 'omm': '/opt/ha/app'";
  cleaner::Clean();
  std::vector<bool> as_root;
  for (const auto& call : blocking->Calls()) {
    if (call.Cmd == hand_back) as_root.push_back(call.Opt.RequireSudo);
  }
  EXPECT_EQ(as_root, std::vector<bool>{true});
  cancel();
  run.join();
  EXPECT_TRUE(base::Contains(err, "context canceled")) << err;
  auto handed = [&] {
    size_t n = 0;
    for (const auto& [host, e] : sudos_) n += CommandsWith(*e, hand_back).size();
    return n;
  };
  const size_t after_run = handed();
  cleaner::Clean();
  EXPECT_EQ(handed(), after_run);
  cleaner::ResetForTest();
}

TEST_F(VyxHAInstallTest, FailedRecordSaveStillStartsButFails) {
  model_ = Model();
  // A directory where the record goes: the save cannot replace it.
  std::filesystem::create_directories(metadata::GetVyxHAMetaPath("c") + "/x");
  auto opt = Opt();
  opt->InstallDir = "/opt/ha/app";
  auto in = Make(opt);
  const std::string err = ErrorOf([&] { in->Deploy(ctx_); });
  EXPECT_TRUE(base::Contains(err, metadata::GetVyxHAMetaPath("c"))) << err;
  const auto saved = LinesWith(log_, "save vyxha metadata failed: ");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(base::Contains(saved[0], err)) << saved[0];
  for (const auto& [host, e] : sudos_) {
    EXPECT_EQ(CommandsWith(*e, "systemctl start").size(), 1u) << host;
  }
}

TEST_F(VyxHAInstallTest, RunningDaemonIsRecordedNotInstalled) {
  model_ = Model();
  auto& p = *users_["10.0.0.1"];
  auto& root = *sudos_["10.0.0.1"];
  p.On("ps -o pid,cmd", Out("4242 /opt/ha/app/vyxha -c /opt/ha/app/node.conf"));
  root.On("if [ -d '/opt/ha/app' ]", Out("1"));
  p.On("grep '^hosts='", Out("10.0.0.1\n10.0.0.2\n10.0.0.8\n"));
  root.On("systemctl status 4242",
          Out("   Loaded: loaded (/usr/lib/systemd/system/myha.service; disabled; vendor preset: "
              "disabled)"));
  root.On("[ -f '/usr/lib/systemd/system/myha.service' ]", Out("1"));
  for (const auto& [host, e] : users_) {
    e->On("if [ -d '/opt/ha/app' ]; then echo 1; fi", Out(host == "10.0.0.2" ? "1" : ""));
  }
  auto in = Make(Opt());
  in->Deploy(ctx_);
  EXPECT_EQ(Uploads(), 0u);
  EXPECT_EQ(Record(),
            "install_dir: /opt/ha/app\nis_install: true\nhosts:\n    - 10.0.0.2\n"
            "service_name: myha\n");
  // An address of no instance is skipped.
  EXPECT_EQ(LinesWith(log_, "address 10.0.0.8 of the running").size(), 1u);

  // The database user writes its process lines: a command in the path stays quoted and the
  // missing directory ends the detection.
  model_ = Model();
  users_["10.0.0.1"]->On("ps -o pid,cmd",
                         Out("4242 /opt/$(touch${IFS}/tmp/p)/vyxha -c /opt/ha/app/node.conf"));
  sudos_["10.0.0.1"]->On("if [ -d", Out("0"));
  in = Make(Opt());
  EXPECT_EQ(ErrorOf([&] { in->Deploy(ctx_); }),
            "VyxHA is running, but not found ha install dir, please clean it before install by "
            "zuvak");
  const auto probes = CommandsWith(*sudos_["10.0.0.1"], "touch");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0], "if [ -d '/opt/$(touch${IFS}/tmp/p)' ]; then echo 1; else echo 0; fi");
  EXPECT_EQ(Uploads(), 0u);

  // A directory that is not a clean absolute path other than / is not even probed.
  for (const std::string ps :
       {"4242 //vyxha -c /x", "4242 /opt/ha/../app/vyxha -c /x", "4242 opt/vyxha -c /x"}) {
    SCOPED_TRACE(ps);
    model_ = Model();
    users_["10.0.0.1"]->On("ps -o pid,cmd", Out(ps));
    sudos_["10.0.0.1"]->On("if [ -d", Out("1"));
    in = Make(Opt());
    EXPECT_EQ(ErrorOf([&] { in->Deploy(ctx_); }),
              "VyxHA is running, but not found ha install dir, please clean it before install by "
              "zuvak");
    EXPECT_TRUE(CommandsWith(*sudos_["10.0.0.1"], "[ -d").empty());
    EXPECT_EQ(Uploads(), 0u);
  }
}

// The running daemon's hosts are the ip= keys of its zones' host sections, whatever other keys
// (heartbeat_ips=) end in "ip=": the script sent to the host is run here on node.conf files.
TEST_F(VyxHAInstallTest, DaemonAddressesAreTheIpKeysOnly) {
  struct Case {
    std::string name, conf, addrs;
  };
  const std::vector<Case> cases = {
      {"heartbeat addresses",
       "[host1]\nip=10.0.0.1\nheartbeat_ips=10.1.0.1,10.1.0.9\n[host2]\nheartbeat_ips=10.1.0.2\n"
       "ip=10.0.0.2\n[zone1]\nhosts=host1,host2\n",
       "10.0.0.1\n10.0.0.2"},
      {"blanks around the key", "[host1]\n  ip = 10.0.0.1\n[zone1]\nhosts=host1\n", "10.0.0.1"},
  };
  const std::string conf = (root_ / "running.conf").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(conf) << c.conf;
    model_ = Model();
    users_["10.0.0.1"]->On("ps -o pid,cmd", Out("4242 /opt/ha/app/vyxha -c " + conf));
    sudos_["10.0.0.1"]->On("if [ -d '/opt/ha/app' ]", Out("1"));
    sudos_["10.0.0.1"]->On("systemctl status 4242", Out("   Loaded: not-found (Reason: x)"));
    auto in = Make(Opt());
    EXPECT_EQ(ErrorOf([&] { in->Deploy(ctx_); }), "");
    std::vector<std::string> sent;
    for (const auto& s : users_["10.0.0.1"]->Scripts()) {
      if (base::Contains(s, "^hosts=")) sent.push_back(s);
    }
    ASSERT_EQ(sent.size(), 1u);
    const std::string script = (root_ / "addrs.sh").string();
    std::ofstream(script) << sent[0];
    FILE* p = popen(("bash " + script).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(base::TrimSpace(out), c.addrs);
  }
}

TEST_F(VyxHAInstallTest, RepositoryPackageIsVerifiedBeforeUpload) {
  const std::string path = std::string("/vyxha/2.4.20/") + kPkgName;
  const std::string body = "vyxha archive";
  std::string companion;  // "" answers 404
  LoopbackHttp server([&](const LoopbackHttp::Request& r) {
    if (r.path == path) return LoopbackHttp::Text(body);
    if (r.path == path + ".sha256" && !companion.empty()) return LoopbackHttp::Text(companion);
    return LoopbackHttp::Text("not found", 404, "Not Found");
  });
  const auto saved = platform::PackageEndpoints();
  struct Restore {
    platform::PackageServers s;
    ~Restore() { platform::PackageEndpoints() = s; }
  } restore{saved};
  platform::PackageEndpoints() = {server.URL(""), "https://mirror.example.test"};

  struct Case {
    std::string name, companion;
    bool accepted;
  };
  const std::string body_file = (root_ / "body").string();
  std::ofstream(body_file) << body;
  const std::string good = util::CalcFileSha256(body_file);
  for (const Case& c : std::vector<Case>{{"wrong companion", std::string(64, '0') + "\n", false},
                                         {"missing companion", "", true},
                                         {"matching companion", good + "  x\n", true}}) {
    SCOPED_TRACE(c.name);
    companion = c.companion;
    platform::ResetDistroCacheForTest();
    model_ = Model();
    auto& primary = *users_["10.0.0.1"];
    primary.On(
        "cat /etc/os-release",
        Out("ID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"7\"\nVERSION=\"7 (Core)\""));
    primary.On("getconf LONG_BIT", Out("64"));
    primary.On("uname -m", Out("x86_64"));
    primary.On("command -v $item", Out("rpm"));
    primary.On("ls /etc/", Out("centos-release\nCentOS Linux release 7.6.1810 (Core)"));
    auto opt = Opt();
    opt->PkgPath.clear();
    auto in = Make(opt);
    const std::string err = ErrorOf([&] { in->Deploy(ctx_); });
    EXPECT_EQ(err.empty(), c.accepted) << err;
    EXPECT_EQ(Uploads(), c.accepted ? 12u : 0u);
    if (c.accepted && Uploads() == 6u) {
      EXPECT_EQ(in->Opt->PkgPath, metadata::GetCache(kPkgName).first);
      EXPECT_EQ(users_["10.0.0.3"]->Uploads()[0].Content, body);
    }
  }
}

// The install directory is removed whole: one that would take a cluster directory or the user's
// home with it, or lies inside a cluster directory, is refused at install before any host
// changes, and at removal before the rm -rf (from the record, or from a running daemon's process
// line), which still stops, disables and removes the service. A directory inside the home is the
// user's to use.
TEST_F(VyxHAInstallTest, InstallDirClearOfClusterDirsAndHome) {
  struct Case {
    std::string dir, error;
  };
  const std::vector<Case> cases = {
      {"/data/vyx", "\"/data/vyx\" overlaps the cluster's directory \"/data/vyx/app\""},
      {"/data", "\"/data\" overlaps the cluster's directory \"/data/vyx/app\""},
      {"/data/vyx/data/ha",
       "\"/data/vyx/data/ha\" overlaps the cluster's directory \"/data/vyx/data\""},
      {"/data/vyx/tool", "\"/data/vyx/tool\" overlaps the cluster's directory \"/data/vyx/tool\""},
      {"/home/omm", "\"/home/omm\" overlaps the home directory \"/home/omm\" of user omm"},
      {"/home/omm/", "\"/home/omm\" overlaps the home directory \"/home/omm\" of user omm"},
      {"/home", "\"/home\" overlaps the home directory \"/home/omm\" of user omm"},
      {"/home/omm/vyxdb/vyxha", ""},
      {"/home/omm/.ssh", ""},
      {"/home/omm2", ""},
      {"/data/vyx/vyxha", ""},
      {"/opt/ha", ""},
  };
  const std::string record_path = metadata::GetVyxHAMetaPath("c");
  const std::vector<std::string> service_gone = {
      "systemctl stop 'vyxha'", "systemctl disable 'vyxha'",
      "rm -f '/usr/lib/systemd/system/vyxha.service'", "systemctl daemon-reload",
      "systemctl reset-failed"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    model_ = Model();
    auto opt = Opt();
    opt->InstallDir = c.dir;
    opt->SkipStart = true;
    std::string err = ErrorOf([&] { Make(opt)->Deploy(ctx_); });
    EXPECT_EQ(err.empty(), c.error.empty()) << err;
    EXPECT_TRUE(base::Contains(err, c.error)) << err;
    if (!c.error.empty()) {
      EXPECT_EQ(Uploads(), 0u);
    }

    // The removal, from a record naming the directory and from a daemon running there.
    const std::string dir = base::path::Clean(c.dir);
    std::filesystem::remove(record_path);
    for (const bool from_record : {true, false}) {
      SCOPED_TRACE(from_record ? "record" : "process line");
      model_ = Model();
      if (from_record) {
        HAMetaData{dir, true, {"10.0.0.1"}, "vyxha"}.Save(record_path);
        users_["10.0.0.1"]->On("if [ -f '/usr/lib/systemd/system/vyxha.service' ]", Out("1"));
      } else {
        users_["10.0.0.1"]->On("ps -o pid,cmd", Out("77 " + dir + "/vyxha -c /x"));
      }
      for (const auto& [host, e] : users_) e->On("if [ -d", Out(from_record ? "1" : "0"));
      auto un = NewUninstallerForModel(std::move(model_), cfg_.get());
      err = ErrorOf([&] { un->Run(ctx_); });
      EXPECT_EQ(err.empty(), c.error.empty()) << err;
      EXPECT_TRUE(base::Contains(err, c.error)) << err;
      EXPECT_EQ(sudos_["10.0.0.1"]->Commands(), service_gone);
      EXPECT_EQ(CommandsWith(*users_["10.0.0.1"], "rm -rf"),
                c.error.empty() ? std::vector<std::string>{"rm -rf " + util::ShellQuote(dir)}
                                : std::vector<std::string>{});
      EXPECT_EQ(file::IsExist(record_path), from_record && !c.error.empty());
      std::filesystem::remove(record_path);
    }
  }

  // A template written by a non-root operator: the base directory in that user's home, the
  // daemon installed below it without -d, and removed again.
  std::string topo = kTopo;
  topo.replace(topo.find("/data/vyx"), std::string("/data/vyx").size(), "/home/omm/vyxdb");
  model_ = Model(topo.c_str());
  auto opt = Opt();
  opt->SkipStart = true;
  auto in = Make(opt);
  EXPECT_EQ(in->Opt->InstallDir, "/home/omm/vyxdb/vyxha");
  EXPECT_EQ(ErrorOf([&] { in->Deploy(ctx_); }), "");
  EXPECT_EQ(CommandsWith(*sudos_["10.0.0.2"], "install.sh").size(), 1u);
  model_ = Model(topo.c_str());
  for (const auto& [host, e] : users_) e->On("if [ -d", Out("1"));
  auto un = NewUninstallerForModel(std::move(model_), cfg_.get());
  EXPECT_EQ(ErrorOf([&] { un->Run(ctx_); }), "");
  EXPECT_EQ(CommandsWith(*users_["10.0.0.3"], "rm -rf"),
            (std::vector<std::string>{"rm -rf '/home/omm/vyxdb/vyxha'"}));
  EXPECT_FALSE(file::IsExist(record_path));
}

// The exit status of `cmd` in bash, its errors dropped; its output in `out`, or dropped.
int QuietBash(const std::string& cmd, std::string* out = nullptr) {
  if (out == nullptr) {
    return std::system(("bash -c " + util::ShellQuote(cmd) + " >/dev/null 2>&1").c_str());
  }
  FILE* p = ::popen(("bash -c " + util::ShellQuote(cmd) + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) *out += buf;
  return ::pclose(p);
}

// Root's commands on a real tree, run here in bash as root. The user's tree becomes root's and
// nobody else's to write; a link where the package has a directory is not written through; the
// package's files and node.conf are new files that a descriptor the user kept open no longer
// reaches. The hand-back changes links themselves, never what they point to; a link in place of
// the directory is refused.
TEST(VyxHAInstallDirTest, TakenByRootAndHandedBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string top = file::TempDir();
  file::RemoveOnExit gone(top);
  // The package, root's copy of node.conf, and the package unpacked in the private directory.
  ASSERT_EQ(QuietBash("cd " + top +
                      " && mkdir -p src/p-1/lib && echo 'echo pkg' >src/p-1/install.sh && "
                      "echo common >src/p-1/lib/common.sh && chmod 777 src/p-1/lib/common.sh && "
                      "tar -czf pkg.tar.gz -C src p-1 && mkdir -m 700 tree priv && "
                      "tar -xzf pkg.tar.gz -C tree --strip-components=1 && echo conf >node.conf"),
            0);
  // The user's directory: its own install.sh, writable by the group and kept open, node.conf,
  // a file of its own, and lib a link to a directory of the user's elsewhere.
  const std::string d = top + "/inst";
  ASSERT_EQ(
      QuietBash("cd " + top +
                " && mkdir -m 700 inst outside && echo old >inst/install.sh && "
                "chmod 664 inst/install.sh && echo old >inst/node.conf && echo mine >inst/own && "
                "ln -s " +
                top + "/outside inst/lib && chown -R -h nobody: inst outside"),
      0);
  const int fd = ::open((d + "/install.sh").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(QuietBash(TakeInstallDirCommand(d, top + "/tree", top + "/pkg.tar.gz",
                                            top + "/node.conf", top + "/priv")),
            0);
  auto each = [&](const std::function<void(const std::string&, const struct stat&)>& fn) {
    std::vector<std::string> paths = {d};
    for (const auto& e : std::filesystem::recursive_directory_iterator(d)) {
      paths.push_back(e.path().string());
    }
    for (const auto& path : paths) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      fn(path, st);
    }
  };
  each([](const std::string& path, const struct stat& st) {
    EXPECT_EQ(st.st_uid, 0u) << path;
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 022, 0u) << path;
    }
  });
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(d + "/lib")));
  EXPECT_EQ(file::ReadContent(d + "/lib/common.sh"), "common\n");
  EXPECT_FALSE(file::IsExist(top + "/outside/common.sh"));
  ASSERT_EQ(::write(fd, "evil\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(file::ReadContent(d + "/install.sh"), "echo pkg\n");
  EXPECT_EQ(file::ReadContent(d + "/node.conf"), "conf\n");
  EXPECT_EQ(file::ReadContent(d + "/own"), "mine\n");

  ASSERT_EQ(
      QuietBash("echo root >" + top + "/rootfile && ln -s " + top + "/rootfile " + d + "/link"), 0);
  ASSERT_EQ(QuietBash(HandBackCommand(d, "nobody")), 0);
  each([&](const std::string& path, const struct stat& st) {
    EXPECT_EQ(st.st_uid, uid) << path;
    EXPECT_EQ(st.st_gid, gid) << path;
  });
  struct stat st {};
  ASSERT_EQ(::stat((top + "/rootfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // A link in place of the directory: refused, and what it points to stays the user's.
  std::filesystem::create_symlink(top + "/outside", top + "/swapped");
  EXPECT_NE(QuietBash(TakeInstallDirCommand(top + "/swapped", top + "/tree", top + "/pkg.tar.gz",
                                            top + "/node.conf", top + "/priv")),
            0);
  ASSERT_EQ(::stat((top + "/outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
}

// The user swaps the install directory for a link to another tree while root works on it: just
// before root enters it (refused, nothing changes) or just after (root goes on in the directory
// it entered). Either way the link's target keeps its owner, modes and contents: once in, root
// names the directory only to check that it entered the one that was there.
TEST(VyxHAInstallDirTest, ASwappedDirectoryLeadsRootNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const std::string cmd = TakeInstallDirCommand("/i", "/t", "/p", "/c", "/s");
  const auto cd = cmd.find("cd -P");
  EXPECT_FALSE(base::Contains(cd == std::string::npos ? cmd : cmd.substr(cmd.find('\n', cd)), "$d"))
      << cmd;
  for (const std::string swap_at : {"cd", "chown"}) {
    SCOPED_TRACE(swap_at);
    const std::string top = file::TempDir();
    file::RemoveOnExit gone(top);
    ASSERT_EQ(
        QuietBash("cd " + top +
                  " && mkdir -p src/p-1 && echo 'echo pkg' >src/p-1/install.sh && "
                  "tar -czf pkg.tar.gz -C src p-1 && mkdir -m 700 tree priv && "
                  "tar -xzf pkg.tar.gz -C tree --strip-components=1 && echo conf >node.conf && "
                  "mkdir -m 700 inst && mkdir -m 777 victim && echo x >victim/f && "
                  "chmod 666 victim/f && chown -R nobody: inst victim"),
        0);
    // Runs once, in place of root's first command of that name.
    const std::string swap = base::Sprintf(
        "%[1]s() { unset -f %[1]s; mv -T %[2]s/inst %[2]s/inst.real && ln -s %[2]s/victim "
        "%[2]s/inst; %[1]s \"$@\"; }\n",
        swap_at, top);
    const int status =
        QuietBash(swap + TakeInstallDirCommand(top + "/inst", top + "/tree", top + "/pkg.tar.gz",
                                               top + "/node.conf", top + "/priv"));
    EXPECT_EQ(status == 0, swap_at == "chown") << status;
    EXPECT_EQ(file::IsExist(top + "/inst.real/install.sh"), swap_at == "chown");
    for (const auto& [path, mode] :
         {std::pair{top + "/victim", 0777u}, {top + "/victim/f", 0666u}}) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, pw->pw_uid) << path;
      EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
    EXPECT_FALSE(file::IsExist(top + "/victim/install.sh"));
    EXPECT_FALSE(file::IsExist(top + "/victim/node.conf"));
  }
}

// After a successful install.sh the user gets back what the take took and no more: what
// install.sh made or changed stays as it left it (root's or another owner's, a setuid bit, a file
// capability, a directory's mode) and is named in the output; the directories that were there
// are the user's again, also those install.sh added a file to. A directory swapped after the
// take, for a link or another directory, is refused and nothing changes hands.
TEST(VyxHAInstallDirTest, WhatInstallShMadeOrChangedStaysAsItLeftIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const bool setcap = QuietBash("command -v setcap") == 0;
  // What install.sh does as root in its directory.
  const std::string install =
      "echo r >made && echo r >lib/made && chmod u+s bin/daemon && echo more >>lib/conf.sh && "
      "mkdir run && echo r >run/pid && chmod 750 own && chown 1:1 log && chown 1 gave && "
      "chmod 777 open && chmod 1777 tmp" +
      std::string(setcap ? " && setcap cap_net_admin+ep bin/helper" : "");
  struct Entry {
    std::string path;
    uid_t uid;
    mode_t mode;  // checked unless 0
  };
  const std::vector<Entry> want = {
      {".", pw->pw_uid, 0700},
      {"install.sh", pw->pw_uid, 0},
      {"node.conf", pw->pw_uid, 0},
      {"lib", pw->pw_uid, 0},
      {"lib/common.sh", pw->pw_uid, 0},
      {"bin", pw->pw_uid, 0},
      {"own/f", pw->pw_uid, 0},
      {"a b\nc", pw->pw_uid, 0},
      {"made", 0, 0},
      {"lib/made", 0, 0},
      {"lib/conf.sh", 0, 0},
      {"bin/daemon", 0, 04755},
      {"bin/helper", setcap ? 0 : pw->pw_uid, 0},
      {"run", 0, 0},
      {"run/pid", 0, 0},
      {"own", 0, 0750},
      {"log", 1, 0},
      // Below a directory that someone else may change, nothing goes back by a path.
      {"gave", 1, 0},
      {"gave/f", 0, 0},
      {"open", 0, 0777},
      {"open/f", 0, 0},
      {"tmp", 0, 01777},
      {"tmp/f", pw->pw_uid, 0},
  };
  const std::string kept_want =
      "bin/daemon\n" + std::string(setcap ? "bin/helper\n" : "") +
      "gave\ngave/f\nlib/conf.sh\nlib/made\nlog\nmade\nopen\nopen/f\nown\n"
      "run\nrun/pid\ntmp";
  for (const std::string swap : {"", "link", "directory"}) {
    SCOPED_TRACE(swap);
    const std::string top = file::TempDir();
    file::RemoveOnExit gone(top);
    ASSERT_EQ(
        QuietBash(
            "cd " + top +
            " && mkdir -p src/p-1/lib src/p-1/bin && echo 'echo pkg' "
            ">src/p-1/install.sh && echo c >src/p-1/lib/common.sh && "
            "echo c >src/p-1/lib/conf.sh && echo d >src/p-1/bin/daemon && "
            "echo h >src/p-1/bin/helper && chmod 755 src/p-1/bin/* && "
            "tar -czf pkg.tar.gz -C src p-1 && mkdir -m 700 tree priv && "
            "tar -xzf pkg.tar.gz -C tree --strip-components=1 && echo conf >node.conf "
            "&& mkdir -m 700 inst inst/own inst/gave inst/open inst/tmp && echo f >inst/own/f && "
            "echo g >inst/gave/f && echo o >inst/open/f && echo t >inst/tmp/f && "
            "echo l >inst/log "
            "&& echo x >$'inst/a b\\nc' && chown -R nobody: inst && "
            "mkdir victim && echo v >victim/f"),
        0);
    const std::string d = top + "/inst";
    ASSERT_EQ(QuietBash(TakeInstallDirCommand(d, top + "/tree", top + "/pkg.tar.gz",
                                              top + "/node.conf", top + "/priv")),
              0);
    ASSERT_EQ(QuietBash("cd " + d + " && " + install), 0);
    if (swap == "link") {
      ASSERT_EQ(QuietBash("cd " + top + " && mv inst inst.real && ln -s victim inst"), 0);
    } else if (swap == "directory") {
      ASSERT_EQ(QuietBash("cd " + top + " && mv inst inst.real && mv victim inst"), 0);
    }
    std::string kept;
    const int status = QuietBash(HandBackTakenCommand(d, "nobody", top + "/priv"), &kept);
    if (!swap.empty()) {
      EXPECT_NE(status, 0);
      EXPECT_EQ(kept, "");
      for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
        EXPECT_NE(st.st_uid, pw->pw_uid) << e.path();
      }
      continue;
    }
    ASSERT_EQ(status, 0);
    std::vector<std::string> lines = base::Split(base::TrimSpace(kept), "\n");
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(base::Join(lines, "\n"), kept_want);
    for (const auto& e : want) {
      const std::string path = d + "/" + e.path;
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << e.path;
      EXPECT_EQ(st.st_uid, e.uid) << e.path;
      if (e.mode != 0) {
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
      }
    }
    if (setcap) {
      EXPECT_GT(::lgetxattr((d + "/bin/helper").c_str(), "security.capability", nullptr, 0), 0);
    }
  }
}

// node.conf and the stored record are read only as regular files of bounded size: a pipe would
// hang the run, a device fill its memory.
TEST_F(VyxHAInstallTest, NodeConfAndRecordMustBeRegularFiles) {
  const std::string fifo = (root_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ErrorOf([&] { ParseHANodeConf(path); }), path + " is not a regular file");
    model_ = Model();
    auto opt = Opt();
    opt->ConfigPath = path;
    EXPECT_EQ(ErrorOf([&] { Make(opt); }), path + " is not a regular file");

    const std::string record = metadata::GetVyxHAMetaPath("c");
    std::filesystem::remove(record);
    std::filesystem::create_symlink(path, record);
    model_ = Model();
    auto un = NewUninstallerForModel(std::move(model_), cfg_.get());
    EXPECT_EQ(ErrorOf([&] { un->Run(ctx_); }), record + " is not a regular file");
    for (const auto& [host, e] : users_) EXPECT_TRUE(e->Commands().empty()) << host;
    std::filesystem::remove(record);
  }
}

// A model without a database instance has no primary: an error, not a null dereference.
TEST_F(VyxHAInstallTest, NoPrimaryIsAnError) {
  model_ = Model();
  auto opt = Opt();
  opt->PkgPath.clear();
  auto in = Make(opt);
  for (const auto& ln : in->Cinfo->LogicNodes()) ln->DBInst = nullptr;
  HAMetaData found;
  EXPECT_EQ(ErrorOf([&] { in->checkIsHAInstalled(ctx_, &found); }),
            "no primary instance in cluster");
  EXPECT_EQ(ErrorOf([&] { in->preparePackage(ctx_); }), "no primary instance in cluster");
}

TEST_F(VyxHAInstallTest, UninstallRemovesWhatRunsAndKeepsTheRecordOnFailure) {
  const std::string record_path = metadata::GetVyxHAMetaPath("c");
  auto write_record = [&] {
    HAMetaData{"/opt/ha/app", true, {"10.0.0.1", "10.0.0.2"}, "myha"}.Save(record_path);
  };
  auto setup = [&] {
    model_ = Model();
    // Host 1 runs the daemon under its unit, host 2 has only the directory, host 3 nothing.
    users_["10.0.0.1"]->On("if [ -d '/opt/ha/app' ]", Out("1"));
    users_["10.0.0.1"]->On("if [ -f '/usr/lib/systemd/system/myha.service' ]", Out("1"));
    users_["10.0.0.2"]->On("if [ -d '/opt/ha/app' ]", Out("1"));
    users_["10.0.0.3"]->On("if [ -d '/opt/ha/app' ]", Out("0"));
  };
  std::filesystem::create_directories(metadata::ClusterPath("c"));
  write_record();
  setup();
  auto un = NewUninstallerForModel(std::move(model_), cfg_.get());
  un->Run(ctx_);
  // systemd as root through the sudo login; the directory as its owner.
  EXPECT_EQ(sudos_["10.0.0.1"]->Commands(),
            (std::vector<std::string>{"systemctl stop 'myha'", "systemctl disable 'myha'",
                                      "rm -f '/usr/lib/systemd/system/myha.service'",
                                      "systemctl daemon-reload", "systemctl reset-failed"}));
  for (const auto& call : sudos_["10.0.0.1"]->Calls()) EXPECT_TRUE(call.Opt.RequireSudo);
  EXPECT_EQ(CommandsWith(*users_["10.0.0.1"], "rm -rf"),
            (std::vector<std::string>{"rm -rf '/opt/ha/app'"}));
  EXPECT_TRUE(sudos_["10.0.0.2"]->Commands().empty());
  EXPECT_EQ(CommandsWith(*users_["10.0.0.2"], "rm -rf").size(), 1u);
  EXPECT_TRUE(CommandsWith(*users_["10.0.0.3"], "rm -rf").empty());
  EXPECT_EQ(LinesWith(log_, "not installed vyxha").size(), 1u);
  EXPECT_FALSE(file::IsExist(record_path));

  // A stop that fails, or a node without a sudo login, fails that node; the record stays.
  for (const std::string how : {"stop fails", "no sudo login"}) {
    SCOPED_TRACE(how);
    write_record();
    setup();
    if (how == "stop fails") {
      sudos_["10.0.0.1"]->On("systemctl stop", Fail("Failed to stop myha.service"));
    } else {
      for (const auto& ln : model_->LogicNodes()) {
        if (ln->Host == "10.0.0.1") ln->ExecMixin->SudoExec = nullptr;
      }
      users_["10.0.0.1"]->SetSudo(false);
    }
    un = NewUninstallerForModel(std::move(model_), cfg_.get());
    const std::string err = ErrorOf([&] { un->Run(ctx_); });
    EXPECT_TRUE(err.starts_with("[10.0.0.1]: ")) << err;
    EXPECT_TRUE(file::IsExist(record_path));
    EXPECT_TRUE(CommandsWith(*users_["10.0.0.1"], "rm -rf").empty());
  }

  // Host 3 has no recorded directory but a daemon whose directory, read from its process
  // line, is not a clean absolute path other than /: the service goes, the directory stays.
  for (const std::string ps :
       {"77 //vyxha -c /x", "77 /opt/ha/../app/vyxha -c /x", "77 opt/vyxha -c /x"}) {
    SCOPED_TRACE(ps);
    write_record();
    setup();
    users_["10.0.0.3"]->On("ps -o pid,cmd", Out(ps));
    un = NewUninstallerForModel(std::move(model_), cfg_.get());
    const std::string err = ErrorOf([&] { un->Run(ctx_); });
    EXPECT_TRUE(err.starts_with("[10.0.0.3]: install directory ")) << err;
    EXPECT_TRUE(file::IsExist(record_path));
    EXPECT_TRUE(CommandsWith(*users_["10.0.0.3"], "rm -rf").empty());
    EXPECT_EQ(sudos_["10.0.0.3"]->Commands(),
              (std::vector<std::string>{"systemctl stop 'myha'", "systemctl disable 'myha'",
                                        "rm -f '/usr/lib/systemd/system/myha.service'",
                                        "systemctl daemon-reload", "systemctl reset-failed"}));
  }
  std::filesystem::remove(record_path);

  // Without a record: the service "vyxha" where a daemon runs, its directory quoted as read.
  setup();
  users_["10.0.0.2"]->On("ps -o pid,cmd", Out("77 /opt/$(touch${IFS}/tmp/p)/vyxha -c /x"));
  un = NewUninstallerForModel(std::move(model_), cfg_.get());
  un->Run(ctx_);
  EXPECT_EQ(sudos_["10.0.0.2"]->Commands(),
            (std::vector<std::string>{"systemctl stop 'vyxha'", "systemctl disable 'vyxha'",
                                      "rm -f '/usr/lib/systemd/system/vyxha.service'",
                                      "systemctl daemon-reload", "systemctl reset-failed"}));
  EXPECT_EQ(CommandsWith(*users_["10.0.0.2"], "rm -rf"),
            (std::vector<std::string>{"rm -rf '/opt/$(touch${IFS}/tmp/p)'"}));
  EXPECT_TRUE(sudos_["10.0.0.1"]->Commands().empty());
}

}  // namespace
}  // namespace zuvak::vyxha
