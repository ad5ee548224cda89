// The cluster-manager add-on over scripted executors: option items, the refusals before any host
// changes, the package's vendor and version, what one node's setup writes into the two
// configuration files, and what the removal sends to a CM-only host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "addons/cm_install.h"
#include "addons/cm_uninstall.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/logger.h"
#include "support/error_text.h"
#include "support/fake_executor.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::cm {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Database servers on three hosts, no cluster manager; a stored gateway setting.
constexpr const char* kThree = R"(global:
  cluster_name: c
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  cm_option:
    cm_server_conf:
      third_party_gateway_ip: 10.0.0.254
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.3
    role: standby
)";

constexpr const char* kTwo = R"(global:
  cluster_name: c
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
)";

constexpr const char* kOne = R"(global:
  cluster_name: c
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
)";

// Database servers on two hosts, CM servers on three: 10.0.0.3 is CM-only.
constexpr const char* kCMOnly = R"(global:
  cluster_name: c
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  enable_cm: true
  cm_option:
    dir: /data/vyx/cm
    cm_server_conf:
      third_party_gateway_ip: 10.0.0.254
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
cm_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
  - host: 10.0.0.3
)";

class CMTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  // A model of `topology` whose nodes run on fresh scripted executors, one pair per host.
  std::unique_ptr<clusterinfo::ClusterInfo> Build(const char* topology) {
    cfg_ = std::make_shared<config::Config>(config::testing::Load(topology));
    auto model = OfflineModel(cfg_.get());
    clusterinfo::testing::BindScripted(*model, "vyx:x:1000:1000::/home/vyx:/bin/bash", users_,
                                       sudos_);
    return model;
  }
  // Stores the built topology and its version record.
  void StoreVersion(const std::string& vendor, const std::string& version) {
    std::filesystem::create_directories(metadata::ClusterPath("c"));
    metadata::SaveConfig(cfg_.get());
    dbversion::VersionCfg v;
    v.Vendor = vendor;
    v.Version = version;
    metadata::SaveVersion("c", v);
  }
  std::string ReadStored() const {
    std::ifstream in(metadata::ClusterPath("c", {"topology.yml"}));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<std::string> Matching(const FakeExecutor& e, const std::string& fragment) {
    std::vector<std::string> out;
    for (const auto& c : e.Commands()) {
      if (base::Contains(c, fragment)) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<config::Config> cfg_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> users_, sudos_;
};

TEST_F(CMTest, OptionItems) {
  struct Case {
    std::vector<std::string> server, agent;
    std::string vip;
    KVMap want_server, want_agent;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"a=b=c", "a=", "k=v"}, {"x=1", "x=2"}, "", {{"a", ""}, {"k", "v"}}, {{"x", "2"}}, ""},
      {{"a=b=c"}, {}, "", {{"a", "b=c"}}, {}, ""},
      {{"a"}, {}, "", {}, {}, "invalid config value: a"},
      {{}, {"ok=1", " b"}, "", {}, {}, "invalid config value:  b"},
      {{}, {}, "10.0.0.300", {}, {}, "not a valid IPv4 address: 10.0.0.300"},
      {{}, {}, "10.0.0.100", {}, {}, ""},
      // Each item is one line of a CM file.
      {{"a=1\nenable_x=on"},
       {},
       "",
       {},
       {},
       "invalid config value \"a=1\\nenable_x=on\": control characters are not allowed"},
      {{},
       {"b=2\r"},
       "",
       {},
       {},
       "invalid config value \"b=2\\r\": control characters are not allowed"},
  };
  for (const auto& c : cases) {
    InstallOption opt;
    opt.CmsConfSlice = c.server;
    opt.CmaConfSlice = c.agent;
    opt.CMVip = c.vip;
    const std::string err = ErrorOf([&] { opt.Validate(); });
    EXPECT_EQ(err, c.err);
    if (!c.err.empty()) continue;
    EXPECT_EQ(opt.cmsConf, c.want_server);
    EXPECT_EQ(opt.cmaConf, c.want_agent);
  }
}

