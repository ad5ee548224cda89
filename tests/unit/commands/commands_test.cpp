#include "commands/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/wait_group.h"
#include "cli/prompter/prompter.h"
#include "commands/entry.h"
#include "commands/root.h"
#include "commands_testing.h"
#include "core/embed.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/signals.h"
#include "remote/executor/login_recovery.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "support/pty.h"
#include "topology/metadata.h"
#include "topology/yaml/parse.h"
#include "unit/cli/vipex/layout_twins.h"
#include "unit/cli/vipex/sample_tree.h"
#include "upgrade/kvrules.h"
#include "upgrade/plugin.h"

namespace zuvak::commands {
namespace {

using vipex::testing::SampleTree;
using zuvak::testing::Child;
using zuvak::testing::ErrorOf;
using zuvak::testing::PtyPair;
using zuvak::testing::ReadUntil;

class CommandTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvak_commands_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ZUVAK_HOME", dir_.c_str(), 1);
    ::unsetenv("ZUVAK_DATA_DIR");
  }
  void TearDown() override {
    i18n::ResetForTest();
    logger::ResetForTest();
    metadata::ResetForTest();
    ::unsetenv("ZUVAK_HOME");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A fresh tree: flags keep their values from one run to the next.
  vipex::Command& Tree() {
    InitCmds();
    RootCmd().SetOutput(&out_);
    return RootCmd();
  }

  // Every command below `cmd` with the words that select it.
  static void Walk(
      vipex::Command& cmd, std::vector<std::string> path,
      const std::function<void(vipex::Command&, const std::vector<std::string>&)>& fn) {
    for (vipex::Command* child : cmd.Commands()) {
      auto words = path;
      words.push_back(child->Name());
      fn(*child, words);
      Walk(*child, words, fn);
    }
  }

  std::string dir_;
  std::ostringstream out_;
};

// A command this build does not carry refuses whatever follows it; a built parent answers an
// unknown word with its help and success.
TEST_F(CommandTree, UnavailableCommandsRefuseEveryArgumentList) {
  auto& root = Tree();
  // Every top-level command is built now; one that is not refuses whatever follows it.
  Walk(root, {}, [&](vipex::Command& cmd, const std::vector<std::string>& path) {
    // cluster's subcommands refuse after its pre-run (cluster_cmd_test).
    if (!IsNotAvailable(cmd) || path[0] == "cluster") return;
    const std::string want = "command \"" + cmd.CommandPath() + "\" is not available in this build";
    for (const auto& extra : std::vector<std::vector<std::string>>{
             {}, {"status"}, {"a", "b", "c"}, {"--no-such-flag"}, {"-n", "c1", "x"}}) {
      auto args = path;
      args.insert(args.end(), extra.begin(), extra.end());
      EXPECT_EQ(ErrorOf([&] { Execute(args); }), want) << ::testing::PrintToString(args);
    }
  });

  Walk(root, {}, [&](vipex::Command& cmd, const std::vector<std::string>& path) {
    if (IsNotAvailable(cmd) || !cmd.HasAvailableSubCommands() || !cmd.Runnable()) return;
    // template's own run prints its sample, whatever words follow; cluster first needs a name.
    if (path == std::vector<std::string>{"template"} || path[0] == "cluster") return;
    out_.str("");
    auto args = path;
    args.push_back("nosuch");
    EXPECT_EQ(ErrorOf([&] { Execute(args); }), "") << path[0];
    EXPECT_NE(out_.str().find("Available Commands:"), std::string::npos) << out_.str();
  });

  // Help stays available.
  Tree();
  out_.str("");
  EXPECT_EQ(ErrorOf([] { Execute({"cluster", "--help"}); }), "");
  EXPECT_NE(out_.str().find("Manage clusters"), std::string::npos) << out_.str();
}

// These examples are fixed when the program starts, before any catalogue: always English.
TEST_F(CommandTree, ExamplesFixedAtStartStayEnglish) {
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  auto& root = Tree();
  ::setenv("LANG", "C", 1);
  std::map<std::string, vipex::Command*> top;
  for (vipex::Command* c : root.Commands()) top[c->Name()] = c;
  EXPECT_NE(top.at("encrypt")->Short, "Provides a convenient way to encrypt your text/password")
      << "the Chinese catalogue is not bound";
  EXPECT_EQ(top.at("encrypt")->Example.rfind("# Wrap the string to be encrypted", 0), 0u);
  EXPECT_EQ(top.at("env")->Example.rfind("# Print all supported environment variables", 0), 0u);
}

// The program's usage layout: examples after the help topics, then the version since which the
// command exists; subcommands inherit it.
TEST(RootLayout, SupportFromIsInheritedBySubcommands) {
  SampleTree t;
  t.root.SetUsageTemplate(kRootUsageTemplate);
  EXPECT_EQ(t.Exec({"install", "--help"}), "");
  EXPECT_EQ(t.out.str(),
            "Install a cluster\n"
            "\n"
            "Usage:\n"
            "  app install [flags] <topology>\n"
            "\n"
            "Flags:\n"
            "      --group string      login group\n"
            "  -h, --help              help for install\n"
            "      --home string       home directory\n"
            "      --key string        key file\n"
            "  -n, --name string       cluster name\n"
            "      --password string   login password\n"
            "      --port int          ssh port (default 22)\n"
            "      --user string       login user\n"
            "\n"
            "Global Flags:\n"
            "      --debug              debug output\n"
            "      --log-level string   log level (default \"info\")\n"
            "\n"
            "Examples:\n"
            "  app install topo.yml\n"
            "\n"
            "Support from: v0.1\n");
}

// The root's layout written in code is the template, over the sample tree (aliases, examples,
// versions, hidden and deprecated commands) and over every command of the program.
TEST(RootLayout, TheLayoutInCodeIsTheTemplate) {
  SampleTree t;
  EXPECT_GE(vipex::testing::ExpectLayoutTwinsAgree(t.root, kRootUsageTemplate, kRootUsageLayout),
            10);
  InitCmds();
  EXPECT_GE(vipex::testing::ExpectLayoutTwinsAgree(RootCmd(), kRootUsageTemplate, kRootUsageLayout),
            80);
}

constexpr char kPrompt[] = "Please enter your text: ";

// A signal ends the wait for a line that never comes with status 1, and nothing more is printed.
TEST_F(CommandTree, EncryptStdinEndsOnASignalInATerminal) {
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "Ctrl-C typed" : "SIGTERM");
    PtyPair pty;
    Child child({"encrypt", "--stdin"}, pty.slave(), pty.slave(), pty.slave(), true, dir_);
    ASSERT_NE(pty.ReadUntil(kPrompt).find(kPrompt), std::string::npos) << pty.Output();
    if (typed) {
      pty.Type("\x03");
    } else {
      child.Signal(SIGTERM);
    }
    EXPECT_EQ(child.Wait(), 1);
    const std::string after = pty.Drain().substr(pty.Output().find(kPrompt) + sizeof kPrompt - 1);
    EXPECT_TRUE(after.empty() || after == "^C") << after;
    if (typed) {
      termios t{};
      ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
      EXPECT_TRUE(t.c_lflag & ECHO) << "the terminal was left without echo";
    }
  }
}

