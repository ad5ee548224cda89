// Model queries and changes, reachability checks and the parallel runners, over models whose
// logic nodes run on scripted executors.
#include <gtest/gtest.h>

#include <limits>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance_ops.h"
#include "cluster_testing.h"
#include "core/errx.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "topology/metadata.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::CodeOf;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Primary .1, standbys .2 and .4, a cascade standby .3 following .2.
constexpr const char* kFour = R"(global:
  cluster_name: quad
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
    password: pw
db_servers:
  - host: 10.0.0.1
    role: primary
    ha_ips: [10.0.1.1]
    az_name: AZ1
    az_priority: 1
  - host: 10.0.0.2
    role: standby
    az_name: AZ2
    az_priority: 2
  - host: 10.0.0.4
    role: standby
    az_name: AZ1
    az_priority: 3
  - host: 10.0.0.3
    role: cascade_standby
    upstream_host: 10.0.0.2
)";

// No roles, zones or passwords are given here. PingAndParallelRuns cuts this text at its last "  -
// host" to get a one-host config, so the second server must stay the final entry and keep that
// indentation.
constexpr const char* kTwo = R"(global:
  cluster_name: pair
  user: vyx
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
)";

// Each test builds its models through Model() and scripts the hosts through Exec(). The fixture
// members outlive the models, which are locals of the test body.
class QueryTest : public testing::ClusterTest {
 protected:
  // NewClusterInfo takes a raw pointer, so the config is parked in cfgs_ first. A test may call
  // this several times: the hosts' entries in execs_ then belong to the newest model, and scripts
  // for it must be set after the call.
  std::unique_ptr<ClusterInfo> Model(const std::string& yaml = kFour,
                                     std::vector<ClusterOption> opts = {WithSaveConfig(false)}) {
    cfgs_.push_back(std::make_unique<config::Config>(config::testing::Load(yaml)));
    auto m = NewClusterInfo(ctx_, cfgs_.back().get(), opts);
    testing::BindFakeExecutors(*m, execs_);
    return m;
  }
  // Uses at(), so a host that no model has bound throws instead of leaving a null entry in the map
  // to be dereferenced.
  FakeExecutor& Exec(const std::string& host) { return *execs_.at(host); }

