// The exporter installer on scripted executors: targets and defaults, the start commands, the
// unit placed as root's through the sudo login, what one host's failure leaves there, and the
// start through systemctl.
#include "addons/exporter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/file.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/local.h"
#include "support/error_text.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"
#include "unit/ops/ops_testing.h"

namespace zuvak::exporter {
namespace {

using cluster::testing::CommandsWith;
using cluster::testing::LinesWith;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Two hosts, the first with two instances (of two users).
constexpr const char* kTopo =
    "global:\n"
    "  cluster_name: exp\n"
    "  user: omm\n"
    "  group: dba\n"
    "  base_dir: /data/vyx\n"
    "  tmp_dir: /data/vyx/tmp\n"
    "  db_port: 26000\n"
    "  ssh_option:\n"
    "    user: root\n"
    "    password: secret\n"
    "db_servers:\n"
    "  - host: 10.0.0.1\n"
    "    role: primary\n"
    "  - host: 10.0.0.1\n"
    "    user: omm2\n"
    "    db_port: 26100\n"
    "    role: standby\n"
    "  - host: 10.0.0.2\n"
    "    role: standby\n";

struct Host {
  std::shared_ptr<FakeExecutor> user;  // the database user's login
  std::shared_ptr<FakeExecutor> sudo;  // the sudo login; null: none
};

class ExporterTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  void SetUp() override {
    LoggedClusterTest::SetUp();
    pkg_dir_ = root_ / "pkgs";
    std::filesystem::create_directories(pkg_dir_);
  }

  std::string Package(const std::string& name) {
    const std::string path = (pkg_dir_ / name).string();
    std::ofstream(path) << "archive " << name;
    return path;
  }

  // An installer on scripted executors; `setup` may change a host's logins before binding.
  std::unique_ptr<Installer> Make(std::shared_ptr<InstallOption> opt,
                                  const std::string& text = kTopo,
                                  const std::function<void(const std::string&, Host&)>& setup = {},
                                  bool no_base_dir = false) {
    cfg_ = std::make_unique<config::Config>(config::testing::Load(text));
    metadata::ClusterTmpPath(cfg_->Global->ClusterName);
    auto model = OfflineModel(cfg_.get());
    if (no_base_dir) model->Global->BaseDir.clear();
    hosts_.clear();
    for (const auto& ln : model->LogicNodes()) {
      if (!hosts_.contains(ln->Host)) {
        Host h{std::make_shared<FakeExecutor>(ln->Host, "omm"),
               std::make_shared<FakeExecutor>(ln->Host, "admin")};
        h.user->SetSudo(false);
        h.user->On("command -v unzip", {"/usr/bin/unzip", "", nullptr});
        if (setup) setup(ln->Host, h);
        hosts_[ln->Host] = h;
      }
      const Host& h = hosts_[ln->Host];
      ln->ExecMixin = clusterinfo::testing::FakeMixin(h.user, h.sudo, cfg_->Global->ClusterName);
      ln->BindExecToInstance();
    }
    return NewInstallerForModel(std::move(model), cfg_.get(), std::move(opt));
  }

  static std::shared_ptr<InstallOption> Opt(std::string pkg, int port) {
    auto o = std::make_shared<InstallOption>();
    o->PkgPath = std::move(pkg);
    o->Port = port;
    return o;
  }

