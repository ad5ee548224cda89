// The commands the upgrade steps send, run for real with bash on local directories: backups made
// under temporary names and kept once complete, one tool archive however many names, the tool
// directory kept without an OM component, exact parameter names deleted; and the local
// extraction of the new package, which reuses only files of the member's size.
#include "upgrade/steps.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "core/archive.h"
#include "core/file.h"
#include "core/util.h"
#include "deploy/installation_pkg.h"

namespace zuvak::upgrade {
namespace {

namespace fs = std::filesystem;

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string Get(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The exit status of `cmd` under bash, as the executors run it.
int Bash(const std::string& cmd) {
  const std::string line = "bash -c " + util::ShellQuote(cmd) + " >/dev/null 2>&1";
  return WEXITSTATUS(std::system(line.c_str()));
}

std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

class StepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = file::TempDir();
    d_ = {(root_ / "app").string(), (root_ / "data").string(), (root_ / "tool").string(),
          (root_ / "tmp/upgrade").string()};
    Put(root_ / "app/bin/gs_ctl", "old gs_ctl");
    Put(root_ / "app/lib/libpq.so", "old lib");
    Put(root_ / "app/.vyx_env", "dot-file");
    Put(root_ / "data/postgresql.conf", "port = 5432\n");
    Put(root_ / "data/pg_hba.conf", "host all all 0.0.0.0/0 md5\n");
    Put(root_ / "tool/lib/psutil/x.py", "psutil");
    Put(root_ / "tool/script/gs_om", "om");
    fs::create_directories(d_.Upgrade);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  NodeDirs d_;
};

TEST_F(StepsTest, BackupIsMadeUnderATemporaryNameAndAFinishedOneIsKept) {
  const fs::path app = root_ / "tmp/upgrade/backup_app_c0ffee";
  const fs::path tool = root_ / "tmp/upgrade/backup_tool_c0ffee.tar.gz";
  // Stale partial copies of interrupted runs are dropped, not copied beside.
  Put(app.string() + ".part/app/stale", "partial");
  Put(app.string() + ".part.4242/app/stale", "partial");
  Put(tool.string() + ".part.4242", "partial");
  ASSERT_EQ(Bash(BackupOldFilesCmd(d_, "c0ffee")), 0);
  for (const auto& entry : fs::directory_iterator(root_ / "tmp/upgrade")) {
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(Files(app / "app"), Files(root_ / "app"));
  EXPECT_EQ(Get(app / "postgresql.conf"), "port = 5432\n");
  EXPECT_EQ(Get(app / "pg_hba.conf"), "host all all 0.0.0.0/0 md5\n");
  const auto names = util::ListArchive(tool.string());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"./lib/psutil/x.py", "./script/gs_om"}));

  // Complete backups are kept: a rerun after the software changed must not copy the new one.
  Put(root_ / "app/bin/gs_ctl", "new gs_ctl");
  Put(root_ / "tool/script/new", "new");
  ASSERT_EQ(Bash(BackupOldFilesCmd(d_, "c0ffee")), 0);
  EXPECT_EQ(Get(app / "app/bin/gs_ctl"), "old gs_ctl");
  EXPECT_EQ(util::ListArchive(tool.string()).size(), 2u);

  // A copy that fails leaves no final name behind.
  fs::remove_all(app);
  fs::remove(root_ / "data/pg_hba.conf");
  EXPECT_NE(Bash(BackupOldFilesCmd(d_, "c0ffee")), 0);
  EXPECT_FALSE(fs::exists(app));
}

TEST_F(StepsTest, OneToolArchiveHoldsMoreNamesThanOneCommandLine) {
  const long arg_max = sysconf(_SC_ARG_MAX);
  const std::string stem(200, 'n');
  const long count = arg_max / 200 + 500;
  for (long i = 0; i < count; ++i) {
    std::ofstream(root_ / "tool" / (stem.substr(0, 190) + std::to_string(i)));
  }
  ASSERT_EQ(Bash(BackupOldFilesCmd(d_, "c")), 0);
  EXPECT_EQ(util::ListArchive((root_ / "tmp/upgrade/backup_tool_c.tar.gz").string()).size(),
            static_cast<size_t>(count) + 2);
}

TEST_F(StepsTest, ReplaceKeepsTheToolDirectoryWithoutAnOMComponent) {
  Put(root_ / "new/bin/gs_ctl", "new gs_ctl");
  Put(root_ / "om/script/gs_om", "new om");
  ASSERT_EQ(
      Bash("tar -czf " + d_.Upgrade + "/kernel.tar.gz -C " + (root_ / "new").string() +
           " . && tar -czf " + d_.Upgrade + "/om.tar.gz -C " + (root_ / "om").string() + " ."),
      0);
  struct Case {
    std::string mode, om;
    bool old_app_kept, tool_lib_kept;
  };
  for (const Case& c :
       {Case{"replace", "", false, true}, Case{"replace", "om.tar.gz", false, false},
        Case{"cover", "om.tar.gz", true, true}}) {
    SCOPED_TRACE(c.mode + " " + c.om);
    Put(root_ / "app/lib/libpq.so", "old lib");
    Put(root_ / "app/.vyx_env", "dot-file");
    Put(root_ / "tool/lib/psutil/x.py", "psutil");
    ASSERT_EQ(Bash(ReplaceCmd(d_, c.mode, "kernel.tar.gz", c.om, 0)), 0);
    EXPECT_EQ(Get(root_ / "app/bin/gs_ctl"), "new gs_ctl");
    EXPECT_EQ(fs::exists(root_ / "app/lib/libpq.so"), c.old_app_kept);
    EXPECT_EQ(fs::exists(root_ / "tool/lib/psutil/x.py"), c.tool_lib_kept);
    EXPECT_EQ(fs::exists(root_ / "tool/script/gs_om"), true);
  }
  EXPECT_TRUE(base::Contains(ReplaceCmd(d_, "replace", "k.tar.gz", "", 1), "--strip-components 1"));
}

