// davido on the test hosts, beside the stand-in cluster's user: the install step's copy beside
// each database instance (none on a host with only the cluster manager) that starts there, and
// gen-davido's refusal of a stranger before anything is written, its copy for the database user
// in a directory of theirs and as root in one of root's.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/util.h"
#include "deploy/gen_davido.h"
#include "deploy/installer.h"
#include "remote/executor/ssh.h"
#include "remote/platform/distro.h"
#include "support/error_text.h"
#include "support/standin_cluster.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using zuvak::testing::ErrorOf;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += base::Sprintf("%02x", static_cast<int>(c));
  return out;
}

class CompletionHosts : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
    platform::ResetDistroCacheForTest();
    tool_ = cluster_["ZT_CLUSTER_HOME"] + "/davtool";
    for (const auto& role : {"primary", "standby", "cascade"}) {
      AsUser(role,
             "rm -rf " + tool_ + " && mkdir -p " + tool_ + "/zuvak_tool/bin " + tool_ + "/out");
    }
  }
  void TearDown() override {
    if (!tool_.empty()) {
      for (const auto& role : {"primary", "standby", "cascade"}) AsUser(role, "rm -rf " + tool_);
    }
    executor::ResetConnectionCacheForTest();
    platform::ResetDistroCacheForTest();
    ClusterTest::TearDown();
  }
  std::string AsUser(const std::string& role, const std::string& cmd) {
    return std::string(base::TrimSpace(StandinCluster::Exec(
        cluster_.HostName(role),
        "su - " + cluster_["ZT_CLUSTER_USER"] + " -c " + util::ShellQuote(cmd) + " 2>&1")));
  }
  // The primary and the standby hold the database; the cascade's host only the cluster manager.
  config::Config Topology() {
    std::string yaml = cluster_.Topology("davt", true);
    yaml = yaml.substr(0, yaml.find("  - host: " + cluster_.Addr("cascade")));
    yaml = base::ReplaceAll(yaml, cluster_["ZT_CLUSTER_HOME"] + "/tool",
                            cluster_["ZT_CLUSTER_HOME"] + "/davtool");
    yaml += "cm_servers:\n  - host: " + cluster_.Addr("standby") +
            "\n  - host: " + cluster_.Addr("cascade") + "\n";
    return config::testing::Load(yaml);
  }

  StandinCluster cluster_;
  std::string tool_;
};

TEST_F(CompletionHosts, DavidoBesideEveryDatabaseInstanceRunsThere) {
  auto cfg = Topology();
  std::shared_ptr<clusterinfo::ClusterInfo> model = clusterinfo::NewClusterInfo(
      ctx_, &cfg, {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
  ASSERT_EQ(model->DBInsts().size(), 2u);
  Installer in(&cfg, std::make_shared<Option>(), model);
  in.DeliverDavido(ctx_);

  const std::string_view image = embed::Read(DavidoImagePath("x86_64"));
  const std::string target = tool_ + "/zuvak_tool/bin/davido";
  for (const auto& role : {"primary", "standby"}) {
    EXPECT_EQ(AsUser(role, "stat -c '%a %U' " + target), "700 " + cluster_["ZT_CLUSTER_USER"])
        << role;
    EXPECT_EQ(AsUser(role, "sha256sum " + target + " | cut -d' ' -f1"), Sha256(image)) << role;
    const std::string out = AsUser(role, target + " --version || true");
    EXPECT_TRUE(out.starts_with("DAVIDO Version:")) << out;
  }
  EXPECT_EQ(AsUser("cascade", "ls " + target + " 2>/dev/null || echo none"), "none");
}

TEST_F(CompletionHosts, GenDavidoToAStoredCluster) {
  auto cfg = Topology();
  file::MkdirAll(metadata::ClusterPath("davt"), 0700);
  metadata::SaveConfig(&cfg);
  const std::string out = tool_ + "/out";
  genzuvakc::Option opt;
  opt.ClusterName = "davt";
  opt.OutputDir = out;
  opt.Hosts = {cluster_.Addr("standby"), "10.9.9.9"};
  EXPECT_EQ(ErrorOf([&] { genzuvakc::NewManager(opt)->Deliver(ctx_); }),
            "[ZUVAK-50106] not found host 10.9.9.9 in cluster");
  EXPECT_EQ(AsUser("standby", "ls " + out), "") << "nothing written";

  // By the standby's HA address, with the host's own architecture, into -o; no login of the
  // database user is stored, so the sudo identity writes it, for the database user.
  opt.Hosts = {cluster_["ZT_CLUSTER_STANDBY_HA"]};
  genzuvakc::NewManager(opt)->Deliver(ctx_);
  EXPECT_EQ(AsUser("standby", "stat -c '%a %U' " + out + "/davido"),
            "755 " + cluster_["ZT_CLUSTER_USER"]);
  EXPECT_EQ(AsUser("standby", "sha256sum " + out + "/davido | cut -d' ' -f1"),
            Sha256(embed::Read(DavidoImagePath("x86_64"))));
  EXPECT_EQ(AsUser("primary", "ls " + out), "");

  // A directory that only root can change (as /usr/local/bin) is written as root.
  const std::string standby = cluster_.HostName("standby");
  const std::string root_dir = "/var/tmp/zt-davroot";
  StandinCluster::Exec(standby, "rm -rf " + root_dir + " && mkdir -m 755 " + root_dir);
  Undo remove([&] { StandinCluster::Exec(standby, "rm -rf " + root_dir); });
  opt.OutputDir = root_dir;
  genzuvakc::NewManager(opt)->Deliver(ctx_);
  EXPECT_EQ(AsUser("standby", "stat -c '%a %U' " + root_dir + "/davido"), "755 root");
  EXPECT_EQ(AsUser("standby", "sha256sum " + root_dir + "/davido | cut -d' ' -f1"),
            Sha256(embed::Read(DavidoImagePath("x86_64"))));
  metadata::Remove("davt");
}

}  // namespace
}  // namespace zuvak::install
