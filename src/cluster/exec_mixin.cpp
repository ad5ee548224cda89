/*
 * Decides which login carries out each remote operation and creates the database user's login when
 * it is lacking. ChooseIdentity sets one executor from the topology's SSH options; the other may
 * come later from the credential store or, for sudo, by promoting the database user's.
 * ExecCommand, ExecAsDBUser and IsPortFree go through FirstIdentity and use what is already there,
 * whereas the User* methods go through AsUser, whose GetUserExecutor may install a key first. The
 * two helpers also differ in which failure makes them switch to the sudo login.
 */
#include "cluster/exec_mixin.h"

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/identity_executor.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/sshkey.h"
#include "core/util.h"
#include "remote/executor/port_probe.h"
#include "remote/executor/ssh.h"
#include "remote/executor/sudo_probe.h"
#include "remote/homedir.h"
#include "topology/hooks.h"

namespace zuvak::clusterinfo {
namespace {

using executor::ExecOpts;
using executor::ExecOutput;

constexpr std::string_view kKeyComment = "zuvak_management_";

// Takes the list by value, so the caller's options stay unchanged and can be reused for a second
// attempt.
ExecOpts With(ExecOpts opts, std::initializer_list<executor::ExecOptFunc> more) {
  opts.insert(opts.end(), more.begin(), more.end());
  return opts;
}

// A basic regular expression matching `text` literally.
std::string QuoteRegex(std::string_view text) {
  // The slash is escaped as well because the result sits between the slashes of a sed address.
  // Characters such as "+" and "?" are already literal in a basic expression. "a.b" becomes
  // "a\.b", so the dot cannot match another character.
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]*^$\\/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

ExecOpts AsUserViaSudo(const ExecOpts& opts, const std::string& user) {
  return With(opts, {executor::WithRunUser(user), executor::WithSudo(true)});
}

}  // namespace

// The leading space and the "$" pin the match to a whole last field. A missing file makes the
// shell `if` succeed without doing anything, so the command can stand in an && chain.
std::string DropManagementKeyCmd(const std::string& quoted_keys_file, const std::string& cluster) {
  // By the whole comment field: cluster "prod" keeps the key of "prod2".
  return base::Sprintf("if [ -f %[1]s ]; then sed -i '/ %[2]s$/d' %[1]s; fi", quoted_keys_file,
                       QuoteRegex(std::string(kKeyComment) + cluster));
}

// Recognised by the message text alone, so the fallback in FirstIdentity depends on that wording
// staying the same. A null pointer counts as no failure.
bool IsSSHAuthFailure(const std::exception_ptr& err) {
  return err && base::Contains(base::ErrorText(err), "no supported methods remain");
}

namespace {

// `run` on the database-user identity when there is one, else on the sudo identity; a refused
// login of the first goes on with the sudo identity. Without either: `none`.
template <class T, class Fn>
T FirstIdentity(ExecMixin& m, T none, Fn run) {
  // A failure other than a refused login is rethrown, so an operation that reached the host and
  // failed there is not repeated under the other login. The second run sits outside the handler,
  // and its own error goes straight to the caller.
  if (!m.DBUserExec) return m.SudoExec ? run(*m.SudoExec) : none;
  try {
    return run(*m.DBUserExec);
  } catch (...) {
    if (!m.SudoExec || !IsSSHAuthFailure(std::current_exception())) throw;
  }
  return run(*m.SudoExec);
}

// `run` as the database user; when that login cannot connect, `fallback` on the sudo identity.
template <class Fn, class Fallback>
auto AsUser(const base::Context& ctx, ExecMixin& m, Fn run, Fallback fallback) {
  // Fetched outside the try block: errors while loading, installing or testing the stored login go
  // to the caller and do not lead to `fallback`. Only a connection error raised by `run` does, and
  // only if a sudo executor exists.
  auto exec = m.GetUserExecutor(ctx);
  try {
    return run(*exec);
  } catch (...) {
    if (!m.SudoExec || !executor::IsSSHConnectError(std::current_exception())) throw;
  }
  return fallback(*m.SudoExec);
}

}  // namespace

// A null `ssh_opt` is replaced by an empty record, so the other methods can dereference
// raw_ssh_opt_ unchecked. The logger is built from the members host_ and dbuser_, which works
// because lg_ is declared after them; keep that order.
ExecMixin::ExecMixin(std::string cluster, std::string host, std::string db_user,
                     std::shared_ptr<config::SSHOption> ssh_opt, std::string db_user_pass)
    : cname_(std::move(cluster)),
      host_(std::move(host)),
      dbuser_(std::move(db_user)),
      db_user_pass_(std::move(db_user_pass)),
      raw_ssh_opt_(ssh_opt ? std::move(ssh_opt) : std::make_shared<config::SSHOption>()),
      lg_(logger::WrapHostUser(logger::Default(), host_, dbuser_)) {}

std::shared_ptr<ExecMixin> NewExecMixin(const base::Context&, const std::string& cluster,
                                        const std::string& host, const std::string& db_user,
                                        std::shared_ptr<config::SSHOption> ssh_opt,
                                        const std::string& db_user_pass) {
  auto m = std::make_shared<ExecMixin>(cluster, host, db_user, std::move(ssh_opt), db_user_pass);
  m->ChooseIdentity();
  if (m->DBUserExec) return m;
  // Any failure to use the stored login is only logged. The mixin then has just its sudo executor,
  // and GetUserExecutor deals with the missing login when somebody asks for it.
  try {
    m->NewDBUserExecFromStore(false, nullptr);
  } catch (...) {
    const auto err = std::current_exception();
    if (IsAuthNotExist(err)) {
      m->L()->Debugf("not found auth.db for %s", m->UserHost());
    } else {
      m->L()->Debugf("load %s auth.db failed", m->UserHost());
    }
  }
  return m;
}

std::string ExecMixin::UserHost() const { return base::Sprintf("%s@%s", dbuser_, host_); }

// Sets exactly one executor, depending on whether the SSH user is the database user. With no user
// configured, a local address gives the current OS user and any other gives root: for database
// user "dba" on a remote host that means root, hence SudoExec.
void ExecMixin::ChooseIdentity() {
  config::SSHOption& opt = *raw_ssh_opt_;
  if (opt.User.empty()) {
    bool local = false;
    try {
      local = config::Machine().IsLocalIP(opt.Host);
    } catch (const std::exception&) {
      base::Wrap(base::Sprintf("IsLocalIP(%q)", opt.Host));
    }
    if (local) {
      lg_->Debugf("%q is local ip", opt.Host);
      opt.User = config::Machine().CurrentUser();
    } else {
      opt.User = "root";
    }
  }
  if (opt.User == dbuser_) {
    lg_->Debugf("new db user executor with config option: %v", opt.String());
    DBUserExec = NewIdentityExecutor(raw_ssh_opt_, nullptr, lg_, true);
  } else {
    lg_->Debugf("new sudo user executor with config option: %v", opt.String());
    SudoExec = NewIdentityExecutor(raw_ssh_opt_, nullptr, lg_, true);
  }
}

// The database-user executor from the stored login; at construction without a connection test.
void ExecMixin::NewDBUserExecFromStore(bool test_connect, const base::Context* ctx) {
  // `ctx` is dereferenced only when `test_connect` is true and may be null otherwise. In the
  // untested mode a load error still reaches the caller, but a failure to create the executor is
  // logged and leaves DBUserExec unset.
  LoadedAuth auth;
  if (test_connect) {
    lg_->Debugf("load %s auth data", UserHost());
    try {
      auth = LoadAuth(cname_, host_, dbuser_);
    } catch (const std::exception&) {
      base::Wrap(base::Sprintf(i18n::T("load auth of %s"), UserHost()));
    }
    lg_->Debugf("new db executor with: %s", auth.Opt->String());
  } else {
    auth = LoadAuth(cname_, host_, dbuser_);
    lg_->Debug("try to init db user executor with auth.db");
  }
  try {
    DBUserExec = NewIdentityExecutor(auth.Opt, auth.Key, lg_, false);
  } catch (const std::exception& e) {
    if (test_connect) throw;
    lg_->Debugf("failed to new executer with auth.db: %s", e.what());
    return;
  }
  if (!test_connect) return;
  try {
    DBUserExec->TestConnect(*ctx);
  } catch (const std::exception& e) {
    lg_->Debugf("failed to connect %s db user by authdb: %s", host_, e.what());
    // The inner handler swallows a failed deletion, so the bare `throw` after it still raises the
    // original connection error.
    try {
      DeleteAuth(cname_, host_, dbuser_);
    } catch (const std::exception&) {
    }
    throw;
  }
}

std::shared_ptr<executor::Executor> ExecMixin::GetExecutor() const {
  return DBUserExec ? DBUserExec : SudoExec;
}

std::shared_ptr<executor::Executor> ExecMixin::GetUserExecutor(const base::Context& ctx) {
  if (DBUserExec) return DBUserExec;
  if (!SudoExec) throw errx::ErrNoExecutor.WithHost(host_);
  try {
    // The loaded value is dropped: this call only finds out whether a record exists. A missing one
    // is created by BuildDBUserAuth, and InitUserExecByAuthDB then reads the record again and
    // tests the connection. Any other load error stops here, so an unreadable store does not cause
    // a new key to be installed.
    LoadAuth(cname_, host_, dbuser_);
  } catch (...) {
    if (!IsAuthNotExist(std::current_exception())) throw;
    BuildDBUserAuth(ctx);
  }
  InitUserExecByAuthDB(ctx);
  return DBUserExec;
}

std::shared_ptr<executor::Executor> ExecMixin::GetSudoExecutor(const base::Context& ctx) {
  // The right is asked for on each call, and a configured sudo login without it is an error, not a
  // null result.
  if (SudoExec) {
    if (!SudoExec->HasSudoPrivilege(ctx)) {
      throw errx::ErrNoSudoPrivilege.WithArgs(SudoExec->User());
    }
    return SudoExec;
  }
  if (!DBUserExec) throw errx::ErrNoExecutor.WithHost(host_);
  bool has = false;
  try {
    has = DBUserExec->HasSudoPrivilege(ctx);
  } catch (...) {
    // A database login that cannot connect yields null, like one without sudo rights; callers must
    // check for it, as SudoExecute and BuildDBUserAuth do.
    if (executor::IsSSHConnectError(std::current_exception())) return nullptr;
    throw;
  }
  // The promotion lasts: later calls take the first branch, and the fallbacks that test SudoExec
  // now find this same executor.
  if (has) SudoExec = DBUserExec;
  return SudoExec;
}

void ExecMixin::InitUserExecByAuthDB(const base::Context& ctx) {
  if (DBUserExec) return;
  NewDBUserExecFromStore(true, &ctx);
}

// Installs the key on the host first and stores the credentials second. If storing fails, the key
// line stays on the host, but the next attempt removes this cluster's old line before appending
// its new one.
void ExecMixin::BuildDBUserAuth(const base::Context& ctx) {
  auto sudo = GetSudoExecutor(ctx);
  if (!sudo) throw base::Error("no available executor to build auth");
  lg_->Debugf("start build zuvak auth for %s", UserHost());
  const std::string home = GetUserHome(ctx, dbuser_);
  const ssh::KeyPair pair = ssh::GenerateKeyPair(cname_);

  // The database user writes its own files: root would follow links the user planted there.
  // Root only takes over a ~/.ssh that root made, with "chown -h", which never follows a link.
  // A link is refused outright, so that the failure says what is wrong.
  const std::string dir = base::path::Join(home, ".ssh");
  const std::string keys = base::path::Join(dir, "authorized_keys");
  const auto refuse_link = [](const std::string& path) {
    return base::Sprintf(
        "if [ -L %[1]s ]; then echo %[2]s >&2; exit 1; fi", util::ShellQuote(path),
        util::ShellQuote(path + " is a symbolic link, refusing to write the key through it"));
  };
  // Runs as the database user. The old line is dropped before the new one is appended, so repeated
  // runs do not pile up keys. The umask covers files created here, while the final chmod also
  // corrects a file that already existed. "%%s" leaves a plain "%s" for the shell's printf.
  const std::string as_user = base::Sprintf(
      "%[1]s; %[2]s; umask 077 && mkdir -p %[3]s && chmod 700 %[3]s && %[4]s && printf '%%s\\n' "
      "%[5]s >> %[6]s && chmod 600 %[6]s",
      refuse_link(dir), refuse_link(keys), util::ShellQuote(dir),
      DropManagementKeyCmd(util::ShellQuote(keys), cname_), util::ShellQuote(pair.public_line),
      util::ShellQuote(keys));
  // Runs as root, and its steps must keep this order: the link check on the directory, the change
  // of owner, then the switch to the database user, who could not write into a directory still
  // owned by root. The colon after the user name makes chown set that user's login group too.
  const std::string cmd = base::Sprintf(
      "%[1]s; if [ -d %[2]s ]; then chown -h %[3]s: %[2]s || exit 1; fi; %[4]s", refuse_link(dir),
      util::ShellQuote(dir), util::ShellQuote(dbuser_), executor::WrapRunUser(dbuser_, as_user));
  try {
    sudo->ExecCommand(ctx, cmd, {executor::WithSudo(true), executor::WithDontLogCmd(true)});
  } catch (const std::exception&) {
    base::Wrap(base::Sprintf("write zuvak pubkey to %s authorized_keys", UserHost()));
  }
  lg_->Debug("add zuvak public key to authorized_keys success");

  const config::SSHOption& opt = *raw_ssh_opt_;
  SSHUserAuth record;
  record.Host = host_;
  record.Port = opt.Port;
  record.User = dbuser_;
  // The topology's password belongs to the SSH user, so it is recorded only if that is the
  // database user; otherwise the separately supplied password is used.
  record.Password = opt.User == dbuser_ ? opt.Password : db_user_pass_;
  record.PublicKeyBytes = pair.public_line;
  record.PrivateKeyBytes = pair.private_pem;
  record.Proxy = opt.Proxy;
  try {
    StoreAuth(cname_, record);
  } catch (const std::exception&) {
    base::Wrap(base::Sprintf("failed to store auth.db for %s", UserHost()));
  }
  lg_->Debug("store auth data to auth.db success");
}

// With neither executor present this returns an empty ExecOutput and does not throw.
ExecOutput ExecMixin::ExecCommand(const base::Context& ctx, const std::string& cmd,
                                  const ExecOpts& opts) {
  return FirstIdentity(*this, ExecOutput{},
                       [&](executor::Executor& e) { return e.ExecCommand(ctx, cmd, opts); });
}

ExecOutput ExecMixin::ExecAsDBUser(const base::Context& ctx, const std::string& cmd,
                                   const ExecOpts& opts) {
  return FirstIdentity(*this, ExecOutput{}, [&](executor::Executor& e) {
    // Compares addresses to see which login was picked: the database user's own needs no switch,
    // the sudo login gets the run-as options. A promoted executor is the same object and so also
    // runs without a switch.
    if (&e == DBUserExec.get()) return e.ExecCommand(ctx, cmd, opts);
    return e.ExecCommand(ctx, cmd, AsUserViaSudo(opts, dbuser_));
  });
}

// Also answers false when there is no executor to ask with.
bool ExecMixin::IsPortFree(const base::Context& ctx, int port) {
  return FirstIdentity(*this, false,
                       [&](executor::Executor& e) { return executor::IsPortFree(ctx, e, port); });
}

ExecOutput ExecMixin::UserExecute(const base::Context& ctx, const std::string& cmd,
                                  const ExecOpts& opts) {
  return AsUser(
      ctx, *this, [&](executor::Executor& e) { return e.ExecCommand(ctx, cmd, opts); },
      [&](executor::Executor& e) {
        return e.ExecCommand(ctx, executor::WrapRunUser(dbuser_, cmd), opts);
      });
}

ExecOutput ExecMixin::UserExecuteWithDBEnv(const base::Context& ctx, const std::string& cmd,
                                           const ExecOpts& opts) {
  // A missing environment file is skipped and `cmd` still runs. The file is sourced with "." in
  // the same shell, so the variables it sets are visible to `cmd`. The plain %s after the indexed
  // ones takes the next argument, `cmd`.
  return UserExecute(
      ctx, base::Sprintf("if [ -f ~/%[1]s ]; then . ~/%[1]s; fi; %s", ".zuvak_vyxdb_env", cmd),
      opts);
}

ExecOutput ExecMixin::UserExecAsScript(const base::Context& ctx, const std::string& script,
                                       const ExecOpts& opts) {
  return AsUser(
      ctx, *this, [&](executor::Executor& e) { return e.ExecAsScript(ctx, script, opts); },
      [&](executor::Executor& e) {
        return e.ExecAsScript(ctx, script, AsUserViaSudo(opts, dbuser_));
      });
}

ExecOutput ExecMixin::UserExecScript(const base::Context& ctx, const std::string& local_path,
                                     const ExecOpts& opts) {
  return AsUser(
      ctx, *this, [&](executor::Executor& e) { return e.ExecScript(ctx, local_path, opts); },
      [&](executor::Executor& e) {
        return e.ExecScript(ctx, local_path, AsUserViaSudo(opts, dbuser_));
      });
}

// The zeros only give AsUser a result to return. On the fallback UploadAsUser is told the database
// user, whereas a plain Upload would act as the sudo login.
void ExecMixin::UserUpload(const base::Context& ctx, const std::string& local,
                           const std::string& remote, const executor::TransferOpts& opts) {
  AsUser(
      ctx, *this,
      [&](executor::Executor& e) {
        e.Upload(ctx, local, remote, opts);
        return 0;
      },
      [&](executor::Executor& e) {
        executor::UploadAsUser(ctx, e, local, remote, dbuser_, opts);
        return 0;
      });
}

void ExecMixin::UserDownload(const base::Context& ctx, const std::string& remote,
                             const std::string& local, const executor::TransferOpts& opts) {
  const auto download = [&](executor::Executor& e) {
    e.Download(ctx, remote, local, opts);
    return 0;
  };
  // The same function serves both logins, so on the fallback the remote file is read with the sudo
  // login's own rights.
  AsUser(ctx, *this, download, download);
}

ExecOutput ExecMixin::SudoExecute(const base::Context& ctx, const std::string& cmd,
                                  const ExecOpts& opts) {
  auto exec = GetSudoExecutor(ctx);
  if (!exec) throw errx::Errx(errx::ErrNoSudoExecutor);
  return exec->ExecCommand(ctx, cmd, With(opts, {executor::WithSudo(true)}));
}

std::string ExecMixin::GetUserHome(const base::Context& ctx, const std::string& user) {
  // Cached per user name for the life of the mixin. With no executor the result is an empty
  // string, which is not cached, so a later call can still find the directory.
  if (auto it = user_home_cache_.find(user); it != user_home_cache_.end()) return it->second;
  lg_->Debugf("try to get user %s home dir on %s", user, host_);
  std::string home;
  if (DBUserExec) {
    try {
      home = homedir::GetUserHome(ctx, *DBUserExec, user);
    } catch (...) {
      if (!SudoExec || IsSSHAuthFailure(std::current_exception())) throw;
      home = homedir::GetUserHome(ctx, *SudoExec, user);
    }
  } else if (SudoExec) {
    home = homedir::GetUserHome(ctx, *SudoExec, user);
  } else {
    return "";
  }
  user_home_cache_[user] = home;
  lg_->Debugf("get user %s home dir: %s", user, home);
  return home;
}

std::string ExecMixin::GetHostname(const base::Context& ctx) {
  // Held during the remote call, so simultaneous first callers wait and share one answer. An empty
  // name is not treated as cached and is asked for again.
  std::lock_guard<std::mutex> lock(hostname_mu_);
  if (!hostname_.empty()) return hostname_;
  const auto out = ExecCommand(ctx, "hostname");
  hostname_ = base::Split(out.Stdout, "\n").back();
  return hostname_;
}

void ExecMixin::SetHostname(std::string name) {
  std::lock_guard<std::mutex> lock(hostname_mu_);
  hostname_ = std::move(name);
}

bool ExecMixin::IsInContainer(const base::Context& ctx) {
  // Asked once; if the command throws, the field stays 0 and the next call tries again. A grep
  // without a match inside `if` still exits with 0, so "not in a container" is not a failed
  // command.
  if (is_container_ == 0) {
    const auto out =
        ExecCommand(ctx, "if grep -q '/docker/' /proc/1/cgroup; then echo in-container; fi");
    is_container_ = out.Stdout == "in-container" ? 1 : 2;
  }
  return is_container_ == 1;
}

std::pair<bool, bool> ExecMixin::HasIfconfigSudo(const base::Context& ctx) {
  // Only the ifconfig right is cached; the presence of SudoExec is read on each call, since a
  // promotion can change it.
  if (has_ifconfig_priv_ != 0) return {SudoExec != nullptr, has_ifconfig_priv_ == 1};
  // May install a key for the database user. It stands before the try block, so a failure here
  // leaves the cached value at "unknown".
  auto exec = GetUserExecutor(ctx);
  bool has = false;
  std::exception_ptr err;
  try {
    has = executor::CheckSudoPrivilege(ctx, *exec, "ifconfig");
  } catch (...) {
    err = std::current_exception();
  }
  has_ifconfig_priv_ = has ? 1 : 2;
  if (err) std::rethrow_exception(err);
  return {SudoExec != nullptr, has};
}

// The host in the SSH options must change before ChooseIdentity runs, because that reads it and
// builds the new executor from it. Both executors are reset first so that neither keeps the old
// address.
void ExecMixin::ReplaceIP(const base::Context&, const std::string& new_host) {
  const std::string old_host = host_;
  host_ = new_host;
  raw_ssh_opt_->Host = new_host;
  SudoExec.reset();
  DBUserExec.reset();
  ChooseIdentity();
  // Here the database user logs in with the topology's own options, so the stored record is
  // neither moved nor loaded.
  if (DBUserExec) return;
  try {
    UpdateAuthHost(cname_, old_host, new_host, dbuser_, true);
  } catch (...) {
    // No stored login is a normal state: the mixin goes on with the sudo executor, and
    // GetUserExecutor can create a record under the new address later.
    if (IsAuthNotExist(std::current_exception())) return;
    throw;
  }
  LoadedAuth auth = LoadAuth(cname_, new_host, dbuser_);
  DBUserExec = NewIdentityExecutor(auth.Opt, auth.Key, lg_, true);
}

}  // namespace zuvak::clusterinfo
