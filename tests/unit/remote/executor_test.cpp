/*
 * Checks how a command becomes a shell line, how its outcome becomes a result or an error, and how
 * files and ports are handled on top of that. The first tests call the helpers directly: options
 * go through TidyExecOpt before CommandLine wraps the command, and UniformResult shapes what comes
 * back. The probes are then fed canned answers by a FakeExecutor. The LocalExecutorTest fixture
 * runs real commands on this machine and reads the recorded log to see what was shown and what was
 * masked. The last test only looks at which kind of executor is built for a given host and user.
 */
#include "remote/executor/executor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/errors.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/logger.h"
#include "core/net.h"
#include "remote/executor/local.h"
#include "remote/executor/port_probe.h"
#include "remote/executor/ssh.h"
#include "remote/executor/sudo_probe.h"
#include "support/error_text.h"
#include "support/fake_executor.h"
#include "support/recording_logger.h"
#include "topology/config.h"

namespace zuvak::executor {
namespace {

namespace fs = std::filesystem;
using testing::FakeExecutor;

using zuvak::testing::ErrorOf;

// Backslash, double quote, dollar and backquote keep a meaning inside double quotes, so each gets
// a backslash: the two characters \" become the four \\\".
TEST(ExecutorTest, EscapeCmdAndWrapRunUser) {
  EXPECT_EQ(EscapeCmd("a\"b$c"), "a\\\"b\\$c");
  EXPECT_EQ(EscapeCmd("\\\""), "\\\\\\\"");
  EXPECT_EQ(EscapeCmd("`x`"), "\\`x\\`");
  // The escaped dollar passes the calling shell untouched, so $HOME is expanded by omm's login
  // shell and gives that user's home.
  EXPECT_EQ(WrapRunUser("omm", "echo $HOME"), "sudo su - omm -c \"echo \\$HOME\"");
}

TEST(ExecutorTest, CommandLinesOfTheWrappingSteps) {
  struct Case {
    ExecOpts opts;
    // The login user the command line is built for; it decides whether a switch or sudo is needed
    // at all.
    std::string user;
    std::string want;
  } cases[] = {
      // The example of the executor's documentation: sourced file, user switch and sudo.
      {{WithSourceFile("~/.zuvak_vyxdb_env"), WithRunUser("omm"), WithSudo(true)},
       "admin",
       "sudo -H bash -c \"sudo su - omm -c \\\". ~/.zuvak_vyxdb_env;export "
       "LANG=en_US.UTF-8;gs_ctl query -D \\\\\\$PGDATA\\\"\""},
      {{}, "admin", "bash -c \"export LANG=en_US.UTF-8;gs_ctl query -D \\$PGDATA\""},
      // Root needs no sudo; the login user itself needs no switch.
      {{WithSudo(true), WithRunUser("root")},
       "root",
       "bash -c \"export LANG=en_US.UTF-8;gs_ctl query -D \\$PGDATA\""},
      // A caller's LANG comes first and is overridden.
      {{WithEnvs({"LANG=C", "A=1"})},
       "omm",
       "bash -c \"export LANG=C A=1 LANG=en_US.UTF-8;gs_ctl query -D \\$PGDATA\""},
  };
  for (const auto& c : cases) {
    ExecOpt opt = NewExecOpt(c.opts);
    internal::TidyExecOpt(opt);
    // $PGDATA must reach the innermost shell unexpanded, and each level of quoting escapes it
    // again: one backslash under a single bash -c, three when su -c is nested inside it.
    EXPECT_EQ(internal::CommandLine("gs_ctl query -D $PGDATA", opt, c.user), c.want);
  }
}

// A negative timeout is replaced by the default, but an explicit zero is kept, so the two must not
// be treated alike.
TEST(ExecutorTest, OptionDefaultsAndTimeouts) {
  const ExecOpt d = NewExecOpt();
  EXPECT_FALSE(d.RequireSudo);
  EXPECT_TRUE(d.CombineStderrAndErr);
  EXPECT_EQ(d.ExecuteTimeout, consts::CmdExecuteTimeout);
  ExecOpt neg = NewExecOpt({WithTimeout(std::chrono::seconds(-1))});
  internal::TidyExecOpt(neg);
  EXPECT_EQ(neg.ExecuteTimeout, consts::CmdExecuteTimeout);
  ExecOpt zero = NewExecOpt({WithTimeout(base::Duration())});
  internal::TidyExecOpt(zero);
  EXPECT_EQ(zero.ExecuteTimeout.Count(), 0);
  const TransferOpt t = NewTransferOpt({WithShowProgress(true), WithDeleteIfExists(true)});
  EXPECT_TRUE(t.ShowProgress && t.DeleteIfExists);
}

// UniformResult throws if it is handed an error and returns the outputs otherwise. The same opt is
// changed step by step below, so the order of the checks matters.
TEST(ExecutorTest, ResultShaping) {
  const auto exit1 = std::make_exception_ptr(base::ExitError(1));
  ExecOpt opt = NewExecOpt();
  // Standard error folded into the error; the cause stays in the chain; outputs kept.
  try {
    internal::UniformResult("out", "bad thing\n", exit1, opt);
    FAIL();
  } catch (const ExecError& e) {
    // Exactly one newline separates the two parts, although standard error already ended in one.
    EXPECT_STREQ(e.what(), "bad thing\nexit status 1");
    EXPECT_EQ(e.Stdout(), "out");
    // The exit status must stay reachable through the nested exceptions, as callers read the code
    // from there. The current exception exists only inside the handler.
    EXPECT_NE(base::FindInChain<base::ExitError>(std::current_exception()), nullptr);
  }
  // Empty standard error: the error unchanged.
  EXPECT_EQ(ErrorOf([&] { internal::UniformResult("", "", exit1, opt); }), "exit status 1");
  // Success keeps standard error in its place.
  EXPECT_EQ(internal::UniformResult("o", "warn", nullptr, opt).Stderr, "warn");
  // Not combined when switched off.
  opt.CombineStderrAndErr = false;
  EXPECT_EQ(ErrorOf([&] { internal::UniformResult("", "e", exit1, opt); }), "exit status 1");
  // Last line, and the capture sees the output of a failed command too.
  std::string captured;
  opt.LastLineOutput = true;
  opt.CaptureOutput = [&](const std::string& s) { captured = s; };
  // The capture has to be called before the throw; of "a\nb\nlast" it gets only "last".
  EXPECT_THROW(internal::UniformResult("a\nb\nlast", "", exit1, opt), ExecError);
  EXPECT_EQ(captured, "last");
}

TEST(ExecutorTest, TempDirAndProbesOverAnyExecutor) {
  const base::Context ctx;
  FakeExecutor fake;
  // A bare "/" is treated like no output at all, so the root directory can never be handed out as
  // a temporary one.
  fake.On("mktemp", {"/", "", nullptr});
  EXPECT_EQ(ErrorOf([&] {
              // MakeTempDir takes a function that runs a command instead of an executor, so this
              // lambda adapts the fake to it.
              internal::MakeTempDir(ctx, [&](const base::Context& c, const std::string& cmd) {
                return fake.ExecCommand(c, cmd);
              });
            }),
            "failed to create temp dir: empty output");
  EXPECT_NE(fake.Commands().back().find("mkdir -m 755"), std::string::npos);
  EXPECT_EQ(fake.Commands().back().find("777"), std::string::npos);

  // The last line of the output is the exit status and the lines before it are sudo's message.
  // Status 1 means no privilege and is no error, 127 is an error carrying the message, and output
  // without a status is an error that quotes it.
  struct Case {
    std::string out;
    bool want;
    std::string err;
  } sudo_cases[] = {
      {"0", true, ""},
      {"sudo: a password is required\n1", false, ""},
      {"bash: sudo: command not found\n127", false, "bash: sudo: command not found"},
      {"weird", false, "failed to check sudo privilege, got stdout: weird"},
  };
  for (const auto& c : sudo_cases) {
    FakeExecutor f("192.0.2.11", "omm");
    f.On("sudo -n true", {c.out, "", nullptr});
    bool got = false;
    EXPECT_EQ(ErrorOf([&] { got = CheckSudoPrivilege(ctx, f, "true"); }), c.err);
    EXPECT_EQ(got, c.want);
    // With echo last the command line itself succeeds even when sudo refuses, so the status is
    // read from the output; 2>&1 brings sudo's message along. The -n keeps sudo from waiting for a
    // password.
    EXPECT_EQ(f.Commands().at(0), "sudo -n true 2>&1; echo $?");
  }
  // The probe remembers real answers only: one cut short by its context is asked again.
  FakeExecutor f("192.0.2.11", "omm");
  f.On("sudo -n true", {"0", "", nullptr});
  SudoProbe probe;
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_EQ(ErrorOf([&] { probe.Check(cancelled, f, "omm"); }), "context canceled");
  EXPECT_TRUE(probe.Check(ctx, f, "omm"));
  // From here the fake would deny sudo, so a true result can only come from the remembered answer.
  f.On("sudo -n true", {"1", "", nullptr});
  EXPECT_TRUE(probe.Check(ctx, f, "omm"));
  // One command for three checks: the cancelled one left none and the last one did not ask.
  EXPECT_EQ(f.Commands().size(), 1u);

  FakeExecutor ports;
  ports.On("isPortAvailable", {"Port 5432 is available (ss).", "", nullptr});
  EXPECT_TRUE(IsPortFree(ctx, ports, 5432));
  // The probe sends a whole script, which it keeps out of the log.
  EXPECT_TRUE(ports.Calls().at(0).Opt.DontLogCmd);
  ports.On("isPortAvailable", {"Port 5432 is already in use (netstat).", "", nullptr});
  EXPECT_FALSE(IsPortFree(ctx, ports, 5432));
  // Output that says neither available nor in use becomes an error, not a guess in either
  // direction.
  ports.On("isPortAvailable", {"Unknown", "", nullptr});
  EXPECT_EQ(ErrorOf([&] { IsPortFree(ctx, ports, 5432); }),
            "cannot check port availability: netstat, ss, and lsof are not installed");
}

using zuvak::testing::RecordingLogger;

// Runs commands for real in a scratch directory that is removed after each test.
class LocalExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/zuvak-local-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lg_ = std::make_shared<RecordingLogger>();
    // The address is only a label here: commands run on this machine, and it reappears in the log
    // header.
    exec_ = NewLocal("192.0.2.1", lg_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<RecordingLogger> lg_;
  std::shared_ptr<Local> exec_;
  base::Context ctx_;
};

TEST_F(LocalExecutorTest, RunsWrappedCommandsAndShapesResults) {
  // Both variables are expanded by the inner shell, after the export, and the final newline is
  // stripped from each output.
  auto out = exec_->ExecCommand(ctx_, "echo \"$LANG\" $X; echo warn >&2", {WithEnvs({"X=1"})});
  EXPECT_EQ(out.Stdout, "en_US.UTF-8 1");
  EXPECT_EQ(out.Stderr, "warn");
  try {
    exec_->ExecCommand(ctx_, "echo partial; echo broken >&2; exit 3");
    FAIL();
  } catch (const ExecError& e) {
    EXPECT_STREQ(e.what(), "broken\nexit status 3");
    EXPECT_EQ(e.Stdout(), "partial");
    EXPECT_EQ(errx::ExitCodeOf(std::current_exception()), 3);
  }
  const std::string log = lg_->Lines().back();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log.rfind("SHELL LOG:\n[ADDRESS]: " + exec_->User() + "@192.0.2.1 (localhost)\n", 0),
            0u)
      << log;
  // Passwords never reach the log.
  exec_->ExecCommand(ctx_, "true --pwpasswd secret1");
  EXPECT_EQ(lg_->Count("secret1"), 0);
  // With logging switched off the entry is still written, with stars in place of the command.
  exec_->ExecCommand(ctx_, "true", {WithDontLogCmd(true)});
  EXPECT_NE(lg_->Lines().back().find("[COMMAND]:\n***\n"), std::string::npos);
}

TEST_F(LocalExecutorTest, StandardInputReachesTheCommandAndNoLog) {
  // Larger than a pipe's buffer, so the text goes while the output is read.
  const std::string big(200 * 1024, 'x');
  // 200 * 1024 is 204800, so not a byte was lost on the way.
  EXPECT_EQ(exec_->ExecCommand(ctx_, "wc -c", {WithStdin(big)}).Stdout, "204800");
  // The first line, it's $x, counts 7 characters only if neither the quote nor the dollar was
  // interpreted. With sudo asked for, the input must still pass through the wrapping to the
  // command.
  EXPECT_EQ(exec_
                ->ExecCommand(ctx_, "read -r a; read -r b; echo \"$b ${#a}\"",
                              {WithStdin("it's $x\nsecond one\n"), WithSudo(true)})
                .Stdout,
            "second one 7");
  EXPECT_EQ(lg_->Count("it's"), 0);
  // A command that ignores its input neither blocks nor ends the program.
  EXPECT_EQ(exec_->ExecCommand(ctx_, "exec 0<&-; echo done", {WithStdin(big)}).Stdout, "done");
  // If the command inherited the test's own input, cat could wait on a terminal forever.
  EXPECT_EQ(exec_->ExecCommand(ctx_, "cat").Stdout, "") << "no input: the end at once";
}

// Scripts and outputs reach the log only masked; a script with secrets is its runner's alone.
TEST_F(LocalExecutorTest, SecretsInScriptsAndOutputsStayHidden) {
  exec_->ExecAsScript(ctx_, "true --pwpasswd s3cret1");
  exec_->ExecCommand(ctx_, "echo password s3cret2; echo -W s3cret3 >&2", {WithDontLogCmd(true)});
  // The common prefix covers all three secrets: the one in the script and those on both outputs.
  EXPECT_EQ(lg_->Count("s3cret"), 0);
  // Inside a script $0 is the script's own file, so stat reports the mode it was written with.
  EXPECT_EQ(exec_->ExecAsScript(ctx_, "stat -c %a \"$0\"", {WithDontLogCmd(true)}).Stdout, "600");
  EXPECT_EQ(exec_->ExecAsScript(ctx_, "stat -c %a \"$0\"").Stdout, "644");
}

// The deadline ends the call at once: the group is killed, and neither a process that left the
// group holding the pipes nor a child that closed its outputs keeps the call waiting.
TEST_F(LocalExecutorTest, DeadlineEndsTheCallAtOnce) {
  const std::string pid_file = (dir_ / "holder.pid").string();
  // The second command starts a process in its own session, out of reach of the group kill, that
  // would sleep for a day. The destructor ends it on every way out of the test.
  struct KillHolder {
    std::string pid_file;
    ~KillHolder() {
      pid_t pid = 0;
      // The file may not exist if that command never got far. The check on pid matters because
      // kill treats 0 as the caller's own process group and negative numbers as other groups.
      if (std::ifstream(pid_file) >> pid && pid > 0) kill(pid, SIGKILL);
    }
  } kill_holder{pid_file};
  // In turn: a background child in the same group, a process that leaves the group but keeps the
  // pipes, and a command that closes its outputs early. The second writes its pid before exec,
  // which keeps the number, and the loop waits for the file so the pid is known before the
  // deadline.
  const std::string cmds[] = {
      "sleep 600 & sleep 600",
      "setsid sh -c 'echo $$ >" + pid_file + "; exec sleep 86400' & while [ ! -s " + pid_file +
          " ]; do sleep 0.05; done; sleep 600",
      "exec >/dev/null 2>&1; sleep 600",
  };
  for (const auto& cmd : cmds) {
    EXPECT_EQ(ErrorOf([&] {
                exec_->ExecCommand(ctx_, cmd, {WithTimeout(std::chrono::milliseconds(1500))});
              }),
              "context deadline exceeded")
        << cmd;
  }
}

TEST_F(LocalExecutorTest, SudoAsRootRunsPlainBash) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(exec_->HasSudoPrivilege(ctx_));
  exec_->ExecCommand(ctx_, "true", {WithSudo(true)});
  // The log shows bash -c directly, without sudo in front.
  EXPECT_NE(lg_->Lines().back().find("[COMMAND]:\nbash -c \""), std::string::npos);
}

