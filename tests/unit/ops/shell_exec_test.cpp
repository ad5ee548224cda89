// The multi-host shell and exec on scripted executors: the lines each host gets, the blocks in
// their order, failed hosts that fail the run after every block; the interactive filters; and the
// new-name questions of manage.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/color.h"
#include "core/file.h"
#include "ops/exec.h"
#include "ops/manage.h"
#include "ops/shell.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::cluster {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using zuvak::testing::ScopedPrompter;
using zuvak::testing::ScriptedPrompter;

const std::exception_ptr kRefused =
    std::make_exception_ptr(base::Error("dial tcp 10.0.0.2:22: connection refused"));

class ShellExecTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    // Blocks are compared as literal text, so colour codes would break the matches. The switch
    // outlives the fixture, which is why TearDown turns it back on.
    color::SetEnabled(false);
    cfg_ = std::make_unique<config::Config>(
        config::InitFromYaml(config::testing::FixturePath("replication.yml"), false));
  }
  void TearDown() override {
    color::SetEnabled(true);
    ClusterTest::TearDown();
  }
  // Builds a model whose hosts are fake executors and runs setup once per executor. A setup that
  // should affect a single host has to test e.Host() itself.
  std::unique_ptr<clusterinfo::ClusterInfo> Model(const std::function<void(FakeExecutor&)>& setup =
                                                      [](FakeExecutor&) {}) {
    auto m = clusterinfo::NewClusterInfo(ctx_, cfg_.get(), {clusterinfo::WithSaveConfig(false)});
    clusterinfo::testing::BindFakeExecutors(*m, execs_, [&](auto&, FakeExecutor& e) { setup(e); });
    return m;
  }
  // The shell takes ownership of the model but gets only plain pointers to cfg_ and out_, so it
  // must not outlive the fixture. ShellOpt is filled by position: hosts, instance IDs, command,
  // script path.
  std::unique_ptr<Shell> MakeShell(
      ShellOpt opt, const std::function<void(FakeExecutor&)>& setup = [](FakeExecutor&) {}) {
    auto shell = std::make_unique<Shell>(std::move(opt), cfg_.get(), Model(setup));
    shell->SetOut(&out_);
    return shell;
  }
  // exec::Option has no ID list, so its positions differ from ShellOpt: hosts, command, script
  // path. Command and script may both be set, and then both run.
  std::unique_ptr<exec::Exec> MakeExec(
      exec::Option opt, const std::function<void(FakeExecutor&)>& setup = [](FakeExecutor&) {}) {
    auto e = std::make_unique<exec::Exec>(std::move(opt), cfg_.get(), Model(setup));
    e->SetOut(&out_);
    return e;
  }

  std::unique_ptr<config::Config> cfg_;
  // Keeps the executors reachable by host after the model has moved into a Shell or Exec.
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
  // Accumulates over all runs of one test; a test that compares a later run by itself clears it
  // with str("") first.
  std::ostringstream out_;
};

TEST_F(ShellExecTest, CommandModeRunsEveryHostInRoleOrderAndFailsWithEachFailedHost) {
  // Empty host and ID lists select every host.
  auto shell = MakeShell({{}, {}, "hostname", ""}, [](FakeExecutor& e) {
    // The key is only a part of the line sent, which is "hostname || true".
    e.On("hostname", Out("name-" + e.Host()));
    if (e.Host() == "10.0.0.2") e.FailConnect(kRefused);
  });
  // The failed host is not the last one: the run still fails.
  EXPECT_EQ(ErrorOf([&] { shell->Exec(ctx_); }),
            "[10.0.0.2]: dial tcp 10.0.0.2:22: connection refused");
  // A block that succeeded closes with an empty line, while the block of the refused host ends
  // right after its error text.
  EXPECT_EQ(out_.str(),
            "****** Host[10.0.0.1] Result ******\nname-10.0.0.1\n\n"
            "****** Host[10.0.0.2] Result ******\ndial tcp 10.0.0.2:22: connection refused\n"
            "****** Host[10.0.0.3] Result ******\nname-10.0.0.3\n\n");
  // The "|| true" suffix keeps a non-zero exit of the operator's command from counting as a failed
  // host; a refused connection still does.
  for (const auto& host : {"10.0.0.1", "10.0.0.3"}) {
    EXPECT_EQ(execs_.at(host)->Commands(), std::vector<std::string>{"hostname || true"});
  }

  // Two failed hosts: both errors.
  out_.str("");
  // Errors are joined with "; " in host order, each behind the host it belongs to.
  auto two = MakeShell({{}, {}, "true", ""}, [](FakeExecutor& e) {
    if (e.Host() != "10.0.0.1") e.FailConnect(kRefused);
  });
  EXPECT_EQ(ErrorOf([&] { two->Exec(ctx_); }),
            "[10.0.0.2]: dial tcp 10.0.0.2:22: connection refused; [10.0.0.3]: dial tcp "
            "10.0.0.2:22: connection refused");
}

