// The recommended parameters from a test host's real memory reading.
#include <gtest/gtest.h>

#include "cluster/instance.h"
#include "core/dbversion.h"
#include "deploy/gen_config.h"
#include "remote/executor/ssh.h"
#include "remote/platform/embedded.h"
#include "sshd.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

// Compares GetOptimizeGuc on a real host with values worked out here from the same host's
// /proc/meminfo. The embedded files are loaded first because the recommended profiles come from
// them, and cached connections are dropped around each test.
class GenConfigHostsTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    executor::ResetConnectionCacheForTest();
    platform::LoadEmbededFiles("");
  }
  void TearDown() override {
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }
  const zuvak::testing::TestHosts* hosts_ = nullptr;
};

TEST_F(GenConfigHostsTest, TiersFromTheHostsMemory) {
  const std::string addr = hosts_->HostAddr(2);
  auto login = std::make_shared<config::SSHOption>();
  login->Host = addr;
  login->User = (*hosts_)["ZT_NOSUDO_USER"];
  login->KeyFile = (*hosts_)["ZT_KEY"];
  login->ConnTimeout = std::chrono::seconds(20);
  auto exec = executor::NewExecutor(*login);
  auto inst = std::make_shared<clusterinfo::Instance>();
  inst->DBServer = std::make_shared<config::DBServer>();
  inst->DBServer->Host = addr;
  // Wraps the real SSH executor, so the memory query truly runs on the host.
  inst->ExecMixin = clusterinfo::testing::FakeMixin(exec);

  // The expected tier from the host's own file, read apart from the code under test.
  const std::string meminfo = exec->ExecCommand(ctx_, "cat /proc/meminfo").Stdout;
  const auto at = meminfo.find("MemTotal:");
  ASSERT_NE(at, std::string::npos);
  // Skips the nine characters of "MemTotal:"; stoll passes the blanks and stops before the unit.
  // The kB value is cut down to whole GB.
  const int64_t g = std::stoll(meminfo.substr(at + 9)) / 1024 / 1024;

  dbversion::VersionCfg v;
  v.Vendor = "VyxDB";
  v.Version = "5.0.2";
  const GucMap got = GetOptimizeGuc(ctx_, *inst, v);
  if (g <= 4) {
    EXPECT_TRUE(got.empty());
    return;
  }
  // Integer division rounds down: 16 GB gives 16 * 2 / 10 = 3GB and 65 GB gives 65 * 3 / 10 =
  // 19GB.
  const int64_t tenths = g >= 65 ? 3 : 2;
  const std::string connections = g >= 65 ? "3000" : g >= 9 ? "1000" : "500";
  EXPECT_EQ(got.at("shared_buffers"), std::to_string(g * tenths / 10) + "GB");
  EXPECT_EQ(got.at("max_connections"), connections);
  EXPECT_EQ(got.at("enable_opfusion"), "off");
}

}  // namespace
}  // namespace zuvak::install
