// The download command against the loopback HTTP server, with a package built by mkpkg.
#include "commands/download.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "commands_testing.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "support/error_text.h"
#include "support/loopback_http.h"
#include "support/scripted_prompter.h"
#include "support/test_paths.h"

namespace zuvak::commands {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttp;
using testing::ScopedPrompter;
using testing::ScriptedPrompter;

// Runs the download command and its option checks against an in-process HTTP server that answers
// two paths: one CentOS package and its `.sha256` companion. The package is built once for the
// suite, while SetUp() starts a fresh server for each test and puts its URL first in the global
// endpoint list, which TearDown() restores. Serve() decides what the server answers; a test then
// runs the command and judges it by error text, exit code, log and what is left in `dest_`. Some
// tests also replace the process-wide repository or drop the distro cache.
constexpr char kCentOSPath[] = "/vyxdb-media/5.0.6/VyxDB-5.0.6-CentOS-x86_64-all.tar.gz";
constexpr char kCentOSFile[] = "VyxDB-5.0.6-CentOS-x86_64-all.tar.gz";

class DownloadTest : public testing::CommandTest {
 protected:
  static void SetUpTestSuite() {
    pkg_dir_ = new std::string(file::TempDir());
    const std::string cmd = "python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                            *pkg_dir_ + " vyxdb-5.0.6.tar.gz >/dev/null";
    // A failed assertion returns from this function at once, so `package_` stays null; the delete
    // in TearDownTestSuite() accepts that.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    package_ = new std::string(file::ReadContent(*pkg_dir_ + "/vyxdb-5.0.6.tar.gz"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*pkg_dir_);
    delete pkg_dir_;
    delete package_;
  }

  void SetUp() override {
    CommandTest::SetUp();
    server_ = std::make_unique<LoopbackHttp>([this](const LoopbackHttp::Request& r) {
      // Serve() changes status and digest under the same lock, so a request never sees the status
      // of one setting with the digest of another.
      std::lock_guard<std::mutex> lock(mu_);
      if (r.path == kCentOSPath && package_status_ == 200) return LoopbackHttp::Text(*package_);
      // With no digest set the companion falls through to the 404 below, which is how a server
      // without published digests looks to the command.
      if (r.path == std::string(kCentOSPath) + ".sha256" && !digest_.empty()) {
        // The line has the layout sha256sum writes: digest, two spaces, file name.
        return LoopbackHttp::Text(digest_ + "  " + kCentOSFile + "\n");
      }
      return LoopbackHttp::Text("not found", 404, "Not Found");
    });
    saved_servers_ = platform::PackageEndpoints();
    // The second endpoint lies under the reserved .test domain, so only the loopback server can
    // deliver anything.
    platform::PackageEndpoints() = {server_->URL(""), "https://mirror.example.test"};
    dest_ = dir_ + "/pkgs";
    fs::create_directories(dest_);
  }
  void TearDown() override {
    // The list is put back before the server goes, so no endpoint refers to a stopped server.
    platform::PackageEndpoints() = saved_servers_;
    // Stopped here and not left to the destructor: `mu_` and `digest_` are declared after
    // `server_`, so they would be destroyed first while the handler still refers to them.
    server_.reset();
    CommandTest::TearDown();
  }

  // Any status other than 200 makes the package path answer 404, whatever the number; an empty
  // digest does the same for the companion.
  void Serve(int package_status, std::string digest) {
    std::lock_guard<std::mutex> lock(mu_);
    package_status_ = package_status;
    digest_ = std::move(digest);
  }
  // Computed from the same file that filled `package_`, so this digest matches the served bytes.
  std::string Published() const { return util::CalcFileSha256(*pkg_dir_ + "/vyxdb-5.0.6.tar.gz"); }
  // The CentOS 7 profile, into `dest_`.
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"download", "--os", "1007010", "--dest-dir", dest_};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  static std::string* pkg_dir_;
  static std::string* package_;
  std::unique_ptr<LoopbackHttp> server_;
  std::mutex mu_;
  // These defaults hold until Serve() is called: the package is available and no digest is
  // published.
  int package_status_ = 200;
  std::string digest_;
  platform::PackageServers saved_servers_;
  std::string dest_;
};

std::string* DownloadTest::pkg_dir_ = nullptr;
std::string* DownloadTest::package_ = nullptr;

