// The scale-out engine over scripted executors: the CM-count rule on the merged topology, the
// vendor rule, the confirmation table, the build of new instances from their sources, and the
// end of a run whose build or final save failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "cluster/clusterinfo.h"
#include "core/util.h"
#include "scale/scale_out_file.h"
#include "scale/scale_out_option.h"
#include "support/error_text.h"
#include "support/recording_logger.h"
#include "support/scripted_prompter.h"
#include "topology/metadata.h"
#include "unit/scale/scale_testing.h"

namespace zuvak::scaleout {
namespace {

using scale::testing::FakeExecutor;
using scale::testing::Out;
using zuvak::testing::ErrorOf;

// Three hosts with a database and a CM server each, and a fourth with a database only.
constexpr const char* kCM3 = R"(global:
  cluster_name: c
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  enable_cm: true
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.3
    role: standby
  - host: 10.0.0.4
    role: standby
cm_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
  - host: 10.0.0.3
)";

constexpr const char* kHead = R"(global:
  cluster_name: c
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
)";

class ScaleOutTest : public scale::testing::ScaleTest {
 protected:
  std::shared_ptr<OutConfig> File(const config::Config& current, const std::string& text) {
    auto out = std::make_shared<OutConfig>();
    out->Load(config::testing::WriteTemp("out.yml", text));
    config::Config copy = current.Copy();
    out->Tidy(copy);
    return out;
  }

  // An engine whose cluster is `current` and whose nodes of `final` that `current` lacks were
  // set up; every host has one scripted identity of each kind, whichever model it belongs to.
  std::unique_ptr<OutScaler> Engine(const std::string& current, const std::string& final,
                                    bool with_cm = false) {
    cur_cfg_ = std::make_shared<config::Config>(config::testing::Load(current));
    fin_cfg_ = std::make_shared<config::Config>(config::testing::Load(final));
    auto engine = std::make_unique<OutScaler>();
    engine->CurCinfo = std::shared_ptr<clusterinfo::ClusterInfo>(OfflineModel(cur_cfg_.get()));
    fin_ = std::shared_ptr<clusterinfo::ClusterInfo>(OfflineModel(fin_cfg_.get()));
    users_.clear();
    sudos_.clear();
    BindShared(*engine->CurCinfo);
    BindShared(*fin_);
    for (const auto& ln : fin_->LogicNodes()) {
      if (!engine->CurCinfo->GetLN(ln->Host, ln->User)) {
        engine->SuccessLogicNodes.push_back(ln);
        engine->WaitLogicNodes.push_back(ln);
      }
    }
    engine->Opt = std::make_shared<Option>();
    engine->Opt->AssumeYes = true;
    engine->Opt->SkipCreateUser = true;  // the trust has host tests of its own
    engine->lg = logger::Default();
    (void)with_cm;
    return engine;
  }
  void BindShared(clusterinfo::ClusterInfo& model) {
    const std::string account = "vyx:x:1000:1000::/home/vyx:/bin/bash";
    for (const auto& ln : model.LogicNodes()) {
      if (!users_.count(ln->Host)) {
        users_[ln->Host] = std::make_shared<FakeExecutor>(ln->Host, ln->User);
        sudos_[ln->Host] = std::make_shared<FakeExecutor>(ln->Host, "root");
        for (const auto& e : {users_[ln->Host], sudos_[ln->Host]}) {
          e->On("getent passwd", Out(account));
        }
      }
      ln->ExecMixin = std::make_shared<clusterinfo::ExecMixin>(
          "c", ln->Host, ln->User, std::make_shared<config::SSHOption>(), "");
      ln->ExecMixin->DBUserExec = users_[ln->Host];
      ln->ExecMixin->SudoExec = sudos_[ln->Host];
      ln->BindExecToInstance();
    }
  }
  std::string Builds(const std::string& host) const {
    return base::Join(Matching(*users_.at(host), " build "), "\n");
  }

  std::shared_ptr<config::Config> cur_cfg_, fin_cfg_;
  std::shared_ptr<clusterinfo::ClusterInfo> fin_;
};

