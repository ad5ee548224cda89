// Dial: TCP connect with a deadline, SSH handshake, host-key check and login.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "base/format.h"
#include "base/strings.h"
#include "remote/gorlin/base64.h"
#include "remote/gorlin/bridge.h"
#include "remote/gorlin/client.h"
#include "remote/gorlin/conn.h"
#include "remote/gorlin/sftp.h"

namespace zuvak::gorlin {

// Only the first call does anything: the exchange under the lock turns later ones away. The
// sockets are shut down rather than closed, which wakes a thread blocked on one while its number
// stays with its owner. The callbacks are copied out and run after the lock is released, so one
// that takes the same lock does not deadlock.
void DialCanceller::Cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_.exchange(true)) return;
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    callbacks = on_cancel_;
  }
  for (auto& f : callbacks) f();
}

// Registers a socket of a dial with its canceller while the dial may block on it; the socket is
// taken off before it is closed or handed on, so that a cancel never touches a reused number.
class DialScope {
 public:
  DialScope(DialCanceller* c, int fd) : c_(c), fd_(fd) {
    if (c_ == nullptr) return;
    std::lock_guard<std::mutex> lock(c_->mu_);
    // A cancel that came before this registration found no socket to shut down, so the flag is
    // checked under the same lock and the socket shut here instead.
    c_->fds_.push_back(fd_);
    if (c_->cancelled_) shutdown(fd_, SHUT_RDWR);
  }
  ~DialScope() {
    if (c_ == nullptr) return;
    std::lock_guard<std::mutex> lock(c_->mu_);
    c_->fds_.erase(std::remove(c_->fds_.begin(), c_->fds_.end(), fd_), c_->fds_.end());
  }
  // Registers `f` or runs it at once. The flag is read under the lock that Cancel sets it under,
  // so a cancel arriving meanwhile cannot lose the callback. Nothing here takes `f` off again, so
  // it must bear being called after its dial has ended.
  static void OnCancel(DialCanceller* c, std::function<void()> f) {
    if (c == nullptr) return;
    bool now;
    {
      std::lock_guard<std::mutex> lock(c->mu_);
      now = c->cancelled_;
      if (!now) c->on_cancel_.push_back(f);
    }
    if (now) f();
  }

 private:
  DialCanceller* c_;
  int fd_;
};

namespace {

using Clock = std::chrono::steady_clock;

// libssh's chacha20-poly1305 is much slower than AES-GCM on processors with AES instructions.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
    "aes192-ctr,aes256-ctr";

// An SFTP request or a blocking step with no answer for this long fails the connection.
constexpr std::chrono::seconds kMinStallLimit{30};

// What the connect, handshake and login steps throw; Dial also turns a SessionError from the way
// through a jump host into one.
class DialError : public base::Error {
 public:
  using base::Error::Error;
};

// A fixed point on the steady clock, not a length of time: every address tried and the handshake
// after them draw on the same allowance. A timeout of zero or less sets none.
struct Deadline {
  bool set = false;
  Clock::time_point at;