TEST_F(DownloadTest, ValidationHints) {
  struct Case {
    std::vector<std::string> args;
    std::string hint, error;
  };
  const Case cases[] = {
      {{"download", "--db-version", "2.0.2"},
       "Type 'zuvak candidate db' to show supported version\n",
       "invalid db version: \"2.0.2\""},
      {{"download", "--os", "5"},
       "Type 'zuvak candidate os' to show supported os\n",
       "invalid os id: 5"},
      {{"download", "--cpu", "i7"},
       "Type 'zuvak candidate cpu' to show supported cpu models\n",
       "invalid cpu string: i7"},
  };
  for (const auto& c : cases) {
    auto err = Fails(c.args);
    // args[1] is the flag under test, such as --cpu, and so names the failing case.
    ASSERT_TRUE(err) << c.args[1];
    EXPECT_EQ(base::ErrorText(err), c.error);
    EXPECT_EQ(errx::ExitCodeOf(err), 1);
  }
  // The hint goes to standard output before the error.
  downloadOption opt;
  // Validate() is called directly with a stream of its own, so the hint can be read back although
  // the call throws.
  opt.CPUModel = "i7";
  std::ostringstream out;
  EXPECT_THROW(opt.Validate(out), std::exception);
  EXPECT_EQ(out.str(), "Type 'zuvak candidate cpu' to show supported cpu models\n");
  // An empty version passes the check and then finds no package.
  auto err = Fails({"download", "--os", "1007010", "--db-version", ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrorText(err), "not found suitable package");
}

TEST_F(DownloadTest, CPUModelsPickThePackage) {
  EXPECT_FALSE(Fails({"download", "--os", "1008020", "--cpu", "Phythium-ARM64", "--dryrun"}));
  EXPECT_TRUE(base::Contains(
      Logged(),
      "target url: " + server_->URL("/vyxdb-media/5.0.6/Phytium/VyxDB-5.0.6-openEuler-arm64-"
                                    "Phytium-all.tar.gz")))
      << Logged();
  // Same OS id as above, so only the CPU model differs: the Phytium directory and file name give
  // way to the general package. It stays arm64 even for Intel-x64, since the model does not change
  // the architecture.
  EXPECT_FALSE(Fails({"download", "--os", "1008020", "--cpu", "Intel-x64", "--dryrun"}));
  EXPECT_TRUE(base::Contains(
      Logged(), "target url: " + server_->URL("/vyxdb-media/5.0.6/VyxDB-5.0.6-openEuler-arm64-"
                                              "all.tar.gz")));
  EXPECT_TRUE(server_->Requests().empty());  // a dry run fetches nothing
}

TEST_F(DownloadTest, DestinationAndOverride) {
  // Package and digest agree, so the answer to the override prompt alone decides the outcomes
  // below.
  Serve(200, Published());
  // Dry run: the existing file is not even looked at.
  std::ofstream(dest_ + "/" + kCentOSFile) << "old";
  // Nothing is scripted yet: the dry run has to finish without asking.
  auto script = std::make_shared<ScriptedPrompter>();
  ScopedPrompter scoped(script);
  EXPECT_FALSE(Fails(Args({"--dryrun"})));

  script->Confirm(false, "already exists, override it");
  auto err = Fails(Args());
  ASSERT_TRUE(err);
  // A refusal by the user exits with 127, unlike the validation errors and the failed transfer,
  // which exit with 1.
  EXPECT_EQ(errx::ExitCodeOf(err), 127);
  EXPECT_TRUE(base::Contains(base::ErrorText(err), "abort operation by user"));
  EXPECT_EQ(file::ReadContent(dest_ + "/" + kCentOSFile), "old");

  script->Confirm(true);
  EXPECT_FALSE(Fails(Args()));
  EXPECT_EQ(file::ReadContent(dest_ + "/" + kCentOSFile), *package_);
  EXPECT_TRUE(script->Done());
  EXPECT_EQ(fs::directory_iterator(dest_)->path().filename(), kCentOSFile);  // no .part left
}

TEST_F(DownloadTest, PublishedDigests) {
  const std::string file = dest_ + "/" + kCentOSFile;
  Serve(200, Published());
  EXPECT_FALSE(Fails(Args()));
  EXPECT_EQ(file::ReadContent(file), *package_);
  // Removed so that the next run does not find an existing file and stop to ask about overriding
  // it.
  fs::remove(file);

  // 64 hex digits are the length of a SHA-256 (256 bits / 4), so the digest is well formed and the
  // mismatch itself is refused.
  Serve(200, std::string(64, '0'));
  auto err = Fails(Args());
  ASSERT_TRUE(err);
  EXPECT_NE(errx::ExitCodeOf(err), 0);
  EXPECT_TRUE(base::Contains(base::ErrorText(err), "SHA-256")) << base::ErrorText(err);
  EXPECT_FALSE(file::IsExist(file));

  Serve(200, "");  // none published: accepted, and said so
  EXPECT_FALSE(Fails(Args()));
  EXPECT_TRUE(file::IsExist(file));
  EXPECT_TRUE(base::Contains(Logged(), "publishes no SHA-256 digest")) << Logged();
  fs::remove(file);

  Serve(404, "");  // a failed transfer leaves nothing
  err = Fails(Args());
  ASSERT_TRUE(err);
  EXPECT_EQ(errx::ExitCodeOf(err), 1);
  EXPECT_TRUE(fs::is_empty(dest_));
}

// The catalogue's MD5 of the package: a file that differs is refused and removed, even when the
// server's own companion agrees with it. (The command's start loads the embedded catalogue
// anew: the work is run on the test's.)
TEST_F(DownloadTest, CatalogueMD5) {
  platform::LoadEmbededFiles("");
  // A destructor puts the embedded repository back on every way out of the test, an early
  // assertion included; later tests would otherwise see the one-package list.
  struct Restore {
    ~Restore() { platform::loadVyxDBRepo(embed::Read("profile/vyxdb-repo.yaml")); }
  } restore;
  downloadOption opt;
  opt.DBVersion = "5.0.6";
  opt.OsID = 1007010;
  opt.DestDir = dest_;
  // Replaces the whole repository with one entry carrying the given MD5, then downloads. The
  // result is the error text, empty on success.
  const auto download = [&](const std::string& listed) {
    platform::loadVyxDBRepo(base::Sprintf(
        "- os: CentOS\n  arch: x86_64\n  pkgs:\n    \"5.0.6\":\n      url: %s\n      md5: %s\n",
        kCentOSPath, listed));
    std::ostringstream out;
    return testing::ErrorOf([&] { Download(base::Context::Background(), opt, out); });
  };
  Serve(200, Published());
  const std::string md5 = file::CalcMD5(*pkg_dir_ + "/vyxdb-5.0.6.tar.gz");
  // The second value is the right sum in upper case and is refused too: the comparison is by exact
  // characters, so the repository must list lower case.
  for (const std::string& listed : {std::string(32, '0'), base::ToUpper(md5)}) {
    EXPECT_EQ(download(listed), base::Sprintf("md5 of package %s is %s, the repository lists %s",
                                              server_->URL(kCentOSPath), md5, listed));
    EXPECT_TRUE(fs::is_empty(dest_)) << listed;
  }
  EXPECT_EQ(download(md5), "");
  EXPECT_EQ(file::ReadContent(dest_ + "/" + kCentOSFile), *package_);
}

TEST_F(DownloadTest, LocalHostWithoutProfile) {
  // This machine runs Debian 12, which only a registered profile covers.
  const std::string os = file::ReadContent("/etc/os-release");
  if (!base::Contains(os, "ID=debian") || !base::Contains(os, "VERSION_ID=\"12\"")) {
    GTEST_SKIP() << "not a Debian 12 machine";
  }
  // Detection results are cached, so one left by an earlier test could hide the missing profile.
  platform::ResetDistroCacheForTest();
  auto err = Fails({"download", "--dryrun"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Contains(base::ErrorText(err),
                             "unable to determine which installation package is suitable for the "
                             "current os (debian-"))
      << base::ErrorText(err);
  EXPECT_TRUE(base::Contains(base::ErrorText(err), "please use '-p' to specify by yourself"));
  EXPECT_TRUE(base::Contains(Logged(), "detect current os..."));

  utsname u{};
  ::uname(&u);
  // The fixture profile and the expected package are x86_64 only; on another machine the test ends
  // here as passed, with the refusal above checked.
  if (platform::UniformArch(u.machine) != "x86_64") return;
  fs::create_directories(ProfileDir());
  fs::copy_file(zuvak::testing::SourceDir() + "/tests/fixtures/profile/os/debian12-x86_64.yaml",
                ProfileDir() + "/debian12-x86_64.yaml");
  EXPECT_FALSE(Fails({"download", "--dryrun"}));
  // The copied profile maps Debian 12 to the CentOS x86_64 package.
  EXPECT_TRUE(base::Contains(Logged(), "target url: " + server_->URL(kCentOSPath)));
}

}  // namespace
}  // namespace zuvak::commands
