// davido's command set: the topology it rebuilds from a static configuration file the writer
// made, the local target and the cluster-manager refusal, the words it does not know, and the
// built program's failure (red text on standard output, status 1, the debug log kept).
#include "commands/davido/davido.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "commands/davido/cluster_config.h"
#include "core/file.h"
#include "core/pwfile.h"
#include "core/version.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "support/program_status.h"
#include "support/test_paths.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::davido {
namespace {

using zuvak::testing::ErrorOf;
namespace fs = std::filesystem;

// Primary on this machine (the tests' address 192.0.2.10), a standby and its cascade.
constexpr const char* kThree = R"(global:
  cluster_name: written
  user: omm
  base_dir: /opt/vyx
  db_port: 26000
  ssh_option:
    user: root
    password: pw
db_servers:
  - host: 192.0.2.10
    role: primary
  - host: 192.0.2.11
    role: standby
  - host: 192.0.2.12
    role: cascade_standby
    upstream_host: 192.0.2.11
)";

// Sets up an installed node under root_: the directories, and the environment variables that point
// to them. A test makes the file's bytes with StaticConfig, puts them in place with Install, and
// then calls InitCfg, which looks under GAUSSHOME. Everything changed here belongs to the whole
// process, so TearDown has to undo it.
class DavidoTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    // root_ belongs to the base fixture, so its SetUp runs before directories are made below it.
    ClusterTest::SetUp();
    for (const char* d : {"app/bin", "log", "tool", "tmp"}) fs::create_directories(root_ / d);
    Setenv("GAUSSHOME", root_ / "app");
    Setenv("GAUSSLOG", root_ / "log");
    Setenv("GPHOME", root_ / "tool");
    Setenv("PGHOST", root_ / "tmp");
    Setenv("GS_CLUSTER_NAME", "dv");
    // InitCfg points this process-wide path at the running user's own file, so the earlier value
    // is kept for TearDown.
    saved_known_hosts_ = executor::KnownHostsPath();
  }
  void TearDown() override {
    for (const char* n : {"GAUSSHOME", "GAUSSLOG", "GPHOME", "PGHOST", "GS_CLUSTER_NAME"}) {
      unsetenv(n);
    }
    executor::SetKnownHostsPath(saved_known_hosts_);
    ClusterTest::TearDown();
  }
  // The last argument makes setenv overwrite an existing value, which lets a loop reset a variable
  // between cases.
  static void Setenv(const char* name, const fs::path& value) { setenv(name, value.c_str(), 1); }

  // The file the writer makes for `yaml` with `local_node` as this host's node.
  std::string StaticConfig(const std::string& yaml, int64_t local_node) {
    // The model gets the address of cfg, so cfg is declared first and outlives it.
    config::Config cfg = config::testing::Load(yaml);
    auto m = OfflineModel(&cfg);
    clusterinfo::testing::ScriptedByHost execs;
    // Fake executors stand in for the hosts, so no connection is needed. Each answers hostname
    // with "node-" and the last part of its address, for example node-11 for 192.0.2.11.
    clusterinfo::testing::BindFakeExecutors(
        *m, execs, [](clusterinfo::LogicNode& ln, zuvak::testing::FakeExecutor& e) {
          e.On("hostname", clusterinfo::testing::Out("node-" + base::Split(ln.Host, ".").back()));
        });
    return m->GenerateStaticConfig(ctx_, local_node, 1700000000);
  }
  void Install(const std::string& bytes) {
    // Replaces any earlier content. The unnamed stream is closed at the end of the statement, so
    // the bytes are in the file before InitCfg opens it. Binary mode keeps them unchanged.
    std::ofstream(root_ / "app/bin/cluster_static_config", std::ios::binary) << bytes;
  }

  std::string saved_known_hosts_;
};