  static Deadline After(base::Duration d) {
    Deadline dl;
    if (d.Count() > 0) {
      dl.set = true;
      dl.at = Clock::now() + d.Chrono();
    }
    return dl;
  }
  // Milliseconds left for poll(); -1 without deadline, 0 when passed.
  int PollMillis() const {
    if (!set) return -1;
    // The cast rounds down, so with 0.4 ms left this already answers 0, the same as a deadline
    // that has passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
  // What is left, in the unit of libssh's timeout option. Without a deadline it is an hour; a
  // nearly spent or passed one gives at least 1000, so 250 microseconds left become 1 ms and the
  // value is never zero or negative.
  long Micros() const {
    if (!set) return 3600L * 1000 * 1000;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(at - Clock::now());
    return left.count() > 1000 ? static_cast<long>(left.count()) : 1000;
  }
};

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Turns "Connection refused" into "connection refused" to match the other texts. The cast
  // matters because tolower is undefined for a negative char.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A connected TCP socket, or DialError with Go's texts ("dial tcp h:p: i/o timeout").
int TcpConnect(const std::string& host, unsigned port, const Deadline& deadline,
               DialCanceller* canceller) {
  const std::string addr = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // getaddrinfo returns its own error codes, hence gai_strerror and not ErrnoText.
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    throw DialError(base::Sprintf("dial tcp: lookup %s: %s", host, gai_strerror(rc)));
  }
  // Addresses are tried in the resolver's order and only the last failure is reported; the initial
  // text remains if the list is empty.
  std::string last = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the waiting happens in
    // poll, where the deadline and a cancel can be noticed.
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
          // In slices, so that a cancelled dial stops waiting.
          int wait = deadline.PollMillis();
          // With 250 ms left the waits are about 100, 100 and 50 ms; without a deadline (-1) they
          // are 100 ms each. The loop goes on after a signal, or after an empty slice while time
          // remains.
          if (wait < 0 || wait > 100) wait = 100;
          n = poll(&p, 1, wait);
          if (canceller != nullptr && canceller->Cancelled()) {
            close(fd);
            freeaddrinfo(list);
            throw DialError(base::Sprintf("dial tcp %s: operation was canceled", addr));
          }
        } while ((n < 0 && errno == EINTR) || (n == 0 && deadline.PollMillis() != 0));
        // The deadline covers the whole dial, so running out of it ends the dial here and the
        // remaining addresses are not tried.
        if (n == 0) {
          close(fd);
          freeaddrinfo(list);
          throw DialError(base::Sprintf("dial tcp %s: i/o timeout", addr));
        }
        // Readiness for writing only says that the attempt is over; SO_ERROR tells how it ended,
        // with 0 for a connection.
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      freeaddrinfo(list);
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Non-blocking mode served only the timed connect. The handshake gets a blocking socket, and
      // Handshake sets the flag again after login.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    last = "connect: " + ErrnoText(err);
    close(fd);
  }
  freeaddrinfo(list);
  throw DialError(base::Sprintf("dial tcp %s: %s", addr, last));
}

// The numeric address actually reached, which the host-key callback gets next to the configured
// name. `fallback` stands in when the socket has no IP peer.
std::string PeerAddr(int fd, const std::string& fallback) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fallback;
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    port = ntohs(in->sin6_port);
  } else {
    return fallback;  // the socket pair of a jump host
  }
  return JoinHostPort(host, port);
}

[[noreturn]] void HandshakeFailed(std::string_view why) {
  throw DialError("ssh: handshake failed: " + std::string(why));
}

PublicKey ServerKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) HandshakeFailed("no host key");
  char* b64 = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  PublicKey pk;
  // `rc` is tested first, so a failed export, which leaves `b64` null, does not reach the decoder.
  const bool ok = rc == SSH_OK && internal::DecodeBase64(b64, pk.Blob);
  ssh_string_free_char(b64);
  if (!ok) HandshakeFailed("cannot read the host key");
  // The blob starts with a four-byte big-endian length and the key type of that length: 0, 0, 0,
  // 11 is followed by the 11 characters of "ssh-ed25519". A blob that is too short, or a length
  // that runs past its end, leaves Type empty.
  if (pk.Blob.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(pk.Blob.data());
    const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    if (len <= pk.Blob.size() - 4) pk.Type = pk.Blob.substr(4, len);
  }
  return pk;
}

// The methods to offer, in order: given ones, the key file, the password. A key file that cannot
// be used is left out, so that the password may still log in; the caller is told why.
Auth Methods(const Config& cfg) {
  Auth methods = cfg.Auth;
  if (!cfg.KeyPath.empty()) {
    try {
      auto key = Key(cfg.KeyPath, cfg.Passphrase);
      methods.insert(methods.end(), key.begin(), key.end());
    } catch (const std::exception& e) {
      if (cfg.KeySkipped) cfg.KeySkipped(cfg.KeyPath, e.what());
    }
  }
  // An empty password counts as none given. The list may come out empty; Login then has only its
  // "none" request to succeed with.
  if (!cfg.Password.empty()) methods.push_back(Password(cfg.Password));
  return methods;
}

// Answers a keyboard-interactive exchange with the password: servers that offer it instead of
// the password method ask for exactly that. One answer only, so a wrong password is not retried.
int KeyboardInteractive(ssh_session s, const std::string& password) {
  bool answered = false;
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  while (rc == SSH_AUTH_INFO) {
    const int n = ssh_userauth_kbdint_getnprompts(s);
    if (n > 0) {
      // Rounds without prompts are passed through and do not use up the one answer. A second round
      // that does prompt ends the exchange as denied.
      if (answered) return SSH_AUTH_DENIED;
      answered = true;
    }
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      // A prompt whose input would be echoed is not asking for a secret, so it gets an empty
      // answer instead of the password.
      ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), echo != 0 ? "" : password.c_str());
    }
    // Sends the answers just set and fetches either another round or the verdict.
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

