// The preparing steps of an installation over scripted executors: user creation for the missing
// users only, the package's path and checks, the cluster-manager gate and the database password,
// and the distribution into one temporary directory per logic node.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/dbversion.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/mapped_file.h"
#include "deploy/installation_pkg.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"
#include "support/error_text.h"
#include "support/test_paths.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::CodeOf;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Host .1 carries two OS users, host .2 one.
constexpr const char* kTopology = R"(global:
  cluster_name: prep
  user: vyx
  group: vyx
  user_password: Secret_123
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
    password: pw
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.1
    role: standby
    user: vyx2
    group: vyx2
    db_port: 28000
)";

// Exercises the installer's preparing steps on fake executors but with real package files, built
// once per suite by mkpkg into dir_. Make creates a fresh config, model, Option and Installer, and
// binds one executor per logic node, stored in execs_ under its user@host label. A test then sets
// options or lacking users, runs a step such as PrepareUser, PreparePackage, ValidatePackage,
// CompleteConfig or DistributePackage, and inspects the installer's fields and the commands
// recorded. Options belong after Make, which replaces opt_, and a reference from an earlier Make
// is dead after the next.
class PrepareTest : public clusterinfo::testing::ClusterTest {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer because the directory lasts from the suite's set-up to its tear-down, not
    // for one test.
    dir_ = new std::string(file::TempDir());
    const std::string cmd = "python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                            *dir_ + " vyxdb-5.0.6.tar.gz vyxdb-5.0.6-cm-only.tar.gz >/dev/null";
    // Only standard output is discarded, so whatever mkpkg prints on standard error still appears
    // beside the failure.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    // The directory goes first, since its path is read from the string that is deleted next.
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string Pkg(const std::string& name) { return *dir_ + "/" + name; }

  void SetUp() override {
    ClusterTest::SetUp();
    platform::LoadEmbededFiles("");
  }

  // An installer of `yaml` whose logic nodes run on scripted executors of their own, kept by
  // node label.
  Installer& Make(const std::string& yaml = kTopology) {
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    std::shared_ptr<clusterinfo::ClusterInfo> model = OfflineModel(cfg_.get());
    clusterinfo::testing::BindExecutors(*model, [&](clusterinfo::LogicNode& ln) {
      // The same pointer is kept in execs_ and bound to the node, so replies scripted after Make
      // reach the installer. The key is the label and not the host, because the two users of .1
      // need separate executors; another Make overwrites the entries of equal labels.
      return execs_[ln.UserHost()] = std::make_shared<FakeExecutor>(ln.Host, "root");
    });
    // Kept by the fixture as well as the installer, so a test can change an option, or read back a
    // changed PkgPath, through opt_.
    opt_ = std::make_shared<Option>();
    inst_ = std::make_unique<Installer>(cfg_.get(), opt_, model);
    return *inst_;
  }
  FakeExecutor& Exec(const std::string& label) { return *execs_.at(label); }
  // Commands of that node's executor containing `fragment`.
  std::vector<std::string> Sent(const std::string& label, const std::string& fragment) {
    // Keeps the order in which the commands were sent, and a fragment nobody sent gives an empty
    // list, so callers check the size before using an element.
    std::vector<std::string> out;
    for (const auto& c : Exec(label).Commands()) {
      if (base::Contains(c, fragment)) out.push_back(c);
    }
    return out;
  }
  InstallationPkg Parsed(dbversion::VersionCfg v) {
    // Only the version data is filled in, which lets CompleteConfig be tried on versions for which
    // no package file was built.
    InstallationPkg p;
    p.VerCfg = std::move(v);
    return p;
  }

  static std::string* dir_;
  // Declared before inst_, so that at the end of a test the installer is destroyed before the
  // config it points to.
  std::unique_ptr<config::Config> cfg_;
  std::shared_ptr<Option> opt_;
  std::unique_ptr<Installer> inst_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};
