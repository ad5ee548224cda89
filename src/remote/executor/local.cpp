/*
 * Runs commands, scripts and copies on this machine through child bash processes, and chooses
 * between this executor and the SSH one. Scripts and file transfers end in DoExecCommand, so they
 * share its time-out, sudo check, logging and result shaping. Script text first goes into a
 * temporary file that must outlive the run. NewExecutor may rewrite the host in the caller's login
 * record before it decides.
 */
#include "remote/executor/local.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/util.h"
#include "remote/executor/child.h"
#include "remote/executor/ssh.h"

namespace zuvak::executor {

// user_ is set before the logger because the default logger is labelled with it.
std::shared_ptr<Local> NewLocal(const std::string& host, std::shared_ptr<logger::Logger> lg) {
  auto e = std::shared_ptr<Local>(new Local());
  e->user_ = util::GetCurrentUser();
  e->host_ = host;
  e->lg_ = lg ? std::move(lg) : logger::WrapHostUser(logger::Default(), host, e->user_);
  e->lg_->Debug("new local executor");
  return e;
}

bool Local::DoHasSudoPrivilege(const base::Context& ctx) {
  return sudo_probe_.Check(ctx, *this, user_);
}

std::string Local::DoMakeTempDir(const base::Context&) {
  // Private at first (mkdtemp), then readable for the users that scripts in it run as.
  const std::string dir = file::TempDir();
  if (chmod(dir.c_str(), 0755) != 0) {
    throw base::Error(base::Sprintf("chmod %s: %s", dir, std::strerror(errno)));
  }
  return dir;
}

ExecOutput Local::DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                const ExecOpts& opts) {
  ExecOpt opt = NewExecOpt(opts);
  internal::TidyExecOpt(opt);
  // A time-out of zero gives a context that ends only with the caller's. The clock starts here, so
  // time spent on the sudo check below counts against the command.
  auto [run_ctx, cancel] = opt.ExecuteTimeout.Count() > 0
                               ? base::WithTimeout(ctx, opt.ExecuteTimeout)
                               : base::WithCancel(ctx);
  // Releases the context on every way out, including the throws below.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } release{cancel};
  std::string sudo = "sudo";
  if (opt.RequireSudo && user_ != "root") {
    // Done before RunWithSpinner takes the lock: the probe is handed this executor, and a command
    // it ran under that lock would block.
    if (!DoHasSudoPrivilege(ctx)) {
      throw base::Error(base::Sprintf("local executor: user %q is not in sudoers", user_));
    }
    sudo = LookPath("sudo");
    if (sudo.empty()) throw errx::ErrCommandNotFound.WithArgs("sudo");
  }
  const std::string line = internal::CommandLine(cmd, opt, user_, sudo);
  ChildResult res;
  std::exception_ptr run_err;
  // The error is kept instead of leaving the lambda, so that the log entry is written before
  // UniformResult throws. As res is also passed by address, whatever RunChild stored there before
  // throwing is still logged and reported.
  RunWithSpinner([&] {
    try {
      res = RunChild(run_ctx, {"bash", "-c", std::string(kPathPrefix) + line}, &res, opt.Stdin);
    } catch (...) {
      run_err = std::current_exception();
    }
  });
  std::string out(base::TrimSpace(res.Stdout));
  std::string err(base::TrimSpace(res.Stderr));
  lg_->Debug(internal::ShellLog(user_, host_ + " (localhost)", line, opt, out, err, run_err));
  return internal::UniformResult(std::move(out), std::move(err), run_err, opt);
}