  // Every command either login of `host` received, in order per login (database user first).
  std::vector<std::string> AllCommands(const std::string& host) {
    auto out = hosts_[host].user->Commands();
    if (hosts_[host].sudo) {
      for (const auto& c : hosts_[host].sudo->Commands()) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> Systemctl(const std::string& host) {
    std::vector<std::string> out;
    for (const auto& c : AllCommands(host)) {
      if (c.find("systemctl") != std::string::npos) out.push_back(c);
    }
    return out;
  }

  std::filesystem::path pkg_dir_;
  std::unique_ptr<config::Config> cfg_;
  std::map<std::string, Host> hosts_;
};

TEST(ExporterNames, ArchiveStemAndStartCommands) {
  const std::vector<std::pair<std::string, std::string>> stems = {
      {"/pkgs/node_exporter-1.4.0-rc.0.linux-amd64.tar.gz", "node_exporter-1.4.0-rc.0.linux-amd64"},
      {"node_exporter-latest.linux-amd64.tar.gz", "node_exporter-latest.linux-amd64"},
      {"/a.b/exporter.tgz", "exporter"},
      {"/pkgs/plain", "plain"},
      {"/pkgs/my.test.tar.gz", "my"},  // cut at the first ".t", as the layout fixes
  };
  for (const auto& [path, stem] : stems) EXPECT_EQ(ArchiveStem(path), stem) << path;

  Installer in;
  in.Opt = std::make_shared<InstallOption>();
  in.Opt->PkgPath = "/pkgs/node_exporter-1.4.0-rc.0.linux-amd64.tar.gz";
  in.Opt->InstallDir = "/opt/x";
  in.Opt->Port = 9100;
  EXPECT_EQ(in.StartCommand("node"),
            "/opt/x/node_exporter-1.4.0-rc.0.linux-amd64/node_exporter --web.listen-address=:9100");
  in.Opt->Port = 9090;
  EXPECT_EQ(in.StartCommand("db"),
            "/opt/x/vodav_exporter --config=/opt/x/vodav_exporter_default.yaml "
            "--web.listen-address=:9090");
  // systemd splits words at blanks and expands specifiers and variables: the paths stay whole.
  in.Opt->InstallDir = "/opt/my exp%i$HOME\\\"";
  EXPECT_EQ(in.StartCommand("db"),
            "\"/opt/my exp%%i$$HOME\\\\\\\"/vodav_exporter\" "
            "\"--config=/opt/my exp%%i$$HOME\\\\\\\"/vodav_exporter_default.yaml\" "
            "--web.listen-address=:9090");
}

TEST_F(ExporterTest, DefaultsTargetsAndPort) {
  // base_dir set, then not: the install directory follows it, else the user's home.
  EXPECT_EQ(Make(Opt("p", 9100))->Opt->InstallDir, "/data/vyx/exporter");
  EXPECT_EQ(Make(Opt("p", 9100), kTopo, {}, true)->Opt->InstallDir, "/home/omm/exporter");
  auto given = Opt("p", 9100);
  given->InstallDir = "/srv/exp";
  EXPECT_EQ(Make(given)->Opt->InstallDir, "/srv/exp");

  EXPECT_EQ(Make(Opt("p", 65535))->Opt->Port, 65535);
  EXPECT_EQ(Make(Opt("p", 1))->Opt->Port, 1);
  for (const int port : {65536, 0, -1}) {
    EXPECT_EQ(ErrorOf([&] { Make(Opt("p", port)); }),
              "the port " + std::to_string(port) + " is illegal");
  }
  // A line break would add lines to the unit.
  auto broken = Opt("p", 9100);
  broken->InstallDir = "/srv/exp\nExecStartPre=/bin/sh -c id";
  EXPECT_EQ(ErrorOf([&] { Make(broken); }),
            "the install directory \"/srv/exp\\nExecStartPre=/bin/sh -c id\" holds a control "
            "character");

  auto some = Opt("p", 9100);
  some->Hosts = {"10.0.0.2", "10.9.9.9", "10.9.9.8"};
  auto in = Make(some);
  ASSERT_EQ(in->DestInsts.size(), 1u);
  EXPECT_EQ(in->DestInsts[0]->DBServer->Host, "10.0.0.2");
  EXPECT_EQ(LinesWith(log_, "not found host:"),
            (std::vector<std::string>{"not found host: 10.9.9.9", "not found host: 10.9.9.8"}));
}

TEST_F(ExporterTest, DatabaseExporterInstallsAndStartsOncePerHost) {
  const std::string pkg = Package("vodav_exporter-latest-CentOS-x86_64.zip");
  auto in = Make(Opt(pkg, 9187));
  in->ExporterDeploy(ctx_, "db");

  // The unit as rendered, with the Part's keys only and the connection line.
  std::ifstream unit_file(in->Opt->ServiceFile);
  std::stringstream unit;
  unit << unit_file.rdbuf();
  const std::string want_unit =
      "[Unit]\nDescription=db exporter service\n\n[Service]\nUser=omm\nGroup=dba\n"
      "Environment=DATA_SOURCE_NAME=\"host=/data/vyx/tmp port=26000 user=omm dbname=postgres\"\n"
      "ExecStart=/data/vyx/exporter/vodav_exporter "
      "--config=/data/vyx/exporter/vodav_exporter_default.yaml --web.listen-address=:9187\n"
      "KillMode=process\n\n[Install]\nWantedBy=multi-user.target\n";
  EXPECT_EQ(unit.str(), want_unit);

  for (const std::string host : {"10.0.0.1", "10.0.0.2"}) {
    SCOPED_TRACE(host);
    const Host& h = hosts_[host];
    // The package goes up as the database user, the unit only through the sudo login.
    const auto up = h.user->Uploads();
    ASSERT_EQ(up.size(), 1u);  // once, though 10.0.0.1 holds two instances
    EXPECT_EQ(up[0].To, "/data/vyx/exporter/vodav_exporter-latest-CentOS-x86_64.zip");
    const auto staged = h.sudo->Uploads();
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].To, "/tmp/tmp.fake/db_exporter.service");
    EXPECT_EQ(staged[0].Content, want_unit);
    const auto installs = CommandsWith(*h.sudo, "install -o root");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0],
              "install -o root -g root -m 0644 '/tmp/tmp.fake/db_exporter.service' "
              "'/usr/lib/systemd/system/db_exporter.service'");
    // As the database user of the host's last instance (omm2 on 10.0.0.1).
    const auto unzip = CommandsWith(*h.user, "unzip -j");
    ASSERT_EQ(unzip.size(), 1u);
    EXPECT_NE(unzip[0].find("unzip -j '/data/vyx/exporter/vodav_exporter-latest-CentOS-x86_64.zip'"
                            "  -d '/data/vyx/exporter'"),
              std::string::npos);
    EXPECT_EQ(Systemctl(host),
              (std::vector<std::string>{"systemctl daemon-reload", "systemctl start db_exporter",
                                        "systemctl status db_exporter"}));
    for (const auto& call : h.sudo->Calls()) {
      if (call.Cmd.starts_with("systemctl") || call.Cmd.starts_with("install")) {
        EXPECT_TRUE(call.Opt.RequireSudo) << call.Cmd;
      }
    }
  }
}

