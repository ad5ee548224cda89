// cluster is-in-upgrade and the upgrade guard over real state files, in-process with the hooks
// zuvak sets at start-up, and through the built program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "commands_testing.h"
#include "core/util.h"
#include "support/program_status.h"
#include "support/test_paths.h"
#include "upgrade/probes.h"

namespace zuvak::commands {
namespace {

namespace fs = std::filesystem;

// A state with both versions and one node part-way through. The lock test also compares the file
// with it byte for byte.
constexpr char kInProgress[] =
    R"({"is_in_upgrade":true,"old_ver_cfg":{"version":"3.0.6","number":"92.623"},)"
    R"("new_ver_cfg":{"version":"5.0.7","number":"92.920"},"node_infos":[{"id":6001,"cur_step":3}]})";

// Fixture with one cluster, "up", whose upgrade state file each test plants for itself. The hook
// is process-wide, so it is saved and put back around the test.
class UpgradeCmdTest : public testing::CommandTest {
 protected:
  // The base set-up comes first because the commands and paths below depend on its home. The hooks
  // are registered by hand since these runs do not pass through the program's start-up.
  void SetUp() override {
    CommandTest::SetUp();
    upgrade::RegisterHooks();
    Run({"meta", "home"});
    // Creates the cluster directory along with tmp/upgrade, so both topology.yml and the state
    // file have a place to be written.
    fs::create_directories(metadata::ClusterPath("up", {"tmp", "upgrade"}));
    file::WriteFile(metadata::ClusterPath("up", {"topology.yml"}),
                    "global:\n  cluster_name: up\n  user: vyx\ndb_servers:\n  - host: 10.0.0.1\n",
                    0600);
  }
  void TearDown() override {
    // Without this, later tests in the same binary would run with the upgrade hook still
    // installed.
    antidep::UpgradeVersionHook = saved_version_;
    CommandTest::TearDown();
  }
  // Null and "" are different cases: null removes the file, and is harmless when there is none,
  // while "" leaves an empty file behind.
  void Plant(const char* content) {
    const std::string meta = metadata::ClusterPath("up", {"tmp", "upgrade", ".upgrade.meta"});
    if (content == nullptr) {
      fs::remove(meta);
    } else {
      file::WriteFile(meta, content, 0600);
    }
  }

  // Initialised when the fixture is constructed, which is before SetUp registers the hooks, so it
  // holds the earlier value.
  decltype(antidep::UpgradeVersionHook) saved_version_ = antidep::UpgradeVersionHook;
};

TEST_F(UpgradeCmdTest, AnswersAndGuardFollowTheStateFile) {
  struct Case {
    const char* content;  // none: no file
    bool in_upgrade;
  };
  // A missing, empty, cut-off or non-object file reads as "not in upgrade" instead of raising an
  // error, and so does a 0 in place of a boolean. The last case shows that the flag alone is
  // enough, without versions or nodes.
  const Case cases[] = {{nullptr, false},
                        {"", false},
                        {"{", false},
                        {"[]", false},
                        {kInProgress, true},
                        {R"({"is_in_upgrade":0})", false},
                        {"{\"is_in_upgrade\":true}", true}};
  for (const Case& c : cases) {
    const std::string what = c.content ? c.content : "no file";
    Plant(c.content);
    const Outcome answer = Exec({"cluster", "-n", "up", "is-in-upgrade"});
    EXPECT_EQ(answer.error, "") << what;
    EXPECT_EQ(answer.out, c.in_upgrade ? "true\n" : "false\n") << what;
    // The same state is read a second time, now by the guard in front of an ordinary command, so
    // the answer and the guard cannot drift apart.
    const Outcome guarded = Exec({"cluster", "-n", "up", "modify-comment", "--comment", "x"});
    if (c.in_upgrade) {
      EXPECT_EQ(guarded.error, "the cluster \"up\" is in upgrade process") << what;
      EXPECT_EQ(guarded.status, 1) << what;
    } else {
      EXPECT_EQ(guarded.error, "") << what;
    }
  }
  // An unknown cluster: the pre-run's error, nothing printed.
  const Outcome unknown = Exec({"cluster", "-n", "nosuch", "is-in-upgrade"});
  EXPECT_NE(unknown.error, "");
  EXPECT_EQ(unknown.out, "");
}

// Rollback and commit take the cluster lock as upgrade does: refused beside a holder, before the
// state file is read.
TEST_F(UpgradeCmdTest, RollbackAndCommitWaitForNoOneHoldingTheLock) {
  Plant(kInProgress);
  const std::string lock = metadata::ClusterPath("up", {".pid.lock"});
  // The parent's pid stands for a holder that is running and is not this process.
  file::WriteFile(lock, std::to_string(::getppid()) + "\n", 0600);
  for (const char* sub : {"upgrade-rollback", "upgrade-commit"}) {
    const Outcome o = Exec({"cluster", "-n", "up", sub});
    EXPECT_EQ(o.error, "cluster locked by other process") << sub;
    EXPECT_EQ(o.status, 1) << sub;
  }
  // The planted state must be unchanged after both refusals.
  EXPECT_EQ(file::ReadContent(metadata::ClusterPath("up", {"tmp", "upgrade", ".upgrade.meta"})),
            kInProgress);
}

// The program itself registers the hooks: its answer comes from the file.
TEST_F(UpgradeCmdTest, TheProgramReadsTheStateFile) {
  Plant(kInProgress);
  // The home is quoted for the shell, and stderr is merged into the output, so a stray warning or
  // error breaks the exact comparison below and is shown with it.
  const std::string cmd = "ZUVAK_HOME=" + util::ShellQuote(home_) +
                          " ZUVAK_NO_CHECK_VERSION=true " + zuvak::testing::ProgramPath() +
                          " cluster -n up is-in-upgrade --disable-debug-log 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // The output is read to its end before pclose, which waits for the shell and returns a wait
  // status, not a plain exit code; ShellStatus turns it into one.
  EXPECT_EQ(zuvak::testing::ShellStatus(::pclose(p)), 0) << out;
  EXPECT_EQ(out, "true\n");
}

}  // namespace
}  // namespace zuvak::commands