ExecOutput Local::DoExecAsScript(const base::Context& ctx, const std::string& script,
                                 const ExecOpts& opts) {
  const ExecOpt opt = NewExecOpt(opts);
  if (!opt.DontLogCmd) {
    lg_->Debug("execute script text on local:\n" + util::MaskSensitiveString(script));
  }
  // A script with secrets lies in a private directory of its own, readable only by the user who
  // runs it; others are readable by the users they run as.
  std::string dir;
  // Declared before the script file and so destroyed after it: the file is unlinked first, then
  // its directory goes. It holds a reference, so it sees the name assigned to dir later; an empty
  // name means there is nothing to remove.
  struct RemoveDir {
    const std::string& dir;
    ~RemoveDir() {
      if (dir.empty()) return;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_dir{dir};
  if (opt.DontLogCmd) dir = file::TempDir();
  internal::TempScriptFile file(dir);
  try {
    file.Write(script);
  } catch (...) {
    base::Wrap("write temp script");
  }
  const std::string& path = file.Path();
  // The file starts with mode 0600. An ordinary script is widened to 0644, a secret one for the
  // login user needs no change, and a secret one for another user is handed over under sudo. The
  // directory stays the login's own, so the file can still be unlinked afterwards.
  if (!opt.DontLogCmd) {
    chmod(path.c_str(), 0644);
  } else if (internal::RunsAsOtherUser(opt, user_)) {
    DoExecCommand(ctx, internal::PrivateScriptCommand(path, dir, opt, user_), {WithSudo(true)});
  }
  return DoExecScript(ctx, path, opts);
}

// The script is given to bash as an argument, so it needs read permission but no execute bit.
ExecOutput Local::DoExecScript(const base::Context& ctx, const std::string& path,
                               const ExecOpts& opts) {
  if (!file::IsExist(path)) throw errx::ErrFileNotExist.WithArgs(path);
  return DoExecCommand(ctx, "bash " + util::ShellQuote(path), opts);
}

// The copy is made under a temporary name beside the target (created private by mktemp), given
// its mode and then renamed over the target: the old file stays whole until the new one is
// complete, and the new content is never readable beyond its mode. An empty mode keeps the
// source's.
void Local::Copy(const base::Context& ctx, const std::string& from, const std::string& to,
                 const std::string& mode) {
  // Compares cleaned path text, so /a/./b and /a/b count as the same file, but two links to one
  // file do not.
  if (from == to || base::path::Clean(from) == base::path::Clean(to)) return;
  const std::string dir = util::ShellQuote(base::path::Dir(to));
  const std::string src = util::ShellQuote(from);
  const std::string dst = util::ShellQuote(to);
  // For /data/a.conf the template is /data/.a.conf.XXXXXXXX. Lying in the target's directory lets
  // mv finish with a rename inside one file system.
  const std::string staged = util::ShellQuote(
      base::path::Join(base::path::Dir(to), "." + base::path::Base(to) + ".XXXXXXXX"));
  const std::string chmod =
      mode.empty() ? "chmod --reference=" + src : "chmod " + util::ShellQuote(mode);
  // When cp, chmod or mv fails, the staged file is removed and false restores a failing status, so
  // DoExecCommand throws. The empty options mean the login user's own rights and the default
  // command time-out.
  DoExecCommand(
      ctx,
      base::Sprintf("if [ ! -d %[1]s ]; then mkdir -m 755 -p %[1]s; fi; t=$(mktemp %[2]s) "
                    "&& { cp -f %[3]s \"$t\" && %[4]s \"$t\" && mv -f \"$t\" %[5]s || "
                    "{ rm -f \"$t\"; false; }; }",
                    dir, staged, src, chmod, dst),
      {});
}

// Of the transfer options, Mode alone has an effect here. The source's mode is not carried over:
// without a Mode the target gets 644.
void Local::DoUpload(const base::Context& ctx, const std::string& local, const std::string& remote,
                     const TransferOpts& opts) {
  const TransferOpt opt = NewTransferOpt(opts);
  Copy(ctx, local, remote, opt.Mode.empty() ? "644" : opt.Mode);
}

void Local::DoDownload(const base::Context& ctx, const std::string& remote,
                       const std::string& local, const TransferOpts&) {
  Copy(ctx, remote, local, "");
}

// The loopback replacement happens before the users are compared, so the SSH executor sees the new
// host too. A different user on this same machine therefore goes over SSH to that address. If no
// local address is found, the host stays as given.
std::shared_ptr<Executor> NewExecutor(SSHOption& opt, std::shared_ptr<logger::Logger> lg,
                                      const std::vector<SSHOptFunc>& opts) {
  // An empty host is not this machine (and is no address to ask about).
  if (!opt.Host.empty() && util::IsLocalIP(opt.Host)) {
    if (util::IsLoopbackAddr(opt.Host)) {
      std::string ip;
      try {
        ip = util::GetLocalIP();
      } catch (...) {
        base::Wrap("get local ip");
      }
      if (!ip.empty()) opt.Host = ip;
    }
    const std::string user = util::GetCurrentUser();
    if (user.empty()) {
      throw base::WrappedError("get current user",
                               std::make_exception_ptr(base::Error("unknown user id")));
    }
    if (user == opt.User) return NewLocal(opt.Host, std::move(lg));
  }
  return NewSSH(opt, std::move(lg), opts);
}

}  // namespace zuvak::executor