void Login(ssh_session s, const Config& cfg, const Auth& methods) {
  // This request must come first: the server's reply to it carries the list of methods that
  // ssh_userauth_list reads below. A server that needs no authentication accepts it outright.
  int rc = ssh_userauth_none(s, nullptr);
  // The banner is handed on before the result is looked at, so the caller sees it even when the
  // login fails.
  if (cfg.BannerCallback) {
    if (char* banner = ssh_get_issue_banner(s)) {
      std::string text = banner;
      ssh_string_free_char(banner);
      if (!text.empty()) cfg.BannerCallback(text);
    }
  }
  if (rc == SSH_AUTH_SUCCESS) return;
  if (rc == SSH_AUTH_ERROR) HandshakeFailed(ssh_get_error(s));
  std::vector<std::string> tried = {"none"};
  // Keeps each method name once, in the order first tried, for the final error: two keys still
  // give a single "publickey".
  const auto note = [&](const char* name) {
    for (const auto& t : tried) {
      if (t == name) return;
    }
    tried.emplace_back(name);
  };
  for (const auto& m : methods) {
    // Asked again for every method, since the server may change what it accepts after each
    // attempt.
    const int allowed = ssh_userauth_list(s, nullptr);
    if (m.kind == AuthMethod::Kind::kPublicKey) {
      if ((allowed & SSH_AUTH_METHOD_PUBLICKEY) == 0 || !m.signer) continue;
      note("publickey");
      rc = ssh_userauth_publickey(s, nullptr, m.signer.get());
    } else if ((allowed & SSH_AUTH_METHOD_PASSWORD) != 0) {
      note("password");
      rc = ssh_userauth_password(s, nullptr, m.password.c_str());
    } else if ((allowed & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
      note("keyboard-interactive");
      rc = KeyboardInteractive(s, m.password);
    } else {
      continue;
    }
    if (rc == SSH_AUTH_SUCCESS) return;
    // A denial or a partial success moves on to the next method; an error means the exchange
    // itself failed, so trying further is pointless.
    if (rc == SSH_AUTH_ERROR) HandshakeFailed(ssh_get_error(s));
  }
  HandshakeFailed(base::Sprintf(
      "ssh: unable to authenticate, attempted methods %v, no supported methods remain", tried));
}

// A logged-in session over `fd` (which it takes over), or DialError.
std::shared_ptr<internal::Conn> Handshake(int fd, const Config& cfg, const Deadline& deadline,
                                          DialCanceller* canceller) {
  Init();
  const Auth methods = Methods(cfg);
  ssh_session s = ssh_new();
  // The guard does not exist yet, so the descriptor taken over has to be closed by hand.
  if (s == nullptr) {
    close(fd);
    throw DialError("ssh: out of memory");
  }
  // Ends the session on every exit by exception. The socket is closed last because
  // SessionSocket::Close must follow ssh_free. Once `s` is null the session belongs to a Conn and
  // the guard does nothing.
  struct Guard {
    ssh_session s;
    internal::SessionSocket socket;
    ~Guard() {
      if (s != nullptr) {
        ssh_disconnect(s);
        ssh_free(s);
        socket.Close();
      }
    }
  } guard{s, internal::SessionSocket(fd)};
  const DialScope scope(canceller, fd);  // off the canceller before the session closes fd
  const std::string remote = PeerAddr(fd, JoinHostPort(cfg.Host, cfg.Port));
  const bool no = false;
  const int one = 1;
  const int port = static_cast<int>(cfg.Port);
  // Only what the TCP connect left over: of a 10 s timeout with 3 s spent, about 7000000 remains.
  const long micros = deadline.Micros();
  socket_t sock = fd;
  // Given a connected descriptor, libssh starts the SSH exchange on it and makes no connection of
  // its own. That is also how a session runs over a jump host's socket.
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  // Keeps ssh configuration files from changing the options set here.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // Host keys are checked by cfg.Callback against our own file; keep libssh off the user's.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_HOST, cfg.Host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, cfg.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &one);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  if (!cfg.HostKeyAlgorithms.empty()) {
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, cfg.HostKeyAlgorithms.c_str());
  }
  if (ssh_connect(s) != SSH_OK) HandshakeFailed(ssh_get_error(s));
  try {
    // Must stay ahead of Login: the callback rejects a host by throwing, and no password or key
    // signature may go out before it has accepted.
    cfg.Callback(JoinHostPort(cfg.Host, cfg.Port), remote, ServerKey(s));
  } catch (...) {
    // The callback's own exception stays nested inside, so a caller can still tell its type; the
    // outer text repeats its message.
    std::throw_with_nested(
        DialError("ssh: handshake failed: " + base::ErrorText(std::current_exception())));
  }
  Login(s, cfg, methods);
  // From here on the time limit guards single blocking requests (SFTP) against a dead peer.
  const auto stall = cfg.StallLimit.Count() > 0
                         ? cfg.StallLimit.Chrono()
                         : std::max<std::chrono::nanoseconds>(cfg.Timeout.Chrono(), kMinStallLimit);
  // Without a configured StallLimit, a Timeout of 10 s or of zero gives 30 s here, and one of 60 s
  // gives 60 s.
  const long stall_us =
      static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(stall).count());
  // Replaces the rest of the dial's time, which may be down to a millisecond and would fail
  // ordinary requests.
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &stall_us);
  // libssh writes what it holds in one send once poll says there is room: on a blocking socket
  // that send waits, under the connection's lock, for a peer that may have stopped reading.
  const int sfd = ssh_get_fd(s);
  fcntl(sfd, F_SETFL, fcntl(sfd, F_GETFL) | O_NONBLOCK);
  // The exchange empties the guard, so from here the connection alone ends the session and closes
  // the socket.
  auto conn = std::make_shared<internal::Conn>(std::exchange(guard.s, nullptr), guard.socket);
  // Both settings come before Start, which launches the pump thread that works with them.
  conn->SetStallLimit(stall);
  conn->SetKeepalive(cfg.KeepaliveInterval.Chrono(), cfg.KeepaliveCountMax);
  conn->Start();
  return conn;
}

}  // namespace

