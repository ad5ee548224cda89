// A service unit on a test host with its real systemd: uploaded, enabled, found enabled, enabled
// again, disabled with its file removed; a masked unit is refused. The database user's login is
// present, as on an installed cluster, and has no sudo.
#include <gtest/gtest.h>

#include "cluster/instance.h"
#include "cluster/systemd.h"
#include "cluster_testing.h"
#include "remote/executor/ssh.h"
#include "sshd.h"
#include "support/error_text.h"

namespace zuvak::systemd {
namespace {

using zuvak::testing::ErrorOf;

// Drives a ServiceTmpl against a live systemd over SSH. SetUp builds an instance whose mixin has
// one login without sudo and one with passwordless sudo, while a separate root executor places the
// unit, inspects the host and cleans up. Each test uploads the ztsleep_zt.service unit, calls
// Enable or Disable, and compares the outcome with what the host or the log says. Both tests use
// the same unit on the same host, so TearDown has to leave nothing of it behind.
class SystemdHostsTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    executor::ResetConnectionCacheForTest();
    addr_ = hosts_->HostAddr(2);
    inst_ = std::make_shared<clusterinfo::Instance>();
    inst_->DBServer = std::make_shared<config::DBServer>();
    inst_->DBServer->Host = addr_;
    inst_->DBServer->DBPort = 26000;
    auto mixin = std::make_shared<clusterinfo::ExecMixin>("zt", addr_, (*hosts_)["ZT_NOSUDO_USER"],
                                                          Login("ZT_SUDO_NOPASS_USER"), "");
    mixin->DBUserExec = executor::NewExecutor(*Login("ZT_NOSUDO_USER"));
    mixin->SudoExec = executor::NewExecutor(*Login("ZT_SUDO_NOPASS_USER"));
    inst_->ExecMixin = mixin;
    root_ = executor::NewExecutor(*Login(""));
    svc_.ClusterName = "zt";
    svc_.ServiceName = "ztsleep";
    svc_.Description = "zuvak test service";
    svc_.User = "root";
    svc_.Group = "root";
    svc_.ShellCmd = "/bin/sleep infinity";
    // GenServiceFile creates its temporary file in the cluster's directory and fails if that is
    // missing, so the directory must exist before Upload.
    std::filesystem::create_directories(metadata::ClusterPath("zt"));
  }
  void TearDown() override {
    // TearDown runs even when SetUp ended early, in which case root_ is still null and there is
    // nothing to undo.
    if (root_) {
      try {
        // The steps are joined with semicolons and end in true, so a unit that was never masked or
        // enabled does not stop the rest. Disabling comes before the file is deleted, and the
        // reload makes systemd forget the unit.
        Root(
            "systemctl unmask ztsleep_zt.service; systemctl disable ztsleep_zt.service; "
            "rm -f /usr/lib/systemd/system/ztsleep_zt.service; systemctl daemon-reload; true");
      } catch (const std::exception&) {
      }
    }
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  std::shared_ptr<config::SSHOption> Login(const std::string& user_key) const {
    auto o = std::make_shared<config::SSHOption>();
    o->Host = addr_;
    o->User = user_key.empty() ? "root" : (*hosts_)[user_key];
    o->KeyFile = (*hosts_)["ZT_KEY"];
    o->ConnTimeout = std::chrono::seconds(20);
    return o;
  }
  std::string Root(const std::string& cmd) { return root_->ExecCommand(ctx_, cmd).Stdout; }
  // Does not reload systemd; a test that needs the unit known at once does that itself.
  void Upload() {
    const std::string local = svc_.GenServiceFile();
    root_->Upload(ctx_, local, svc_.GetUnitPath());
    std::filesystem::remove(local);
  }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
  std::string addr_;
  std::shared_ptr<clusterinfo::Instance> inst_;
  std::shared_ptr<executor::Executor> root_;
  ServiceTmpl svc_;
};

TEST_F(SystemdHostsTest, EnableAndDisableAUnit) {
  // With no unit file the answer is a plain false, not an error.
  EXPECT_FALSE(svc_.IsEnabled(ctx_, *inst_));
  Upload();
  EXPECT_TRUE(svc_.IsUnitExist(ctx_, *inst_));
  EXPECT_FALSE(svc_.IsEnabled(ctx_, *inst_));
  svc_.Enable(ctx_, *inst_);
  EXPECT_TRUE(svc_.IsEnabled(ctx_, *inst_));
  // Asks systemd directly, so the result does not rest on IsEnabled alone. The comparison relies
  // on Stdout arriving without its trailing newline.
  EXPECT_EQ(Root("systemctl is-enabled ztsleep_zt.service"), "enabled");
  EXPECT_NE(Logged().find("enable instance " + addr_ + ":26000 successfully"), std::string::npos);
  svc_.Enable(ctx_, *inst_);
  EXPECT_NE(Logged().find("instance " + addr_ + ":26000 is already enabled"), std::string::npos);

  svc_.Disable(ctx_, *inst_);
  EXPECT_FALSE(svc_.IsUnitExist(ctx_, *inst_));
  EXPECT_EQ(Root("test -e /usr/lib/systemd/system/ztsleep_zt.service && echo yes || echo no"),
            "no");
  EXPECT_NE(Logged().find("remove unit file successfully"), std::string::npos);
  EXPECT_NE(Logged().find("disable instance " + addr_ + ":26000 successfully"), std::string::npos);
  // The file is gone by now, so the unit counts as not enabled and a repeated Disable ends with a
  // message instead of an error.
  svc_.Disable(ctx_, *inst_);
  EXPECT_NE(Logged().find("instance " + addr_ + ":26000 is already disabled"), std::string::npos);
}

TEST_F(SystemdHostsTest, MaskedUnitIsRefused) {
  Upload();
  // Masking puts a link to /dev/null under /etc, which overrides the unit in /usr/lib without
  // touching it. That is why the file is still found after the refusal.
  Root("systemctl daemon-reload && systemctl mask ztsleep_zt.service");
  EXPECT_EQ(ErrorOf([&] { svc_.Enable(ctx_, *inst_); }), "invalid is-enabled value: masked");
  EXPECT_TRUE(svc_.IsUnitExist(ctx_, *inst_));
}

}  // namespace
}  // namespace zuvak::systemd
