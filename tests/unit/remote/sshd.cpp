/*
 * Starts a private sshd for the test program and loads the settings of the test-host fleet, both
 * at most once for each process. LoopbackSshd::Get runs Start under a lock and keeps either the
 * running server or the reason it failed; TestHosts::Get asks the harness for the group's file,
 * parses it, and falls back to the harness's own loopback sshd. Both return a shared pointer that
 * stays valid until the program ends, or null with a reason, which the macros in the header turn
 * into a skip or a failure. Shell runs the outside tools, and its exception texts become those
 * reasons.
 */
#include "sshd.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "core/net.h"
#include "remote/gorlin/client.h"
#include "support/test_paths.h"

namespace zuvak::testing {

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binding to port 0 makes the kernel choose a free port, and getsockname tells which. The socket
// is closed again so that sshd can bind the number itself.
unsigned FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Tests only that a TCP connection is taken; no SSH is spoken. Start uses it to tell when sshd is
// listening.
bool Accepts(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// libssh is set up once, before the tests start threads, as the programs' main does.
class LibsshEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { gorlin::Init(); }
};
// The variable exists only for its initializer, which registers the environment before main runs.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] auto* const kLibssh = ::testing::AddGlobalTestEnvironment(new LibsshEnvironment());

}  // namespace

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen " + cmd);
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose returns a wait status, not a plain exit code: exit 1 arrives as 256. Zero still means
  // success, and a command killed by a signal counts as failed too.
  const int status = pclose(p);
  // The message carries the command's stdout. Its stderr is included only where the command itself
  // says 2>&1.
  if (status != 0) throw std::runtime_error("command failed: " + cmd + "\n" + out);
  return out;
}

LoopbackSshd* LoopbackSshd::Get(std::string* reason) {
  static std::mutex mu;
  static LoopbackSshd* server = nullptr;
  static std::string why;
  std::lock_guard<std::mutex> lock(mu);
  // A failed start is remembered through why, so later calls return null at once and do not try
  // again. This relies on Start setting a reason whenever it returns false.
  if (server == nullptr && why.empty()) {
    auto* s = new LoopbackSshd();
    if (s->Start(&why)) {
      server = s;
      // atexit takes a plain function pointer, so the lambda captures nothing and reaches the
      // server through the static variable. The object is never deleted, which keeps the pointers
      // given to tests valid.
      std::atexit([] {
        if (server != nullptr && server->pid_ > 0) {
          kill(server->pid_, SIGTERM);
          // Waits for sshd to be gone before its directory is removed.
          waitpid(server->pid_, nullptr, 0);
          // In debug mode the directory stays, with the config and sshd.log in it.
          if (std::getenv("ZT_SSHD_DEBUG") == nullptr)
            std::system(("rm -rf " + server->dir_).c_str());
        }
      });
    } else {
      delete s;
    }
  }
  if (server == nullptr && reason != nullptr) *reason = why;
  return server;
}

std::string LoopbackSshd::user() const { return util::GetCurrentUser(); }

std::string LoopbackSshd::host_public_key() const {
  std::string key = ReadFile(dir_ + "/host_ed25519.pub");
  // Finds the second space, which ends the key and starts the comment. In "ssh-ed25519 AAAA...
  // name" the first space is at index 11, so the search goes on from 12. With no comment, find
  // gives npos and substr keeps the whole text.
  const auto sp = key.find(' ', key.find(' ') + 1);
  return key.substr(0, sp);
}

// Checks what it needs, then makes the keys, the config and the process in that order, as each
// step uses files of the one before. Every return of false sets the reason first.
bool LoopbackSshd::Start(std::string* reason) {
  if (geteuid() != 0) {
    *reason = "the loopback sshd needs root";
    return false;
  }
  if (access("/usr/sbin/sshd", X_OK) != 0) {
    *reason = "/usr/sbin/sshd is not installed";
    return false;
  }
  char tmpl[] = "/tmp/zuvak-sshd-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *reason = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);
  // sshd will not start without its privilege separation directory. The result is ignored because
  // the directory may already be there.
  mkdir("/run/sshd", 0755);
  try {
    // An empty -N keeps ssh-keygen from asking for a passphrase, which would block the tests.
    Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host_ed25519");
    Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/id_plain");
    Shell("ssh-keygen -q -t ed25519 -N '" + std::string(kPassphrase) + "' -f " + dir_ + "/id_pass");
    // Both public keys go into one file, so either client key can log in.
    Shell("cat " + dir_ + "/id_plain.pub " + dir_ + "/id_pass.pub > " + dir_ +
          "/authorized_keys && chmod 644 " + dir_ + "/authorized_keys");
  } catch (const std::exception& e) {
    *reason = e.what();
    return false;
  }
  port_ = FreePort();
  mkdir((dir_ + "/home").c_str(), 0700);
  std::ofstream cfg(dir_ + "/sshd_config");
  // Only public keys are accepted; the recovery tests depend on passwords being refused.
  // StrictModes is off because the key file lies below /tmp, whose world-writable mode would
  // otherwise make sshd ignore it.
  cfg << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << dir_ << "/host_ed25519\n"
      << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      << "PermitRootLogin prohibit-password\n"
      << "UsePAM no\n"
      << "StrictModes no\n"
      << "PidFile " << dir_ << "/sshd.pid\n"
      << "AcceptEnv ZT_*\n"
      // Tests open a dozen connections at once to this one server, where a fleet spreads them
      // over many; past ten unauthenticated ones sshd drops some at random by default.
      << "MaxStartups 100:30:200\n"
      // bash reads ~/.bashrc for a command over SSH: this machine's root may set up whole tool
      // chains there, seconds of CPU for each session the tests open.
      << "SetEnv HOME=" << dir_ << "/home\n"
      << "Subsystem sftp /usr/lib/openssh/sftp-server\n"
      << "LogLevel " << (std::getenv("ZT_SSHD_DEBUG") != nullptr ? "DEBUG2" : "ERROR") << "\n";
  // Flushes the config before the fork, so that sshd reads all of it and the child holds no
  // unwritten copy.
  cfg.close();
  const pid_t pid = fork();
  if (pid == 0) {
    // The signal mask survives exec, so signals blocked in the test program would stay blocked in
    // sshd and its sessions.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A background shell may have started us with INT ignored; sessions must see it.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    const std::string log = dir_ + "/sshd.log";
    // With -e sshd logs to stderr, which becomes the file quoted when the start fails.
    freopen(log.c_str(), "w", stderr);
    // -D keeps sshd in the foreground, so pid_ is the server itself and can be signalled and
    // waited for. sshd insists on being started by its absolute path.
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ + "/sshd_config").c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips the atexit handlers and stream buffers inherited
    // from the test program.
    _exit(127);
  }
  pid_ = pid;
  // Up to 100 tries 50 ms apart, so about five seconds before giving up.
  for (int i = 0; i < 100; ++i) {
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *reason = "sshd did not start: " + ReadFile(dir_ + "/sshd.log");
  return false;
}