// Refusals that come before any host changes: the version and node count, the single database
// server, a cluster that already has the component.
TEST_F(CMTest, RefusedBeforeAnyHostChanges) {
  struct Case {
    const char* name;
    const char* topology;
    const char* version;
    std::vector<std::string> server_conf;
    std::string want;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"2.1.1", kThree, "2.1.1", {}, "db version is lower than 3.0.0, not support cm"},
      {"3.0.6 two nodes",
       kTwo,
       "3.0.6",
       {"third_party_gateway_ip=10.0.0.254"},
       "install cm required at least 3 instances for vyxdb 3.0.6"},
      {"one server", kOne, "5.0.6", {}, "4039"},
      {"two nodes without a gateway under -y", kTwo, "5.0.6", {}, "4043"},
      {"already installed", kCMOnly, "5.0.6", {}, "cm component already installed"},
      // Passes the version check; the scripted hosts then answer no state.
      {"3.1.0 two nodes",
       kTwo,
       "3.1.0",
       {"third_party_gateway_ip=10.0.0.254"},
       "cannot determine db status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Build(c.topology);
    StoreVersion("VyxDB", c.version);
    InstallOption opt;
    opt.AssumeYes = true;
    opt.CmsConfSlice = c.server_conf;
    auto installer = NewInstaller(opt, model.get());
    const std::string stored = ReadStored();
    const std::string err = ErrorOf([&] { installer->Install(ctx_); });
    EXPECT_TRUE(base::Contains(err, c.want)) << err;
    for (const auto& [host, e] : users_) {
      EXPECT_TRUE(Matching(*e, "cm_ctl").empty()) << host;
      EXPECT_TRUE(Matching(*e, "mkdir").empty()) << host;
    }
    EXPECT_EQ(ReadStored(), stored);
  }
}

// Only a cluster whose servers all run normally, or all stopped, and whose CM port is free on
// every host takes the component: the others reach the package search (no package here).
TEST_F(CMTest, ClusterStateAndPortChecks) {
  struct Case {
    std::vector<std::string> states;  // db_state of 10.0.0.1 (primary), .2 and .3 (standbys)
    bool busy;                        // the CM port of 10.0.0.2
    std::string want;                 // a part of the error
  };
  const std::string next = "not found cm package in /data/vyx/tool";
  const std::vector<Case> cases = {
      {{"Normal", "Normal", "Normal"}, false, next},
      {{"Stopped", "Stopped", "Stopped"}, false, next},
      {{"Normal", "Stopped", "Normal"},
       false,
       "can't install cm component during cluster state is Degraded, expect Normal or Stopped"},
      {{"Normal", "Normal", "Normal"}, true, "port 15300 already in use on host 10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto model = Build(kThree);
    StoreVersion("VyxDB", "5.0.6");
    for (size_t i = 0; i < 3; ++i) {
      const std::string host = "10.0.0." + std::to_string(i + 1);
      const std::string role = i == 0 ? "Primary" : "Standby";
      const bool busy = c.busy && host == "10.0.0.2";
      for (auto* execs : {&users_, &sudos_}) {
        auto& e = *execs->at(host);
        e.On("postmaster.pid", Out("27000"));
        e.On("status >/dev/null", Out(c.states[i] == "Stopped" ? "3" : "0"));
        e.On(" query", Out(" HA state:\n\tlocal_role : " + role + "\n\tdb_state : " + c.states[i] +
                           "\n\tdetail_information : \n"));
        e.On("isPortAvailable",
             Out(busy ? "Port 15300 is already in use (ss)." : "Port 15300 is available (ss)."));
      }
    }
    InstallOption opt;
    opt.AssumeYes = true;
    opt.CMServerPort = 15300;
    auto installer = NewInstaller(opt, model.get());
    const std::string err = ErrorOf([&] { installer->Install(ctx_); });
    EXPECT_TRUE(base::Contains(err, c.want)) << err;
    if (c.want != next) {
      EXPECT_FALSE(base::Contains(err, next)) << err;
    }
  }
}

TEST_F(CMTest, PackageVendorAndVersion) {
  struct Case {
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"(VyxDB 5.0.6", ""},
      {"VyxDB 5.0.6", ""},
      {"(openVodav 5.0.6",
       "vendor or version mismatch with current cluster: 'openVodav-5.0.6' vs "
       "'VyxDB-5.0.6'"},
      {"(VyxDB 5.0.7",
       "vendor or version mismatch with current cluster: 'VyxDB-5.0.7' vs "
       "'VyxDB-5.0.6'"},
      {"(unknown", "invalid cm package version output: (unknown"},
      {"", "invalid cm package version output: "},
  };
  auto model = Build(kThree);
  StoreVersion("VyxDB", "5.0.6");
  auto installer = NewInstaller({}, model.get());
  for (const auto& c : cases) {
    std::string ran;
    const std::string err = ErrorOf([&] {
      installer->compareVendorAndVersion(ctx_, [&](const std::string& cmd) {
        ran = cmd;
        return c.out;
      });
    });
    EXPECT_EQ(err, c.err) << c.out;
    EXPECT_EQ(ran, "cm_ctl --version | awk '{print $2,$4}'");
  }
}

