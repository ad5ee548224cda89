// The upgrade's preparation against the running stand-in cluster (primary on host3 behind the
// jump host): a target version looked up in the package catalogue for the primary's platform and
// downloaded from a loopback server, also when the recorded package has gone; and the parameter
// rules checked and applied by the stand-in gs_guc on the primary. Each test puts back what it
// changed.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/embed.h"
#include "core/fsutil.h"
#include "core/util.h"
#include "deploy/installation_pkg.h"
#include "remote/executor/ssh.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "support/error_text.h"
#include "support/loopback_http.h"
#include "support/standin_cluster.h"
#include "support/test_paths.h"
#include "topology/metadata.h"
#include "upgrade/kvrules.h"
#include "upgrade/meta.h"
#include "upgrade_testing.h"

namespace zuvak::upgrade {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;
using zuvak::testing::LoopbackHttp;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

class UpgradeHosts : public testing::UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
    platform::ResetDistroCacheForTest();
    // The hosts' Debian 12 is covered by the registered test profile only.
    platform::LoadEmbededFiles(zuvak::testing::SourceDir() + "/tests/fixtures/profile/os");
  }
  void TearDown() override {
    platform::ResetDistroCacheForTest();
    executor::ResetConnectionCacheForTest();
    UpgradeTest::TearDown();
  }
  std::unique_ptr<clusterinfo::ClusterInfo> Live() {
    cfg_ = std::make_unique<config::Config>(
        config::testing::Load(cluster_.Topology("ztupgrade", false)));
    return clusterinfo::NewClusterInfo(
        ctx_, cfg_.get(),
        {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
  }
  std::string AsUser(const std::string& cmd) {
    return std::string(base::TrimSpace(StandinCluster::Exec(
        cluster_.HostName("primary"), "su - " + cluster_["ZT_CLUSTER_USER"] + " -c " +
                                          util::ShellQuote(". ~/.zuvak_vyxdb_env; " + cmd))));
  }
  std::string Check() { return AsUser("gs_guc check -c rewrite_rule | tail -1"); }

  StandinCluster cluster_;
};

TEST_F(UpgradeHosts, TargetVersionFromTheCatalogue) {
  const std::string pkgs = file::TempDir();
  Undo remove_pkgs([&] { fs::remove_all(pkgs); });
  ASSERT_EQ(std::system(("python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                         pkgs + " vyxdb-5.0.6.tar.gz >/dev/null")
                            .c_str()),
            0);
  const std::string pkg = pkgs + "/vyxdb-5.0.6.tar.gz";
  const std::string body = file::ReadContent(pkg);
  const std::string digest = util::CalcFileSha256(pkg);
  constexpr char kOnline[] = "/vyxdb-media/5.0.6/VyxDB-5.0.6-CentOS-x86_64-all.tar.gz";
  LoopbackHttp server([&](const LoopbackHttp::Request& r) {
    if (r.path == kOnline) return LoopbackHttp::Text(body);
    if (r.path == std::string(kOnline) + ".sha256") return LoopbackHttp::Text(digest + "\n");
    return LoopbackHttp::Text("not found", 404, "Not Found");
  });
  const auto saved = platform::PackageEndpoints();
  Undo restore([&] {
    platform::PackageEndpoints() = saved;
    platform::loadVyxDBRepo(embed::Read("profile/vyxdb-repo.yaml"));
  });
  platform::PackageEndpoints() = {server.URL(""), "https://mirror.example.test"};
  platform::loadVyxDBRepo(base::Sprintf(
      "- os: CentOS\n  arch: x86_64\n  pkgs:\n    \"5.0.6\":\n      url: %s\n", kOnline));
  const std::string cached = metadata::GetCache("VyxDB-5.0.6-CentOS-x86_64-all.tar.gz").first;

  auto m = Live();
  auto primary = m->GetPrimary();
  MetaRecorder rec;
  rec.OldVerCfg = dbversion::VersionCfg{"VyxDB", "3.0.6", "92.623", "a", ""};
  Option opt;
  opt.ToVersion = "5.0.6";
  rec.prepareNewPackage(ctx_, *primary, opt);
  EXPECT_EQ(opt.NewPackagePath, cached);
  rec.parsePackage(ctx_, opt);
  EXPECT_EQ(rec.NewVerCfg->Version, "5.0.6");

  // A resumed run whose recorded package is gone fetches the recorded version again.
  fs::remove(cached);
  Option resumed;
  rec.prepareNewPackage(ctx_, *primary, resumed);
  EXPECT_EQ(resumed.ToVersion, "5.0.6");
  EXPECT_EQ(resumed.NewPackagePath, cached);
  EXPECT_EQ(file::ReadContent(cached), body);

  Option unknown;
  unknown.ToVersion = "5.0.5";
  EXPECT_EQ(ErrorOf([&] { MetaRecorder().prepareNewPackage(ctx_, *primary, unknown); }),
            "not found package for version 5.0.5, please specify package path with '-p' instead");
  fs::remove(cached);
}

// rewrite_rule as the stand-in primary holds it, and after the check and the update.
TEST_F(UpgradeHosts, RulesOnThePrimary) {
  const std::string before = Check();
  Undo put_back([&] {
    const std::string v = before.substr(before.find('=') + 1);
    AsUser(v == "NULL" ? "gs_guc set -c rewrite_rule"
                       : "gs_guc set -c " + util::ShellQuote("rewrite_rule='" + v + "'"));
  });
  struct Case {
    const char* set;  // gs_guc -c argument
    const char* after;
  };
  const Case cases[] = {
      {"rewrite_rule='magicset'", "rewrite_rule=magicset,reduce_orderby"},
      {"rewrite_rule", "rewrite_rule=NULL"},
      {"rewrite_rule=''", "rewrite_rule=reduce_orderby"},
  };
  auto m = Live();
  auto primary = m->GetPrimary();
  ASSERT_EQ(primary->DBServer->Host, cluster_.Addr("primary"));
  for (const Case& c : cases) {
    AsUser(std::string("gs_guc set -c ") + util::ShellQuote(c.set));
    InitAllKVRules(embed::Read("upgrade/postgresql.yaml"));
    KVs& rules = AllKVRules();
    rules.Check(ctx_, "5.0.1", "5.0.6", *primary);
    rules.SetNewV(ctx_, *primary);
    EXPECT_EQ(Check(), c.after) << c.set;
  }
  // An upgrade the set does not apply to changes nothing.
  AsUser("gs_guc set -c " + util::ShellQuote("rewrite_rule='magicset'"));
  AllKVRules().Check(ctx_, "5.0.2", "5.0.6", *primary);
  AllKVRules().SetNewV(ctx_, *primary);
  EXPECT_EQ(Check(), "rewrite_rule=magicset");
}

}  // namespace
}  // namespace zuvak::upgrade
