#include "remote/executor/ssh.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "core/cleaner.h"
#include "core/color.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/gorlin/client.h"
#include "remote/gorlin/known_hosts.h"

namespace zuvak::executor {

std::atomic<bool> SkipSSHFix{false};

namespace {

using std::chrono::milliseconds;

}  // namespace

// One dial in flight, shared by the executors of its login that wait for it.
struct DialState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<gorlin::Client> client;
  std::exception_ptr err;
  gorlin::DialCanceller canceller;
};

namespace {

// Connected clients of the process, keyed by login, port and jump chain (a key of host and user
// only would hand the connection of one port or jump host to another machine).
class ConnectionCache {
 public:
  // The dial of `key` in flight, to wait for, or (second true) a new one the caller starts:
  // executors created together for one login make one connection.
  std::pair<std::shared_ptr<DialState>, bool> Join(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = dialing_.find(key); it != dialing_.end()) return {it->second, false};
    auto state = std::make_shared<DialState>();
    dialing_[key] = state;
    return {state, true};
  }
  void Finish(const std::string& key, const std::shared_ptr<DialState>& state,
              std::shared_ptr<gorlin::Client> client) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = dialing_.find(key); it != dialing_.end() && it->second == state) {
      dialing_.erase(it);
    }
    if (client) {
      clients_[key] = std::move(client);
    } else {
      clients_.erase(key);
    }
  }
  std::shared_ptr<gorlin::Client> Get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(key);
    return it == clients_.end() ? nullptr : it->second;
  }
  void Reset() {
    std::map<std::string, std::shared_ptr<gorlin::Client>> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old.swap(clients_);
    }
    for (auto& [key, client] : old) client->Close();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<gorlin::Client>> clients_;
  std::map<std::string, std::shared_ptr<DialState>> dialing_;
};

// Never destroyed: a dial left behind by a cancelled caller may finish during exit.
ConnectionCache& Cache() {
  static auto* cache = new ConnectionCache();
  return *cache;
}

