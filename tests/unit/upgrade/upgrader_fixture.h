// The whole-cluster upgrader over scripted executors that keep one log of every node's commands:
// the fixture of the upgrader's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "upgrade/upgrader.h"
#include "upgrade_testing.h"

namespace zuvak::upgrade::testing {

using clusterinfo::testing::Out;
using zuvak::testing::FakeExecutor;
using Reply = FakeExecutor::Reply;

inline dbversion::VersionCfg Ver(const std::string& version, const std::string& number) {
  return {"VyxDB", version, number, "c0ffee", "VyxDB " + version};
}

inline Reply Fail(const std::string& text) {
  return {"", "", std::make_exception_ptr(base::Error(text))};
}

// A scripted executor that also keeps one log of every node's commands in order and counts the
// SQL files running at the same time.
class Recording : public FakeExecutor {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::string> log;  // "host: command"
    int active = 0;
    int most = 0;
  };
  Recording(std::string host, std::string user, std::shared_ptr<Shared> shared)
      : FakeExecutor(std::move(host), std::move(user)), shared_(std::move(shared)) {}

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    const bool file = base::Contains(cmd, " -t -A --set ");
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->log.push_back(Host() + ": " + cmd);
      if (file) shared_->most = std::max(shared_->most, ++shared_->active);
    }
    // Long enough for the pool to start every script it is allowed to at once.
    if (file) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto decr = [&] {
      if (!file) return;
      std::lock_guard<std::mutex> lock(shared_->mu);
      --shared_->active;
    };
    try {
      auto out = FakeExecutor::DoExecCommand(ctx, cmd, opts);
      decr();
      return out;
    } catch (...) {
      decr();
      throw;
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class UpgraderTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    UpgradeDir();
    model_ = Model();
    clusterinfo::testing::BindExecutors(*model_, [&](clusterinfo::LogicNode& ln) {
      auto e = std::make_shared<Recording>(ln.Host, ln.User, shared_);
      execs_[ln.Host] = e;
      return e;
    });
    mr_ = newMetaRecorder("trio", Option{});
    mr_->OldVerCfg = Ver("3.0.6", "92.623");
    mr_->NewVerCfg = Ver("5.0.6", "92.920");
    prompter::SetCurrent(prompter_);
  }
  void TearDown() override {
    prompter::SetCurrent(nullptr);
    UpgradeTest::TearDown();
  }

  // The upgrader with an injected clock: each sleep moves it on.
  Upgrader& U(Option opt = {}) {
    u_ = newUpgrader(opt, model_.get(), mr_.get());
    u_->monotonic = [this] { return now_; };
    u_->sleep = [this](const base::Context&, base::Duration d) {
      sleeps_.push_back(d.String());
      now_ = now_ + d;
    };
    return *u_;
  }
  FakeExecutor& Primary() { return *execs_.at("10.0.0.1"); }
  // Every server answers gs_ctl with the states of `first` (one status question each, in
  // order), then running and Normal in its role.
  void Servers(const std::vector<std::string>& first) {
    for (auto& [host, e] : execs_) {
      const std::string role = host == "10.0.0.1" ? "Primary" : "Standby";
      e->On("version.cfg", Out("VyxDB-3.0.6\n92.623\nc0ffee"));
      e->On("bin/gs_ctl' ];then echo 1", Out("1"));
      e->On("status >/dev/null", Out("0"));
      e->On(" query", Out(" HA state:\n\tlocal_role : " + role + "\n\tdb_state : Normal\n"));
      for (auto it = first.rbegin(); it != first.rend(); ++it) {
        e->Once("status >/dev/null", Out(*it == "Stopped" ? "3" : "0"));
      }
    }
  }
  // Positions in the log of the commands containing `fragment`.
  std::vector<size_t> At(const std::string& fragment) {
    std::vector<size_t> out;
    const auto log = Log();
    for (size_t i = 0; i < log.size(); ++i) {
      if (base::Contains(log[i], fragment)) out.push_back(i);
    }
    return out;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->log;
  }
  // Logged commands containing `fragment`.
  std::vector<std::string> Sent(const std::string& fragment) {
    std::vector<std::string> out;
    for (const auto& line : Log()) {
      if (base::Contains(line, fragment)) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<clusterinfo::ClusterInfo> model_;
  std::shared_ptr<Recording::Shared> shared_ = std::make_shared<Recording::Shared>();
  std::map<std::string, std::shared_ptr<Recording>> execs_;
  std::unique_ptr<MetaRecorder> mr_;
  std::unique_ptr<Upgrader> u_;
  base::Duration now_;
  std::vector<std::string> sleeps_;
  std::shared_ptr<zuvak::testing::ScriptedPrompter> prompter_ =
      std::make_shared<zuvak::testing::ScriptedPrompter>();
};

}  // namespace zuvak::upgrade::testing
