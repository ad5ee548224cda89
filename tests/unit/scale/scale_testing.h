// Test support for the scaling engines: models of a few fixed topologies whose logic nodes run on
// scripted executors (one for the database user, one for the sudo login per host), and the log.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/logger.h"
#include "scale/cm_restart.h"
#include "support/fake_executor.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::scale::testing {

using clusterinfo::testing::Out;
using zuvak::testing::FakeExecutor;

// A primary, a standby and a cascade standby behind it.
inline constexpr const char* kThree = R"(global:
  cluster_name: c
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.3
    role: cascade_standby
    upstream_host: 10.0.0.2
)";

// kThree with a second standby: the cascade standby has somewhere to go.
inline constexpr const char* kFour = R"(global:
  cluster_name: c
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.3
    role: cascade_standby
    upstream_host: 10.0.0.2
  - host: 10.0.0.4
    role: standby
)";

// Three hosts, each with a database and a CM server.
inline constexpr const char* kCM = R"(global:
  cluster_name: c
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  enable_cm: true
  cm_option:
    cm_server_conf:
      third_party_gateway_ip: 10.0.0.254
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.3
    role: standby
cm_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
  - host: 10.0.0.3
)";

inline constexpr const char* kAccount = "vyx:x:1000:1000::/home/vyx:/bin/bash";

class ScaleTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  void SetUp() override {
    LoggedClusterTest::SetUp();
    SetSleepForTest([this](const base::Context&, base::Duration) { ++sleeps_; });
  }
  void TearDown() override {
    SetSleepForTest(nullptr);
    LoggedClusterTest::TearDown();
  }

  // A fresh model of `topology` whose nodes run on fresh scripted executors.
  std::unique_ptr<clusterinfo::ClusterInfo> Build(const char* topology) {
    cfg_ = std::make_shared<config::Config>(config::testing::Load(topology));
    auto model = OfflineModel(cfg_.get());
    Bind(*model);
    return model;
  }
  // Gives every logic node of `model` fresh scripted executors, kept by host.
  void Bind(clusterinfo::ClusterInfo& model) {
    clusterinfo::testing::BindScripted(model, kAccount, users_, sudos_);
  }

  // Gives every node on `host` a database-user executor whose first command holding `fragment`
  // waits for the end of its context, as a command does that an interrupt ends.
  std::shared_ptr<zuvak::testing::BlockingExecutor> BlockOn(clusterinfo::ClusterInfo& model,
                                                            const std::string& host,
                                                            const std::string& fragment) {
    auto e = std::make_shared<zuvak::testing::BlockingExecutor>(host, "vyx", fragment);
    e->On("getent passwd", Out(kAccount));
    for (const auto& ln : model.LogicNodes()) {
      if (ln->Host == host) ln->ExecMixin->DBUserExec = e;
    }
    users_[host] = e;
    return e;
  }

  std::string Log() const {
    std::ifstream in(log_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The commands of one identity that contain `fragment`.
  static std::vector<std::string> Matching(const FakeExecutor& e, const std::string& fragment) {
    std::vector<std::string> out;
    for (const auto& c : e.Commands()) {
      if (base::Contains(c, fragment)) out.push_back(c);
    }
    return out;
  }

  // How often `fragment` occurs in `text`.
  static int Count(const std::string& text, const std::string& fragment) {
    int n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + fragment.size())) {
      ++n;
    }
    return n;
  }

  int sleeps_ = 0;
  std::shared_ptr<config::Config> cfg_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> users_, sudos_;
};

}  // namespace zuvak::scale::testing
