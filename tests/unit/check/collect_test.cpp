// Diagnostic collection on scripted executors: the data file against its golden, the archive and
// what it must not hold, the findings that are no failures, and the failures that write nothing.
#include "check/collect.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "base/strings.h"
#include "core/archive.h"
#include "core/encrypt.h"
#include "core/file.h"
#include "remote/platform/distro.h"
#include "support/error_text.h"
#include "support/test_paths.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::collect {
namespace {

namespace fs = std::filesystem;
using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Clear texts of the topology's secrets; none may reach the archive, in any form.
constexpr const char* kDBPassword = "Db#Clear-771";
// This one is encrypted in the topology while the other three are written in clear, so both input
// forms are covered.
constexpr const char* kSSHPassword = "Ssh#Clear-772";
constexpr const char* kPassphrase = "Key#Clear-773";
constexpr const char* kUserPassword = "Os#Clear-774";

// Fills four placeholders, in the order database password, SSH password, passphrase, user
// password. The masking test counts them, so a fifth secret here changes the number expected
// there.
std::string Topology() {
  return base::Sprintf(R"(# Two hosts, two OS users on the second.
global:
  cluster_name: collect1
  user: omm
  db_password: %s
  db_port: 26000
  ssh_option:
    user: root
    password: %s
    key_file: /keys/id_rsa
    passphrase: %s
db_servers:
  - host: 192.0.2.21
    role: primary
  - host: 192.0.2.22
    role: standby
  - host: 192.0.2.22
    user: omm2
    user_password: %s
    db_port: 27000
    role: standby
)",
                       kDBPassword, encrypt::Encrypt(kSSHPassword), kPassphrase, kUserPassword);
}

constexpr char kOSRelease[] =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian";

// The replies of a Debian host; `bare` has no python3 and none of the packages.
void Host(FakeExecutor& e, bool bare) {
  // The keys are pieces of command lines, not whole commands.
  e.On("os-release", Out(kOSRelease));
  // A command that contains this key also contains the one above, so take care which reply answers
  // it when changing either.
  e.On("|grep -v 'os-release'", Out(""));
  e.On("LONG_BIT", Out("64"));
  e.On("uname -m", Out("x86_64"));
  e.On("command -v $item", Out("dpkg"));
  e.On("model name", Out("GenuineIntel\nIntel(R) Xeon(R) Gold 6248"));
  e.On("GNU_LIBC_VERSION", Out("glibc 2.36"));
  // The bare host answers with text and not with a failing status, so a missing python3 is
  // recorded as data and does not end the run.
  e.On("python3", Out(bare ? "not fount" : "/usr/bin/python3\nPython 3.11.2"));
  e.On("ssh -V", Out("OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024"));
  e.On(".kyinfo", Out(""));
  e.On("ldconfig -p",
       Out("libreadline.so.8 (libc6,x86-64) => /lib/x86_64-linux-gnu/libreadline.so.8\n"
           "libc.so.6 (libc6,x86-64) => /lib/x86_64-linux-gnu/libc.so.6"));
  if (bare) {
    // Status 1 is how grep reports that no line matched, and collection accepts it as an empty
    // package list. FailuresWriteNothing uses status 2 on the same command to get a real failure.
    e.On("numactl|bison", {"", "", std::make_exception_ptr(base::ExitError(1))});
  } else {
    e.On("numactl|bison", Out("ii  libreadline8:amd64  8.2-1.3  amd64  GNU readline\n"
                              "ii  numactl  2.0.16-1  amd64  NUMA scheduling"));
  }
  e.On("loadavg", Out("0.15 0.10 0.05"));
  e.On("cat /proc/cpuinfo ||", Out("processor\t: 0\nmodel name\t: Intel(R) Xeon(R) Gold 6248"));
  e.On("free -h", Out("       total  used\nMem:   15Gi   2Gi"));
  e.On("meminfo", Out("MemTotal:       16318304 kB"));
  e.On("df -h",
       Out("Filesystem  Size  Used Avail Use% Mounted on\n/dev/vda1  40G  9G  31G  23% /"));
  e.On("diskstats", Out(" 254       0 vda 1 2 3 4"));
  e.On("ipcs -au", Out("------ Messages Status --------\nallocated queues = 0"));
  e.On("ipcs -l", Out("------ Messages Limits --------\nmax queues system wide = 32000"));
}