TEST_F(ExporterTest, SkipStartRunsNoSystemctl) {
  auto opt = Opt(Package("node_exporter-1.4.0-rc.0.linux-amd64.tar.gz"), 9100);
  opt->SkipStart = true;
  auto in = Make(opt);
  in->ExporterDeploy(ctx_, "node");
  for (const std::string host : {"10.0.0.1", "10.0.0.2"}) {
    EXPECT_EQ(CommandsWith(*hosts_[host].sudo, "install -o root").size(), 1u);
    EXPECT_EQ(CommandsWith(*hosts_[host].user, "tar -x").size(), 1u);
    EXPECT_TRUE(Systemctl(host).empty()) << host;
  }
  EXPECT_EQ(LinesWith(log_, "--web.listen-address=\"").size(), 2u);
}

TEST_F(ExporterTest, OneHostsFailureLeavesTheOthersServed) {
  struct Case {
    std::string name, kind, pkg;
    std::function<void(Host&)> breakit;
    std::string error;  // of the broken host, after "[10.0.0.2]: "
    bool touched;       // anything uploaded or installed there before the failure
  };
  const std::vector<Case> cases = {
      {"no unzip", "db", "vodav_exporter-latest-CentOS-x86_64.zip",
       [](Host& h) {
         h.user->On("command -v unzip", {"", "", nullptr});
       },
       "command 'unzip' not found ", false},
      {"untar fails", "node", "node_exporter-1.4.0.linux-amd64.tar.gz",
       [](Host& h) {
         h.user->On("tar -x",
                    {"", "Cannot open: File exists", std::make_exception_ptr(base::ExitError(2))});
       },
       "", true},
      // The mend: a database user without sudo and no sudo login can never place the unit.
      {"no sudo login", "node", "node_exporter-1.4.0.linux-amd64.tar.gz",
       [](Host& h) { h.sudo = nullptr; }, "[ZUVAK-4049] no sudo executor provided", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Make(Opt(Package(c.pkg), 9100), kTopo, [&](const std::string& host, Host& h) {
      if (host == "10.0.0.2") c.breakit(h);
    });
    const std::string err = ErrorOf([&] { in->ExporterDeploy(ctx_, c.kind); });
    EXPECT_TRUE(err.starts_with("[10.0.0.2]: " + c.error)) << err;
    EXPECT_EQ(err.find("10.0.0.1"), std::string::npos) << err;
    EXPECT_EQ(Systemctl("10.0.0.1").size(), 3u);

    Host& broken = hosts_["10.0.0.2"];
    EXPECT_TRUE(Systemctl("10.0.0.2").empty());
    EXPECT_EQ(broken.user->Uploads().size(), c.touched ? 1u : 0u);
    if (broken.sudo) {
      const std::string unit = "'/usr/lib/systemd/system/" +
                               std::string(c.kind == "db" ? "db" : "node") + "_exporter.service'";
      // Placed, then removed by the rollback, with sudo.
      EXPECT_EQ(CommandsWith(*broken.sudo, "install -o root").size(), c.touched ? 1u : 0u);
      EXPECT_EQ(CommandsWith(*broken.sudo, "rm -f " + unit).size(), c.touched ? 1u : 0u);
    }
    if (c.touched) {
      // The uploaded package is removed again.
      EXPECT_EQ(CommandsWith(*broken.user,
                             "rm -f '/data/vyx/exporter/node_exporter-1.4.0.linux-amd64.tar.gz'")
                    .size(),
                1u);
      EXPECT_EQ(LinesWith(log_, "host[10.0.0.2] deploy node_exporter failed").size(), 1u);
    }
  }
}

// Runs for real, in bash on this machine, every command on `dir`; the rest stays scripted.
class ShellOn : public FakeExecutor {
 public:
  ShellOn(std::string host, std::string user, std::string dir)
      : FakeExecutor(std::move(host), std::move(user)),
        dir_(std::move(dir)),
        local_(executor::NewLocal("127.0.0.1")) {}

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    auto out = FakeExecutor::DoExecCommand(ctx, cmd, opts);
    if (!base::Contains(cmd, dir_)) return out;
    return local_->ExecCommand(ctx, cmd, opts);
  }

 private:
  std::string dir_;
  std::shared_ptr<executor::Executor> local_;
};

