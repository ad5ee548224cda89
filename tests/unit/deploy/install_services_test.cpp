// The node order of the install and the shortened set-up failure.
#include "deploy/install_services.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "cluster/clusterinfo.h"
#include "core/errx.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "unit/topology/topology_testing.h"

namespace zuvak::install {
namespace {

// Builds the parts of a node that the sorting needs: the role of its database server and an
// instance ID that tells a database node from a CM-only one.
std::shared_ptr<clusterinfo::LogicNode> Node(const std::string& host, const std::string& role) {
  auto n = std::make_shared<clusterinfo::LogicNode>();
  n->Host = host;
  n->DBInst = std::make_shared<clusterinfo::Instance>();
  n->DBInst->DBServer = std::make_shared<config::DBServer>();
  n->DBInst->DBServer->Role = role;
  n->DBInst->ID = role.empty() ? 0 : 1;  // no role: a CM-only node's placeholder
  return n;
}

// In the first case s meets m, which has no role, and stops, although c before it ranks lower. The
// primary p then passes s, m and c to the front, giving p, c, m, s. So a CM-only node blocks a
// standby but not the primary, and the result is not a full sort by role.
TEST(SortLogicNodesTest, InsertionWalk) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;  // host, role
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The primary moves to the front; the standby stops behind the CM-only node.
      {{{"c", "cascade_standby"}, {"m", ""}, {"s", "standby"}, {"p", "primary"}},
       {"p", "c", "m", "s"}},
      {{{"c", "Cascade_Standby"}, {"s", "STANDBY"}, {"p", "Primary"}}, {"p", "s", "c"}},
      // CM-only nodes never move forward; equal roles keep their order.
      {{{"s1", "standby"}, {"m1", ""}, {"m2", ""}, {"s2", "standby"}}, {"s1", "m1", "m2", "s2"}},
      {{{"m", ""}, {"p", "primary"}}, {"p", "m"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<clusterinfo::LogicNode>> nodes;
    for (const auto& [host, role] : c.in) nodes.push_back(Node(host, role));
    // Sorts in place. The second case, with "STANDBY" and "Primary", shows that the case of a role
    // does not matter.
    SortLogicNodes(nodes);
    std::vector<std::string> got;
    for (const auto& n : nodes) got.push_back(n->Host);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConvertSetupDBErrorTest, OnlyTheSemaphoreFailureIsShortened) {
  // The known phrase sits in the middle of a longer message; the tool's name before it, the reason
  // after it and the further lines are dropped.
  auto sem = std::make_exception_ptr(base::Error(
      "gs_initdb: FATAL: could not create semaphores: No space left on device\nmore lines"));
  EXPECT_EQ(base::ErrorText(ConvertSetupDBError(sem)), "could not create semaphores");
  auto other = std::make_exception_ptr(base::Error("disk full"));
  // Equal exception pointers refer to the same exception object, so an unrelated error is passed
  // through and not wrapped or copied. A null pointer, meaning no failure, stays null.
  EXPECT_EQ(ConvertSetupDBError(other), other);
  EXPECT_EQ(ConvertSetupDBError(nullptr), nullptr);
}

class CMConfTest : public config::testing::TopologyTest {
 protected:
  // Two CM servers on two database hosts, unless `servers` says otherwise.
  static config::Config Topo(const std::string& cm_option, int servers = 2) {
    // cm_option is pasted inside the global block, so it must be indented by two spaces and end
    // with a newline.
    std::string y = "global:\n  cluster_name: c\n  enable_cm: true\n  ssh_option: {user: root}\n" +
                    cm_option + "db_servers:\n";
    for (int i = 1; i <= servers; ++i) y += "  - host: 10.0.0." + std::to_string(i) + "\n";
    return config::testing::Load(y);
  }
  // The questions of this test come from `p`.
  std::shared_ptr<zuvak::testing::ScriptedPrompter> Scripted() {
    auto p = std::make_shared<zuvak::testing::ScriptedPrompter>();
    scoped_.reset();  // restores the previous one before the new one is installed
    scoped_ = std::make_unique<zuvak::testing::ScopedPrompter>(p);
    return p;
  }
  // Held by the fixture so that the scripted prompter stays installed after Scripted has returned,
  // until the next call or the end of the test.
  std::unique_ptr<zuvak::testing::ScopedPrompter> scoped_;
};

TEST_F(CMConfTest, SSLAlignment) {
  struct Case {
    std::string server, agent, want_server, want_agent, logged;
  };
  // The value is compared exactly: "on" on one side is copied to the other, whereas "ON" is left
  // as it is and the agent's side stays unset.
  const Case cases[] = {
      {"on", "", "on", "on", "auto fix cm agent config enable_ssl=on due to cm server enabled"},
      {"", "on", "on", "on", "auto fix cm server config enable_ssl=on due to cm agent enabled"},
      {"on", "on", "on", "on", ""},
      {"ON", "", "ON", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + "/" + c.agent);
    // Three servers: only the alignment runs.
    auto cfg = Topo("", 3);
    auto& opt = *cfg.Global->CMOption;
    // Drops whatever loading has put there, so that an empty field of the case really means an
    // absent key.
    opt.CmServerConf.clear();
    opt.CmAgentConf.clear();
    if (!c.server.empty()) opt.CmServerConf["enable_ssl"] = c.server;
    if (!c.agent.empty()) opt.CmAgentConf["enable_ssl"] = c.agent;
    // The log grows over the whole loop; cutting it at its former length leaves the lines of this
    // case. Otherwise the first case's "auto fix" would be found in the later ones.
    const size_t before = Logged().size();
    ComfirmCMConf(cfg, false);
    // Counting first avoids that the lookup with [] inserts the key it is asking for.
    EXPECT_EQ(opt.CmServerConf.count("enable_ssl") ? opt.CmServerConf["enable_ssl"] : "",
              c.want_server);
    EXPECT_EQ(opt.CmAgentConf.count("enable_ssl") ? opt.CmAgentConf["enable_ssl"] : "",
              c.want_agent);
    const std::string logged = Logged().substr(before);
    if (c.logged.empty()) {
      EXPECT_EQ(logged.find("auto fix"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
  }
}

TEST_F(CMConfTest, AssumeYesNeedsTheGateway) {
  auto with = Topo("  cm_option:\n    cm_server_conf: {third_party_gateway_ip: 10.0.0.254}\n");
  // A copy and not a reference, since it is compared with the same map after the call.
  const auto before = with.Global->CMOption->CmServerConf;
  ComfirmCMConf(with, true);
  EXPECT_EQ(with.Global->CMOption->CmServerConf, before);

  auto without = Topo("");
  try {
    // With yes assumed nobody can be asked for the gateway, so its absence is an error and not a
    // question.
    ComfirmCMConf(without, true);
    FAIL() << "no error";
  } catch (const errx::Errx& e) {
    EXPECT_EQ(e.Code(), 4043);
  }
  // Shared storage: only the alignment, no question and no refusal.
  auto dss = Topo("");
  dss.Global->EnableDSS = true;
  EXPECT_NO_THROW(ComfirmCMConf(dss, true));
}

TEST_F(CMConfTest, InteractiveGatewayAndEdits) {
  auto cfg = Topo("");
  // Clears the loaded values so that the gateway is missing and has to be asked for. The two cms_
  // values checked below are then filled in by ComfirmCMConf.
  cfg.Global->CMOption->CmServerConf.clear();
  auto p = Scripted();
  // Answers are taken in this order: the missing gateway first, then "no" to the offer to edit.
  p->NotEmpty("10.0.0.254", "third_party_gateway_ip' is not configed").Confirm(false);
  ::testing::internal::CaptureStdout();
  const std::string err = zuvak::testing::ErrorOf([&] { ComfirmCMConf(cfg, false); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(err, "");
  // Done shows that the script was used up, so no expected question was left out.
  EXPECT_TRUE(p->Done());
  const auto& conf = cfg.Global->CMOption->CmServerConf;
  EXPECT_EQ(conf.at("third_party_gateway_ip"), "10.0.0.254");
  EXPECT_EQ(conf.at("cms_enable_failover_on2nodes"), "True");
  EXPECT_EQ(conf.at("cms_enable_db_crash_recovery"), "False");
  EXPECT_EQ(cfg.Global->CMOption->DBServiceVIP, "");
  // The first list is printed before the gateway is asked for and shows it empty; the second one
  // shows the answer.
  EXPECT_EQ(out,
            "The cluster will contains 2 cm nodes, so please confirm following cms configs:\n"
            "- (Optional) db_service_vip=\"\"\n- (Required) third_party_gateway_ip=\"\"\n"
            "- (Optional) cms_enable_failover_on2nodes=\"True\"\n"
            "- (Optional) cms_enable_db_crash_recovery=\"False\"\n"
            "Now, these configs are:\n- db_service_vip=\"\"\n"
            "- third_party_gateway_ip=\"10.0.0.254\"\n"
            "- cms_enable_failover_on2nodes=\"True\"\n"
            "- cms_enable_db_crash_recovery=\"False\"\n");

  // Every field edited once.
  auto edit = Topo("  cm_option:\n    cm_server_conf: {third_party_gateway_ip: 10.0.0.254}\n");
  // The gateway is configured this time, so the dialogue begins with the offer to edit. Each round
  // takes a yes, a field and its new value; the addresses are typed and the switches chosen from a
  // list. The final no ends the loop.
  p = Scripted();
  p->Confirm(true).Choice("db_service_vip").NotEmpty("10.0.0.100", "virtual ip");
  p->Confirm(true).Choice("third_party_gateway_ip").NotEmpty("10.0.0.253", "gateway_ip (IPv4");
  p->Confirm(true).Choice("cms_enable_failover_on2nodes").Choice("False");
  p->Confirm(true).Choice("cms_enable_db_crash_recovery").Choice("True");
  p->Confirm(false);
  ::testing::internal::CaptureStdout();
  const std::string edit_err = zuvak::testing::ErrorOf([&] { ComfirmCMConf(edit, false); });
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(edit_err, "");
  EXPECT_TRUE(p->Done());
  EXPECT_EQ(edit.Global->CMOption->DBServiceVIP, "10.0.0.100");
  // The whole map is compared, which also shows that the virtual IP went to DBServiceVIP and not
  // into the server configuration.
  EXPECT_EQ(edit.Global->CMOption->CmServerConf,
            (config::StringMap{{"third_party_gateway_ip", "10.0.0.253"},
                               {"cms_enable_failover_on2nodes", "False"},
                               {"cms_enable_db_crash_recovery", "True"}}));
}

TEST_F(CMConfTest, InterruptedPromptStoresNothing) {
  auto cfg = Topo("");
  cfg.Global->CMOption->CmServerConf.clear();
  auto p = Scripted();
  // The interrupt comes at the new virtual IP, after the gateway has already been answered.
  p->NotEmpty("10.0.0.254").Confirm(true).Choice("db_service_vip").Interrupt("not-empty");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { ComfirmCMConf(cfg, false); }),
            std::string(errx::kInterruptedText));
  ::testing::internal::GetCapturedStdout();
  // The answered gateway is not there either: values are written to the configuration after the
  // dialogue has ended, so breaking it off leaves no half-edited state.
  EXPECT_TRUE(cfg.Global->CMOption->CmServerConf.empty());
  EXPECT_EQ(cfg.Global->CMOption->DBServiceVIP, "");
}

}  // namespace
}  // namespace zuvak::install