std::string* PrepareTest::dir_ = nullptr;

TEST_F(PrepareTest, UsersOnlyForTheMissingOnes) {
  Installer& in = Make();
  // vyx2 on .1 exists; host .2 runs inside a container.
  in.AddLackUser("vyx@10.0.0.1");
  in.AddLackUser("vyx@10.0.0.2");
  // This reply marks .2 as a container, which lowers one of the limits checked below.
  Exec("vyx@10.0.0.2").On("/proc/1/cgroup", clusterinfo::testing::Out("in-container"));
  in.PrepareUser(ctx_);

  // One chain per lacking user, two in all; the existing vyx2 gets neither a chain nor a command.
  ASSERT_EQ(in.TaskChains().size(), 2u);
  EXPECT_TRUE(Exec("vyx2@10.0.0.1").Commands().empty());
  for (const std::string host : {"10.0.0.1", "10.0.0.2"}) {
    SCOPED_TRACE(host);
    const std::string label = "vyx@" + host;
    const auto add = Sent(label, "useradd");
    ASSERT_EQ(add.size(), 1u);
    // The command that adds the user also looks it up by id, with the name quoted.
    EXPECT_TRUE(base::Contains(add[0], "id -u 'vyx' ")) << add[0];
    // The password goes on standard input, never into the command.
    EXPECT_FALSE(base::Contains(add[0], "Secret_123"));
    // Commands gives only the text, so the matching call is looked up again to reach its options,
    // where standard input is kept.
    for (const auto& call : Exec(label).Calls()) {
      if (call.Cmd == add[0]) {
        EXPECT_TRUE(base::Contains(call.Opt.Stdin, "vyx:Secret_123"));
      }
    }
    const auto limits = Sent(label, "limits.conf");
    ASSERT_EQ(limits.size(), 1u);
    // Eight lines: soft and hard of each item, nproc lower inside a container.
    const std::string nproc = host == "10.0.0.2" ? "65535" : "unlimited";
    // Two types times four items make the eight lines. They are compared as one sorted block: the
    // "hard" lines come before the "soft" ones, and within a type the items run as, nofile, nproc,
    // stack. A change in the order written fails here just as a changed value does.
    std::vector<std::string> want;
    for (const std::string type : {"soft", "hard"}) {
      for (const std::string& item_value : std::vector<std::string>{
               "as\tunlimited", "nproc\t" + nproc, "nofile\t1000000", "stack\tunlimited"}) {
        want.push_back("vyx\t" + type + "\t" + item_value + "  # zuvak added");
      }
    }
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(base::Contains(limits[0], base::Join(want, "\n"))) << limits[0];
  }

  // Nothing at all without missing users, or with --skip-create-user.
  Installer& none = Make();
  none.PrepareUser(ctx_);
  EXPECT_TRUE(none.TaskChains().empty());
  // Make has just replaced every executor of this topology, so the commands of the first installer
  // do not count here.
  for (const auto& [label, exec] : execs_) EXPECT_TRUE(exec->Commands().empty()) << label;
  Installer& skip = Make();
  opt_->SkipCreateUser = true;
  // A user is recorded as lacking on purpose: without one, the empty result would not show that
  // the option had any effect.
  skip.AddLackUser("vyx@10.0.0.1");
  skip.PrepareUser(ctx_);
  EXPECT_TRUE(skip.TaskChains().empty());
  for (const auto& [label, exec] : execs_) EXPECT_TRUE(exec->Commands().empty()) << label;
}

