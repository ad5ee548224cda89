/*
 * Builds SSH executors and runs commands and scripts over one connection per login, shared through
 * the process-wide cache. A command goes through Connect, which reuses the client or has
 * ConnectLocked take a cached one or dial through NewConn; the dial itself runs apart from its
 * callers, who wait on a shared DialState. Functions with Locked in their name, and NewConn and
 * WaitDial below them, expect connect_mu_ to be held, since they change client_, connect_tried_
 * and connect_err_. Scripts end up in DoExecCommand too, either as standard input or as an
 * uploaded file.
 */
#include "remote/executor/ssh.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "core/cleaner.h"
#include "core/consts.h"
#include "core/env.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/connection_cache.h"
#include "remote/executor/login_recovery.h"
#include "remote/gorlin/client.h"
#include "remote/gorlin/known_hosts.h"

namespace zuvak::executor {

namespace {

// Scripts up to this size are run from standard input; larger ones are uploaded.
constexpr size_t kStdinScriptMax = 256 * 1024;

std::mutex& KnownHostsMu() {
  static std::mutex mu;
  return mu;
}
std::string& KnownHostsSetting() {
  static std::string path;
  return path;
}

std::string Login(const gorlin::Config& cfg) {
  return base::Sprintf("%s@%s", cfg.User, gorlin::JoinHostPort(cfg.Host, cfg.Port));
}

// The host is passed apart from the option because NewSSH may have added an interface name to it.
// Port 0 becomes 22 here as well.
gorlin::Config ClientConfig(const SSHOption& o, std::string host) {
  gorlin::Config cfg;
  cfg.User = o.User;
  cfg.Host = std::move(host);
  cfg.Port = static_cast<unsigned>(o.Port == 0 ? 22 : o.Port);
  cfg.Password = o.Password;
  cfg.KeyPath = o.KeyFile;
  cfg.Passphrase = o.Passphrase;
  cfg.Timeout = o.ConnTimeout;
  return cfg;
}

}  // namespace

bool IsSSHConnectError(const std::exception_ptr& err) {
  return base::FindInChain<SSHConnectError>(err) != nullptr;
}

bool IsSSHConnectionLost(const std::exception_ptr& err) {
  return base::FindInChain<SSHConnectionLostError>(err) != nullptr;
}

void SetKnownHostsPath(std::string path) {
  std::lock_guard<std::mutex> lock(KnownHostsMu());
  KnownHostsSetting() = std::move(path);
}

std::string KnownHostsPath() {
  {
    std::lock_guard<std::mutex> lock(KnownHostsMu());
    if (!KnownHostsSetting().empty()) return KnownHostsSetting();
  }
  std::string dir = env::Getenv(consts::kEnvHome);
  if (dir.empty()) dir = file::ExpandHomeDir("~/.zuvak");
  return dir + "/known_hosts";
}

SSHOptFunc WithFixConnection(bool fix) {
  return [fix](SSH& e) { e.set_fix_connection(fix); };
}

SSHOptFunc WithSigner(gorlin::Signer key) {
  return [key = std::move(key)](SSH& e) { e.set_signer(key); };
}

SSHOptFunc WithKeepalive(base::Duration interval, int misses) {
  return [interval, misses](SSH& e) { e.set_keepalive(interval, misses); };
}

// cfg_.Proxy is a shared pointer, so the change is made on a copy that then replaces it, and other
// holders of the old one see no change. A connection already dialled is not affected.
void SSH::set_keepalive(base::Duration interval, int misses) {
  cfg_.KeepaliveInterval = interval;
  cfg_.KeepaliveCountMax = misses;
  if (cfg_.Proxy) {
    auto proxy = std::make_shared<gorlin::Config>(*cfg_.Proxy);
    proxy->KeepaliveInterval = interval;
    proxy->KeepaliveCountMax = misses;
    cfg_.Proxy = std::move(proxy);
  }
}

// With KeyPath cleared the key file is no longer part of this login. The jump host's settings stay
// as they are.
void SSH::set_signer(gorlin::Signer key) {
  cfg_.Auth = {gorlin::PublicKeys(std::move(key))};
  cfg_.KeyPath.clear();
}

// Only prepares the settings; the first command or connection test dials. The executor keeps a
// pointer to opt for writing recovered credentials back, so opt must outlive it.
std::shared_ptr<SSH> NewSSH(SSHOption& opt, std::shared_ptr<logger::Logger> lg,
                            const std::vector<SSHOptFunc>& opts) {
  auto e = std::shared_ptr<SSH>(new SSH());
  e->lg_ = lg ? std::move(lg) : logger::WrapHostUser(logger::Default(), opt.Host, opt.User);
  e->effective_opt_ = *opt.Copy();
  e->lg_->Debug("new ssh executor");
  e->effective_opt_.DecryptPass();
  e->effective_opt_.Tidy();
  const SSHOption& eff = e->effective_opt_;
  std::string client_host = eff.Host;
  if (client_host.find(':') != std::string::npos) {
    if (eff.NicName.empty()) {
      throw base::Error(base::Sprintf("nic_name is required for %s", eff.Host));
    }
    // An IPv6 address needs its interface: host fe80::1 with nic_name eth0 becomes "fe80::1%eth0".
    // Only the client configuration gets this form; host_ keeps the address as given.
    client_host = base::Sprintf("%s%%%s", eff.Host, eff.NicName);
  }
  e->cfg_ = ClientConfig(eff, client_host);
  // The callbacks below hold the logger and not the executor: they are stored in its own cfg_, and
  // a shared pointer back to it would keep it alive for good.
  auto log = e->lg_;
  const auto on_new = [log](const std::string& host, const std::string& fingerprint) {
    log->Infof("host %s seen for the first time, its key %s is recorded in %s", host, fingerprint,
               KnownHostsPath());
  };
  // The path is handed over now, while NewConn looks it up at each dial, so SetKnownHostsPath
  // belongs before the first executor is built.
  e->cfg_.Callback = gorlin::KnownHostsCallback(KnownHostsPath(), on_new);
  e->cfg_.KeySkipped = [log](const std::string& path, const std::string& why) {
    log->Warnf("key file %s is not used: %s", path, why);
  };
  if (eff.Proxy && !eff.Proxy->Host.empty()) {
    auto proxy = std::make_shared<gorlin::Config>(ClientConfig(*eff.Proxy, eff.Proxy->Host));
    proxy->Callback = e->cfg_.Callback;
    proxy->KeySkipped = e->cfg_.KeySkipped;
    e->cfg_.Proxy = std::move(proxy);
    e->cfg_.Jumps = connection_cache::Jumps();
  }
  e->user_ = opt.User;
  e->host_ = opt.Host;
  e->raw_opt_ = &opt;
  e->fix_connection_ = true;
  // Options run last because they change cfg_ and its proxy, which must be complete by then;
  // set_keepalive, for one, would miss a proxy added later.
  for (const auto& f : opts) {
    if (f) f(*e);
  }
  return e;
}

std::string SSH::CacheKey() const {
  std::string key = Login(cfg_);
  if (cfg_.Proxy) key += " via " + Login(*cfg_.Proxy);
  return key;
}

std::shared_ptr<gorlin::Client> SSH::Connect(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(connect_mu_);
  // A connection that broke since it was made is replaced before anything starts on it.
  if (client_ && client_->Lost()) ForgetClientLocked();
  return ConnectLocked(ctx);
}

std::shared_ptr<gorlin::Client> SSH::Redial(const base::Context& ctx,
                                            const std::shared_ptr<gorlin::Client>& lost) {
  std::lock_guard<std::mutex> lock(connect_mu_);
  // When two commands fail on the same client, the first one here replaces it; the second finds
  // client_ changed and gets the new connection instead of dropping it.
  if (client_ == lost) ForgetClientLocked();
  return ConnectLocked(ctx);
}

void SSH::ForgetClientLocked() {
  lg_->Debugf("connection to %s@%s lost, connecting again", user_, host_);
  client_ = nullptr;
  // Without this reset ConnectLocked would skip the dial and return the null client.
  connect_tried_ = false;
}

std::shared_ptr<gorlin::Client> SSH::ConnectLocked(const base::Context& ctx) {
  if (!connect_tried_) {
    // Set before the attempt, so a failure is remembered too: later calls get the stored
    // connect_err_ without a fresh dial, unless the login recovery steps in.
    connect_tried_ = true;
    if (auto cached = connection_cache::Get(CacheKey())) {
      client_ = std::move(cached);
    } else {
      NewConn(ctx);
    }
  }
  // Recovery is offered only when the server turned down the login methods tried; new credentials
  // would not help against a time-out or an unreachable host.
  if (connect_err_ && fix_connection_ && LoginRecoveryAvailable() &&
      base::Contains(base::ErrorText(connect_err_), "no supported methods remain")) {
    try {
      ConnectWithRetry(ctx);
    } catch (...) {
      // The result of the recovery, such as too many retries, replaces the refusal. After a
      // success NewConn has cleared connect_err_ and the client is returned below.
      connect_err_ = std::current_exception();
    }
  }
  if (connect_err_) std::rethrow_exception(connect_err_);
  return client_;
}

// Join returns the dial state of this login and whether this caller has to do the dialling. The
// outcome is left in client_ and connect_err_.
void SSH::NewConn(const base::Context& ctx) {
  const std::string key = CacheKey();
  auto [state, mine] = connection_cache::Join(key);
  if (!mine) {
    // Another executor of this login is dialling: its connection serves this one too, but a
    // failure of its (possibly other) credentials is not ours.
    if (!WaitDial(ctx, state)) return;
    if (!state->err) {
      client_ = state->client;
      connect_err_ = nullptr;
      return;
    }
    // The awaited dial failed, perhaps on another executor's password, so this one tries to dial
    // with its own. If a third executor got in first, its result is taken as final, which limits
    // the waiting to two dials.
    std::tie(state, mine) = connection_cache::Join(key);
    if (!mine) {
      if (!WaitDial(ctx, state)) return;
      connect_err_ = state->err ? std::make_exception_ptr(SSHConnectError(state->err)) : nullptr;
      client_ = state->client;
      return;
    }
  }
  gorlin::Config cfg = cfg_;
  const gorlin::KnownHosts known(KnownHostsPath());
  // Asks the server for the key types known_hosts lists for this host. Otherwise it might present
  // a key of another type, which would not match the recorded one.
  cfg.HostKeyAlgorithms = known.HostKeyAlgorithms(cfg.Host, cfg.Port);
  if (cfg.Proxy) {
    auto proxy = std::make_shared<gorlin::Config>(*cfg.Proxy);
    proxy->HostKeyAlgorithms = known.HostKeyAlgorithms(proxy->Host, proxy->Port);
    cfg.Proxy = std::move(proxy);
  }
  // The dial goes on when the caller stops waiting: a late success still serves later callers.
  StartDial(state,
            [state = state, cfg = std::move(cfg), key, lg = lg_, user = user_, host = host_] {
              // Works only on captured values, without this, because the dial may outlast both the
              // waiting caller and the executor.
              lg->Debugf("connecting to %s@%s ...", user, host);
              std::shared_ptr<gorlin::Client> client;
              std::exception_ptr err;
              try {
                client = gorlin::Dial("tcp", cfg, &state->canceller);
                lg->Debugf("connect to %s@%s success", user, host);
                cleaner::Append([client] { client->Close(); });
              } catch (...) {
                err = std::current_exception();
                lg->Debugf("failed to connect to %s@%s: %s", user, host, base::ErrorText(err));
              }
              // Has to come while client still holds the connection, as it is moved into the state
              // below.
              connection_cache::Finish(key, state, client);
              std::lock_guard<std::mutex> lock(state->mu);
              state->client = std::move(client);
              state->err = err;
              // Set under the mutex together with client and err, so a waiter that sees done can
              // read both after WaitDial has released the lock.
              state->done = true;
              state->cv.notify_all();
            });
  if (!WaitDial(ctx, state)) return;
  if (state->err) {
    connect_err_ = std::make_exception_ptr(SSHConnectError(state->err));
    return;
  }
  client_ = state->client;
  connect_err_ = nullptr;
}

bool SSH::WaitDial(const base::Context& ctx, const std::shared_ptr<DialState>& state) {
  // This wake-up is sent without the mutex and can fall just before the wait begins; the 50 ms
  // limit of wait_for then ends the wait.
  auto reg = ctx.OnCancel([state] { state->cv.notify_all(); });
  std::unique_lock<std::mutex> lock(state->mu);
  while (!state->done && !ctx.Done()) state->cv.wait_for(lock, std::chrono::milliseconds(50));
  // A finished dial wins even when the context has ended meanwhile, so a connection that was made
  // is not thrown away.
  if (state->done) return true;
  connect_err_ = ctx.Err();
  lg_->Debugf("context done: %s", base::ErrorText(connect_err_));
  return false;
}

void SSH::DoTestConnect(const base::Context& ctx) { Connect(ctx); }

ExecOutput SSH::DoExecCommand(const base::Context& ctx, const std::string& cmd,
                              const ExecOpts& opts) {
  auto client = Connect(ctx);
  ExecOpt opt = NewExecOpt(opts);
  internal::TidyExecOpt(opt);
  // The time-out starts after Connect, so dialling does not use it up. A count of zero or less
  // after TidyExecOpt means no deadline of its own, only that of ctx.
  auto [run_ctx, cancel] = opt.ExecuteTimeout.Count() > 0
                               ? base::WithTimeout(ctx, opt.ExecuteTimeout)
                               : base::WithCancel(ctx);
  // Cancels run_ctx on every way out, exceptions included. It refers to the cancel function above
  // and so must stay in the same scope.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } release{cancel};
  const std::string line = internal::CommandLine(cmd, opt, user_);
  std::string out, err;
  std::exception_ptr run_err;
  RunWithSpinner([&] {
    std::unique_ptr<gorlin::Cmd> session;
    try {
      // The path prefix is added only to what is sent; the log below shows the line without it.
      session = client->CommandContext(run_ctx, std::string(kPathPrefix) + line);
    } catch (...) {
      // Nothing of the command reached the server yet, so a connection found broken here may be
      // dialled again, once. A failure of the new dial is a connection error as any.
      if (!client->Lost() || ctx.Done()) throw;
      client = Redial(ctx, client);
      try {
        session = client->CommandContext(run_ctx, std::string(kPathPrefix) + line);
      } catch (...) {
        if (client->Lost()) throw SSHConnectionLostError(std::current_exception());
        throw;
      }
    }
    session->Stdout = &out;
    session->Stderr = &err;
    session->Stdin = opt.Stdin;
    try {
      session->Run();
    } catch (...) {
      // Kept rather than thrown, so that output received before the failure is still trimmed,
      // logged and shaped into the result.
      run_err = std::current_exception();
    }
  });
  out = std::string(base::TrimSpace(out));
  err = std::string(base::TrimSpace(err));
  lg_->Debug(internal::ShellLog(user_, host_, line, opt, out, err, run_err));
  // The command may have run: it is not run again, and its end is unknown.
  if (run_err && !run_ctx.Done() && base::FindInChain<gorlin::ExitError>(run_err) == nullptr &&
      client->Lost()) {
    // Reached only if no exit status came, run_ctx is still live and the client reports itself
    // lost. A non-zero exit or a time-out goes on to UniformResult.
    throw SSHConnectionLostError(run_err);
  }
  return internal::UniformResult(std::move(out), std::move(err), run_err, opt);
}

ExecOutput SSH::DoExecAsScript(const base::Context& ctx, const std::string& script,
                               const ExecOpts& opts) {
  const ExecOpt opt = NewExecOpt(opts);
  if (!opt.DontLogCmd) {
    lg_->Debugf("execute script text with ssh:\n%s", util::MaskSensitiveString(script));
  }
  // A small script goes on standard input: one round trip instead of mkdir, upload, run and rm,
  // and nothing of it on the host's disk. In braces bash reads all of it before running any, so a
  // command of it that reads standard input meets its end, not the rest of the script.
  if (opt.Stdin.empty() && script.size() <= kStdinScriptMax) {
    ExecOpts with = opts;
    // Appended last, so it decides the final Stdin. The newline before the closing brace matters:
    // a script ending in a comment would otherwise swallow the brace.
    with.push_back(WithStdin("{\n" + script + "\n}\n"));
    return DoExecCommand(ctx, "bash -s", with);
  }
  // Taken for scripts above 262144 bytes, or when the caller has standard input of its own, which
  // then cannot carry the script.
  internal::TempScriptFile file;
  file.Write(script);
  return DoExecScript(ctx, file.Path(), opts);
}

// The order is fixed: make the directory, upload, hand over a private script, run it, and remove
// the directory on leaving.
ExecOutput SSH::DoExecScript(const base::Context& ctx, const std::string& local_path,
                             const ExecOpts& opts) {
  const std::string name =
      base::Sprintf("_zuvak_tmp_%s.sh", base::Time::Now().Format(base::kFileStamp));
  // A script with secrets is readable only by the user who runs it: its directory stays private
  // until the script is.
  const ExecOpt opt = NewExecOpt(opts);
  const auto exec = [this](const base::Context& c, const std::string& cmd) {
    return DoExecCommand(c, cmd, {});
  };
  std::string dir;
  try {
    // Mode 755 lets a different run-as user reach the script; 700 keeps a script with secrets
    // closed to others during the upload.
    dir = internal::MakeTempDir(ctx, exec, opt.DontLogCmd ? "700" : "755");
  } catch (...) {
    base::Wrap("create temprory dir");
  }
  lg_->Debugf("remote temporary dir %q created", dir);
  struct RemoveDir {
    SSH* e;
    const std::string& dir;
    ~RemoveDir() {
      e->lg_->Debug("remove remote temporary dir " + dir);
      try {
        // Uses a background context, so the directory is removed even after ctx was cancelled. A
        // failure is dropped because an exception leaving a destructor ends the program.
        e->DoExecCommand(base::Context::Background(), "rm -rf " + util::ShellQuote(dir), {});
      } catch (const std::exception&) {
      }
    }
  } remove_dir{this, dir};
  const std::string remote = dir + "/" + name;
  DoUpload(ctx, local_path, remote, {});
  if (opt.DontLogCmd) {
    DoExecCommand(ctx, internal::PrivateScriptCommand(remote, dir, opt, user_),
                  {WithSudo(internal::RunsAsOtherUser(opt, user_))});
  }
  // bash needs only read access: no chmod, which fails for a run-as user that does not own it.
  return DoExecCommand(ctx, "bash " + util::ShellQuote(remote), opts);
}

// Runs as the login user, without options. Unlike in DoExecScript nothing removes the directory
// here; that is left to the caller.
std::string SSH::DoMakeTempDir(const base::Context& ctx) {
  return internal::MakeTempDir(ctx, [this](const base::Context& c, const std::string& cmd) {
    return DoExecCommand(c, cmd, {});
  });
}

bool SSH::DoHasSudoPrivilege(const base::Context& ctx) {
  return sudo_probe_.Check(ctx, *this, user_);
}

}  // namespace zuvak::executor
