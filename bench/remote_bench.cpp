// Remote execution against OpenSSH's tools on the test hosts, in one run each (by hand, on a
// release build with the fleet up):
//   remote_bench upload   1 GiB over SFTP to a test host, ours against OpenSSH's sftp
//   remote_bench exec     `true` on every test host in parallel from a fresh process, ours
//                         against parallel-ssh (Debian package pssh)
// The hosts come from the test-host file (ZUVAK_TEST_HOSTS_FILE or the harness's default).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/logger.h"
#include "remote/executor/ssh.h"
#include "remote/gorlin/client.h"

namespace {

using namespace zuvak;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> LoadHosts() {
  const char* env = std::getenv("ZUVAK_TEST_HOSTS_FILE");
  const std::string path =
      env != nullptr && *env != '\0' ? env : "/var/lib/zuvak-test-hosts/hosts.env";
  std::ifstream in(path);
  if (!in) {
    std::cerr << "no test hosts file " << path << " (tests/harness/hosts up N)\n";
    std::exit(2);
  }
  std::map<std::string, std::string> v;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (!line.empty() && line[0] != '#' && eq != std::string::npos) {
      v[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return v;
}

executor::SSHOption Root(std::map<std::string, std::string>& h, int i) {
  executor::SSHOption o;
  o.Host = h["ZT_HOST" + std::to_string(i) + "_ADDR"];
  o.User = "root";
  o.KeyFile = h["ZT_KEY"];
  const std::string jump = h["ZT_HOST" + std::to_string(i) + "_JUMP"];
  if (!jump.empty()) {
    o.Proxy = std::make_shared<executor::SSHOption>();
    o.Proxy->Host = jump;
    o.Proxy->User = "root";
    o.Proxy->KeyFile = h["ZT_KEY"];
  }
  return o;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "failed: " << cmd << "\n";
    std::exit(1);
  }
}

// A copy of the harness's known_hosts, so that our checker knows the hosts like ssh does.
std::string KnownHostsCopy(std::map<std::string, std::string>& h) {
  const std::string path = "/tmp/zuvak-bench-known_hosts";
  Run("cp " + h["ZT_KNOWN_HOSTS"] + " " + path);
  return path;
}

int Upload(std::map<std::string, std::string>& h) {
  const int host = 2;
  const std::string local = "/tmp/zuvak-bench-1g.bin";
  Run("test -s " + local + " || head -c 1073741824 /dev/urandom > " + local);
  Run("cat " + local + " > /dev/null");  // into the page cache for both runs
  executor::SetKnownHostsPath(KnownHostsCopy(h));
  const std::string name = h["ZT_HOST" + std::to_string(host) + "_NAME"];
  const double mib = 1024.0;

  auto opt = Root(h, host);
  auto t = Clock::now();
  auto e = executor::NewSSH(opt);
  e->Upload(base::Context::Background(), local, "/tmp/zuvak-bench-ours.bin");
  const double ours = Seconds(t);
  e->ExecCommand(base::Context::Background(), "rm -f /tmp/zuvak-bench-ours.bin");

  t = Clock::now();
  Run("echo 'put " + local + " /tmp/zuvak-bench-openssh.bin' | sftp -q -F " + h["ZT_SSH_CONFIG"] +
      " -b - " + name + " > /dev/null");
  const double theirs = Seconds(t);
  e->ExecCommand(base::Context::Background(), "rm -f /tmp/zuvak-bench-openssh.bin");

  std::printf(
      "SFTP upload of 1 GiB to %s: zuvak %.1f MiB/s (%.2f s), OpenSSH sftp %.1f MiB/s "
      "(%.2f s), ratio %.2f (target >= 1.2)\n",
      name.c_str(), mib / ours, ours, mib / theirs, theirs, theirs / ours);
  return 0;
}

// Child mode: connect to every host and run `true`, in parallel, then exit.
int ExecChild(std::map<std::string, std::string>& h, const std::string& known) {
  executor::SetKnownHostsPath(known);
  if (std::getenv("ZT_BENCH_DEBUG") != nullptr)
    logger::InitStdoutLogger("debug", "text", false, false);
  const int n = std::stoi(h["ZT_COUNT"]);
  std::vector<std::thread> threads;
  int failed = 0;
  for (int i = 1; i <= n; ++i) {
    threads.emplace_back([&h, i, &failed] {
      try {
        auto opt = Root(h, i);
        executor::NewSSH(opt)->ExecCommand(base::Context::Background(), "true");
      } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed == 0 ? 0 : 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Exec(std::map<std::string, std::string>& h, const char* self) {
  const std::string known = KnownHostsCopy(h);
  const int n = std::stoi(h["ZT_COUNT"]);
  std::string names;
  for (int i = 1; i <= n; ++i) names += h["ZT_HOST" + std::to_string(i) + "_NAME"] + " ";
  const int runs = 7;
  std::vector<double> ours, theirs;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    Run(std::string(self) + " exec-child " + known);
    ours.push_back(Seconds(t));
    t = Clock::now();
    Run("parallel-ssh -p 32 -t 60 -H '" + names + "' -x '-F " + h["ZT_SSH_CONFIG"] +
        "' true > /dev/null");
    theirs.push_back(Seconds(t));
  }
  std::printf(
      "`true` on %d hosts in parallel from a fresh process, median of %d: zuvak %.0f ms, "
      "parallel-ssh %.0f ms, ratio %.2f (target > 1)\n",
      n, runs, Median(ours) * 1000, Median(theirs) * 1000, Median(theirs) / Median(ours));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gorlin::Init();
  const std::string mode = argc > 1 ? argv[1] : "";
  auto hosts = LoadHosts();
  if (hosts["ZT_MODE"] != "containers") {
    std::cerr << "the test hosts run without containers\n";
    return 2;
  }
  if (mode == "upload") return Upload(hosts);
  if (mode == "exec") return Exec(hosts, argv[0]);
  if (mode == "exec-child" && argc > 2) return ExecChild(hosts, argv[2]);
  std::cerr << "usage: remote_bench upload|exec\n";
  return 2;
}
