// Test support for the cluster model: the topology tests' fixed machine plus a metadata home of
// the test's own, and fake identities for instances.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/exec_mixin.h"
#include "core/consts.h"
#include "core/file.h"
#include "core/logger.h"
#include "support/fake_executor.h"
#include "topology/metadata.h"
#include "unit/topology/topology_testing.h"

namespace zuvak::clusterinfo::testing {

class ClusterTest : public config::testing::TopologyTest {
 protected:
  void SetUp() override {
    TopologyTest::SetUp();
    root_ = file::TempDir();
    setenv(consts::kEnvHome, (root_ / "home").c_str(), 1);
    unsetenv(consts::kEnvDataDir);
    metadata::InitMetadata();
  }
  void TearDown() override {
    unsetenv(consts::kEnvHome);
    metadata::ResetForTest();
    std::filesystem::remove_all(root_);
    TopologyTest::TearDown();
  }

  // The model of `cfg` as a command builds it, but neither saved nor given logins: for models
  // whose nodes then run on scripted executors.
  std::unique_ptr<ClusterInfo> OfflineModel(config::Config* cfg) {
    return NewClusterInfo(ctx_, cfg, {WithSaveConfig(false), WithSkipBuildAuth(true)});
  }

  std::filesystem::path root_;
  base::Context ctx_;
};

// A cluster test whose program log goes to a file of its own, for the checks of what was logged.
class LoggedClusterTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    log_ = (root_ / "test.log").string();
    logger::HookFileLogger(log_, "debug", "text");
  }
  void TearDown() override {
    logger::ResetForTest();
    ClusterTest::TearDown();
  }

  std::string log_;
};

inline zuvak::testing::FakeExecutor::Reply Out(std::string out) {
  return {std::move(out), "", nullptr};
}

using ScriptedByHost = std::map<std::string, std::shared_ptr<zuvak::testing::FakeExecutor>>;

// Gives every logic node of `model` fresh scripted executors, a database-user and a root one,
// kept by host; both answer "getent passwd" with `account`.
inline void BindScripted(ClusterInfo& model, const std::string& account, ScriptedByHost& users,
                         ScriptedByHost& sudos) {
  users.clear();
  sudos.clear();
  for (const auto& ln : model.LogicNodes()) {
    auto user = std::make_shared<zuvak::testing::FakeExecutor>(ln->Host, ln->User);
    auto sudo = std::make_shared<zuvak::testing::FakeExecutor>(ln->Host, "root");
    for (const auto& e : {user, sudo}) e->On("getent passwd", Out(account));
    users[ln->Host] = user;
    sudos[ln->Host] = sudo;
    ln->ExecMixin = std::make_shared<ExecMixin>("c", ln->Host, ln->User,
                                                std::make_shared<config::SSHOption>(), "");
    ln->ExecMixin->DBUserExec = user;
    ln->ExecMixin->SudoExec = sudo;
    ln->BindExecToInstance();
  }
}

// A mixin of `user` on `host` whose database-user identity is `exec`.
inline std::shared_ptr<ExecMixin> FakeMixin(std::shared_ptr<executor::Executor> user_exec,
                                            std::shared_ptr<executor::Executor> sudo_exec = nullptr,
                                            const std::string& cluster = "c1") {
  auto exec = user_exec ? user_exec : sudo_exec;
  auto m = std::make_shared<ExecMixin>(cluster, exec->Host(), "omm",
                                       std::make_shared<config::SSHOption>(), "");
  m->DBUserExec = std::move(user_exec);
  m->SudoExec = std::move(sudo_exec);
  return m;
}

// Gives every logic node of `m` the executor `make(node)` returns as its database user's.
template <typename Make>
void BindExecutors(ClusterInfo& m, Make make) {
  for (const auto& ln : m.LogicNodes()) {
    ln->ExecMixin = FakeMixin(make(*ln), nullptr, m.Global->ClusterName);
    ln->BindExecToInstance();
  }
}

// Gives every logic node of `m` a fake executor of its own, kept in `execs` by host; `setup`
// adds canned replies before the node's instance is bound.
template <typename Setup>
void BindFakeExecutors(ClusterInfo& m,
                       std::map<std::string, std::shared_ptr<zuvak::testing::FakeExecutor>>& execs,
                       Setup setup) {
  BindExecutors(m, [&](LogicNode& ln) {
    auto exec = std::make_shared<zuvak::testing::FakeExecutor>(ln.Host, ln.User);
    setup(ln, *exec);
    execs[ln.Host] = exec;
    return exec;
  });
}

inline void BindFakeExecutors(
    ClusterInfo& m, std::map<std::string, std::shared_ptr<zuvak::testing::FakeExecutor>>& execs) {
  BindFakeExecutors(m, execs, [](auto&, auto&) {});
}

// Runs the command the instance sent in a local shell whose `ip` prints `listing`.
inline std::string RunWithIP(const std::string& cmd, const std::string& listing) {
  const std::filesystem::path dir = file::TempDir();
  std::ofstream(dir / "listing") << listing;
  const std::string script = "ip() { cat '" + (dir / "listing").string() + "'; }; " + cmd;
  std::ofstream(dir / "run.sh") << script;
  FILE* p = popen(("bash " + (dir / "run.sh").string()).c_str(), "r");
  std::string out;
  char buf[256];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  std::filesystem::remove_all(dir);
  return std::string(base::TrimSpace(out));
}

}  // namespace zuvak::clusterinfo::testing
