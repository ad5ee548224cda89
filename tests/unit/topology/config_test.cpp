/*
 * Checks how the topology configuration is read from YAML or JSON, completed, copied, rewritten,
 * searched and written back. Typical input is YAML text or a fixture, which passes through a
 * loader that decodes it and then fills in what was left out, such as logins, ports and ids. The
 * tests then call an operation and compare exact values or exact error text, so a changed default
 * or message shows up here. Records are linked by shared pointers, and several checks are about
 * which links must stay shared and which must be separate.
 */
#include "topology/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/encrypt.h"
#include "topology/codec.h"
#include "topology_testing.h"

namespace zuvak::config {
namespace {

using testing::ErrorOf;
using testing::FixturePath;
using testing::Load;
using testing::WriteTemp;

class ConfigTest : public testing::TopologyTest {};

TEST_F(ConfigTest, InitFromYamlRefusesBadFiles) {
  const struct {
    const char* name;
    const char* text;
    const char* want;  // after "bad yaml file: <path>\n", or the whole message
    // True when the text itself cannot be decoded, so the message names the file. False for rows
    // that decode well but break a rule about servers, whose message stands alone.
    bool decode;
  } cases[] = {
      {"empty.yml", "", "EOF", true},
      {"bare.yml", "global:\n  ssh_option:\n    conn_timeout: 90\ndb_servers: [{host: 10.0.0.1}]\n",
       "line 3: global.ssh_option.conn_timeout: cannot read the bare number 90 as a duration: give "
       "a unit, as in 90s",
       true},
      {"dup.yml", "global:\n  user: a\n  user: b\n",
       "line 3: global.user: key \"user\" is given twice (first at line 2)", true},
      {"null-entry.yml", "db_servers:\n  - host: 10.0.0.1\n  -\n",
       "line 4: db_servers[1]: empty entry", true},
      {"kind.yml", "db_servers: {host: 10.0.0.1}\n",
       "line 1: db_servers: cannot read this as a list", true},
      {"no-login.yml",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2}]\n",
       "[ZUVAK-4035] ssh_option must be configured for remote servers, these servers are not "
       "configured: [10.0.0.1 10.0.0.2]",
       false},
      {"no-host.yml", "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {port: 1}]\n",
       "[ZUVAK-4046] server host cannot be empty", false},
      {"name.yml", "global: {cluster_name: c}\ndb_servers: [{host: db1}]\n",
       "check local ip failed: invalid ip address: db1", false},
  };
  for (const auto& c : cases) {
    // The path appears in decode errors, so the wanted text can only be put together once the
    // temporary file exists.
    const std::string path = WriteTemp(c.name, c.text);
    const std::string want = c.decode ? "bad yaml file: " + path + "\n" + c.want : c.want;
    EXPECT_EQ(ErrorOf([&] { InitFromYaml(path, true); }), want) << c.name;
  }
  // A file that cannot be opened is reported by the open error alone, without the "bad yaml file"
  // prefix.
  EXPECT_EQ(ErrorOf([] { InitFromYaml("/nonexistent/topology.yml", true); }),
            "open /nonexistent/topology.yml: no such file or directory");
}

TEST_F(ConfigTest, InitFromYamlWithoutGlobalGivesRemoteServersARootLogin) {
  // With no global section at all, the server is given a root login on port 22. The "no-login.yml"
  // row above differs: there a global section is present without ssh_option, and that is an error.
  const std::string path = WriteTemp("noglobal.yml", "db_servers: [{host: 10.0.0.1}]\n");
  Config c = InitFromYaml(path, true);
  ASSERT_TRUE(c.DBServers[0]->SSHOption);
  EXPECT_EQ(c.DBServers[0]->SSHOption->String(), "<SSHOption host=10.0.0.1, user=root, port=22>");
  EXPECT_EQ(c.Global->ClusterName, "random-name");
}