  // Held by unique_ptr so that a Config keeps its address when a later Model() call makes the
  // vector grow.
  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

// Keeps the order of the list, so comparisons against it check ordering as well as membership.
std::vector<std::string> Hosts(const InstanceList& insts) {
  std::vector<std::string> out;
  for (const auto& i : insts) out.push_back(i->DBServer->Host);
  return out;
}

TEST_F(QueryTest, Lookups) {
  auto m = Model();
  const auto id2 = m->GetInstanceByIP("10.0.0.2")->ID;
  // The repeated address, the empty address, the id of the same instance and the id 0 add nothing:
  // four inputs give one instance.
  EXPECT_EQ(Hosts(m->GetInstanceByIPOrID({"10.0.0.2", "", "10.0.0.2"}, {id2, 0})),
            std::vector<std::string>{"10.0.0.2"});
  // One unknown entry fails the whole lookup even when the other list matches, and addresses and
  // ids have separate error codes.
  EXPECT_EQ(CodeOf([&] { m->GetInstanceByIPOrID({"10.9.9.9"}, {id2}); }), 50106);
  EXPECT_EQ(CodeOf([&] { m->GetInstanceByIPOrID({}, {id2, 77}); }), 50108);
  // An address listed in ha_ips finds the instance just as its host address does.
  EXPECT_EQ(m->GetInstanceByIP("10.0.1.1")->DBServer->Host, "10.0.0.1");
  EXPECT_EQ(m->GetInstanceByIP("10.0.0.9"), nullptr);
  // The loopback address stands for this machine's own address.
  m->GetInstanceByIP("10.0.0.4")->DBServer->Host = config::testing::kLocalIP;
  EXPECT_EQ(m->GetInstanceByIP("127.0.0.1")->DBServer->Host, config::testing::kLocalIP);

  const auto primary = m->GetPrimary();
  EXPECT_EQ(primary->DBServer->Host, "10.0.0.1");
  EXPECT_EQ(Hosts(m->GetDownstream(*primary)),
            (std::vector<std::string>{"10.0.0.2", "192.0.2.10"}));
  const auto s2 = m->GetInstanceByIP("10.0.0.2");
  EXPECT_EQ(Hosts(m->GetDownstream(*s2)), std::vector<std::string>{"10.0.0.3"});
  // Only the cascade standby yields an upstream here; a plain standby gives null although it is
  // downstream of the primary.
  EXPECT_EQ(m->GetUpstream(*s2), nullptr);
  EXPECT_EQ(m->GetUpstream(*m->GetInstanceByIP("10.0.0.3")), s2);
  // AZ1 has priorities 1 and 3 and AZ2 has 2, yet AZ2 comes first, so the order is not an
  // ascending sort on each zone's smallest priority.
  EXPECT_EQ(m->AzNames(), (std::vector<std::string>{"AZ2", "AZ1"}));
  EXPECT_EQ(m->GetLN("10.0.0.3", "vyx")->DBInst->DBServer->Role, "cascade_standby");
  EXPECT_EQ(m->PeerInstances(primary->ID).size(), 3u);

  // The role is given with a capital and stored in lower case, which matters because roles are
  // compared as exact strings.
  m->UpdateInstanceRole(primary->ID, "Primary");
  EXPECT_EQ(primary->DBServer->Role, "primary");
  m->UpdateInstanceRole(primary->ID, "standby");
  // Without a primary the first instance in role order stands in.
  EXPECT_EQ(m->GetPrimary(), m->DBInsts().front());
  // Unlike GetPrimary, this has no fallback and reports just the instances whose role is primary.
  EXPECT_TRUE(m->GetRealPrimaries().empty());

  // Ids are sorted as text.
  auto two = Model(kTwo);
  two->DBInsts()[0]->ID = 9001;
  two->DBInsts()[1]->ID = 10001;
  EXPECT_EQ(two->PGXCNodeName(), "dn_10001_9001");
  // The name was fixed by the first call. Built again from the ids 1 and 10001 it would read
  // dn_1_10001.
  two->DBInsts()[0]->ID = 1;
  EXPECT_EQ(two->PGXCNodeName(), "dn_10001_9001");

  ClusterInfo empty;
  EXPECT_EQ(empty.GetPrimary(), nullptr);
  // The minimum over no instances stays at its starting value, so a caller must not take it for a
  // real memory size.
  EXPECT_EQ(empty.MinKBMemory(ctx_), std::numeric_limits<int64_t>::max());
}

TEST_F(QueryTest, ExtendAndDrop) {
  auto m = Model();
  // An empty list is accepted and does not throw.
  m->ExtendLogicNodes({});
  // A second user on host .1 listening on the same port.
  auto extra = Model(std::string(kFour) +
                     "  - host: 10.0.0.1\n    user: other\n    user_password: pw\n    az_name: "
                     "AZ1\n    az_priority: 1\n    db_port: 28000\n");
  extra->GetLN("10.0.0.1", "other")->DBInst->DBServer->DBPort = 27000;
  EXPECT_EQ(ErrorOf([&] { m->ExtendLogicNodes({extra->GetLN("10.0.0.1", "other")}); }),
            "db port '27000' conflict on host 10.0.0.1");
  // This node clashes on port 27000 as well, but the error names the user, so the user check comes
  // before the port check.
  EXPECT_EQ(ErrorOf([&] { m->ExtendLogicNodes({extra->GetLN("10.0.0.2", "vyx")}); }),
            "append logic node: user vyx dn instance already exist");

  auto fresh = Model();
  fresh->DropLogicNodes({fresh->GetLN("10.0.0.2", "vyx")});
  EXPECT_EQ(fresh->NodeMap.count("10.0.0.2"), 0u);
  EXPECT_EQ(fresh->GetInstanceByIP("10.0.0.3")->DBServer->UpstreamHost, "10.0.0.4");
  EXPECT_TRUE(base::Contains(Logged(), "upstream dropped, follow another standby randomly"));
  // With no standby left the cascade standby keeps its upstream.
  fresh->DropLogicNodes({fresh->GetLN("10.0.0.4", "vyx")});
  EXPECT_EQ(fresh->GetInstanceByIP("10.0.0.3")->DBServer->UpstreamHost, "10.0.0.4");
}

TEST_F(QueryTest, RefreshStatesAndMemory) {
  auto m = Model();
  for (const auto& host : {"10.0.0.1", "10.0.0.2", "10.0.0.4"}) {
    Exec(host).On("status >/dev/null", testing::Out("0"));
  }
  Exec("10.0.0.1").On(" query", testing::Out("\tlocal_role : Standby\n"));
  Exec("10.0.0.2").On(" query", testing::Out("\tlocal_role : Primary\n"));
  Exec("10.0.0.4")
      .On(" query", testing::Out("\tlocal_role : Cascade Standby\n"
                                 " Receiver info:\n\tchannel : a:1<--10.0.0.2:5\n"));
  // The unreachable host: its state reads "SSH Disconnect", which fails the refresh.
  Exec("10.0.0.3")
      .FailConnect(std::make_exception_ptr(executor::SSHConnectError(
          std::make_exception_ptr(base::Error("dial tcp 10.0.0.3:22: no route to host")))));
  const std::string err = ErrorOf([&] { m->RefreshDBStates(ctx_); });
  EXPECT_TRUE(base::Contains(err, "10.0.0.3: gs_ctl: SSHConnectError: dial tcp 10.0.0.3:22"))
      << err;
  Exec("10.0.0.3").FailConnect(nullptr);
  EXPECT_EQ(m->GetInstanceByIP("10.0.0.2")->DBServer->Role, "primary");
  // Reached again while it waits for its upstream: its recorded upstream stays.
  Exec("10.0.0.3").On("status >/dev/null", testing::Out("0"));
  Exec("10.0.0.3")
      .On(" query", testing::Out("\tlocal_role : Cascade Standby\n"
                                 " Receiver info:\nNo information \n"));
  m->RefreshDBStates(ctx_);
  EXPECT_EQ(m->GetInstanceByIP("10.0.0.3")->DBServer->UpstreamHost, "10.0.0.2");
  const auto s4 = m->GetInstanceByIP("10.0.0.4")->DBServer;
  EXPECT_EQ(s4->Role, "cascade_standby");
  EXPECT_EQ(s4->UpstreamHost, "10.0.0.2");
  EXPECT_EQ(m->GetInstanceByIP("10.0.0.3")->DBServer->Role, "cascade_standby");

  for (const auto& [host, kb] : std::map<std::string, std::string>{
           {"10.0.0.1", "800"}, {"10.0.0.2", "300"}, {"10.0.0.3", "500"}, {"10.0.0.4", "900"}}) {
    Exec(host).On("MemTotal", testing::Out(kb));
  }
  // The smallest of 800, 300, 500 and 900 wins, whatever role its host has.
  EXPECT_EQ(m->MinKBMemory(ctx_), 300);
}

TEST_F(QueryTest, VersionFromHomeOrInstances) {
  metadata::ClusterTmpPath("quad");  // the cluster directory, as the installer makes it
  auto m = Model(kFour, {WithSaveConfig(true)});
  for (const auto& [host, exec] : execs_) {
    exec->On("version.cfg",
             host == "10.0.0.3" ? testing::Out("1") : testing::Out("VyxDB-5.0.6\n92.920\nabc"));
  }
  const auto v = m->GetVersionCfg(ctx_);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Version, "5.0.6");
  EXPECT_EQ(metadata::GetDBVersion("quad").Number, "92.920");

