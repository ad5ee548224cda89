// Tab completion of zuvak itself in real bash, zsh and fish, through a pseudo-terminal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/shell.h"
#include "support/test_paths.h"

namespace zuvak::commands {
namespace {

using zuvak::testing::InteractiveShell;
using Kind = InteractiveShell::Kind;
namespace fs = std::filesystem;

// Starts one interactive shell of each kind, loads the completion script that the program prints
// for it, then types unfinished command lines ending in a tab and a newline. The awaited text is
// output of the completed command and is not part of the typed keys, so the shell's echo alone
// cannot satisfy a check.
TEST(CompletionShellTest, ZuvakCompletesInEveryShell) {
  char tmpl[] = "/tmp/zuvak_compshell_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  fs::create_directories(dir + "/bin");
  // The setup strings and the typed lines all say plain `zuvak`, so the link supplies that name
  // whatever the built file is called.
  fs::create_symlink(zuvak::testing::ProgramPath(), dir + "/bin/zuvak");
  const std::map<std::string, std::string> env = {{"ZUVAK_HOME", dir + "/home"},
                                                  {"ZUVAK_NO_CHECK_VERSION", "true"}};
  struct Case {
    std::string keys;
    std::string shown;
  };
  // A subcommand, a nested one, and a flag name, each then run.
  const Case cases[] = {
      {"zuvak vers\t\n", "ZUVAK Version:"},
      {"zuvak meta ho\t\n", dir + "/home"},
      {"zuvak meta home --he\t\n", "Print home dir of metadata"},
  };
  struct Shell {
    Kind kind;
    std::string setup;
  };
  const Shell shells[] = {
      {Kind::kBash,
       "source /usr/share/bash-completion/bash_completion; source <(zuvak completion bash)"},
      {Kind::kZsh,
       "autoload -U compinit; compinit -u; source <(zuvak completion zsh); compdef _zuvak zuvak"},
      {Kind::kFish, "zuvak completion fish | source"},
  };
  for (const Shell& s : shells) {
    InteractiveShell sh(s.kind, dir, dir + "/bin", 80, env);
    sh.Run(s.setup);
    // The cases share one shell, because the completion loaded by the setup lasts only for that
    // session.
    for (const Case& c : cases) {
      std::string shown = sh.TypeLine(c.keys, c.shown);
      EXPECT_NE(shown.find(c.shown), std::string::npos) << c.keys << "\nshell showed:\n" << shown;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvak::commands
