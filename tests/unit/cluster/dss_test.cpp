// Shared-storage settings: node lists, ini files and volume groups of the shared-storage fixture.
#include <gtest/gtest.h>

#include "cluster/clusterinfo.h"
#include "cluster_testing.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::FakeExecutor;

// Checks the text that the model derives from shared-storage settings: node lists, volume groups,
// ports and ini files. SetUp loads the fixture, builds the model and then edits storage ids and
// addresses in the same config, which the getters pick up when called. Both tests start from that
// edited state.
class DSSTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    cfg_ = config::InitFromYaml(config::testing::FixturePath("dss.yml"), false);
    model_ = NewClusterInfo(ctx_, &cfg_, {WithSaveConfig(false)});
    // The primary with the higher storage id, and a replication address on the standby.
    cfg_.GetDBServerByIP("10.0.0.1")->DssID = 1;
    cfg_.GetDBServerByIP("10.0.0.2")->DssID = 0;
    // The extra address gets an entry of its own in the node lists, under the same storage id as
    // its host.
    cfg_.GetDBServerByIP("10.0.0.2")->HAIPs = {"10.0.1.2"};
  }
  // Declared before model_ so that it is destroyed after the model that was given its address.
  config::Config cfg_;
  std::unique_ptr<ClusterInfo> model_;
};

TEST_F(DSSTest, NodeListsAndVolumeGroups) {
  ASSERT_EQ(model_->DBInsts()[0]->DBServer->Host, "10.0.0.1");
  EXPECT_EQ(model_->GetDssURL(), "0:10.0.0.2:26010,0:10.0.1.2:26010,1:10.0.0.1:26010");
  EXPECT_EQ(model_->GetDmsURL(), "0:10.0.0.2:26020,0:10.0.1.2:26010,1:10.0.0.1:26020");
  // Volume groups follow DBInsts (primary first), not storage ids.
  EXPECT_EQ(model_->GetDSSVGConf().StrList(),
            (std::vector<std::string>{"data:/dev/sdb", "p1:/dev/sde", "p0:/dev/sdf"}));
  EXPECT_EQ(model_->GetDSSVGConf().Bytes(), "data:/dev/sdb\np1:/dev/sde\np0:/dev/sdf\n");
  EXPECT_EQ(model_->GetDssPort(), 26010);
  EXPECT_EQ(model_->GetCMPortMap().size(), 2u);
  // Tidying leaves default options behind in every topology: no shared storage, no ports.
  model_->Global->EnableDSS = false;
  EXPECT_EQ(model_->GetDssPort(), 0);
  EXPECT_EQ(model_->GetDmsPort(), 0);
  model_->Global->EnableDSS = true;
  // The flag is on again but the options are gone; the port getters have to cope with the null
  // pointer and return 0.
  model_->Global->DSSOption = nullptr;
  EXPECT_EQ(model_->GetDssPort(), 0);
  EXPECT_EQ(model_->GetDmsPort(), 0);
}

TEST_F(DSSTest, IniFiles) {
  auto standby = model_->DBInsts()[1];
  // Keys are padded to the longest one in the file, here STORAGE_MODE; the longer
  // SSL_PWD_CIPHERTEXT widens the second text below.
  EXPECT_EQ(model_->GetDSSInstIni(ctx_, *standby, true).Bytes(),
            "INST_ID      = 0\n"
            "LSNR_PATH    = /opt/vyxdb/dss\n"
            "STORAGE_MODE = CLUSTER_RAID\n"
            "_SHM_KEY     = 1\n"
            "_LOG_LEVEL   = 519\n\n");

  model_->Global->DSSOption->EnableSSL = true;
  auto exec = std::make_shared<FakeExecutor>("10.0.0.2", "omm");
  // Just the part after "Cipher: " ends up in the ini file, as SSL_PWD_CIPHERTEXT.
  exec->On("dsscmd' encrypt", testing::Out("Cipher: c1pher"));
  // Must be in place before the ini file is requested, since building it runs the encrypt command
  // through this executor.
  standby->ExecMixin->DBUserExec = exec;
  EXPECT_EQ(model_->GetDSSInstIni(ctx_, *standby, false).Bytes(),
            "INST_ID            = 0\n"
            "LSNR_PATH          = /opt/vyxdb/dss\n"
            "STORAGE_MODE       = CLUSTER_RAID\n"
            "_SHM_KEY           = 1\n"
            "_LOG_LEVEL         = 519\n"
            "SSL_CA             = /opt/vyxdb/app/share/sslcert/dss/cacert.pem\n"
            "SSL_KEY            = /opt/vyxdb/app/share/sslcert/dss/server.key\n"
            "SSL_CERT           = /opt/vyxdb/app/share/sslcert/dss/server.crt\n"
            "SSL_PWD_CIPHERTEXT = c1pher\n"
            "DSS_NODES_LIST     = 0:10.0.0.2:26010,0:10.0.1.2:26010,1:10.0.0.1:26010\n"
            "DSS_CM_SO_NAME     = libclient.so\n\n");
}

}  // namespace
}  // namespace zuvak::clusterinfo