// Four CM servers without --not-limit-cm-nodes: the new one goes without a question, and a file
// that only brought it has nothing left to add.
TEST_F(ScaleOutTest, EvenCMCountDropsTheNewServer) {
  unsetenv("ZUVAK_NOT_LIMIT_CM_NODES");
  auto prompter = std::make_shared<zuvak::testing::ScriptedPrompter>();
  zuvak::testing::ScopedPrompter scoped(prompter);
  const config::Config current = config::testing::Load(kCM3);
  struct Case {
    const char* name;
    std::string file;
    bool not_limit;
    size_t db, cm;
    const char* err;
  };
  const std::string db5 =
      "db_servers:\n  - host: 10.0.0.5\n    role: standby\ncm_servers:\n  - host: 10.0.0.5\n";
  const std::vector<Case> cases = {
      {"database and CM", db5, false, 1, 0, ""},
      {"CM only", "cm_servers:\n  - host: 10.0.0.4\n", false, 0, 0, "no server to be added"},
      {"not limited", db5, true, 1, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = File(current, c.file);
    Option opt;
    opt.NotLimitCMNodes = c.not_limit;
    EXPECT_EQ(ErrorOf([&] { MergeNewServers(current, *out, opt); }), c.err);
    if (*c.err == '\0') {
      EXPECT_EQ(out->DBServers.size(), c.db);
      EXPECT_EQ(out->CMServers.size(), c.cm);
    }
  }
  EXPECT_TRUE(prompter->asked().empty());
}

TEST_F(ScaleOutTest, OtherVendorLiftsTheCMLimit) {
  for (const std::string vendor : {"VyxDB", "Other"}) {
    auto lg = std::make_shared<zuvak::testing::RecordingLogger>();
    Option opt;
    ApplyVendorRule(opt, vendor, *lg);
    EXPECT_EQ(opt.NotLimitCMNodes, vendor != "VyxDB");
    EXPECT_EQ(base::Contains(base::Join(lg->Lines(), "\n"),
                             "vendor is Other, auto add --not-limit-cm-nodes flag"),
              vendor != "VyxDB")
        << base::Join(lg->Lines(), "\n");
  }
}

std::string Added(const std::string& text) { return "\x1b[97;42m" + text + "\x1b[0m"; }

TEST_F(ScaleOutTest, ConfirmationTableAddsTheNewRowsInColour) {
  auto engine = Engine(kHead, std::string(kHead) +
                                  "  - host: 10.0.0.2\n    role: standby\n"
                                  "  - host: 10.0.0.3\n    role: cascade_standby\n"
                                  "    upstream_host: 10.0.0.2\n");
  std::ostringstream out;
  engine->ConfirmTable(out);
  const std::string rule =
      "+--------------+----------+-------------+-------+-----------------+----------------+-------"
      "---+\n";
  EXPECT_EQ(
      out.str(),
      "Cluster Name: \"c\"\n" + rule +
          "| az(priority) |    ip    | user(group) | port  |      role       |    data dir    "
          "| upstream |\n" +
          rule +
          "| AZ1(1)       | 10.0.0.1 | vyx(vyx)    | 27000 | primary         | /data/vyx/data "
          "| -        |\n"
          "|              | " +
          Added("10.0.0.2") + " | " + Added("vyx(vyx)") + "    | " + Added("27000") + " | " +
          Added("standby") + "         | " + Added("/data/vyx/data") + " | " + Added("-") +
          "        |\n"
          "|              | " +
          Added("10.0.0.3") + " | " + Added("vyx(vyx)") + "    | " + Added("27000") + " | " +
          Added("cascade_standby") + " | " + Added("/data/vyx/data") + " | " + Added("10.0.0.2") +
          " |\n" + rule);
}

// Each new standby is built from its source: the primary in full, a standby with its connection
// text, a cascade standby from its running upstream.
TEST_F(ScaleOutTest, NewInstancesAreBuiltFromTheirSources) {
  const std::string two = std::string(kHead) + "  - host: 10.0.0.2\n    role: standby\n";
  const std::string cascade =
      two + "  - host: 10.0.0.3\n    role: cascade_standby\n    upstream_host: 10.0.0.2\n";
  const std::string gs_ctl =
      "if [ -f ~/.zuvak_vyxdb_env ]; then . ~/.zuvak_vyxdb_env; fi; '/data/vyx/app/bin/gs_ctl' -D "
      "'/data/vyx/data' build ";
  const std::string from_standby =
      "-C 'localhost=10.0.0.3 localport=27000 remotehost=10.0.0.2 remoteport=27000'";
  struct Case {
    const char* name;
    std::string current, final, from;
    bool upstream_runs;
    std::string host, line, log;
  };
  const std::vector<Case> cases = {
      {"from the primary", kHead, two, "10.0.0.1", true, "10.0.0.2", gs_ctl + "-b full -M standby ",
       "[10.0.0.2][vyx] build db as standby from 10.0.0.1 ..."},
      {"from a standby", two, two + "  - host: 10.0.0.3\n    role: standby\n", "10.0.0.2", true,
       "10.0.0.3", gs_ctl + "-b standby_full -M standby " + from_standby,
       "build db as standby from 10.0.0.2 ..."},
      {"cascade from its running upstream", two, cascade, "10.0.0.1", true, "10.0.0.3",
       gs_ctl + "-b standby_full -M cascade_standby " + from_standby,
       "build db as cascade_standby from 10.0.0.2 ..."},
      {"cascade whose upstream is stopped", two, cascade, "10.0.0.1", false, "10.0.0.3",
       gs_ctl + "-b full -M cascade_standby ", "build db as cascade_standby from 10.0.0.1 ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(log_, std::ios::trunc).close();
    auto engine = Engine(c.current, c.final);
    engine->Opt->BuildFrom = c.from;
    engine->FinalCinfo = fin_;
    for (const auto& [host, user] : users_) user->On("status >/dev/null", Out("0"));
    if (!c.upstream_runs) users_["10.0.0.2"]->On("status >/dev/null", Out("3"));
    engine->UpdateClusterConfig(ctx_);
    EXPECT_FALSE(engine->err) << base::ErrorText(engine->err);
    EXPECT_EQ(Builds(c.host), c.line);
    // Nothing else is built.
    for (const auto& [host, user] : users_) {
      if (host != c.host) {
        EXPECT_EQ(Builds(host), "") << host;
      }
    }
    EXPECT_TRUE(base::Contains(Log(), c.log)) << Log();
  }
}

// A build that fails leaves its warning, the other nodes are still written, and the run ends
// with the error after the topology with the node is saved; a failed save is no success either.
TEST_F(ScaleOutTest, FailedBuildOrSaveFailsTheRun) {
  const std::string two = std::string(kHead) + "  - host: 10.0.0.2\n    role: standby\n";
  struct Case {
    const char* name;
    bool build_fails, save_fails;
  };
  for (const auto& c : std::vector<Case>{
           {"success", false, false}, {"build fails", true, false}, {"save fails", false, true}}) {
    SCOPED_TRACE(c.name);
    std::ofstream(log_, std::ios::trunc).close();
    const std::filesystem::path dir = metadata::ClusterPath("c");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir.parent_path());
    if (c.save_fails) {
      std::ofstream(dir.string()) << "not a directory";
    } else {
      std::filesystem::create_directories(dir);
    }
    auto engine = Engine(kHead, two);
    engine->Opt->BuildFrom = "10.0.0.1";
    if (c.build_fails)
      users_["10.0.0.2"]->On(" build ",
                             {"", "no source", std::make_exception_ptr(base::ExitError(1))});
    const std::string err = ErrorOf([&] { engine->Conclude(ctx_); });
    const std::string log = Log();
    EXPECT_EQ(err.empty(), !c.build_fails && !c.save_fails) << err;
    EXPECT_EQ(base::Contains(log, "scale out success"), err.empty()) << log;
    EXPECT_EQ(base::Contains(log, "failed to build 10.0.0.2: "), c.build_fails) << log;
    EXPECT_EQ(base::Contains(log, "level=error msg=save config: "), c.save_fails) << log;
    // The primary learns of the new standby in every case.
    EXPECT_EQ(Matching(*users_["10.0.0.1"], "remotehost=10.0.0.2 ").size(), 1u);
    if (!c.save_fails) {
      EXPECT_EQ(metadata::GetClusterConfig("c").DBServers.size(), 2u);
    }
  }
}

// A final model that cannot be made stops the run before any node is touched, and nothing is saved.
TEST_F(ScaleOutTest, UnbuildableFinalModelChangesNothing) {
  const std::filesystem::path dir = metadata::ClusterPath("c");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto engine = Engine(kHead, std::string(kHead) + "  - host: 10.0.0.2\n    role: standby\n");
  // A node the cluster has already cannot be added to it.
  engine->SuccessLogicNodes.push_back(engine->CurCinfo->GetLN("10.0.0.1", "vyx"));
  EXPECT_EQ(ErrorOf([&] { engine->Conclude(ctx_); }),
            "extend the cluster with the new nodes: append logic node: user vyx dn instance "
            "already exist");
  for (const auto& [host, user] : users_) EXPECT_EQ(user->Commands().size(), 0u) << host;
  EXPECT_FALSE(std::filesystem::exists(dir / "topology.yml"));
  EXPECT_FALSE(base::Contains(Log(), "scale out success")) << Log();
}

}  // namespace
}  // namespace zuvak::scaleout
