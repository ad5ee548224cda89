// The cluster manager on the running stand-in cluster (primary on host3 behind the jump host,
// standby on host1, cascade standby on host2): stop and start in role order, a stop refused by
// the HA daemon, a second recorded primary started as standby, a switchover there and back whose
// save fails on the way back; certificate files and the inspect description. Each test leaves the
// cluster running Normal in its layout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/instance_ops.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/util.h"
#include "ops/certs.h"
#include "ops/inspect.h"
#include "ops/manager.h"
#include "ops/switchover.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "support/standin_cluster.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::cluster {
namespace {

using zuvak::testing::ErrorOf;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

class ManagerHosts : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
    log_ = (root_ / "test.log").string();
    logger::HookFileLogger(log_, "info", "text");
  }
  void TearDown() override {
    logger::ResetForTest();
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  // A fresh manager of the cluster, as a command builds one.
  Manager& Make() {
    executor::ResetConnectionCacheForTest();
    cfgs_.push_back(
        std::make_unique<config::Config>(config::testing::Load(cluster_.Topology("live", false))));
    metadata::ClusterTmpPath("live");
    managers_.push_back(NewManager(ctx_, cfgs_.back().get()));
    managers_.back()->SetOut(&out_);
    return *managers_.back();
  }
  // Starts whatever is stopped, on a manager of its own.
  void StartAll() {
    StartOption opt;
    Make().Start(ctx_, opt);
  }
  std::string Addr(const std::string& role) { return cluster_.Addr(role); }
  std::string Port() { return cluster_["ZT_CLUSTER_PORT"]; }
  std::string Status(Manager& m, const std::string& role) {
    return m.Cinfo->GetInstanceByIP(Addr(role))->Status(ctx_);
  }
  // The logged lines containing `fragment` since the last call, in order, from the fragment on.
  std::vector<std::string> Logged(const std::string& fragment) {
    std::vector<std::string> got;
    std::ifstream in(log_);
    std::string line;
    for (size_t n = 0; std::getline(in, line); ++n) {
      if (n < seen_) continue;
      const auto at = line.find(fragment);
      if (at == std::string::npos) continue;
      auto end = line.find('"', at);
      got.push_back(line.substr(at, end == std::string::npos ? end : end - at));
    }
    return got;
  }
  void Forget() {
    std::ifstream in(log_);
    std::string line;
    seen_ = 0;
    while (std::getline(in, line)) ++seen_;
  }
  std::string Line(const std::string& what, const std::string& role) {
    return what + " db [" + Addr(role) + ":" + Port() + "]";
  }

  StandinCluster cluster_;
  std::string log_;
  size_t seen_ = 0;
  std::ostringstream out_;
  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::vector<std::unique_ptr<Manager>> managers_;
};

TEST_F(ManagerHosts, StopAndStartFollowTheRoleOrder) {
  Undo undo([&] { StartAll(); });
  auto& m = Make();
  StopOption stop;
  m.Stop(ctx_, stop);
  std::vector<std::string> want;
  for (const char* role : {"cascade", "standby", "primary"}) {
    want.push_back(Line("stop", role) + " ...");
    want.push_back(Line("stop", role) + " successfully");
  }
  EXPECT_EQ(Logged("stop db ["), want);
  for (const char* role : {"primary", "standby", "cascade"}) EXPECT_EQ(Status(m, role), "stopped");
  Forget();
  m.Stop(ctx_, stop);
  EXPECT_EQ(Logged("is already stopped, skip").size(), 3u);
  EXPECT_TRUE(Logged("stop db [").empty());

  StartOption start;
  m.Start(ctx_, start);
  want.clear();
  for (const char* role : {"primary", "standby", "cascade"}) {
    want.push_back(Line("start", role) + " ...");
    want.push_back(Line("start", role) + " successfully");
  }
  EXPECT_EQ(Logged("start db ["), want);
  EXPECT_EQ(Logged("start cluster successfully").size(), 1u);

  // A Normal cluster starts nothing; the status of one host shows that instance alone.
  Forget();
  m.Start(ctx_, start);
  EXPECT_EQ(Logged("cluster current status is already Normal").size(), 1u);
  EXPECT_TRUE(Logged("start db [").empty());
  clusterinfo::StatusOption status;
  status.Host = Addr("standby");
  m.Status(ctx_, status);
  EXPECT_TRUE(base::Contains(out_.str(), Addr("standby"))) << out_.str();
  EXPECT_FALSE(base::Contains(out_.str(), Addr("primary") + " ")) << out_.str();
}