TEST_F(ShellExecTest, ScriptModeAndChosenTargets) {
  auto shell = MakeShell({{"10.0.0.3"}, {6001}, "", "/local/s.sh"});
  shell->Exec(ctx_);
  // An empty output: the header and two empty lines.
  EXPECT_EQ(out_.str(),
            "****** Host[10.0.0.3] Result ******\n\n\n****** Host[10.0.0.1] Result ******\n\n\n");
  // The path need not exist here, because the fake executor just records it.
  EXPECT_EQ(execs_.at("10.0.0.3")->Scripts(), std::vector<std::string>{"/local/s.sh"});
  EXPECT_TRUE(execs_.at("10.0.0.2")->Calls().empty());

  // A stranger ends the run before anything runs.
  auto stranger = MakeShell({{"10.0.0.9"}, {}, "id", ""});
  EXPECT_EQ(zuvak::testing::CodeOf([&] { stranger->Exec(ctx_); }), 50106);
}

TEST_F(ShellExecTest, InteractiveFilters) {
  auto shell = MakeShell({});
  const auto targets = shell->Cinfo().DBInsts();
  struct Case {
    std::string line;
    std::set<int64_t> chosen;
    // What must remain of the line once the filter is cut out; not checked for cases that expect
    // an error.
    std::string rest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ls (i 6001)", {6001}, "ls ", ""},
      {"ls (i 10.0.0.2,6003)", {6002, 6003}, "ls ", ""},
      {"ls ( e 10.0.0.2 )", {6001, 6003}, "ls ", ""},
      {"ls (e 6003)(e 6001)", {6002}, "ls ", ""},
      // Only the include filter counts; the exclude text stays in the command.
      {"ls (i 6001) (e 6001)", {6001}, "ls  (e 6001)", ""},
      {"df -h (i 10.0.0.9)", {}, "", "include invalid ip(10.0.0.9)"},
      {"df -h (i 7001)", {}, "", "include invalid instanceID(7001)"},
      {"df (e 10.0.0.9)", {}, "", "exclude invalid ip(10.0.0.9)"},
      {"df (e 7001)", {}, "", "exclude invalid instanceID(7001)"},
      {"ls (e 10.0.0.2, 6003)", {6001}, "ls ", ""},
      // A subshell is the command's own: no blank follows the letter.
      {"echo $(id -un) $(echo x)", {6001, 6002, 6003}, "echo $(id -un) $(echo x)", ""},
      // An item that names no target is refused, not passed over.
      {"df (e 10.0.0.2x)",
       {},
       "",
       "exclude invalid item(10.0.0.2x): neither a host nor an "
       "instance ID"},
      {"df (e 6001,)", {}, "", "exclude invalid item(): neither a host nor an instance ID"},
      {"df (i host2)", {}, "", "include invalid item(host2): neither a host nor an instance ID"},
      {"uptime", {6001, 6002, 6003}, "uptime", ""},
  };
  for (const auto& c : cases) {
    // A copy, since handleCmd rewrites its argument and the messages below should show the line as
    // typed.
    std::string line = c.line;
    std::set<int64_t> chosen;
    const std::string err = ErrorOf([&] { chosen = shell->handleCmd(line, targets); });
    EXPECT_EQ(err, c.error) << c.line;
    if (!c.error.empty()) continue;
    EXPECT_EQ(chosen, c.chosen) << c.line;
    EXPECT_EQ(line, c.rest) << c.line;
  }
  EXPECT_NE(out_.str().find("=====insert instance:  6001\n"), std::string::npos);
}

