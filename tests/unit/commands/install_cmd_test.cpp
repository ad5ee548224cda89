// The install command: flag checks and their exit statuses, the licence prompt and the pager.
#include "commands/install_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/errors.h"
#include "base/strings.h"
#include "commands_testing.h"
#include "core/errx.h"
#include "support/pty.h"
#include "support/scripted_prompter.h"

namespace zuvak::commands {
namespace {

using zuvak::testing::Child;
using zuvak::testing::PtyPair;
using zuvak::testing::ScriptedPrompter;

// Exercises the install command at three levels: whole runs through Fails(), direct calls of
// acceptLicense() with a scripted prompter, and a child process on a pseudo-terminal. SetUp()
// writes a topology for cluster `taken`; StoreTaken() stores another cluster of that name, so a
// run whose flags are accepted still ends in an error before deployment. The prompter, PAGER, PATH
// and descriptor 1 are process-wide, so they are put back after use. The `%s` in this template
// takes the host.
constexpr const char* kTopology = R"(global:
  cluster_name: taken
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
db_servers:
  - host: %s
    role: primary
)";

// Matched byte for byte when the prompts are counted, so a change to the command's banner has to
// be made here as well.
constexpr const char* kBanner =
    "If you continue to install the software,\nyou are accepting the license agreement of the "
    "software.\n\n  [Y]: Accept and continue\n  [C]: Show content of licence agreement\n  [N]: "
    "Abort installation and exit\n\n";

class InstallCmdTest : public zuvak::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    topo_ = dir_ + "/topology.yml";
    file::WriteFile(topo_, base::Sprintf(kTopology, "10.0.0.1"), 0644);
  }
  void TearDown() override {
    // The current prompter is global; clearing it keeps this test's script out of the next one.
    prompter::SetCurrent(nullptr);
    CommandTest::TearDown();
  }
  // A stored cluster of the same name on another host: the engine refuses with 4012 before it
  // touches any host.
  void StoreTaken() {
    const std::string d = home_ + "/data/taken";
    file::MkdirAll(d, 0700);
    file::WriteFile(d + "/topology.yml", base::Sprintf(kTopology, "10.0.0.9"), 0600);
  }

  std::string topo_;
};

TEST_F(InstallCmdTest, FlagChecksComeInOrder) {
  std::string out;
  auto err = Fails({"install"}, &out);
  EXPECT_EQ(out, "Please specify config file with '-f'\n");
  EXPECT_EQ(errx::ExitCodeOf(err), 127);

  // The version check comes first, and nothing was installed: exit 1, no error text of its own.
  err = Fails({"install", "-f", topo_, "--db-version", "2.0.2", "-b", "64"}, &out);
  // Block size 64 is not supported either, yet the output speaks of the version alone, which shows
  // the order of the checks.
  EXPECT_EQ(out,
            "The version '2.0.2' is not supported yet\nType 'zuvak candidate db' to show "
            "available versions\n");
  EXPECT_EQ(errx::ExitCodeOf(err), 1);
  EXPECT_EQ(base::ErrorText(err), "");

  // Zero is refused like any other wrong size and does not mean the default.
  err = Fails({"install", "-f", topo_, "-b", "0"});
  EXPECT_EQ(base::ErrorText(err), "invalid block size: 0, only support 8, 16, 32");
  EXPECT_EQ(errx::ExitCodeOf(err), 1);

  StoreTaken();
  // Reaching error 4012 proves that each size passed the flag checks.
  for (const char* bs : {"8", "16", "32"}) {
    err = Fails({"install", "-f", topo_, "-y", "-b", bs, "--db-version", "5.0.6"}, &out);
    EXPECT_EQ(base::ErrorText(err), "[ZUVAK-4012] cluster name 'taken' already exist") << bs;
    EXPECT_EQ(errx::ExitCodeOf(err), 127);
    EXPECT_EQ(out, "") << "no banner with -y";
  }
}