// Runs the collector inside the test process, so the working directory and TMPDIR it changes
// belong to the whole process and must be put back. Both directories lie under root_, which comes
// from ClusterTest, so the base SetUp has to run first.
class CollectTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    // Distribution facts are cached across calls; without the reset, a host could be answered from
    // an earlier test's probes.
    platform::ResetDistroCacheForTest();
    work_ = root_ / "work";
    tmp_ = root_ / "tmp";
    fs::create_directories(work_);
    fs::create_directories(tmp_);
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
    const char* tmpdir = std::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. The
    // separate flag tells an unset variable from an empty one, so TearDown can restore either
    // state.
    old_tmpdir_ = tmpdir != nullptr ? tmpdir : "";
    had_tmpdir_ = tmpdir != nullptr;
    setenv("TMPDIR", tmp_.c_str(), 1);
    topology_file_ = (root_ / "topo.yml").string();
    std::ofstream(topology_file_) << Topology();
  }
  void TearDown() override {
    // Leave work_ before the base TearDown runs, since it lies under that fixture's root_.
    fs::current_path(old_cwd_);
    if (had_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    platform::ResetDistroCacheForTest();
    ClusterTest::TearDown();
  }

  // The model as the command builds it, on scripted hosts; `bare` names the host without python3
  // and packages.
  std::unique_ptr<clusterinfo::ClusterInfo> Model(
      const std::string& bare,
      const std::function<void(clusterinfo::LogicNode&, FakeExecutor&)>& more = [](auto&, auto&) {
      }) {
    // The model is built from a raw pointer to this config, so cfg_ must outlive it. A second call
    // replaces cfg_, so a model from an earlier call must be finished with by then.
    cfg_ = std::make_unique<config::Config>(config::InitFromYaml(topology_file_, true));
    metadata::ClusterTmpPath(cfg_->Global->ClusterName);
    auto m = OfflineModel(cfg_.get());
    std::map<std::string, std::shared_ptr<FakeExecutor>> execs;
    clusterinfo::testing::BindFakeExecutors(*m, execs, [&](auto& ln, FakeExecutor& e) {
      // The standard replies go in first and more runs after them, so a test can override a single
      // reply. Both users on a bare host count as bare, and an empty name matches no host.
      Host(e, ln.Host == bare);
      more(ln, e);
    });
    return m;
  }

  // The archives in the working directory, and the entries of the only one.
  std::vector<std::string> Archives() const { return file::ListDir(work_.string()); }
  std::map<std::string, std::string> Unpacked(const std::string& archive) {
    const fs::path out = root_ / "unpacked";
    // Clears the last unpacking, so a test that unpacks twice does not read stale files.
    fs::remove_all(out);
    util::Untar((work_ / archive).string(), out.string());
    std::map<std::string, std::string> files;
    for (const auto& name : file::ListDir(out.string())) {
      files[name] = file::ReadContent((out / name).string());
    }
    return files;
  }

  fs::path work_, tmp_, old_cwd_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
  std::string topology_file_;
  std::unique_ptr<config::Config> cfg_;
};

