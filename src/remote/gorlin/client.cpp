#include "remote/gorlin/client.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "remote/gorlin/bridge.h"
#include "remote/gorlin/conn.h"
#include "remote/gorlin/sftp.h"

namespace zuvak::gorlin {

namespace {

std::string ExitText(int status, const std::string& signal, const std::string& msg) {
  std::string s = base::Sprintf("Process exited with status %v", status);
  if (!signal.empty()) s += base::Sprintf(" from signal %v", signal);
  if (!msg.empty()) s += base::Sprintf(". Reason was: %v", msg);
  return s;
}

// The clients Dial handed out and not yet destroyed. Their pump and bridge threads encrypt and
// send on their own, so they must stop before OpenSSL's exit handler frees its locks.
struct LiveClients {
  std::mutex mu;
  std::vector<Client*> clients;
};

LiveClients& Live() {
  static auto* live = new LiveClients();  // never destroyed: used by the exit handler
  return *live;
}

void CloseClientsAtExit() {
  LiveClients& live = Live();
  std::lock_guard<std::mutex> lock(live.mu);
  for (auto it = live.clients.rbegin(); it != live.clients.rend(); ++it) (*it)->Close();
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    // OpenSSL registers its exit handler when it is first set up, which libssh leaves to its
    // first use: set up here, OpenSSL's handler comes before ours and so runs after it.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    std::atexit(CloseClientsAtExit);
  });
}

ExitError::ExitError(int status, std::string signal, std::string msg)
    : base::Error(ExitText(status, signal, msg)), status_(status), signal_(std::move(signal)) {}

Cmd::Cmd(std::shared_ptr<internal::Conn> conn, std::unique_ptr<internal::Channel> session)
    : conn_(std::move(conn)), session_(std::move(session)) {}

Cmd::~Cmd() {
  if (conn_) conn_->Release(std::move(session_));
}

std::string Cmd::String() const { return Path + " " + base::Join(Args, " "); }

void Cmd::Setup() {
  if (started_) throw base::Error("ssh: command already started");
  started_ = true;
  internal::Channel* c = session_.get();
  try {
    for (const auto& entry : Env) {
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
      conn_->Await(Context, [&] {
        const int rc = ssh_channel_request_env(c->ch, name.c_str(), value.c_str());
        if (rc == SSH_AGAIN) return false;
        if (rc != SSH_OK) {
          throw base::Error(std::string("ssh: setenv failed: ") + ssh_get_error(conn_->session()));
        }
        return true;
      });
    }
  } catch (...) {
    base::Wrap("cmd init");
  }
  const std::string line = String();
  c->out = Stdout;
  c->err = Stderr;
  conn_->Await(Context, [&] {
    const int rc = ssh_channel_request_exec(c->ch, line.c_str());
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      throw base::Error(std::string("ssh: exec failed: ") + ssh_get_error(conn_->session()));
    }
    return true;
  });
  // The input, then its end (at once when there is none). The server's window decides how much
  // goes at a time.
  size_t sent = 0;
  conn_->Await(Context, [&] {
    if (sent < Stdin.size()) {
      const int w =
          ssh_channel_write(c->ch, Stdin.data() + sent, static_cast<uint32_t>(Stdin.size() - sent));
      if (w < 0) {
        throw base::Error(std::string("ssh: write failed: ") + ssh_get_error(conn_->session()));
      }
      sent += static_cast<size_t>(w);
      if (sent < Stdin.size()) return false;
    }
    ssh_channel_send_eof(c->ch);
    return true;
  });
}

void Cmd::WaitFor(const base::Context& ctx) {
  internal::Channel* c = session_.get();
  try {
    conn_->Await(ctx, [&] { return c->remote_closed; });
  } catch (const internal::SessionError&) {
    throw;
  } catch (...) {
    // The context ended first: interrupt the remote process and leave at once; the channel is
    // closed in the background.
    try {
      conn_->Locked([&] { ssh_channel_request_send_signal(c->ch, "INT"); });
    } catch (const std::exception&) {
    }
    throw;
  }
  if (c->has_status) {
    if (c->exit_status == 0) return;
    throw ExitError(c->exit_status, {}, {});
  }
  if (!c->exit_signal.empty()) throw ExitError(-1, c->exit_signal, c->exit_msg);
  throw ExitMissingError();
}