// The CM directory, removed again by uninstall-cm, stays clear of the cluster's directories;
// the refusal comes before any host is asked.
TEST_F(CMTest, CMDirClearOfClusterDirs) {
  struct Case {
    std::string dir, err;
  };
  const std::vector<Case> cases = {
      {"/", "cm directory \"/\" overlaps the cluster's directory \"/data/vyx/app\""},
      {"/data/vyx/data",
       "cm directory \"/data/vyx/data\" overlaps the cluster's directory "
       "\"/data/vyx/data\""},
      {"/data/vyx/app/cm",
       "cm directory \"/data/vyx/app/cm\" overlaps the cluster's directory "
       "\"/data/vyx/app\""},
      {"/data/vyx/",
       "cm directory \"/data/vyx\" overlaps the cluster's directory \"/data/vyx/app\""},
      {"cm", "cm directory \"cm\" must be an absolute path"},
      {"/data/vyx/cm2", ""},
      {"/srv/cm", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto model = Build(kThree);
    StoreVersion("VyxDB", "5.0.6");
    InstallOption opt;
    opt.AssumeYes = true;
    opt.CMDir = c.dir;
    auto installer = NewInstaller(opt, model.get());
    EXPECT_EQ(ErrorOf([&] { installer->genNewCinfo(ctx_); }), c.err);
    for (const auto& [host, e] : users_) EXPECT_TRUE(e->Commands().empty()) << host;
  }
}

// The package from the hosts' tool directories: exactly one on each host, unpacked at the depth
// where its cm_ctl lies; a missing option file is refused before any host is asked.
TEST_F(CMTest, PackageFromToolDirsOrOption) {
  struct Case {
    const char* name;
    std::string listing;  // of host 10.0.0.2's tool directory
    std::string prefix;   // in front of /bin/cm_ctl in its archive
    std::string err;      // a part of the error
    int depth;
  };
  const std::string one = "/data/vyx/tool/x-64bit-cm.tar.gz";
  const std::vector<Case> cases = {
      {"none", "", "", "not found cm package in /data/vyx/tool", 0},
      {"two", one + "\n/data/vyx/tool/y-64bit-cm.tar.gz", "",
       "found multiple cm packages in /data/vyx/tool:\n" + one +
           "\n/data/vyx/tool/y-64bit-cm.tar.gz\nplease specify with '-p' parameter",
       0},
      {"./bin/cm_ctl", one, ".", "", 1},
      {"bin/cm_ctl", one, "", "", 0},
      {"pkg/bin/cm_ctl", one, "pkg", "", 1},
      {"./pkg/bin/cm_ctl", one, "./pkg", "", 1},
  };
  const std::string ls = "/*-64bit-cm.tar.gz 2>/dev/null|| true";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Build(kThree);
    StoreVersion("VyxDB", "5.0.6");
    for (auto* execs : {&users_, &sudos_}) {
      for (const auto& [host, e] : *execs) {
        e->On(ls, Out(host == "10.0.0.2" ? c.listing : one));
        e->On("| grep bin/cm_ctl", Out(host == "10.0.0.2" ? c.prefix : ""));
        e->On("cm_ctl --version", Out("(VyxDB 5.0.6"));
      }
    }
    auto installer = NewInstaller({}, model.get());
    const std::string err = ErrorOf([&] { installer->checkCMPackage(ctx_); });
    if (!c.err.empty()) {
      EXPECT_TRUE(base::Contains(err, c.err)) << err;
      EXPECT_TRUE(base::Contains(err, "10.0.0.2")) << err;
      continue;
    }
    ASSERT_EQ(err, "");
    const auto pkg = installer->PkgFor("10.0.0.2");
    ASSERT_TRUE(pkg);
    EXPECT_EQ(pkg->Path, one);
    EXPECT_EQ(pkg->Depth, c.depth);
  }

  auto model = Build(kThree);
  StoreVersion("VyxDB", "5.0.6");
  InstallOption opt;
  opt.CMPackage = (root_ / "missing.tar.gz").string();
  auto installer = NewInstaller(opt, model.get());
  EXPECT_EQ(ErrorOf([&] { installer->checkCMPackage(ctx_); }),
            "[ZUVAK-50205] file '" + opt.CMPackage + "' not exist");
  for (const auto& [host, e] : users_) EXPECT_TRUE(e->Commands().empty()) << host;
}

