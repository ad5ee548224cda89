// The install prechecks on the three test hosts (host3 behind the jump host), run without the
// engine: a clean fleet passes all seven and keeps its users, files and crontabs; missing users,
// busy ports, clashing host names, an abnormal OS item and shared-storage device nodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "core/util.h"
#include "deploy/installer.h"
#include "remote/executor/ssh.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "sshd.h"
#include "support/error_text.h"
#include "support/recording_logger.h"
#include "support/scripted_prompter.h"
#include "support/test_paths.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using zuvak::testing::ErrorOf;

class PrecheckHostsTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    if (H(3, "ADDR").empty()) GTEST_SKIP() << "needs three hosts";
    executor::ResetConnectionCacheForTest();
    platform::ResetDistroCacheForTest();
    platform::LoadEmbededFilesOnFirstUse("");
    prompter::SetCurrent(prompt_);
  }
  void TearDown() override {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      zuvak::testing::TestHosts::Harness("exec host" + std::to_string(it->first) + " " +
                                         util::ShellQuote(it->second));
    }
    prompter::SetCurrent(nullptr);
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  std::string H(int i, const std::string& what) const {
    return (*hosts_)["ZT_HOST" + std::to_string(i) + "_" + what];
  }
  std::string Login(int i, const std::string& indent) const {
    std::string y = indent + "ssh_option:\n" + indent + "  user: root\n" + indent +
                    "  key_file: " + (*hosts_)["ZT_KEY"] + "\n" + indent + "  conn_timeout: 20s\n";
    if (i > 0 && !H(i, "JUMP").empty()) {
      y += indent + "  proxy:\n" + indent + "    host: " + H(i, "JUMP") + "\n" + indent +
           "    user: root\n" + indent + "    key_file: " + (*hosts_)["ZT_KEY"] + "\n";
    }
    return y;
  }
  // Primary host1 (its segment-B address as HA address), standby host2, cascade host3; the
  // database user is `user`.
  Installer& Make(const std::string& user = "nosudo") {
    std::string y = "global:\n  cluster_name: prechk\n  user: " + user + "\n  group: " + user +
                    "\n  db_port: 27600\n" + Login(0, "  ") + "db_servers:\n";
    y += "  - host: " + H(1, "ADDR") + "\n    role: primary\n    ha_ips: [" + H(1, "ADDR_B") +
         "]\n" + Login(1, "    ");
    y += "  - host: " + H(2, "ADDR") + "\n    role: standby\n" + Login(2, "    ");
    y += "  - host: " + H(3, "ADDR") +
         "\n    role: cascade_standby\n    upstream_host: " + H(2, "ADDR") + "\n" +
         Login(3, "    ");
    cfg_ = std::make_unique<config::Config>(config::testing::Load(y));
    std::shared_ptr<clusterinfo::ClusterInfo> model = clusterinfo::NewClusterInfo(
        ctx_, cfg_.get(),
        {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
    in_ = std::make_unique<Installer>(cfg_.get(), std::make_shared<Option>(), model);
    in_->lg = log_ = std::make_shared<zuvak::testing::RecordingLogger>();
    return *in_;
  }
  // Runs `cmd` as root on host i; `undo` runs at the end of the test, last first.
  void OnHost(int i, const std::string& cmd, const std::string& undo = "") {
    if (!undo.empty()) undo_.emplace_back(i, undo);
    ASSERT_EQ(zuvak::testing::TestHosts::Harness("exec host" + std::to_string(i) + " " +
                                                 util::ShellQuote(cmd)),
              0)
        << cmd;
  }
  static std::string Out(int i, const std::string& cmd) {
    return zuvak::testing::Shell(zuvak::testing::SourceDir() + "/tests/harness/hosts exec host" +
                                 std::to_string(i) + " " + util::ShellQuote(cmd));
  }
  // Users, groups, crontabs and the files of the places a check could write to.
  static std::string Snapshot(int i) {
    return Out(i,
               "cut -d: -f1 /etc/passwd /etc/group; md5sum /etc/passwd /etc/group /etc/shadow "
               "/etc/hosts /etc/sudoers; ls -A /tmp /var/tmp /root /home /etc /etc/sudoers.d; "
               "ls -A /var/spool/cron/crontabs 2>/dev/null; for u in $(cut -d: -f1 /etc/passwd); "
               "do crontab -l -u $u 2>/dev/null; done; true");
  }
  std::vector<std::string> Rows() {
    in_->result_chan.Close();
    std::vector<std::string> rows;
    while (auto r = in_->result_chan.Recv()) {
      rows.push_back((*r)->Host + " " + (*r)->User + " " + (*r)->Status);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
  std::shared_ptr<zuvak::testing::ScriptedPrompter> prompt_ =
      std::make_shared<zuvak::testing::ScriptedPrompter>();
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<Installer> in_;
  std::shared_ptr<zuvak::testing::RecordingLogger> log_;
  std::vector<std::pair<int, std::string>> undo_;
};

TEST_F(PrecheckHostsTest, CleanFleetPassesAllSevenAndChangesNothing) {
  std::vector<std::string> before;
  for (int i = 1; i <= 3; ++i) before.push_back(Snapshot(i));
  // Should the containers raise abnormal OS items, the operator goes on.
  prompt_->Confirm(true, "continue the installation");
  auto& in = Make();
  // The receiver takes the rows as the engine's does: the channel holds one per node.
  std::thread receiver([&] { in.RecvResultFromChan(); });
  const std::string err = ErrorOf([&] { in.PreCheck(ctx_); });
  in.result_chan.Close();
  receiver.join();
  ASSERT_EQ(err, "");
  EXPECT_TRUE(in.LackUsers().empty());
  // Each node's user row and port row merged into one; the ping mesh ran across both segments.
  std::vector<std::string> rows;
  for (const auto& r : in.results) rows.push_back(r->Host + " " + r->Port + " " + r->Status);
  std::vector<std::string> want{H(1, "ADDR") + " 27600 precheck_success",
                                H(2, "ADDR") + " 27600 precheck_success",
                                H(3, "ADDR") + " 27600 precheck_success"};
  // As text: a group's addresses need not sort as its host numbers do (10.77.10.13, 10.77.9.11).
  std::sort(rows.begin(), rows.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows, want);
  for (const char* line : {"check hostname success", "check distro success", "check user success",
                           "check port success"}) {
    EXPECT_EQ(log_->Count(line), 1) << line;
  }
  // Warnings alone pass with the success line; abnormal items, answered yes, without it.
  EXPECT_EQ(log_->Count("check os success"), prompt_->Done() ? 0 : 1);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Snapshot(i), before[i - 1]) << "host" << i;
}

TEST_F(PrecheckHostsTest, MissingUsersAndBusyPorts) {
  auto& in = Make("ztnouser");
  in.CheckUser(ctx_);
  EXPECT_EQ(in.LackUsers(),
            (std::set<std::string>{"ztnouser@" + H(1, "ADDR"), "ztnouser@" + H(2, "ADDR"),
                                   "ztnouser@" + H(3, "ADDR")}));
  auto& strict = Make("ztnouser");
  strict.Opt->SkipCreateUser = true;
  EXPECT_EQ(ErrorOf([&] { strict.CheckUser(ctx_); }), "[ZUVAK-50302] user ztnouser not exist");

  // A listener on host3's HA port.
  OnHost(3,
         "systemd-run --quiet --unit=zt-prechk-listen python3 -m http.server 27601 && "
         "for i in $(seq 100); do ss -ltn | grep -q ':27601 ' && exit 0; sleep 0.1; done; exit 1",
         "systemctl stop zt-prechk-listen");
  auto& busy = Make();
  EXPECT_EQ(ErrorOf([&] { busy.CheckPort(ctx_); }),
            "[ZUVAK-4013] port 27601 (db HA port) already in use");
  EXPECT_EQ(log_->Count("port 27601 on host " + H(3, "ADDR") + " already in use. (db HA port)"), 1);
}

TEST_F(PrecheckHostsTest, HostNamesAlikeOrLocalhost) {
  OnHost(1, "hostname ztsame", "hostname host1");
  OnHost(2, "hostname ztsame", "hostname host2");
  auto& in = Make();
  const std::string err = ErrorOf([&] { in.CheckHostname(ctx_); });
  EXPECT_TRUE(err.starts_with("GetHostname validation errors:\nDuplicate hostname exists:\n"))
      << err;
  EXPECT_TRUE(base::Contains(err, "  ztsame ")) << err;
  EXPECT_TRUE(base::Contains(err, "| " + H(1, "ADDR") + "," + H(2, "ADDR") + " ")) << err;
  EXPECT_FALSE(base::Contains(err, "localhost")) << err;

  OnHost(2, "hostname host2");
  OnHost(3, "hostname localhost.localdomain", "hostname host3");
  auto& local = Make();
  const std::string err2 = ErrorOf([&] { local.CheckHostname(ctx_); });
  EXPECT_TRUE(
      err2.starts_with("GetHostname validation errors:\nThe hostname cannot contain localhost:\n"))
      << err2;
  EXPECT_TRUE(base::Contains(err2, "  localhost.localdomain ")) << err2;
  EXPECT_TRUE(base::Contains(err2, "| " + H(3, "ADDR") + " ")) << err2;
}

TEST_F(PrecheckHostsTest, AbnormalOSItemIsTheOperatorsCall) {
  OnHost(2,
         "mkdir -p /etc/selinux && printf 'SELINUX=enforcing\\nSELINUXTYPE=targeted\\n' > "
         "/etc/selinux/config",
         "rm -rf /etc/selinux");
  // Yes: the install goes on without a success line.
  prompt_->Confirm(true, "continue the installation");
  auto& yes = Make();
  yes.CheckOS(ctx_);
  EXPECT_EQ(log_->Count("There are ", logger::Level::kError), 1);
  EXPECT_EQ(log_->Count("check os success"), 0);
  const auto lines = log_->Lines();
  const auto block = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("There are "); });
  ASSERT_NE(block, lines.end());
  EXPECT_TRUE(base::Contains(*block, "\n[A18.")) << *block;
  EXPECT_TRUE(base::Contains(*block, "]:\n")) << *block;

  // Under -y the question still comes; an empty answer is no.
  prompt_->Confirm(std::nullopt, "continue the installation");
  auto& no = Make();
  no.Opt->AssumeYes = true;
  EXPECT_EQ(ErrorOf([&] { no.CheckOS(ctx_); }), "check os failed, installation terminated");
  EXPECT_TRUE(prompt_->Done());
  EXPECT_EQ(prompt_->asked().size(), 2u);
}

