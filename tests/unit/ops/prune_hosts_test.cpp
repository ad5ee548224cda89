// meta prune beside the running stand-in cluster of the test hosts: what the hosts still hold
// (a running instance, an OS user, directories), the operator's answers, and the removals that
// log in nowhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/strings.h"
#include "cluster/auth.h"
#include "ops/meta.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "support/standin_cluster.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::meta {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::CodeOf;
using zuvak::testing::ScopedPrompter;
using zuvak::testing::ScriptedPrompter;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

class PruneHosts : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
    home_ = cluster_["ZT_CLUSTER_HOME"];
    user_ = cluster_["ZT_CLUSTER_USER"];
  }
  void TearDown() override {
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  static void Store(const std::string& yaml) {
    config::Config cfg = config::ConfigFromYaml(yaml);
    fs::create_directories(metadata::ClusterPath(cfg.Global->ClusterName));
    metadata::SaveConfig(&cfg);
  }
  // Prunes with the operator's two answers (the second only asked when something is left).
  std::string Prune(const std::string& name, std::vector<bool> answers, int64_t* code = nullptr) {
    auto script = std::make_shared<ScriptedPrompter>();
    for (const bool yes : answers) script->Confirm(yes);
    ScopedPrompter scoped(script);
    std::ostringstream out;
    const auto c = CodeOf([&] { meta::Prune(ctx_, {name, false, false}, out); });
    if (code != nullptr) *code = c;
    executor::ResetConnectionCacheForTest();
    return out.str();
  }
  std::vector<std::string> ClusterHosts() const {
    return {cluster_.HostName("primary"), cluster_.HostName("standby"),
            cluster_.HostName("cascade")};
  }
  // Logins the three hosts' sshd accepted so far.
  int Logins() const {
    int n = 0;
    for (const auto& h : ClusterHosts()) {
      n += std::stoi(StandinCluster::Exec(
          h, "journalctl -o cat --no-pager SYSLOG_IDENTIFIER=sshd | grep -c '^Accepted ' || true"));
    }
    return n;
  }
  // Each pruned model left the key it logs in with as the database user.
  Undo DropKeys() {
    return Undo([this] {
      for (const auto& h : ClusterHosts()) {
        StandinCluster::Exec(h, "sed -i '/ zuvak_management_ztprune[a-z0-9]*$/d' " + home_ +
                                    "/.ssh/authorized_keys 2>/dev/null; true");
      }
    });
  }
  // One server on the cascade standby's host, as user `user`, with the given directories.
  std::string OneServer(const std::string& name, const std::string& user,
                        const std::string& dirs) const {
    return base::Sprintf(
        "global:\n  cluster_name: %[1]s\n  user: %[2]s\n  group: %[2]s\n  db_port: 27599\n%[3]s"
        "  ssh_option:\n    user: root\n    key_file: %[4]s\n    conn_timeout: 20s\n"
        "db_servers:\n  - host: %[5]s\n    role: primary\n",
        name, user, dirs, cluster_.Hosts()["ZT_KEY"], cluster_.Addr("cascade"));
  }

  StandinCluster cluster_;
  std::string home_, user_;
};

TEST_F(PruneHosts, RunningInstanceIsReportedAlone) {
  auto undo = DropKeys();
  Store(cluster_.Topology("ztprune", false));
  const std::string warning = "WARNING! This will remove all metadata of cluster \"ztprune\"\n";
  const std::string running = "Datanode " + cluster_.Addr("primary") + ":" +
                              cluster_["ZT_CLUSTER_PORT"] + " is still running\n";

  // The primary runs: the walk stops there, and the answer no keeps the metadata.
  int64_t code = 0;
  EXPECT_EQ(Prune("ztprune", {true, false}, &code), warning + running);
  EXPECT_EQ(code, 4038);
  EXPECT_TRUE(metadata::Exist("ztprune"));

  EXPECT_EQ(Prune("ztprune", {true, true}), warning + running + "Prune ztprune successfully\n");
  EXPECT_FALSE(metadata::Exist("ztprune"));
}

TEST_F(PruneHosts, UserAndDirectoriesLeftBehind) {
  auto undo = DropKeys();
  const std::string host = cluster_.HostName("cascade");
  const std::string addr = cluster_.Addr("cascade");
  const std::string empty = home_ + "/ztprune-data";
  Undo undo_dir([&] { StandinCluster::Exec(host, "rm -rf " + empty); });
  StandinCluster::Exec(host, "mkdir -p " + empty + " && echo 15 > " + empty +
                                 "/PG_VERSION && chown -R " + user_ + ": " + empty);

  // Nothing runs on a data directory without a server, but the cluster's user is there.
  Store(
      OneServer("ztpruneuser", user_,
                base::Sprintf("  app_dir: %[1]s/app\n  data_dir: %[2]s\n  log_dir: %[1]s/ztp/log\n"
                              "  tool_dir: %[1]s/ztp/tool\n  tmp_dir: %[1]s/ztp/tmp\n",
                              home_, empty)));
  EXPECT_EQ(Prune("ztpruneuser", {true, true}),
            "WARNING! This will remove all metadata of cluster \"ztpruneuser\"\nUser \"" + user_ +
                "\" on " + addr + " is still exist\nPrune ztpruneuser successfully\n");
  EXPECT_FALSE(metadata::Exist("ztpruneuser"));

  // A user that is gone left the cluster's directories; the tool directory was never made.
  Store(
      OneServer("ztprunedirs", "ztgone",
                base::Sprintf("  app_dir: %[1]s/app\n  data_dir: %[1]s/data\n  log_dir: %[1]s/log\n"
                              "  tool_dir: %[1]s/ztp/tool\n  tmp_dir: %[1]s/tmp\n",
                              home_)));
  int64_t code = 0;
  EXPECT_EQ(Prune("ztprunedirs", {true, false}, &code),
            base::Sprintf("WARNING! This will remove all metadata of cluster \"ztprunedirs\"\n"
                          "These dirs [\"%[1]s/app\" \"%[1]s/log\" \"%[1]s/data\" \"%[1]s/tmp\"] "
                          "are still exist\n",
                          home_));
  EXPECT_EQ(code, 4038);
  EXPECT_TRUE(metadata::Exist("ztprunedirs"));
}

TEST_F(PruneHosts, RemovalsThatLogInNowhere) {
  const int before = Logins();
  // --force --assumeyes: no question, no host.
  Store(cluster_.Topology("ztpruneforce", false));
  std::ostringstream out;
  meta::Prune(ctx_, {"ztpruneforce", true, true}, out);
  EXPECT_EQ(out.str(), "Prune ztpruneforce successfully\n");
  EXPECT_FALSE(metadata::Exist("ztpruneforce"));

  // Two servers of one user on one host make no model: removed without a look at the host.
  const std::string addr = cluster_.Addr("cascade");
  Store(OneServer("ztprunebad", user_, "") + "  - host: " + addr + "\n    role: standby\n");
  EXPECT_EQ(Prune("ztprunebad", {true}),
            "WARNING! This will remove all metadata of cluster \"ztprunebad\"\n"
            "Prune ztprunebad successfully\n");
  EXPECT_FALSE(metadata::Exist("ztprunebad"));
  EXPECT_EQ(Logins(), before);

  // The count sees the logins of a prune that looks.
  auto undo = DropKeys();
  Store(OneServer("ztprunelook", "ztgone", ""));
  meta::Prune(ctx_, {"ztprunelook", false, true}, out);
  EXPECT_GT(Logins(), before);
}

}  // namespace
}  // namespace zuvak::meta