// The server file gets the stored gateway and the -s items, the agent file the -a items and the
// VIP: what the saved topology will claim.
TEST_F(CMTest, NodeSetupWritesEveryOptionSetting) {
  auto model = Build(kThree);
  StoreVersion("VyxDB", "5.0.6");
  InstallOption opt;
  opt.AssumeYes = true;
  opt.CmsConfSlice = {"cms_extra=7"};
  opt.CmaConfSlice = {"cma_extra=8"};
  opt.CMVip = "10.0.0.100";
  opt.CMServerPort = 15300;
  auto installer = NewInstaller(opt, model.get());
  installer->genNewCinfo(ctx_);
  auto ln = installer->NewCinfo()->GetLN("10.0.0.2", "vyx");
  ASSERT_TRUE(ln);
  const std::string missing = ErrorOf([&] { installer->installToLn(ctx_, *ln); });
  EXPECT_TRUE(base::Contains(missing, "unexpected: not stored cm pkg info for logic node"))
      << missing;

  installer->storePkg("10.0.0.2", {"/data/vyx/tool/x-64bit-cm.tar.gz", 1});
  installer->installToLn(ctx_, *ln);
  const auto& user = *users_.at("10.0.0.2");
  auto set_in = [&](const std::string& file, const std::string& key) {
    for (const auto& c : Matching(user, "'" + key + "'")) {
      if (base::Contains(c, file)) return true;
    }
    return false;
  };
  const std::string server = "cm_server/cm_server.conf";
  const std::string agent = "cm_agent/cm_agent.conf";
  EXPECT_TRUE(set_in(server, "third_party_gateway_ip"));
  EXPECT_TRUE(set_in(server, "cms_extra"));
  EXPECT_TRUE(set_in(agent, "cma_extra"));
  EXPECT_TRUE(set_in(agent, "db_service_vip"));
  EXPECT_FALSE(set_in(agent, "cms_extra"));
  EXPECT_FALSE(set_in(server, "cma_extra"));
  EXPECT_FALSE(Matching(user, "x-64bit-cm.tar.gz").empty());
  EXPECT_FALSE(Matching(*sudos_.at("10.0.0.2"), "/etc/cron.allow").empty());
}