TEST_F(ShellExecTest, InteractiveLoop) {
  auto script = std::make_shared<ScriptedPrompter>();
  // Five of the six answers are consumed: an empty line, help, a filtered command, a bad address
  // and quit. The bad address does not end the loop, or \Q would never be read, and upper case
  // works for both backslash commands.
  script->Text("")
      .Text("\\H")
      .Text("date (i 6002)")
      .Text("date (i 10.0.0.9)")
      .Text("\\Q")
      .Text("never asked");
  ScopedPrompter scoped(script);
  auto shell = MakeShell({}, [](FakeExecutor& e) { e.On("date", Out("today")); });
  shell->Exec(ctx_);
  EXPECT_EQ(script->asked().size(), 5u);
  EXPECT_EQ(script->asked()[0].label, ">>>");
  const std::string out = out_.str();
  // Position 0 means the target list is printed before anything else.
  EXPECT_EQ(out.find("10.0.0.1(id:6001)|10.0.0.2(id:6002)|10.0.0.3(id:6003)\n"), 0u);
  EXPECT_NE(out.find("\\h,\\help: get help info.\n\\q,\\quit: quit.\ncommand (i ${id},${ip}): "
                     "execute command with include hosts. can indicate id or ip, multi machine "
                     "split with comma.\ncommand (e ${id},${ip}): execute command without "
                     "exclude hosts. can indicate id or ip, multi machine split with comma.\n"),
            std::string::npos);
  EXPECT_NE(out.find("****** Host[10.0.0.2] Result ******\ntoday\n\n"), std::string::npos);
  // Two blanks: one is left over from "date (i 6002)" after the filter is cut, the other belongs
  // to " || true".
  EXPECT_EQ(execs_.at("10.0.0.2")->Commands(), std::vector<std::string>{"date  || true"});
  EXPECT_TRUE(execs_.at("10.0.0.1")->Calls().empty());

  // A prompt that fails ends the shell with its error.
  auto interrupted = std::make_shared<ScriptedPrompter>();
  interrupted->Interrupt("text");
  ScopedPrompter again(interrupted);
  EXPECT_NE(ErrorOf([&] { MakeShell({})->Exec(ctx_); }), "");
}