// Without a proxy this is one connect and one handshake. With one, it logs in to the jump host or
// boards a shared login, has a Bridge lead to the target, and runs the same Handshake over the
// descriptor the bridge provides.
std::shared_ptr<Client> Dial(std::string_view network, const Config& cfg,
                             DialCanceller* canceller) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    throw DialError("dial " + std::string(network) + ": unknown network " + std::string(network));
  }
  // Without a host-key check any machine on the way could pose as the host.
  if (!cfg.Callback || (cfg.Proxy && !cfg.Proxy->Callback)) {
    throw DialError("ssh: must specify HostKeyCallback");
  }
  auto client = std::shared_ptr<Client>(new Client());
  client->Track();
  client->config_ = cfg;
  // The target's clock starts here, so the jump host's login and a failed first attempt use up
  // time its handshake would have had.
  const Deadline deadline = Deadline::After(cfg.Timeout);
  if (!cfg.Proxy) {
    client->conn_ =
        Handshake(TcpConnect(cfg.Host, cfg.Port, deadline, canceller), cfg, deadline, canceller);
    return client;
  }
  Config jump_cfg = *cfg.Proxy;
  jump_cfg.Proxy = nullptr;  // one hop only
  jump_cfg.Jumps = nullptr;
  // Each call starts a fresh deadline from the jump host's own Timeout. The pool may call this
  // from inside Board, or not at all when a live login exists.
  const auto dial_jump = [&] {
    const Deadline jump_deadline = Deadline::After(jump_cfg.Timeout);
    auto jump = std::shared_ptr<Client>(new Client());
    jump->config_ = jump_cfg;
    jump->conn_ = Handshake(TcpConnect(jump_cfg.Host, jump_cfg.Port, jump_deadline, canceller),
                            jump_cfg, jump_deadline, canceller);
    return jump;
  };
  // Two rounds at most, the second only if a shared jump connection turned out to be lost. Board
  // then drops the lost login and dials again.
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<JumpPool::Ride> ride;
    std::shared_ptr<Client> jump;
    if (cfg.Jumps) {
      ride = cfg.Jumps->Board(jump_cfg, canceller, dial_jump);
      jump = ride->client();
    } else {
      jump = dial_jump();
    }
    // Whatever fails below gives the jump host's connection back: closed when it is its own.
    struct Leave {
      // A reference, so that emptying `jump` on success disarms this. A shared connection is left
      // alone, since its ride gives it back.
      std::shared_ptr<Client>& jump;
      bool own;
      ~Leave() {
        if (jump && own) jump->Close();
      }
    } leave{jump, ride == nullptr};
    auto [ctx, cancel] = cfg.Timeout.Count() > 0
                             ? base::WithTimeout(base::Context::Background(), cfg.Timeout)
                             : base::WithCancel(base::Context::Background());
    // Lets a cancel end the bridge's use of `ctx`, which shutting down sockets alone does not
    // touch.
    DialScope::OnCancel(canceller, cancel);
    try {
      auto bridge = std::make_unique<internal::Bridge>(jump->conn_, cfg.Host, cfg.Port, ctx);
      client->conn_ = Handshake(bridge->TakeTargetFd(), cfg, deadline, canceller);
      // A failing bridge breaks the target's connection, and the target asks the hop for its
      // reason. Both callbacks hold weak pointers, so neither keeps a connection alive or touches
      // one that is gone.
      bridge->OnFailure(
          [target = std::weak_ptr<internal::Conn>(client->conn_)](const std::string& why) {
            if (auto conn = target.lock()) conn->Break(why);
          });
      client->conn_->SetHopCause([hop = std::weak_ptr<internal::Conn>(jump->conn_)] {
        auto conn = hop.lock();
        if (!conn) return std::string();
        const std::string why = conn->BrokenText();
        return why.empty() ? why : "jump host: " + why;
      });
      client->bridge_ = std::move(bridge);
    } catch (...) {
      cancel();
      // A shared connection may have broken before anyone noticed: a new one serves this dial.
      if (ride && attempt == 1 && jump->Lost()) continue;
      // Rethrown to sort by type: a SessionError gets the names of both hosts, anything else
      // leaves unchanged.
      try {
        throw;
      } catch (const internal::SessionError& e) {
        throw DialError(base::Sprintf("ssh: dial %s through %s: %s",
                                      JoinHostPort(cfg.Host, cfg.Port),
                                      JoinHostPort(jump_cfg.Host, jump_cfg.Port), e.what()));
      }
    }
    cancel();
    // Ownership passes to the client and `leave` finds nothing to close. `shared_jump_` has to be
    // read off `ride` before the move empties it.
    client->jump_ = std::exchange(jump, nullptr);
    client->shared_jump_ = ride != nullptr;
    client->ride_ = std::move(ride);
    return client;
  }
}