void Cmd::Run() {
  if (started_) throw base::Error("ssh: command already started");
  try {
    Setup();
    WaitFor(Context);
  } catch (...) {
    // The command may still send output; the strings it went to (Output's own among them) are
    // the caller's again from here.
    conn_->Mute(*session_);
    throw;
  }
}

std::string Cmd::Output() {
  std::string out;
  if (Stdout != nullptr) throw base::Error("ssh: Stdout already set");
  Stdout = &out;
  Run();
  return out;
}

std::string Cmd::CombinedOutput() {
  std::string out;
  if (Stdout != nullptr || Stderr != nullptr) throw base::Error("ssh: Stdout already set");
  Stdout = Stderr = &out;
  Run();
  return out;
}

void Cmd::Start() {
  if (started_) throw base::Error("ssh: command already started");
  try {
    Setup();
  } catch (...) {
    conn_->Mute(*session_);
    throw;
  }
}

void Cmd::Wait() {
  if (!started_) throw base::Error("ssh: command not started");
  WaitFor(base::Context::Background());
}

void Client::Track() {
  LiveClients& live = Live();
  std::lock_guard<std::mutex> lock(live.mu);
  live.clients.push_back(this);
  tracked_ = true;
}

Client::~Client() {
  if (tracked_) {
    LiveClients& live = Live();
    std::lock_guard<std::mutex> lock(live.mu);
    std::erase(live.clients, this);
  }
  Close();
}

std::unique_ptr<Cmd> Client::CommandContext(const base::Context& ctx, const std::string& name,
                                            std::vector<std::string> args) {
  if (!conn_) throw internal::SessionError("ssh: connection closed");
  auto channel = conn_->NewChannel(ctx);
  internal::Channel* c = channel.get();
  auto cmd = std::unique_ptr<Cmd>(new Cmd(conn_, std::move(channel)));
  conn_->OpenSession(ctx, *c);
  cmd->Path = name;
  cmd->Args = std::move(args);
  cmd->Context = ctx;
  return cmd;
}

std::unique_ptr<Cmd> Client::Command(const std::string& name, std::vector<std::string> args) {
  return CommandContext(base::Context::Background(), name, std::move(args));
}

std::string Client::RunContext(const base::Context& ctx, const std::string& cmd) {
  return CommandContext(ctx, cmd)->CombinedOutput();
}

std::string Client::Run(const std::string& cmd) {
  return RunContext(base::Context::Background(), cmd);
}

std::unique_ptr<SftpClient> Client::NewSftp(const base::Context& ctx) {
  if (!conn_) throw internal::SessionError("ssh: connection closed");
  return std::unique_ptr<SftpClient>(new SftpClient(conn_, ctx));
}

std::unique_ptr<SftpClient> Client::TakeSftp(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(sftp_mu_);
    if (idle_sftp_) return std::move(idle_sftp_);
  }
  return NewSftp(ctx);
}

void Client::KeepSftp(std::unique_ptr<SftpClient> sftp) {
  {
    std::lock_guard<std::mutex> lock(sftp_mu_);
    if (!idle_sftp_ && conn_ && sftp->Usable()) std::swap(idle_sftp_, sftp);
  }
  // A second one closes here, outside the lock.
}

void Client::Close() {
  {
    // Closed while the connection is still up, so that the server frees its channel.
    std::unique_ptr<SftpClient> idle;
    std::lock_guard<std::mutex> lock(sftp_mu_);
    std::swap(idle, idle_sftp_);
  }
  std::lock_guard<std::mutex> lock(close_mu_);
  // The target first: its farewell still travels through the bridge.
  if (conn_) conn_->Close();
  if (bridge_) bridge_->Stop();
  if (ride_) {
    ride_.reset();  // the last one off closes the jump host's connection
  } else if (jump_ && !shared_jump_) {
    jump_->Close();
  }
}

bool Client::Lost() const { return (conn_ && conn_->Broken()) || (jump_ && jump_->Lost()); }

void Client::Upload(const std::string& local_path, const std::string& remote_path) {
  auto sftp = NewSftp();
  sftp->UploadFile(base::Context::Background(), local_path, remote_path);
}

void Client::Download(const std::string& remote_path, const std::string& local_path) {
  auto sftp = NewSftp();
  sftp->DownloadFile(base::Context::Background(), remote_path, local_path);
}

}  // namespace zuvak::gorlin
