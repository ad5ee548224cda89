// The executor contract: every command, script and file transfer on a database host goes
// through an executor bound to one host and one login user. Also the routines both executors
// share: option completion, one command at a time with the console spinner, result shaping,
// the remote temporary directory, and the command-text functions EscapeCmd and WrapRunUser.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "remote/executor/options.h"

namespace zuvak::logger {
class Logger;
}
namespace zuvak::config {
struct SSHOption;
}

namespace zuvak::executor {

// The topology's SSH login record: the executors read it and write recovered credentials back.
using SSHOption = config::SSHOption;

struct ExecOutput {
  std::string Stdout;  // trimmed of surrounding white space
  std::string Stderr;
};

// A command that ran and failed: its text is the shaped error's, and it keeps both outputs for
// callers that show them with the error.
class ExecError : public base::WrappedError {
 public:
  ExecError(std::string stdout_text, std::string stderr_text, std::exception_ptr cause);
  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  std::string stdout_;
  std::string stderr_;
};

// The status a command that ran reported when it ended unsuccessfully, on this machine or on a
// host; -1 for other failures (no connection, a time-out, a signal, no status at all).
int ExitStatusOf(const std::exception_ptr& err);

// Standard error, "\n" and the cause's text; the cause stays in the chain.
class StderrError : public base::WrappedError {
 public:
  StderrError(std::string_view stderr_text, std::exception_ptr cause);
};

class Executor {
 public:
  virtual ~Executor() = default;

  void Download(const base::Context& ctx, const std::string& remote, const std::string& local,
                const TransferOpts& opts = {}) {
    DoDownload(ctx, remote, local, opts);
  }
  ExecOutput ExecAsScript(const base::Context& ctx, const std::string& script,
                          const ExecOpts& opts = {}) {
    return DoExecAsScript(ctx, script, opts);
  }
  // Throws the shaped error as ExecError once the command has run; connection failures as they
  // are (an SSHConnectError in the chain).
  ExecOutput ExecCommand(const base::Context& ctx, const std::string& cmd,
                         const ExecOpts& opts = {}) {
    return DoExecCommand(ctx, cmd, opts);
  }
  ExecOutput ExecScript(const base::Context& ctx, const std::string& local_path,
                        const ExecOpts& opts = {}) {
    return DoExecScript(ctx, local_path, opts);
  }
  bool HasSudoPrivilege(const base::Context& ctx) { return DoHasSudoPrivilege(ctx); }
  virtual std::string Host() const = 0;
  std::string MakeTempDir(const base::Context& ctx) { return DoMakeTempDir(ctx); }
  void TestConnect(const base::Context& ctx) { DoTestConnect(ctx); }
  void Upload(const base::Context& ctx, const std::string& local, const std::string& remote,
              const TransferOpts& opts = {}) {
    DoUpload(ctx, local, remote, opts);
  }
  virtual std::string User() const = 0;

 protected:
  virtual void DoDownload(const base::Context& ctx, const std::string& remote,
                          const std::string& local, const TransferOpts& opts) = 0;
  virtual ExecOutput DoExecAsScript(const base::Context& ctx, const std::string& script,
                                    const ExecOpts& opts) = 0;
  virtual ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                   const ExecOpts& opts) = 0;
  virtual ExecOutput DoExecScript(const base::Context& ctx, const std::string& local_path,
                                  const ExecOpts& opts) = 0;
  virtual bool DoHasSudoPrivilege(const base::Context& ctx) = 0;
  virtual std::string DoMakeTempDir(const base::Context& ctx) = 0;
  virtual void DoTestConnect(const base::Context& ctx) = 0;
  virtual void DoUpload(const base::Context& ctx, const std::string& local,
                        const std::string& remote, const TransferOpts& opts) = 0;
};

// What a constructor option of the SSH executor changes.
class SSH;
using SSHOptFunc = std::function<void(SSH&)>;
// Whether a refused login may start the interactive credential recovery (default true).
SSHOptFunc WithFixConnection(bool fix);