// The threads of dials, which go on when their caller stops waiting. At exit the ones still
// running are cut short and joined, before the libraries they use are torn down (this object is
// made after libssh and OpenSSL were set up, so it goes first).
class Dials {
 public:
  ~Dials() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [state, thread] : running_) state->canceller.Cancel();
    for (auto& [state, thread] : running_) thread.join();
  }
  void Start(std::shared_ptr<DialState> state, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      bool done;
      {
        std::lock_guard<std::mutex> l(it->first->mu);
        done = it->first->done;
      }
      if (done) {
        it->second.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    running_.emplace_back(std::move(state), std::thread(std::move(fn)));
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::shared_ptr<DialState>, std::thread>> running_;
};

Dials& RunningDials() {
  static Dials dials;
  return dials;
}

std::mutex& SettingsMu() {
  static std::mutex mu;
  return mu;
}
LoginPrompter& Prompter() {
  static LoginPrompter prompter;
  return prompter;
}
std::string& KnownHostsSetting() {
  static std::string path;
  return path;
}

// One interactive recovery at a time in the whole process.
std::mutex& RecoveryMu() {
  static std::mutex mu;
  return mu;
}

std::string Login(const gorlin::Config& cfg) {
  return base::Sprintf("%s@%s", cfg.User, gorlin::JoinHostPort(cfg.Host, cfg.Port));
}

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

void SetLoginPrompter(LoginPrompter prompter) {
  std::lock_guard<std::mutex> lock(SettingsMu());
  Prompter() = std::move(prompter);
}

void SetKnownHostsPath(std::string path) {
  std::lock_guard<std::mutex> lock(SettingsMu());
  KnownHostsSetting() = std::move(path);
}

std::string KnownHostsPath() {
  {
    std::lock_guard<std::mutex> lock(SettingsMu());
    if (!KnownHostsSetting().empty()) return KnownHostsSetting();
  }
  const char* home = std::getenv("ZUVAK_HOME");
  const std::string dir = home != nullptr && *home != '\0' ? home : file::ExpandHomeDir("~/.zuvak");
  return dir + "/known_hosts";
}

SSHOptFunc WithFixConnection(bool fix) {
  return [fix](SSH& e) { e.set_fix_connection(fix); };
}

std::shared_ptr<SSH> NewSSH(SSHOption& opt, std::shared_ptr<logger::Logger> lg,
                            const std::vector<SSHOptFunc>& opts) {
  auto e = std::shared_ptr<SSH>(new SSH());
  e->lg_ = lg ? std::move(lg) : logger::WrapHostUser(logger::Default(), opt.Host, opt.User);
  e->effective_opt_ = opt.DeepCopy();
  e->lg_->Debug("new ssh executor");
  e->effective_opt_.DecryptPass();
  e->effective_opt_.Tidy();
  const SSHOption& eff = e->effective_opt_;
  std::string client_host = eff.Host;
  if (client_host.find(':') != std::string::npos) {
    if (eff.NicName.empty()) {
      throw base::Error(base::Sprintf("nic_name is required for %s", eff.Host));
    }
    client_host = base::Sprintf("%s%%%s", eff.Host, eff.NicName);
  }
  e->cfg_ = ClientConfig(eff, client_host);
  auto log = e->lg_;
  const auto on_new = [log](const std::string& host, const std::string& fingerprint) {
    log->Infof("host %s seen for the first time, its key %s is recorded in %s", host, fingerprint,
               KnownHostsPath());
  };
  e->cfg_.Callback = gorlin::KnownHostsCallback(KnownHostsPath(), on_new);
  if (eff.Proxy && !eff.Proxy->Host.empty()) {
    auto proxy = std::make_shared<gorlin::Config>(ClientConfig(*eff.Proxy, eff.Proxy->Host));
    proxy->Callback = e->cfg_.Callback;
    e->cfg_.Proxy = std::move(proxy);
  }
  e->user_ = opt.User;
  e->host_ = opt.Host;
  e->raw_opt_ = &opt;
  e->fix_connection_ = true;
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
  if (!connect_tried_) {
    connect_tried_ = true;
    if (auto cached = Cache().Get(CacheKey())) {
      client_ = std::move(cached);
    } else {
      NewConn(ctx);
    }
  }
  bool can_prompt;
  {
    std::lock_guard<std::mutex> settings(SettingsMu());
    can_prompt = static_cast<bool>(Prompter().PromptForChoice);
  }
  if (connect_err_ && can_prompt && !SkipSSHFix.load() && fix_connection_ &&
      base::Contains(base::ErrorText(connect_err_), "no supported methods remain")) {
    try {
      ConnectWithRetry(ctx);
    } catch (...) {
      connect_err_ = std::current_exception();
    }
  }
  if (connect_err_) std::rethrow_exception(connect_err_);
  return client_;
}

void SSH::NewConn(const base::Context& ctx) {
  const std::string key = CacheKey();
  auto [state, mine] = Cache().Join(key);
  if (!mine) {
    // Another executor of this login is dialling: its connection serves this one too, but a
    // failure of its (possibly other) credentials is not ours.
    if (!WaitDial(ctx, state)) return;
    if (!state->err) {
      client_ = state->client;
      connect_err_ = nullptr;
      return;
    }
    std::tie(state, mine) = Cache().Join(key);
    if (!mine) {
      if (!WaitDial(ctx, state)) return;
      connect_err_ = state->err ? std::make_exception_ptr(SSHConnectError(state->err)) : nullptr;
      client_ = state->client;
      return;
    }
  }
  gorlin::Config cfg = cfg_;
  const gorlin::KnownHosts known(KnownHostsPath());
  cfg.HostKeyAlgorithms = known.HostKeyAlgorithms(cfg.Host, cfg.Port);
  if (cfg.Proxy) {
    auto proxy = std::make_shared<gorlin::Config>(*cfg.Proxy);
    proxy->HostKeyAlgorithms = known.HostKeyAlgorithms(proxy->Host, proxy->Port);
    cfg.Proxy = std::move(proxy);
  }
  // The dial goes on when the caller stops waiting: a late success still serves later callers.
  RunningDials().Start(
      state, [state = state, cfg = std::move(cfg), key, lg = lg_, user = user_, host = host_] {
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
        Cache().Finish(key, state, client);
        std::lock_guard<std::mutex> lock(state->mu);
        state->client = std::move(client);
        state->err = err;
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
  auto reg = ctx.OnCancel([state] { state->cv.notify_all(); });
  std::unique_lock<std::mutex> lock(state->mu);
  while (!state->done && !ctx.Done()) state->cv.wait_for(lock, milliseconds(50));
  if (state->done) return true;
  connect_err_ = ctx.Err();
  lg_->Debugf("context done: %s", base::ErrorText(connect_err_));
  return false;
}

void SSH::ConnectWithRetry(const base::Context& ctx) {
  std::lock_guard<std::mutex> recovery(RecoveryMu());
  LoginPrompter prompter;
  {
    std::lock_guard<std::mutex> settings(SettingsMu());
    prompter = Prompter();
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ctx.ThrowIfDone();
    const std::string choice = prompter.PromptForChoice(
        {"password", "keyfile"},
        base::Sprintf(i18n::T("[retry: %d] please choose the authentication method to connect "
                              "%s@%s: "),
                      attempt, user_, host_));
    if (choice == "keyfile") {
      const std::string path = prompter.PromptWithDefault(
          "~/.ssh/id_rsa",
          base::Sprintf(i18n::T("please enter the identity_file path for connecting %s@%s"), user_,
                        host_));
      std::string expanded;
      try {
        expanded = file::ExpandHomeDir(path);
      } catch (const std::exception& e) {
        lg_->Errorf(
            "failed to expand home dir '~', please enter an absolute path instead.\n error : %s",
            e.what());
        continue;
      }
      cfg_.KeyPath = expanded;
      effective_opt_.KeyFile = expanded;
      raw_opt_->KeyFile = expanded;
    } else {
      std::string password;
      try {
        password = prompter.PromptForPassword(
            base::Sprintf(i18n::T("please enter the password for connecting %s@%s"), user_, host_));
      } catch (const std::exception& e) {
        lg_->Errorf("enter the password: %s", e.what());
        continue;
      }
      cfg_.Password = password;
      effective_opt_.Password = password;
      raw_opt_->Password = encrypt::Encrypt(password);
    }
    NewConn(ctx);
    if (!connect_err_) return;
    std::cout << color::Sprint(31, base::ErrorText(connect_err_)) << std::endl;
  }
  throw errx::ErrMaxRetries;
}

void SSH::DoTestConnect(const base::Context& ctx) { Connect(ctx); }

ExecOutput SSH::DoExecCommand(const base::Context& ctx, const std::string& cmd,
                              const ExecOpts& opts) {
  auto client = Connect(ctx);
  ExecOpt opt = NewExecOpt(opts);
  internal::TidyExecOpt(opt);
  auto [run_ctx, cancel] = opt.ExecuteTimeout.Count() > 0
                               ? base::WithTimeout(ctx, opt.ExecuteTimeout)
                               : base::WithCancel(ctx);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } release{cancel};
  const std::string line = internal::CommandLine(cmd, opt, user_);
  std::string out, err;
  std::exception_ptr run_err;
  RunWithSpinner([&] {
    auto session = client->CommandContext(run_ctx, std::string(kPathPrefix) + line);
    session->Stdout = &out;
    session->Stderr = &err;
    try {
      session->Run();
    } catch (...) {
      run_err = std::current_exception();
    }
  });
  out = std::string(base::TrimSpace(out));
  err = std::string(base::TrimSpace(err));
  lg_->Debug(internal::ShellLog(user_, host_, line, opt, out, err, run_err));
  return internal::UniformResult(std::move(out), std::move(err), run_err, opt);
}

ExecOutput SSH::DoExecAsScript(const base::Context& ctx, const std::string& script,
                               const ExecOpts& opts) {
  if (!NewExecOpt(opts).DontLogCmd) lg_->Debugf("execute script text with ssh:\n%s", script);
  internal::TempScriptFile file;
  file.Write(script);
  return DoExecScript(ctx, file.Path(), opts);
}

ExecOutput SSH::DoExecScript(const base::Context& ctx, const std::string& local_path,
                             const ExecOpts& opts) {
  const std::string name =
      base::Sprintf("_zuvak_tmp_%s.sh", base::Time::Now().Format(base::kFileStamp));
  std::string dir;
  try {
    dir = DoMakeTempDir(ctx);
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
        e->DoExecCommand(base::Context::Background(), "rm -rf " + util::ShellQuote(dir), {});
      } catch (const std::exception&) {
      }
    }
  } remove_dir{this, dir};
  const std::string remote = dir + "/" + name;
  DoUpload(ctx, local_path, remote, {});
  // bash needs only read access: no chmod, which fails for a run-as user that does not own it.
  return DoExecCommand(ctx, "bash " + util::ShellQuote(remote), opts);
}