TEST_F(InstallCmdTest, LicencePrompt) {
  ::setenv("PAGER", "less -R", 1);  // one program name that does not exist: the text is printed
  struct Case {
    std::vector<std::string> answers;
    int banners;
    bool shown;
    std::string refused;  // the abort text, or empty when accepted
    std::string err;
  };
  // The banner is printed before each question. For yes, c, n: "yes" is not recognized (banner 1),
  // "c" shows the text (banner 2) and "n" aborts (banner 3). An empty answer takes the default, Y.
  const Case cases[] = {
      {{""}, 1, false, "", ""},
      {{"y"}, 1, false, "", ""},
      {{"Y"}, 1, false, "", ""},
      {{"yes", "c", "n"},
       3,
       true,
       "operation aborted by user (with answer 'n')",
       "unrecognized input: \"yes\"\n"},
      {{"C", "N"}, 2, true, "operation aborted by user (with answer 'N')", ""},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<ScriptedPrompter>();
    for (const auto& a : c.answers) p->Text(a, "Please enter (default: Y)");
    prompter::SetCurrent(p);
    std::ostringstream out, err;
    std::string refused;
    try {
      acceptLicense(out, err);
    } catch (const std::exception& e) {
      // acceptLicense() returns when the licence is accepted and throws when it is refused, so an
      // empty string here means accepted.
      refused = e.what();
    }
    EXPECT_EQ(refused, c.refused) << c.answers[0];
    EXPECT_TRUE(p->Done());
    EXPECT_EQ(err.str(), c.err);
    std::string text = out.str();
    int banners = 0;
    // Stepping one past the start of a match keeps find() from returning the same banner again.
    for (size_t at = 0; (at = text.find(kBanner, at)) != std::string::npos; at += 1) ++banners;
    EXPECT_EQ(banners, c.banners) << c.answers[0];
    EXPECT_EQ(text.find("Licence agreement of the database software") != std::string::npos,
              c.shown);
  }
  ::unsetenv("PAGER");
}

// The pager gets the text on its standard input and writes to the program's standard output.
TEST_F(InstallCmdTest, PagerAndPlainText) {
  struct Case {
    const char* pager;  // nullptr: unset
    const char* path;
    bool through_pager;
  };
  // `cat` copies the text to descriptor 1; `false` exits with a failure, after which the text is
  // printed instead.
  const Case cases[] = {
      {"cat", "/usr/bin:/bin", true},
      {"", "/nonexistent", false},  // no PAGER and no less: printed
      {"false", "/usr/bin:/bin", false},
  };
  // Copied into a string, because setenv may invalidate the pointer getenv returned.
  const std::string old_path = ::getenv("PATH");
  for (const auto& c : cases) {
    ::setenv("PAGER", c.pager, 1);
    ::setenv("PATH", c.path, 1);
    const std::string captured = dir_ + "/stdout";
    const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Flushed before the switch, or text already buffered would land in the capture file.
    fflush(stdout);
    // The pager is a separate process that inherits descriptor 1, so the descriptor itself is
    // redirected; `saved` keeps the original.
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    auto p = std::make_shared<ScriptedPrompter>();
    // "c" shows the licence and "y" then ends the loop.
    p->Text("c").Text("y");
    prompter::SetCurrent(p);
    std::ostringstream out, err;
    acceptLicense(out, err);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fd);
    const bool in_pager = base::Contains(file::ReadContent(captured), "Licence agreement");
    const bool printed = base::Contains(out.str(), "Licence agreement");
    EXPECT_EQ(in_pager, c.through_pager) << c.pager;
    EXPECT_EQ(printed, !c.through_pager) << c.pager;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("PAGER");
}

TEST_F(InstallCmdTest, CtrlCAtTheLicencePromptExits130) {
  PtyPair pty;
  Child child({"install", "-f", topo_}, pty.slave(), pty.slave(), pty.slave(), true, dir_);
  // Typing waits for the prompt, so that the key arrives while the question is open.
  ASSERT_NE(pty.ReadUntil("Please enter").find("Please enter"), std::string::npos) << pty.Output();
  // Byte 3 is what a terminal sends for Ctrl-C; the expected status is 128 + 2, the number of
  // SIGINT.
  pty.Type("\x03");
  EXPECT_EQ(child.Wait(), 130);
  EXPECT_TRUE(base::Contains(pty.Drain(), "receive signal: ^C")) << pty.Output();
}

}  // namespace
}  // namespace zuvak::commands