TEST_F(DavidoTest, RebuildsTheTopologyWithTheRunningUserAndTheProfilesDirectories) {
  for (const bool cm : {false, true}) {
    SCOPED_TRACE(cm ? "cm" : "no cm");
    std::string yaml = kThree;
    // A replace of length zero inserts: the new line lands in the global section, just before
    // ssh_option.
    if (cm) yaml.replace(yaml.find("  ssh_option:"), 0, "  enable_cm: true\n");
    Install(StaticConfig(yaml, 2));
    const ClusterConfig cc = InitCfg();
    const pwfile::User me = pwfile::Current();
    const config::Config& c = cc.Config;
    EXPECT_EQ(cc.LocalNodeID, 2);
    // The YAML said "written", omm and /opt/vyx. The name now comes from GS_CLUSTER_NAME, the user
    // is whoever runs the test, and the base directory is the one holding the profile's
    // directories.
    EXPECT_EQ(c.Global->ClusterName, "dv");
    EXPECT_EQ(c.Global->EnableCM, cm);
    EXPECT_EQ(c.Global->User, me.Name);
    EXPECT_EQ(c.Global->BaseDir, root_.string());
    EXPECT_EQ(c.Global->TmpDir, (root_ / "tmp").string());
    // Fatal, because the loops below would pass without checking anything if the lists were empty.
    ASSERT_EQ(c.DBServers.size(), 3u);
    ASSERT_EQ(c.CMServers.size(), cm ? 3u : 0u);
    for (const auto& s : c.DBServers) {
      SCOPED_TRACE(s->Host);
      EXPECT_EQ(s->User, me.Name);
      // The root login and password of the YAML must not come back; access is by the running
      // user's key.
      EXPECT_EQ(s->SSHOption->User, me.Name);
      EXPECT_EQ(s->SSHOption->Host, s->Host);
      EXPECT_EQ(s->SSHOption->KeyFile, me.Home + "/.ssh/zuvak_ed25519");
      EXPECT_EQ(s->AppDir, (root_ / "app").string());
      EXPECT_EQ(s->LogDir, (root_ / "log").string());
      EXPECT_EQ(s->ToolDir, (root_ / "tool").string());
      EXPECT_EQ(s->TmpDir, (root_ / "tmp").string());
      // In contrast to the directories above, which follow the environment, the data directory is
      // the one recorded in the file.
      EXPECT_EQ(s->DataDir, "/opt/vyx/data");
    }
    for (const auto& s : c.CMServers) {
      EXPECT_EQ(s->User, me.Name);
      EXPECT_EQ(s->SSHOption->KeyFile, me.Home + "/.ssh/zuvak_ed25519");
    }
    // The install's trust step wrote every peer's keys there; there is no metadata home.
    EXPECT_EQ(executor::KnownHostsPath(), me.Home + "/.ssh/known_hosts");
  }
}