// A node whose setup fails undoes its chain and cancels the run for the others; a failing undo
// is logged and the node still ends with the setup's error.
TEST_F(CMTest, FailedNodeSetupRollsBackAndCancels) {
  for (const bool undo_fails : {false, true}) {
    SCOPED_TRACE(undo_fails ? "undo fails" : "undo works");
    std::ofstream(log_, std::ios::trunc).close();
    auto model = Build(kThree);
    StoreVersion("VyxDB", "5.0.6");
    InstallOption opt;
    opt.AssumeYes = true;
    auto installer = NewInstaller(opt, model.get());
    installer->genNewCinfo(ctx_);
    auto ln = installer->NewCinfo()->GetLN("10.0.0.3", "vyx");
    installer->storePkg("10.0.0.3", {"/data/vyx/tool/x-64bit-cm.tar.gz", 0});
    auto& user = *users_.at("10.0.0.3");
    user.On("cm_agent.conf.sample",
            {"", "no such file", std::make_exception_ptr(base::ExitError(1))});
    const std::string marker = "rm -f '/data/vyx/app/bin/cluster_manual_start'";
    if (undo_fails) {
      user.On(marker, {"", "read-only file system", std::make_exception_ptr(base::ExitError(1))});
    }
    const std::string err = ErrorOf([&] { installer->installToLn(ctx_, *ln); });
    EXPECT_TRUE(base::Contains(err, "no such file")) << err;
    EXPECT_EQ(base::Contains(Log(), "rollback successfully"), !undo_fails) << Log();
    EXPECT_EQ(base::Contains(Log(), "rollback error: "), undo_fails) << Log();
    // The touched marker is removed again.
    EXPECT_FALSE(Matching(user, marker).empty()) << base::Join(user.Commands(), "\n");
  }
}

// Fails the first command holding `fragment` once every executor of `others` has run a command
// holding `done`, so that the failure comes after those nodes finished.
class LateFailure : public FakeExecutor {
 public:
  LateFailure(std::string host, std::string user, std::string fragment, std::string done,
              std::vector<std::shared_ptr<FakeExecutor>> others)
      : FakeExecutor(std::move(host), std::move(user)),
        fragment_(std::move(fragment)),
        done_(std::move(done)),
        others_(std::move(others)) {}

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    if (!base::Contains(cmd, fragment_)) return FakeExecutor::DoExecCommand(ctx, cmd, opts);
    for (int i = 0; i < 3000 && !AllDone(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw base::Error("late failure");
  }

 private:
  bool AllDone() const {
    for (const auto& e : others_) {
      bool seen = false;
      for (const auto& c : e->Commands()) seen = seen || base::Contains(c, done_);
      if (!seen) return false;
    }
    return true;
  }
  std::string fragment_, done_;
  std::vector<std::shared_ptr<FakeExecutor>> others_;
};

// One node fails after the others finished: they are undone as well (marker, directories,
// static configuration, monitor, cron line and cron.allow entry), unless rollback is skipped.
TEST_F(CMTest, FailedSetupUndoesTheFinishedNodes) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "rollback skipped" : "rollback");
    auto model = Build(kThree);
    StoreVersion("VyxDB", "5.0.6");
    auto late = std::make_shared<LateFailure>(
        "10.0.0.3", "vyx", "cm_agent.conf.sample", "crontab - <",
        std::vector<std::shared_ptr<FakeExecutor>>{users_.at("10.0.0.1"), users_.at("10.0.0.2")});
    late->On("getent passwd", Out("vyx:x:1000:1000::/home/vyx:/bin/bash"));
    model->GetLN("10.0.0.3", "vyx")->ExecMixin->DBUserExec = late;
    users_["10.0.0.3"] = late;
    InstallOption opt;
    opt.AssumeYes = true;
    opt.SkipRollback = skip;
    auto installer = NewInstaller(opt, model.get());
    installer->genNewCinfo(ctx_);
    for (const auto& host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      installer->storePkg(host, {"/data/vyx/tool/x-64bit-cm.tar.gz", 0});
    }
    const std::string err = ErrorOf([&] { installer->setupNodes(ctx_); });
    EXPECT_TRUE(base::Contains(err, "[10.0.0.3]")) << err;
    EXPECT_TRUE(base::Contains(err, "late failure")) << err;
    for (const auto& host : {"10.0.0.1", "10.0.0.2"}) {
      SCOPED_TRACE(host);
      const auto& user = *users_.at(host);
      ASSERT_FALSE(Matching(user, "crontab - <").empty());
      for (const std::string undo : {"rm -f '/data/vyx/app/bin/cluster_manual_start'",
                                     "rm -f '/data/vyx/app/bin/cluster_static_config'",
                                     "grep -vxF -- ", "pkill -u \"$(id -u)\" -x om_monitor"}) {
        EXPECT_EQ(Matching(user, undo).empty(), skip) << undo << "\n"
                                                      << base::Join(user.Commands(), "\n");
      }
      EXPECT_EQ(Matching(*sudos_.at(host), "/etc/cron.allow").size(), skip ? 1u : 2u);
    }
  }
}