// What a directory holds: each path under it with its content ("/" for a directory).
std::map<std::string, std::string> Tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "/" : file::ReadContent(e.path().string());
  }
  return out;
}

// An install killed with what it replaced set aside (during the moves, during the unpack, after
// it) stops every later install before it changes anything there, and the refusal names the
// command that puts the earlier exporter back: run, it gives back the earlier files and clears
// the way for the next install.
TEST_F(ExporterTest, LeftoverOfAKilledInstallNamesTheWayBack) {
  const std::filesystem::path dir = root_ / "exp dir";
  const std::string keep = (dir / ".exporter-replaced").string();
  const std::map<std::string, std::string> earlier = {
      {"vodav_exporter", "old program"}, {"vodav_exporter_default.yaml", "old config"}};
  struct Case {
    const char* name;
    std::vector<std::string> moved;          // into old/
    std::map<std::string, std::string> now;  // in the directory besides
    bool greeting = false;                   // the user's shell prints a line first
  } cases[] = {
      {"killed while moving", {"vodav_exporter"}, {{"vodav_exporter_default.yaml", "old config"}}},
      {"killed while unpacking",
       {"vodav_exporter", "vodav_exporter_default.yaml"},
       {{"vodav_exporter", "new pro"}}},
      {"killed after unpacking",
       {"vodav_exporter", "vodav_exporter_default.yaml"},
       {{"vodav_exporter", "new program"}, {"vodav_exporter_default.yaml", "new config"}}},
      {"killed after unpacking, a shell that greets",
       {"vodav_exporter", "vodav_exporter_default.yaml"},
       {{"vodav_exporter", "new program"}, {"vodav_exporter_default.yaml", "new config"}},
       true},
  };
  const std::string greet = (root_ / "greet.sh").string();
  std::ofstream(greet) << "echo 'Last login: today'\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As a login profile would: the user's commands print a line before their own output.
    if (c.greeting) {
      ::setenv("BASH_ENV", greet.c_str(), 1);
    } else {
      ::unsetenv("BASH_ENV");
    }
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(keep + "/old");
    std::ofstream(keep + "/names") << "vodav_exporter\nvodav_exporter_default.yaml\n";
    for (const auto& name : c.moved) std::ofstream(keep + "/old/" + name) << earlier.at(name);
    for (const auto& [name, content] : c.now) std::ofstream(dir / name) << content;
    const auto left = Tree(dir);

    auto opt = Opt(Package("vodav_exporter-latest-CentOS-x86_64.zip"), 9187);
    opt->InstallDir = dir.string();
    opt->Hosts = {"10.0.0.2"};
    auto in = Make(opt, kTopo, [&](const std::string& host, Host& h) {
      h.user = std::make_shared<ShellOn>(host, "omm", dir.string());
      h.user->SetSudo(false);
      h.user->On("command -v unzip", {"/usr/bin/unzip", "", nullptr});
    });
    const std::string err = ErrorOf([&] { in->ExporterDeploy(ctx_, "db"); });
    const std::string head = "[10.0.0.2]: " + keep +
                             " is left from an install that did not finish and holds in " + keep +
                             "/old what that install replaced in " + dir.string() +
                             "\nto put the earlier exporter back, run as omm on 10.0.0.2:\n    ";
    ASSERT_TRUE(err.starts_with(head)) << err;
    EXPECT_TRUE(err.ends_with("\nto keep what " + dir.string() + " holds now, remove " + keep +
                              "; then install again"))
        << err;
    EXPECT_EQ(Tree(dir), left) << "nothing changed";
    EXPECT_TRUE(CommandsWith(*hosts_["10.0.0.2"].user, "unzip -j").empty());

    const std::string restore = err.substr(head.size(), err.find('\n', head.size()) - head.size());
    ASSERT_EQ(std::system(("bash -c " + util::ShellQuote(restore)).c_str()), 0) << restore;
    EXPECT_EQ(Tree(dir), (std::map<std::string, std::string>(earlier))) << restore;
  }
  ::unsetenv("BASH_ENV");
}

TEST_F(ExporterTest, UnknownKindFailsEveryHost) {
  auto in = Make(Opt(Package("x.tar.gz"), 9100));
  EXPECT_EQ(ErrorOf([&] { in->ExporterDeploy(ctx_, "gpu"); }),
            "[10.0.0.1]: kind gpu not exist\n[10.0.0.2]: kind gpu not exist");
}

}  // namespace
}  // namespace zuvak::exporter
