// zuvak checkos on the test hosts: three hosts (the third behind the jump host) agree on the
// facts that must match; item parsing; a fix script that repairs a planted SELinux setting where
// it belongs and does nothing elsewhere; a missing ufw stops the run; a host without sshd fails it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "core/file.h"
#include "sshd.h"
#include "support/program_status.h"
#include "support/test_paths.h"

namespace zuvak::oschecker {
namespace {

namespace fs = std::filesystem;

class CheckOSHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    if (H(3, "ADDR").empty()) GTEST_SKIP() << "needs three hosts";
    root_ = file::TempDir();
    for (const char* d : {"work", "home"}) fs::create_directories(root_ / d);
  }
  void TearDown() override {
    for (const auto& undo : undo_) zuvak::testing::TestHosts::Harness(undo);
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string H(int i, const std::string& what) const {
    return (*hosts_)["ZT_HOST" + std::to_string(i) + "_" + what];
  }
  std::string Login(int i, const std::string& indent) const {
    std::string y = indent + "ssh_option:\n" + indent + "  user: root\n" + indent +
                    "  key_file: " + (*hosts_)["ZT_KEY"] + "\n";
    if (i > 0 && !H(i, "JUMP").empty()) {
      y += indent + "  proxy:\n" + indent + "    host: " + H(i, "JUMP") + "\n" + indent +
           "    user: root\n" + indent + "    key_file: " + (*hosts_)["ZT_KEY"] + "\n";
    }
    return y;
  }
  std::string Topology() {
    std::string y =
        "global:\n  cluster_name: ckohosts\n  user: vyx\n" + Login(0, "  ") + "db_servers:\n";
    for (int i = 1; i <= 3; ++i) {
      y += "  - host: " + H(i, "ADDR") + "\n    role: " + (i == 1 ? "primary" : "standby") + "\n" +
           Login(i, "    ");
    }
    const std::string path = (root_ / "hosts.yml").string();
    std::ofstream(path) << y;
    return path;
  }
  // Runs zuvak in the working directory; returns its exit status.
  int Zuvak(const std::string& args) {
    const std::string cmd = "cd '" + (root_ / "work").string() + "' && ZUVAK_HOME='" +
                            (root_ / "home").string() + "' ZUVAK_NO_CHECK_VERSION=true " +
                            zuvak::testing::ProgramPath() + " " + args + " > '" +
                            (root_ / "out.txt").string() + "' 2>&1";
    return zuvak::testing::RunProgram(cmd);
  }
  std::string Output() const { return file::ReadContent((root_ / "out.txt").string()); }
  // The one row of `item` in the printed table, from its name to the end of the line.
  std::string Row(const std::string& item) const {
    const std::string out = Output();
    const auto at = out.find("  " + item + ".");
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
  }
  std::string FixScript() const {
    for (const auto& name : file::ListDir((root_ / "work").string())) {
      if (name.starts_with("root_fix_os.")) return (root_ / "work" / name).string();
    }
    return "";
  }
  void ClearScripts() const {
    for (auto path = FixScript(); !path.empty(); path = FixScript()) fs::remove(path);
  }
  std::string ScriptText() const {
    const std::string path = FixScript();
    return path.empty() ? "" : file::ReadContent(path);
  }
  // Copies the fix script to host i and runs it there as root.
  std::string RunScriptOn(int i, const std::string& script) const {
    const std::string ssh = "ssh -F " + (*hosts_)["ZT_SSH_CONFIG"] + " " + H(i, "NAME");
    return zuvak::testing::Shell(ssh + " 'cat > /root/zt_fix.sh' < '" + script + "' && " + ssh +
                                 " 'bash /root/zt_fix.sh; echo status=$?'");
  }
  void OnHost(int i, const std::string& cmd, const std::string& undo) {
    if (!undo.empty()) undo_.push_back("exec " + H(i, "NAME") + " '" + undo + "'");
    ASSERT_EQ(zuvak::testing::TestHosts::Harness("exec " + H(i, "NAME") + " '" + cmd + "'"), 0);
  }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
  fs::path root_;
  std::vector<std::string> undo_;
};

TEST_F(CheckOSHostsTest, ThreeHostsAgreeAndItemsParse) {
  const std::string topology = Topology();
  ASSERT_EQ(Zuvak("checkos -f '" + topology + "' --detail -o results.txt"), 0) << Output();
  for (const std::string item : {"A1", "A2", "A3", "A4", "A12"}) {
    EXPECT_TRUE(base::Contains(Row(item), "| OK ")) << item << "\n" << Output();
  }
  EXPECT_NE(Output().find("Total count 22, "), std::string::npos);
  const std::string results = file::ReadContent((root_ / "work" / "results.txt").string());
  EXPECT_TRUE(results.starts_with("# Check Results\n")) << results;
  EXPECT_EQ(results.find('\x1b'), std::string::npos);

  // Warning fixes enter the script only when asked for; abnormal-only detail drops warnings.
  // (The containers keep the kernel's keep-alive default, 7200 s: a warning.)
  ClearScripts();
  ASSERT_EQ(Zuvak("checkos -f '" + topology + "' -i A6 --detail --only-abnormal-detail"), 0)
      << Output();
  EXPECT_FALSE(base::Contains(Output(), "Warning: ")) << Output();
  EXPECT_FALSE(base::Contains(ScriptText(), "net.ipv4.tcp_keepalive_time"));
  ClearScripts();
  ASSERT_EQ(Zuvak("checkos -f '" + topology + "' -i A6 --gen-warning-fix"), 0) << Output();
  EXPECT_TRUE(base::Contains(ScriptText(), "net.ipv4.tcp_keepalive_time")) << Output();
  ClearScripts();

  // Items: a3,5 selects two; A20 is refused with 4021 before anything runs.
  ASSERT_EQ(Zuvak("checkos -f '" + topology + "' -i a3,5 --only-abnormal-detail"), 0) << Output();
  EXPECT_NE(Row("A3"), "");
  EXPECT_NE(Row("A5"), "");
  EXPECT_NE(Output().find("Total count 2, "), std::string::npos) << Output();
  EXPECT_EQ(Zuvak("checkos -f '" + topology + "' -i A1,A20"), 127);
  EXPECT_NE(Output().find("[ZUVAK-4021] invalid check item: A20"), std::string::npos) << Output();
}

TEST_F(CheckOSHostsTest, FixScriptRepairsItsOwnHostOnly) {
  OnHost(2,
         "mkdir -p /etc/selinux && printf \"SELINUX=enforcing\\nSELINUXTYPE=targeted\\n\" > "
         "/etc/selinux/config",
         "rm -rf /etc/selinux");
  const std::string topology = Topology();
  ASSERT_EQ(Zuvak("checkos -f '" + topology + "' -i A18 --detail"), 0) << Output();
  EXPECT_TRUE(base::Contains(Row("A18"), "| Abnormal ")) << Output();
  const std::string script = FixScript();
  ASSERT_FALSE(script.empty()) << Output();
  EXPECT_TRUE(
      base::Contains(file::ReadContent(script), "# fix suggestions for host: " + H(2, "ADDR")));

  EXPECT_EQ(base::TrimSpace(RunScriptOn(1, script)), "status=0");  // no block for host1
  EXPECT_EQ(base::TrimSpace(RunScriptOn(2, script)), "status=0");
  fs::remove(script);
  ASSERT_EQ(Zuvak("checkos -f '" + topology + "' -i A18 --detail"), 0) << Output();
  EXPECT_TRUE(base::Contains(Row("A18"), "| OK ")) << Output();
  EXPECT_EQ(FixScript(), "");
}

TEST_F(CheckOSHostsTest, MissingUfwStopsTheRunAndAHostWithoutSshdFailsIt) {
  OnHost(2, "mv /usr/sbin/ufw /usr/sbin/ufw.zt", "mv /usr/sbin/ufw.zt /usr/sbin/ufw");
  const std::string topology = Topology();
  EXPECT_EQ(Zuvak("checkos -f '" + topology + "' -i A1"), 127) << Output();
  EXPECT_NE(Output().find("[ZUVAK-4010] system does not satisfy checkos requirement"),
            std::string::npos)
      << Output();
  EXPECT_EQ(Output().find("# Check Results"), std::string::npos);
  const std::string script = ScriptText();
  EXPECT_TRUE(base::Contains(script, "# fix suggestions for host: " + H(2, "ADDR")));
  EXPECT_TRUE(base::Contains(script, "sudo apt install -y ufw")) << script;
  EXPECT_FALSE(base::Contains(script, "# fix suggestions for host: " + H(1, "ADDR")));
  zuvak::testing::TestHosts::Harness("exec " + H(2, "NAME") +
                                     " 'mv /usr/sbin/ufw.zt /usr/sbin/ufw'");
  undo_.clear();

  OnHost(2, "systemctl stop ssh", "systemctl start ssh");
  EXPECT_EQ(Zuvak("checkos -f '" + topology + "' -i A1,A2 --detail"), 1) << Output();
  EXPECT_TRUE(base::Contains(Row("A1"), "| ExecuteError ")) << Output();
  EXPECT_TRUE(base::Contains(Output(), "[" + H(2, "ADDR") + "]:")) << Output();
}

TEST_F(CheckOSHostsTest, WithoutATopologyThisMachineIsChecked) {
  const int status = Zuvak("checkos -i A1,A2");
  // This machine either passes the precheck and prints its rows, or is refused for its own
  // missing tools with a fix script for itself.
  if (status == 127) {
    EXPECT_NE(Output().find("[ZUVAK-4010]"), std::string::npos) << Output();
    EXPECT_FALSE(FixScript().empty());
  } else {
    EXPECT_NE(Row("A1"), "") << Output();
    EXPECT_NE(Row("A2"), "");
  }
}

}  // namespace
}  // namespace zuvak::oschecker