// A failed save of the new topology is logged, the start still runs, and the run fails; with a
// working save the stored topology holds the CM servers, also when the start is skipped.
TEST_F(CMTest, FailedSaveFailsTheInstall) {
  for (const auto& [fail, skip_start] : {std::pair{false, false}, {true, false}, {false, true}}) {
    SCOPED_TRACE(fail ? "save fails" : skip_start ? "start skipped" : "save works");
    std::ofstream(log_, std::ios::trunc).close();
    auto model = Build(kThree);
    StoreVersion("VyxDB", "5.0.6");
    InstallOption opt;
    opt.AssumeYes = true;
    opt.CMServerPort = 15300;
    opt.SkipStart = skip_start;
    auto installer = NewInstaller(opt, model.get());
    installer->genNewCinfo(ctx_);
    if (fail) {
      const std::filesystem::path dir = metadata::ClusterPath("c");
      std::filesystem::remove_all(dir);
      std::ofstream(dir.string()) << "not a directory";
    }
    const std::string err = ErrorOf([&] { installer->finish(ctx_); });
    const std::string log = Log();
    EXPECT_EQ(err.empty(), !fail) << err;
    EXPECT_EQ(base::Contains(log, "save config failed: "), fail) << log;
    EXPECT_EQ(Matching(*users_.at("10.0.0.1"), "cm_ctl start").empty(), skip_start);
    if (!fail) {
      const auto stored = metadata::GetClusterConfig("c");
      EXPECT_TRUE(stored.Global->EnableCM);
      EXPECT_EQ(stored.CMServers.size(), 3u);
    }
    std::filesystem::remove_all(metadata::ClusterPath("c"));
  }
}

TEST_F(CMTest, UninstallRefusedWithoutCM) {
  auto model = Build(kThree);
  const std::string err = ErrorOf([&] { NewUninstaller(model.get())->Uninstall(ctx_); });
  EXPECT_EQ(err, "The CM component is not installed on cluster \"c\"");
}

