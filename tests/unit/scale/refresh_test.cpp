// The address refresh over scripted executors: the replacement values, the whole-address deletion
// run on a real file, what a refresh without replacements leaves alone, and the failures that end
// it before anything changes or before the topology is saved.
#include "scale/refresh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "cluster/auth.h"
#include "core/util.h"
#include "support/error_text.h"
#include "topology/metadata.h"
#include "unit/scale/scale_testing.h"

namespace zuvak::scale {
namespace {

using testing::kCM;
using testing::kThree;
using testing::Out;

// A refused list must leave got empty: the exception comes before the assignment, so no partly
// parsed map gets out. An empty err means that parsing succeeds.
TEST(RefreshValues, ParsedOrRefused) {
  struct Case {
    std::vector<std::string> values;
    std::string err;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, "", {}},
      {{" 10.0.0.1=10.0.0.9 ", "10.0.0.2=10.0.0.8", "10.0.0.1=10.0.0.7"},
       "",
       {{"10.0.0.1", "10.0.0.7"}, {"10.0.0.2", "10.0.0.8"}}},
      {{"10.0.0.1"}, "invalid value: 10.0.0.1", {}},
      {{"10.0.0.1=10.0.0.2=10.0.0.3"}, "invalid value: 10.0.0.1=10.0.0.2=10.0.0.3", {}},
      {{"10.0.0.1=10.0.0.300"}, "not a valid IPv4 address: 10.0.0.300", {}},
      {{"0.0.0.0=10.0.0.3"}, "not a valid IPv4 address: 0.0.0.0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.values, " "));
    std::map<std::string, std::string> got;
    EXPECT_EQ(zuvak::testing::ErrorOf([&] { got = parseReplaceIPValues(c.values); }), c.err);
    EXPECT_EQ(got, c.want);
  }
}

// Run in a shell on a real file: only whole occurrences of the old addresses go.
TEST(RefreshDeletion, WholeAddressesOnly) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "refresh-del";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "pg_hba.conf").string();
  std::ofstream(file) << "local all all trust\n"
                         "host all all 10.0.0.1/32 sha256\n"
                         "host replication vyx 10.0.0.1/32 trust\n"
                         "host all all 10.0.0.12/32 sha256\n"
                         "host all all 110.0.0.1/32 sha256\n"
                         "host all all 10.0.0.2/32 sha256\n"
                         "host all all 10.0.0.3/32 sha256\n"
                         "host all all 10.0.0.3\n";
  const std::string cmd = DeleteIPLinesCmd({"10.0.0.1", "10.0.0.3"}, file);
  // The command carries its own quotes, so it is quoted once more to reach bash as a single
  // argument.
  ASSERT_EQ(std::system(("bash -c " + util::ShellQuote(cmd)).c_str()), 0) << cmd;
  std::ostringstream left;
  left << std::ifstream(file).rdbuf();
  EXPECT_EQ(left.str(),
            "local all all trust\n"
            "host all all 10.0.0.12/32 sha256\n"
            "host all all 110.0.0.1/32 sha256\n"
            "host all all 10.0.0.2/32 sha256\n");
  std::filesystem::remove_all(dir);
}

// Builds a refresher whose hosts are scripted executors. Make() has to come first in a test: it
// binds the executors, and only then can a test add replies for a host.
class RefreshTest : public testing::ScaleTest {
 protected:
  void SetUp() override {
    ScaleTest::SetUp();
    // The topology is saved into this directory.
    std::filesystem::create_directories(metadata::ClusterPath("c"));
  }
  std::unique_ptr<Refresher> Make(const char* topology, std::vector<std::string> replace) {
    // The refresher gets only a raw pointer to this configuration. The fixture owns it, so it
    // outlives Make() and can be compared after the refresh.
    stored_ = std::make_shared<config::Config>(config::testing::Load(topology));
    RefreshOption opt;
    opt.ReplaceIPs = std::move(replace);
    auto r = NewRefresher(ctx_, &opt, stored_.get());
    Bind(r->Cinfo());
    // Every host answers that vyx owns its directories, which the ownership check accepts. A test
    // that needs another answer adds a more specific one afterwards.
    for (const auto& [host, e] : users_) e->On("stat -c", Out("vyx")).On("id -u", Out("0"));
    return r;
  }
  std::string All(const std::string& host) const {
    return base::Join(users_.at(host)->Commands(), "\n");
  }
  std::shared_ptr<config::Config> stored_;
};

TEST_F(RefreshTest, WithoutReplacementsOnlyChecksDistributesAndSaves) {
  auto r = Make(kThree, {});
  r->Refresh(ctx_);
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    SCOPED_TRACE(host);
    const std::string cmds = All(host);
    EXPECT_TRUE(base::Contains(cmds, "stat -c '%U' '/data/vyx/data' || true")) << cmds;
    EXPECT_EQ(users_[host]->Uploads().size(), 1u);
    EXPECT_FALSE(base::Contains(cmds, "gs_guc")) << cmds;
    EXPECT_FALSE(base::Contains(cmds, "pg_hba.conf")) << cmds;
    EXPECT_FALSE(base::Contains(cmds, "reload")) << cmds;
  }
  EXPECT_EQ(metadata::GetClusterConfig("c").DBServers.size(), 3u);
  EXPECT_TRUE(base::Contains(Log(), "refresh successfully"));
}

