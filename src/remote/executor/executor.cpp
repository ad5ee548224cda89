/*
 * Shapes options, command text and results for executors on either kind of host. A command's
 * options are completed by NewExecOpt and TidyExecOpt, CommandLine nests its text into one line,
 * and the action that runs it goes through RunWithSpinner. Its outcome passes through
 * UniformResult, which returns the outputs or throws an ExecError whose cause chain ExitStatusOf
 * can search. Every layer of double quotes needs its own pass of EscapeCmd, so the wrapping order
 * matters.
 */
#include "remote/executor/executor.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/progress/progressbar.h"
#include "core/consts.h"
#include "core/env.h"
#include "core/fd.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/gorlin/client.h"

namespace zuvak::executor {

// Searches the whole cause chain, so wrapping in ExecError or StderrError does not hide the
// status. A remote command ended by a signal gives -1 whatever status came with it.
int ExitStatusOf(const std::exception_ptr& err) {
  if (const auto* local = base::FindInChain<base::ExitError>(err)) return local->Status();
  if (const auto* remote = base::FindInChain<gorlin::ExitError>(err)) {
    return remote->Signal().empty() ? remote->ExitStatus() : -1;
  }
  return -1;
}

ExecError::ExecError(std::string stdout_text, std::string stderr_text, std::exception_ptr cause)
    : base::WrappedError("", cause),
      stdout_(std::move(stdout_text)),
      stderr_(std::move(stderr_text)) {
  // The cause's text becomes the whole message, so this wrapper adds no prefix.
  msg_ = base::ErrorText(cause);
}

StderrError::StderrError(std::string_view stderr_text, std::exception_ptr cause)
    : base::WrappedError("", cause) {
  // The join below adds its own newline: "denied\n" with the cause "exit 1" reads "denied\nexit
  // 1", without a blank line.
  if (!stderr_text.empty() && stderr_text.back() == '\n') stderr_text.remove_suffix(1);
  msg_ = std::string(stderr_text) + "\n" + base::ErrorText(cause);
}

// The default time-out is set before the options run, so a caller's value replaces it. Options
// apply in list order, the later setter winning, and empty functions are skipped.
ExecOpt NewExecOpt(const ExecOpts& opts) {
  ExecOpt opt;
  opt.ExecuteTimeout = consts::CmdExecuteTimeout;
  for (const auto& f : opts) {
    if (f) f(opt);
  }
  return opt;
}

TransferOpt NewTransferOpt(const TransferOpts& opts) {
  TransferOpt opt;
  for (const auto& f : opts) {
    if (f) f(opt);
  }
  return opt;
}

ExecOptFunc WithSudo(bool sudo) {
  return [sudo](ExecOpt& o) { o.RequireSudo = sudo; };
}
// Appends, so several WithEnvs in one list add up. The captured vector is copied, not moved out,
// because one option list may be evaluated twice, as when DoExecAsScript passes its options on.
ExecOptFunc WithEnvs(std::vector<std::string> envs) {
  return [envs = std::move(envs)](ExecOpt& o) {
    o.ENVs.insert(o.ENVs.end(), envs.begin(), envs.end());
  };
}
ExecOptFunc WithTimeout(base::Duration timeout) {
  return [timeout](ExecOpt& o) { o.ExecuteTimeout = timeout; };
}
ExecOptFunc WithCombineStderrAndErr(bool combine) {
  return [combine](ExecOpt& o) { o.CombineStderrAndErr = combine; };
}
ExecOptFunc WithSourceFile(std::string path) {
  return [path = std::move(path)](ExecOpt& o) { o.SourceFile = path; };
}
ExecOptFunc WithRunUser(std::string user) {
  return [user = std::move(user)](ExecOpt& o) { o.RunUser = user; };
}
ExecOptFunc WithCaptureOutput(std::function<void(const std::string&)> capture) {
  return [capture = std::move(capture)](ExecOpt& o) { o.CaptureOutput = capture; };
}
ExecOptFunc WithDontLogCmd(bool dont_log) {
  return [dont_log](ExecOpt& o) { o.DontLogCmd = dont_log; };
}
ExecOptFunc WithStdin(std::string text) {
  return [text = std::move(text)](ExecOpt& o) { o.Stdin = text; };
}
TransferOptFunc WithShowProgress(bool show) {
  return [show](TransferOpt& o) { o.ShowProgress = show; };
}
TransferOptFunc WithDeleteIfExists(bool remove) {
  return [remove](TransferOpt& o) { o.DeleteIfExists = remove; };
}
TransferOptFunc WithContent(std::shared_ptr<const file::MappedFile> content) {
  return [content = std::move(content)](TransferOpt& o) { o.Content = content; };
}
TransferOptFunc WithMode(std::string mode) {
  return [mode = std::move(mode)](TransferOpt& o) { o.Mode = mode; };
}

// The octal digits must fill the text and the value may not exceed max: "0644" gives 420, "648" is
// refused because parsing stops at the 8, and a number beyond 32 bits fails through ec.
std::optional<uint32_t> ParseOctalMode(std::string_view mode, uint32_t max) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(mode.data(), mode.data() + mode.size(), v, 8);
  if (mode.empty() || ec != std::errc() || end != mode.data() + mode.size() || v > max) {
    return std::nullopt;
  }
  return v;
}