TEST_F(PrepareTest, UserFailuresComeBackTogetherWithEveryChainRegistered) {
  Installer& in = Make();
  in.AddLackUser("vyx@10.0.0.1");
  in.AddLackUser("vyx@10.0.0.2");
  in.AddLackUser("vyx2@10.0.0.1");
  // .2 creates its user but cannot write the limits; vyx2's login has no sudo right.
  Exec("vyx@10.0.0.2")
      .On("limits.conf",
          {"", "read-only file system", std::make_exception_ptr(base::ExitError(1))});
  // No sudo means the step fails for this user before a chain exists. Only the node's mixin is
  // replaced; execs_ still holds the executor made by Make.
  auto nosudo = std::make_shared<FakeExecutor>("10.0.0.1", "vyx2");
  nosudo->SetSudo(false);
  for (const auto& ln : in.Cinfo->LogicNodes()) {
    if (ln->UserHost() == "vyx2@10.0.0.1") ln->ExecMixin = clusterinfo::testing::FakeMixin(nosudo);
  }

  // Two of three users fail, for different reasons, and one error has to carry both texts joined
  // by "; ".
  const std::string err = ErrorOf([&] { in.PrepareUser(ctx_); });
  EXPECT_TRUE(base::Contains(err, "no sudo executor provided to create user")) << err;
  EXPECT_TRUE(base::Contains(err, "read-only file system")) << err;
  EXPECT_TRUE(base::Contains(err, "; ")) << err;
  // The chain that failed half-way is registered for the rollback; the good one ran to its end.
  const auto chains = in.TaskChains();
  // Two chains for three lacking users, because vyx2 never got one.
  ASSERT_EQ(chains.size(), 2u);
  for (const auto& c : chains) {
    const auto st = c->Statuses();
    // Each chain has two tasks, the user and then its limits. On .2 the first is done and the
    // second failed, so the registered chain is what lets a rollback remove the user already
    // created there.
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0], task::Status::kDone);
    EXPECT_EQ(st[1], c->Exec->Host() == "10.0.0.2" ? task::Status::kFailed : task::Status::kDone);
  }
}

TEST_F(PrepareTest, PackagePath) {
  const std::string local = Pkg("vyxdb-5.0.6.tar.gz");
  struct Case {
    std::string path;
    bool skip_distro;
    int64_t code;
  };
  // With the distribution check skipped, an empty path ends in 4022. The capitalised scheme is
  // taken for a local file name and fails as a missing file, with the same 50205 as a path that
  // does not exist.
  for (const Case& c : std::vector<Case>{
           {"", true, 4022},
           // Only lower-case "http" makes a URL.
           {"Http://127.0.0.1:1/vyxdb-5.0.6.tar.gz", false, 50205},
           {"/no/such/vyxdb.tar.gz", false, 50205},
           {local, true, 0},
       }) {
    SCOPED_TRACE(c.path);
    Installer& in = Make();
    opt_->PkgPath = c.path;
    opt_->SkipCheckDistro = c.skip_distro;
    EXPECT_EQ(CodeOf([&] { in.PreparePackage(ctx_); }), c.code);
    if (c.code == 50205) {
      // A second call on the same installer gives the same failure, so the first left nothing
      // behind that changes the outcome.
      EXPECT_EQ(ErrorOf([&] { in.PreparePackage(ctx_); }),
                "[ZUVAK-50205] file '" + c.path + "' not exist");
    }
    // A download would put the cached file's path here, and an online choice would set pkg.
    // Neither happens in these cases, and no host is asked anything.
    EXPECT_EQ(opt_->PkgPath, c.path);
    EXPECT_EQ(in.pkg, nullptr);
    for (const auto& [label, exec] : execs_) EXPECT_TRUE(exec->Commands().empty()) << label;
  }
}