// The CM-only host loses its directories but keeps what is not the cluster's: its base directory
// goes only when empty, through the sudo login, never by rm -rf. A failing save fails the run.
TEST_F(CMTest, UninstallCMOnlyHostAndSave) {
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
    auto model = Build(kCMOnly);
    const std::string err = ErrorOf([&] { NewUninstaller(model.get())->Uninstall(ctx_); });
    const std::string log = Log();
    EXPECT_EQ(err.empty(), !fail) << err;
    EXPECT_EQ(base::Contains(log, "uninstall succeeded"), !fail) << log;
    EXPECT_TRUE(
        base::Contains(log, "No db instance exist after uninstalling cm on host vyx@10.0.0.3"))
        << log;

    const auto& user3 = *users_.at("10.0.0.3");
    const std::string sent = base::Join(user3.Commands(), "\n");
    EXPECT_TRUE(
        base::Contains(sent,
                       "rm -rf '/data/vyx/app/bin'/om_monitor* '/data/vyx/app/bin'/cm_agent* "
                       "'/data/vyx/app/bin'/cm_server* '/data/vyx/app/bin'/cm_ctl* "
                       "'/data/vyx/app/bin'/cm_persist* '/data/vyx/app/bin'/*manual*start* "
                       "'/data/vyx/app/bin'/promote_mode_cms"))
        << sent;
    EXPECT_TRUE(base::Contains(sent, "'/data/vyx/app' '/data/vyx/tool' '/data/vyx/data'")) << sent;
    EXPECT_FALSE(base::Contains(sent, "cluster_static_config")) << sent;
    const std::string sudo3 = base::Join(sudos_.at("10.0.0.3")->Commands(), "\n");
    EXPECT_TRUE(
        base::Contains(sudo3, "if [ -d '/data/vyx' ] && [ 0 == $(ls -A '/data/vyx'|wc -w) ]"))
        << sudo3;
    EXPECT_FALSE(base::Contains(sudo3, "rm -rf '/data/vyx' ||")) << sudo3;
    EXPECT_FALSE(base::Contains(sudo3, "userdel")) << sudo3;
    // The database hosts get a static configuration and keep their directories.
    const std::string sent1 = base::Join(users_.at("10.0.0.1")->Commands(), "\n");
    EXPECT_FALSE(base::Contains(sent1, "'/data/vyx/data'")) << sent1;
    EXPECT_FALSE(model->Global->EnableCM);
    EXPECT_TRUE(model->CMInsts().empty());
    if (!fail) {
      const auto stored = metadata::GetClusterConfig("c");
      EXPECT_FALSE(stored.Global->EnableCM);
      EXPECT_TRUE(stored.CMServers.empty());
      EXPECT_EQ(stored.DBServers.size(), 2u);
    }
  }
}

// A node that fails ends the run without the save: the stored topology keeps the cluster manager
// for a repeated run, and the other nodes are not stopped. A base directory that cannot be removed
// is only a warning.
TEST_F(CMTest, UninstallFailedNodeKeepsTheStoredTopology) {
  auto model = Build(kCMOnly);
  StoreVersion("VyxDB", "5.0.6");
  const std::string stored = ReadStored();
  users_.at("10.0.0.2")
      ->On("crontab", {"", "crontab: not allowed", std::make_exception_ptr(base::ExitError(1))});
  sudos_.at("10.0.0.3")
      ->On("ls -A '/data/vyx'",
           {"", "permission denied", std::make_exception_ptr(base::ExitError(1))});
  const std::string err = ErrorOf([&] { NewUninstaller(model.get())->Uninstall(ctx_); });
  const std::string log = Log();
  EXPECT_TRUE(base::Contains(err, "10.0.0.2")) << err;
  EXPECT_TRUE(base::Contains(err, "crontab: not allowed")) << err;
  EXPECT_FALSE(base::Contains(err, "10.0.0.1")) << err;
  EXPECT_FALSE(base::Contains(log, "uninstall succeeded")) << log;
  EXPECT_TRUE(base::Contains(log, "failed to remove base dir: ")) << log;
  EXPECT_TRUE(base::Contains(log, "uninstall cm from \"vyx@10.0.0.3\" successfully")) << log;
  EXPECT_TRUE(base::Contains(log, "uninstall cm from \"vyx@10.0.0.1\" successfully")) << log;
  EXPECT_EQ(ReadStored(), stored);
}

}  // namespace
}  // namespace zuvak::cm
