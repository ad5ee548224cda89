// Host-key verification against an OpenSSH known_hosts file: a host seen for the first time is
// recorded, a recorded host must present the recorded key, and a file that cannot be read as
// known_hosts is an error rather than a reason to trust anyone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "remote/gorlin/config.h"

namespace zuvak::gorlin {

// The server's key is not the recorded one, or is revoked.
class HostKeyError : public base::Error {
 public:
  using base::Error::Error;
};

class KnownHosts {
 public:
  enum class Status { kKnown, kUnknown, kChanged, kRevoked };
  struct Result {
    Status status = Status::kUnknown;
    int line = 0;  // the entry that decided kChanged or kRevoked
  };

  explicit KnownHosts(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // A missing file knows nobody. Throws base::Error naming the file and line of a malformed entry.
  Result Check(const std::string& host, unsigned port, const PublicKey& key) const;
  // Appends an entry; creates the file 0600 (and its directory 0700) when missing.
  void Add(const std::string& host, unsigned port, const PublicKey& key) const;
  // The host key algorithms of the key types recorded for the host, then the rest of the
  // defaults; empty when nothing is recorded (or the file is unreadable: Check will say why).
  std::string HostKeyAlgorithms(const std::string& host, unsigned port) const;

  // How a host is written in the file: "host", or "[host]:port" for a port other than 22.
  static std::string HostName(const std::string& host, unsigned port);

 private:
  std::string path_;
};

// The check used for targets and jump hosts alike (`hostname` is "host:port" as dialled): a known
// key passes, an unknown host is recorded (and `on_new` told the entry's host name and the key's
// fingerprint), a changed or revoked key throws HostKeyError with the host and how to remove the
// old entry. Check and record are atomic across the threads and processes sharing the file.
HostKeyCallback KnownHostsCallback(
    std::string path,
    std::function<void(const std::string& host, const std::string& fingerprint)> on_new);

}  // namespace zuvak::gorlin