TEST_F(LocalExecutorTest, ScriptsTempDirsAndCopies) {
  // The script is run by an absolute path, hence the slash at the start of $0.
  EXPECT_EQ(exec_->ExecAsScript(ctx_, "echo from script $0").Stdout.rfind("from script /", 0), 0u);
  EXPECT_EQ(ErrorOf([&] { exec_->ExecScript(ctx_, (dir_ / "missing.sh").string()); }),
            "[ZUVAK-50205] file '" + (dir_ / "missing.sh").string() + "' not exist");

  const std::string tmp = exec_->MakeTempDir(ctx_);
  // The mask leaves only the nine permission bits to compare.
  EXPECT_EQ(fs::status(tmp).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  fs::remove_all(tmp);

  std::ofstream(dir_ / "a.txt") << "data";
  // A narrow mode on the source, so the checks below can tell a mode that was copied from one that
  // was set.
  fs::permissions(dir_ / "a.txt", static_cast<fs::perms>(0600));
  // The same file under another spelling: nothing to do.
  exec_->Upload(ctx_, (dir_ / "x/../a.txt").string(), (dir_ / "a.txt").string());
  const fs::path target = dir_ / "new/dir/b.txt";
  // Neither new nor dir exists yet; the upload creates them with mode 755.
  exec_->Upload(ctx_, (dir_ / "a.txt").string(), target.string());
  EXPECT_EQ(fs::status(target.parent_path()).permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  // Paths with quotes and blanks stay literal.
  const fs::path odd = dir_ / "it's here $(x)";
  exec_->Download(ctx_, target.string(), odd.string());
  EXPECT_TRUE(fs::exists(odd));
  // A download keeps the source's mode; an upload replaces the target with its own mode, and
  // neither leaves a file beside it.
  exec_->Download(ctx_, (dir_ / "a.txt").string(), odd.string());
  EXPECT_EQ(fs::status(odd).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
  // The mode is given as octal digits in a string, and it wins over the 600 of the source.
  exec_->Upload(ctx_, odd.string(), target.string(), {WithMode("640")});
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0640));
  // Listing the directory would reveal a temporary file left over from the replacement.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"b.txt"});
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");
}

// The probe's script against listener tables of each tool: a port matches only as the whole port
// of a listening local address.
TEST_F(LocalExecutorTest, PortProbeMatchesWholePortsOfListeners) {
  // The fake serves only to get hold of the probe's script; port 1 is a throwaway value.
  FakeExecutor capture;
  capture.On("isPortAvailable", {"Port 1 is available (ss).", "", nullptr});
  IsPortFree(ctx_, capture, 1);
  std::string script = capture.Scripts().at(0);
  // Cuts off the final call and keeps the function it calls, so that other ports can be asked for.
  // The search runs from the end and includes the blank, which finds the call rather than the
  // definition.
  script = script.substr(0, script.rfind("isPortAvailable "));
  // This directory becomes the whole PATH, holding just the two filters, so no installed listing
  // tool can answer in place of the stub.
  fs::create_directories(dir_ / "bin");
  for (const char* tool : {"awk", "grep"}) {
    fs::create_symlink(fs::path("/usr/bin") / tool, dir_ / "bin" / tool);
  }

  // The number 80 occurs here as the end of 8080, as the last part of an address, as a remote port
  // and as a unix socket's number, but never as a listening local port.
  const std::string netstat =
      "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n"
      "tcp        0      0 0.0.0.0:8080            0.0.0.0:*               LISTEN\n"
      "tcp        0      0 10.0.0.80:5432          10.0.0.9:80             ESTABLISHED\n"
      "tcp6       0      0 :::2222                 :::*                    LISTEN\n"
      "unix  2      [ ACC ]     STREAM     LISTENING     80     /run/x.sock\n";
  const std::string ss =
      "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
      "LISTEN 0      128        0.0.0.0:8080      0.0.0.0:*\n"
      "ESTAB  0      0        10.0.0.80:5432    10.0.0.9:80\n"
      "LISTEN 0      128           [::]:2222         [::]:*\n"
      "LISTEN 0      4096 127.0.0.53%lo:53        0.0.0.0:*\n";
  // 808 and 222 are beginnings of listening ports, and 5432 appears only on an established
  // connection, so all three count as free.
  struct Case {
    int port;
    bool busy;
  } cases[] = {{80, false}, {8080, true}, {808, false}, {2222, true}, {222, false}, {5432, false}};
  for (const auto& [tool, table] : {std::pair{"netstat", netstat}, std::pair{"ss", ss}}) {
    for (const auto& c : cases) {
      // The tool is replaced by a shell function of the same name that prints the table; the shell
      // finds a function before it searches PATH.
      const std::string stubbed = "PATH='" + (dir_ / "bin").string() + "'\n" + tool +
                                  "() { printf '" + table + "'; }\n" + script + "isPortAvailable " +
                                  std::to_string(c.port) + "\n";
      // The tool's name is part of the expected answer, which proves that the intended table was
      // read.
      const std::string want = "Port " + std::to_string(c.port) +
                               (c.busy ? " is already in use (" : " is available (") + tool + ").";
      EXPECT_EQ(exec_->ExecAsScript(ctx_, stubbed).Stdout, want);
    }
  }
}

// A real listener, probed with whichever tool this machine has.
TEST_F(LocalExecutorTest, PortProbeSeesARealListener) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port was left at zero, so the kernel picks a free one, and getsockname below tells which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  EXPECT_FALSE(IsPortFree(ctx_, *exec_, port));
  // Closing the only listener is what turns the answer around; no connection was ever accepted
  // that could linger on the port.
  close(fd);
  EXPECT_TRUE(IsPortFree(ctx_, *exec_, port));
}

