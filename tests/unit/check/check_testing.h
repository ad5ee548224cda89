// Test support for the host checks: a cluster of three hosts (one with two database users) on
// fake executors, fake checkers swapped into the registry, and a working directory of the test's
// own for the fix script.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "check/oschecker/checker.h"
#include "check/oschecker/checkers.h"
#include "check/oschecker/oschecker.h"
#include "cluster/clusterinfo.h"
#include "core/file.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "remote/platform/profile.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::oschecker::testing {

using zuvak::testing::FakeExecutor;

// Primary .1 (users vyx and vyx2), standbys .2 and .3.
constexpr const char* kThreeHosts = R"(global:
  cluster_name: chk
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
    password: pw
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.3
    role: standby
  - host: 10.0.0.1
    user: vyx2
    db_port: 28000
    role: standby
)";

// A checker whose findings a test decides per host.
using Behaviour = std::function<CheckResult(const std::string& host, const base::Context& ctx,
                                            const CheckOption& opt)>;

class FakeChecker : public Checker {
 public:
  FakeChecker(std::string name, std::string host, Behaviour b)
      : name_(std::move(name)), host_(std::move(host)), b_(std::move(b)) {}
  CheckResult Check(const base::Context& ctx, const CheckOption& opt) override {
    CheckResult r = b_(host_, ctx, opt);
    r.Item = name_;
    return r;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::string host_;
  Behaviour b_;
};

class CheckTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    saved_factories_ = checkerFactories();
    old_cwd_ = std::filesystem::current_path();
    work_ = file::TempDir();
    std::filesystem::current_path(work_);
    platform::ResetDistroCacheForTest();
    platform::ResetProfilesForTest();
    platform::LoadEmbededFiles("");
  }
  void TearDown() override {
    checkerFactories() = saved_factories_;
    inDockerProbe = saved_docker_probe_;
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(work_);
    platform::ResetDistroCacheForTest();
    ClusterTest::TearDown();
  }

  // Replaces the checker `name` by a fake.
  void Fake(const std::string& name, Behaviour b) {
    checkerFactories()[name] = [name, b](std::shared_ptr<clusterinfo::Instance> inst) {
      return std::make_unique<FakeChecker>(name, inst->DBServer->Host, b);
    };
  }
  // Every checker answers "Normal"; the precheck finds nothing.
  void FakeAllNormal() {
    for (auto& [name, f] : checkerFactories()) {
      Fake(name, [](const std::string&, const base::Context&, const CheckOption&) {
        return NormalResult("");
      });
    }
  }

  // The engine over kThreeHosts (or `yaml`), each host on its own fake executor.
  std::unique_ptr<OSChecker> Engine(CmdOption opt, const char* yaml = kThreeHosts) {
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    opt.Config = cfg_.get();
    auto c = NewOSChecker(ctx_, std::move(opt));
    clusterinfo::testing::BindFakeExecutors(c->Cluster(), execs_);
    c->SetOutput(out_);
    return c;
  }

  // The primary's instance (10.0.0.1) on a fake executor prepared by `setup`, in a fresh model.
  std::shared_ptr<clusterinfo::Instance> Host(const std::function<void(FakeExecutor&)>& setup) {
    platform::ResetDistroCacheForTest();
    cfg_ = std::make_unique<config::Config>(config::testing::Load(kThreeHosts));
    models_.push_back(OfflineModel(cfg_.get()));
    clusterinfo::testing::BindFakeExecutors(
        *models_.back(), execs_, [&](clusterinfo::LogicNode&, FakeExecutor& e) { setup(e); });
    return models_.back()->DBInsts().front();
  }
  // One checker of the registry on `inst`.
  CheckResult Run(const std::string& name, std::shared_ptr<clusterinfo::Instance> inst,
                  bool precheck = false) {
    return checkerFactories().at(name)(std::move(inst))->Check(ctx_, {cfg_.get(), precheck});
  }

  std::string FixScriptText() const {
    for (const auto& e : std::filesystem::directory_iterator(work_)) {
      if (e.path().filename().string().starts_with("root_fix_os.")) {
        return file::ReadContent(e.path().string());
      }
    }
    return "";
  }

  std::map<std::string, factory> saved_factories_;
  bool (*saved_docker_probe_)() = inDockerProbe;
  std::filesystem::path old_cwd_;
  std::filesystem::path work_;
  std::unique_ptr<config::Config> cfg_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
  std::vector<std::unique_ptr<clusterinfo::ClusterInfo>> models_;
  std::ostringstream out_;
};

inline zuvak::testing::FakeExecutor::Reply Fails(int status = 1, std::string out = "") {
  return {std::move(out), "", std::make_exception_ptr(base::ExitError(status))};
}

// Canned answers of the platform probes.
inline void Distro(FakeExecutor& e, const std::string& id, const std::string& version,
                   const std::string& arch = "x86_64", const std::string& pkg = "dpkg",
                   const std::string& id_like = "") {
  std::string release = "ID=" + id + "\nVERSION_ID=\"" + version + "\"\n";
  if (!id_like.empty()) release += "ID_LIKE=\"" + id_like + "\"\n";
  e.On("cat /etc/os-release", {release, "", nullptr});
  e.On("getconf LONG_BIT", {"64", "", nullptr});
  e.On("uname -m", {arch, "", nullptr});
  e.On("command -v $item", {pkg, "", nullptr});
}

inline CmdOption Items(std::vector<CheckItemNumber> items) {
  CmdOption o;
  o.ItemNumbers = std::move(items);
  return o;
}

inline CheckResult One(MsgLevel level, std::string msg, std::string fix = "") {
  return CheckResult{"", {{level, std::move(msg), std::move(fix)}}};
}

// A finding as its level, text and fix.
using Finding = std::tuple<int, std::string, std::string>;
using Findings = std::vector<Finding>;

inline Findings All(const CheckResult& r) {
  Findings out;
  for (const auto& m : r.Messages) out.emplace_back(m.MsgLevel, m.Msg, m.FixCmd);
  return out;
}
// The findings above level 1.
inline Findings Problems(const CheckResult& r) {
  Findings out;
  for (const auto& m : r.Messages) {
    if (m.MsgLevel > consts::kMsgLevelOK) out.emplace_back(m.MsgLevel, m.Msg, m.FixCmd);
  }
  return out;
}

}  // namespace zuvak::oschecker::testing