TEST_F(DavidoTest, FilesThatGiveNoTopology) {
  const std::string path = (root_ / "app/bin/cluster_static_config").string();
  // Built once, for node 1, and written afresh before each case.
  const std::string whole = StaticConfig(kThree, 1);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // The zero-filled file has 8192 bytes, accepted as a header without servers. Cutting the real
  // file at 9000 leaves 808 bytes beyond that, which end inside a record. The size case grows the
  // file to one byte over the limit of 16777216.
  const std::vector<Case> cases = {
      // The path is then relative, and the open fails with the file-system error.
      {"no GAUSSHOME", [] { unsetenv("GAUSSHOME"); },
       "open bin/cluster_static_config: no such file or directory"},
      {"no file", [&] { fs::remove(path); }, "open " + path + ": no such file or directory"},
      {"a header and no server", [&] { Install(std::string(8192, '\0')); },
       "no db server found in " + path},
      {"cut in a record", [&] { Install(whole.substr(0, 9000)); },
       "Expected size is bigger than actual size of message"},
      // Not read at all: more than any cluster's file could be, or a device (last: the file's
      // place then holds a link).
      {"too large", [&] { fs::resize_file(path, file::kMaxConfigFileSize + 1); },
       path + " is larger than 16777216 bytes"},
      {"a device",
       [&] {
         // The file has to go first, since a symlink cannot be created over an existing name.
         fs::remove(path);
         fs::create_symlink("/dev/null", path);
       },
       path + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the previous case, which may have unset the variable or removed the file. arrange
    // must come after both lines, or its damage would be repaired again.
    Setenv("GAUSSHOME", root_ / "app");
    Install(whole);
    c.arrange();
    EXPECT_EQ(ErrorOf([] { InitCfg(); }), c.error);
  }
}

TEST_F(DavidoTest, LocalTargetIsThisHostsServer) {
  Install(StaticConfig(kThree, 1));
  // Loaded once; the loop then sets LocalNodeID by hand instead of writing a file for each node.
  ClusterConfig cc = InitCfg();
  struct Case {
    int64_t node;
    bool local;
    std::string host;
    std::string want;  // or the error
  };
  // An explicit host wins, whether or not the local target is asked for. With neither, the result
  // is empty. Asking for the local target takes the server of LocalNodeID and requires its address
  // to be on this machine: node 1 passes, node 2 is refused for its address, and node 9 matches no
  // server.
  const std::vector<Case> cases = {
      {1, true, "", "192.0.2.10"},
      {1, false, "", ""},
      {2, true, "192.0.2.12", "192.0.2.12"},
      {2, false, "192.0.2.12", "192.0.2.12"},
      // A file copied from a peer names the peer's node as its own.
      {2, true, "", "ip '192.0.2.11' is not local host"},
      {9, true, "", "not found the dbserver[nodeid=9] belong this node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    cc.LocalNodeID = c.node;
    std::string got;
    try {
      // The target and the error text land in the same string, so one comparison covers both
      // outcomes.
      got = LocalTarget(cc, c.local, c.host);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(DavidoTest, TheClusterManagerRefusesWhatItWouldUndo) {
  config::Config cfg = config::testing::Load(kThree);
  // These commands change the state of the servers and are refused once a cluster manager is
  // enabled; the ones in the next list just report and must pass in both rounds.
  const std::vector<std::string> refused = {"start", "stop",     "restart",
                                            "build", "failover", "switchover"};
  const std::vector<std::string> allowed = {"status", "show-guc", "show-hba"};
  for (const bool cm : {false, true}) {
    cfg.Global->EnableCM = cm;
    for (const auto& name : refused) {
      // ErrorOf yields an empty string when nothing is thrown, so "" here means the command is let
      // through.
      EXPECT_EQ(ErrorOf([&] { CMFilter(cfg, name); }),
                cm ? "couldn't use this subcommand due to cm installed" : "")
          << name;
    }
    for (const auto& name : allowed) EXPECT_EQ(ErrorOf([&] { CMFilter(cfg, name); }), "") << name;
  }
}

TEST_F(DavidoTest, VersionReadsNothingAndForeignWordsAreUnknown) {
  // With the variable gone, loading the configuration would fail, so success below shows that
  // neither the version nor the help needs it.
  unsetenv("GAUSSHOME");
  std::ostringstream out;
  Execute({"--version"}, &out);
  EXPECT_EQ(out.str(), version::Current().String() + "\n");
  for (const std::string word : {"help", "completion", "version"}) {
    EXPECT_EQ(ErrorOf([&] { Execute({word}, &out); }),
              "unknown command \"" + word + "\" for \"davido\"");
  }
  std::ostringstream listing;
  Execute({"-h"}, &listing);
  std::vector<std::string> names;
  bool in_list = false;
  // Collects the first word of each line between the heading and the next blank line. The
  // comparison afterwards covers the order as well as the names.
  for (const auto& line : base::Split(listing.str(), "\n")) {
    if (line == "Available Commands:") {
      in_list = true;
    } else if (in_list && line.empty()) {
      break;
    } else if (in_list) {
      names.push_back(base::Fields(line).front());
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"start", "stop", "restart", "build", "status",
                                             "show-guc", "show-hba", "failover", "switchover"}))
      << listing.str();
}

// Runs the built davido with `env` added; its standard output and exit status (124 when it hung).
std::pair<std::string, int> RunDavido(const std::string& env, const std::string& args) {
  // The parts are joined without quoting, so the shell interprets them. That lets args carry a
  // redirection, as ">/dev/full" does below, but a path with blanks would be split. Standard error
  // is dropped, so the result holds standard output alone.
  const std::string cmd =
      "timeout 60 env " + env + " " + zuvak::testing::DavidoPath() + " " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // Not an ASSERT, because gtest's fatal assertions work just in functions returning void. A
  // failed popen is reported here and gives status -1.
  EXPECT_NE(p, nullptr) << cmd;
  return {out, p != nullptr ? zuvak::testing::ShellStatus(pclose(p)) : -1};
}

TEST_F(DavidoTest, AFailureIsPrintedOnStandardOutputAndExitsOne) {
  const std::string home = (root_ / "none").string();
  // The explicit GAUSSHOME overrides the one from SetUp and names a directory that does not exist,
  // so opening the configuration fails.
  const auto [out, code] =
      RunDavido("GAUSSHOME=" + home + " GAUSSLOG=" + (root_ / "log").string(), "status");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "open " + home + "/bin/cluster_static_config: no such file or directory\n");
  // The failed run's debug log stays, named by its start time.
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(root_ / "log")) {
    logs.push_back(e.path().filename().string());
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("davido-20") && logs[0].ends_with("-debug.log")) << logs[0];
  // Compares lengths with a sample name, which checks the shape of the time stamp without
  // depending on the clock.
  EXPECT_EQ(logs[0].size(), std::string("davido-2024-05-14T09_30_00-debug.log").size());
}

// Standard output that takes nothing fails the run; a pipe in the static configuration's place is
// refused instead of waited on.
TEST_F(DavidoTest, OutputThatIsLostAndAPipeForAFileFail) {
  // Writing to /dev/full fails with "no space left". The captured text is empty because the output
  // went there and not into the pipe.
  EXPECT_EQ(RunDavido("", "--version >/dev/full"), std::make_pair(std::string(), 1));
  const std::string path = (root_ / "app/bin/cluster_static_config").string();
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here. If
  // davido opened it that way, the timeout would end the run with 124 instead of the expected 1.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const std::string env =
      "GAUSSHOME=" + (root_ / "app").string() + " GAUSSLOG=" + (root_ / "log").string();
  EXPECT_EQ(RunDavido(env, "status"), std::make_pair(path + " is not a regular file\n", 1));
}

}  // namespace
}  // namespace zuvak::davido