TEST_F(StepsTest, ConfigurationPathsSurviveTheReplacementAndAKeptArchiveIsReused) {
  EXPECT_EQ(ConfigPaths().size(), 43u);
  Put(root_ / "app/bin/cluster_static_config", "static");
  Put(root_ / "app/etc/gscgroup.cfg", "cg");
  Put(root_ / "app/lib/postgresql/pg_plugin/p.so", "plugin");
  ASSERT_EQ(Bash(BackupOldConfigsCmd(d_)), 0);
  fs::remove_all(root_ / "app");
  fs::create_directories(root_ / "app");
  // A rerun after the removal must not archive the empty directory over the kept copy.
  ASSERT_EQ(Bash(BackupOldConfigsCmd(d_)), 0);
  ASSERT_EQ(Bash(RestoreOldConfigsCmd(d_)), 0);
  EXPECT_EQ(Files(root_ / "app"),
            (std::set<std::string>{"bin/cluster_static_config", "etc/gscgroup.cfg",
                                   "lib/postgresql/pg_plugin/p.so"}));
}

TEST_F(StepsTest, DeletedParametersAreMatchedByTheirWholeName) {
  Put(root_ / "data/postgresql.conf",
      "a.b = 1\naxb = 2\nx=3\nxy = 4\n#x = 5\nx = 6\nport = 5432\n");
  ASSERT_EQ(Bash(DeleteGucCmd(d_.Data, {"a.b", "x"})), 0);
  EXPECT_EQ(Get(root_ / "data/postgresql.conf"), "axb = 2\nxy = 4\n#x = 5\nport = 5432\n");
  EXPECT_EQ(DeleteGucCmd(d_.Data, {}), "");
}

// The rollback's restore run for real, then again after an interruption left a partial copy: the
// application directory is the backup's each time, the first directory moved aside is kept until
// the backups are removed, and a missing backup is reported before anything moves.
TEST_F(StepsTest, RestoreOfTheApplicationRepeatsAfterAnInterruption) {
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  EXPECT_EQ(Bash("test \"$(" + CheckBackupCmd(d_, "c") + ")\" = 1"), 0);
  ASSERT_EQ(Bash(BackupOldFilesCmd(d_, "c")), 0);
  EXPECT_EQ(Bash("test -z \"$(" + CheckBackupCmd(d_, "c") + ")\""), 0);
  const std::set<std::string> old = Files(root_ / "app");
  Put(root_ / "app/bin/gs_ctl", "new gs_ctl");
  Put(root_ / "app/bin/only_new", "new");
  Put(root_ / "data/postgresql.conf", "port = 1\n");
  ASSERT_EQ(Bash(RestoreOldAppCmd(d_, "c", user)), 0);
  EXPECT_EQ(Files(root_ / "app"), old);
  EXPECT_EQ(Get(root_ / "app/bin/gs_ctl"), "old gs_ctl");
  EXPECT_EQ(Get(root_ / "data/postgresql.conf"), "port = 5432\n");
  EXPECT_EQ(Get(root_ / "app.bak/bin/only_new"), "new");
  // Interrupted after the move: a partial copy; the rerun copies again and keeps app.bak.
  fs::remove_all(root_ / "app/lib");
  Put(root_ / "app/partial", "x");
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(Bash(RestoreOldAppCmd(d_, "c", user)), 0) << run;
    EXPECT_EQ(Files(root_ / "app"), old) << run;
    EXPECT_EQ(Get(root_ / "app.bak/bin/only_new"), "new") << run;
  }
  ASSERT_EQ(Bash(RemoveBackupsCmd(d_, "c")), 0);
  EXPECT_FALSE(fs::exists(root_ / "app.bak"));
  EXPECT_EQ(Bash("test \"$(" + CheckBackupCmd(d_, "c") + ")\" = 1"), 0);
  EXPECT_EQ(Files(root_ / "app"), old);
}

