// Remote execution against OpenSSH's tools on the test hosts, in one run each (by hand, on a
// release build with the fleet up):
//   remote_bench transfer [-n REPS] [-s MIB] [CASE...]
//                         SFTP transfers against OpenSSH's sftp, each side a fresh process on
//                         the same files, the two alternating; prints min/median/max of the
//                         paired ratios (zuvak's time / sftp's). Cases: up, down (direct, to the
//                         first host of segment a) and jump-up, jump-down (through the jump host
//                         to the first host of segment b); default all, 5 repetitions of 1 GiB.
//                         A download counts once the file is synced (sftp's followed by sync).
//   remote_bench exec     `true` on every test host in parallel from a fresh process, ours
//                         against parallel-ssh (Debian package pssh)
// The hosts come from the test-host file (ZUVAK_TEST_HOSTS_FILE or the harness's default).
#include <fcntl.h>
#include <sys/resource.h>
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
  // A hosts file may name ports (a loopback server stands in for the fleet).
  const std::string port = h["ZT_HOST" + std::to_string(i) + "_PORT"];
  if (!port.empty()) o.Port = std::stoi(port);
  o.User = "root";
  o.KeyFile = h["ZT_KEY"];
  const std::string jump = h["ZT_HOST" + std::to_string(i) + "_JUMP"];
  if (!jump.empty()) {
    o.Proxy = std::make_shared<executor::SSHOption>();
    o.Proxy->Host = jump;
    if (!port.empty()) o.Proxy->Port = std::stoi(port);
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

// The first host of a segment other than the jump host; 0 when there is none.
int HostOn(std::map<std::string, std::string>& h, const std::string& segment) {
  const int count = std::stoi(h["ZT_COUNT"]);
  for (int i = 2; i <= count; ++i) {
    if (h["ZT_HOST" + std::to_string(i) + "_SEGMENT"] == segment) return i;
  }
  return 0;
}

struct Timed {
  double wall = 0;
  double cpu = 0;  // user and system time of the process and its children
  int status = 0;
};

// Runs argv as a child process and times it from start to reaping.
Timed RunTimed(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // sftp -b echoes its commands; failures still show on standard error.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  Timed t;
  rusage ru{};
  wait4(pid, &t.status, 0, &ru);
  t.wall = Seconds(start);
  t.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return t;
}

std::string Describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Child mode: one transfer through the executor, as a command would make it, then exit without
// closing anything (as a program leaves its cached connections).
int TransferChild(std::map<std::string, std::string>& h, const std::string& dir, int host,
                  const std::string& from, const std::string& to, const std::string& known) {
  executor::SetKnownHostsPath(known);
  auto opt = Root(h, host);
  auto e = executor::NewSSH(opt);
  if (dir == "put") {
    e->Upload(base::Context::Background(), from, to);
  } else {
    e->Download(base::Context::Background(), from, to);
  }
  return 0;
}

int Transfer(std::map<std::string, std::string>& h, const char* self, int argc, char** argv) {
  int reps = 5;
  long mib = 1024;
  std::vector<std::string> cases;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-n" && i + 1 < argc) {
      reps = std::stoi(argv[++i]);
    } else if (a == "-s" && i + 1 < argc) {
      mib = std::stol(argv[++i]);
    } else if (a == "up" || a == "down" || a == "jump-up" || a == "jump-down") {
      cases.push_back(a);
    } else {
      std::cerr
          << "usage: remote_bench transfer [-n REPS] [-s MIB] [up|down|jump-up|jump-down]...\n";
      return 2;
    }
  }
  if (cases.empty()) cases = {"up", "down", "jump-up", "jump-down"};
  const std::string known = KnownHostsCopy(h);
  const std::string cfg = h["ZT_SSH_CONFIG"];
  const std::string local = "/tmp/zuvak-bench-" + std::to_string(mib) + "m.bin";
  Run("test \"$(stat -c %s " + local + " 2>/dev/null)\" = " + std::to_string(mib << 20) +
      " || head -c " + std::to_string(mib << 20) + " /dev/urandom > " + local);
  const std::string ours_down = "/tmp/zuvak-bench-ours.down";
  const std::string theirs_down = "/tmp/zuvak-bench-openssh.down";
  const std::string remote_src = "/tmp/zuvak-bench-src.bin";
  const std::string ours_up = "/tmp/zuvak-bench-ours.bin";
  const std::string theirs_up = "/tmp/zuvak-bench-openssh.bin";

  std::printf(
      "%ld MiB, %d repetitions, ratio = zuvak time / OpenSSH time (below 1: zuvak faster)\n", mib,
      reps);
  std::printf("%-10s %-6s %8s %8s %8s   %9s %9s   %8s %8s\n", "case", "host", "min", "median",
              "max", "zuvak s", "sftp s", "zuvak cpu", "sftp cpu");
  int crashes = 0;
  for (const auto& c : cases) {
    const bool jump = c.rfind("jump-", 0) == 0;
    const bool up = c == "up" || c == "jump-up";
    const int host = HostOn(h, jump ? "b" : "a");
    if (host == 0) {
      std::printf("%-10s no host (hosts up 3 or more)\n", c.c_str());
      continue;
    }
    const std::string name = h["ZT_HOST" + std::to_string(host) + "_NAME"];
    const std::string jump_name = h["ZT_HOST1_NAME"];
    std::vector<std::string> ssh = {"ssh", "-F", cfg};
    std::vector<std::string> sftp = {"sftp", "-q", "-F", cfg};
    if (jump) {
      for (auto* v : {&ssh, &sftp}) {
        v->push_back("-J");
        v->push_back(jump_name);
      }
    }
    const auto remote = [&](const std::string& cmd) {
      auto argv = ssh;
      argv.push_back(name);
      argv.push_back(cmd);
      if (RunTimed(argv).status != 0) {
        std::cerr << "failed on " << name << ": " << cmd << "\n";
        std::exit(1);
      }
    };
    if (!up) {
      // The source file, through sftp so that neither side depends on the other.
      Run("echo 'put " + local + " " + remote_src + "' | sftp -q -F " + cfg + " -b - " + name +
          " > /dev/null");
    }
    Run("cat " + local + " > /dev/null");  // in the page cache for both sides
    const std::string batch = "/tmp/zuvak-bench-batch";
    {
      std::ofstream b(batch);
      b << (up ? "put " + local + " " + theirs_up : "get " + remote_src + " " + theirs_down)
        << "\n";
    }
    std::vector<std::string> ours_cmd = {self,
                                         up ? "put" : "get",
                                         std::to_string(host),
                                         up ? local : remote_src,
                                         up ? ours_up : ours_down,
                                         known};
    std::vector<std::string> theirs_cmd = sftp;
    theirs_cmd.insert(theirs_cmd.end(), {"-b", batch, name});
    const auto run_ours = [&] {
      Timed t = RunTimed(ours_cmd);
      if (t.status != 0) {
        ++crashes;
        std::printf("  zuvak %s: %s\n", c.c_str(), Describe(t.status).c_str());
      }
      if (up) {
        remote("rm -f " + ours_up);
      } else {
        std::remove(ours_down.c_str());
      }
      return t;
    };
    const auto run_theirs = [&] {
      Timed t = RunTimed(theirs_cmd);
      if (!up) {
        // Durability as ours: the file is on disk before the download counts as done.
        const Timed s = RunTimed({"sync", theirs_down});
        t.wall += s.wall;
        t.cpu += s.cpu;
      }
      if (t.status != 0) {
        std::cerr << "sftp failed: " << Describe(t.status) << "\n";
        std::exit(1);
      }
      if (up) {
        remote("rm -f " + theirs_up);
      } else {
        std::remove(theirs_down.c_str());
      }
      return t;
    };
    std::vector<double> ratios, ours_s, theirs_s, ours_cpu, theirs_cpu;
    for (int r = 0; r < reps; ++r) {
      Timed a, b;
      if (r % 2 == 0) {
        a = run_ours();
        b = run_theirs();
      } else {
        b = run_theirs();
        a = run_ours();
      }
      ratios.push_back(a.wall / b.wall);
      ours_s.push_back(a.wall);
      theirs_s.push_back(b.wall);
      ours_cpu.push_back(a.cpu);
      theirs_cpu.push_back(b.cpu);
    }
    if (!up) remote("rm -f " + remote_src);
    std::printf("%-10s %-6s %8.2f %8.2f %8.2f   %9.2f %9.2f   %8.2f %8.2f\n", c.c_str(),
                name.c_str(), *std::min_element(ratios.begin(), ratios.end()), Median(ratios),
                *std::max_element(ratios.begin(), ratios.end()), Median(ours_s), Median(theirs_s),
                Median(ours_cpu), Median(theirs_cpu));
    std::fflush(stdout);
  }
  if (crashes > 0) std::printf("zuvak runs that failed: %d\n", crashes);
  return crashes == 0 ? 0 : 1;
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
  if (mode == "transfer") return Transfer(hosts, argv[0], argc, argv);
  if ((mode == "put" || mode == "get") && argc > 5) {
    return TransferChild(hosts, mode, std::stoi(argv[2]), argv[3], argv[4], argv[5]);
  }
  if (mode == "exec") return Exec(hosts, argv[0]);
  if (mode == "exec-child" && argc > 2) return ExecChild(hosts, argv[2]);
  std::cerr << "usage: remote_bench transfer|exec\n";
  return 2;
}
