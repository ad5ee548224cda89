// node.conf of the VyxHA daemon: reading the file, the zone of a host, every check against the
// cluster in its order, the targets it chooses, and the synchronous standbys over canned
// replication rows.
#include "addons/vyxha_conf.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "core/logger.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "unit/cluster/cluster_testing.h"
#include "unit/ops/ops_testing.h"

namespace zuvak::vyxha {
namespace {

using cluster::testing::LinesWith;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

constexpr const char* kTopo =
    "global:\n"
    "  cluster_name: ha\n"
    "  user: omm\n"
    "  group: dba\n"
    "  base_dir: /data/vyx\n"
    "  db_port: 26000\n"
    "  ssh_option:\n"
    "    user: root\n"
    "    password: secret\n"
    "db_servers:\n"
    "  - host: 10.0.0.1\n"
    "    role: primary\n"
    "    az_name: AZ1\n"
    "  - host: 10.0.0.2\n"
    "    role: standby\n"
    "    az_name: %s\n"
    "  - host: 10.0.0.3\n"
    "    role: standby\n"
    "    az_name: %s\n";

// Full mode, every cluster host in a zone.
constexpr const char* kConf =
    "; written by the operator\n"
    "[config]\n"
    "db_port=26000\n"
    "db_user=omm\n"
    "db_datadir=DATADIR\n"
    "lite_mode=false\n"
    "agent_port=8081\n"
    "primary_info=/opt/ha/meta/primary_info\n"
    "standby_info=/opt/ha/meta/standby_info\n"
    "log_dir=/opt/ha/log\n"
    "heartbeat_interval=3\n"
    "[host1]\n"
    "ip=10.0.0.1\n"
    "heartbeat_ips=192.168.0.1, 192.168.1.1\n"
    "[host2]\n"
    "ip=10.0.0.2\n"
    "heartbeat_ips=\n"
    "[host3]\n"
    "ip=10.0.0.3\n"
    "heartbeat_ips=\n"
    "[zone1]\n"
    "vip=10.0.0.100\n"
    "hosts=host1,host2\n"
    "ping_list=10.0.0.254\n"
    "cascades=\n"
    "arping=10.0.0.253\n"
    "[zone2]\n"
    "vip=\n"
    "hosts=host3\n"
    "ping_list=10.0.1.254,10.0.1.253\n"
    "cascades=\n"
    "arping=\n"
    "[daemon]\n"
    "restart_count=3\n";

// Builds a fake cluster and a matching node.conf text for each test. Model has to run before Conf,
// because Conf takes the data directory from the primary in model_.
class VyxHAConfTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  // The current prompter is global state, so a scripted one left installed would leak into the
  // next test.
  void TearDown() override {
    prompter::SetCurrent(nullptr);
    LoggedClusterTest::TearDown();
  }

  // The model with the standbys in the given AZs; the primary answers the replication query
  // with `senders` (gsql rows "channel|sync_state").
  clusterinfo::ClusterInfo& Model(const std::string& senders, const std::string& az2 = "AZ1",
                                  const std::string& az3 = "AZ1") {
    // cfg_ owns the configuration and the model receives only a raw pointer to it, so it has to
    // stay alive while the model is in use.
    cfg_ = std::make_unique<config::Config>(config::testing::Load(base::Sprintf(kTopo, az2, az3)));
    model_ = OfflineModel(cfg_.get());
    clusterinfo::testing::BindFakeExecutors(*model_, execs_, [&](auto& ln, FakeExecutor& e) {
      if (ln.Host == "10.0.0.1")
        e.On("pg_stat_get_wal_senders", clusterinfo::testing::Out(senders));
    });
    return *model_;
  }

  std::string Conf(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    std::string text = kConf;
    // Filled in before the edits run, so that an edit can search for the real directory, as the
    // db_datadir cases do.
    text = base::ReplaceAll(text, "DATADIR", model_->GetPrimary()->DBServer->DataDir);
    for (const auto& [from, to] : edits) {
      // An edit that matches nothing would leave the text valid and the test would check the wrong
      // input, so a missing match is reported with the string that was sought.
      EXPECT_TRUE(base::Contains(text, from)) << from;
      text = base::ReplaceAll(text, from, to);
    }
    return text;
  }