// The upgrade directory is made 0700, or taken when it is the user's own directory (closed to 0700
// if it was wider, a setgid bit kept); a link or someone else's directory is refused untouched.
TEST_F(StepsTest, UpgradeDirectoryIsTheUsersOwnAndClosed) {
  const fs::path dir = root_ / "shared/upgrade";
  const fs::path other = root_ / "other";
  const bool root = ::geteuid() == 0;
  auto made = [&](fs::perms perms) {
    fs::create_directories(dir);
    fs::permissions(dir, perms);
  };
  // Someone else's where the test may give it away (as root).
  auto foreign = [&](fs::perms perms) {
    made(perms);
    if (root) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
  };
  auto setgidParent = [&] {
    fs::create_directories(dir.parent_path());
    fs::permissions(dir.parent_path(), fs::perms(02755));
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    int want;
    unsigned mode;  // of the directory afterwards, setgid included; of the link's target for a link
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, 0, 0700},
      {"missing under a setgid parent", setgidParent, 0, 02700},
      {"own 0700", [&] { made(fs::perms::owner_all); }, 0, 0700},
      {"own 0755 of an earlier build", [&] { made(fs::perms(0755)); }, 0, 0700},
      {"own 0577", [&] { made(fs::perms(0577)); }, 0, 0700},
      {"own 2775 under a setgid parent",
       [&] {
         setgidParent();
         made(fs::perms(02775));
       },
       0, 02700},
      {"link to an own 0755 directory",
       [&] {
         fs::create_directories(dir.parent_path());
         fs::create_directory_symlink(other, dir);
       },
       1, 0755},
      {"a file",
       [&] {
         Put(dir, "x");
         fs::permissions(dir, fs::perms(0644));
       },
       1, 0644},
      {"someone else's 0700", [&] { foreign(fs::perms::owner_all); }, root ? 1 : 0, 0700},
      {"someone else's 0777", [&] { foreign(fs::perms(0777)); }, root ? 1 : 0,
       root ? 0777u : 0700u},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "shared");
    fs::remove_all(other);
    fs::create_directories(other);
    fs::permissions(other, fs::perms(0755));
    c.make();
    EXPECT_EQ(Bash("umask 022; " + MakeUpgradeDirCmd(dir.string())), c.want) << c.name;
    const fs::path seen = fs::is_symlink(dir) ? other : dir;
    EXPECT_EQ(static_cast<unsigned>(fs::status(seen).permissions() & fs::perms::mask), c.mode)
        << c.name;
  }
}

// The archives of step 2 hold key files: whatever the shell's umask, only their owner reads them.
TEST_F(StepsTest, BackupArchivesAreTheOwnersAlone) {
  Put(root_ / "app/bin/server.key.cipher", "key");
  ASSERT_EQ(Bash("umask 022; " + BackupOldFilesCmd(d_, "c")), 0);
  ASSERT_EQ(Bash("umask 022; " + BackupOldConfigsCmd(d_)), 0);
  for (const char* name : {"backup_tool_c.tar.gz", "backup_configs.tar.gz"}) {
    const auto perms = fs::status(root_ / "tmp/upgrade" / name).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << name;
  }
}

TEST_F(StepsTest, UpgradeVersionFileHoldsThreeLinesAndAnEmptyOne) {
  ASSERT_EQ(Bash(UpdateUpgradeVersionCmd(d_.App, "5.0.6", "92.920", "abc'1")), 0);
  EXPECT_EQ(Get(root_ / "app/bin/upgrade_version"), "5.0.6\n92.920\nabc'1\n\n");
}

TEST_F(StepsTest, LocalExtractionReusesOnlyWholeFiles) {
  Put(root_ / "src/pkg/VyxDB-kernel.tar.bz2", std::string(4096, 'k'));
  Put(root_ / "src/pkg/VyxDB-om.tar.gz", std::string(1024, 'o'));
  const std::string pkg_path = (root_ / "pkg.tar.gz").string();
  util::GzipTar(pkg_path, {(root_ / "src/pkg").string()});
  install::InstallationPkg pkg;
  pkg.PrefixDir = "pkg";
  pkg.KernelPkgName = "VyxDB-kernel.tar.bz2";
  pkg.OmPkgName = "VyxDB-om.tar.gz";
  pkg.IsCollection = true;
  const std::string local = (root_ / "local").string();
  fs::create_directories(local);

  const LocalPkgs got = untarNewPkgFiles(pkg_path, pkg, local);
  EXPECT_EQ(got.Kernel, local + "/pkg/VyxDB-kernel.tar.bz2");
  EXPECT_EQ(got.Om, local + "/pkg/VyxDB-om.tar.gz");
  EXPECT_EQ(got.Cm, "");
  EXPECT_EQ(fs::file_size(got.Kernel), 4096u);

  // Cut by an interrupted run: extracted again. Whole (same size): reused as it is.
  fs::resize_file(got.Kernel, 100);
  Put(got.Om, std::string(1024, 'z'));
  untarNewPkgFiles(pkg_path, pkg, local);
  EXPECT_EQ(Get(got.Kernel), std::string(4096, 'k'));
  EXPECT_EQ(Get(got.Om), std::string(1024, 'z'));
  EXPECT_EQ(Files(local),
            (std::set<std::string>{"pkg/VyxDB-kernel.tar.bz2", "pkg/VyxDB-om.tar.gz"}));
}

}  // namespace
}  // namespace zuvak::upgrade