TEST_F(ShellExecTest, ExecBlocksAndWhatFailsTheRun) {
  // A real file is needed, because Exec refuses a script path that does not exist, as the last
  // block of this test shows.
  const std::string script = (root_ / "s.sh").string();
  // No execute bit is needed, since the script is passed to bash as an argument.
  file::WriteFile(script, "echo from-script\n", 0644);
  {
    auto e = MakeExec({{}, "exit 3", script}, [](FakeExecutor& x) {
      x.On("exit 3", Out("out-" + x.Host()));
      x.On("bash ", Out("script-" + x.Host()));
    });
    e->Run(ctx_);
    EXPECT_EQ(execs_.at("10.0.0.1")->Commands(),
              (std::vector<std::string>{"exit 3; true", "bash " + script}));
    // Two blocks per host, the command's first, no error line.
    const std::string out = out_.str();
    const std::string header = "━━━━━━━━━━━━━━━━━━ Host[10.0.0.2] Output ━━━━━━━━━━━━━━━━━━\n";
    // The search for the script block starts from this position, so finding it also proves that
    // the command's block came first.
    const auto first = out.find(header + "out-10.0.0.2\n");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(header + "script-10.0.0.2\n", first), std::string::npos) << out;
    // Three hosts with two blocks each, and two lines per block (header and output), give 3 * 2 *
    // 2 = 12. An added error line would change the count.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 12);
  }
  {
    // A host where the command could not run fails the run; a script's own failure does not.
    out_.str("");
    auto e = MakeExec({{}, "true", script}, [](FakeExecutor& x) {
      if (x.Host() == "10.0.0.2") x.FailConnect(kRefused);
      // The fields are standard output, standard error and the error. The exit code 2 appears in
      // the host's block but not in the error of the run.
      x.On("bash ", {"partial", "bad", std::make_exception_ptr(base::ExitError(2))});
    });
    EXPECT_EQ(ErrorOf([&] { e->Run(ctx_); }),
              "[10.0.0.2]: dial tcp 10.0.0.2:22: connection refused");
    // The refused host still gets a block: its header, an empty line where output would be, then
    // the error.
    EXPECT_NE(out_.str().find("Host[10.0.0.2] Output ━━━━━━━━━━━━━━━━━━\n\ndial tcp"),
              std::string::npos);
    // After the command could not run on this host, the script is not tried there.
    EXPECT_TRUE(execs_.at("10.0.0.2")->Scripts().empty());
    // A script that ran and failed shows what it printed, then its error.
    EXPECT_NE(out_.str().find("Host[10.0.0.1] Output ━━━━━━━━━━━━━━━━━━\npartial\nbad\n"),
              std::string::npos)
        << out_.str();
  }
  {
    out_.str("");
    // The known host comes first on purpose: it must receive nothing, which shows that the whole
    // list is resolved before any host is used.
    auto e = MakeExec({{"10.0.0.3", "10.0.0.9"}, "id", ""});
    EXPECT_EQ(ErrorOf([&] { e->Run(ctx_); }), "[ZUVAK-50106] not found host 10.0.0.9 in cluster");
    EXPECT_TRUE(execs_.at("10.0.0.3")->Calls().empty());
  }
  {
    // A missing script: the command has run and printed on every host.
    auto e = MakeExec({{"10.0.0.3"}, "id", "/no/such.sh"});
    EXPECT_EQ(ErrorOf([&] { e->Run(ctx_); }),
              "[10.0.0.3]: file \"/no/such.sh\" is not exist or not a file");
    // The missing script adds no bash line; the command's line is the only one sent.
    EXPECT_EQ(execs_.at("10.0.0.3")->Commands(), std::vector<std::string>{"id; true"});
  }
}

TEST_F(ShellExecTest, ManageSettlesAValidNewName) {
  config::Config stored = config::InitFromYaml(config::testing::FixturePath("single.yml"), false);
  stored.Global->ClusterName = "taken";
  // The cluster's directory has to exist before the topology is saved into it.
  std::filesystem::create_directories(metadata::ClusterPath("taken"));
  metadata::SaveConfig(&stored);

  auto script = std::make_shared<ScriptedPrompter>();
  // The starting name is taken, which brings the first question. "../x" is invalid, "taken"
  // exists, and the empty answer accepts the default, so three questions are asked.
  script->Text("../x").Text("taken").Text("");
  ScopedPrompter scoped(script);
  auto m = manage::New({"10.0.0.1", "vyx", "taken"});
  m->SetOut(&out_);
  m->confirmCluster();
  ASSERT_TRUE(script->Done());
  // Every question names "taken", even the one after "../x": a rejected answer does not replace
  // the name being asked about.
  for (const auto& asked : script->asked()) {
    EXPECT_EQ(asked.label, "cluster name \"taken\" is already exist, please retype another name:");
  }
  // The empty answer took the offered default, a name of the list.
  EXPECT_FALSE(m->Opt().ClusterName.empty());
  // The default can vary, so the test checks that it is a valid name and not which one it is.
  EXPECT_NO_THROW(metadata::CheckClusterName(m->Opt().ClusterName));
  EXPECT_NE(out_.str().find("../x"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("cluster name \"taken\" is already exist\n"), std::string::npos);

  // A name from the flag that cannot be a directory name is refused before anything is asked.
  auto bad = manage::New({"10.0.0.1", "vyx", "../x"});
  EXPECT_EQ(zuvak::testing::CodeOf([&] { bad->confirmCluster(); }), 4017);
}

}  // namespace
}  // namespace zuvak::cluster
