/*
 * Runs the sample command tree end to end to check shell completion, from the `__complete`
 * protocol to the scripts that call it. The words after `__complete` are the command line so far,
 * the last being the word to complete; the answer is one candidate per line, with an optional tab
 * and description, closed by a colon and a directive number. Candidates come from child commands,
 * flags, fixed argument lists and the hooks that CompletionTree installs. The other tests cover
 * the debug output, the rules for registering hooks, and the script generators, including writes
 * that fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/vipex/command.h"
#include "sample_tree.h"

namespace zuvak::vipex {
namespace {

using testing::SampleTree;

// A tree with completion hooks: install completes its argument and its --user values.
class CompletionTree : public SampleTree {
 public:
  CompletionTree() {
    // Ignores both the earlier arguments and the typed word, so topo.yml is offered again even
    // after an argument `t` was given.
    install->ValidArgsFunction = [](Command&, const std::vector<std::string>&, const std::string&) {
      return Completions{{"topo.yml"}, kShellCompDirectiveDefault};
    };
    install->RegisterFlagCompletionFunc(
        "user", [](Command&, const std::vector<std::string>&, const std::string& word) {
          Completions c{{}, kShellCompDirectiveNoFileComp};
          for (std::string u : {"alice\tadmin", "bob"}) {
            // The candidate still carries its description here; matching works because the name
            // comes before the tab, so "a" finds "alice\tadmin".
            if (u.starts_with(word)) c.candidates.push_back(u);
          }
          return c;
        });
    // The extensions themselves become the candidates: completing --key prints pem and key with
    // directive 8, which tells the shell to filter files by them.
    install->MarkFlagFilename("key", {"pem", "key"});
    // Gives no candidates at all, only directive 16, and leaves the search for directories to the
    // shell.
    install->MarkFlagDirname("home");
    env->ValidArgs = {"HOME", "PATH"};
    // USER is still offered for the word "U", which neither of the valid arguments matches.
    env->ArgAliases = {"USER"};
  }
};

TEST(CompletionTest, ProtocolAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The closing number is a set of bits: 0 is the default behaviour, 4 turns file completion off,
  // 8 filters by extension and 16 asks for directories. An empty last word asks for everything
  // that fits at that place, while leaving it out would make the word before it the one to
  // complete.
  const Case cases[] = {
      {{"__complete", ""},
       "install\tInstall a cluster\ncluster\tManage clusters\nenv\tPrint environment\n"
       "register\tRegister things\nhelp\tHelp about any command\n"
       "completion\tGenerate the autocompletion script for the specified shell\n:4\n"},
      {{"__completeNoDesc", "c"}, "cluster\ncompletion\n:4\n"},
      {{"__complete", "cluster", ""}, "start\tStart a cluster\nstop\tStop a cluster\n:4\n"},
      {{"__complete", "install", "--po"}, "--port\tssh port\n:4\n"},
      // Required flags come first; a flag already given is not offered again.
      {{"__complete", "install", "-"}, "--name\tcluster name\n-n\tcluster name\n:4\n"},
      {{"__complete", "install", "-n", "x", "--na"}, ":4\n"},
      {{"__complete", "install", "-n", "x", "--lo"}, "--log-level\tlog level\n:4\n"},
      // Argument completion offers the unset required flags too.
      {{"__complete", "install", "--debug", ""},
       "--name\tcluster name\n-n\tcluster name\ntopo.yml\n:0\n"},
      {{"__complete", "install", "-n", "x", "t", ""}, "topo.yml\n:0\n"},
      {{"__complete", "install", "--user", "a"}, "alice\tadmin\n:4\n"},
      {{"__complete", "install", "--user=b"}, "bob\n:4\n"},
      {{"__complete", "install", "--name", ""}, ":0\n"},
      {{"__complete", "install", "--key", ""}, "pem\nkey\n:8\n"},
      {{"__complete", "install", "--home", ""}, ":16\n"},
      {{"__complete", "env", "P"}, "PATH\n:4\n"},
      {{"__complete", "env", "U"}, "USER\n:4\n"},
      {{"__complete", "env", "HOME", ""}, ":0\n"},
      {{"__complete", "help", "cl"}, "cluster\tManage clusters\n:4\n"},
      {{"__complete", "completion", "b"},
       "bash\tGenerate the autocompletion script for bash\n:4\n"},
  };
  for (const auto& c : cases) {
    // A new tree for each case keeps flags set by one command line, and output already captured,
    // out of the next.
    CompletionTree t;
    EXPECT_EQ(t.Exec(c.args), "");
    EXPECT_EQ(t.out.str(), c.want) << base::Join(c.args, " ");
  }
}

TEST(CompletionTest, DirectiveLineOnErrorStream) {
  CompletionTree t;
  t.Exec({"__complete", "install", "--po"});
  // The readable form of the directive goes to the error stream, so it can't be mistaken for a
  // candidate on the output stream.
  EXPECT_EQ(t.err.str(), "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  EXPECT_EQ(ShellCompDirectiveString(kShellCompDirectiveDefault), "ShellCompDirectiveDefault");
  // Bits combined with | are spelled out from the lowest up, joined by a comma.
  EXPECT_EQ(ShellCompDirectiveString(kShellCompDirectiveNoSpace | kShellCompDirectiveFilterDirs),
            "ShellCompDirectiveNoSpace, ShellCompDirectiveFilterDirs");
  // 32 is the next bit above FilterDirs (16), so it lies outside the known set and the text
  // reports the number itself.
  EXPECT_EQ(ShellCompDirectiveString(32), "ERROR: unexpected ShellCompDirective value: 32");
}

TEST(CompletionTest, FailuresStillEndWithADirective) {
  struct Case {
    std::vector<std::string> args;
    std::string want_debug;
  };
  // Each case fails at a different stage. `--nope=` is the word being completed, so looking up its
  // flag fails; `--nope` followed by an empty word is an earlier argument, so the parser rejects
  // it; `nope` as a command already fails in the command search.
  const Case cases[] = {
      {{"__complete", "install", "--nope="},
       "[Debug] [Error] Subcommand 'install' does not support flag 'nope'\n"},
      {{"__complete", "install", "--nope", ""},
       "[Debug] [Error] Error while parsing flags from args [--nope]: unknown flag: --nope\n"},
      {{"__complete", "nope", ""},
       "[Debug] [Error] Unable to find a command for arguments: [nope]\n"},
  };
  for (const auto& c : cases) {
    CompletionTree t;
    ::testing::internal::CaptureStderr();
    // Exec reports success although completion failed: the error shows only in the debug text, and
    // the shell still gets a directive line it can read.
    EXPECT_EQ(t.Exec(c.args), "");
    // The debug lines go to the stderr of the process, not to the tree's own error stream, so they
    // have to be captured by gtest.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want_debug);
    EXPECT_EQ(t.out.str(), ":0\n");
  }
}

TEST(CompletionTest, DebugFileReceivesTheDebugLines) {
  const std::string path = ::testing::TempDir() + "/comp-debug.log";
  // Debug lines are appended to the file, so one left by an earlier run would add its text to the
  // final comparison.
  std::filesystem::remove(path);
  setenv("BASH_COMP_DEBUG_FILE", path.c_str(), 1);
  CompDebugln("first", false);
  ::testing::internal::CaptureStderr();
  // CompError writes to stderr as well as to the file and adds no line break, which is why the
  // file text ends right after "second".
  CompError("second");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Debug] [Error] second");
  // An unwritable path is ignored.
  setenv("BASH_COMP_DEBUG_FILE", "/nonexistent/dir/file", 1);
  ::testing::internal::CaptureStderr();
  // With false nothing is echoed to stderr, so an empty capture also shows that the failed open
  // makes no noise.
  CompDebug("third", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The environment belongs to the whole process; left set, the variable would affect later tests.
  unsetenv("BASH_COMP_DEBUG_FILE");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[Debug] first\n[Debug] [Error] second");
}

TEST(CompletionTest, RegistryRefusesUnknownAndDuplicateFlags) {
  CompletionTree t;
  auto none = [](Command&, const std::vector<std::string>&, const std::string&) {
    return Completions{};
  };
  try {
    t.install->RegisterFlagCompletionFunc("nope", none);
    // Reached only if nothing was thrown. The try block is used instead of EXPECT_THROW because
    // the message has to be compared too.
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "RegisterFlagCompletionFunc: flag 'nope' does not exist");
  }
  try {
    // The constructor of CompletionTree has already registered a hook for "user", so this is the
    // duplicate.
    t.install->RegisterFlagCompletionFunc("user", none);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "RegisterFlagCompletionFunc: flag 'user' already registered");
  }
}

TEST(CompletionTest, CompletionCommand) {
  SampleTree t;
  EXPECT_EQ(t.Exec({"completion", "bash", "--no-descriptions"}), "");
  // The name is padded to 36 columns: 3 letters of "app" and 33 spaces.
  EXPECT_TRUE(t.out.str().starts_with("# bash completion V2 for app" + std::string(33, ' ') +
                                      " -*- shell-script -*-\n"));
  // --no-descriptions changes which hidden command the script calls, so descriptions are left out
  // by the program and not stripped by the shell.
  EXPECT_NE(t.out.str().find("${words[0]} __completeNoDesc ${args[*]}"), std::string::npos);
  EXPECT_NE(t.out.str().find("complete -o default -F __start_app app\n"), std::string::npos);

  SampleTree help;
  EXPECT_EQ(help.Exec({"completion", "zsh", "-h"}), "");
  EXPECT_TRUE(help.out.str().starts_with(
      "Generate the autocompletion script for the zsh shell.\n\nIf shell completion is not "
      "already enabled in your environment you will need\nto enable it.  You can execute the "
      "following once:\n\n\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\nTo load "
      "completions in your current shell session:\n\n\tsource <(app completion zsh); compdef "
      "_app app\n"))
      << help.out.str();
  EXPECT_NE(help.out.str().find("      --no-descriptions   disable completion descriptions\n"),
            std::string::npos);

  // A child of that name keeps its place; the option switches the command off.
  SampleTree own;
  Command& c = own.root.AddCommand(std::make_unique<Command>());
  c.Use = "completion";
  c.Short = "Own completion";
  c.Run = own.Record("own.run");
  EXPECT_EQ(own.Exec({"completion"}), "");
  // The user's command runs as an ordinary child, with the root's closing hook after it.
  EXPECT_EQ(own.calls.back(), "root.ppost");
  EXPECT_EQ(own.calls[1], "own.run");
  SampleTree off;
  off.root.CompletionOptions.DisableDefaultCmd = true;
  EXPECT_NE(off.Exec({"completion"}), "");
}

// PowerShell is not available on this system: its script is checked as text.
TEST(CompletionTest, PowerShellScript) {
  for (bool desc : {true, false}) {
    SampleTree t;
    std::vector<std::string> args = {"completion", "powershell"};
    if (!desc) args.push_back("--no-descriptions");
    EXPECT_EQ(t.Exec(args), "");
    const std::string s = t.out.str();
    EXPECT_TRUE(s.starts_with("# powershell completion for app" + std::string(33, ' ') +
                              " -*- shell-script -*-\n"));
    // The bit values written into the script must stay equal to the directive numbers the program
    // prints, or the shell would misread the answer.
    for (const char* part : {"function __app_debug {", "filter __app_escapeStringWithSpecialChars",
                             "Register-ArgumentCompleter -CommandName 'app' -ScriptBlock",
                             "$errBit = 1", "$noSpaceBit = 2", "$noFileBit = 4", "$fileExtBit = 8",
                             "$dirsBit = 16", "\"Complete\"", "\"MenuComplete\""}) {
      EXPECT_NE(s.find(part), std::string::npos) << part;
    }
    EXPECT_NE(s.find(desc ? "$program __complete $rest" : "$program __completeNoDesc $rest"),
              std::string::npos);
  }
}

TEST(CompletionTest, ScriptFilesAndWriteFailures) {
  SampleTree t;
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/zuvak_compfile_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/app.zsh";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the generator opens the file.
  std::ofstream(path) << std::string(100000, 'x');  // cut to length first
  t.root.GenZshCompletionFileNoDesc(path);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("#compdef app\n# zsh completion for app "));
  // Looks for a run of 51 x: if the file were overwritten without being cut, the rest of the
  // 100000 would follow the shorter script.
  EXPECT_EQ(text.str().find('x' + std::string(50, 'x')), std::string::npos);
  EXPECT_NE(text.str().find("__completeNoDesc"), std::string::npos);
  // The parent directory doesn't exist, so the file cannot be opened and the generator has to
  // throw.
  EXPECT_ANY_THROW(t.root.GenFishCompletionFile(dir + "/missing/app.fish", true));
  std::filesystem::remove_all(dir);

  std::ostringstream broken;
  // With badbit set every write fails, and the generator must report that instead of returning as
  // if the script were complete.
  broken.setstate(std::ios::badbit);
  EXPECT_ANY_THROW(t.root.GenBashCompletionV2(broken, true));
}

}  // namespace
}  // namespace zuvak::vipex