namespace {

// KEY=VALUE lines of a harness file; false when it cannot be read.
bool ReadEnvFile(const std::string& path, std::map<std::string, std::string>* values) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". Lines without one are
    // ignored, and a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) (*values)[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

// A variable that is set but empty counts as not set.
std::string EnvOr(const char* env, const std::string& fallback) {
  const char* given = std::getenv(env);
  return given != nullptr && *given != '\0' ? given : fallback;
}

// The hosts file of the group CTest gave this test, as the harness resolves it; empty with
// `why` set when the fleet has no such group.
std::string GroupHostsFile(std::string* why) {
  try {
    // The harness's stderr is joined to its output, so its explanation ends up in the exception
    // text and from there in why.
    return std::string(base::TrimSpace(
        Shell("'" + zuvak::testing::SourceDir() + "/tests/harness/hosts' file 2>&1")));
  } catch (const std::exception& e) {
    *why = e.what();
    return "";
  }
}

}  // namespace

const TestHosts* TestHosts::Get(std::string* reason) {
  static std::once_flag once;
  static TestHosts* hosts = nullptr;
  static std::string why;
  // An early return also counts as done: hosts stays null and why is kept for every later call.
  std::call_once(once, [] {
    auto h = std::make_unique<TestHosts>();
    h->path_ = GroupHostsFile(&why);
    if (h->path_.empty()) return;
    if (!ReadEnvFile(h->path_, &h->values_)) {
      why = "no test hosts: " + h->path_ + " is absent (tests/harness/hosts up 3)";
      return;
    }
    if ((*h)["ZT_MODE"] == "containers") {
      // In the test's log: which group it ran on, beside whom.
      std::fprintf(stderr, "[ hosts    ] group %s (%s)\n", (*h)["ZT_GROUP"].c_str(),
                   h->path_.c_str());
      hosts = h.release();
      return;
    }
    // Why the fleet is not running in containers, kept for the message below if the fallback is
    // missing too.
    const std::string fleet_reason = (*h)["ZT_REASON"];
    std::map<std::string, std::string> sshd;
    const std::string path = EnvOr("ZUVAK_TEST_SSHD_FILE", "/var/lib/zuvak-test-sshd/sshd.env");
    // A key missing from the file reads as an empty string here, so a file without a mode is
    // refused as well.
    if (!ReadEnvFile(path, &sshd) || sshd["ZT_MODE"] != "loopback") {
      why = "the test hosts run in loopback mode (" + fleet_reason +
            ") and the loopback sshd is not there (" + path + ": " + sshd["ZT_REASON"] + ")";
      return;
    }
    // Replaces the group's values altogether. ZT_MODE is now "loopback", so Loopback() is true and
    // ZT_NEED_HOSTS skips, while path_ still names the group's file.
    h->values_ = sshd;
    // The count is 2 because the one server is entered as host 2; no entry for host 1 is added
    // here.
    h->values_["ZT_COUNT"] = "2";
    h->values_["ZT_HOST2_ADDR"] = sshd["ZT_ADDR"];
    h->values_["ZT_HOST2_PORT"] = sshd["ZT_PORT"];
    h->values_["ZT_HOST2_SEGMENT"] = "a";
    hosts = h.release();
  });
  if (hosts == nullptr && reason != nullptr) *reason = why;
  return hosts;
}

int TestHosts::HostPort(int i) const {
  const std::string port = (*this)["ZT_HOST" + std::to_string(i) + "_PORT"];
  // No port in the file means the usual 22. Text that is not a number makes stoi throw.
  return port.empty() ? 22 : std::stoi(port);
}

bool SshRequired() {
  const char* env = std::getenv("ZUVAK_TEST_REQUIRE_SSH");
  // Only the exact value "1" counts; "true" or "yes" does not.
  return env != nullptr && std::string(env) == "1";
}

std::string TestHosts::operator[](const std::string& key) const {
  // Unlike std::map's own operator, a missing key gives an empty string and inserts nothing, so
  // the shared object can stay const.
  auto it = values_.find(key);
  return it == values_.end() ? "" : it->second;
}

int TestHosts::Harness(const std::string& args) {
  const std::string cmd =
      zuvak::testing::SourceDir() + "/tests/harness/hosts " + args + " >/dev/null 2>&1";
  // The value is what std::system returns: 0 for success, and on Linux 256 for exit code 1. The
  // harness's output is thrown away.
  return std::system(cmd.c_str());
}

}  // namespace zuvak::testing
