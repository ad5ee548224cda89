// The cluster model's build from topologies: hosts, logic nodes, instances and fakes, the
// enumerations, the port checks, the topology written back and the save.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "cluster/clusterinfo.h"
#include "cluster_testing.h"
#include "core/encrypt.h"
#include "core/file.h"
#include "support/error_text.h"
#include "topology/codec.h"

namespace zuvak::clusterinfo {
namespace {

namespace fs = std::filesystem;
using config::testing::FixturePath;
using zuvak::testing::ErrorOf;

class ModelTest : public testing::ClusterTest {
 protected:
  std::unique_ptr<ClusterInfo> Build(config::Config& cfg, bool save = false) {
    return NewClusterInfo(ctx_, &cfg, {WithSaveConfig(save)});
  }
  config::Config Fixture(const std::string& name) {
    return config::InitFromYaml(FixturePath(name + ".yml"), false);
  }
};

std::vector<std::string> Describe(const InstanceList& insts) {
  std::vector<std::string> out;
  for (const auto& i : insts) out.push_back(std::to_string(i->ID) + " " + i->DBServer->Role);
  return out;
}

TEST_F(ModelTest, BuildsEveryFixture) {
  struct Case {
    std::string fixture;
    size_t hosts;
    std::vector<std::string> db;
    size_t cm;
  };
  const std::vector<Case> cases = {
      {"single", 1, {"6001 primary"}, 0},
      {"replication", 3, {"6001 primary", "6002 standby", "6003 cascade_standby"}, 0},
      {"cm", 3, {"6001 primary", "6002 standby", "6003 standby"}, 3},
      {"dss", 2, {"6001 primary", "6002 standby"}, 2},
      {"jump", 2, {"6001 primary", "6002 standby"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    config::Config cfg = Fixture(c.fixture);
    auto model = Build(cfg);
    EXPECT_EQ(model->NodeMap.size(), c.hosts);
    EXPECT_EQ(model->LogicNodes().size(), c.hosts);  // one user per host in every fixture
    EXPECT_EQ(Describe(model->DBInsts()), c.db);
    EXPECT_EQ(model->CMInsts().size(), c.cm);
    for (const auto& ln : model->LogicNodes()) {
      // DB and CM instance of one user share the logic node's identities and the topology record.
      EXPECT_EQ(ln->DBInst->ExecMixin, ln->ExecMixin);
      if (ln->CMInst) {
        EXPECT_EQ(ln->CMInst->ExecMixin, ln->ExecMixin);
      }
      EXPECT_TRUE(ln->ExecMixin->GetExecutor());
    }
    // The model's global settings are a copy, its instances the topology's own records.
    EXPECT_NE(model->Global.get(), cfg.Global.get());
    EXPECT_EQ(model->DBInsts()[0]->DBServer.get(), cfg.GetPrimary().get());
  }
}

TEST_F(ModelTest, IdentitiesFollowTheSSHLogin) {
  // The jump fixture logs in as root on the first host and as admin on the second; both are
  // sudo identities of user omm. A login as the database user is its own identity.
  config::Config cfg = Fixture("jump");
  cfg.DBServers[1]->SSHOption = std::make_shared<config::SSHOption>();
  cfg.DBServers[1]->SSHOption->Host = cfg.DBServers[1]->Host;
  cfg.DBServers[1]->SSHOption->User = "omm";
  auto model = Build(cfg);
  const auto& first = model->NodeMap.at("10.0.0.1")->LogicNodeMap.at("omm")->ExecMixin;
  const auto& second = model->NodeMap.at("10.0.0.2")->LogicNodeMap.at("omm")->ExecMixin;
  EXPECT_TRUE(first->SudoExec && !first->DBUserExec);
  EXPECT_EQ(first->SudoExec->User(), "root");
  EXPECT_TRUE(second->DBUserExec && !second->SudoExec);

  // An SSH option without user: root for a remote host, the running user for this machine; the
  // choice is written into the topology's record.
  for (const auto& [host, user] : std::vector<std::pair<std::string, std::string>>{
           {"198.51.100.7", "root"}, {config::testing::kLocalIP, "deployer"}}) {
    auto opt = std::make_shared<config::SSHOption>();
    opt->Host = host;
    auto m = NewExecMixin(ctx_, "c1", host, "omm", opt, "");
    EXPECT_EQ(opt->User, user);
  }
  auto bad = std::make_shared<config::SSHOption>();
  bad->Host = "not-an-address";
  EXPECT_EQ(ErrorOf([&] { NewExecMixin(ctx_, "c1", "x", "omm", bad, ""); }),
            "IsLocalIP(\"not-an-address\"): invalid ip address: not-an-address");
}

// One DB server, one CM server of user `cm_user` on the first host, and one CM-only host.
constexpr const char* kCMTopology = R"(
global:
  cluster_name: mixed
  db_password: zUv6ODY5NmY4MzhDQUNFQUJBQk9GRzRiWXkwVFlRbWI3OTJZdlVReEhTb2xkOEJqSE44dzVmRE93U1JDR2s=
  db_port: 27000
  enable_cm: %s
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
cm_servers:
  - host: 10.0.0.1
    user: %s
  - host: 10.0.0.2
  - host: 10.0.0.9
)";

TEST_F(ModelTest, LogicNodesInstancesAndFakes) {
  config::Config cfg = config::testing::Load(base::Sprintf(kCMTopology, "true", "cmuser"));
  auto model = Build(cfg);
  const auto& first = model->NodeMap.at("10.0.0.1")->LogicNodeMap;
  ASSERT_EQ(first.size(), 2u);  // omm with the DB instance, cmuser with the CM instance
  EXPECT_TRUE(first.at("omm")->DBInst && !first.at("omm")->CMInst);
  EXPECT_TRUE(first.at("cmuser")->CMInst && first.at("cmuser")->IsFakeDB());
  const auto& both = model->NodeMap.at("10.0.0.2")->LogicNodeMap;
  ASSERT_EQ(both.size(), 1u);
  EXPECT_TRUE(both.at("omm")->DBInst && both.at("omm")->CMInst);

  // The CM-only host: its node takes the CM record's node id; DBInsts does not list it.
  const auto& cm_only = model->NodeMap.at("10.0.0.9");
  EXPECT_EQ(cm_only->ID, cfg.CMServers[2]->NodeID);
  auto ln = cm_only->LogicNodeMap.at("omm");
  EXPECT_TRUE(ln->IsFakeDB());
  EXPECT_EQ(model->DBInsts().size(), 2u);
  EXPECT_EQ(model->CMInsts().size(), 3u);
  EXPECT_EQ(model->CMInsts()[0]->CMServer->ID, 1);

  ln->PatchFakes();
  ASSERT_TRUE(ln->DBInst);
  EXPECT_EQ(ln->DBInst->ID, 0);
  EXPECT_EQ(ln->DBInst->DBServer->Role, "standby");
  EXPECT_EQ(ln->DBInst->DBServer->HAPort, 27001);
  EXPECT_EQ(ln->DBInst->DBServer->DBPort, 27000);
  EXPECT_TRUE(ln->IsFakeDB());
  EXPECT_TRUE(ln->GetEffectivePorts(false).empty()) << "fakes listen on nothing";
  EXPECT_EQ(model->DBInsts().size(), 2u);

  auto db_only = first.at("omm");
  db_only->PatchFakes();
  EXPECT_TRUE(db_only->CMInst && db_only->IsFakeCM());
  EXPECT_EQ(db_only->CMInst->CMServer->Port, 15300);
  EXPECT_EQ(model->CMInsts().size(), 3u);
  EXPECT_EQ((std::map<int64_t, std::string>{{27000, "db listen port"}, {27001, "db HA port"}}),
            db_only->GetEffectivePorts(true));

  // Fakes reach neither the topology nor the description.
  config::Config out = model->ToConfig();
  EXPECT_EQ(out.DBServers.size(), 2u);
  EXPECT_EQ(out.CMServers.size(), 3u);

  EXPECT_EQ(ErrorOf([&] { LogicNode().MakeFakeDB(); }), "nil cm instance, can not make fake db");
  EXPECT_EQ(ErrorOf([&] { LogicNode().MakeFakeCM(); }), "can not make fake cm without db instance");
}

TEST_F(ModelTest, CMServersIgnoredWithoutEnableCM) {
  config::Config cfg = config::testing::Load(base::Sprintf(kCMTopology, "false", "cmuser"));
  auto model = Build(cfg);
  EXPECT_TRUE(model->CMInsts().empty());
  EXPECT_EQ(model->NodeMap.count("10.0.0.9"), 0u);
  EXPECT_EQ(model->LogicNodes().size(), 2u);
}

TEST_F(ModelTest, RefusesClashesOnOneHost) {
  auto topology = [](const std::string& servers) {
    return "global:\n  cluster_name: clash\n  ssh_option:\n    user: root\n"
           "  db_password: "
           "zUv6ODY5NmY4MzhDQUNFQUJBQk9GRzRiWXkwVFlRbWI3OTJZdlVReEhTb2xkOEJqSE44dzVmRE93U1JDR2s="
           "\n" +
           servers;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"db_servers:\n  - {host: 10.0.0.1}\n  - {host: 10.0.0.1}\n",
       "different db instances should install to different users on host 10.0.0.1"},
      {"db_servers:\n  - {host: 10.0.0.1, user: a}\n  - {host: 10.0.0.1, user: b}\n",
       "db port '26000' conflict on host 10.0.0.1"},
      {"db_servers:\n  - {host: 10.0.0.1, user: a, db_port: 26000}\n"
       "  - {host: 10.0.0.1, user: b, db_port: 26001}\n",
       "db ... '26001' conflict on host 10.0.0.1"},
      {"  enable_cm: true\ndb_servers:\n  - {host: 10.0.0.1}\ncm_servers:\n"
       "  - {host: 10.0.0.1, user: a, port: 15300}\n  - {host: 10.0.0.1, user: b, port: 15300}\n",
       "cm port '15300' conflict on host 10.0.0.1"},
  };
  for (const auto& [servers, want] : cases) {
    SCOPED_TRACE(servers);
    config::Config cfg = config::testing::Load(topology(servers));
    const std::string got = ErrorOf([&] { Build(cfg); });
    if (want.rfind("db ... ", 0) == 0) {
      // Which of the two DB messages depends on the walk; the port is the clashing one.
      EXPECT_TRUE(got == "db port '26001' conflict on host 10.0.0.1" ||
                  got == "db ha_port '26001' conflict on host 10.0.0.1")
          << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }

  // A DB port equal to a CM port passes; a host with one logic node is never checked.
  for (const std::string servers :
       {"  enable_cm: true\ndb_servers:\n  - {host: 10.0.0.1, user: a, db_port: 15300}\n"
        "cm_servers:\n  - {host: 10.0.0.1, user: b, port: 15300}\n",
        "db_servers:\n  - {host: 10.0.0.1, db_port: 26000, ha_port: 26000}\n"}) {
    SCOPED_TRACE(servers);
    config::Config cfg = config::testing::Load(topology(servers));
    EXPECT_NO_THROW(Build(cfg));
  }
}

TEST_F(ModelTest, ToConfigAndSave) {
  config::Config cfg = Fixture("replication");
  for (auto& s : cfg.DBServers) s->DnName.clear();
  cfg.GetDBServerByIP("10.0.0.3")->UserPassword = "plain secret";
  metadata::ClusterTmpPath("trio");         // the cluster directory, as the installer makes it
  auto model = NewClusterInfo(ctx_, &cfg);  // saves by default

  const fs::path saved = metadata::ClusterPath("trio", {"topology.yml"});
  ASSERT_TRUE(fs::exists(saved));
  config::Config stored = metadata::GetClusterConfig("trio");
  ASSERT_EQ(stored.DBServers.size(), 3u);
  EXPECT_EQ(stored.DBServers[0]->Role, "primary");  // DBInsts order
  EXPECT_EQ(stored.DBServers[0]->DnName, "dn_6001");
  for (const auto& s : stored.DBServers) {
    EXPECT_TRUE(s->UserPassword.empty() || s->UserPassword.rfind("zUv6", 0) == 0);
    EXPECT_EQ(s->SSHOption->Password.rfind("zUv6", 0), 0u);
  }
  // The live model keeps its own records unchanged.
  EXPECT_EQ(cfg.GetDBServerByIP("10.0.0.3")->UserPassword, "plain secret");
  const config::Config again = model->ToConfig();
  EXPECT_EQ(again.DBServers[2]->Host, "10.0.0.3");
  EXPECT_EQ(encrypt::Decrypt(again.DBServers[2]->UserPassword), "plain secret");
  // Already scrambled values stay as they are.
  const std::string ssh_password = cfg.GetPrimary()->SSHOption->Password;
  if (ssh_password.rfind("zUv6", 0) == 0) {
    EXPECT_EQ(again.DBServers[0]->SSHOption->Password, ssh_password);
  }
  EXPECT_TRUE(again.CMServers.empty());
  EXPECT_NE(Logged().find("\"dn_name\": \"dn_6001\""), std::string::npos) << Logged();
}

TEST_F(ModelTest, BuildWithoutSaveLeavesTheHomeUntouchedAndConnectsToNobody) {
  // A listening socket that would see any connection attempt of the build.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  config::Config cfg = Fixture("replication");
  for (auto& s : cfg.DBServers) {
    s->SSHOption->Port = ntohs(addr.sin_port);
    s->SSHOption->User = "nobody";
  }
  const auto before = file::ListDir(metadata::Get().DataDir);
  auto model = NewClusterInfo(ctx_, &cfg, {WithSaveConfig(false)});
  EXPECT_EQ(file::ListDir(metadata::Get().DataDir), before);
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the build connected";
  close(listener);
  EXPECT_EQ(ErrorOf([&] { NewClusterInfo(ctx_, nullptr); }), "[ZUVAK-50107] nil config");
}

TEST_F(ModelTest, AppendLogicNodeMerges) {
  config::Config cfg = config::testing::Load(base::Sprintf(kCMTopology, "true", "cmuser"));
  auto model = Build(cfg);
  auto& node = *model->NodeMap.at("10.0.0.1");
  auto other = model->NodeMap.at("10.0.0.9")->LogicNodeMap.at("omm");  // CM only
  other->User = "cmuser";
  EXPECT_EQ(ErrorOf([&] { node.AppendLogicNode(other); }),
            "append logic node: user cmuser cm instance already exist");
  auto fresh = model->NodeMap.at("10.0.0.2")->LogicNodeMap.at("omm");
  fresh->User = "newuser";
  node.AppendLogicNode(fresh);
  EXPECT_EQ(node.LogicNodeMap.at("newuser")->Host, "10.0.0.1");
}

}  // namespace
}  // namespace zuvak::clusterinfo