TEST_F(PrepareTest, OnlinePackageChecksum) {
  const std::string path = Pkg("vyxdb-5.0.6.tar.gz");
  // Computed from the built file, so the matching case agrees with whatever mkpkg produced for
  // this run.
  const std::string md5 = file::CalcMD5(path);
  struct Case {
    std::string catalogue_md5;
    bool skip_check;
    bool refused;
  };
  // A wrong sum is refused, and so is the right one in upper case. An empty catalogue sum means
  // there is nothing to compare, and the skip option accepts even a wrong one.
  for (const Case& c : std::vector<Case>{
           {"0123456789abcdef0123456789abcdef", false, true},
           {base::ToUpper(md5), false, true},  // compared byte for byte
           {md5, false, false},
           {"", false, false},
           {"0123456789abcdef0123456789abcdef", true, false},
       }) {
    SCOPED_TRACE(c.catalogue_md5 + (c.skip_check ? " skipped" : ""));
    Installer& in = Make();
    opt_->PkgPath = path;
    opt_->SkipCheckPackage = c.skip_check;
    // Setting pkg is what makes the package count as an online one with a catalogue sum to meet; a
    // package given by path leaves it null.
    in.pkg = std::make_unique<platform::Package>(
        platform::Package{"https://example.invalid/vyxdb-5.0.6.tar.gz", c.catalogue_md5, {}});
    const std::string err = ErrorOf([&] { in.ValidatePackage(ctx_); });
    if (c.refused) {
      EXPECT_EQ(err, "bad package, wrong md5 value");
      // The refusal comes before the package is parsed, so no later step can pick up its version
      // data.
      EXPECT_EQ(in.db_pkg_info, nullptr);
      continue;
    }
    EXPECT_EQ(err, "");
    ASSERT_NE(in.db_pkg_info, nullptr);
    EXPECT_EQ(in.db_pkg_info->VerCfg->Version, "5.0.6");
    // The kernel ran on the primary's host unless the checks are skipped.
    EXPECT_EQ(Sent("vyx@10.0.0.1", "vyxdb --version").size(), c.skip_check ? 0u : 1u);
  }

  // The catalogue sum is present, so the missing file has to be read and the failure shows up
  // while computing its MD5. The error names the path.
  Installer& gone = Make();
  opt_->PkgPath = Pkg("vanished.tar.gz");
  gone.pkg = std::make_unique<platform::Package>(platform::Package{"", md5, {}});
  EXPECT_TRUE(base::Contains(ErrorOf([&] { gone.ValidatePackage(ctx_); }),
                             "calculate md5 value of " + Pkg("vanished.tar.gz") + ": "));
}

TEST_F(PrepareTest, ParsedPackage) {
  // A package given by path: no checksum check, the version stored, the default block size.
  Installer& in = Make();
  opt_->PkgPath = Pkg("vyxdb-5.0.6.tar.gz");
  in.ValidatePackage(ctx_);
  // With no block size given the 64-bit kernel archive is chosen; the name must end that way.
  const std::string kernel = in.db_pkg_info->KernelPkgName;
  EXPECT_TRUE(kernel.ends_with("-64bit.tar.gz")) << kernel;
  // The version is filed under the cluster's name, "prep" in this topology, and must contain the
  // commit of the package just parsed.
  const std::string stored = file::ReadContent(metadata::ClusterPath("prep", {"version.yml"}));
  EXPECT_TRUE(base::Contains(stored, in.db_pkg_info->VerCfg->CommitID)) << stored;

  // The built package has no kernel for these two sizes, and the error names the size asked for
  // rather than falling back to the default.
  for (const int bs : {16, 32}) {
    Installer& b = Make();
    opt_->PkgPath = Pkg("vyxdb-5.0.6.tar.gz");
    opt_->BlockSize = bs;
    EXPECT_EQ(ErrorOf([&] { b.ValidatePackage(ctx_); }),
              "not found kernel package for block size " + std::to_string(bs));
  }

  Installer& cm_only = Make();
  // This package comes without usable kernel version data, so validation stops with an error
  // instead of going on with none.
  opt_->PkgPath = Pkg("vyxdb-5.0.6-cm-only.tar.gz");
  EXPECT_EQ(ErrorOf([&] { cm_only.ValidatePackage(ctx_); }), "parsed version.cfg, but got nil");
}

