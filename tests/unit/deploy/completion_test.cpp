// The certificates made at install and the companion program's copy on the hosts, on scripted
// executors: which instance gets which module and mode, the private local tree, a failing
// certificate script that only warns, and davido only beside database instances.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/embed.h"
#include "core/file.h"
#include "deploy/gen_davido.h"
#include "deploy/installation_pkg.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/platform/distro.h"
#include "support/error_text.h"
#include "support/recording_logger.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using zuvak::testing::RecordingLogger;

// Two database instances and a host with only the cluster manager.
constexpr const char* kCluster = R"(global:
  cluster_name: cmp
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  db_password: Secret#1
  enable_cm: true
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: standby
  - host: 10.0.0.2
    role: primary
cm_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
  - host: 10.0.0.3
)";

// Returns the permission bits with setuid, setgid and sticky included, or 0 when stat fails. A
// missing path therefore never equals 0700 or 0600, so a mode check also proves that the path
// exists.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs single installer steps on scripted executors. Make builds the config, the model, one fake
// executor per host and the installer. A test then calls a step and reads back what it did from
// execs_ (commands, scripts, uploads) and lg_ (log lines). The distribution cache is reset on both
// sides of a test, so that a processor scripted in one cannot decide the image in another.
class CompletionTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    platform::ResetDistroCacheForTest();
  }
  void TearDown() override {
    platform::ResetDistroCacheForTest();
    ClusterTest::TearDown();
  }

  // The reference returned is good only until the next Make, which replaces in_. A test that calls
  // it twice clears execs_ and the distribution cache in between.
  Installer& Make(const std::string& yaml = kCluster, const std::string& arch = "x86_64") {
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    std::shared_ptr<clusterinfo::ClusterInfo> model = OfflineModel(cfg_.get());
    // The same answers go to each host's executor, so all hosts report the name "db" and the same
    // processor. The certificate test depends on the shared name.
    clusterinfo::testing::BindFakeExecutors(*model, execs_, [&](auto&, FakeExecutor& e) {
      e.On("uname -m", Out(arch)).On("getconf LONG_BIT", Out("64")).On("hostname", Out("db"));
    });
    in_ = std::make_unique<Installer>(cfg_.get(), std::make_shared<Option>(), model);
    lg_ = std::make_shared<RecordingLogger>();
    // Set before any step runs, so that the step's lines land in lg_ where the tests count them.
    in_->lg = lg_;
    return *in_;
  }
  // Uses the same path function as the installer, so matching it shows agreement only. The davido
  // test also spells the path out once to pin its value.
  std::string Target(const std::string& host) {
    return DavidoTarget(*in_->Cinfo->GetInstanceByIP(host));
  }
  static std::vector<std::string> UploadTargets(const FakeExecutor& e) {
    std::vector<std::string> out;
    for (const auto& u : e.Uploads()) out.push_back(u.To);
    return out;
  }

  // Declared before in_, which holds a raw pointer to it: members are destroyed in reverse order,
  // so the installer goes first.
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<Installer> in_;
  // Keyed by host address, as in the yaml.
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
  std::shared_ptr<RecordingLogger> lg_;
};

TEST_F(CompletionTest, CertificatesMadeOnThePrimaryAndSpreadWithTheirModes) {
  auto& in = Make();
  in.doGenerateCA(ctx_);
  auto& primary = *execs_["10.0.0.2"];
  auto& peer = *execs_["10.0.0.1"];

  // Both hosts are named "db": one alternative name besides localhost.
  const auto scripts = primary.Scripts();
  // Stops the test here if nothing ran, because scripts[0] is read next.
  ASSERT_GE(scripts.size(), 2u);
  EXPECT_TRUE(base::Contains(scripts[0], "DNS.2 = db")) << scripts[0];
  // A third entry would mean that the name shared by both hosts was written twice.
  EXPECT_FALSE(base::Contains(scripts[0], "DNS.3"));
  EXPECT_TRUE(peer.Scripts().empty()) << "made once, on the primary";

  // The local tree: private directories and files, one per module.
  const std::string ca = metadata::ClusterCAPath("cmp");
  for (const auto& dir : {ca, ca + "/bin", ca + "/om", ca + "/cm"}) {
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  }
  EXPECT_FALSE(file::IsExist(ca + "/grpc")) << "no grpc module without a version below 3.0.0";
  EXPECT_FALSE(file::IsExist(ca + "/dss"));
  for (const auto& f : {"/bin/server.key.cipher", "/om/server.key", "/om/cacert.pem"}) {
    EXPECT_EQ(Mode(ca + f), 0600u) << f;
  }

  // The peer gets bin and om (600), then cm (400); the CM-only host nothing.
  const std::string app = in.Cinfo->GetInstanceByIP("10.0.0.1")->DBServer->AppDir;
  // Only destinations are counted below. The prefixes end in a slash, so each count covers files
  // inside that one directory.
  const auto up = UploadTargets(peer);
  EXPECT_EQ(
      std::count_if(up.begin(), up.end(), [&](auto& t) { return t.starts_with(app + "/bin/"); }),
      2);
  EXPECT_EQ(std::count_if(up.begin(), up.end(),
                          [&](auto& t) { return t.starts_with(app + "/share/sslcert/om/"); }),
            11);
  EXPECT_GT(std::count_if(up.begin(), up.end(),
                          [&](auto& t) { return t.starts_with(app + "/share/sslcert/cm/"); }),
            0);
  // Checks each upload to the peer, so a file sent anywhere outside the cm directory must be 600.
  for (const auto& u : peer.Uploads()) {
    EXPECT_EQ(u.Opt.Mode, base::Contains(u.To, "/sslcert/cm/") ? "400" : "600") << u.To;
  }
  // Not even a query is sent there: the host has no database instance to receive files.
  EXPECT_TRUE(execs_["10.0.0.3"]->Commands().empty());
  EXPECT_EQ(lg_->Count("@10.0.0.1"), 1);
  EXPECT_EQ(lg_->Count("generate ssl files for cm"), 1);
  EXPECT_EQ(lg_->Count("certification files setup success"), 1);
}