  static std::string Senders(const std::string& s2, const std::string& s3) {
    return "10.0.0.1:26001-->10.0.0.2:5000|" + s2 + "\n10.0.0.1:26001-->10.0.0.3:5000|" + s3;
  }

  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<clusterinfo::ClusterInfo> model_;
  // Keyed by host address, which lets a test look up what was run on one particular host.
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

TEST_F(VyxHAConfTest, ReadsSectionsInFileOrder) {
  Model("");
  // The two edits cover lenient parsing: "on" counts as true, and a malformed number is not an
  // error at this stage.
  const HANodeConf c = ParseHANodeConfText(
      Conf({{"agent_port=8081", "agent_port=80x"}, {"lite_mode=false", "lite_mode=on"}}));
  EXPECT_EQ(c.Config.DBPort, 26000);
  EXPECT_EQ(c.Config.DBUser, "omm");
  EXPECT_TRUE(c.Config.LiteMode);
  EXPECT_EQ(c.Config.AgentPort, 0);  // does not parse: stays 0
  EXPECT_EQ(c.Config.PrimaryInfo, "/opt/ha/meta/primary_info");
  EXPECT_EQ(c.Config.StandbyInfo, "/opt/ha/meta/standby_info");
  EXPECT_EQ(c.Config.LogDir, "/opt/ha/log");
  ASSERT_EQ(c.Hosts.size(), 3u);
  EXPECT_EQ(c.Hosts[0].HostKey, "host1");
  // The list is stored as written, space included; trimming happens only when an address is looked
  // up.
  EXPECT_EQ(c.Hosts[0].HeartbeatIPs, "192.168.0.1, 192.168.1.1");
  EXPECT_EQ(c.Hosts[2].IP, "10.0.0.3");
  ASSERT_EQ(c.Zones.size(), 2u);  // [daemon] is not read
  EXPECT_EQ(c.Zones[0].ZoneKey, "zone1");
  EXPECT_EQ(c.Zones[0].VIP, "10.0.0.100");
  EXPECT_EQ(c.Zones[0].Arping, "10.0.0.253");
  EXPECT_EQ(c.Zones[1].PingList, "10.0.1.254,10.0.1.253");

  // A line without a delimiter aborts the parse, and the message quotes that line.
  EXPECT_EQ(ErrorOf([] { ParseHANodeConfText("[config]\ndb_port 26000\n"); }),
            "key-value delimiter not found: db_port 26000");
  EXPECT_EQ(ErrorOf([&] { ParseHANodeConf((root_ / "none.conf").string()); }).find("none.conf") !=
                std::string::npos,
            true);
}

TEST_F(VyxHAConfTest, ZoneOfAHost) {
  Model("");
  HANodeConf c = ParseHANodeConfText(Conf());
  EXPECT_EQ(c.GetHostZone("10.0.0.2").ZoneKey, "zone1");
  EXPECT_EQ(c.GetHostZone("10.0.0.3").ZoneKey, "zone2");
  // Heartbeat addresses are trimmed items.
  EXPECT_EQ(c.GetHostZone("192.168.1.1").ZoneKey, "zone1");
  EXPECT_EQ(ErrorOf([&] { c.GetHostZone("10.0.0.9"); }),
            "not found host key of 10.0.0.9 in node.conf");
  // The zone's hosts are compared untrimmed: " host2" is not host2.
  c = ParseHANodeConfText(Conf({{"hosts=host1,host2", "hosts=host1, host2"}}));
  EXPECT_EQ(ErrorOf([&] { c.GetHostZone("10.0.0.2"); }),
            "host 10.0.0.2 not belongs to any zone in node.conf");
}

// Validate stops at the first failing check, so a case with two faults pins their order: the first
// one empties db_user and zeroes db_port, and only db_user is reported.
TEST_F(VyxHAConfTest, EveryCheckInOrder) {
  Model(Senders("Sync", "Async"));
  struct Case {
    std::vector<std::pair<std::string, std::string>> edits;
    std::string error;  // "" passes
  };
  const std::string datadir = model_->GetPrimary()->DBServer->DataDir;
  const std::vector<Case> cases = {
      {{{"db_user=omm", "db_user="}, {"db_port=26000", "db_port=0"}},
       "db_user in the configuration file cannot be empty"},
      {{{"db_user=omm", "db_user=postgres"}},
       "db_user \"postgres\" is not equal cluster user \"omm\""},
      {{{"db_port=26000", "db_port=abc"}}, "db_port in the configuration file cannot be 0"},
      {{{"db_port=26000", "db_port=5432"}}, "db_port 5432 is not equal cluster db port 26000"},
      {{{"db_datadir=" + datadir, "db_datadir="}},
       "db_datadir in the configuration file cannot be empty"},
      {{{"db_datadir=" + datadir, "db_datadir=" + datadir + "/"}},
       base::Sprintf("db_data_dir %q is not equal cluster db data dir %q", datadir + "/", datadir)},
      {{{"agent_port=8081", "agent_port=0"}}, "agent_port in the configuration file cannot be 0"},
      {{{"agent_port=8081", "agent_port=1023"}}, "agent_port(1023) should between 1024 ~ 65535"},
      {{{"agent_port=8081", "agent_port=65536"}}, "agent_port(65536) should between 1024 ~ 65535"},
      {{{"agent_port=8081", "agent_port=1024"}}, ""},
      {{{"agent_port=8081", "agent_port=65535"}}, ""},
      // One host section fails before the broken zone is read.
      {{{"[host2]\nip=10.0.0.2", "[other2]\nip=10.0.0.2"},
        {"[host3]\nip=10.0.0.3", "[other3]\nip=10.0.0.3"},
        {"ping_list=10.0.0.254", "ping_list="}},
       "at least 2 hosts need to be configured"},
      // An empty ping_list fails though the other zone is correct.
      {{{"ping_list=10.0.1.254,10.0.1.253", "ping_list="}},
       "ping_list of zone(zone2) cannot be empty"},
      {{{"ping_list=10.0.0.254", "ping_list=10.0.0.256"}}, "ip 10.0.0.256 is not a IPv4"},
      {{{"ping_list=10.0.1.254,10.0.1.253", "ping_list=10.0.1.254, 10.0.1.253"}},
       "ip  10.0.1.253 is not a IPv4"},
      {{{"ping_list=10.0.0.254", "ping_list=10.0.0.3"}},
       "ip 10.0.0.3 in ping_list of zone zone1 can not be db instance ip"},
      {{{"hosts=host1,host2", "hosts=host1,host2,host1"}}, "zone1 specifies host in other zones"},
      {{{"hosts=host3", "hosts=host3,host2"}}, "zone2 specifies host in other zones"},
      // host1 carries the primary's address but no zone names it.
      {{{"hosts=host1,host2", "hosts=host2"}}, "there is no primary ip info in the config file"},
      {{{"ip=10.0.0.3", "ip=10.0.0.300"}}, "ip 10.0.0.300 is not a IPv4"},
      {{{"ip=10.0.0.3", "ip=10.0.0.9"}},
       "the ip 10.0.0.9 in the configuration file is not belong to the cluster"},
      {{{"hosts=host3", "hosts=host4"}}, "host4 not exist"},
      {{{"hosts=host1,host2", "hosts=host1, host2"}}, " host2 not exist"},
  };
  for (const auto& c : cases) {
    // A passing case has no message to show, so its trace is the replacement text, for example
    // "agent_port=1024".
    SCOPED_TRACE(c.error.empty() ? c.edits[0].second : c.error);
    HANodeConf conf = ParseHANodeConfText(Conf(c.edits));
    // ErrorOf yields an empty string when nothing is thrown, which is how the passing cases match.
    EXPECT_EQ(ErrorOf([&] { conf.Validate(ctx_, *model_, ""); }), c.error);
  }
  // None of these asked the primary anything: full mode.
  EXPECT_TRUE(execs_["10.0.0.1"]->Commands().empty());
}

// In full mode Validate fills installHosts and leaves SpecifiedSync empty; lite mode does the
// reverse.
TEST_F(VyxHAConfTest, FullModeChoosesHostsNamedOnce) {
  Model("");
  HANodeConf conf = ParseHANodeConfText(Conf());
  conf.Validate(ctx_, *model_, "");
  EXPECT_EQ(conf.installHosts, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(conf.SpecifiedSync, "");
  // Two host sections of one address: that address is not named once.
  conf = ParseHANodeConfText(Conf({{"ip=10.0.0.3", "ip=10.0.0.2"}}));
  conf.Validate(ctx_, *model_, "");
  EXPECT_EQ(conf.installHosts, (std::vector<std::string>{"10.0.0.1"}));
  conf = ParseHANodeConfText(Conf());
  EXPECT_EQ(ErrorOf([&] { conf.Validate(ctx_, *model_, "10.0.0.2"); }),
            "Non-lite mode cannot use --sync-standby");
}

// Candidates are the standbys reported as synchronous that also belong to a zone. A single
// candidate is taken, several lead to a menu, and an address passed as the last argument must be
// one of them.
TEST_F(VyxHAConfTest, LiteModeChoosesTheSyncStandby) {
  const std::vector<std::pair<std::string, std::string>> lite = {
      {"lite_mode=false", "lite_mode=true"}};
  // want is the expected SpecifiedSync and stays empty when validation fails; asks tells whether
  // the menu should open.
  struct Case {
    std::string name, senders, sync_standby;
    std::vector<std::pair<std::string, std::string>> more;
    std::string want, error;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"one sync standby is taken silently",
       Senders("Sync", "Async"),
       "",
       {},
       "10.0.0.2",
       "",
       false},
      {"quorum counts", Senders("Potential", "Quorum"), "", {}, "10.0.0.3", "", false},
      {"two open the menu", Senders("Sync", "Sync"), "", {}, "10.0.0.3", "", true},
      {"the operator's choice", Senders("Sync", "Sync"), "10.0.0.2", {}, "10.0.0.2", "", false},
      {"a choice outside the candidates",
       Senders("Sync", "Async"),
       "10.0.0.3",
       {},
       "",
       "The specified ip conflicts with the ip in the config",
       false},
      {"a standby in no zone is no candidate",
       Senders("Sync", "Async"),
       "",
       {{"hosts=host1,host2", "hosts=host1"}},
       "",
       "not found sync standby",
       false},
      {"no sync standby",
       Senders("Async", "Potential"),
       "",
       {},
       "",
       "not found sync standby instance in cluster",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The canned reply is bound together with the model, so each case needs a new one.
    Model(c.senders);
    auto prompts = std::make_shared<zuvak::testing::ScriptedPrompter>();
    if (c.asks) prompts->Choice(c.want, "Please choose a sync standby ip");
    prompter::SetCurrent(prompts);
    // A copy, so that one case's extra edits do not carry over to the next.
    auto edits = lite;
    for (const auto& e : c.more) edits.push_back(e);
    HANodeConf conf = ParseHANodeConfText(Conf(edits));
    EXPECT_EQ(ErrorOf([&] { conf.Validate(ctx_, *model_, c.sync_standby); }), c.error);
    EXPECT_EQ(conf.SpecifiedSync, c.want);
    EXPECT_TRUE(conf.installHosts.empty());
    // Done checks that the scripted answer was used; the count below also catches a menu that
    // opened unexpectedly.
    EXPECT_TRUE(prompts->Done());
    EXPECT_EQ(prompts->asked().size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(prompts->asked()[0].items, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    }
  }
}

TEST_F(VyxHAConfTest, SyncStandbysPreferThePrimarysAZ) {
  struct Case {
    std::string az2, az3, senders;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"AZ1", "AZ2", Senders("Sync", "Sync"), {"10.0.0.2"}},
      {"AZ2", "AZ1", Senders("Quorum", "Sync"), {"10.0.0.3"}},
      {"AZ2", "AZ3", Senders("Sync", "Sync"), {"10.0.0.2", "10.0.0.3"}},
      {"AZ2", "AZ2", Senders("Sync", "Async"), {"10.0.0.2"}},
      // An address of no instance is skipped with a warning.
      {"AZ1",
       "AZ1",
       Senders("Async", "Sync") + "\n10.0.0.1:26001-->10.0.0.7:5000|Sync",
       {"10.0.0.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.senders);
    Model(c.senders, c.az2, c.az3);
    std::vector<std::string> got;
    // Called directly, without a node.conf, so zones play no part in this result.
    for (const auto& inst : FindSyncStandby(ctx_, *model_)) got.push_back(inst->DBServer->Host);
    std::sort(got.begin(), got.end());  // the order follows the standby map
    EXPECT_EQ(got, c.want);
  }
  // The log gathers lines from all the cases, so a count of one also shows that the cases without
  // the unknown address did not warn.
  EXPECT_EQ(LinesWith(log_, "there is a sync standby[").size(), 1u);
  EXPECT_EQ(LinesWith(log_, "there is a sync standby[")[0],
            "there is a sync standby[10.0.0.7], but not found in cluster config");
}

}  // namespace
}  // namespace zuvak::vyxha