TEST_F(CollectTest, DataFileAndTopologyPackedWithoutSecrets) {
  // With the second host bare, the golden file covers both a full host and one that lacks python3
  // and the packages.
  auto m = Model("192.0.2.22");
  auto c = NewCollector({topology_file_, ""}, *m);
  c->Collect(ctx_);

  ASSERT_EQ(Archives().size(), 1u);
  const std::string archive = Archives()[0];
  // The collector's path is relative: it equals the plain file name because the working directory
  // is work_.
  EXPECT_EQ(archive, c->ArchivePath());
  EXPECT_TRUE(
      RE2::FullMatch(archive, R"(zuvak-collect-\d{4}-\d\d-\d\dT\d\d_\d\d_\d\d\.data\.tar\.gz)"))
      << archive;
  // The temporary data file is gone.
  EXPECT_TRUE(file::ListDir(tmp_.string()).empty());

  const auto files = Unpacked(archive);
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files.count("topo.yml"), 1u);
  const std::string data_name = files.rbegin()->first;  // after "topo.yml"
  // Cutting .tar.gz leaves a name ending in .data, which the data file's name must contain along
  // with something more.
  EXPECT_TRUE(base::Contains(data_name, base::TrimSuffix(archive, ".tar.gz"))) << data_name;
  EXPECT_NE(data_name, base::TrimSuffix(archive, ".tar.gz"));  // a random suffix

  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    for (const char* secret : {"zUv6", kDBPassword, kSSHPassword, kPassphrase, kUserPassword}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
  // The packed topology is the operator's file with its secrets masked, still a topology.
  const std::string& topo = files.at("topo.yml");
  // Four masked values cut the text into five pieces. The quotes matter, since a plain YAML value
  // starting with an asterisk would be read as an alias.
  EXPECT_EQ(base::Split(topo, "\"***\"").size(), 5u) << topo;
  config::Config back = config::ConfigFromYaml(topo);
  EXPECT_EQ(back.Global->DBPort, 26000);
  EXPECT_EQ(back.DBServers.at(2)->UserPassword, "***");

  // The data file, with the program's build block masked. ZUVAK_UPDATE_GOLDEN=1 rewrites it.
  std::string data = files.at(data_name);
  // Checked before the masking below, which removes this block from the text.
  EXPECT_TRUE(base::Contains(data, "zuvak_version: |-\n    ZUVAK Version:\tv")) << data;
  // (?s) lets the dot cross line ends, and the lazy match stops at the first db_version line.
  // Without (?m) the caret means the start of the text, so zuvak_version has to be the first key
  // in the data file.
  RE2::Replace(&data, R"((?s)^zuvak_version: .*?\ndb_version:)",
               "zuvak_version: <masked>\ndb_version:");
  const std::string golden = zuvak::testing::SourceDir() + "/tests/fixtures/collect/data.yml";
  // When the variable is set, the comparison below reads back what was just written and passes
  // whatever it holds, so look over the changed golden file.
  if (std::getenv("ZUVAK_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << data;
  EXPECT_EQ(data, file::ReadContent(golden));
}

// Not stored: no version; stored: its version, and without a topology file the archive holds the
// data file alone.
TEST_F(CollectTest, VersionOnlyForAStoredCluster) {
  // The unstored round must come first, because what the stored round saves would still be there
  // for it.
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    // Removes the previous round's archive, so that exactly one is expected again.
    for (const auto& name : Archives()) fs::remove(work_ / name);
    auto m = Model("");
    if (stored) {
      config::Config saved = m->ToConfig();
      metadata::SaveConfig(&saved);
      // The five values are vendor, version, number, commit and raw version, as the expected text
      // below shows.
      metadata::SaveVersion("collect1", {"VyxDB", "5.0.6", "92.920", "abc123", "VyxDB 5.0.6"});
    }
    NewCollector({stored ? "" : topology_file_, stored ? "collect1" : ""}, *m)->Collect(ctx_);
    ASSERT_EQ(Archives().size(), 1u);
    const auto files = Unpacked(Archives()[0]);
    ASSERT_EQ(files.size(), stored ? 1u : 2u);
    // The last name in sorted order is the data file, whether or not topo.yml comes before it.
    const std::string& data = files.rbegin()->second;
    if (stored) {
      // The number is quoted because YAML would otherwise read 92.920 as a float; 5.0.6 is no
      // number and stays plain.
      EXPECT_NE(data.find("db_version:\n    vendor: VyxDB\n    version: 5.0.6\n    number: "
                          "\"92.920\"\n    commit_id: abc123\n    raw_version: VyxDB 5.0.6\n"),
                std::string::npos)
          << data;
    } else {
      EXPECT_NE(data.find("\ndb_version: null\n"), std::string::npos) << data;
    }
  }
}

// A node that cannot be reached, or a command that fails, ends the run before anything is written;
// only grep's "nothing found" in the package list is a finding.
TEST_F(CollectTest, FailuresWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(clusterinfo::LogicNode&, FakeExecutor&)> fault;
    std::string error;  // part of the failure's text
  };
  const std::vector<Case> cases = {
      {"unreachable",
       [](auto& ln, FakeExecutor& e) {
         // Fails one of the two users on the same host, so the error has to name the user as well
         // as the address.
         if (ln.User == "omm2") {
           e.FailConnect(std::make_exception_ptr(base::Error("dial tcp: connection refused")));
         }
       },
       "collect data of omm2@192.0.2.22: "},
      {"package list broken",
       [](auto& ln, FakeExecutor& e) {
         if (ln.Host == "192.0.2.21") {
           // This replaces the standard package reply. A status of 2 is an error in grep and not
           // an empty result, so it must end the run.
           e.On("numactl|bison", {"", "", std::make_exception_ptr(base::ExitError(2))});
         }
       },
       "collect data of omm@192.0.2.21: "},
      {"command failed",
       [](auto& ln, FakeExecutor& e) {
         if (ln.Host == "192.0.2.21") {
           // The expected error text is the command's stderr, so the failure has to carry it
           // through to the operator.
           e.On("ipcs -l", {"", "ipcs: denied", std::make_exception_ptr(base::ExitError(1))});
         }
       },
       "ipcs: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs fresh probes, or facts cached by the previous one could answer for its
    // hosts.
    platform::ResetDistroCacheForTest();
    auto m = Model("", c.fault);
    // The model is built outside ErrorOf, so the failure has to come from collecting and not from
    // setting up.
    const std::string err = ErrorOf([&] { NewCollector({topology_file_, ""}, *m)->Collect(ctx_); });
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    // The other nodes answer normally in these cases, so this also shows that their data is not
    // packed on its own.
    EXPECT_TRUE(Archives().empty());
    EXPECT_TRUE(file::ListDir(tmp_.string()).empty());
  }
}

}  // namespace
}  // namespace zuvak::collect
