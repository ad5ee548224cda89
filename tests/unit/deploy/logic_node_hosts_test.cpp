// One logic node deployed on a test host from a package built by mkpkg, with the cluster manager:
// software, helpers, profile, initialised data directory and its settings, CM files, the running
// monitor and its cron line; the rollback leaves users, directories, crontab, the cron allow list
// and the user's processes as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/encrypt.h"
#include "core/file.h"
#include "core/util.h"
#include "deploy/installation_pkg.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/executor/ssh.h"
#include "remote/platform/embedded.h"
#include "sshd.h"
#include "support/host_user.h"
#include "support/recording_logger.h"
#include "support/test_paths.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPkg = "vyxdb-5.0.6.tar.gz";
constexpr int kPort = 27700;  // apart from the other host tests' instances

class LogicNodeHostsTest : public clusterinfo::testing::ClusterTest,
                           protected zuvak::testing::HostLogins {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    addr_ = hosts_->HostAddr(2);
    executor::ResetConnectionCacheForTest();
    platform::LoadEmbededFiles("");
    pkgs_ = file::TempDir();
    ASSERT_EQ(std::system(("python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                           pkgs_ + " " + kPkg + " >/dev/null")
                              .c_str()),
              0);
    const std::string tag = util::RandomString(6, 2);
    user_ = "ztln" + tag;
    home_ = "/home/" + user_;
    base_ = "/opt/ztln" + tag;
    // The database user logs in with the run's key.
    Root()->ExecCommand(ctx_,
                        base::Sprintf("useradd -m -s /bin/bash %[1]s && mkdir -p "
                                      "%[2]s/.ssh && cp /root/.ssh/authorized_keys %[2]s/.ssh/ "
                                      "&& chown -R %[1]s: %[2]s/.ssh && chmod 700 %[2]s/.ssh",
                                      user_, home_));
  }
  void TearDown() override {
    if (hosts_ != nullptr && !user_.empty()) {
      // An allow list left empty would shut every other user out of cron: it goes as it came.
      RemoveUser(user_,
                 base::Sprintf("rm -rf %[2]s %[3]s; sed -i '/^%[1]s$/d' /etc/cron.allow "
                               "2>/dev/null; [ -s /etc/cron.allow ] || rm -f /etc/cron.allow",
                               user_, base_, util::ShellQuote(tmp_dir_)));
    }
    executor::ResetConnectionCacheForTest();
    if (!pkgs_.empty()) fs::remove_all(pkgs_);
    ClusterTest::TearDown();
  }

  std::string AsUser(const std::string& cmd) {
    return user_exec_->ExecCommand(ctx_, ". ~/.zuvak_vyxdb_env; " + cmd).Stdout;
  }
  // What an installation may touch on the host: accounts, the base directory's parent, the
  // user's home (the stand-ins' own state aside) and crontab, the shared cron and limits files,
  // and the user's processes other than its login sessions.
  std::string HostState() {
    return Root()
        ->ExecCommand(
            ctx_,
            base::Sprintf(
                "getent passwd | cut -d: -f1 | sort; getent group | cut -d: -f1 | sort; ls -A "
                "/opt; cd %[2]s && find . -path ./.standin -prune -o -printf '%%p %%m %%u\\n' | "
                "sort && md5sum .bashrc .profile; crontab -l -u %[1]s 2>&1; cat /etc/cron.allow "
                "2>&1; md5sum /etc/security/limits.conf; ps -u %[1]s -o comm= | grep -vxE "
                "'sshd|systemd|\\(sd-pam\\)' | sort",
                user_, home_))
        .Stdout;
  }

  std::shared_ptr<executor::Executor> user_exec_;
  std::string pkgs_, user_, home_, base_, tmp_dir_;
};

