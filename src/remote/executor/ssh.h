// The SSH executor: connects once (or takes the process-wide cached connection of the same
// login), recovers a refused login interactively when allowed, wraps every command into one fixed
// shell form, runs it in a session of its own with a deadline, logs it and shapes the result.
// Scripts travel to a remote temporary directory; files move over SFTP.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "remote/executor/executor.h"
#include "remote/executor/sudo_probe.h"
#include "remote/gorlin/config.h"
#include "topology/config.h"

namespace zuvak::gorlin {
class Client;
}

namespace zuvak::executor {

struct DialState;

// A failed SSH connection: "SSHConnectError: <dial error>".
class SSHConnectError : public base::WrappedError {
 public:
  explicit SSHConnectError(std::exception_ptr cause)
      : base::WrappedError("SSHConnectError", std::move(cause)) {}
};
bool IsSSHConnectError(const std::exception_ptr& err);

// A connection that broke under a command which may have reached the server, so it is not run
// again: "SSHConnectionLost: <cause>". A command that never started goes to a new connection.
class SSHConnectionLostError : public base::WrappedError {
 public:
  explicit SSHConnectionLostError(std::exception_ptr cause)
      : base::WrappedError("SSHConnectionLost", std::move(cause)) {}
};
bool IsSSHConnectionLost(const std::exception_ptr& err);

// Set from --skip-fix-ssh before commands run: no interactive login recovery.
extern std::atomic<bool> SkipSSHFix;

// The prompts of the interactive login recovery, installed by the terminal layer. Each takes the
// finished label and throws when the operator interrupts it. Without them no recovery runs.
struct LoginPrompter {
  std::function<std::string(const std::vector<std::string>& choices, const std::string& label)>
      PromptForChoice;
  // Shows the label with the default; an empty answer gives the default.
  std::function<std::string(const std::string& def, const std::string& label)> PromptWithDefault;
  std::function<std::string(const std::string& label)> PromptForPassword;
};
void SetLoginPrompter(LoginPrompter prompter);

// The known_hosts file of host-key checks; the metadata home sets it at start-up. Default:
// known_hosts in $ZUVAK_HOME, else in ~/.zuvak.
void SetKnownHostsPath(std::string path);
std::string KnownHostsPath();

class SSH : public Executor, private internal::General {
 public:
  std::string Host() const override { return host_; }
  std::string User() const override { return user_; }

  void set_fix_connection(bool fix) { fix_connection_ = fix; }
  void set_keepalive(base::Duration interval, int misses);
  // Logs in with a private key held in memory instead of the option's key file.
  void set_signer(gorlin::Signer key);

 protected:
  void DoDownload(const base::Context& ctx, const std::string& remote, const std::string& local,
                  const TransferOpts& opts) override;
  ExecOutput DoExecAsScript(const base::Context& ctx, const std::string& script,
                            const ExecOpts& opts) override;
  ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                           const ExecOpts& opts) override;
  ExecOutput DoExecScript(const base::Context& ctx, const std::string& local_path,
                          const ExecOpts& opts) override;
  bool DoHasSudoPrivilege(const base::Context& ctx) override;
  std::string DoMakeTempDir(const base::Context& ctx) override;
  void DoTestConnect(const base::Context& ctx) override;
  void DoUpload(const base::Context& ctx, const std::string& local, const std::string& remote,
                const TransferOpts& opts) override;

 private:
  friend std::shared_ptr<SSH> NewSSH(SSHOption& opt, std::shared_ptr<logger::Logger> lg,
                                     const std::vector<SSHOptFunc>& opts);
  SSH() = default;

  std::shared_ptr<gorlin::Client> Connect(const base::Context& ctx);
  std::shared_ptr<gorlin::Client> ConnectLocked(const base::Context& ctx);
  // A new connection in place of `lost`, unless another caller already made one.
  std::shared_ptr<gorlin::Client> Redial(const base::Context& ctx,
                                         const std::shared_ptr<gorlin::Client>& lost);
  // Drops the broken client so that the next ConnectLocked dials afresh.
  void ForgetClientLocked();
  void NewConn(const base::Context& ctx);
  // Waits for a dial; false (with the context's error recorded) when the context ends first.
  bool WaitDial(const base::Context& ctx, const std::shared_ptr<DialState>& state);
  void ConnectWithRetry(const base::Context& ctx);
  std::string CacheKey() const;

  std::string user_;
  std::string host_;
  std::shared_ptr<logger::Logger> lg_;
  gorlin::Config cfg_;
  SSHOption effective_opt_;
  SSHOption* raw_opt_ = nullptr;
  bool fix_connection_ = true;

  std::mutex connect_mu_;  // the first connection and the recovery: concurrent callers wait
  bool connect_tried_ = false;
  std::shared_ptr<gorlin::Client> client_;
  std::exception_ptr connect_err_;

  SudoProbe sudo_probe_;
};

// Logs in with `key` (in memory) in place of the option's key file; the password stays a fallback.
SSHOptFunc WithSigner(gorlin::Signer key);
// Keepalive of the connections this executor dials (and of their jump host); a connection that
// other executors of the login dialled keeps its own.
SSHOptFunc WithKeepalive(base::Duration interval, int misses);

std::shared_ptr<SSH> NewSSH(SSHOption& opt, std::shared_ptr<logger::Logger> lg = nullptr,
                            const std::vector<SSHOptFunc>& opts = {});

// Closes and forgets the cached connections. Tests only.
void ResetConnectionCacheForTest();

}  // namespace zuvak::executor
