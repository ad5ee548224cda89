// The completion scripts in real bash, zsh and fish, driven through a pseudo-terminal on a small
// program of the framework (tests/programs/comp_demo.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/vipex/command.h"
#include "core/file.h"
#include "support/shell.h"
#include "support/test_paths.h"

namespace zuvak::vipex {
namespace {

using zuvak::testing::InteractiveShell;
using Kind = InteractiveShell::Kind;
namespace fs = std::filesystem;

class ShellCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvak_shellcomp_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/base/inner");
    fs::create_directories(dir_ + "/sub");
    for (const char* f : {"a.yml", "b.txt", "qfile"}) std::ofstream(dir_ + "/" + f) << "x";
    fs::copy_file(zuvak::testing::CompDemoPath(), dir_ + "/bin/comp-demo");
    debug_ = dir_ + "/debug.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The script the program prints for `shell`, saved in the test directory.
  std::string Script(const std::string& shell, bool desc = true) {
    std::string path = dir_ + "/script." + shell + (desc ? "" : ".nodesc");
    std::string cmd = dir_ + "/bin/comp-demo completion " + shell +
                      (desc ? "" : " --no-descriptions") + " > " + path;
    EXPECT_EQ(system(cmd.c_str()), 0);
    return path;
  }

  std::unique_ptr<InteractiveShell> Start(Kind kind, int cols = 80) {
    auto sh = std::make_unique<InteractiveShell>(
        kind, dir_, dir_ + "/bin", cols,
        std::map<std::string, std::string>{{"BASH_COMP_DEBUG_FILE", debug_}});
    return sh;
  }

  std::string DebugLog() {
    std::ifstream in(debug_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string debug_;
};

// Cases every shell completes the same way: the keys typed, then Enter, and what the program
// printed for the completed line.
struct RunCase {
  const char* keys;
  const char* ran;
};
const RunCase kRunCases[] = {
    {"comp-demo st\t", "run: status []"},                          // a subcommand
    {"comp-demo deploy --us\tal\t", "run: deploy [] user=alice"},  // flag name, then its value
    {"comp-demo deploy --user=b\t", "run: deploy [] user=bob"},    // value after "="
    {"comp-demo deploy --name pre\tx", "run: deploy [] name=prefix-x"},  // NoSpace
    {"comp-demo deploy --user q\t", "run: deploy [] user=q"},            // NoFileComp: no qfile
    {"comp-demo deploy h\t", "run: deploy [host]"},  // two candidates: the common prefix
};

void CheckRunCases(InteractiveShell& sh) {
  for (const RunCase& c : kRunCases) {
    std::string shown = sh.TypeLine(std::string(c.keys) + "\n", c.ran);
    EXPECT_NE(shown.find(c.ran), std::string::npos) << c.keys << "\nshell showed:\n" << shown;
  }
}

TEST_F(ShellCompletionTest, Bash) {
  auto sh = Start(Kind::kBash, 60);
  sh->Run("source /usr/share/bash-completion/bash_completion");
  sh->Run("source " + Script("bash"));
  CheckRunCases(*sh);

  // After a blank an empty word is asked for; several candidates are aligned, with descriptions.
  // (The first Tab inserts the common prefix "host", the next ones list.)
  std::string shown = sh->Type("comp-demo deploy \t\t\t", "host2  (second host)");
  EXPECT_NE(shown.find("host1  (first host)"), std::string::npos) << shown;
  EXPECT_NE(DebugLog().find("__complete deploy  ''"), std::string::npos);
  sh->Abandon();

  // Long descriptions are cut to the terminal width (60 columns) with "…".
  shown = sh->Type("comp-demo de\t\t", "destroy  (");
  shown += sh->Settle();
  EXPECT_NE(shown.find("deploy   (Deploy the sample services onto every host of th…)"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("destroy  (Destroy the sample services on every host and re…)"),
            std::string::npos)
      << shown;
  sh->Abandon();

  // Filters: file extensions, directories, directories inside a given one.
  shown = sh->Type("comp-demo deploy --config \t\t", "sub/");
  shown += sh->Settle();
  EXPECT_NE(shown.find("a.yml"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("b.txt"), std::string::npos) << shown << DebugLog();
  sh->Abandon();
  shown = sh->Type("comp-demo deploy --workdir \t\t", "sub/");
  shown += sh->Settle();
  EXPECT_NE(shown.find("base/"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("a.yml"), std::string::npos) << shown;
  sh->Abandon();
  shown = sh->Type("comp-demo deploy --home \t\n", "run: deploy");
  EXPECT_NE(shown.find("home=inner"), std::string::npos) << shown;
  sh->Abandon();

  // Without descriptions the program is asked with __completeNoDesc.
  sh->Run("source " + Script("bash", false));
  shown = sh->Type("comp-demo de\t\t", "destroy");
  shown += sh->Settle();
  EXPECT_EQ(shown.find("(Deploy"), std::string::npos) << shown;
  EXPECT_NE(DebugLog().find("__completeNoDesc"), std::string::npos);
}

TEST_F(ShellCompletionTest, Zsh) {
  auto sh = Start(Kind::kZsh);
  sh->Run("unset zle_bracketed_paste; autoload -U compinit; compinit -u");
  sh->Run("source " + Script("zsh") + "; compdef _comp-demo comp-demo");
  CheckRunCases(*sh);

  std::string shown = sh->Type("comp-demo deploy \t", "deploy host");
  shown += sh->Type("\t", "second host");
  EXPECT_NE(shown.find("first host"), std::string::npos) << shown;
  EXPECT_NE(DebugLog().find("__complete deploy  \"\""), std::string::npos);
  sh->Abandon();

  shown = sh->Type("comp-demo deploy --config \t", "a.yml");
  shown += sh->Settle();
  EXPECT_EQ(shown.find("b.txt"), std::string::npos) << shown << DebugLog();
  sh->Abandon();
  shown = sh->Type("comp-demo deploy --workdir \t", "sub/");
  shown += sh->Settle();
  EXPECT_EQ(shown.find("a.yml"), std::string::npos) << shown;
  sh->Abandon();

  sh->Run("source " + Script("zsh", false) + "; compdef _comp-demo comp-demo");
  shown = sh->Type("comp-demo de\t", "destroy");
  shown += sh->Settle();
  EXPECT_EQ(shown.find("Deploy the"), std::string::npos) << shown;
  EXPECT_NE(DebugLog().find("__completeNoDesc"), std::string::npos);
}

TEST_F(ShellCompletionTest, Fish) {
  auto sh = Start(Kind::kFish);
  const std::string script = Script("fish");
  std::ifstream in(script);
  std::stringstream text;
  text << in.rdbuf();
  // "-" in the program's name becomes "_" in function names; the comment keeps the name.
  EXPECT_TRUE(text.str().starts_with("# fish completion for comp-demo "));
  EXPECT_NE(text.str().find("function __comp_demo_prepare_completions"), std::string::npos);
  sh->Run("source " + script);
  CheckRunCases(*sh);

  // The common prefix is inserted and both are shown with their descriptions.
  std::string shown = sh->Type("comp-demo deploy \t", "second host");
  EXPECT_NE(shown.find("first host"), std::string::npos) << shown;
  sh->Abandon();

  sh->Run("source " + Script("fish", false));
  shown = sh->Type("comp-demo de\t", "destroy");
  shown += sh->Settle();
  EXPECT_EQ(shown.find("Deploy the"), std::string::npos) << shown;
  EXPECT_NE(DebugLog().find("__completeNoDesc"), std::string::npos);
}

}  // namespace
}  // namespace zuvak::vipex
