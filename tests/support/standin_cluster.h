// The running stand-in cluster of tests/harness/standin-cluster on the test hosts (a primary, a
// standby and a cascade standby), and its topology for models of the program. Header-only; the
// test program links tests/unit/remote/sshd.cpp for the fleet's file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "core/util.h"
#include "sshd.h"
#include "support/test_paths.h"

namespace zuvak::testing {

// Runs `fn` when it goes out of scope: what a test changed on a host is undone on every way out.
class Undo {
 public:
  explicit Undo(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Undo() {
    try {
      fn_();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "undo: " << e.what();
    }
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

 private:
  std::function<void()> fn_;
};

class StandinCluster {
 public:
  // A failed test may have left the cluster out of its layout: the next test checks it again.
  ~StandinCluster() {
    if (hosts_ != nullptr && ::testing::Test::HasFailure()) std::remove(File().c_str());
  }
  // Lays the cluster out on the group of hosts `hosts` (ZT_NEED_HOSTS), or keeps the one this run
  // laid out there; false with `reason` set when it could not be brought up.
  bool Up(const TestHosts* hosts, std::string* reason) {
    hosts_ = hosts;
    try {
      Shell(SourceDir() + "/tests/harness/standin-cluster up 2>&1");
    } catch (const std::exception& e) {
      *reason = e.what();
      return false;
    }
    values_.clear();
    std::ifstream in(File());
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (values_.empty()) *reason = "no cluster file at " + File();
    return !values_.empty();
  }

  std::string operator[](const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? "" : it->second;
  }
  const TestHosts& Hosts() const { return *hosts_; }
  // "primary", "standby" or "cascade": that instance's address.
  std::string Addr(const std::string& role) const {
    return (*this)["ZT_CLUSTER_" + base::ToUpper(role)];
  }
  // The fleet's name of that instance's host, for tests/harness/hosts exec.
  std::string HostName(const std::string& role) const {
    return (*this)["ZT_CLUSTER_" + base::ToUpper(role) + "_HOST"];
  }

  // The topology of the cluster; the primary is reached through the jump host.
  std::string Topology(const std::string& name, bool cm) const {
    const std::string home = (*this)["ZT_CLUSTER_HOME"];
    const std::string key = Hosts()["ZT_KEY"];
    auto login = [&](const std::string& indent) {
      return "user: root\n" + indent + "key_file: " + key + "\n" + indent + "conn_timeout: 20s\n";
    };
    return base::Sprintf(
        "global:\n"
        "  cluster_name: %[1]s\n"
        "  user: %[2]s\n"
        "  group: %[2]s\n"
        "  db_port: %[3]s\n"
        "  app_dir: %[4]s/app\n"
        "  data_dir: %[4]s/data\n"
        "  log_dir: %[4]s/log\n"
        "  tool_dir: %[4]s/tool\n"
        "  tmp_dir: %[4]s/tmp\n"
        "  enable_cm: %[5]s\n"
        "  cm_option:\n"
        "    dir: %[4]s/cm\n"
        "    cm_server_port: %[6]s\n"
        "  ssh_option:\n"
        "    user: root\n"
        "    key_file: %[7]s\n"
        "    conn_timeout: 20s\n"
        "db_servers:\n"
        "  - host: %[8]s\n"
        "    role: primary\n"
        "    ssh_option:\n"
        "      %[9]s"
        "      proxy:\n"
        "        host: %[10]s\n"
        "        %[11]s"
        "  - host: %[12]s\n"
        "    role: standby\n"
        "    ha_ips: [%[13]s]\n"
        "  - host: %[14]s\n"
        "    role: cascade_standby\n"
        "    upstream_host: %[12]s\n",
        name, (*this)["ZT_CLUSTER_USER"], (*this)["ZT_CLUSTER_PORT"], home, cm ? "true" : "false",
        (*this)["ZT_CLUSTER_CM_PORT"], key, Addr("primary"), login("      "),
        Hosts()["ZT_HOST3_JUMP"], login("        "), Addr("standby"),
        (*this)["ZT_CLUSTER_STANDBY_HA"], Addr("cascade"));
  }

  // Runs tests/harness/standin-cluster with the arguments; its exit status.
  static int Run(const std::string& args) {
    const std::string cmd =
        SourceDir() + "/tests/harness/standin-cluster " + args + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  // Runs a command as root on the fleet's host `host` (host1...); its output. Throws on failure.
  static std::string Exec(const std::string& host, const std::string& cmd) {
    return Shell(SourceDir() + "/tests/harness/hosts exec " + host + " " + util::ShellQuote(cmd));
  }

 private:
  // Beside the group's hosts file: each group of test hosts has its own cluster.
  std::string File() const {
    if (const char* f = std::getenv("ZUVAK_TEST_CLUSTER_FILE"); f != nullptr && *f != '\0') {
      return f;
    }
    const std::string& hosts = hosts_->Path();
    const auto slash = hosts.rfind('/');
    return (slash == std::string::npos ? std::string(".") : hosts.substr(0, slash)) +
           "/cluster.env";
  }

  const TestHosts* hosts_ = nullptr;
  std::map<std::string, std::string> values_;
};

}  // namespace zuvak::testing