  // A new model reads the stored record and asks no instance.
  auto again = Model(kFour, {WithSaveConfig(true)});
  EXPECT_EQ(again->GetVersionCfg(ctx_)->CommitID, "abc");
  // This works because Model() bound new executors for the second model; the first model's had
  // already run commands.
  for (const auto& [host, exec] : execs_) EXPECT_TRUE(exec->Commands().empty()) << host;

  // The stored record has to go first, otherwise the version could be answered from it and the
  // instances' failures would not show.
  metadata::Remove("quad");
  auto none = Model();
  for (const auto& [host, exec] : execs_) exec->On("version.cfg", testing::Out("1"));
  EXPECT_TRUE(base::Contains(ErrorOf([&] { none->GetVersionCfg(ctx_); }),
                             "not found version.cfg on instance"));
}

TEST_F(QueryTest, AuthCopyAndPassword) {
  auto m = Model(kFour, {WithSaveConfig(false), WithSkipBuildAuth(true)});
  // Gives each node a root executor and no user executor. BindExecToInstance must follow the
  // change of ExecMixin so that the instance uses the new one, and execs_ is updated so that the
  // check below looks at the executors in use.
  for (const auto& ln : m->LogicNodes()) {
    auto sudo = std::make_shared<FakeExecutor>(ln->Host, "root");
    execs_[ln->Host] = sudo;
    ln->ExecMixin = testing::FakeMixin(nullptr, sudo, "quad");
    ln->BindExecToInstance();
  }
  m->BuildAuthDB(ctx_);
  for (const auto& [host, exec] : execs_) EXPECT_TRUE(exec->Commands().empty()) << host;

  m->UpdateDBPassword("new secret");
  const auto copy = m->DeepCopy();
  ASSERT_EQ(copy->LogicNodes().size(), 4u);
  const auto src = m->GetLN("10.0.0.1", "vyx");
  const auto dst = copy->GetLN("10.0.0.1", "vyx");
  // The copy shares the executors with its source but has its own server records, which are the
  // very objects in the copy's own config. An edit through either path is therefore seen by the
  // copy and not by the source. The password is carried over, the skip flag is not.
  EXPECT_EQ(dst->ExecMixin->SudoExec, src->ExecMixin->SudoExec);
  EXPECT_NE(dst->DBInst->DBServer, src->DBInst->DBServer);
  EXPECT_EQ(dst->DBInst->DBServer, copy->Cfg->GetDBServerByIP("10.0.0.1"));
  EXPECT_EQ(dst->DBInst->DBPassword, src->DBInst->DBPassword);
  EXPECT_FALSE(copy->SkipBuildAuth());
  dst->DBInst->DBServer->Role = "standby";
  EXPECT_EQ(src->DBInst->DBServer->Role, "primary");
}

