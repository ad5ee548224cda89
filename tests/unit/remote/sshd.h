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

// The group of test hosts (tests/harness/hosts) this test was given: KEY=VALUE pairs of the
// group's hosts file, which the fleet's file (ZUVAK_TEST_HOSTS_FILE, else the harness's default
// place) names. Where containers cannot start, the harness's loopback sshd (ZUVAK_TEST_SSHD_FILE,
// else its default place) stands in as host 2 of segment a, alone.
class TestHosts {
 public:
  // Null with `reason` set when neither the fleet nor the loopback sshd is there.
  static const TestHosts* Get(std::string* reason);
  std::string operator[](const std::string& key) const;
  std::string HostAddr(int i) const { return (*this)["ZT_HOST" + std::to_string(i) + "_ADDR"]; }
  // The SSH port of host i (22 on the fleet).
  int HostPort(int i) const;
  // Whether the hosts are the loopback sshd on this machine, not containers.
  bool Loopback() const { return (*this)["ZT_MODE"] != "containers"; }
  // Runs `tests/harness/hosts` with the arguments; returns its exit status.
  static int Harness(const std::string& args);
  // The file the values came from (the group's hosts file).
  const std::string& Path() const { return path_; }

 private:
  std::map<std::string, std::string> values_;
  std::string path_;
};

// Runs a shell command locally; returns its standard output (throws on a non-zero status).
std::string Shell(const std::string& cmd);

// Whether the SSH tests must run (scripts/test sets ZUVAK_TEST_REQUIRE_SSH=1): then a server that
// cannot start fails them; in partial runs they skip.
bool SshRequired();

}  // namespace zuvak::testing

// Ends the test as skipped, or as failed where SSH tests must run.
#define ZT_NO_SSH(reason)                            \
  do {                                               \
    if (::zuvak::testing::SshRequired()) {           \
      GTEST_FAIL() << "no SSH server: " << (reason); \
    } else {                                         \
      GTEST_SKIP() << (reason);                      \
    }                                                \
  } while (false)

#define ZT_NEED_SSHD(var)                                         \
  std::string var##_reason;                                       \
  auto* var = ::zuvak::testing::LoopbackSshd::Get(&var##_reason); \
  if (var == nullptr) ZT_NO_SSH(var##_reason)

// The container fleet: skipped where containers cannot start (the loopback sshd stands in only
// for tests that take TestHosts::Get as it comes).
#define ZT_NEED_HOSTS(var)                                           \
  std::string var##_reason;                                          \
  const auto* var = ::zuvak::testing::TestHosts::Get(&var##_reason); \
  if (var == nullptr) ZT_NO_SSH(var##_reason);                       \
  if (var->Loopback()) GTEST_SKIP() << "containers cannot start here"