// A process of the database user whose command line holds "vyxha -c" refuses that instance's
// stop; the others still stop.
TEST_F(ManagerHosts, TheHADaemonRefusesItsInstanceOnly) {
  const std::string user = cluster_["ZT_CLUSTER_USER"];
  StandinCluster::Exec(cluster_.HostName("standby"),
                       "su " + user +
                           " -c \"setsid bash -c 'exec -a \\\"vyxha -c node.conf\\\" "
                           "sleep 600' >/dev/null 2>&1 < /dev/null &\"");
  Undo undo([&] {
    StandinCluster::Exec(cluster_.HostName("standby"),
                         "pkill -u " + user + " -f '^vyxha -c'; true");
    StopOption one;
    one.Host = Addr("standby");
    Make().Stop(ctx_, one);
    StartAll();
  });
  auto& m = Make();
  StopOption stop;
  EXPECT_EQ(ErrorOf([&] { m.Stop(ctx_, stop); }),
            "Failed to stop these instances: [" + Addr("standby") + "]");
  EXPECT_EQ(Status(m, "standby"), "running");
  EXPECT_EQ(Status(m, "primary"), "stopped");
  EXPECT_EQ(Status(m, "cascade"), "stopped");
}

// Two recorded primaries while one runs Normal: the other starts as standby, no question asked.
TEST_F(ManagerHosts, ASecondRecordedPrimaryStartsAsStandby) {
  Undo undo([&] { StartAll(); });
  auto& m = Make();
  StopOption stop;
  stop.Host = Addr("standby");
  m.Stop(ctx_, stop);
  auto standby = m.Cinfo->GetInstanceByIP(Addr("standby"));
  standby->DBServer->Role = "primary";
  StartOption start;
  m.Start(ctx_, start);
  EXPECT_EQ(standby->DBServer->Role, "standby");
  const auto st = standby->DBState(ctx_);
  EXPECT_EQ(st.Role, "standby");
  EXPECT_EQ(st.State, "Normal");
}

