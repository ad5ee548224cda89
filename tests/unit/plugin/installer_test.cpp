// The installer's refusals that must come before any host is contacted or anything is fetched:
// another vendor, a version below 2.1.0, and given hosts of which none is in the cluster.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errx.h"
#include "plugin/records.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::plugin {
namespace {

using zuvak::testing::FakeExecutor;

class PluginGatesTest : public clusterinfo::testing::ClusterTest {};

TEST_F(PluginGatesTest, RefusedBeforeAnyHostIsContacted) {
  struct Case {
    const char* what;
    dbversion::VersionCfg stored;
    std::vector<std::string> hosts;
    std::string err;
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
    metadata::SaveVersion("gates", c.stored);
    Installer in;
    in.Cfg = cfg.get();
    in.Cinfo = clusterinfo::NewClusterInfo(
        ctx_, cfg.get(),
        {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
    std::map<std::string, std::shared_ptr<FakeExecutor>> execs;
    clusterinfo::testing::BindFakeExecutors(*in.Cinfo, execs);
    in.Opt.Hosts = c.hosts;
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

}  // namespace
}  // namespace zuvak::plugin
