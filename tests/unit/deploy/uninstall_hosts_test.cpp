// Uninstall on a test host keeping data and user: the installation, the environment file and its
// hooks, the monitor's cron line and this cluster's key line go; the data, the user, its other
// crontab line and another cluster's key stay. A removal that fails or is interrupted fails the
// run and keeps the metadata, and the run then goes through again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "base/format.h"
#include "cluster/clusterinfo.h"
#include "core/util.h"
#include "deploy/uninstall.h"
#include "remote/executor/ssh.h"
#include "sshd.h"
#include "support/host_user.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::uninstall {
namespace {

class UninstallHostsTest : public clusterinfo::testing::ClusterTest,
                           protected zuvak::testing::HostLogins {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    addr_ = hosts_->HostAddr(2);
    executor::ResetConnectionCacheForTest();
    const std::string tag = util::RandomString(6, 2);
    user_ = "ztun" + tag;
    cluster_ = "zu" + tag;
    home_ = "/home/" + user_;
    base_ = "/opt/ztun" + tag;
    // What an installation leaves: directories, profile and its hook, the monitor's cron line
    // beside one of the user's own, and management keys of this cluster and of "<name>2".
    Root()->ExecCommand(
        ctx_,
        base::Sprintf(
            "useradd -m -s /bin/bash %[1]s && mkdir -p %[2]s/.ssh && cp /root/.ssh/authorized_keys "
            "%[2]s/.ssh/ && echo 'ssh-rsa AAAA zuvak_management_%[4]s' >> "
            "%[2]s/.ssh/authorized_keys && echo 'ssh-rsa BBBB zuvak_management_%[4]s2' >> "
            "%[2]s/.ssh/authorized_keys && chmod 700 %[2]s/.ssh && echo 'export A=1' > "
            "%[2]s/.zuvak_vyxdb_env && echo '. ~/.zuvak_vyxdb_env # zuvak added' >> %[2]s/.bashrc "
            "&& mkdir -p %[3]s/app/bin %[3]s/tool %[3]s/tmp %[3]s/data %[3]s/log %[3]s/cm && "
            "chown -R %[1]s: %[2]s %[3]s && printf '%%s\\n' '17 3 * * * /bin/true own-line' "
            "'*/1 * * * * om_monitor -L /x' | crontab -u %[1]s -",
            user_, home_, base_, cluster_));
  }
  void TearDown() override {
    if (hosts_ != nullptr && !user_.empty()) {
      RemoveUser(user_, "rm -rf " + base_);
    }
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  std::string OnHost(const std::string& cmd) { return Root()->ExecCommand(ctx_, cmd).Stdout; }

  // Uninstalls the stored cluster keeping data and user, with `lg` as the node's logger when
  // given; the model is built anew for each run, as each command does.
  void Uninstall(const base::Context& ctx, std::shared_ptr<logger::Logger> lg = nullptr) {
    std::shared_ptr<clusterinfo::ClusterInfo> model = clusterinfo::NewClusterInfo(
        ctx_, cfg_.get(),
        {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
    auto ln = model->GetLN(addr_, user_);
    ASSERT_NE(ln, nullptr);
    ln->ExecMixin->DBUserExec = executor::NewSSH(Login(user_));
    ln->ExecMixin->SudoExec = executor::NewSSH(Login((*hosts_)["ZT_SUDO_NOPASS_USER"]));
    ln->BindExecToInstance();
    if (lg) ln->SetLogger(std::move(lg));

    auto opt = std::make_shared<Option>();
    opt->ClusterName = cluster_;
    opt->Cfg = cfg_;
    opt->SkipConfirm = true;
    opt->RemoveDataFlag = "n";
    opt->RemoveUserFlag = "n";
    Uninstaller(opt, model).Uninstall(ctx);
  }
  void StoreCluster() {
    cfg_ = std::make_shared<config::Config>(config::testing::Load(base::Sprintf(
        R"(
global:
  cluster_name: %s
  user: %s
  db_port: 27800
  base_dir: %s
  enable_cm: true
  ssh_option:
    user: %s
    key_file: %s
db_servers:
  - host: %s
)",
        cluster_, user_, base_, (*hosts_)["ZT_SUDO_NOPASS_USER"], (*hosts_)["ZT_KEY"], addr_)));
    std::filesystem::create_directories(metadata::ClusterPath(cluster_));
    metadata::SaveConfig(cfg_.get());
  }

  std::string user_, cluster_, home_, base_;
  std::shared_ptr<config::Config> cfg_;
};

// Cancels a context when a line containing `at` is logged: the chain logs each task before it
// runs it.
class CancelAt : public logger::Logger {
 public:
  CancelAt(std::string at, base::CancelFunc cancel) : at_(std::move(at)), cancel_(cancel) {}
  void Log(logger::Level, std::string_view msg) override {
    if (msg.find(at_) != std::string_view::npos) cancel_();
  }

 private:
  std::string at_;
  base::CancelFunc cancel_;
};

TEST_F(UninstallHostsTest, KeepingDataAndUserRemovesOnlyTheInstallation) {
  StoreCluster();
  Uninstall(ctx_);

  EXPECT_EQ(OnHost(base::Sprintf("id -un %s", user_)), user_);
  EXPECT_EQ(OnHost(base::Sprintf("ls -A %s", base_)), "data\nlog");
  EXPECT_EQ(OnHost(base::Sprintf("ls -A %[1]s/.zuvak_vyxdb_env 2>&1 >/dev/null | wc -l; grep -c "
                                 "'zuvak added' %[1]s/.bashrc || true",
                                 home_)),
            "1\n0");
  const std::string keys =
      OnHost(base::Sprintf("grep zuvak_management_ %s/.ssh/authorized_keys", home_));
  EXPECT_EQ(keys, "ssh-rsa BBBB zuvak_management_" + cluster_ + "2");
  EXPECT_EQ(OnHost(base::Sprintf("crontab -l -u %s", user_)), "17 3 * * * /bin/true own-line");
  EXPECT_FALSE(metadata::Exist(cluster_));
}

TEST_F(UninstallHostsTest, FailedOrInterruptedRemovalKeepsTheMetadataForAnotherRun) {
  StoreCluster();
  // A directory of root's inside the installation: the database user cannot empty it.
  OnHost(base::Sprintf("mkdir %[1]s/app/locked && touch %[1]s/app/locked/f", base_));
  try {
    Uninstall(ctx_);
    ADD_FAILURE() << "a failed removal passed";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("[" + addr_ + "]: "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("remove files: " + base_ + "/app"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(metadata::Exist(cluster_));
  OnHost("rm -rf " + base_ + "/app/locked");

  // Interrupted as the files are about to go: they stay.
  const std::string before = OnHost(base::Sprintf("ls -A %s", base_));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  try {
    Uninstall(ctx, std::make_shared<CancelAt>("remove files: ", cancel));
    ADD_FAILURE() << "an interrupted removal passed";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("context canceled"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(metadata::Exist(cluster_));
  EXPECT_EQ(OnHost(base::Sprintf("ls -A %s", base_)), before);

  Uninstall(ctx_);
  EXPECT_EQ(OnHost(base::Sprintf("ls -A %s", base_)), "data\nlog");
  EXPECT_FALSE(metadata::Exist(cluster_));
}

}  // namespace
}  // namespace zuvak::uninstall