// The text typed on a terminal is not shown (a key erased is not part of it); the terminal's
// echo is back afterwards.
TEST_F(CommandTree, EncryptStdinOnATerminalShowsNothingTyped) {
  PtyPair pty;
  Child child({"encrypt", "--stdin"}, pty.slave(), pty.slave(), pty.slave(), true, dir_);
  ASSERT_NE(pty.ReadUntil(kPrompt).find(kPrompt), std::string::npos) << pty.Output();
  pty.Type("Tq\x7fyp3dSecret\r");
  EXPECT_EQ(child.Wait(), 0);
  const std::string out = pty.Drain();
  EXPECT_EQ(out.find("yp3d"), std::string::npos) << out;
  EXPECT_NE(out.find("Ty*****t: zUv6"), std::string::npos) << out;
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
}

TEST_F(CommandTree, EncryptStdinEndsOnASignalWithAPipeLeftOpen) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const int devnull = ::open("/dev/null", O_WRONLY);
    {
      Child child({"encrypt", "--stdin"}, in[0], out[1], devnull, false, dir_);
      ::close(out[1]);
      EXPECT_EQ(ReadUntil(out[0], kPrompt), kPrompt);
      child.Signal(sig);
      EXPECT_EQ(child.Wait(), 1);
      EXPECT_EQ(ReadUntil(out[0], "\n"), "");
    }
    for (int fd : {in[0], in[1], out[0], devnull}) ::close(fd);
  }
}

// rec-guc prints the supported versions it was given and fails for the others; colours come only
// on a terminal.
TEST_F(CommandTree, RecGucRefusesUnsupportedVersionsAfterPrintingTheOthers) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool printed;
  };
  for (const Case& c : std::vector<Case>{
           {{"rec-guc"}, "Please specify at least one version", false},
           {{"rec-guc", "9.9.9", "5.1.0"}, "No valid version to print", false},
           {{"rec-guc", "5.0.5", "9.9.9"}, "not supported versions: [9.9.9]", true},
           {{"rec-guc", "-t", "VyxDB", "5.0.5"}, "specify database type [ vyxdb, ranqo ]", false},
           {{"rec-guc", "5.0.5"}, "", true},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree();
    out_.str("");
    EXPECT_EQ(ErrorOf([&] { Execute(c.args); }), c.error);
    const std::string out = out_.str();
    EXPECT_EQ(out.find("max_connections") != std::string::npos, c.printed) << out;
    if (c.printed) {
      EXPECT_NE(out.find("5.0.5"), std::string::npos);
      EXPECT_EQ(out.find("9.9.9"), std::string::npos) << out;
    }
  }
}

