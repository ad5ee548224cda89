// Settings of one SSH connection for the client layer: login methods, the target, an optional
// jump host, the connect time limit and the host-key check.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"

struct ssh_key_struct;

namespace zuvak::gorlin {

class JumpPool;

// A server's public host key: its type name and its wire form.
struct PublicKey {
  std::string Type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string Blob;  // raw bytes of the key as the server sent it

  std::string Base64() const;
  // OpenSSH's form: "SHA256:" and the unpadded Base64 of the blob's SHA-256.
  std::string Fingerprint() const;
};

// A private key ready to sign; shared by every connection that logs in with it.
using Signer = std::shared_ptr<ssh_key_struct>;

// One login method offered to the server.
struct AuthMethod {
  enum class Kind { kPublicKey, kPassword };
  Kind kind = Kind::kPassword;
  Signer signer;         // kPublicKey
  std::string password;  // kPassword; also answers a keyboard-interactive password prompt
};
using Auth = std::vector<AuthMethod>;

AuthMethod PublicKeys(Signer signer);
AuthMethod Password(std::string password);

// Checks the server's key; throws to refuse the server.
using HostKeyCallback = std::function<void(const std::string& hostname,
                                           const std::string& remote_addr, const PublicKey& key)>;
using BannerCallback = std::function<void(const std::string& banner)>;
// Told of a key file that cannot be used (unreadable, wrong passphrase) and is left out.
using KeySkippedCallback = std::function<void(const std::string& path, const std::string& why)>;

struct Config {
  gorlin::Auth Auth;  // offered first, before the key file and the password
  std::string User;
  std::string Host;  // an IPv6 address may carry "%" and an interface name
  unsigned Port = 0;
  std::string Password;
  std::string KeyPath;
  std::string Passphrase;
  base::Duration Timeout;  // TCP connect and SSH handshake; 0 means none
  // How long a request or transfer may go without a word from the server before it fails; 0
  // takes Timeout, at least 30 s.
  base::Duration StallLimit;
  HostKeyCallback Callback;  // required: Dial refuses a config without one
  KeySkippedCallback KeySkipped;
  gorlin::BannerCallback BannerCallback;
  std::shared_ptr<Config> Proxy;  // the jump host; its own Proxy is not followed
  // Where the connection to the jump host is shared with the other dials through it; null makes
  // one of its own.
  std::shared_ptr<JumpPool> Jumps;
  // Host key algorithms to prefer (comma list), so that a server offers the kind of key that is
  // already recorded for it; empty keeps the library's order.
  std::string HostKeyAlgorithms;
  // After this long without a byte from the server a keepalive asks for one; once this many
  // intervals in a row pass unanswered, the connection and all its channels fail. A silently
  // dead path would otherwise hang a command for ever. 0 sends none.
  base::Duration KeepaliveInterval = std::chrono::seconds(15);
  int KeepaliveCountMax = 3;
};

// "host:port", or "[host]:port" for a host containing ":".
std::string JoinHostPort(const std::string& host, unsigned port);
// The reverse; a text without a port gives port 22.
std::pair<std::string, unsigned> SplitHostPort(const std::string& hostport);

}  // namespace zuvak::gorlin