TEST_F(PrepareTest, ClusterManagerGateAndPassword) {
  constexpr const char* kOne = R"(global:
  cluster_name: one
  user: vyx
  db_password: Given_pw1
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
)";
  struct Case {
    std::string name;
    const char* yaml;
    std::string vendor, version;
    bool install_cm, assume_yes;
    std::vector<std::string> answers;
    bool enable_cm;
    std::string warning;
    int64_t code;
  };
  // kTopology has three instances and kOne has one. Version 3.0.6 needs 3 and 5.0.6 needs 2, so
  // one instance falls short of both, while below 3.0.0 no count helps. Falling short asks whether
  // to go on without the cluster manager: "y" or -y continues with it switched off, and an empty
  // answer declines with 4038. Another vendor skips the version check, so its 2.0.0 keeps the
  // cluster manager with a single instance.
  for (const Case& c : std::vector<Case>{
           {"no cm asked", kOne, "VyxDB", "5.0.6", false, false, {}, false, "", 0},
           {"other vendor",
            kOne,
            "Ranqo",
            "2.0.0",
            true,
            false,
            {},
            true,
            "Not VyxDB, skip check db version for installing CM",
            0},
           {"below 3.0.0",
            kTopology,
            "VyxDB",
            "2.1.1",
            true,
            false,
            {"y"},
            false,
            "db version is lower than 3.0.0, not support cm",
            0},
           {"3.0.6 with 3", kTopology, "VyxDB", "3.0.6", true, false, {}, true, "", 0},
           {"3.0.6 with 1, -y",
            kOne,
            "VyxDB",
            "3.0.6",
            true,
            true,
            {},
            false,
            "install cm required at least 3 instances for vyxdb 3.0.6, skip",
            0},
           {"5.0.6 with 1, declined",
            kOne,
            "VyxDB",
            "5.0.6",
            true,
            false,
            {""},
            false,
            "install cm required at least 2 instances for vyxdb 5.0.6, skip",
            4038},
           {"5.0.6 with 3", kTopology, "VyxDB", "5.0.6", true, false, {}, true, "", 0},
       }) {
    SCOPED_TRACE(c.name);
    // kTopology has no database password: it is asked last, also under -y.
    std::vector<std::string> answers = c.answers;
    // The yaml members are compared as pointers, which works because each case holds one of the
    // two constants. A case that ends in an error never reaches the password question.
    const bool asks_password = c.yaml == kTopology && c.code == 0;
    if (asks_password) answers.push_back("Typed_pw9");
    // The script of answers has to be in place before CompleteConfig runs, with the confirmation's
    // answer ahead of the password.
    auto prompter = Script(answers);
    Installer& in = Make(c.yaml);
    opt_->InstallCm = c.install_cm;
    opt_->AssumeYes = c.assume_yes;
    // The model's switch starts equal to the option, so a false seen after a successful run was
    // set by the gate whenever the cluster manager was asked for.
    in.Cinfo->Global->EnableCM = c.install_cm;
    in.db_pkg_info =
        std::make_shared<InstallationPkg>(Parsed({c.vendor, c.version, "92.920", "abcd1234", ""}));
    EXPECT_EQ(CodeOf([&] { in.CompleteConfig(ctx_); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(in.Cinfo->Global->EnableCM, c.enable_cm);
    }
    const bool asked_cm = !c.answers.empty();
    // The password prompt leaves no label. In the "below 3.0.0" case two answers are used but one
    // label is recorded.
    EXPECT_EQ(prompter->labels.size(), asked_cm ? 1u : 0u);
    if (asked_cm) {
      EXPECT_EQ(prompter->labels[0], "Do you want to continue install db cluster without cm");
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(base::Contains(Logged(), c.warning)) << c.warning;
    }
    if (asks_password) {
      const std::string stored = in.Cinfo->Global->DBPassword;
      // The typed password must not be kept as plain text: the stored value differs from it and
      // decrypts back to it.
      EXPECT_NE(stored, "Typed_pw9");
      EXPECT_EQ(encrypt::Decrypt(stored), "Typed_pw9");
    } else if (c.code == 0) {
      // A password given in the config takes the same form as a typed one, so later steps can
      // decrypt either without knowing where it came from.
      EXPECT_EQ(encrypt::Decrypt(in.Cinfo->Global->DBPassword), "Given_pw1");
    }
  }

  // A version the gate cannot read is an error.
  Script({});
  Installer& bad = Make(kOne);
  opt_->InstallCm = true;
  bad.db_pkg_info = std::make_shared<InstallationPkg>(Parsed({"VyxDB", "five", "", "", ""}));
  // Only the presence of an error is required, not its wording.
  EXPECT_NE(ErrorOf([&] { bad.CompleteConfig(ctx_); }), "");
}

TEST_F(PrepareTest, DistributionIntoOneDirectoryPerLogicNode) {
  Installer& in = Make();
  opt_->PkgPath = Pkg("vyxdb-5.0.6.tar.gz");
  // An empty object is enough, because the distribution only has to hand this pointer on to each
  // logic node, as the last loop checks.
  in.db_pkg_info = std::make_shared<InstallationPkg>();
  in.DistributePackage(ctx_);

  // Every upload sends from the one read of the package.
  std::shared_ptr<const file::MappedFile> content;
  for (const std::string label : {"vyx@10.0.0.1", "vyx2@10.0.0.1", "vyx@10.0.0.2"}) {
    SCOPED_TRACE(label);
    const auto dir = in.GetTmpDir(label);
    ASSERT_TRUE(dir.has_value());
    // The fake returns the same directory name to all three nodes, so the records can be told
    // apart only by their label.
    EXPECT_EQ(dir->dir, "/tmp/tmp.fake");
    // The executor that made the directory is recorded with it, so the clean-up can remove it
    // under the same login.
    EXPECT_EQ(dir->creator, execs_.at(label));
    const auto up = Exec(label).Uploads();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].From, opt_->PkgPath);
    EXPECT_EQ(up[0].To, "/tmp/tmp.fake/vyxdb-5.0.6.tar.gz");
    EXPECT_TRUE(up[0].Opt.ShowProgress);
    ASSERT_TRUE(up[0].Opt.Content);
    // The first upload sets the reference and the others must hold the very same object, not
    // merely equal bytes, so three uploads share one mapping of the file.
    if (!content) content = up[0].Opt.Content;
    EXPECT_EQ(up[0].Opt.Content, content);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing the whole package.
    EXPECT_TRUE(up[0].Opt.Content->Data() == up[0].Content);
  }
  for (const auto& lni : in.logic_node_installers) {
    // The node's path is its directory plus the package's own file name.
    EXPECT_EQ(lni->pkg_path, "/tmp/tmp.fake/vyxdb-5.0.6.tar.gz");
    EXPECT_EQ(lni->db_pkg_info, in.db_pkg_info);
  }

  // One unreachable node: the first error, wrapped; the others' directories are still recorded
  // for the clean-up.
  Installer& broken = Make();
  opt_->PkgPath = Pkg("vyxdb-5.0.6.tar.gz");
  // The connection itself fails, so .2 never gets as far as making a directory and has none
  // recorded below.
  Exec("vyx@10.0.0.2").FailConnect(std::make_exception_ptr(base::Error("dial tcp: refused")));
  EXPECT_EQ(ErrorOf([&] { broken.DistributePackage(ctx_); }),
            "distribute package: dial tcp: refused");
  // One failure must not lose track of directories already made on other nodes: a missing record
  // would leave the clean-up nothing to remove them by.
  EXPECT_TRUE(broken.GetTmpDir("vyx@10.0.0.1").has_value());
  EXPECT_TRUE(broken.GetTmpDir("vyx2@10.0.0.1").has_value());
  EXPECT_FALSE(broken.GetTmpDir("vyx@10.0.0.2").has_value());
}

}  // namespace
}  // namespace zuvak::install