TEST_F(PrecheckHostsTest, SharedStorageDeviceNodes) {
  // A block device node on every host (the containers let it be made, not opened); the access
  // test needs no more.
  const std::string dir = "/var/tmp/zt-prechk-dss", dev = dir + "/vg", file = dir + "/file";
  for (int i = 1; i <= 3; ++i) {
    OnHost(i,
           "mkdir -p " + dir + " && chmod 755 " + dir + " && mknod " + dev + " b 7 250 && touch " +
               file + " && chown root:nosudo " + dev,
           "rm -rf " + dir);
  }
  auto& in = Make();
  auto dss = std::make_shared<config::DSSOption>();
  dss->DataVGPath = dss->CMVotingVGPath = dss->CMShareVGPath = dev;
  dss->InstVGMap = {{H(1, "ADDR"), dev}, {H(2, "ADDR"), dev}, {H(3, "ADDR"), dev}};
  in.Cinfo->Global->EnableDSS = true;
  in.Cinfo->Global->DSSOption = dss;

  struct Case {
    std::string mode;
    bool passes;
  };
  for (const Case& c : {Case{"660", true}, Case{"666", true}, Case{"600", false}}) {
    SCOPED_TRACE(c.mode);
    for (int i = 1; i <= 3; ++i) OnHost(i, "chmod " + c.mode + " " + dev);
    const std::string err = ErrorOf([&] { in.CheckDSS(ctx_); });
    if (c.passes) {
      EXPECT_EQ(err, "");
    } else {
      for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(base::Contains(err, H(i, "ADDR") + ": vg path \"" + dev + "\" on " +
                                            H(i, "ADDR") +
                                            " is lack of rw permission for other user"))
            << err;
      }
    }
  }
  // The mode test of other users alone would have refused 660 in the user's group.
  for (int i = 1; i <= 3; ++i) OnHost(i, "chmod 660 " + dev);
  EXPECT_EQ(base::TrimSpace(Out(2, "if [ $(stat -c %a " + dev +
                                       " | cut -c 3) -le 5 ]; then echo 'no-permission'; fi")),
            "no-permission");

  // Every node tests every private volume too: a regular file there fails them all.
  dss->InstVGMap[H(2, "ADDR")] = file;
  const std::string err = ErrorOf([&] { in.CheckDSS(ctx_); });
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(base::Contains(err, H(i, "ADDR") + ": vg path \"" + file + "\" on " + H(i, "ADDR") +
                                        " is not exist or not a block device"))
        << err;
  }
}

}  // namespace
}  // namespace zuvak::install