// The choice depends on both host and user: this machine under another user name goes over SSH.
TEST(NewExecutorTest, ChoosesLocalForThisMachinesUserElseSSH) {
  SSHOption opt;
  opt.Host = "127.0.0.1";
  opt.User = util::GetCurrentUser();
  auto e = NewExecutor(opt);
  EXPECT_NE(dynamic_cast<Local*>(e.get()), nullptr);
  const std::string ip = util::GetLocalIP();
  // NewExecutor writes into the options it is given: the loopback address is replaced by the
  // machine's own address if there is one.
  EXPECT_EQ(opt.Host, ip.empty() ? "127.0.0.1" : ip);

  SSHOption other;
  other.Host = "127.0.0.1";
  other.User = "someone-else";
  EXPECT_NE(dynamic_cast<SSH*>(NewExecutor(other).get()), nullptr);

  SSHOption name;
  // Only literal addresses are accepted; a host name is refused and not resolved.
  name.Host = "db1.example";
  EXPECT_EQ(ErrorOf([&] { NewExecutor(name); }), "invalid ip address: db1.example");

  // An empty host is not an error at this point and gives an SSH executor.
  SSHOption empty;
  EXPECT_NE(dynamic_cast<SSH*>(NewExecutor(empty).get()), nullptr);

  SSHOption v6;
  // A link-local address is unique only on one network link, so it cannot be used without the name
  // of the interface.
  v6.Host = "fe80::1";
  EXPECT_EQ(ErrorOf([&] { NewSSH(v6); }), "nic_name is required for fe80::1");
}

}  // namespace
}  // namespace zuvak::executor
