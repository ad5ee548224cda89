// The preparing steps of an installation on the test hosts (host3 through the jump host host1):
// users created for the missing ones and removed again by their chains' rollback, the package in
// a temporary directory of every logic node, and package downloads with their checksum companion.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "deploy/installation_pkg.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/executor/ssh.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"
#include "support/error_text.h"
#include "support/loopback_http.h"
#include "support/standin_cluster.h"
#include "support/test_paths.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;
using zuvak::testing::LoopbackHttp;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

constexpr const char* kUser = "ztprep";
// Already on host2 before the run; never touched.
constexpr const char* kOldUser = "ztprepold";

class PrepareHostsTest : public clusterinfo::testing::ClusterTest {
 protected:
  static void SetUpTestSuite() {
    pkgs_ = new std::string(file::TempDir());
    const std::string cmd = "python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                            *pkgs_ + " vyxdb-5.0.6.tar.gz >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*pkgs_);
    delete pkgs_;
  }
  static std::string Pkg() { return *pkgs_ + "/vyxdb-5.0.6.tar.gz"; }

  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
    platform::ResetDistroCacheForTest();
    // The hosts' Debian 12 is covered by the registered test profile only.
    platform::LoadEmbededFiles(zuvak::testing::SourceDir() + "/tests/fixtures/profile/os");
  }
  void TearDown() override {
    platform::ResetDistroCacheForTest();
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  // Primary on host3 (through host1), standby on host1, cascade standby on host2, where the
  // existing user has a second logic node; the fleet's password-less sudo user logs in.
  Installer& Make() {
    const std::string key = (*hosts_)["ZT_KEY"];
    const std::string yaml = base::Sprintf(
        "global:\n  cluster_name: ztprep\n  user: %[1]s\n  group: %[1]s\n"
        "  user_password: Prep_pass1\n  base_dir: /home/%[1]s/vyx\n  db_port: 27600\n"
        "  ssh_option:\n    user: %[2]s\n    key_file: %[3]s\n    conn_timeout: 20s\n"
        "db_servers:\n"
        "  - host: %[4]s\n    role: primary\n    ssh_option:\n      user: %[2]s\n"
        "      key_file: %[3]s\n      conn_timeout: 20s\n      proxy:\n        host: %[5]s\n"
        "        user: root\n        key_file: %[3]s\n        conn_timeout: 20s\n"
        "  - host: %[6]s\n    role: standby\n"
        "  - host: %[7]s\n    role: cascade_standby\n    upstream_host: %[6]s\n"
        "  - host: %[7]s\n    role: cascade_standby\n    upstream_host: %[6]s\n"
        "    user: %[8]s\n    group: %[8]s\n    db_port: 27700\n    base_dir: /home/%[8]s/vyx\n",
        kUser, (*hosts_)["ZT_SUDO_NOPASS_USER"], key, hosts_->HostAddr(3),
        (*hosts_)["ZT_HOST3_JUMP"], hosts_->HostAddr(1), hosts_->HostAddr(2), kOldUser);
    executor::ResetConnectionCacheForTest();
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    std::shared_ptr<clusterinfo::ClusterInfo> model = clusterinfo::NewClusterInfo(
        ctx_, cfg_.get(),
        {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
    opt_ = std::make_shared<Option>();
    inst_.reset();
    inst_ = std::make_unique<Installer>(cfg_.get(), opt_, model);
    return *inst_;
  }
  // Trimmed output of a root command on host i.
  static std::string Exec(int i, const std::string& cmd) {
    return std::string(base::TrimSpace(StandinCluster::Exec("host" + std::to_string(i), cmd)));
  }
  // What user creation may change on a host.
  static std::string UserState(int i) {
    return Exec(i,
                "getent passwd | sort; getent group | sort; cat /etc/security/limits.conf; "
                "ls -a /home");
  }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
  static std::string* pkgs_;
  std::unique_ptr<config::Config> cfg_;
  std::shared_ptr<Option> opt_;
  std::unique_ptr<Installer> inst_;
};
std::string* PrepareHostsTest::pkgs_ = nullptr;

TEST_F(PrepareHostsTest, UsersCreatedAndRolledBackExactly) {
  const std::string old_user = kOldUser;
  Exec(2, "id -u " + old_user + " >/dev/null 2>&1 || useradd -m " + old_user);
  Undo drop([&] { Exec(2, "userdel -r " + old_user + " 2>/dev/null; true"); });
  std::map<int, std::string> before;
  for (const int i : {1, 2, 3}) before[i] = UserState(i);

  Installer& in = Make();
  for (const int i : {1, 2, 3}) in.AddLackUser(std::string(kUser) + "@" + hosts_->HostAddr(i));
  // With --skip-create-user nothing happens.
  opt_->SkipCreateUser = true;
  in.PrepareUser(ctx_);
  EXPECT_TRUE(in.TaskChains().empty());
  for (const int i : {1, 2, 3}) EXPECT_EQ(UserState(i), before[i]) << "host" << i;

  opt_->SkipCreateUser = false;
  Undo cleanup([&] {
    for (const int i : {1, 2, 3}) {
      Exec(i, std::string("userdel -r ") + kUser + " 2>/dev/null; sed -i '/^" + kUser +
                  "\\s/d' /etc/security/limits.conf");
    }
  });
  in.PrepareUser(ctx_);
  const auto chains = in.TaskChains();
  ASSERT_EQ(chains.size(), 3u);
  for (const int i : {1, 2, 3}) {
    SCOPED_TRACE("host" + std::to_string(i));
    EXPECT_NE(Exec(i, std::string("id -u ") + kUser), "");
    // Set through chpasswd: a real hash, not a locked account.
    const std::string shadow = Exec(i, std::string("getent shadow ") + kUser + " | cut -d: -f2");
    EXPECT_TRUE(shadow.starts_with("$")) << shadow;
    const std::string limits = Exec(
        i, "grep -c '^" + std::string(kUser) + "\\s.*# zuvak added$' /etc/security/limits.conf");
    EXPECT_EQ(limits, "8");
    EXPECT_NE(Exec(i, "grep -c 'ztprep\\s*soft\\s*nproc\\s*unlimited' /etc/security/limits.conf"),
              "0");
  }
  // The existing user got nothing.
  EXPECT_EQ(Exec(2, "grep -c '^" + old_user + "\\s' /etc/security/limits.conf; true"), "0");

  for (auto it = chains.rbegin(); it != chains.rend(); ++it) (*it)->Rollback();
  for (const int i : {1, 2, 3}) EXPECT_EQ(UserState(i), before[i]) << "host" << i;
}

TEST_F(PrepareHostsTest, PackageInEveryLogicNodesTemporaryDirectory) {
  std::map<int, std::string> tmp_before;
  for (const int i : {1, 2, 3}) tmp_before[i] = Exec(i, "ls -a /tmp | sort");

  Installer& in = Make();
  opt_->PkgPath = Pkg();
  in.PreparePackage(ctx_);
  // The kernel runs on the primary's host, host3.
  in.ValidatePackage(ctx_);
  EXPECT_TRUE(base::Contains(Logged(), "parse installation package success"));
  Undo on_failure([&] { in.ClearTempDir(); });
  in.DistributePackage(ctx_);

  const std::string digest = util::CalcFileSha256(Pkg());
  std::set<std::string> dirs;
  ASSERT_EQ(in.logic_node_installers.size(), 4u);
  for (const auto& lni : in.logic_node_installers) {
    SCOPED_TRACE(lni->Node->UserHost());
    const auto d = in.GetTmpDir(lni->Node->UserHost());
    ASSERT_TRUE(d.has_value());
    dirs.insert(lni->Node->Host + d->dir);
    EXPECT_EQ(d->creator->Host(), lni->Node->Host);
    EXPECT_EQ(lni->pkg_path, d->dir + "/vyxdb-5.0.6.tar.gz");
    EXPECT_EQ(lni->db_pkg_info, in.db_pkg_info);
    const std::string sum = d->creator->ExecCommand(ctx_, "sha256sum " + lni->pkg_path).Stdout;
    EXPECT_TRUE(sum.starts_with(digest)) << sum;
  }
  // Two users on host2: two directories there.
  EXPECT_EQ(dirs.size(), 4u);

  in.ClearTempDir();
  for (const int i : {1, 2, 3}) EXPECT_EQ(Exec(i, "ls -a /tmp | sort"), tmp_before[i]);
}

// A host that cannot take the package (its /tmp full) fails the step with its error. Under its
// final name the package is whole wherever it is; every directory made is recorded, and removed
// by the clean-up.
TEST_F(PrepareHostsTest, AHostThatCannotTakeThePackageFailsTheDistribution) {
  const std::string dir = file::TempDir();
  Undo drop_pkg([&] { fs::remove_all(dir); });
  ASSERT_EQ(std::system(("python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                         dir + " --pad-mb 8 vyxdb-5.0.6.tar.gz >/dev/null")
                            .c_str()),
            0);
  const std::string pkg = dir + "/vyxdb-5.0.6.tar.gz";
  std::map<int, std::string> tmp_before;
  for (const int i : {1, 3}) tmp_before[i] = Exec(i, "ls -a /tmp | sort");
  Exec(2, "mount -t tmpfs -o size=1m,mode=1777 ztfull /tmp");
  Undo unmount([&] { Exec(2, "umount /tmp"); });

  Installer& in = Make();
  opt_->PkgPath = pkg;
  in.db_pkg_info = std::make_shared<InstallationPkg>();
  const std::string err = ErrorOf([&] { in.DistributePackage(ctx_); });
  EXPECT_TRUE(err.starts_with("distribute package: ")) << err;
  EXPECT_TRUE(base::Contains(err, "Failure") || base::Contains(err, "space")) << err;

  const std::string digest = util::CalcFileSha256(pkg);
  for (const auto& lni : in.logic_node_installers) {
    SCOPED_TRACE(lni->Node->UserHost());
    const auto d = in.GetTmpDir(lni->Node->UserHost());
    // The others may have been stopped before they made theirs.
    if (lni->Node->Host == hosts_->HostAddr(2)) {
      ASSERT_TRUE(d.has_value());
    }
    if (!d) continue;
    const std::string sum =
        d->creator->ExecCommand(ctx_, "sha256sum " + d->dir + "/vyxdb-5.0.6.tar.gz || true").Stdout;
    if (!sum.empty()) {
      EXPECT_TRUE(sum.starts_with(digest)) << sum;
    }
  }
  in.ClearTempDir();
  EXPECT_EQ(Exec(2, "ls -A /tmp"), "");
  for (const int i : {1, 3}) EXPECT_EQ(Exec(i, "ls -a /tmp | sort"), tmp_before[i]);
}

TEST_F(PrepareHostsTest, DownloadsCheckTheirChecksumCompanion) {
  const std::string body = file::ReadContent(Pkg());
  const std::string good = util::CalcFileSha256(Pkg());
  constexpr char kOnline[] = "/vyxdb-media/5.0.6/VyxDB-5.0.6-CentOS-x86_64-all.tar.gz";
  LoopbackHttp server([&](const LoopbackHttp::Request& r) {
    if (r.path == "/p/vyxdb-5.0.6.tar.gz" || r.path == "/p/bad.tar.gz" || r.path == kOnline) {
      return LoopbackHttp::Text(body);
    }
    if (r.path == "/p/vyxdb-5.0.6.tar.gz.sha256" || r.path == std::string(kOnline) + ".sha256") {
      return LoopbackHttp::Text(good + "  vyxdb-5.0.6.tar.gz\n");
    }
    if (r.path == "/p/bad.tar.gz.sha256") return LoopbackHttp::Text(std::string(64, '0') + "\n");
    return LoopbackHttp::Text("not found", 404, "Not Found");
  });
  const auto saved = platform::PackageEndpoints();
  Undo restore([&] { platform::PackageEndpoints() = saved; });
  platform::PackageEndpoints() = {server.URL(""), "https://mirror.example.test"};

  // A URL given with -p.
  Installer& given = Make();
  opt_->PkgPath = server.URL("/p/vyxdb-5.0.6.tar.gz");
  given.PreparePackage(ctx_);
  EXPECT_EQ(opt_->PkgPath, metadata::GetCache("vyxdb-5.0.6.tar.gz").first);
  EXPECT_EQ(file::ReadContent(opt_->PkgPath), body);

  // No -p: the package of the primary's platform (host3) and --db-version, from the catalogue.
  Installer& online = Make();
  opt_->PkgVersion = "5.0.6";
  online.PreparePackage(ctx_);
  ASSERT_NE(online.pkg, nullptr);
  EXPECT_EQ(online.pkg->URL, server.URL(kOnline));
  EXPECT_TRUE(
      base::Contains(Logged(), "no package specified, use online package: " + server.URL(kOnline)));
  EXPECT_EQ(opt_->PkgPath, metadata::GetCache("VyxDB-5.0.6-CentOS-x86_64-all.tar.gz").first);
  online.ValidatePackage(ctx_);

  // A catalogue MD5 that disagrees: the online package is refused at the download, and the copy
  // cached above is not taken for it either.
  {
    Undo embedded([] { platform::loadVyxDBRepo(embed::Read("profile/vyxdb-repo.yaml")); });
    platform::loadVyxDBRepo(base::Sprintf(
        "- os: CentOS\n  arch: x86_64\n  pkgs:\n    \"5.0.6\":\n      url: %s\n      md5: %s\n",
        kOnline, std::string(32, '0')));
    Installer& wrong = Make();
    opt_->PkgPath.clear();
    opt_->PkgVersion = "5.0.6";
    const std::string err = ErrorOf([&] { wrong.PreparePackage(ctx_); });
    EXPECT_TRUE(base::Contains(err, "md5 of package " + server.URL(kOnline) + " is ")) << err;
    EXPECT_FALSE(file::IsExist(metadata::GetCache("VyxDB-5.0.6-CentOS-x86_64-all.tar.gz").first));
  }

  // A companion that disagrees: refused, nothing left in the cache.
  Installer& bad = Make();
  opt_->PkgPath = server.URL("/p/bad.tar.gz");
  EXPECT_NE(ErrorOf([&] { bad.PreparePackage(ctx_); }), "");
  EXPECT_EQ(opt_->PkgPath, server.URL("/p/bad.tar.gz"));
  EXPECT_FALSE(file::IsExist(metadata::GetCache("bad.tar.gz").first));
}

TEST_F(PrepareHostsTest, InterruptedDistributionKeepsItsDirectoriesForTheCleanUp) {
  // Padded so that the four uploads take seconds.
  const std::string dir = file::TempDir();
  Undo drop_pkg([&] { fs::remove_all(dir); });
  ASSERT_EQ(std::system(("python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                         dir + " --pad-mb 128 vyxdb-5.0.6.tar.gz >/dev/null")
                            .c_str()),
            0);
  std::map<int, std::string> tmp_before;
  for (const int i : {1, 2, 3}) tmp_before[i] = Exec(i, "ls -a /tmp | sort");

  Installer& in = Make();
  opt_->PkgPath = dir + "/vyxdb-5.0.6.tar.gz";
  in.db_pkg_info = std::make_shared<InstallationPkg>();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::string err;
  std::thread run([&, ctx = ctx] { err = ErrorOf([&] { in.DistributePackage(ctx); }); });
  auto recorded = [&] {
    size_t n = 0;
    for (const auto& lni : in.logic_node_installers)
      n += in.GetTmpDir(lni->Node->UserHost()) ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 600 && recorded() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cancel();
  run.join();
  EXPECT_EQ(err, "distribute package: context canceled");
  ASSERT_EQ(recorded(), 4u);

  // The clean-up still removes them: nothing cancels it.
  in.ClearTempDir();
  for (const int i : {1, 2, 3}) EXPECT_EQ(Exec(i, "ls -a /tmp | sort"), tmp_before[i]);
}

}  // namespace
}  // namespace zuvak::install