std::string SSH::DoMakeTempDir(const base::Context& ctx) {
  return internal::MakeTempDir(ctx, [this](const base::Context& c, const std::string& cmd) {
    return DoExecCommand(c, cmd, {});
  });
}

bool SSH::DoHasSudoPrivilege(const base::Context& ctx) {
  return sudo_probe_.Check(ctx, *this, user_);
}

bool SudoProbe::Check(const base::Context& ctx, Executor& exec, const std::string& user) {
  if (user == "root") return true;
  std::call_once(once_, [&] {
    try {
      has_ = CheckSudoPrivilege(ctx, exec, "true");
    } catch (...) {
      err_ = std::current_exception();
    }
  });
  if (err_) std::rethrow_exception(err_);
  return has_;
}

bool CheckSudoPrivilege(const base::Context& ctx, Executor& exec, const std::string& command) {
  const auto out = exec.ExecCommand(ctx, base::Sprintf("sudo -n %s 2>&1; echo $?", command));
  const auto lines = base::Split(out.Stdout, "\n");
  const std::string last(base::TrimSpace(lines.back()));
  if (last == "0") return true;
  if (last == "1") return false;
  if (lines.size() == 1) {
    throw base::Error(base::Sprintf("failed to check sudo privilege, got stdout: %s", out.Stdout));
  }
  throw base::Error(base::Join(std::vector<std::string>(lines.begin(), lines.end() - 1), "\n"));
}

