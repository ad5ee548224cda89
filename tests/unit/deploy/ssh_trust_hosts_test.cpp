// SSH trust between database users on the test hosts (host3 through the jump host host1): after
// the trust is built each user logs in to every peer by address and by host name without a
// password, /etc/hosts carries the marked lines once, and a host whose keys change is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "deploy/installer.h"
#include "remote/executor/ssh.h"
#include "support/standin_cluster.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using zuvak::testing::StandinCluster;
using zuvak::testing::TestHosts;
using zuvak::testing::Undo;

constexpr const char* kUser = "zttrust";

class SSHTrustHostsTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
  }
  void TearDown() override {
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  // One database user on each host; the fleet's password-less sudo user logs in.
  Installer& Make() {
    const std::string key = (*hosts_)["ZT_KEY"];
    const std::string yaml = base::Sprintf(
        "global:\n  cluster_name: zttrust\n  user: %[1]s\n  group: %[1]s\n"
        "  base_dir: /home/%[1]s/vyx\n  db_port: 27800\n"
        "  ssh_option:\n    user: %[2]s\n    key_file: %[3]s\n    conn_timeout: 20s\n"
        "db_servers:\n"
        "  - host: %[4]s\n    role: primary\n    ssh_option:\n      user: %[2]s\n"
        "      key_file: %[3]s\n      conn_timeout: 20s\n      proxy:\n        host: %[5]s\n"
        "        user: root\n        key_file: %[3]s\n        conn_timeout: 20s\n"
        "  - host: %[6]s\n    role: standby\n"
        "  - host: %[7]s\n    role: standby\n",
        kUser, (*hosts_)["ZT_SUDO_NOPASS_USER"], key, hosts_->HostAddr(3),
        (*hosts_)["ZT_HOST3_JUMP"], hosts_->HostAddr(1), hosts_->HostAddr(2));
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    std::shared_ptr<clusterinfo::ClusterInfo> model = clusterinfo::NewClusterInfo(
        ctx_, cfg_.get(),
        {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
    in_ = std::make_unique<Installer>(cfg_.get(), std::make_shared<Option>(), model);
    return *in_;
  }
  static std::string Exec(int i, const std::string& cmd) {
    return std::string(base::TrimSpace(StandinCluster::Exec("host" + std::to_string(i), cmd)));
  }
  // "target:ok" or "target:refused" for each target in sorted order, as the database user of
  // host i logs in without any prompt; the logins run at once.
  static std::string Logins(int i, const std::vector<std::string>& targets) {
    std::string script;
    for (const auto& t : targets) {
      script += base::Sprintf(
          "(if ssh -o BatchMode=yes -o ConnectTimeout=10 %[1]s true </dev/null >/dev/null 2>&1; "
          "then echo %[1]s:ok; else echo %[1]s:refused; fi) & ",
          t);
    }
    return Exec(
        i, "su - " + std::string(kUser) + " -c " + util::ShellQuote(script + "wait") + " | sort");
  }
  static std::string Expect(std::vector<std::string> targets, const std::string& state) {
    std::sort(targets.begin(), targets.end());
    for (auto& t : targets) t += ":" + state;
    return base::Join(targets, "\n");
  }

  const TestHosts* hosts_ = nullptr;
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<Installer> in_;
};

TEST_F(SSHTrustHostsTest, UsersReachEveryPeerUntilAHostIsRekeyed) {
  std::map<int, std::string> etc_hosts;
  for (const int i : {1, 2, 3}) {
    etc_hosts[i] = Exec(i, "base64 -w0 /etc/hosts");
    Exec(i, std::string("id -u ") + kUser + " >/dev/null 2>&1 || useradd -m -s /bin/bash " + kUser);
  }
  Undo undo([&] {
    for (const int i : {1, 2, 3}) {
      Exec(i, std::string("userdel -r ") + kUser + " 2>/dev/null; echo " + etc_hosts[i] +
                  " | base64 -d > /etc/hosts");
    }
  });

  const std::vector<std::string> addrs = {hosts_->HostAddr(1), hosts_->HostAddr(2),
                                          hosts_->HostAddr(3)};
  const std::vector<std::string> names = {"host1", "host2", "host3"};
  std::vector<std::string> all = addrs;
  all.insert(all.end(), names.begin(), names.end());

  Installer& in = Make();
  // Twice: the second run replaces the key pairs, host keys and /etc/hosts lines of the first.
  for (int run = 0; run < 2; ++run) {
    in.ssh_trust_ok = false;
    in.BuildSSHTrust(ctx_);
    EXPECT_TRUE(in.ssh_trust_ok);
  }
  EXPECT_EQ(in.checkSSHTrust(ctx_), std::make_pair(true, true));
  for (const int i : {1, 2, 3}) {
    EXPECT_EQ(Logins(i, all), Expect(all, "ok")) << "host" << i;
    std::string marked;
    for (int j = 0; j < 3; ++j) {
      marked += (j > 0 ? "\n" : "") + addrs[j] + "  " + names[j] + "  # zuvak added";
    }
    EXPECT_EQ(Exec(i, std::string("stat -c %a ~") + kUser + "/.ssh/known_hosts ~" + kUser +
                          "/.ssh/authorized_keys; grep 'zuvak added' /etc/hosts"),
              "600\n600\n" + marked)
        << "host" << i;
  }

  // Users that were not created by the run and already trust each other: no file changes.
  const auto snapshot = [](int i) {
    return Exec(i, std::string("md5sum ~") + kUser + "/.ssh/* /etc/hosts");
  };
  std::map<int, std::string> before;
  for (const int i : {1, 2, 3}) before[i] = snapshot(i);
  in.Opt->SkipCreateUser = true;
  in.ssh_trust_ok = false;
  in.BuildSSHTrust(ctx_);
  EXPECT_TRUE(in.ssh_trust_ok);
  for (const int i : {1, 2, 3}) EXPECT_EQ(snapshot(i), before[i]) << "host" << i;

  // With new host keys on host2 nobody logs in there any more, by address or by name.
  ASSERT_EQ(TestHosts::Harness("rekey host2"), 0);
  for (const int i : {1, 3}) {
    EXPECT_EQ(Logins(i, {addrs[1], "host2"}), Expect({addrs[1], "host2"}, "refused"))
        << "host" << i;
    EXPECT_EQ(Logins(i, {addrs[0], addrs[2]}), Expect({addrs[0], addrs[2]}, "ok")) << "host" << i;
  }
  EXPECT_EQ(in.checkSSHTrust(ctx_), std::make_pair(false, false));
}

}  // namespace
}  // namespace zuvak::install