TEST_F(CompletionTest, SharedStorageBeforeTheClusterManager) {
  std::string yaml = kCluster;
  yaml = base::ReplaceAll(yaml, "  enable_cm: true\n", "  enable_cm: true\n  enable_dss: true\n");
  auto& in = Make(yaml);
  // Set on the model too, so the flag holds whatever loading made of the yaml key.
  in.Cinfo->Global->EnableDSS = true;
  in.doGenerateCA(ctx_);
  const auto lines = lg_->Lines();
  // Gives the index of the first line with the text, or the number of lines when there is none.
  // The last check shows that the cm line exists, and the one before it then proves the same for
  // dss.
  const auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](auto& l) { return base::Contains(l, text); }) -
           lines.begin();
  };
  EXPECT_LT(at("generate ssl files for dss"), at("generate ssl files for cm"));
  EXPECT_LT(at("generate ssl files for cm"), static_cast<long>(lines.size()));
}

// The engine warns and goes on; nothing reaches the peer.
TEST_F(CompletionTest, FailingCertificateScriptOnlyWarns) {
  auto& in = Make();
  execs_["10.0.0.2"]->On("gs_guc encrypt", {"gs_guc: encrypt failed", "",
                                            std::make_exception_ptr(base::Error("exit status 1"))});
  // With no node installers left, only the certificate step and the closing log line are
  // exercised, and no node installation has to be scripted.
  in.logic_node_installers.clear();
  EXPECT_EQ(ErrorOf([&] { in.InstallLogicNodes(ctx_); }), "");
  EXPECT_EQ(lg_->Count("failed to generate cert files, skip", logger::Level::kWarning), 1);
  EXPECT_EQ(lg_->Count("logic nodes installed success"), 1);
  EXPECT_TRUE(execs_["10.0.0.1"]->Uploads().empty());
  // No local tree remains after the failure, so a later step cannot pick up half a set.
  EXPECT_FALSE(file::IsExist(metadata::ClusterCAPath("cmp")));
}

// Without the cluster manager the primary makes the material once its software is there, and
// each node copies it into its data directory only once it has it.
TEST_F(CompletionTest, CertificatesBesideTheInitialisation) {
  std::string yaml = base::ReplaceAll(kCluster, "  enable_cm: true\n", "");
  yaml = yaml.substr(0, yaml.find("cm_servers:"));
  auto& in = Make(yaml);
  auto pkg = std::make_shared<InstallationPkg>();
  pkg->IsCollection = true;
  pkg->KernelPkgName = "VyxDB-5.0.6-Debian12-x86_64-64bit.tar.gz";
  pkg->VerCfg = dbversion::VersionCfg{"VyxDB", "5.0.6", "92.920", "abcdef12", ""};
  // InstallLogicNodes is called alone here, so the package path, package details and logger are
  // filled in by hand on each node installer.
  for (const auto& lni : in.logic_node_installers) {
    lni->pkg_path = "/tmp/tmp.fake/vyxdb-5.0.6.tar.gz";
    lni->db_pkg_info = pkg;
    lni->lg = lg_;
  }
  // Replies the node installation reads on either host. The memory is in kB: 16777216 is 16 GB.
  for (auto& [host, e] : execs_) {
    e->On("getent", Out("vyx:x:1:1::/home/vyx:/bin/bash"))
        .On("check_rpath", Out("0"))
        .On("MemTotal", Out("16777216"));
  }
  // The reader runs before the installers start, because they report over the channel. The channel
  // is closed before the wait so that the reader can end.
  in.wg.Wrap([&] { in.RecvResultFromChan(); });
  EXPECT_EQ(ErrorOf([&] { in.InstallLogicNodes(ctx_); }), "");
  in.result_chan.Close();
  in.wg.Wait();

  // Once for the cluster, although two node installers ran.
  EXPECT_EQ(lg_->Count("certification files setup success"), 1);
  const auto at = [](const std::vector<std::string>& cmds, const std::string& fragment) {
    return std::find_if(cmds.begin(), cmds.end(),
                        [&](auto& c) { return base::Contains(c, fragment); }) -
           cmds.begin();
  };
  // The peer: its om directory made for the upload before the copy out of it.
  const auto peer = execs_["10.0.0.1"]->Commands();
  const std::string kCopy = "cp -p '/data/vyx/app/share/sslcert/om/";
  const auto copy = at(peer, kCopy);
  // A missing command gives the list's size as its index, so the copy must be found before its
  // position is compared.
  ASSERT_LT(copy, static_cast<long>(peer.size()));
  EXPECT_LT(at(peer, "sslcert/om' ]; then mkdir -p"), copy);
  const auto up = UploadTargets(*execs_["10.0.0.1"]);
  EXPECT_EQ(std::count_if(up.begin(), up.end(),
                          [](auto& t) { return base::Contains(t, "/share/sslcert/om/"); }),
            11);
  // The primary: generated before its own copy.
  const auto own = execs_["10.0.0.2"]->Commands();
  // Either command could be missing and yield the size; this check and the next together rule that
  // out for both.
  EXPECT_LT(at(own, "server.key.cipher"), at(own, kCopy));
  EXPECT_LT(at(own, kCopy), static_cast<long>(own.size()));
}