TEST_F(CommandTree, RecGucColoursOnATerminalOnly) {
  const std::vector<std::string> args = {"rec-guc", "3.0.0", "5.0.6"};
  {
    PtyPair pty(200, 50);
    Child child(args, pty.slave(), pty.slave(), pty.slave(), true, dir_);
    // The last row is the one only the second version has.
    pty.ReadUntil("enable_global_syscache");
    const std::string out = pty.Drain();
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_NE(out.find("\x1b[31moff\x1b[0m"), std::string::npos) << out;
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const int devnull = ::open("/dev/null", O_RDWR);
  Child child(args, devnull, out[1], devnull, false, dir_);
  ::close(out[1]);
  const std::string got = ReadUntil(out[0], "\x04");  // everything, until the pipe ends
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(got.find("enable_resource_track"), std::string::npos) << got;
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
  ::close(out[0]);
  ::close(devnull);
}

// A question that waits for an answer ends at the first exit signal, in a terminal and on a pipe
// that stays open: the run is interrupted (130) and says by which signal.
TEST_F(CommandTree, AnExitSignalEndsAWaitingPrompt) {
  constexpr char kQuestion[] = "Select registrar type";
  for (const auto& [sig, text] : {std::pair{SIGINT, "receive signal: ^C"},
                                  std::pair{SIGTERM, "receive signal: terminated"}}) {
    SCOPED_TRACE(sig);
    {
      PtyPair pty;
      Child child({"register"}, pty.slave(), pty.slave(), pty.slave(), true, dir_);
      ASSERT_NE(pty.ReadUntil(kQuestion).find(kQuestion), std::string::npos) << pty.Output();
      child.Signal(sig);
      EXPECT_EQ(child.Wait(), 130);
      const std::string out = pty.Drain();
      EXPECT_NE(out.find(text), std::string::npos) << pty.Output();
      EXPECT_EQ(out.find("context canceled"), std::string::npos) << pty.Output();
      EXPECT_TRUE(pty.Echo());
    }
    int in[2], out[2], err[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    {
      Child child({"register"}, in[0], out[1], err[1], false, dir_);
      ::close(out[1]);
      ::close(err[1]);
      EXPECT_NE(ReadUntil(out[0], kQuestion).find(kQuestion), std::string::npos);
      child.Signal(sig);
      EXPECT_EQ(child.Wait(), 130);
      EXPECT_NE(ReadUntil(err[0], text).find(text), std::string::npos);
    }
    for (int fd : {in[0], in[1], out[0], err[0]}) ::close(fd);
  }
}

// The upgrade rule files are only read when an upgrade needs them; the build checks that they
// parse and decode, instead of every start.
TEST(EmbeddedFiles, UpgradeRulesParse) {
  for (const char* path : {"upgrade/postgresql.yaml", "upgrade/plugin.yaml"}) {
    EXPECT_NO_THROW(yaml::Parse(embed::Read(path))) << path;
  }
  EXPECT_NO_THROW(upgrade::InitAllKVRules(embed::Read("upgrade/postgresql.yaml")));
  EXPECT_NO_THROW(upgrade::InitGlobalUpgradePluginRule(embed::Read("upgrade/plugin.yaml")));
}

// Runs in a child process, which it ends: a command that returns normally after the exit signal
// it sent itself, then a command after that signal.
[[noreturn]] void CommandsAfterASignal() {
  signal::BlockExitSignals();
  InitCmds();
  auto probe = NewCommand("probe", "returns once cancelled", "", "");
  probe->RunE = [](vipex::Command& c, const std::vector<std::string>&) {
    ::kill(::getpid(), SIGTERM);
    c.Context().Wait();
  };
  RootCmd().AddCommand(std::move(probe));
  base::WaitGroup wg;
  wg.Add(1);
  auto [done, stop] = base::WithCancel(base::Context::Background());
  signal::StartNotify(wg, done);
  for (const char* name : {"probe", "version"}) {
    try {
      Execute({name, "--silence", "--disable-debug-log"});
      std::fprintf(stderr, "%s: 0\n", name);
    } catch (...) {
      const auto err = std::current_exception();
      std::fprintf(stderr, "%s: %d %s\n", name, errx::ExitCodeOf(err),
                   base::ErrorText(err).c_str());
    }
  }
  std::exit(0);
}

// An interrupted run never reports success: a command that returns without error after an exit
// signal fails with the interrupted status, and no command starts after the signal.
TEST_F(CommandTree, ACommandReturningAfterASignalFailsInterrupted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CommandsAfterASignal(), ::testing::ExitedWithCode(0),
              "probe: 130 receive signal: terminated\nversion: 130 receive signal: terminated\n");
}

// The program's start-up gives the SSH login recovery its questions; --skip-fix-ssh still
// turns it off.
TEST(TerminalPrompters, TheSSHLoginRecoveryCanAsk) {
  executor::SetLoginPrompter({});
  ASSERT_FALSE(executor::LoginRecoveryAvailable());
  InstallTerminalPrompters();
  EXPECT_TRUE(executor::LoginRecoveryAvailable());
  executor::SkipSSHFix = true;
  EXPECT_FALSE(executor::LoginRecoveryAvailable());
  executor::SkipSSHFix = false;
  executor::SetLoginPrompter({});
  prompter::SetCurrent(nullptr);
}

}  // namespace
}  // namespace zuvak::commands
