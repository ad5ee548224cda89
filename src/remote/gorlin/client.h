// The SSH client layer: turns one Config into a connected client (directly or through one jump
// host), with login methods limited to the given ones, the key file and the password, and runs
// remote commands that honour a cancellation context.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "remote/gorlin/config.h"
#include "remote/gorlin/jumps.h"

namespace zuvak::gorlin {

namespace internal {
class Conn;
struct Channel;
class Bridge;
}  // namespace internal

class SftpClient;
class DialScope;

// Lets another thread cut a dial short: its sockets are shut down, its waits end, and it fails
// at once. Safe to use from any thread.
class DialCanceller {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }

 private:
  friend class DialScope;
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  std::vector<int> fds_;
  std::vector<std::function<void()>> on_cancel_;
};

// A remote command that ended unsuccessfully: "Process exited with status 1", or with the signal
// that ended it ("Process exited with status -1 from signal KILL").
class ExitError : public base::Error {
 public:
  ExitError(int status, std::string signal, std::string msg);
  int ExitStatus() const { return status_; }
  const std::string& Signal() const { return signal_; }

 private:
  int status_;
  std::string signal_;
};

// The remote end closed the command's channel without telling how it ended.
class ExitMissingError : public base::Error {
 public:
  ExitMissingError()
      : base::Error("wait: remote command exited without exit status or exit signal") {}
};

class Client;
// Declared here for the friend below; described at its definition.
std::shared_ptr<Client> Dial(std::string_view network, const Config& cfg,
                             DialCanceller* canceller = nullptr);

// One remote command in a session of its own.
class Cmd {
 public:
  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  std::string Path;               // the command, or its first word
  std::vector<std::string> Args;  // joined to Path by blanks
  std::vector<std::string> Env;   // NAME=value, requested from the server before the command
  base::Context Context;
  // Where the streams go (like a session's Stdout and Stderr); null discards.
  std::string* Stdout = nullptr;
  std::string* Stderr = nullptr;
  // Written to the command before the end of its input.
  std::string Stdin;

  // "Path Args..." joined by blanks (so a command without arguments ends in one blank).
  std::string String() const;

  // Runs to the end; when the context ends first, INT is sent to the remote process and the
  // context's error thrown at once. A non-zero end throws ExitError.
  void Run();
  std::string Output();
  std::string CombinedOutput();
  // Starts without waiting and without watching the context; Wait collects the end.
  void Start();
  void Wait();

 private:
  friend class Client;
  Cmd(std::shared_ptr<internal::Conn> conn, std::unique_ptr<internal::Channel> session);
  void Setup();
  void WaitFor(const base::Context& ctx);

  std::shared_ptr<internal::Conn> conn_;
  std::unique_ptr<internal::Channel> session_;
  bool started_ = false;
};

// A connected client; commands and SFTP sessions share its one connection.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return config_; }

  // Standard output and error together.
  std::string Run(const std::string& cmd);
  std::string RunContext(const base::Context& ctx, const std::string& cmd);
  // Opens a session for the command; its context never ends.
  std::unique_ptr<Cmd> Command(const std::string& name, std::vector<std::string> args = {});
  // Opens a session (waiting for a free channel while the context allows).
  std::unique_ptr<Cmd> CommandContext(const base::Context& ctx, const std::string& name,
                                      std::vector<std::string> args = {});
  std::unique_ptr<SftpClient> NewSftp(const base::Context& ctx = base::Context::Background());
  // The session a finished transfer handed back (KeepSftp), else a new one: a transfer then costs
  // no round trips to open its own.
  std::unique_ptr<SftpClient> TakeSftp(const base::Context& ctx);
  // Keeps a session whose transfer ended cleanly for the next TakeSftp. One is kept per
  // connection, so that idle sessions never hold the channels commands wait for.
  void KeepSftp(std::unique_ptr<SftpClient> sftp);
  // Closes the connection, and the jump host's unless a connection through it that shares it is
  // still open; further use fails. Idempotent.
  void Close();
  // Whether the connection (or the jump host's) broke after it was made: the server went away or
  // stopped answering. Closing it here does not count; closing it after it broke keeps it lost.
  bool Lost() const;

  // Whole-file copies through a new SFTP session.
  void Upload(const std::string& local_path, const std::string& remote_path);
  void Download(const std::string& remote_path, const std::string& local_path);

 private:
  friend std::shared_ptr<Client> Dial(std::string_view network, const Config& cfg,
                                      DialCanceller* canceller);
  Client() = default;
  // Puts the client on the list that is closed at exit.
  void Track();

  std::mutex close_mu_;  // a second Close returns once the first has stopped every thread
  std::mutex sftp_mu_;
  std::unique_ptr<SftpClient> idle_sftp_;
  bool tracked_ = false;
  Config config_;
  std::shared_ptr<internal::Conn> conn_;
  // Through a jump host: the jump host's client and the bridge to the target; with a pool, the
  // hold on the shared client, given up by Close.
  std::shared_ptr<Client> jump_;
  std::unique_ptr<internal::Bridge> bridge_;
  std::unique_ptr<JumpPool::Ride> ride_;
  // The jump host's client belongs to the pool: only the last ride off may close it, so a second
  // Close (the destructor's) must leave it alone.
  bool shared_jump_ = false;
};

// Initialises libssh (its crypto back end), once. The entries call it on the main thread when a
// command begins its work, before any thread that may use the libraries, so that their exit
// handlers run after everything that waits for such threads at exit; connections and key reads
// call it too. Clients still open at exit are closed then, before libssh and OpenSSL tear down
// their state.
void Init();

// Connects over "tcp" directly, or through cfg.Proxy when set (one hop): over the connection to
// the jump host that cfg.Jumps holds for its login, else a new one of its own. A shared jump host
// connection found broken on the way is replaced once. Throws on failure; a refused login says
// "no supported methods remain". A config (or jump host config) without a host-key callback is
// refused before connecting.
std::shared_ptr<Client> Dial(std::string_view network, const Config& cfg, DialCanceller* canceller);

// A login method with the key file; throws when the file cannot be read or parsed.
Auth Key(const std::string& path, const std::string& passphrase);
// Reads a private key file, with the passphrase when one is given.
Signer GetSigner(const std::string& path, const std::string& passphrase);
// A private key held in memory (PEM text, no passphrase), so that no copy goes to a file.
Signer ParsePrivateKey(std::string_view pem);

}  // namespace zuvak::gorlin
