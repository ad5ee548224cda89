// zuvak collect on the test hosts: three hosts, one with two OS users, the third behind the jump
// host; the archive and what it must not hold; a host without sshd ends the run with no archive.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/strings.h"
#include "core/archive.h"
#include "core/file.h"
#include "sshd.h"
#include "support/program_status.h"
#include "support/test_paths.h"
#include "topology/yaml/decode.h"
#include "topology/yaml/parse.h"

namespace zuvak::collect {
namespace {

namespace fs = std::filesystem;

// Runs the real program's collect command through a shell against live test hosts and inspects
// what it leaves on disk. WriteTopology builds the cluster file from the harness settings read by
// H and Login, and Zuvak runs the program with work, temporary and home directories under root_.
// The tests then judge the exit status, the captured output, the archive and the emptied temporary
// directory. A test that stops a host's sshd must record the host in stopped_, because TearDown
// starts it again from there.
constexpr const char* kDBPassword = "Db#Clear-881";
constexpr const char* kUserPassword = "Os#Clear-882";

class CollectHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    root_ = file::TempDir();
    for (const char* d : {"work", "tmp", "home"}) fs::create_directories(root_ / d);
  }
  void TearDown() override {
    // This runs even when an assertion ended the test early, so later tests find the host
    // reachable again.
    if (!stopped_.empty()) {
      zuvak::testing::TestHosts::Harness("exec " + stopped_ + " systemctl start ssh");
    }
    // root_ is still empty if SetUp ended before creating it; gtest calls TearDown in that case
    // too.
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Builds the setting's key from number and suffix: H(2, "ADDR") reads ZT_HOST2_ADDR.
  std::string H(int i, const std::string& what) const {
    return (*hosts_)["ZT_HOST" + std::to_string(i) + "_" + what];
  }
  // Host number 0 means the global block, which gets no proxy. For a real host the proxy part is
  // added when its JUMP setting is not empty.
  std::string Login(int i, const std::string& indent) const {
    std::string y = indent + "ssh_option:\n" + indent + "  user: root\n" + indent +
                    "  password: " + (*hosts_)["ZT_ROOT_PASSWORD"] + "\n" + indent +
                    "  key_file: " + (*hosts_)["ZT_KEY"] + "\n";
    if (i > 0 && !H(i, "JUMP").empty()) {
      y += indent + "  proxy:\n" + indent + "    host: " + H(i, "JUMP") + "\n" + indent +
           "    user: root\n" + indent + "    key_file: " + (*hosts_)["ZT_KEY"] + "\n";
    }
    return y;
  }
  // Servers as (host number, extra lines); clear passwords, which must not leave in any form.
  std::string WriteTopology(const std::vector<std::pair<int, std::string>>& servers) {
    std::string y = std::string("global:\n  cluster_name: collhosts\n  db_password: ") +
                    kDBPassword + "\n" + Login(0, "  ") + "db_servers:\n";
    for (const auto& [i, extra] : servers) {
      // The extra lines go in as they are, so they must bring their own four-space indent and
      // final newline.
      y += "  - host: " + H(i, "ADDR") + "\n" + extra + Login(i, "    ");
    }
    const std::string path = (root_ / "hosts.yml").string();
    std::ofstream(path) << y;
    return path;
  }
  // Runs zuvak in the working directory; returns its exit status.
  int Zuvak(const std::string& args) {
    // TMPDIR is redirected so that a leftover temporary file can be noticed. The output goes to
    // root_ and not to work, because Archives lists everything in work.
    const std::string cmd = "cd '" + (root_ / "work").string() + "' && TMPDIR='" +
                            (root_ / "tmp").string() + "' ZUVAK_HOME='" +
                            (root_ / "home").string() + "' ZUVAK_NO_CHECK_VERSION=true " +
                            zuvak::testing::ProgramPath() + " " + args + " > '" +
                            (root_ / "out.txt").string() + "' 2>&1";
    return zuvak::testing::RunProgram(cmd);
  }
  std::string Output() const { return file::ReadContent((root_ / "out.txt").string()); }
  std::vector<std::string> Archives() const { return file::ListDir((root_ / "work").string()); }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
  fs::path root_;
  std::string stopped_;  // host whose sshd a test stopped
};

TEST_F(CollectHostsTest, ThreeHostsFourNodes) {
  // The skip sits here and not in SetUp because the other test needs just two hosts.
  if (H(3, "ADDR").empty()) GTEST_SKIP() << "needs three hosts";
  const std::string topology =
      WriteTopology({{1, "    role: primary\n"},
                     {2, "    role: standby\n"},
                     {3, "    role: standby\n"},
                     {1, std::string("    user: omm2\n    db_port: 27000\n    user_password: ") +
                             kUserPassword + "\n    role: standby\n"}});
  ASSERT_EQ(Zuvak("collect -f '" + topology + "'"), 0) << Output();
  ASSERT_EQ(Archives().size(), 1u);
  const std::string archive = Archives()[0];
  EXPECT_TRUE(archive.starts_with("zuvak-collect-") && archive.ends_with(".data.tar.gz"))
      << archive;
  EXPECT_NE(Output().find("dump data to \"" + archive + "\" successfully"), std::string::npos)
      << Output();
  // The temporary data file is gone.
  EXPECT_TRUE(file::ListDir((root_ / "tmp").string()).empty());

  const fs::path out = root_ / "unpacked";
  util::Untar((root_ / "work" / archive).string(), out.string());
  const auto names = file::ListDir(out.string());
  ASSERT_EQ(names.size(), 2u);
  // The data file is read by position as names[1] below, so this check also guards that order.
  EXPECT_EQ(names[0], "hosts.yml");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string text = file::ReadContent((out / name).string());
    // The root password setting must not be empty, as an empty text is found in any string and
    // would fail the check.
    for (const std::string& secret : {std::string("zUv6"), std::string(kDBPassword),
                                      std::string(kUserPassword), (*hosts_)["ZT_ROOT_PASSWORD"]}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }

  const yaml::Node data = yaml::Parse(file::ReadContent((out / names[1]).string()));
  const auto top = yaml::MappingEntries(data, "");
  // The home directory is new, so no stored cluster can supply a version.
  EXPECT_TRUE(top.at("db_version")->IsNull());
  const yaml::Node& nodes = *top.at("nodes");
  ASSERT_EQ(nodes.Size(), 4u);
  // A multiset ignores the order of the nodes but keeps duplicates, so a node collected twice
  // would show.
  std::multiset<std::string> seen;
  for (const auto& n : nodes.children) {
    const auto e = yaml::MappingEntries(n, "node");
    const std::string user = yaml::DecodeText(*e.at("user"), "user");
    seen.insert(user + "@" + yaml::DecodeText(*e.at("ip"), "ip"));
    const auto distro = yaml::MappingEntries(*e.at("distro"), "distro");
    EXPECT_EQ(yaml::DecodeText(*distro.at("vendor"), "vendor"), "debian");
    const auto os = yaml::MappingEntries(*e.at("os"), "os");
    EXPECT_TRUE(base::Contains(yaml::DecodeText(*os.at("os_release"), "os"), "ID=debian"));
    EXPECT_TRUE(base::Contains(yaml::DecodeText(*os.at("py_version"), "py"), "Python 3"));
    const auto cpu = yaml::MappingEntries(*e.at("cpu"), "cpu");
    EXPECT_EQ(yaml::DecodeText(*cpu.at("bit"), "bit"), "64");
    EXPECT_FALSE(yaml::DecodeTextList(*e.at("so_libs"), "so_libs").empty());
  }
  // Three servers name no user and neither does the global block, so omm is the program's default.
  EXPECT_EQ(seen, (std::multiset<std::string>{"omm@" + H(1, "ADDR"), "omm2@" + H(1, "ADDR"),
                                              "omm@" + H(2, "ADDR"), "omm@" + H(3, "ADDR")}));
}

TEST_F(CollectHostsTest, HostWithoutSshdFailsAndWritesNothing) {
  const std::string topology =
      WriteTopology({{1, "    role: primary\n"}, {2, "    role: standby\n"}});
  // Set before the stop, so TearDown repairs the host even if the next assertion fails.
  stopped_ = H(2, "NAME");
  ASSERT_EQ(zuvak::testing::TestHosts::Harness("exec " + stopped_ + " systemctl stop ssh"), 0);
  EXPECT_NE(Zuvak("collect -f '" + topology + "'"), 0) << Output();
  EXPECT_NE(Output().find(H(2, "ADDR")), std::string::npos) << Output();
  EXPECT_TRUE(Archives().empty());
  EXPECT_TRUE(file::ListDir((root_ / "tmp").string()).empty());
}

}  // namespace
}  // namespace zuvak::collect