// Protects against one quoted layer: echo "$A" becomes echo \"\$A\". Text nested in two layers is
// escaped twice, the inner one first.
std::string EscapeCmd(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '$' || c == '`' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string WrapRunUser(std::string_view user, std::string_view command) {
  return "sudo su - " + std::string(user) + " -c \"" + EscapeCmd(command) + "\"";
}

void UploadAsUser(const base::Context& ctx, Executor& e, const std::string& local,
                  const std::string& remote, const std::string& user, const TransferOpts& opts) {
  const std::string dir = e.MakeTempDir(ctx);
  const std::string staged = base::path::Join(dir, base::path::Base(remote));
  try {
    e.Upload(ctx, local, staged, opts);
    // "user:" gives the file the user's login group; the directory too, for the user to empty.
    e.ExecCommand(ctx,
                  base::Sprintf("chown -h %[1]s: %[2]s %[3]s", util::ShellQuote(user),
                                util::ShellQuote(staged), util::ShellQuote(dir)),
                  {WithSudo(true)});
  } catch (...) {
    const auto err = std::current_exception();
    // Still the login's own directory: no sudo needed, which may be what failed.
    try {
      // Uses a background context because a cancelled or expired ctx may be what failed the
      // upload, and it would stop the clean-up too. A failure here is logged so that the first
      // error reaches the caller.
      e.ExecCommand(base::Context::Background(), "rm -rf " + util::ShellQuote(dir));
    } catch (const std::exception& rm) {
      logger::Debugf("remove %s: %s", dir, rm.what());
    }
    std::rethrow_exception(err);
  }
  // The directory now belongs to the user, so that user removes it. The variable s keeps the
  // status of mv, or a successful rm would hide a failed move.
  e.ExecCommand(
      ctx,
      base::Sprintf("mv -f %[1]s %[2]s; s=$?; rm -rf %[3]s; exit $s", util::ShellQuote(staged),
                    util::ShellQuote(remote), util::ShellQuote(dir)),
      {WithSudo(true), WithRunUser(user)});
}

namespace internal {

// An action must not run another command on the same executor: mu_ is not recursive. Stop is
// declared after the lock, so the spinner is released before the mutex, also when the action
// throws.
void General::RunWithSpinner(const std::function<void()>& action) {
  std::lock_guard<std::mutex> lock(mu_);
  if (progressbar::IsEnableProgressBar()) progressbar::TryLockSpinner();
  struct Stop {
    ~Stop() { progressbar::UnlockSpinner(); }
  } stop;
  action();
}

// Zero stays as it is, which Local takes as no time limit. LANG goes last because export works
// from left to right, so it overrides a caller's LANG.
void TidyExecOpt(ExecOpt& opt) {
  if (opt.ExecuteTimeout.Count() < 0) opt.ExecuteTimeout = consts::CmdExecuteTimeout;
  opt.ENVs.emplace_back("LANG=en_US.UTF-8");
}

std::exception_ptr CombineErrAndStderr(std::exception_ptr err, std::string_view stderr_text) {
  if (!err || stderr_text.empty()) return err;
  return std::make_exception_ptr(StderrError(stderr_text, err));
}

ExecOutput UniformResult(std::string stdout_text, std::string stderr_text, std::exception_ptr err,
                         const ExecOpt& opt) {
  if (opt.CombineStderrAndErr && err && !stderr_text.empty()) {
    err = CombineErrAndStderr(err, stderr_text);
  }
  if (opt.LastLineOutput && !stdout_text.empty()) {
    const auto lines = base::Split(base::TrimSpace(stdout_text), "\n");
    stdout_text = lines.back();
  }
  // Runs before the throw, so the output of a failed command is captured too, already cut to its
  // last line if that was asked: "a\nb\n" arrives as "b".
  if (opt.CaptureOutput) opt.CaptureOutput(stdout_text);
  if (err) throw ExecError(std::move(stdout_text), std::move(stderr_text), err);
  return {std::move(stdout_text), std::move(stderr_text)};
}

// The random name serves the two fallbacks for hosts without mktemp. Their mkdir has no -p, so it
// fails on an existing entry instead of adopting it. The mktemp branch needs chmod because mktemp
// -d creates the directory with mode 0700.
std::string MakeTempDir(
    const base::Context& ctx,
    const std::function<ExecOutput(const base::Context&, const std::string&)>& exec_command,
    std::string_view mode) {
  const std::string name = "tmp." + util::RandomString(10, 2);
  // 0755 by default: scripts run from here under sudo; nobody else may write into it.
  const auto out = exec_command(
      ctx, base::Sprintf("if command -v mktemp >/dev/null 2>&1; then T=$(mktemp -d) && chmod %[2]s "
                         "$T && echo $T; elif [ -d /tmp ]; then mkdir -m %[2]s /tmp/%[1]s && echo "
                         "/tmp/%[1]s; else mkdir -m %[2]s /%[1]s && echo /%[1]s; fi",
                         name, mode));
  // A bare "/" is refused as well, since a caller may delete its directory recursively, as
  // UploadAsUser does.
  if (out.Stdout.empty() || out.Stdout == "/") {
    throw base::Error("failed to create temp dir: empty output");
  }
  return out.Stdout;
}

bool RunsAsOtherUser(const ExecOpt& opt, const std::string& login_user) {
  return !opt.RunUser.empty() && opt.RunUser != login_user;
}

// The && chain opens the directory last, after the script itself has become private.
std::string PrivateScriptCommand(const std::string& path, const std::string& dir,
                                 const ExecOpt& opt, const std::string& login_user) {
  const std::string file = util::ShellQuote(path);
  if (!RunsAsOtherUser(opt, login_user)) return "chmod 600 " + file;
  // The directory only lets the run user pass (0711): it may not list what else lies there.
  return base::Sprintf("chown %s %s && chmod 600 %s && chmod 711 %s", util::ShellQuote(opt.RunUser),
                       file, file, util::ShellQuote(dir));
}

// Built from the inside out: A=1 and file f give ". f;export A=1;cmd", so exports override the
// file's values. The user switch encloses both because su - starts a fresh environment. Without
// exports, echo $A for user app ends as sudo su - app -c \"echo \\\$A\", and $A expands in that
// user's shell.
std::string WrapCommand(const std::string& cmd, const ExecOpt& opt, const std::string& login_user) {
  std::string text = cmd;
  if (!opt.ENVs.empty()) text = base::Sprintf("export %s;%s", base::Join(opt.ENVs, " "), text);
  if (!opt.SourceFile.empty()) text = base::Sprintf(". %s;%s", opt.SourceFile, text);
  if (!opt.RunUser.empty() && opt.RunUser != login_user) text = WrapRunUser(opt.RunUser, text);
  return EscapeCmd(text);
}

// WrapCommand has already escaped the text for the quotes added here; a second pass would leave
// stray backslashes for the inner shell.
std::string CommandLine(const std::string& cmd, const ExecOpt& opt, const std::string& login_user,
                        const std::string& sudo) {
  const std::string text = WrapCommand(cmd, opt, login_user);
  if (opt.RequireSudo && login_user != "root") return sudo + " -H bash -c \"" + text + "\"";
  return "bash -c \"" + text + "\"";
}

TempScriptFile::TempScriptFile(const std::string& dir)
    : path_((dir.empty() ? env::TempDir() : dir) + "/zuvak_tmp_script_XXXXXX") {
  // Replaces the X's inside path_ itself, which then holds the real name.
  fd_ = mkstemp(path_.data());
  if (fd_ < 0) throw base::Error(base::Sprintf("open %s: %s", path_, std::strerror(errno)));
}

TempScriptFile::~TempScriptFile() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

// Works once per object, as it closes the descriptor whatever the result; -1 then keeps the
// destructor from closing it again.
void TempScriptFile::Write(std::string_view script) {
  const int err = WriteAll(fd_, script);
  close(fd_);
  fd_ = -1;
  if (err != 0) throw base::Error(base::Sprintf("write %s: %s", path_, std::strerror(err)));
}

// DontLogCmd blanks the whole command line, while both outputs are masked and logged in either
// case.
std::string ShellLog(std::string_view user, std::string_view host, std::string_view line,
                     const ExecOpt& opt, std::string_view stdout_text, std::string_view stderr_text,
                     const std::exception_ptr& err) {
  return base::Sprintf(
      "SHELL LOG:\n[ADDRESS]: %s@%s\n[COMMAND]:\n%s\n[STDOUT]:\n%s\n[STDERR]:\n%s\n[ERROR]:\n%v",
      user, host, opt.DontLogCmd ? std::string("***") : util::MaskSensitiveString(line),
      util::MaskSensitiveString(stdout_text), util::MaskSensitiveString(stderr_text),
      base::ErrorText(err));
}

}  // namespace internal

}  // namespace zuvak::executor
