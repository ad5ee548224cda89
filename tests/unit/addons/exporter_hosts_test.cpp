// The exporters' repository packages on the running stand-in cluster: the package server at a
// loopback server that serves the test archives at the catalogue's paths, the primary's platform
// choosing them (the hosts' Debian 12 is registered as CentOS x86_64), the node exporter served
// by systemd on every host from there, and a platform the catalogue has no entry for. The hosts
// are left as found.
#include <gtest/gtest.h>

#include <filesystem>

#include "addons/exporter.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/auth.h"
#include "core/embed.h"
#include "core/file.h"
#include "core/util.h"
#include "remote/executor/ssh.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "support/error_text.h"
#include "support/loopback_http.h"
#include "support/standin_cluster.h"
#include "support/test_paths.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::exporter {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;
using zuvak::testing::LoopbackHttp;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

constexpr char kNodePkg[] = "node_exporter-latest.linux-amd64.tar.gz";
constexpr char kDBPkg[] = "vodav_exporter-latest-CentOS-x86_64.zip";

class ExporterHosts : public clusterinfo::testing::ClusterTest {
 protected:
  static void SetUpTestSuite() {
    pkgs_ = new std::string(file::TempDir());
    const std::string cmd = "python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                            *pkgs_ + " exporter >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*pkgs_);
    delete pkgs_;
  }

  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
    platform::ResetDistroCacheForTest();
    platform::LoadEmbededFiles(zuvak::testing::SourceDir() + "/tests/fixtures/profile/os");
  }
  void TearDown() override {
    platform::ResetDistroCacheForTest();
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  // An installer on the stand-in cluster's topology, choosing from the repository.
  std::unique_ptr<Installer> Make(int port) {
    cfgs_.push_back(std::make_unique<config::Config>(
        config::testing::Load(cluster_.Topology("ztexprepo", false))));
    metadata::ClusterTmpPath("ztexprepo");
    auto opt = std::make_shared<InstallOption>();
    opt->InstallDir = Dir();
    opt->Port = port;
    return NewInstaller(ctx_, cfgs_.back().get(), opt);
  }
  std::string Dir() { return cluster_["ZT_CLUSTER_HOME"] + "/ztexprepo"; }
  std::vector<std::string> HostNames() {
    return {cluster_.HostName("primary"), cluster_.HostName("standby"),
            cluster_.HostName("cascade")};
  }

  static std::string* pkgs_;
  StandinCluster cluster_;
  std::vector<std::unique_ptr<config::Config>> cfgs_;
};
std::string* ExporterHosts::pkgs_ = nullptr;

TEST_F(ExporterHosts, RepositoryPackagesOfThePrimarysPlatform) {
  const std::string dir = *pkgs_ + "/exporter";
  LoopbackHttp server([&](const LoopbackHttp::Request& r) {
    const std::string local = dir + "/" + base::path::Base(r.path);
    if (r.path.starts_with("/exporter/") && file::IsExist(local)) {
      return LoopbackHttp::Text(file::ReadContent(local));
    }
    return LoopbackHttp::Text("not found", 404, "Not Found");
  });
  const auto saved = platform::PackageEndpoints();
  Undo restore([&] { platform::PackageEndpoints() = saved; });
  platform::PackageEndpoints() = {server.URL(""), ""};
  // The installer logs in as the database user with a key of its own: the user's ~/.ssh is put
  // back.
  const std::string keys = util::ShellQuote(cluster_["ZT_CLUSTER_HOME"] + "/.ssh");
  for (const auto& host : HostNames()) {
    StandinCluster::Exec(host, base::Sprintf("rm -rf %[1]s.zt-saved; if [ -e %[1]s ]; then cp -a "
                                             "%[1]s %[1]s.zt-saved; fi",
                                             keys));
  }
  Undo keys_back([&] {
    for (const auto& host : HostNames()) {
      StandinCluster::Exec(host, base::Sprintf("rm -rf %[1]s; if [ -e %[1]s.zt-saved ]; then mv "
                                               "%[1]s.zt-saved %[1]s; fi",
                                               keys));
    }
  });
  Undo remove([&] {
    for (const auto& host : HostNames()) {
      StandinCluster::Exec(
          host,
          "systemctl stop node_exporter 2>/dev/null; rm -f "
          "/usr/lib/systemd/system/node_exporter.service; systemctl daemon-reload; "
          "rm -rf " +
              util::ShellQuote(Dir()));
    }
  });

  // The database exporter's zip of the primary's platform, fetched with its digest checked.
  auto db = Make(19190);
  db->GetExporterPath(ctx_, "db");
  EXPECT_EQ(db->Opt->PkgPath, metadata::GetCache(kDBPkg).first);
  EXPECT_EQ(file::ReadContent(db->Opt->PkgPath), file::ReadContent(dir + "/" + kDBPkg));

  // The node exporter from there up to the running service on every host.
  auto node = Make(19191);
  node->ExporterDeploy(ctx_, "node");
  EXPECT_EQ(node->Opt->PkgPath, metadata::GetCache(kNodePkg).first);
  std::vector<std::string> asked;
  for (const auto& r : server.Requests()) asked.push_back(r.path);
  for (const std::string name : {kDBPkg, kNodePkg}) {
    for (const std::string& path : {"/exporter/" + name, "/exporter/" + name + ".sha256"}) {
      EXPECT_NE(std::find(asked.begin(), asked.end(), path), asked.end()) << path;
    }
  }
  for (const auto& host : HostNames()) {
    EXPECT_EQ(base::TrimSpace(StandinCluster::Exec(
                  host,
                  "stat -c '%U %a' /usr/lib/systemd/system/node_exporter.service; "
                  "systemctl is-active node_exporter")),
              "root 644\nactive")
        << host;
  }

  // A catalogue without an entry for the primary's platform.
  Undo embedded(
      [] { platform::loadNodeExporterRepo(embed::Read("profile/node-exporter-repo.yaml")); });
  platform::loadNodeExporterRepo(
      "- os: openEuler\n  arch: x86_64\n  pkgs:\n    latest:\n      url: /exporter/x.tar.gz\n");
  auto none = Make(19192);
  const auto distro = none->Cinfo->GetPrimary()->GetDistro(ctx_);
  EXPECT_EQ(ErrorOf([&] { none->GetExporterPath(ctx_, "node"); }),
            base::Sprintf("unable to determine which installation package is suitable for the "
                          "current os (%s-%s-%s), please use '-p' to specify yourself",
                          distro->Vendor, distro->Arch, distro->Version));
}

}  // namespace
}  // namespace zuvak::exporter