// One bad host out of three, and not the one being replaced, is enough to refuse. No host may have
// received a file or an edit by then, so the check has to finish everywhere before the first
// change.
TEST_F(RefreshTest, ForeignDataDirectoryRefusesBeforeAnythingChanges) {
  auto r = Make(kThree, {"10.0.0.2=10.0.0.12"});
  users_["10.0.0.3"]->On("stat -c '%U' '/data/vyx/data'", Out("root"));
  EXPECT_EQ(zuvak::testing::CodeOf([&] { r->Refresh(ctx_); }), 50304);
  for (const auto& [host, e] : users_) {
    EXPECT_TRUE(e->Uploads().empty()) << host;
    EXPECT_FALSE(base::Contains(All(host), "sed -i")) << host;
  }
  EXPECT_FALSE(std::filesystem::exists(metadata::ClusterPath("c", {"topology.yml"})));
}

TEST_F(RefreshTest, ReplacedAddressRewritesEveryInstanceAndIsSaved) {
  auto r = Make(kThree, {"10.0.0.2=10.0.0.12"});
  // The replacement is already applied when Make() binds the executors, so the host is known by
  // its new address before Refresh() runs.
  ASSERT_TRUE(users_.count("10.0.0.12"));
  r->Refresh(ctx_);
  for (const char* host : {"10.0.0.1", "10.0.0.12", "10.0.0.3"}) {
    SCOPED_TRACE(host);
    const std::string cmds = All(host);
    // Access rules are deleted by the old address, on every host and not just on the one that
    // moved.
    EXPECT_TRUE(base::Contains(cmds, DeleteIPLinesCmd({"10.0.0.2"}, "/data/vyx/data/pg_hba.conf")))
        << cmds;
    EXPECT_TRUE(base::Contains(cmds, std::string("-c 'local_bind_address='\\''") + host + "'\\'''"))
        << cmds;
    EXPECT_TRUE(base::Contains(cmds, "' reload")) << cmds;
  }
  // The neighbour's replication settings must name the new address as their peer.
  EXPECT_TRUE(base::Contains(All("10.0.0.3"), "remotehost=10.0.0.12"));
  const auto saved = metadata::GetClusterConfig("c");
  EXPECT_EQ(saved.DBServers[1]->Host, "10.0.0.12");
  EXPECT_EQ(stored_->DBServers[1]->Host, "10.0.0.2");  // the command's topology stays
}

// Turns the lookup into a yes or no: an exception of any kind counts as no stored login.
bool Stored(const std::string& host) {
  try {
    clusterinfo::UpdateAuthHost("c", host, host, "vyx", false);  // same host: only looks
    return true;
  } catch (...) {
    return false;
  }
}

// The database user's stored login moves with its host: left under the old address it would be
// stale once a key was installed for the new one, and a refresh back would log in with it.
TEST_F(RefreshTest, StoredLoginFollowsTheNewAddress) {
  // The login must be stored before Make(), because the entry for the new address is already there
  // when Make() returns. Refresh() then removes the old entry.
  clusterinfo::SSHUserAuth auth;
  auth.Host = "10.0.0.2";
  auth.User = "vyx";
  auth.Port = 22;
  clusterinfo::StoreAuth("c", auth);
  auto r = Make(kThree, {"10.0.0.2=10.0.0.12"});
  EXPECT_TRUE(Stored("10.0.0.12"));
  EXPECT_TRUE(Stored("10.0.0.2"));  // until the new addresses are saved
  r->Refresh(ctx_);
  EXPECT_TRUE(Stored("10.0.0.12"));
  EXPECT_FALSE(Stored("10.0.0.2"));
}

// A stopped instance fails the reload after the settings were written; nothing is saved.
TEST_F(RefreshTest, FailedReloadLeavesTheTopologyUnsaved) {
  auto r = Make(kThree, {"10.0.0.2=10.0.0.12"});
  // Only the reload on this host is scripted to fail, so the gs_guc command found below shows that
  // the settings went out before it.
  users_["10.0.0.3"]->On("reload",
                         {"", "no server running", std::make_exception_ptr(base::ExitError(1))});
  EXPECT_FALSE(zuvak::testing::ErrorOf([&] { r->Refresh(ctx_); }).empty());
  EXPECT_TRUE(base::Contains(All("10.0.0.3"), "gs_guc"));
  EXPECT_FALSE(std::filesystem::exists(metadata::ClusterPath("c", {"topology.yml"})));
}

// With the cluster manager the restart follows the reloads and comes before the save.
TEST_F(RefreshTest, CMRestartRunsAfterTheReloads) {
  // An address replaced by itself still counts as a replacement, so the rewrite and the reloads
  // run while the hosts keep their addresses.
  auto r = Make(kCM, {"10.0.0.1=10.0.0.1"});
  r->Refresh(ctx_);
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    SCOPED_TRACE(host);
    const auto cmds = users_[host]->Commands();
    // The command count stands for "not found". reload ends at the last match and pause at the
    // first, so reload < pause means that no reload follows the pause. With 12 commands, a missing
    // reload stays at 12 and fails the first check; a missing pause stays at 12 and fails the
    // second.
    size_t reload = cmds.size(), pause = cmds.size();
    for (size_t i = 0; i < cmds.size(); ++i) {
      if (base::Contains(cmds[i], "' reload")) reload = i;
      if (base::Contains(cmds[i], "# comment om_monitor crontab") && pause == cmds.size())
        pause = i;
    }
    EXPECT_LT(reload, pause);
    EXPECT_LT(pause, cmds.size());
    // One script pauses the node, the other resumes it.
    EXPECT_EQ(users_[host]->Scripts().size(), 2u);
  }
  EXPECT_TRUE(std::filesystem::exists(metadata::ClusterPath("c", {"topology.yml"})));
}

}  // namespace
}  // namespace zuvak::scale