// The standby takes over while the primary runs; the hosts and the stored topology show the new
// roles; switching back restores the layout.
TEST_F(ManagerHosts, SwitchoverThereAndBack) {
  auto roles_on_hosts = [&](Manager& m) {
    std::map<std::string, std::string> got;
    for (const char* role : {"primary", "standby"}) {
      got[role] = m.Cinfo->GetInstanceByIP(Addr(role))->DBState(ctx_).Role;
    }
    return got;
  };
  auto switch_to = [&](const std::string& role) {
    auto& m = Make();
    Switchover(m.Cinfo.get()).DoSwitch(ctx_, m.Cinfo->GetInstanceByIP(Addr(role)), "fast");
    return &m;
  };
  bool switched = false;
  Undo undo([&] {
    if (switched) switch_to("primary");
  });
  {
    auto& m = Make();
    EXPECT_EQ(ErrorOf([&] {
                Switchover(m.Cinfo.get())
                    .DoSwitch(ctx_, m.Cinfo->GetInstanceByIP(Addr("primary")), "fast");
              }),
              "db " + Addr("primary") + " is already primary");
    EXPECT_EQ(ErrorOf([&] {
                Switchover(m.Cinfo.get())
                    .DoSwitch(ctx_, m.Cinfo->GetInstanceByIP(Addr("cascade")), "fast");
              }),
              "can not switchover to cascade_standby: " + Addr("cascade"));
  }
  switched = true;
  Manager* m = switch_to("standby");
  EXPECT_EQ(Logged("switchover successfully").size(), 1u);
  EXPECT_EQ(roles_on_hosts(*m),
            (std::map<std::string, std::string>{{"primary", "standby"}, {"standby", "primary"}}));
  std::map<std::string, std::string> stored;
  for (const auto& srv : metadata::GetClusterConfig("live").DBServers)
    stored[srv->Host] = srv->Role;
  EXPECT_EQ(stored[Addr("standby")], "primary");
  EXPECT_EQ(stored[Addr("primary")], "standby");

  // Back, with the topology save made to fail once the tool runs: the hosts switch, and the run
  // fails, so that no script takes the stale topology for done.
  const std::string topology = metadata::ClusterPath("live", {"topology.yml"});
  auto started = [&] {
    std::ifstream in(log_);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t n = 0;
    for (auto at = text.find("start switchover"); at != std::string::npos;
         at = text.find("start switchover", at + 1)) {
      ++n;
    }
    return n;
  };
  auto& back = Make();
  const size_t before = started();
  std::atomic<bool> done = false;
  std::thread blocker([&] {
    while (!done && started() == before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::filesystem::remove(topology);
    std::filesystem::create_directories(topology + "/blocked");
  });
  Forget();
  const std::string err = ErrorOf([&] {
    Switchover(back.Cinfo.get())
        .DoSwitch(ctx_, back.Cinfo->GetInstanceByIP(Addr("primary")), "fast");
  });
  done = true;
  blocker.join();
  std::filesystem::remove_all(topology);
  switched = false;
  EXPECT_NE(err, "");
  EXPECT_EQ(Logged("switchover successfully").size(), 1u);
  EXPECT_EQ(Logged("refresh cluster state to metadata failed").size(), 1u);
  EXPECT_EQ(roles_on_hosts(back),
            (std::map<std::string, std::string>{{"primary", "primary"}, {"standby", "standby"}}));
}

// Two generations give two private directories beside each other and leave nothing on the
// primary's host; inspect describes the running cluster.
TEST_F(ManagerHosts, CertFilesAndInspect) {
  const auto wd = std::filesystem::current_path();
  Undo undo([&] { std::filesystem::current_path(wd); });
  std::filesystem::current_path(root_);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  const std::string sslcert = cluster_["ZT_CLUSTER_HOME"] + "/app/share/sslcert";
  const std::string before = StandinCluster::Exec(cluster_.HostName("primary"), "ls " + sslcert);
  auto& m = Make();
  GenCertFiles(ctx_, *m.Cinfo);
  GenCertFiles(ctx_, *m.Cinfo);
  const auto dirs = file::ListDir((root_ / "cert-files").string());
  ASSERT_EQ(dirs.size(), 2u);
  for (const auto& name : dirs) {
    const auto dir = root_ / "cert-files" / name;
    EXPECT_EQ(mode(dir), 0700) << name;
    const auto files = file::ListDir(dir.string());
    EXPECT_TRUE(util::IsContainString(files, "server.key")) << name;
    for (const auto& f : files) EXPECT_EQ(mode(dir / f), 0600) << f;
    EXPECT_EQ(std::system(("cd " + dir.string() +
                           " && openssl verify -CAfile cacert.pem server.crt client.crt "
                           ">/dev/null")
                              .c_str()),
              0);
  }
  EXPECT_EQ(StandinCluster::Exec(cluster_.HostName("primary"), "ls " + sslcert), before);

  const auto j = nlohmann::ordered_json::parse(Inspect(ctx_, *cfgs_.back()).JSON());
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version_config", "distro", "db_instances",
                                            "cm_instances", "comment"}));
  EXPECT_EQ(j["version_config"]["version"], "5.0.6");
  EXPECT_EQ(j["distro"]["vendor"], "debian");
  ASSERT_EQ(j["db_instances"].size(), 3u);
  EXPECT_EQ(j["db_instances"][0]["host"], Addr("primary"));
  EXPECT_EQ(j["db_instances"][2]["role"], "cascade_standby");
  EXPECT_TRUE(j["cm_instances"].is_null());
  EXPECT_EQ(j["comment"], "");
}

}  // namespace
}  // namespace zuvak::cluster