TEST_F(CompletionTest, DavidoBesideEveryDatabaseInstance) {
  auto& in = Make();
  in.DeliverDavido(ctx_);
  for (const std::string host : {"10.0.0.1", "10.0.0.2"}) {
    const auto& e = *execs_[host];
    // Fatal on a wrong count, since the first upload is indexed below.
    ASSERT_EQ(e.Uploads().size(), 1u) << host;
    EXPECT_EQ(e.Uploads()[0].To, Target(host));
    EXPECT_TRUE(e.Uploads()[0].Opt.DeleteIfExists);
    EXPECT_FALSE(file::IsExist(e.Uploads()[0].From)) << "the local copy is removed";
    // The mode is set last, after the file is in place.
    EXPECT_EQ(e.Commands().back(), "chmod 700 '" + Target(host) + "'");
  }
  EXPECT_EQ(Target("10.0.0.1"),
            in.Cinfo->GetInstanceByIP("10.0.0.1")->DBServer->ToolDir + "/zuvak_tool/bin/davido");
  EXPECT_TRUE(execs_["10.0.0.3"]->Uploads().empty()) << "a CM-only host gets none";
  EXPECT_EQ(lg_->Count("generating zuvakc ..."), 1);
}

// A primary that reports "aarch64" sends the arm64 image to every database host, whatever the
// build machine's processor.
TEST_F(CompletionTest, DavidoImageFollowsThePrimarysProcessor) {
  const std::string arm64(embed::Read("davido/davido_arm64"));
  // If the two images were equal, the content check below could not tell which one was sent.
  ASSERT_NE(arm64, std::string(embed::Read("davido/davido_amd64")));
  auto& in = Make(kCluster, "aarch64");
  in.DeliverDavido(ctx_);
  for (const std::string host : {"10.0.0.1", "10.0.0.2"}) {
    const auto uploads = execs_[host]->Uploads();
    ASSERT_EQ(uploads.size(), 1u) << host;
    EXPECT_EQ(uploads[0].To, Target(host));
    // Compared as a bool, so a mismatch does not print a whole binary.
    EXPECT_TRUE(uploads[0].Content == arm64) << host;
  }
  EXPECT_EQ(lg_->Count("generate zuvakc failed, skip"), 0);
}

TEST_F(CompletionTest, DavidoFailuresWarnAndSkip) {
  {
    auto& in = Make();
    // The option returns before the first log line and the first remote command.
    in.Opt->SkipDeliverDavido = true;
    in.DeliverDavido(ctx_);
    EXPECT_TRUE(lg_->Lines().empty());
    EXPECT_TRUE(execs_["10.0.0.1"]->Commands().empty());
  }
  execs_.clear();
  platform::ResetDistroCacheForTest();
  {
    // The primary's architecture decides; no program carries a RISC-V image.
    auto& in = Make(kCluster, "riscv64");
    EXPECT_EQ(ErrorOf([&] { in.DeliverDavido(ctx_); }), "davido not support arch 'riscv64'");
    EXPECT_EQ(lg_->Count("generate zuvakc failed, skip", logger::Level::kWarning), 1);
    EXPECT_TRUE(execs_["10.0.0.1"]->Uploads().empty());
  }
  // Without the reset, a cached "riscv64" could make the next block fail for its processor instead
  // of for the chmod.
  execs_.clear();
  platform::ResetDistroCacheForTest();
  {
    // One host failing: the error comes back, the other host still has its copy.
    auto& in = Make();
    // Fails after the upload on one host only, so the other host's copy shows that hosts are
    // handled independently.
    execs_["10.0.0.1"]->On("chmod 700", {"", "denied", std::make_exception_ptr(base::Error("no"))});
    EXPECT_NE(ErrorOf([&] { in.DeliverDavido(ctx_); }), "");
    EXPECT_EQ(execs_["10.0.0.2"]->Uploads().size(), 1u);
    EXPECT_EQ(lg_->Count("generate zuvakc failed, skip", logger::Level::kWarning), 1);
  }
}

}  // namespace
}  // namespace zuvak::install
