// The installer over scripted executors: the refusals that come before any host is contacted or
// anything fetched (another vendor, a version below 2.1.0, no given host in the cluster), and one
// distribution per host and tool directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/strings.h"
#include "core/errx.h"
#include "plugin/records.h"
#include "support/error_text.h"
#include "support/test_paths.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::plugin {
namespace {

using zuvak::testing::FakeExecutor;

class PluginInstallerModelTest : public clusterinfo::testing::ClusterTest {};

TEST_F(PluginInstallerModelTest, RefusedBeforeAnyHostIsContacted) {
  struct Case {
    const char* what;
    dbversion::VersionCfg stored;
    std::vector<std::string> hosts;
    std::string err;
    // Compared with Code() when the refusal is an errx::Errx. A plain std::exception carries no
    // code, so its handler passes just the cases that have 0 here.
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"another vendor",
       {"Ranqo", "2.0.0", "81.105", "c0ffee", ""},
       {},
       "only VyxDB is supported for installing plugin, this cluster is Ranqo",
       0},
      {"VyxDB 2.0.x",
       {"VyxDB", "2.0.3", "81.103", "c0ffee", ""},
       {},
       "[ZUVAK-4037] VyxDB does not support plugins before version 2.1.0",
       4037},
      {"no given host in the cluster",
       {"VyxDB", "5.0.6", "", "", ""},
       {"10.9.9.9"},
       "none of the given hosts [10.9.9.9] is in the cluster",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = std::make_unique<config::Config>(config::testing::Load(R"(global:
  cluster_name: gates
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
    password: pw
db_servers:
  - host: 10.0.0.1
    role: primary
)"));
    std::filesystem::create_directories(metadata::ClusterPath("gates"));
    metadata::SaveConfig(cfg.get());
    // The installer is not handed a version here, so the vendor and version it refuses come from
    // this record. The name has to stay equal to cluster_name in the topology above.
    metadata::SaveVersion("gates", c.stored);
    Installer in;
    in.Cfg = cfg.get();
    in.Cinfo = OfflineModel(cfg.get());
    std::map<std::string, std::shared_ptr<FakeExecutor>> execs;
    clusterinfo::testing::BindFakeExecutors(*in.Cinfo, execs);
    in.Opt.Hosts = c.hosts;
    // With no hosts asked for, the targets are set directly to the instances of the model. The
    // host case leaves DestInsts empty, so that Deploy has to match Opt.Hosts against the cluster
    // itself.
    if (c.hosts.empty()) in.DestInsts = in.Cinfo->DBInsts();
    in.lg = logger::Default();
    try {
      in.Deploy(ctx_);
      ADD_FAILURE() << "no refusal";
    } catch (const errx::Errx& e) {
      EXPECT_EQ(e.what(), c.err);
      EXPECT_EQ(e.Code(), c.code);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.err);
      EXPECT_EQ(0, c.code);
    }
    EXPECT_TRUE(execs.at("10.0.0.1")->Commands().empty());
    EXPECT_TRUE(execs.at("10.0.0.1")->Uploads().empty());
  }
}

// A plugin asked for by name that the package does not hold: refused before anything is
// distributed, for each generation of packages.
TEST_F(PluginInstallerModelTest, UnknownPluginNamesRefused) {
  const std::string pkgs = (root_ / "pkgs").string();
  // Builds the packages with python3, which must be on the path. This is an ASSERT because the
  // cases below name archives in this directory, and without them Deploy would fail for another
  // reason than the one tested.
  ASSERT_EQ(std::system(("python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                         pkgs + " plugins >/dev/null")
                            .c_str()),
            0);
  const std::string plugins = pkgs + "/plugins/";
  struct Case {
    const char* version;
    std::string pkg;
    std::vector<std::string> names;
    std::string unknown;  // "": accepted
  };
  // Two kinds of 5.0.6 package are covered, the archive of a single plugin and the bundle. The
  // last two cases use the same bundle, which lacks wal2json but holds dblink. In the 3.0.6 case
  // dolphin is known, so the message lists just dolphn and x.
  const std::vector<Case> cases = {
      {"2.1.1", plugins + "plugins-CentOS-x86_64-2.1.1.tar.gz", {"dblink", "dblnk"}, "dblnk"},
      {"3.0.6",
       plugins + "Plugins-3.0.6-CentOS-x86_64.tar.gz",
       {"dolphn", "dolphin", "x"},
       "dolphn, x"},
      {"5.0.6", plugins + "dblink-1.0-5.0.6-01-CentOS-x86_64.tar.gz", {"dblnk"}, "dblnk"},
      {"5.0.6",
       plugins + "Plugins-5.0.6-CentOS-x86_64.tar.gz",
       {"pg_trgm", "wal2json"},
       "wal2json"},
      {"5.0.6", plugins + "Plugins-5.0.6-CentOS-x86_64.tar.gz", {"pg_trgm", "dblink"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkg);
    auto cfg = std::make_unique<config::Config>(config::testing::Load(R"(global:
  cluster_name: names
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
    password: pw
db_servers:
  - host: 10.0.0.1
    role: primary
)"));
    Installer in;
    in.Cfg = cfg.get();
    in.Cinfo = OfflineModel(cfg.get());
    std::map<std::string, std::shared_ptr<FakeExecutor>> execs;
    clusterinfo::testing::BindFakeExecutors(*in.Cinfo, execs);
    in.DestInsts = in.Cinfo->DBInsts();
    in.lg = logger::Default();
    in.SetVersionCfg({"VyxDB", c.version, "", "", ""});
    in.Opt.PluginPkg = c.pkg;
    in.Opt.NeedInstallPluginNames = c.names;
    in.Opt.Override = true;
    const std::string err = zuvak::testing::ErrorOf([&] { in.Deploy(ctx_); });
    if (c.unknown.empty()) {
      // Deploy may still fail later over the fake executors, so the accepted case asks just that
      // the error is not about names. It skips the upload check because distribution is allowed
      // then.
      EXPECT_FALSE(base::Contains(err, "not found plugins [")) << err;
      continue;
    }
    EXPECT_EQ(err, "not found plugins [" + c.unknown + "] in the plugin package");
    EXPECT_TRUE(execs.at("10.0.0.1")->Uploads().empty());
  }
}

// Records on which instance it was installed from which directory.
class FakePlugin : public Plugin {
 public:
  void Deploy(const base::Context&, clusterinfo::Instance& inst, const std::string& src,
              bool) override {
    // Lets instances be installed in parallel. The order of seen is then not fixed, so the test
    // sorts it before comparing.
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(inst.DBServer->User + "@" + inst.DBServer->Host + " " + src);
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// Two users on one host each get the archive in their own tool directory; two instances sharing a
// tool directory get it once, and it is removed once, after both have installed from it.
TEST_F(PluginInstallerModelTest, OneDistributionPerHostAndToolDirectory) {
  auto cfg = std::make_unique<config::Config>(config::testing::Load(R"(global:
  cluster_name: dist
  user: vyxa
  base_dir: /data/a
  db_port: 27000
  ssh_option:
    user: root
    password: pw
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.1
    role: standby
    user: vyxb
    group: vyxb
    app_dir: /data/b/app
    tool_dir: /data/b/tool
    db_port: 28000
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.2
    role: standby
    user: vyxc
    group: vyxc
    db_port: 28000
)"));
  Installer in;
  in.Cfg = cfg.get();
  in.Cinfo = OfflineModel(cfg.get());
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs;
  clusterinfo::testing::BindExecutors(*in.Cinfo, [&](clusterinfo::LogicNode& ln) {
    return execs[ln.UserHost()] = std::make_shared<FakeExecutor>(ln.Host, ln.User);
  });
  in.DestInsts = in.Cinfo->DBInsts();
  in.lg = logger::Default();
  in.localPkgPath = (root_ / "All-Plugins.tar.gz").string();
  in.distributePkg(ctx_);
  auto uploads = [&](const std::string& label) {
    std::vector<std::string> out;
    for (const auto& u : execs.at(label)->Uploads()) out.push_back(u.To);
    return out;
  };
  EXPECT_EQ(uploads("vyxa@10.0.0.1"), std::vector<std::string>{"/data/a/tool/All-Plugins.tar.gz"});
  EXPECT_EQ(uploads("vyxb@10.0.0.1"), std::vector<std::string>{"/data/b/tool/All-Plugins.tar.gz"});
  // vyxa and vyxc share /data/a/tool on 10.0.0.2: the last of them carries it.
  EXPECT_EQ(uploads("vyxa@10.0.0.2").size() + uploads("vyxc@10.0.0.2").size(), 1u);

  auto plugin = std::make_shared<FakePlugin>();
  in.installPlugins(ctx_, {{"dblink", plugin}});
  std::sort(plugin->seen.begin(), plugin->seen.end());
  EXPECT_EQ(plugin->seen,
            (std::vector<std::string>{
                "vyxa@10.0.0.1 /data/a/tool/plugins", "vyxa@10.0.0.2 /data/a/tool/plugins",
                "vyxb@10.0.0.1 /data/b/tool/plugins", "vyxc@10.0.0.2 /data/a/tool/plugins"}));
  auto removals = [&](const std::string& label) {
    int n = 0;
    for (const auto& c : execs.at(label)->Commands()) n += c.starts_with("rm -rf ") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(removals("vyxa@10.0.0.1"), 1);
  EXPECT_EQ(removals("vyxb@10.0.0.1"), 1);
  // The sum is checked because either user may be the one to remove the shared files.
  EXPECT_EQ(removals("vyxa@10.0.0.2") + removals("vyxc@10.0.0.2"), 1);
}

}  // namespace
}  // namespace zuvak::plugin
