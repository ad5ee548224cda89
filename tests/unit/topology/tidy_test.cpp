/*
 * Checks how tidying turns a sparse topology into a complete one: order, identifiers, zones,
 * directories, quoting, logins and derived CM servers. Load parses YAML and calls Tidy once, and
 * the tests then inspect the resulting model or the text of the exception. The base fixture
 * supplies a fixed local address and captures the log, and Script installs canned answers for the
 * cases in which tidying has to ask the operator. Several tests call Tidy again or compare
 * pointers, since a stable result and the sharing of option objects are part of what is checked.
 */
#include <gtest/gtest.h>

#include "topology/codec.h"
#include "topology/config.h"
#include "topology_testing.h"

namespace zuvak::config {
namespace {

using testing::ErrorOf;
using testing::Load;

class TidyTest : public testing::TopologyTest {};

// Flattens the servers to "host=role" in model order, so one comparison covers both the roles and
// the sorting.
std::vector<std::string> Roles(const Config& c) {
  std::vector<std::string> out;
  for (const auto& s : c.DBServers) out.push_back(s->Host + "=" + s->Role);
  return out;
}

// With nothing but hosts given, the third server ends up with ID 6003, node 3, role standby and
// zone AZ1 at priority 1.
TEST_F(TidyTest, NumbersRolesAndZonesOfAPlainList) {
  Config c = Load("db_servers: [{host: 10.0.0.1}, {host: 10.0.0.2}, {host: 10.0.0.3}]\n");
  for (size_t i = 0; i < 3; ++i) {
    const DBServer& s = *c.DBServers[i];
    EXPECT_EQ(s.Host, "10.0.0." + std::to_string(i + 1));
    EXPECT_EQ(s.ID, 6001 + static_cast<int64_t>(i));
    EXPECT_EQ(s.NodeID, 1 + static_cast<int64_t>(i));
    EXPECT_EQ(s.Role, i == 0 ? "primary" : "standby");
    EXPECT_EQ(s.AzName, "AZ1");
    EXPECT_EQ(s.AzPriority, 1);
  }
}

TEST_F(TidyTest, RoleOrderAndFilledRoles) {
  // Tidying sorts by role: primary, then standby, then cascade_standby, whatever the order in the
  // file.
  EXPECT_EQ(Roles(Load("db_servers: [{host: 10.0.0.1, role: standby}, {host: 10.0.0.2, role: "
                       "cascade_standby, upstream_host: 10.0.0.1}, {host: 10.0.0.3, role: "
                       "primary}]\n")),
            (std::vector<std::string>{"10.0.0.3=primary", "10.0.0.1=standby",
                                      "10.0.0.2=cascade_standby"}));
  // No role at all: the first empty one becomes primary unless a primary exists.
  EXPECT_EQ(Roles(Load("db_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, role: primary}]\n")),
            (std::vector<std::string>{"10.0.0.2=primary", "10.0.0.1=standby"}));
  // A single server written as standby is turned into the primary.
  EXPECT_EQ(Roles(Load("db_servers: [{host: 10.0.0.1, role: standby}]\n")),
            (std::vector<std::string>{"10.0.0.1=primary"}));
  // Upper-case roles match nothing and are not moved.
  EXPECT_EQ(Roles(Load("db_servers: [{host: 10.0.0.1, role: standby}, {host: 10.0.0.2, role: "
                       "Primary}]\n")),
            (std::vector<std::string>{"10.0.0.1=standby", "10.0.0.2=Primary"}));
  // Equal roles keep their order, so tidying twice changes nothing.
  Config two = Load(
      "db_servers: [{host: 10.0.0.1, role: primary}, {host: 10.0.0.2, role: "
      "primary}]\n");
  EXPECT_EQ(Roles(two), (std::vector<std::string>{"10.0.0.1=primary", "10.0.0.2=primary"}));
  two.Tidy();
  EXPECT_EQ(Roles(two), (std::vector<std::string>{"10.0.0.1=primary", "10.0.0.2=primary"}));
}

TEST_F(TidyTest, Identifiers) {
  Config c = Load("db_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, inst_id: 6001}]\n");
  // The second server claims 6001 explicitly, so the first one, which has no ID, skips it and gets
  // 6002.
  EXPECT_EQ(c.DBServers[0]->ID, 6002);
  EXPECT_EQ(c.DBServers[1]->ID, 6001);

  Config shared = Load(
      "global: {enable_cm: true}\n"
      "db_servers: [{host: 10.0.0.1}, {host: 10.0.0.1, db_port: 27000}]\n"
      "cm_servers: [{host: 10.0.0.1}, {host: 10.0.0.2}]\n");
  EXPECT_EQ(shared.DBServers[0]->NodeID, 1);
  EXPECT_EQ(shared.DBServers[1]->NodeID, 1);
  EXPECT_EQ(shared.CMServers[0]->NodeID, 1);
  EXPECT_EQ(shared.CMServers[1]->NodeID, 2);
  EXPECT_EQ(shared.AllocNodeID(), 3);

  // Two explicit IDs for one host contradict that rule and are refused; the message puts the later
  // ID first.
  EXPECT_EQ(ErrorOf([] {
              Load("db_servers: [{host: 10.0.0.1, node_id: 3}, {host: 10.0.0.1, node_id: 4}]\n");
            }),
            "multiple node ids(4,3) for host \"10.0.0.1\"");
}

TEST_F(TidyTest, ReplicationAddresses) {
  Config c = Load(
      "global: {cluster_name: c, enable_cm: true}\n"
      "db_servers: [{host: 10.0.0.1, ha_ips: [10.0.0.1, 10.0.1.1]}, {host: 10.0.0.2, ha_ips: "
      "[10.0.1.2]}]\n"
      "cm_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, ha_ips: [10.0.1.2]}]\n");
  EXPECT_EQ(c.DBServers[0]->HAIPs, std::vector<std::string>{"10.0.1.1"});
  // This CM server has no ha_ips of its own and takes those of the db server on its host.
  EXPECT_EQ(c.CMServers[0]->HAIPs, std::vector<std::string>{"10.0.1.1"});

  // The rows cover too many addresses on a db or a CM server, a CM server that disagrees with the
  // db server on its host, and one address claimed by two hosts.
  const struct {
    const char* yaml;
    const char* want;
  } faults[] = {
      {"global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, ha_ips: [10.0.1.1, 10.0.1.2]}]\n",
       "cluster: c, db server 10.0.0.1 ha_ips only support one ip now, ha_ips is [10.0.1.1 "
       "10.0.1.2]"},
      {"global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, ha_ips: [10.0.1.1]}]\n"
       "cm_servers: [{host: 10.0.0.1, ha_ips: [10.0.1.9]}]\n",
       "cluster: c, cm's ha_ips must be equal with db's ha_ips"},
      {"global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}]\n"
       "cm_servers: [{host: 10.0.0.2, ha_ips: [10.0.1.1, 10.0.1.2]}]\n",
       "cluster: c, cm server 10.0.0.2 ha_ips only support one ip now, ha_ips is [10.0.1.1 "
       "10.0.1.2]"},
      {"db_servers: [{host: 10.0.0.1, ha_ips: [10.0.1.1]}, {host: 10.0.0.2, ha_ips: "
       "[10.0.1.1]}]\n",
       "ha_ip '10.0.1.1' had used by host 10.0.0.1"},
  };
  for (const auto& f : faults) EXPECT_EQ(ErrorOf([&] { Load(f.yaml); }), f.want) << f.yaml;
}

TEST_F(TidyTest, Directories) {
  Config c = Load(
      "global: {app_dir: /a, data_dir: /d/, log_dir: /l, tool_dir: /t}\n"
      "db_servers: [{host: 10.0.0.1, base_dir: /own, data_dir: /x/./y//}, {host: 10.0.0.2, "
      "log_dir: /l/../etc}]\n");
  EXPECT_EQ(c.Global->BaseDir, "");
  // Nothing sets tmp_dir or a global base_dir, so the path is built on the default base
  // /opt/vyxdb, while the global BaseDir itself stays empty.
  EXPECT_EQ(c.Global->TmpDir, "/opt/vyxdb/tmp");
  EXPECT_EQ(c.Global->DataDir, "/d");
  EXPECT_EQ(c.Global->CMOption->Dir, "/opt/vyxdb/cm");
  // Cleaning drops the "." element and the repeated and trailing slashes.
  EXPECT_EQ(c.DBServers[0]->DataDir, "/x/y");
  // Kept as written for the topology check to refuse: cleaned, it would read as "/etc".
  EXPECT_EQ(c.DBServers[1]->LogDir, "/l/../etc");
  EXPECT_EQ(c.DBServers[0]->AppDir, "/a");  // the global directory wins over the server's base
  EXPECT_EQ(c.DBServers[1]->BaseDir, "");
  // With no directory given, the name is appended to the base; a global directory, as in the next
  // line, is cleaned and used in place of the base.
  EXPECT_EQ(Fixdir("log", "", "", "/base"), "/base/log");
  EXPECT_EQ(Fixdir("log", "", "/g//log/", "/base"), "/g/log");
}

TEST_F(TidyTest, ParameterQuotingIsStable) {
  Config c = Load(
      "db_servers:\n"
      "  - host: 10.0.0.1\n"
      "    db_conf: {a: 1000, b: 0.5, c: on, d: \"'on'\", e: '\"on\"', f: '', g: 0x1p-2, h: inf, "
      "i: \"'it's'\"}\n");
  // Numbers stay bare, including the hexadecimal float 0x1p-2 and inf. Other text is put in single
  // quotes, double quotes become single ones, and an empty value becomes ''. A value already in
  // single quotes is kept, even with another quote inside.
  const StringMap want = {{"a", "1000"},   {"b", "0.5"},  {"c", "'on'"},
                          {"d", "'on'"},   {"e", "'on'"}, {"f", "''"},
                          {"g", "0x1p-2"}, {"h", "inf"},  {"i", "'it's'"}};
  EXPECT_EQ(*c.DBServers[0]->DBConf, want);
  // A second pass must not add another layer of quotes.
  c.Tidy();
  EXPECT_EQ(*c.DBServers[0]->DBConf, want);
}

TEST_F(TidyTest, EnvironmentMapsMerge) {
  Config c = Load(
      "global: {env_map: {A: 1, B: 2}}\n"
      "db_servers: [{host: 10.0.0.1, env_map: {B: 3}}, {host: 10.0.0.2}]\n");
  // The server's own B wins and A is filled in from the global map. The global map must stay as it
  // was, or the second server would see B as 3.
  EXPECT_EQ(c.DBServers[0]->EnvMap, (StringMap{{"A", "1"}, {"B", "3"}}));
  EXPECT_EQ(c.DBServers[1]->EnvMap, (StringMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(c.Global->EnvMap, (StringMap{{"A", "1"}, {"B", "2"}}));
}

// With CM enabled and no cm_servers, each of the two db servers yields a CM server with its own
// numbering from 1.
TEST_F(TidyTest, CMServersFromDBServers) {
  Config c = Load("global: {enable_cm: true}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2}]\n");
  ASSERT_EQ(c.CMServers.size(), 2U);
  EXPECT_EQ(c.CMServers[0]->ID, 1);
  EXPECT_EQ(c.CMServers[1]->ID, 2);
  EXPECT_EQ(c.CMServers[0]->Role, "primary");
  EXPECT_EQ(c.CMServers[1]->Role, "standby");
  EXPECT_EQ(c.CMServers[1]->Port, 15300);
  // These compare pointers: the CM server shares the login object of its db server and the global
  // CM options, so a change through one is seen through the other.
  EXPECT_EQ(c.CMServers[1]->SSHOption, c.DBServers[1]->SSHOption);
  EXPECT_EQ(c.CMServers[1]->CMOption, c.Global->CMOption);
  EXPECT_NE(Logged().find("cm enabled but cm_servers is empty, use db servers as cm servers"),
            std::string::npos);
}

TEST_F(TidyTest, SharedStorageOption) {
  Config rdma =
      Load("global: {dss_option: {inter_connect_type: rdma}}\ndb_servers: [{host: 10.0.0.1}]\n");
  EXPECT_EQ(rdma.Global->DSSOption->InterConnectType, "RDMA");
  // The upper-cased protocol is also copied into the parameter map, so the two cannot disagree.
  EXPECT_EQ(rdma.Global->DSSOption->SSGucConfig->at("ss_interconnect_type"), "RDMA");
  // Giving dss_option without enable_dss does not switch CM on.
  EXPECT_FALSE(rdma.Global->EnableCM);

  Config ib = Load(
      "global: {enable_dss: true, dss_option: {inter_connect_type: ib, log_level: 0}}\n"
      "db_servers: [{host: 10.0.0.1}]\n");
  // An unknown protocol does not fail the load; it falls back to TCP and leaves a log line.
  // Likewise log_level 0 is replaced by 519.
  EXPECT_EQ(ib.Global->DSSOption->InterConnectType, "TCP");
  EXPECT_EQ(ib.Global->DSSOption->LogLevel, 519);
  EXPECT_TRUE(ib.Global->EnableCM);
  EXPECT_NE(Logged().find("invalid dss inter_connect_type"), std::string::npos);
  EXPECT_NE(Logged().find("ib"), std::string::npos);
  EXPECT_NE(Logged().find("use default value 'TCP'"), std::string::npos);
}

TEST_F(TidyTest, ZonesFromUpstreamOrTheOperator) {
  Config cascade = Load(
      "db_servers: [{host: 10.0.0.1, az_name: AZ1, az_priority: 1}, {host: 10.0.0.2, az_name: "
      "AZ2, az_priority: 2, role: standby}, {host: 10.0.0.3, role: cascade_standby, "
      "upstream_host: 10.0.0.2}]\n");
  // The cascade server names no zone and takes both name and priority from its upstream 10.0.0.2.
  EXPECT_EQ(cascade.DBServers[2]->AzName, "AZ2");
  EXPECT_EQ(cascade.DBServers[2]->AzPriority, 2);

  // The third server has neither zone nor upstream, and two zones exist, so tidying has to ask.
  const char* open_choice =
      "db_servers: [{host: 10.0.0.1, az_name: AZ1, az_priority: 1}, {host: 10.0.0.2, az_name: "
      "AZ2, az_priority: 4}, {host: 10.0.0.3}]\n";
  auto pick = Script({"AZ2"});
  Config chosen = Load(open_choice);
  EXPECT_EQ(chosen.DBServers[2]->AzName, "AZ2");
  EXPECT_EQ(chosen.DBServers[2]->AzPriority, 4);
  EXPECT_EQ(pick->choices[0], (std::vector<std::string>{"AZ1", "AZ2", "Create a new one"}));
  EXPECT_EQ(pick->labels[0],
            "Multiple AZ found in current cluster, but host 10.0.0.3 not set, choose one for it");

  // The answers are the choice, the new zone's name and an empty priority. The empty one accepts
  // the offered default of 5, one above the highest existing priority, 4.
  auto create = Script({"Create a new one", "AZ3", ""});
  Config created = Load(open_choice);
  EXPECT_EQ(created.DBServers[2]->AzName, "AZ3");
  EXPECT_EQ(created.DBServers[2]->AzPriority, 5);
  EXPECT_EQ(create->defaults, std::vector<int64_t>{5});
  EXPECT_EQ(create->labels[2], "Please enter AZ3's priority");

  // An empty script makes any question throw, which shows that the choice is never made silently.
  Script({});
  EXPECT_EQ(ErrorOf([&] { Load(open_choice); }), "unexpected question");
}

TEST_F(TidyTest, LoginsAndJumpHosts) {
  Config c = Load(
      "global: {ssh_option: {user: admin, proxy: {user: jump}}}\n"
      "db_servers: [{host: 127.0.0.1}, {host: 10.0.0.2}, {host: 10.0.0.2, db_port: 27000}]\n"
      "cm_servers: [{host: 10.0.0.2}]\n");
  // A loopback address is replaced by the machine's real one, in the login as well.
  EXPECT_EQ(c.DBServers[0]->Host, testing::kLocalIP);
  EXPECT_EQ(c.DBServers[0]->SSHOption->Host, testing::kLocalIP);
  EXPECT_EQ(c.DBServers[0]->SSHOption->User, "admin");
  EXPECT_EQ(c.DBServers[0]->SSHOption->Proxy, nullptr);  // a jump host without host is dropped
  // Each login carries its server's host, so the server needs an object separate from the global
  // one.
  EXPECT_NE(c.DBServers[0]->SSHOption, c.Global->SSHOption);
  // One login object serves the db server and the CM server on the same host.
  EXPECT_EQ(c.CMServers[0]->SSHOption, c.DBServers[1]->SSHOption);
  EXPECT_EQ(c.CMServers[0]->HAIPs, std::vector<std::string>{});
}

}  // namespace
}  // namespace zuvak::config
