// Test servers for the SSH layer: a private OpenSSH server on loopback that the tests start
// themselves (key logins as the running user), and the test-host fleet's credentials file.
#pragma once

#include <map>
#include <string>

namespace zuvak::testing {

// One sshd on 127.0.0.1 for the whole test program, with its own host key, two client keys (one
// with a passphrase) and AcceptEnv ZT_*. Needs root (sshd's privilege separation).
class LoopbackSshd {
 public:
  static constexpr const char* kPassphrase = "correct horse";

  // Started on first use; null with `reason` set when it cannot run here.
  static LoopbackSshd* Get(std::string* reason);

  unsigned port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string key() const { return dir_ + "/id_plain"; }
  std::string key_with_passphrase() const { return dir_ + "/id_pass"; }
  std::string host_public_key() const;  // "ssh-ed25519 AAAA..." of the server
  std::string user() const;

 private:
  bool Start(std::string* reason);
  std::string dir_;
  unsigned port_ = 0;
  int pid_ = 0;
};

// The fleet of tests/harness/hosts: KEY=VALUE pairs of its hosts file (ZUVAK_TEST_HOSTS_FILE,
// else the harness's default place).
class TestHosts {
 public:
  // Null with `reason` set when the file is absent or the fleet runs without containers.
  static const TestHosts* Get(std::string* reason);
  std::string operator[](const std::string& key) const;
  std::string HostAddr(int i) const { return (*this)["ZT_HOST" + std::to_string(i) + "_ADDR"]; }
  // Runs `tests/harness/hosts` with the arguments; returns its exit status.
  static int Harness(const std::string& args);

 private:
  std::map<std::string, std::string> values_;
};

// Runs a shell command locally; returns its standard output (throws on a non-zero status).
std::string Shell(const std::string& cmd);

}  // namespace zuvak::testing

#define ZT_NEED_SSHD(var)                                         \
  std::string var##_reason;                                       \
  auto* var = ::zuvak::testing::LoopbackSshd::Get(&var##_reason); \
  if (var == nullptr) GTEST_SKIP() << var##_reason

#define ZT_NEED_HOSTS(var)                                           \
  std::string var##_reason;                                          \
  const auto* var = ::zuvak::testing::TestHosts::Get(&var##_reason); \
  if (var == nullptr) GTEST_SKIP() << var##_reason
