// meta prune: what the hosts still hold (scripted hosts), and the removals that look at no host.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cluster/clusterinfo.h"
#include "ops/meta.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::meta {
namespace {

namespace fs = std::filesystem;
using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using zuvak::testing::ScopedPrompter;
using zuvak::testing::ScriptedPrompter;

constexpr char kTopology[] =
    "global:\n  cluster_name: old\n  user: omm\n  base_dir: /opt/old\n"
    "db_servers:\n  - host: 192.0.2.31\n    role: primary\n  - host: 192.0.2.32\n"
    "    role: standby\n  - host: 192.0.2.33\n    role: cascade_standby\n"
    "    upstream_host: 192.0.2.32\n";

class PruneTest : public clusterinfo::testing::ClusterTest {
 protected:
  // The model with scripted hosts: `status` per host is gs_ctl's status code ("" fails the
  // query), `user` the answer of the user check, `dirs` the directories present.
  std::string Remains(const std::map<std::string, std::string>& status,
                      const std::map<std::string, std::string>& user,
                      const std::map<std::string, std::vector<std::string>>& dirs) {
    cfg_ = config::testing::Load(kTopology);
    auto model = clusterinfo::NewClusterInfo(ctx_, &cfg_, {clusterinfo::WithSaveConfig(false)});
    clusterinfo::testing::BindFakeExecutors(*model, execs_, [&](auto& ln, FakeExecutor& e) {
      const auto code = status.find(ln.Host);
      if (code != status.end() && !code->second.empty())
        e.On("status >/dev/null", Out(code->second));
      if (code != status.end() && code->second.empty()) {
        e.On("status >/dev/null", Out("gs_ctl: not found\n127"));
      }
      if (code != status.end() && code->second == "0") {
        e.On(" query", Out(" local_role : Primary\n db_state : Normal\n"));
      }
      if (const auto u = user.find(ln.Host); u != user.end()) e.On("if id 'omm'", Out(u->second));
      if (const auto d = dirs.find(ln.Host); d != dirs.end()) {
        for (const auto& dir : d->second) e.On("if [ -d '" + dir + "' ]", Out("1"));
      }
    });
    return FindRemains(ctx_, *model);
  }

  config::Config cfg_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

TEST_F(PruneTest, WhatIsLeftBehind) {
  // The first instance runs: reported alone, whatever the others left.
  EXPECT_EQ(Remains({{"192.0.2.31", "0"}, {"192.0.2.32", "3"}}, {{"192.0.2.32", "0"}},
                    {{"192.0.2.33", {"/opt/old/data"}}}),
            "Datanode 192.0.2.31:26000 is still running");
  EXPECT_TRUE(execs_["192.0.2.32"]->Commands().empty());

  // A user left on the standby ends the walk.
  EXPECT_EQ(Remains({{"192.0.2.31", "3"}, {"192.0.2.32", "3"}, {"192.0.2.33", "3"}},
                    {{"192.0.2.31", "3"}, {"192.0.2.32", "0"}, {"192.0.2.33", "3"}},
                    {{"192.0.2.31", {"/opt/old/app"}}}),
            "User \"omm\" on 192.0.2.32 is still exist");
  EXPECT_TRUE(execs_["192.0.2.33"]->Commands().empty());

  // Directories: the last instance that has some counts; the order is app, log, data, tool, tmp.
  EXPECT_EQ(Remains({{"192.0.2.31", "3"}, {"192.0.2.32", "3"}, {"192.0.2.33", "3"}},
                    {{"192.0.2.31", "3"}, {"192.0.2.32", "3"}, {"192.0.2.33", "3"}},
                    {{"192.0.2.31", {"/opt/old/app"}},
                     {"192.0.2.32", {"/opt/old/tmp", "/opt/old/app", "/opt/old/data"}}}),
            "These dirs [\"/opt/old/app\" \"/opt/old/data\" \"/opt/old/tmp\"] are still exist");

  // An instance whose state cannot be read is skipped while its user is there...
  EXPECT_EQ(Remains({{"192.0.2.31", ""}, {"192.0.2.32", "3"}, {"192.0.2.33", "3"}},
                    {{"192.0.2.31", "0"}, {"192.0.2.32", "3"}, {"192.0.2.33", "3"}},
                    {{"192.0.2.31", {"/opt/old/app"}}}),
            "");
  for (const auto& cmd : execs_["192.0.2.31"]->Commands()) {
    EXPECT_EQ(cmd.find("if [ -d"), std::string::npos) << cmd;
  }
  // ...and looked at once the user is gone, which is why its state could not be read.
  EXPECT_EQ(Remains({{"192.0.2.31", ""}, {"192.0.2.32", "3"}, {"192.0.2.33", "3"}},
                    {{"192.0.2.31", "3"}, {"192.0.2.32", "3"}, {"192.0.2.33", "3"}},
                    {{"192.0.2.31", {"/opt/old/log"}}}),
            "These dirs [\"/opt/old/log\"] are still exist");
}

TEST_F(PruneTest, RemovalsThatLookAtNoMachine) {
  auto store = [&](const std::string& yaml) {
    config::Config cfg = config::ConfigFromYaml(yaml);
    fs::create_directories(metadata::ClusterPath(cfg.Global->ClusterName));
    metadata::SaveConfig(&cfg);
  };
  std::ostringstream out;
  EXPECT_EQ(ErrorOf([&] {
              Prune(ctx_, {"none", false, true}, out);
            }),
            "[ZUVAK-50209] not found cluster 'none'");

  // --force --assumeyes: no question and no host (these addresses lead nowhere).
  store(kTopology);
  Prune(ctx_, {"old", true, true}, out);
  EXPECT_FALSE(metadata::Exist("old"));
  EXPECT_EQ(out.str(), "Prune old successfully\n");

  // A model that cannot be built: removed without checks once the operator agrees.
  store(
      "global:\n  cluster_name: broken\ndb_servers:\n  - host: 192.0.2.31\n"
      "  - host: 192.0.2.31\n");
  auto script = std::make_shared<ScriptedPrompter>();
  script->Confirm(false, "Are you sure you want to continue").Confirm(true);
  ScopedPrompter scoped(script);
  out.str("");
  EXPECT_EQ(ErrorOf([&] {
              Prune(ctx_, {"broken", false, false}, out);
            }),
            "[ZUVAK-4038] abort operation by user");
  EXPECT_TRUE(metadata::Exist("broken"));
  Prune(ctx_, {"broken", false, false}, out);
  EXPECT_FALSE(metadata::Exist("broken"));
  EXPECT_EQ(out.str(),
            "WARNING! This will remove all metadata of cluster \"broken\"\n"
            "WARNING! This will remove all metadata of cluster \"broken\"\n"
            "Prune broken successfully\n");
  EXPECT_NE(Logged().find("different db instances should install to different users"),
            std::string::npos);
}

}  // namespace
}  // namespace zuvak::meta