bool IsPortFree(const base::Context& ctx, Executor& exec, int port) {
  // A listener is matched by the port of its local address as a whole, so that one on 8080 does
  // not make port 80 busy.
  static constexpr std::string_view kScript = R"(isPortAvailable() {
  if command -v netstat >/dev/null 2>&1; then
    if netstat -an | awk -v p="$1" '$NF == "LISTEN" && $4 ~ (":" p "$") { f = 1 } END { exit !f }'; then
      echo "Port $1 is already in use (netstat)."
    else
      echo "Port $1 is available (netstat)."
    fi
  elif command -v ss >/dev/null 2>&1; then
    if ss -ltn | awk -v p="$1" '$1 == "LISTEN" && $4 ~ (":" p "$") { f = 1 } END { exit !f }'; then
      echo "Port $1 is already in use (ss)."
    else
      echo "Port $1 is available (ss)."
    fi
  elif command -v lsof >/dev/null 2>&1; then
    if lsof -i :"$1" | grep -q LISTEN; then
      echo "Port $1 is already in use (lsof)."
    else
      echo "Port $1 is available (lsof)."
    fi
  else
    echo "Unknown"
  fi
}
isPortAvailable %d
)";
  const auto out = exec.ExecAsScript(ctx, base::Sprintf(kScript, port), {WithDontLogCmd(true)});
  if (out.Stdout == "Unknown") {
    throw base::Error("cannot check port availability: netstat, ss, and lsof are not installed");
  }
  return base::Contains(out.Stdout, "available");
}

void ResetConnectionCacheForTest() { Cache().Reset(); }

}  // namespace zuvak::executor