TEST_F(ConfigTest, ScrambledPasswordsStayAsWritten) {
  Config c = InitFromYaml(FixturePath("jump.yml"), true);
  const std::string& pw = c.Global->SSHOption->Password;
  // The password keeps its scrambled form after loading, and the server inherits that same text
  // from the global login. Only an explicit Decrypt gives the plain word, for the proxy's password
  // too.
  ASSERT_TRUE(pw.starts_with("zUv6"));
  EXPECT_EQ(c.DBServers[0]->SSHOption->Password, pw);
  EXPECT_EQ(encrypt::Decrypt(pw), "fixture-ssh");
  EXPECT_EQ(encrypt::Decrypt(c.DBServers[0]->SSHOption->Proxy->Password), "fixture-jump");
}

TEST_F(ConfigTest, CopyIsDeepKeepsSharingAndSharesIdentifiers) {
  Config src = InitFromYaml(FixturePath("dss.yml"), true);
  src.DBServers[1]->MarkScaleoutServer();
  Config copy = src.Copy();
  EXPECT_EQ(ToYaml(copy), ToYaml(src));
  EXPECT_TRUE(copy.DBServers[1]->IsScaleoutServer());

  // Each write goes through a different link: the server record, its parameter map, the CM option
  // and the login. If Copy shared one of them, the matching check on src below would see the new
  // value.
  copy.DBServers[0]->Host = "10.9.9.9";
  (*copy.DBServers[0]->DBConf)["x"] = "1";
  copy.Global->CMOption->CmServerPort = 1;
  copy.DBServers[0]->SSHOption->User = "other";
  EXPECT_EQ(src.DBServers[0]->Host, "10.0.0.1");
  EXPECT_EQ(src.DBServers[0]->DBConf->count("x"), 0U);
  EXPECT_EQ(src.Global->CMOption->CmServerPort, 15300);
  EXPECT_EQ(src.DBServers[0]->SSHOption->User, "root");
  // Within the copy the parameter map and the CM option are still one record each.
  EXPECT_EQ(copy.DBServers[1]->DBConf, copy.Global->DSSOption->SSGucConfig);
  EXPECT_EQ(copy.CMServers[0]->CMOption, copy.Global->CMOption);

  const int64_t id = copy.AllocDBID();
  // The id is allocated through the copy, yet src refuses it: both use one allocator, so an id
  // cannot be given out twice across copies.
  EXPECT_EQ(id, 6003);
  EXPECT_EQ(ErrorOf([&] { src.SaveDBID(id); }), "id already exist");
}

TEST_F(ConfigTest, ReplaceIPRewritesEveryAddressOfAHost) {
  Config c = Load(
      "global: {cluster_name: c, enable_dss: true, dss_option: {inst_vg_map: {10.0.0.1: /dev/a, "
      "10.0.0.2: /dev/b}}}\n"
      "db_servers:\n"
      "  - {host: 10.0.0.1, ha_ips: [10.0.1.1]}\n"
      "  - {host: 10.0.0.2, ha_ips: [10.0.1.2], role: standby}\n"
      "  - {host: 10.0.0.3, ha_ips: [10.0.1.3], role: cascade_standby, upstream_host: 10.0.0.1}\n");
  c.ReplaceIP({{"10.0.0.1", "10.0.0.9"}, {"10.0.1.2", "10.0.2.2"}, {"10.0.0.3", ""}});
  EXPECT_EQ(c.DBServers[0]->Host, "10.0.0.9");
  EXPECT_EQ(c.DBServers[0]->SSHOption->Host, "10.0.0.9");
  EXPECT_EQ(c.DBServers[1]->HAIPs, std::vector<std::string>{"10.0.2.2"});
  EXPECT_EQ(c.DBServers[2]->UpstreamHost, "10.0.0.9");
  EXPECT_EQ(c.DBServers[2]->Host, "");  // a key with an empty value still replaces a host
  // The text lists no cm_servers. These records were made from the database servers during
  // loading, and must follow the same replacement.
  EXPECT_EQ(c.CMServers[0]->Host, "10.0.0.9");
  EXPECT_EQ(c.CMServers[1]->HAIPs, std::vector<std::string>{"10.0.2.2"});
  EXPECT_EQ(c.Global->DSSOption->InstVGMap,
            (StringMap{{"10.0.0.9", "/dev/a"}, {"10.0.0.2", "/dev/b"}}));
}

