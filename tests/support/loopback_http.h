// A small HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client and its users: one request per
// connection, answers from a handler, every request recorded, bodies sent in slow pieces on demand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zuvak::testing {

// Requests to the server must never go through a proxy the machine may have configured.
inline const bool kLoopbackBypassesProxy = [] {
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  // The value means nothing: initializing the variable is what runs the setenv calls, and their
  // last argument 1 replaces settings already in the environment.
  return true;
}();

// One acceptor thread hands each connection to its own worker thread. The handler runs on those
// workers, possibly several at once, so any state it shares needs its own locking.
class LoopbackHttp {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
  };
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When false, no Content-Length goes out and the client can tell the body's end only by the
    // connection closing.
    bool send_length = true;
    // Silence before the status line.
    std::chrono::milliseconds delay{0};
    // The body goes out in pieces of `piece` bytes with `pause` between them.
    size_t piece = 0;
    std::chrono::milliseconds pause{0};
  };
  using Handler = std::function<Reply(const Request&)>;

  // `body` with the given status line.
  static Reply Text(std::string body, int status = 200, std::string reason = "OK") {
    Reply r;
    r.body = std::move(body);
    r.status = status;
    r.reason = std::move(reason);
    return r;
  }

  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0, so the kernel picks a free one and getsockname reads it back for URL and
    // Port.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback http: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because Accept uses fd_ at once.
    acceptor_ = std::thread([this] { Accept(); });
  }

  // The order matters: the acceptor is joined first so that no worker can be added afterwards. The
  // workers are joined without holding mu_, since Serve locks it to record a request and would
  // otherwise deadlock with this thread.
  ~LoopbackHttp() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(fd_);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, conn] {
        Serve(conn);
        ::close(conn);
      });
    }
  }

  // Reads up to the blank line that ends the headers, records the request, then sends the
  // handler's reply. A request body is not parsed. Returning early at any point drops the
  // connection, which the worker closes.
  void Serve(int conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (stop_) return;
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    Request req;
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // The path lies between the first and last space: for "GET /x HTTP/1.1" these are at 3 and 6,
    // giving the 2 characters "/x".
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = line_end + 2; pos < head.size();) {
      const size_t end = head.find("\r\n", pos);
      // The blank line gives end == pos and stops the loop.
      if (end == pos || end == std::string::npos) break;
      const std::string line = head.substr(pos, end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        // A repeated header keeps only its last value.
        req.headers[name] = line.substr(v);
      }
      pos = end + 2;
    }
    {
      // Recorded before the handler runs, so a client that has its answer will find its request in
      // Requests(). The lock is released first, so a handler may call Requests() itself.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    const Reply reply = handler_(req);
    if (!Pause(reply.delay)) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.send_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!Send(conn, out)) return;
    // A piece of 0 means the whole body at once. With 10 bytes and a piece of 4, the offsets are
    // 0, 4 and 8, sending 4, 4 and 2 bytes with a pause before the second and third.
    const size_t piece = reply.piece == 0 ? reply.body.size() : reply.piece;
    for (size_t off = 0; off < reply.body.size(); off += piece) {
      if (off > 0 && !Pause(reply.pause)) return;
      if (!Send(conn, reply.body.substr(off, piece))) return;
    }
  }

  // Sleeps in 5 ms slices so that a long delay does not hold up the destructor; false means the
  // server is stopping.
  bool Pause(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static bool Send(int conn, const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error return instead of a SIGPIPE that would end the test program.
      const ssize_t n = ::send(conn, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards workers_ and requests_.
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

}  // namespace zuvak::testing