// The local executor when the host is an address of this machine and the user is the one running
// the program (a loopback host is replaced in `opt` by this machine's address first), else the SSH
// executor. `opt` must outlive the executor: recovered credentials are written back into it.
std::shared_ptr<Executor> NewExecutor(SSHOption& opt, std::shared_ptr<logger::Logger> lg = nullptr,
                                      const std::vector<SSHOptFunc>& opts = {});

// The text made safe inside a double-quoted argument of "bash -c": \ $ ` " escaped.
std::string EscapeCmd(std::string_view text);
// sudo su - USER -c "<escaped command>".
std::string WrapRunUser(std::string_view user, std::string_view command);

// Places the local file at `remote` as `user`, over a login `e` with sudo: it goes up into a new
// directory of the login's own, where nobody else can swap it for a link, is handed to `user`
// there, and `user` moves it into place. The login never writes, renames or changes the owner of
// anything in a path that `user` could redirect.
void UploadAsUser(const base::Context& ctx, Executor& e, const std::string& local,
                  const std::string& remote, const std::string& user,
                  const TransferOpts& opts = {});

// The search path put in front of every command line.
inline constexpr std::string_view kPathPrefix =
    "PATH=$PATH:/bin:/sbin:/usr/bin:/usr/sbin:/usr/local/bin ";

namespace internal {

// The executor's one-command-at-a-time lock, with the process-wide spinner while it runs.
class General {
 protected:
  void RunWithSpinner(const std::function<void()>& action);

 private:
  std::mutex mu_;
};

// Negative time-out -> process-wide one; "LANG=en_US.UTF-8" exported last.
void TidyExecOpt(ExecOpt& opt);
// Folds standard error into the error, keeps the last line when asked, calls CaptureOutput, and
// returns the outputs or throws ExecError.
ExecOutput UniformResult(std::string stdout_text, std::string stderr_text, std::exception_ptr err,
                         const ExecOpt& opt);
std::exception_ptr CombineErrAndStderr(std::exception_ptr err, std::string_view stderr_text);
// A new directory (mode 0755, or `mode` in octal) made with the executor's own ExecCommand.
std::string MakeTempDir(
    const base::Context& ctx,
    const std::function<ExecOutput(const base::Context&, const std::string&)>& exec_command,
    std::string_view mode = "755");
// Whether a command runs as another user than the login user (WithRunUser).
bool RunsAsOtherUser(const ExecOpt& opt, const std::string& login_user);
// The command that makes the script `path` in directory `dir` readable only by the user who runs
// it: mode 0600, handed to the run user (the caller runs it under sudo) when that is another one,
// and the directory opened for that user to pass.
std::string PrivateScriptCommand(const std::string& path, const std::string& dir,
                                 const ExecOpt& opt, const std::string& login_user);
// The wrapped text of steps exports, sourced file and user switch, escaped for "bash -c".
std::string WrapCommand(const std::string& cmd, const ExecOpt& opt, const std::string& login_user);
// The line of one command, without the search path: `sudo` -H bash -c "<wrapped>" when sudo is
// required and the login user is not root, else bash -c "<wrapped>".
std::string CommandLine(const std::string& cmd, const ExecOpt& opt, const std::string& login_user,
                        const std::string& sudo = "sudo");
// A new local temporary file for a script text (mode 0600 until the caller widens it) in `dir`
// (default: the temporary directory), removed when this goes. Creating throws base::Error
// ("open ..."), so does Write ("write ...").
class TempScriptFile {
 public:
  explicit TempScriptFile(const std::string& dir = "");
  ~TempScriptFile();
  void Write(std::string_view script);
  TempScriptFile(const TempScriptFile&) = delete;
  TempScriptFile& operator=(const TempScriptFile&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// "SHELL LOG:..." debug entry of one command.
std::string ShellLog(std::string_view user, std::string_view host, std::string_view line,
                     const ExecOpt& opt, std::string_view stdout_text, std::string_view stderr_text,
                     const std::exception_ptr& err);

}  // namespace internal

}  // namespace zuvak::executor