TEST_F(ConfigTest, CleanHostsSelectsByHostOrId) {
  Config c = Load(
      "global: {cluster_name: c, enable_cm: true}\n"
      "db_servers:\n"
      "  - {host: 10.0.0.1, ha_ips: [10.0.1.1]}\n"
      "  - {host: 10.0.0.2, ha_ips: [10.0.1.2]}\n"
      "  - {host: 10.0.0.3, ha_ips: [10.0.1.3]}\n");
  // Ids were handed out from 6001 in list order, so 6002 means the second server, 10.0.0.2.
  auto [hosts, ips] = c.CleanHosts({}, {6002});
  EXPECT_EQ(hosts, std::vector<std::string>{"10.0.0.2"});  // the CM server there is not selected
  EXPECT_EQ(ips, std::vector<std::string>{"10.0.1.2"});
  std::tie(hosts, ips) = c.CleanHosts({"10.0.0.3"}, {});
  EXPECT_EQ(hosts, std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(ips, std::vector<std::string>{"10.0.1.3"});
}

TEST_F(ConfigTest, Queries) {
  Config c = Load(
      "global: {cluster_name: c}\n"
      "db_servers:\n"
      "  - {host: 10.0.0.2, role: standby, db_port: 27000}\n"
      "  - {host: 10.0.0.1, role: primary}\n"
      "  - {host: 10.0.0.1, role: standby, db_port: 26100, ssh_option: {user: own}}\n");
  // Loading puts the primary first although it is listed second; the two standbys keep their
  // order. The later lookups by position and node id rely on this.
  EXPECT_EQ(c.Hosts(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(c.HostPorts(),
            (std::vector<std::string>{"10.0.0.1:26000", "10.0.0.2:27000", "10.0.0.1:26100"}));
  EXPECT_EQ(c.GetPrimary()->Host, "10.0.0.1");
  // Two servers share 10.0.0.1. The first one wins, which is the primary with the default port
  // 26000, not the one on 26100.
  EXPECT_EQ(c.GetDBServerByIP("10.0.0.1")->DBPort, 26000);
  EXPECT_EQ(c.GetDBServerByIP(""), nullptr);
  // Node ids start at 1 and follow the order after the primary was moved, so 2 is 10.0.0.2. An id
  // with no server gives null.
  EXPECT_EQ(c.GetDBByNodeID(2)->Host, "10.0.0.2");
  EXPECT_EQ(c.GetDBByNodeID(9), nullptr);
  // The primary's login was made for it by tidying; the first server of a host wins.
  EXPECT_EQ(c.SSHOptMap().at("10.0.0.1"), c.DBServers[0]->SSHOption);
}

TEST_F(ConfigTest, SSHOptionOperations) {
  // The default key path is built from HOME, so a fixed value makes the result independent of the
  // machine.
  setenv("HOME", "/home/tester", 1);
  SSHOption opt;
  opt.Host = "10.0.0.1";
  opt.Password = "secret";
  opt.Proxy = std::make_shared<SSHOption>();
  opt.Proxy->Passphrase = "phrase";
  // Tidy fills unset fields and does the same for the proxy. A password that is already set does
  // not stop the key path from being filled.
  opt.Tidy();
  EXPECT_EQ(opt.Port, 22);
  EXPECT_EQ(opt.KeyFile, "/home/tester/.ssh/id_rsa");
  EXPECT_EQ(opt.ConnTimeout.String(), "1m0s");
  EXPECT_EQ(opt.ExecTimeout.String(), "10m0s");
  EXPECT_EQ(opt.Proxy->KeyFile, "/home/tester/.ssh/id_rsa");

  auto copy = opt.Copy();
  // Scrambling works in place and reaches the proxy, so it is done on a copy and the original is
  // then checked for its plain values.
  copy->EncryptPass();
  EXPECT_TRUE(copy->Password.starts_with("zUv6"));
  EXPECT_TRUE(copy->Proxy->Passphrase.starts_with("zUv6"));
  EXPECT_EQ(opt.Password, "secret");  // the copy owns its proxy too
  EXPECT_EQ(opt.Proxy->Passphrase, "phrase");
  copy->DecryptPass();
  EXPECT_EQ(copy->Password, "secret");
  EXPECT_EQ(copy->Proxy->Passphrase, "phrase");

  // The login user depends on whether the address is local, so a host name that is not an IP
  // address fails instead of getting a default.
  EXPECT_EQ(NewSSHOption("127.0.0.1")->User, "deployer");
  EXPECT_EQ(NewSSHOption("10.0.0.1")->String(), "<SSHOption host=10.0.0.1, user=root, port=22>");
  EXPECT_EQ(ErrorOf([] { NewSSHOption("db1"); }), "util.IsLocalIP(db1): invalid ip address: db1");
}

TEST_F(ConfigTest, JsonForm) {
  Config c = InitFromYaml(FixturePath("replication.yml"), true);
  c.DBServers[2]->XLogDir = "/xlog";
  const nlohmann::ordered_json j = ToJSON(c);
  EXPECT_EQ(j["global"]["EnableCM"], false);
  EXPECT_EQ(j["global"]["EnableDSS"], false);
  EXPECT_FALSE(j["global"].contains("enable_cm"));
  EXPECT_FALSE(j["global"]["cm_option"].contains("db_service_vip"));
  EXPECT_FALSE(j["global"]["dss_option"].contains("data_vg_path"));
  // Durations are written to JSON as whole nanoseconds: 90 s is 90 * 1,000,000,000.
  EXPECT_EQ(j["global"]["ssh_option"]["conn_timeout"], 90000000000LL);
  EXPECT_EQ(j["db_servers"][2]["x_log_dir"], "/xlog");
  // An empty list is written as [], not as null or a missing key.
  EXPECT_EQ(j["cm_servers"], nlohmann::ordered_json::array());
  Config back = ConfigFromJSON(j);
  EXPECT_EQ(ToYaml(back), ToYaml(c));
  EXPECT_EQ(ErrorOf([] {
              ConfigFromJSON(nlohmann::ordered_json::parse(R"({"global":{"db_port":"x"}})"));
            }),
            "json: global.db_port: expected an integer");
}

TEST_F(ConfigTest, TimeStampsAndCommentRoundTrip) {
  Config c = ConfigFromYaml(
      "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}]\n"
      "create_time: 2024-05-06T07:08:09.120+02:00\nupdate_time: 2024-05-07T00:00:00Z\n"
      "comment: \"on\"\n");
  const std::string text = ToYaml(c);
  // The offset +02:00 is kept rather than converted, and the fraction .120 loses its trailing
  // zero. The comment stays quoted, since some YAML readers take a bare on as a boolean.
  EXPECT_NE(text.find("\ncreate_time: 2024-05-06T07:08:09.12+02:00\n"
                      "update_time: 2024-05-07T00:00:00Z\ncomment: \"on\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(ToYaml(ConfigFromYaml(text)), text);
  EXPECT_TRUE(ConfigFromYaml("global: {}\n").CreateTime.IsZero());
}

TEST_F(ConfigTest, NewLocalConfig) {
  Config named = NewLocalConfig("here");
  EXPECT_EQ(named.Global->ClusterName, "here");
  ASSERT_EQ(named.DBServers.size(), 1U);
  EXPECT_EQ(named.DBServers[0]->Host, testing::kLocalIP);
  EXPECT_EQ(named.DBServers[0]->Role, "primary");
  EXPECT_EQ(NewLocalConfig("").Global->ClusterName, "random-name");
}

TEST_F(ConfigTest, AllocatorHandsOutEachIdOnce) {
  auto alloc = NewAllocator("db", 6001);
  alloc->SaveID(6002);
  EXPECT_EQ(alloc->AllocID(), 6001);
  // 6002 was reserved by SaveID, so the allocator steps over it and goes from 6001 to 6003.
  EXPECT_EQ(alloc->AllocID(), 6003);
  EXPECT_EQ(ErrorOf([&] { alloc->SaveID(6003); }), "id already exist");

  std::vector<int64_t> ids[4];
  std::vector<std::thread> threads;
  for (auto& mine : ids) {
    // Capturing mine by reference reaches the vector itself, so each thread appends to its own and
    // the allocator is the only thing they share.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) mine.push_back(alloc->AllocID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& mine : ids) all.insert(mine.begin(), mine.end());
  // Four threads take 200 ids each. An id handed out twice would collapse in the set and leave
  // fewer than 800.
  EXPECT_EQ(all.size(), 800U);
}

}  // namespace
}  // namespace zuvak::config
