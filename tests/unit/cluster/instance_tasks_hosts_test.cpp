// The database, CM and shared-storage tasks on a test host with a package built by mkpkg and the
// stand-in tools: unpacked, profiled, initialised, configured, started, stopped with and without
// CM, and rolled back to the home directory as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance_tasks.h"
#include "cluster_testing.h"
#include "core/encrypt.h"
#include "core/file.h"
#include "core/util.h"
#include "remote/executor/ssh.h"
#include "remote/task/chain.h"
#include "sshd.h"
#include "support/host_user.h"
#include "support/recording_logger.h"
#include "support/test_paths.h"

namespace zuvak::task {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::RecordingLogger;

constexpr const char* kKernel = "vyxdb-5.0.6-kernel-64bit.tar.gz";
constexpr const char* kCM = "vyxdb-5.0.6-cm-only.tar.gz";
constexpr int kPort = 27600;  // apart from the stand-in contract suite's

class InstanceTasksHostsTest : public clusterinfo::testing::ClusterTest,
                               protected zuvak::testing::HostLogins {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    addr_ = hosts_->HostAddr(2);
    executor::ResetConnectionCacheForTest();
    pkgs_ = file::TempDir();
    ASSERT_EQ(std::system(("python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                           pkgs_ + " " + kKernel + " " + kCM + " >/dev/null")
                              .c_str()),
              0);
    user_ = "ztdb" + util::RandomString(6, 2);
    home_ = "/home/" + user_;
    // The database user logs in with the run's key.
    Root()->ExecCommand(ctx_,
                        base::Sprintf("useradd -m -s /bin/bash %[1]s && mkdir -p "
                                      "%[2]s/.ssh && cp /root/.ssh/authorized_keys %[2]s/.ssh/ "
                                      "&& chown -R %[1]s: %[2]s/.ssh && chmod 700 %[2]s/.ssh",
                                      user_, home_));
  }
  void TearDown() override {
    if (hosts_ != nullptr && !user_.empty()) {
      RemoveUser(user_);
    }
    executor::ResetConnectionCacheForTest();
    if (!pkgs_.empty()) fs::remove_all(pkgs_);
    ClusterTest::TearDown();
  }

  // A one-host cluster with CM whose database user is the test's, logging in with its own key.
  void BuildModel() {
    cfg_ = config::testing::Load(base::Sprintf(R"(
global:
  cluster_name: zttasks
  user: %s
  db_password: %s
  db_port: %d
  base_dir: %s/zt
  enable_cm: true
  ssh_option:
    user: root
    key_file: %s
db_servers:
  - host: %s
)",
                                               user_, encrypt::Encrypt("Zt_pw'1$x"), kPort, home_,
                                               (*hosts_)["ZT_KEY"], addr_));
    model_ = clusterinfo::NewClusterInfo(
        ctx_, &cfg_, {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
    ln_ = model_->GetLN(addr_, user_);
    ASSERT_NE(ln_, nullptr);
    user_exec_ = executor::NewSSH(Login(user_));
    ln_->ExecMixin->DBUserExec = user_exec_;
    ln_->ExecMixin->SudoExec = Root();
    ln_->BindExecToInstance();
    inst_ = ln_->DBInst;
  }
  std::string AsUser(const std::string& cmd) {
    return user_exec_->ExecCommand(ctx_, ". ~/.zuvak_vyxdb_env; " + cmd).Stdout;
  }
  // The home directory as a listing with modes and owners, and the start files' digests; the
  // stand-ins' own state directory aside.
  std::string HomeState() {
    return Root()
        ->ExecCommand(ctx_, base::Sprintf("cd %s && find . -path ./.standin -prune -o -printf "
                                          "'%%p %%m %%u\\n' | sort && md5sum .bashrc .profile",
                                          home_))
        .Stdout;
  }

  std::shared_ptr<executor::Executor> user_exec_;
  std::string pkgs_;
  std::string user_;
  std::string home_;
  config::Config cfg_;
  std::unique_ptr<clusterinfo::ClusterInfo> model_;
  std::shared_ptr<clusterinfo::LogicNode> ln_;
  std::shared_ptr<clusterinfo::Instance> inst_;
};

TEST_F(InstanceTasksHostsTest, DatabaseTasksRunAndRollBack) {
  BuildModel();
  const auto& s = *inst_->DBServer;
  const std::string before = HomeState();
  auto lg = std::make_shared<RecordingLogger>();
  auto setup = NewChain("setup_db", user_exec_, {WithLogger(lg)});
  setup->Mkdir(user_, "700", {s.AppDir, s.TmpDir, s.LogDir})
      .Upload(pkgs_ + "/" + kKernel, home_ + "/" + kKernel)
      .Upload(pkgs_ + "/" + kCM, home_ + "/" + kCM)
      .Untar(home_ + "/" + kKernel, s.AppDir)
      .Untar(home_ + "/" + kCM, s.AppDir)
      .SetProfile(inst_, {})
      .SetProfile(inst_, {"export ZT_SEEN=\"$PATH\""})
      .InitDB({}, inst_, "dn_6001")
      .SetGUC(inst_, {{"dynamic_library_path", "'$libdir:/opt/zt'"},
                      {"cluster_name", "'it's'"},
                      {"work_mem", "7MB"}})
      .SetHBA(inst_, {"host all all 10.0.0.1/32 trust", "host all all 110.0.0.1/32 trust"})
      .RmHBA(s.DataDir + "/pg_hba.conf", {"10.0.0.1"})
      .SaveUpgradeVersion(user_, s.AppDir + "/version.cfg", s.AppDir + "/bin/upgrade_version")
      .MakeStaticConfig(s.AppDir + "/bin/cluster_static_config", s.NodeID, *model_);
  setup->Run(ctx_);
  EXPECT_EQ(lg->Count("Zt_pw"), 0);

  // Profiles: one hook line in each start file, "$PATH" written as it is.
  EXPECT_EQ(AsUser("grep -c 'zuvak added' ~/.bashrc ~/.profile"),
            home_ + "/.bashrc:1\n" + home_ + "/.profile:1");
  EXPECT_EQ(AsUser("grep ZT_SEEN ~/.zuvak_vyxdb_env"), "export ZT_SEEN=\"$PATH\"");
  // The values arrive in postgresql.conf as they were meant, quote doubled.
  const std::string conf = AsUser("cat $PGDATA/postgresql.conf");
  EXPECT_NE(conf.find("dynamic_library_path = '$libdir:/opt/zt'"), std::string::npos) << conf;
  EXPECT_NE(conf.find("cluster_name = 'it''s'"), std::string::npos) << conf;
  const std::string hba = AsUser("grep 0.0.1/32 $PGDATA/pg_hba.conf");
  EXPECT_EQ(hba.find(" 10.0.0.1/32"), std::string::npos) << hba;
  EXPECT_NE(hba.find("110.0.0.1/32"), std::string::npos) << hba;
  EXPECT_EQ(AsUser("cat $GAUSSHOME/bin/upgrade_version"),
            "5.0.6\n92.920\n" + AsUser("sed -n 3p $GAUSSHOME/version.cfg"));
  // The CM stand-in reads the placed file.
  EXPECT_NE(AsUser("cm_ctl query").find(s.DataDir), std::string::npos);

  inst_->Start(ctx_, "primary");
  EXPECT_EQ(inst_->GetPgSetting(ctx_, "cluster_name"), "it's");
  EXPECT_EQ(inst_->GetPgSetting(ctx_, "dynamic_library_path"), "$libdir:/opt/zt");
  EXPECT_EQ(inst_->GetPgSetting(ctx_, "work_mem"), "7168");

  // Without CM: the instance stops.
  NewChain("stop", user_exec_, {WithLogger(lg)})->KillDB(inst_, false).Run(ctx_);
  EXPECT_EQ(inst_->Status(ctx_), "stopped");

  // With CM, from the sudo-capable login: the instance stops and the CM processes go.
  AsUser("setsid -f om_monitor -L ~/zt/cm_log >/dev/null 2>&1 < /dev/null");
  inst_->Start(ctx_, "primary");
  AsUser(
      "for i in $(seq 50); do pgrep -u $(id -u) -x cm_server >/dev/null && break; sleep 0.2; "
      "done");
  NewChain("stop", Root(), {WithLogger(lg)})->KillDB(inst_, true).Run(ctx_);
  EXPECT_EQ(inst_->Status(ctx_), "stopped");
  EXPECT_EQ(AsUser("pgrep -u $(id -u) -l 'om_monitor|cm_agent|cm_server'; true"), "");

  // Shared storage: created once, recognised the second time; unregistering succeeds.
  auto dss = std::make_shared<config::DSSOption>();
  dss->Dir = home_ + "/zt/dss";
  dss->DataVGName = "data";
  dss->DataVGPath = "/dev/zt_data";
  dss->InstVGMap[addr_] = "/dev/zt_p0";
  model_->Global->DSSOption = dss;
  for (int run = 0; run < 2; ++run) {
    auto dlg = std::make_shared<RecordingLogger>();
    NewChain("dss", user_exec_, {WithLogger(dlg)})
        ->Dsscmd("unreghl", ln_, *model_)
        .Dsscmd("cv", ln_, *model_)
        .Run(ctx_);
    EXPECT_EQ(dlg->Count("start create dss volume group"), run == 0 ? 2 : 0);
    EXPECT_EQ(dlg->Count("already created"), run == 0 ? 0 : 2);
  }
  EXPECT_NE(AsUser("cat ~/.standin/dss_vg.json").find("/dev/zt_p0"), std::string::npos);

  setup->Rollback();
  EXPECT_EQ(HomeState(), before);
}

// The environment file of the login user itself, as root and as the password-less sudo user: set
// twice it leaves one hook line per start file and "$PATH" as written; the rollback restores them.
TEST_F(InstanceTasksHostsTest, ProfileOfRootAndTheSudoUser) {
  for (const std::string& login : {std::string("root"), (*hosts_)["ZT_SUDO_NOPASS_USER"]}) {
    SCOPED_TRACE(login);
    auto exec = executor::NewSSH(Login(login));
    config::Global g;
    g.ClusterName = "zttasks";
    auto s = std::make_shared<config::DBServer>();
    s->Host = addr_;
    s->User = login;
    s->AppDir = "/nonexistent/app";
    auto inst = clusterinfo::NewInstance(g, s, clusterinfo::testing::FakeMixin(exec));
    auto state = [&] {
      return exec
          ->ExecCommand(ctx_,
                        "cd ~ && ls -l --time-style=+ .bashrc .profile .zuvak_vyxdb_env "
                        "2>&1; md5sum .bashrc .profile; true")
          .Stdout;
    };
    const std::string before = state();
    auto chain = NewChain("profile", exec, {WithLogger(std::make_shared<RecordingLogger>())});
    chain->SetProfile(inst, {}).SetProfile(inst, {"export ZT_SEEN=\"$PATH\""});
    chain->Run(ctx_);
    EXPECT_EQ(exec->ExecCommand(ctx_, "cd ~ && grep -c 'zuvak added' .bashrc .profile").Stdout,
              ".bashrc:1\n.profile:1");
    EXPECT_EQ(exec->ExecCommand(ctx_, "grep ZT_SEEN ~/.zuvak_vyxdb_env").Stdout,
              "export ZT_SEEN=\"$PATH\"");
    chain->Rollback();
    EXPECT_EQ(state(), before);
  }
}

}  // namespace
}  // namespace zuvak::task
