// The older bash completion script, driven in bash through COMP_WORDS and COMP_CWORD.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "sample_tree.h"

namespace zuvak::vipex {
namespace {

using testing::SampleTree;

class BashV1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvak_bashv1_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    script_ = dir_ + "/app.bash";
    tree_.start->Flags().Bool("wait", false, "wait for the start");
    tree_.root.GenBashCompletionFile(script_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The replies of the script for a command line whose last word is being completed.
  std::string Complete(const std::string& line) {
    const std::string driver = dir_ + "/driver.bash";
    std::ofstream(driver) << "source /usr/share/bash-completion/bash_completion\n"
                          << "source " << script_ << "\n"
                          << "COMP_LINE='" << line << "'\n"
                          << "COMP_POINT=${#COMP_LINE}\n"
                          << "read -ra COMP_WORDS <<<\"$COMP_LINE\"\n"
                          << "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                          << "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                          << "__start_app\n"
                          << "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    FILE* p = popen(("bash " + driver + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  SampleTree tree_;
  std::string dir_;
  std::string script_;
};

TEST_F(BashV1Test, ScriptLayout) {
  std::ifstream in(script_);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  EXPECT_TRUE(s.starts_with("# bash completion for app" + std::string(33, ' ') +
                            " -*- shell-script -*-\n"));
  // Children before their parents, the root last.
  const size_t start = s.find("\n_app_cluster_start()\n");
  const size_t cluster = s.find("\n_app_cluster()\n");
  const size_t root = s.find("\n_app_root_command()\n");
  EXPECT_LT(start, cluster);
  EXPECT_LT(cluster, root);
  EXPECT_EQ(s.find("_app_secret()"), std::string::npos);
  EXPECT_NE(s.find("    must_have_one_flag+=(\"--name=\")\n    must_have_one_flag+=(\"-n\")\n"),
            std::string::npos);
  EXPECT_NE(s.find("        aliashash[\"up\"]=\"start\"\n"), std::string::npos);
  EXPECT_NE(s.find("complete -o default -F __start_app app\n"), std::string::npos);
}

TEST_F(BashV1Test, CompletesInBash) {
  // Subcommands, and the flags of a command reached through an alias.
  EXPECT_EQ(Complete("app cluster "), "start\nstop\n");
  const std::string by_name = Complete("app cluster start -");
  EXPECT_NE(by_name.find("--cluster=\n"), std::string::npos) << by_name;
  EXPECT_NE(by_name.find("--wait\n"), std::string::npos) << by_name;
  EXPECT_EQ(Complete("app cluster up -"), by_name);
  // A required flag is the only one offered until it is given.
  EXPECT_EQ(Complete("app install -"), "--name=\n-n\n");
  const std::string after = Complete("app install --name x -");
  EXPECT_NE(after.find("--port=\n"), std::string::npos) << after;
  EXPECT_NE(after.find("--user=\n"), std::string::npos) << after;
  // The value of a flag that takes the next word gets no subcommands.
  EXPECT_EQ(Complete("app cluster --cluster "), "\n");
  EXPECT_EQ(Complete("app cluster --cluster x "), "start\nstop\n");
}

}  // namespace
}  // namespace zuvak::vipex