Signer GetSigner(const std::string& path, const std::string& passphrase) {
  Init();
  ssh_key key = nullptr;
  // No passphrase callback is given, so an encrypted key without a passphrase fails instead of
  // prompting.
  const int rc = ssh_pki_import_privkey_file(
      path.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    // Separates a file that cannot be read, reported with the system's reason, from one that was
    // read but not understood.
    if (access(path.c_str(), R_OK) != 0) {
      throw base::Error(base::Sprintf("open %s: %s", path, ErrnoText(errno)));
    }
    throw base::Error(base::Sprintf(passphrase.empty()
                                        ? "ssh: cannot parse private key %s: not a key, or "
                                          "one that needs a passphrase"
                                        : "ssh: cannot parse private key %s: wrong passphrase "
                                          "or not a key",
                                    path));
  }
  // The deleter makes the signer own the key, so callers do not free it.
  return Signer(key, [](ssh_key_struct* k) { ssh_key_free(k); });
}

Signer ParsePrivateKey(std::string_view pem) {
  Init();
  // libssh expects a terminated string, which a string_view does not promise. No passphrase is
  // passed, so an encrypted key is refused.
  const std::string text(pem);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    throw base::Error("ssh: cannot parse private key");
  }
  return Signer(key, [](ssh_key_struct* k) { ssh_key_free(k); });
}

// Lets GetSigner's error through; Methods catches it and goes on without the key.
Auth Key(const std::string& path, const std::string& passphrase) {
  return {PublicKeys(GetSigner(path, passphrase))};
}

}  // namespace zuvak::gorlin