TEST_F(QueryTest, HAAddressesOnTheirHost) {
  auto m = Model();
  auto ln = m->GetLN("10.0.0.1", "vyx");
  // 10.0.1.1 is a proper prefix of the host's 10.0.1.10, which a pattern count would accept.
  ln->DBInst->DBServer->HAIPs = {"10.0.1.1", "10.0.1.2"};
  const std::string listing =
      "1: lo    inet 127.0.0.1/8 scope host lo\n"
      "2: eth0    inet 10.0.0.1/24 scope global eth0\n"
      "2: eth0    inet 10.0.1.10/24 scope global eth0\n"
      "3: eth1    inet 10.0.1.20/24 scope global eth1\n";
  Exec("10.0.0.1").On("ip -o addr", testing::Out("127.0.0.1\n10.0.0.1\n10.0.1.10\n10.0.1.20"));
  EXPECT_TRUE(base::Contains(ErrorOf([&] { m->CheckHostAndHAIPsInNode(ctx_); }),
                             "some ha_ips '10.0.1.1,10.0.1.2' and host are not on the same node"));
  // Runs the command that the check really sent against a sample listing, which ties the scripted
  // answer above to what the command prints: bare addresses, one per line, without interface or
  // prefix length.
  EXPECT_EQ(testing::RunWithIP(Exec("10.0.0.1").Commands().back(), listing),
            "127.0.0.1\n10.0.0.1\n10.0.1.10\n10.0.1.20");
  ln->DBInst->DBServer->HAIPs = {"10.0.1.10", "10.0.1.20"};
  m->CheckHostAndHAIPsInNode(ctx_);
  // Nodes without HA addresses run nothing.
  EXPECT_TRUE(Exec("10.0.0.2").Commands().empty());
}

TEST_F(QueryTest, PingAndParallelRuns) {
  auto single = Model(std::string(kTwo).substr(0, std::string(kTwo).rfind("  - host")));
  single->PingCheck(ctx_);
  EXPECT_TRUE(Exec("10.0.0.1").Commands().empty());

  auto m = Model();
  // The command prints a target only when its ping fails, so these two lines mean two unreachable
  // peers, which the error joins with a comma.
  Exec("10.0.0.1").On("ping", testing::Out("10.0.0.3\n10.0.0.4"));
  EXPECT_TRUE(base::Contains(ErrorOf([&] { m->PingCheck(ctx_); }),
                             "* ping check 10.0.0.1->10.0.0.3,10.0.0.4 failed\n"));
  const std::string cmd = Exec("10.0.0.2").Commands().back();
  EXPECT_TRUE(base::Contains(cmd,
                             "timeout 2 ping -c 2 -s 1 -w 2 '10.0.0.1' > /dev/null 2>&1;if "
                             "[[ $? -ne 0 ]];then echo '10.0.0.1';fi;"));
  // A host does not ping itself. The quotes in the pattern make it match a whole address.
  EXPECT_FALSE(base::Contains(cmd, "'10.0.0.2'"));

  // Both standbys throw, and both messages must appear: the runner gathers the errors of all
  // instances instead of stopping at the first.
  const std::string err = ErrorOf([&] {
    m->DBParallelRun(ctx_, [](const base::Context&, Instance& inst) {
      if (inst.DBServer->Role == "standby") throw base::Error("boom " + inst.DBServer->Host);
    });
  });
  EXPECT_TRUE(base::Contains(err, "[10.0.0.2]: boom 10.0.0.2")) << err;
  EXPECT_TRUE(base::Contains(err, "[10.0.0.4]: boom 10.0.0.4")) << err;
  int count = 0;
  std::mutex mu;
  // The callbacks may run at the same time, hence the lock around the counter. Reading it
  // afterwards without the lock relies on the runner returning only once every callback has
  // finished.
  m->LogicNodesParallelRun(ctx_, [&](const base::Context&, LogicNode&) {
    std::lock_guard<std::mutex> lock(mu);
    ++count;
  });
  EXPECT_EQ(count, 4);
}

}  // namespace
}  // namespace zuvak::clusterinfo