TEST_F(LogicNodeHostsTest, DeploysOneNodeWithCMAndRollsBack) {
  config::Config cfg = config::testing::Load(base::Sprintf(
      R"(
global:
  cluster_name: ztlnd
  user: %s
  db_port: %d
  base_dir: %s
  enable_cm: true
  db_password: zUv6ODY5NmY4MzhDQUNFQUJBQk9GRzRiWXkwVFlRbWI3OTJZdlVReEhTb2xkOEJqSE44dzVmRE93U1JDR2s=
  ssh_option:
    user: %s
    key_file: %s
db_servers:
  - host: %s
)",
      user_, kPort, base_, (*hosts_)["ZT_SUDO_NOPASS_USER"], (*hosts_)["ZT_KEY"], addr_));
  auto model = std::shared_ptr<clusterinfo::ClusterInfo>(clusterinfo::NewClusterInfo(
      ctx_, &cfg, {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)}));
  auto ln = model->GetLN(addr_, user_);
  ASSERT_NE(ln, nullptr);
  user_exec_ = executor::NewSSH(Login(user_));
  ln->ExecMixin->DBUserExec = user_exec_;
  ln->ExecMixin->SudoExec = executor::NewSSH(Login((*hosts_)["ZT_SUDO_NOPASS_USER"]));
  ln->BindExecToInstance();
  const auto& s = *ln->DBInst->DBServer;

  // The package where the engine's distribution puts it.
  tmp_dir_ = user_exec_->MakeTempDir(ctx_);
  user_exec_->Upload(ctx_, pkgs_ + "/" + kPkg, tmp_dir_ + "/" + kPkg);
  const std::string before = HostState();

  auto lni = NewLogicNodeInstaller(std::make_shared<Option>(), model, ln);
  auto lg = std::make_shared<zuvak::testing::RecordingLogger>();
  lni->lg = lg;
  lni->pkg_path = tmp_dir_ + "/" + kPkg;
  lni->db_pkg_info =
      std::make_shared<InstallationPkg>(ParseInstallationPkg(pkgs_ + "/" + kPkg, false));
  ResultChan ch(8);
  lni->DeployDB(ctx_, ch);
  lni->DeployCM(ctx_, ch);
  lni->InitDB(ctx_, ch, model->PGXCNodeName());

  // Helpers with their modes, the initialised data directory with its settings and rules.
  EXPECT_EQ(AsUser("cd $GPHOME && stat -c '%a %n' zuvak_tool/bin/README.md zuvak_tool/bin/pscp "
                   "zuvak_tool/bin/pssh zuvak_tool/bin/task_pool.py script/py_pstree.py "
                   "$GAUSSHOME/bin/transfer.py | sed \"s|$GAUSSHOME|APP|\""),
            "600 zuvak_tool/bin/README.md\n700 zuvak_tool/bin/pscp\n700 zuvak_tool/bin/pssh\n"
            "600 zuvak_tool/bin/task_pool.py\n755 script/py_pstree.py\n700 APP/bin/transfer.py");
  EXPECT_EQ(AsUser("test -f $PGDATA/PG_VERSION && echo yes"), "yes");
  EXPECT_NE(AsUser("grep -rh '^port' $PGDATA/postgresql.conf").find(std::to_string(kPort)),
            std::string::npos);
  EXPECT_NE(AsUser("grep -rh most_available_sync $PGDATA; true"), "");
  EXPECT_NE(AsUser("grep -c trust $PGDATA/pg_hba.conf"), "0");
  EXPECT_EQ(AsUser("cat $GAUSSHOME/bin/upgrade_version | head -1"), "5.0.6");
  EXPECT_EQ(lg->Count(encrypt::Decrypt(cfg.Global->DBPassword)), 0);

  // CM: configuration files from the samples, the monitor running and in the crontab.
  const std::string cm_dir = model->Global->CMOption->Dir;
  EXPECT_NE(AsUser("grep '^log_dir' " + cm_dir + "/cm_agent/cm_agent.conf")
                .find(s.LogDir + "/cm/cm_agent"),
            std::string::npos);
  EXPECT_NE(AsUser("grep -c enable_transaction_read_only " + cm_dir + "/cm_server/cm_server.conf"),
            "0");
  EXPECT_NE(AsUser("crontab -l").find("om_monitor -L " + s.LogDir + "/cm/om_monitor"),
            std::string::npos);
  EXPECT_NE(Root()->ExecCommand(ctx_, "cat /etc/cron.allow").Stdout.find(user_), std::string::npos);
  // The process-tree script finds the agent the monitor keeps.
  const std::string agent = AsUser(
      "for i in $(seq 50); do p=$(pgrep -u $(id -u) -x cm_agent) && break; sleep 0.2; done; "
      "echo $p");
  ASSERT_NE(agent, "");
  EXPECT_NE(AsUser("python3 $GPHOME/script/py_pstree.py -c $(pgrep -u $(id -u) -x om_monitor)")
                .find(agent),
            std::string::npos);
  // The transfer script reads the static configuration it was given: this node copies locally.
  EXPECT_EQ(AsUser("python3 $GAUSSHOME/bin/transfer.py 1 $GAUSSHOME/version.cfg $PGDATA/zt.cfg "
                   "&& cmp $GAUSSHOME/version.cfg $PGDATA/zt.cfg && echo same"),
            "same");

  lni->Rollback(ch);
  lni->Rollback(ch);
  ch.Close();
  std::vector<std::string> statuses;
  while (auto r = ch.Recv()) statuses.push_back((*r)->Status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"setup_db_success", "setup_cm_success",
                                                "initdb_success", "rollback_success"}));
  EXPECT_EQ(HostState(), before);
  EXPECT_EQ(Root()->ExecCommand(ctx_, "test -e " + base_ + " && echo left; true").Stdout, "");
}

}  // namespace
}  // namespace zuvak::install
