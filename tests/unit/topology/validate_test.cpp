/*
 * Checks which topologies are refused, with the exact text, which ones pass, and what validation
 * changes in the model. Most tests build YAML, let Load parse and tidy it, and call Validate on
 * the result, so defaults filled in while tidying take part in the checks and show up in messages.
 * ErrorOf turns the exception into text for comparison. Three inputs come from outside the
 * topology: the injected source of stored clusters, an environment variable that lifts the limit
 * on CM nodes, and the scripted prompter, which answers when an even number of CM servers forces a
 * choice.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/errx.h"
#include "topology/codec.h"
#include "topology/config.h"
#include "topology_testing.h"

namespace zuvak::config {
namespace {

using testing::ErrorOf;
using testing::Load;

// Adds cleanup for the two process-wide settings that these tests change; everything else comes
// from the base fixture.
class ValidateTest : public testing::TopologyTest {
 protected:
  // The override hides the base version, so it has to be called by hand; without it the faked
  // local machine, the prompter and the log file would stay in place. GoogleTest also runs this
  // after a fatal assertion, so tests need no cleanup of their own.
  void TearDown() override {
    InjectAllClustersFunc(nullptr);
    unsetenv("ZUVAK_NOT_LIMIT_CM_NODES");
    TopologyTest::TearDown();
  }
};

// Used on both sides of one rule: refused in strict mode, accepted without it.
constexpr const char* kPlainPassword = "Plain_Pass1";

// One row of a table test. The YAML is loaded and validated with the given options, and the
// resulting error must equal the expected text in full, not just contain it.
struct BadCase {
  // Printed when the row fails, since the YAML alone does not say which check was meant.
  const char* what;
  std::string yaml;
  std::string want;
  // Has a default so that rows can leave it out; the rows about encrypted passwords set
  // StrictMode.
  ValidateOption opt = {};
};

std::string Servers(int n) {
  std::string out = "db_servers:\n";
  for (int i = 1; i <= n; ++i) out += "  - {host: 10.0.0." + std::to_string(i) + "}\n";
  return out;
}

// Ends inside dss_option on purpose. A case can append further options indented by four spaces, go
// back to global with two, or close both with a db_servers line at column zero. CM volumes are
// included because enabling shared storage also enables CM.
const char* const kDSS =
    "global:\n"
    "  cluster_name: c\n"
    "  enable_dss: true\n"
    "  dss_option:\n"
    "    data_vg_path: /dev/a\n"
    "    cm_voting_vg_path: /dev/b\n"
    "    cm_share_vg_path: /dev/c\n";

// Every check that a topology file can fail, with the text the operator sees.
TEST_F(ValidateTest, BadTopologies) {
  const std::string one = "db_servers: [{host: 10.0.0.1}]\n";
  const std::string two = "db_servers: [{host: 10.0.0.1}, {host: 10.0.0.2}]\n";
  // Validation stops at the first fault, so a row has to get past the checks that run before the
  // one it aims at. Several values lie just outside their range: ports 1023 and 65535 for
  // 1024~65534, shm_key 65 for a limit of 64, log_level 4088 for 4087. Values a row does not write
  // come from tidying: the user omm, the port 26000 and the base /opt/vyxdb in the messages are
  // such defaults.
  const BadCase cases[] = {
      {"root group", "global: {cluster_name: c, group: root}\n" + one,
       "[ZUVAK-4001] user or group cannot be root [omm:root]"},
      {"dot in user", "global: {cluster_name: c, user: o.mm}\n" + one,
       "user name cannot contain dot(.): \"o.mm\""},
      {"bad user name", "global: {cluster_name: c, user: \"o$m\"}\n" + one,
       "[ZUVAK-4017] invalid name 'o$m', name should only contain alphabets, numbers, hyphen (-), "
       "underscore (_), and dot (.)"},
      {"bad server group",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, group: \"a b\"}]\n",
       "[ZUVAK-4017] invalid name 'a b', name should only contain alphabets, numbers, hyphen (-), "
       "underscore (_), and dot (.)"},
      {"reserved name", "global: {cluster_name: install}\n" + one,
       "[ZUVAK-4019] cluster name 'install' is a reserved word"},
      {"name with slash", "global: {cluster_name: a/b}\n" + one,
       "[ZUVAK-4017] invalid name 'a/b', name should only contain alphabets, numbers, hyphen (-), "
       "underscore (_), and dot (.)"},
      {"dot dot name", "global: {cluster_name: ..}\n" + one,
       "[ZUVAK-4017] invalid name '..', name should only contain alphabets, numbers, hyphen (-), "
       "underscore (_), and dot (.)"},
      {"dash name", "global: {cluster_name: -rf}\n" + one,
       "[ZUVAK-4017] invalid name '-rf', name should only contain alphabets, numbers, hyphen (-), "
       "underscore (_), and dot (.)"},
      {"no db server", "global: {cluster_name: c}\ndb_servers: []\n",
       "[ZUVAK-4020] no db server found in config"},
      {"ten db servers", "global: {cluster_name: c}\n" + Servers(10),
       "[ZUVAK-4033] the number of db servers should be less than 9"},
      {"line break in a parameter",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, db_conf: {a: \"x\\ny\"}}]\n",
       "[ZUVAK-4009] invalid config: key=\"a\", value=\"'x\\ny'\""},
      {"dn_name twice",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, dn_name: dn1}, {host: 10.0.0.2, "
       "dn_name: dn1}]\n",
       "dn_name \"dn1\" of 10.0.0.2 is already used for 10.0.0.1"},
      {"no private volumes", std::string(kDSS) + two, "global.dss_option.inst_vg_map not config"},
      {"RDMA without devices",
       std::string(kDSS) +
           "    inter_connect_type: RDMA\n    inst_vg_map: {10.0.0.1: /dev/d, 10.0.0.2: /dev/e}\n" +
           "db_servers: [{host: 10.0.0.1, env_map: {UCX_NET_DEVICES: mlx5}}, {host: 10.0.0.2}]\n",
       "'UCX_NET_DEVICES' env must be set when use RDMA protocol, these server not set: "
       "[10.0.0.2]"},
      {"volumes do not cover the servers",
       std::string(kDSS) + "    inst_vg_map: {10.0.0.1: /dev/d}\n" +
           "db_servers: [{host: 10.0.0.1}, {host: 10.0.0.1, db_port: 27000}]\n",
       "inst_vg_map not cover all instance:\ndb hosts: [10.0.0.1 10.0.0.1]\n hosts in "
       "inst_vg_map: [10.0.0.1]"},
      {"storage port",
       std::string(kDSS) + "    dss_port: 80\n    inst_vg_map: {10.0.0.1: /dev/d}\n" + one,
       "[ZUVAK-4002] invalid db port '80', should between 1024~65534"},
      {"shm_key",
       std::string(kDSS) + "    shm_key: 65\n    inst_vg_map: {10.0.0.1: /dev/d}\n" + one,
       "the value 65 of 'shm_key' in dss_options is invalid, it should between [1, 64]"},
      {"log_level",
       std::string(kDSS) + "    log_level: 4088\n    inst_vg_map: {10.0.0.1: /dev/d}\n" + one,
       "the value 4088 of 'log_level' in dss_options is invalid, it should between [1, 4087]"},
      {"empty volume",
       "global: {cluster_name: c, enable_dss: true, dss_option: {inst_vg_map: {10.0.0.1: "
       "/dev/d}}}\n" +
           one,
       "[ZUVAK-4047] path of data_vg_path cannot be empty"},
      {"relative volume", std::string(kDSS) + "    inst_vg_map: {10.0.0.1: dev/d}\n" + one,
       "[ZUVAK-4048] path of 10.0.0.1's vg path must set with absolute path"},
      {"RDMA CPU ids reversed",
       std::string(kDSS) +
           "    inter_connect_type: RDMA\n    inst_vg_map: {10.0.0.1: /dev/d}\n"
           "    ss_guc_config: {ss_rdma_work_config: 4 2}\n" +
           "db_servers: [{host: 10.0.0.1, env_map: {UCX_NET_DEVICES: mlx5}}]\n",
       "[ZUVAK-4009] invalid config: key=ss_rdma_work_config, value=4 2"},
      {"RDMA without CPU ids",
       std::string(kDSS) +
           "    inter_connect_type: RDMA\n    inst_vg_map: {10.0.0.1: /dev/d}\n"
           "    ss_guc_config: {ss_enable_reform: on}\n" +
           "db_servers: [{host: 10.0.0.1, env_map: {UCX_NET_DEVICES: mlx5}}]\n",
       "'ss_rdma_work_config' not set when use RDMA protocol"},
      {"one CM server", "global: {cluster_name: c, enable_cm: true}\n" + one,
       "[ZUVAK-4039] cm_servers requires at least 2 hosts"},
      {"DCF with two CM servers",
       "global: {cluster_name: c, enable_cm: true}\ndb_servers: [{host: 10.0.0.1, db_conf: "
       "{enable_dcf: on}}, {host: 10.0.0.2}]\n",
       "[ZUVAK-4041] not support enable_dcf=on for 2 cm_servers"},
      {"same port twice on a host",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.1, db_port: "
       "27000}, {host: 10.0.0.1, db_port: 26000}]\n",
       "can not set same port 26000 on host 10.0.0.1"},
      {"db and CM on one port",
       "global: {cluster_name: c, enable_cm: true, cm_option: {cm_server_port: 26000}}\n" + two,
       "can not set same port 26000 for db and cm on host 10.0.0.1"},
      {"db port below range", "global: {cluster_name: c, db_port: 1023}\n" + one,
       "[ZUVAK-4002] invalid db port '1023', should between 1024~65534"},
      {"db port above range", "global: {cluster_name: c, db_port: 65535}\n" + one,
       "[ZUVAK-4002] invalid db port '65535', should between 1024~65534"},
      {"CM port out of range",
       "global: {cluster_name: c, enable_cm: true, cm_option: {cm_server_port: 99}}\n" + two,
       "[ZUVAK-4002] invalid db port '99', should between 1024~65534"},
      // SSH ports beyond 16 bits would wrap when connected to (65558 is 22).
      {"global ssh port", "global: {cluster_name: c, ssh_option: {port: 65536}}\n" + one,
       "[ZUVAK-4051] invalid ssh port '65536', should between 1~65535"},
      {"server ssh port",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, ssh_option: {port: 65558}}]\n",
       "[ZUVAK-4051] [HOST:10.0.0.1] invalid ssh port '65558', should between 1~65535"},
      {"negative ssh port",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, ssh_option: {port: -1}}]\n",
       "[ZUVAK-4051] [HOST:10.0.0.1] invalid ssh port '-1', should between 1~65535"},
      {"jump host ssh port",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, ssh_option: {proxy: {host: "
       "203.0.113.5, port: 70000}}}]\n",
       "[ZUVAK-4051] [HOST:203.0.113.5] invalid ssh port '70000', should between 1~65535"},
      {"replication address on one server",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, ha_ips: "
       "[10.0.1.2]}]\n",
       "[ZUVAK-4050] if set haip for one server, you should set haip for all servers"},
      {"host is no address",
       "global: {cluster_name: c, ssh_option: {user: root}}\ndb_servers: [{host: 10.0.0.300}]\n",
       "[ZUVAK-4003] invalid host ip 10.0.0.300"},
      {"upstream is no address",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, role: "
       "cascade_standby, upstream_host: nowhere}]\n",
       "[ZUVAK-4003] invalid host ip nowhere"},
      {"upstream is itself",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, role: "
       "cascade_standby, upstream_host: 10.0.0.2}]\n",
       "[ZUVAK-4024] upstream host cannot be self host: 10.0.0.2"},
      {"cascade follows the primary",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, role: "
       "cascade_standby, upstream_host: 10.0.0.1}]\n",
       "[ZUVAK-4027] cascade_standby upstream host cannot be primary host: 10.0.0.1"},
      {"upstream names no server",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, role: "
       "cascade_standby, upstream_host: 10.0.0.7}]\n",
       "[ZUVAK-4025] upstream host 10.0.0.7 not found in cluster"},
      {"roles in upper case",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, role: Primary}, {host: "
       "10.0.0.2, role: standby}]\n",
       "[ZUVAK-4026] not found primary db server in config"},
      {"one user twice on a host",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.1, db_port: "
       "27000, base_dir: /b}]\n",
       "multiple db instances can not share same user: omm@10.0.0.1"},
      {"blank in a directory", "global: {cluster_name: c, base_dir: /opt/my db}\n" + one,
       "[ZUVAK-50206] there are illegal characters in the path: /opt/my db"},
      {"relative directory", "global: {cluster_name: c, data_dir: data}\n" + one,
       "[ZUVAK-4005] dir is a relative path: 'data'"},
      {"comma in a directory", "global: {cluster_name: c, log_dir: \"/a,b\"}\n" + one,
       "[ZUVAK-4006] dir name contains invalid characters: /a,b"},
      {"data below app",
       "global: {cluster_name: c, app_dir: /opt/db/app, data_dir: /opt/db/app/data}\n" + one,
       "[ZUVAK-4004] data directory [/opt/db/app/data] cannot be sub dir of app directory "
       "[/opt/db/app]"},
      {"xlog below data",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, xlog_dir: /opt/vyxdb/data/x}]\n",
       "[ZUVAK-4034] xlog directory cannot be sub directory of data directory"},
      {"relative xlog", "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, xlog_dir: x}]\n",
       "[ZUVAK-4005] dir is a relative path: 'x'"},
      {"server directory with a semicolon",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, data_dir: \"/d;rm\"}]\n",
       "[ZUVAK-50206] there are illegal characters in the path: /d;rm"},
      {"same base_dir on a host",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.1, db_port: "
       "27000, user: omm2}]\n",
       "[ZUVAK-4040] base_dir can not use same dir \"/opt/vyxdb\" on host \"10.0.0.1\""},
      {"unknown role",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, role: "
       "master}]\n",
       "[ZUVAK-4007] invalid database role: 'master'"},
      {"two primaries",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, role: primary}, {host: "
       "10.0.0.2, role: primary}]\n",
       "[ZUVAK-4028] found more than one primary server: 10.0.0.1,10.0.0.2"},
      {"cascade without upstream",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, role: "
       "cascade_standby}]\n",
       "[ZUVAK-4029] cascade db's upstream host cannot empty"},
      {"plain user password",
       std::string("global: {cluster_name: c, user_password: ") + kPlainPassword + "}\n" + one,
       "[ZUVAK-4036] password field [global.user_password] must be encrypted with zuvak, raw "
       "password in config is not allowed\nPlease type \"zuvak encrypt -h\" for more help",
       {.StrictMode = true}},
      {"plain jump host passphrase",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, ssh_option: {proxy: {host: "
       "203.0.113.5, passphrase: x}}}]\n",
       "[ZUVAK-4036] password field [10.0.0.1.proxy(203.0.113.5).ssh_option.passphrase] must be "
       "encrypted with zuvak, raw password in config is not allowed\nPlease type \"zuvak encrypt "
       "-h\" for more help",
       {.StrictMode = true}},
      {"db password too long", "global: {cluster_name: c, db_password: Abcdefghijklm1xy}\n" + one,
       "global.db_password: BAD PASSWORD: The password is longer than 15 characters"},
      {"zone priorities differ",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, az_name: AZ1, az_priority: 1}, "
       "{host: 10.0.0.2, az_name: AZ1, az_priority: 2}]\n",
       "AZ[AZ1] has different priority [1, 2]"},
      {"cascade in another zone",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, az_name: AZ1, az_priority: 1}, "
       "{host: 10.0.0.2, az_name: AZ1, az_priority: 1}, {host: 10.0.0.3, role: cascade_standby, "
       "upstream_host: 10.0.0.2, az_name: AZ2, az_priority: 2}]\n",
       "az_name of host \"10.0.0.3\" and its upstream \"10.0.0.2\" must be same"},
      {"zones share a priority",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, az_name: AZ1, az_priority: 1}, "
       "{host: 10.0.0.2, az_name: AZ2, az_priority: 1}]\n",
       "AZ[AZ1] and AZ[AZ2] have same priority [1], please config different"},
  };
  for (const auto& c : cases) {
    // Load runs inside the lambda, so a fault raised while tidying is compared as well. A topology
    // that passes by mistake yields "no error" and fails the row, and the loop carries on with the
    // rest.
    EXPECT_EQ(ErrorOf([&] { Load(c.yaml).Validate(c.opt); }), c.want) << c.what;
  }
}

// A directory with a ".." element is refused wherever it is written, cleaning would hide it.
TEST_F(ValidateTest, DirectoriesWithParentElementsRefused) {
  const std::string one = "db_servers: [{host: 10.0.0.1}]\n";
  // The rows place ".." in the middle and at the end of a path, in global, server, xlog and CM
  // directories. The messages quote the path as written: had it been cleaned first, /opt/../etc
  // would have arrived as /etc and passed as an ordinary absolute path.
  const BadCase cases[] = {
      {"base", "global: {cluster_name: c, base_dir: /opt/../etc}\n" + one,
       "dir path must not contain '..': '/opt/../etc'"},
      {"global app", "global: {cluster_name: c, app_dir: /opt/db/../../etc}\n" + one,
       "dir path must not contain '..': '/opt/db/../../etc'"},
      {"trailing", "global: {cluster_name: c, tmp_dir: /opt/x/..}\n" + one,
       "dir path must not contain '..': '/opt/x/..'"},
      {"server log",
       "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, log_dir: /l/../usr}]\n",
       "dir path must not contain '..': '/l/../usr'"},
      {"xlog", "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, xlog_dir: /x/../var}]\n",
       "dir path must not contain '..': '/x/../var'"},
      {"cm", "global: {cluster_name: c, cm_option: {dir: /c/../boot}}\n" + one,
       "dir path must not contain '..': '/c/../boot'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { Load(c.yaml).Validate(c.opt); }), c.want) << c.what;
  }
  // Names that only hold dots stay valid.
  EXPECT_EQ(ErrorOf([&] {
              Load("global: {cluster_name: c, base_dir: /opt/..db/x..}\n" + one).Validate({});
            }),
            "no error");
}

TEST_F(ValidateTest, EmptyClusterNameAndServerCountBound) {
  // Nine is the largest accepted number, even though the message for ten reads "less than 9".
  Config c = Load("global: {cluster_name: c}\n" + Servers(9));
  EXPECT_NO_THROW(c.Validate());
  // The name is cleared on the loaded model because no YAML text could bring an empty one as far
  // as Validate.
  c.Global->ClusterName.clear();  // tidying never leaves it empty
  EXPECT_EQ(ErrorOf([&] { c.Validate(); }), "[ZUVAK-4018] cluster name can not be empty");
}

TEST_F(ValidateTest, PassingTopologies) {
  // Most of these are near misses of refused cases. /opt/db/app_data begins with the text
  // /opt/db/app but is not below it, and the same holds for /opt/db/app_data2 and
  // /opt/db/app_data, so directories must be compared by element. SSH ports 1 and 65535 are the
  // ends of the range. Two CM servers pass when enable_dcf is off, and the plain password passes
  // because strict mode is not requested.
  const std::string cases[] = {
      // A server's own root user passes; only the global user is tested against root.
      "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, user: root}]\n",
      // A standby's upstream is emptied whatever it holds.
      "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2, role: standby, "
      "upstream_host: junk}]\n",
      "global: {cluster_name: c, app_dir: /opt/db/app, data_dir: /opt/db/app_data}\n"
      "db_servers: [{host: 10.0.0.1, xlog_dir: /opt/db/app_data2}]\n",
      "global: {cluster_name: c, enable_cm: true}\ndb_servers: [{host: 10.0.0.1, db_conf: "
      "{enable_dcf: off}}, {host: 10.0.0.2}]\n",
      "global: {cluster_name: c}\ndb_servers: [{host: \"fe80::1\"}]\n",
      "global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1, ssh_option: {port: 1}}, {host: "
      "10.0.0.2, ssh_option: {port: 65535, proxy: {host: 203.0.113.5, port: 65535}}}]\n",
      std::string("global: {cluster_name: c, user_password: ") + kPlainPassword + "}\n" +
          "db_servers: [{host: 10.0.0.1}]\n",
  };
  for (const auto& yaml : cases) EXPECT_NO_THROW(Load(yaml).Validate()) << yaml;
}

TEST_F(ValidateTest, CorrectionsStayInTheModel) {
  Config c = Load("global: {cluster_name: c}\ndb_servers: [{host: 10.0.0.1}, {host: 10.0.0.2}]\n");
  // Changed after Load, because tidying would otherwise have filled in the port and dealt with the
  // upstream before Validate saw them.
  c.DBServers[1]->Role = "Standby";
  c.DBServers[1]->DBPort = 0;
  c.DBServers[1]->UpstreamHost = "10.0.0.1";
  // Validate is not read-only: it writes the default port and the lower-case role back into the
  // model, so whoever saves the model afterwards stores the corrected values.
  c.Validate();
  EXPECT_EQ(c.DBServers[1]->DBPort, 26000);
  EXPECT_EQ(c.DBServers[1]->Role, "standby");
  EXPECT_EQ(c.DBServers[1]->UpstreamHost, "10.0.0.1");  // "Standby" is no exact standby
}

TEST_F(ValidateTest, StoredClustersOwnUsersOnHosts) {
  // Names no user, so tidying gives it the default omm; the conflict below rests on that.
  const std::string mine = "global: {cluster_name: new}\ndb_servers: [{host: 10.0.0.1}]\n";
  // Stored clusters are consulted only when this option is set.
  const ValidateOption install{.ValidateUserExist = true};
  // With no source injected, the requested check fails instead of being skipped.
  EXPECT_EQ(ErrorOf([&] { Load(mine).Validate(install); }),
            "the stored clusters are not available");
  InjectAllClustersFunc([] {
    std::map<std::string, Config> stored;
    stored.emplace("old", Load("global: {cluster_name: old}\ndb_servers: [{host: 10.0.0.1}, "
                               "{host: 10.0.0.5, user: other}]\n"));
    return stored;
  });
  EXPECT_EQ(ErrorOf([&] { Load(mine).Validate(install); }),
            "[ZUVAK-4042] user \"omm\" on host 10.0.0.1 already used in cluster \"old\"");
  // Same host as in the stored cluster but a different user, omm instead of other, so the pair is
  // free.
  EXPECT_NO_THROW(
      Load("global: {cluster_name: new}\ndb_servers: [{host: 10.0.0.5}]\n").Validate(install));
  // The clashing topology passes without the option, although the source is still injected.
  EXPECT_NO_THROW(Load(mine).Validate());
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not convert to the map the source has to return.
  InjectAllClustersFunc(
      []() -> std::map<std::string, Config> { throw base::Error("home broken"); });
  // A failure of the source comes through with its own text and is not taken as "no clusters".
  EXPECT_EQ(ErrorOf([&] { Load(mine).Validate(install); }), "home broken");
}

// Lists no cm_servers, so tidying derives one from each db server and gives four, an even number
// above two.
constexpr const char* kFourCM =
    "global: {cluster_name: c, enable_cm: true}\n"
    "db_servers: [{host: 10.0.0.1}, {host: 10.0.0.2}, {host: 10.0.0.3}, {host: 10.0.0.4}]\n";

TEST_F(ValidateTest, EvenCMCountAsksWhichHostGoes) {
  // The answer is the host that loses its CM server, not one that keeps it.
  auto script = Script({"10.0.0.2"});
  Config c = Load(kFourCM);
  c.Validate();
  // Fatal on purpose: the lines below index the first question. It also shows that a single
  // removal settles the matter, since 4 - 1 = 3 is odd.
  ASSERT_EQ(script->choices.size(), 1U);
  EXPECT_EQ(script->choices[0],
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(script->labels[0], "Please choose one server which not start cm_server");
  std::vector<std::string> left;
  for (const auto& s : c.CMServers) left.push_back(s->Host);
  // Only the chosen entry is gone and the rest keep their order.
  EXPECT_EQ(left, (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  EXPECT_NE(Logged().find("found 4(even number) CM nodes totally."), std::string::npos);
  EXPECT_NE(Logged().find("ZUVAK_NOT_LIMIT_CM_NODES=true"), std::string::npos);

  // Replaces the script with an empty one, so from here on any question throws. The first line
  // proves that the question is still asked, and the later calls prove by not throwing that it was
  // skipped.
  Script({});
  EXPECT_EQ(ErrorOf([] { Load(kFourCM).Validate(); }), "unexpected question");
  // The option lifts the limit for one call, the environment variable below for the whole process.
  EXPECT_NO_THROW(Load(kFourCM).Validate({.NotLimitCMNodes = true}));
  // The value "yes" is enough to lift the limit; the fixture's teardown removes the variable.
  setenv("ZUVAK_NOT_LIMIT_CM_NODES", "yes", 1);
  EXPECT_NO_THROW(Load(kFourCM).Validate());
  // Skipping the check leaves a trace in the log that names the variable and its value.
  EXPECT_NE(Logged().find("skip check cm node count due to ZUVAK_NOT_LIMIT_CM_NODES=yes"),
            std::string::npos);
}

TEST_F(ValidateTest, EvenCMCountWithScaleOutMarks) {
  // All new CM servers on one db host: that host goes without a question.
  Config one_host = Load(kFourCM);
  // The mark is put on the tidied model, where index 3 is 10.0.0.4. It tells validation which CM
  // servers are new, and so which ones may be given up.
  one_host.CMServers[3]->MarkScaleoutServer();
  one_host.Validate();
  EXPECT_EQ(one_host.CMServers.size(), 3U);
  EXPECT_EQ(one_host.CMServers.back()->Host, "10.0.0.3");

  // A new CM server on a host without db server cannot be taken out.
  Config lone = Load(
      "global: {cluster_name: c, enable_cm: true}\n"
      "db_servers: [{host: 10.0.0.1}, {host: 10.0.0.2}, {host: 10.0.0.3}]\n"
      "cm_servers: [{host: 10.0.0.1}, {host: 10.0.0.2}, {host: 10.0.0.3}, {host: 10.0.0.9}]\n");
  lone.CMServers[3]->MarkScaleoutServer();
  EXPECT_EQ(ErrorOf([&] { lone.Validate(); }), "the number of cm does not meet the HA requirement");

  // New CM servers on several hosts: the operator chooses among those.
  auto script = Script({"10.0.0.4"});
  Config several = Load(kFourCM);
  several.CMServers[2]->MarkScaleoutServer();
  several.CMServers[3]->MarkScaleoutServer();
  several.Validate();
  EXPECT_EQ(script->choices[0], (std::vector<std::string>{"10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(several.CMServers.size(), 3U);
}

// The exception has the same form for every bad value and quotes only key and value; the precise
// reason goes to the log, so both are checked.
TEST_F(ValidateTest, RDMAWorkConfigLogsItsFault) {
  // The value holds a first and a last CPU id. The rows cover a reversed pair, a missing second
  // id, and a non-number in either place.
  const struct {
    const char* value;
    const char* logged;
  } cases[] = {
      {"4 2", "ss_rdma_work_config: last cpu id is less then first cpu id"},
      {"2", "ss_rdma_work_config should set with pattern: "},
      {"a 2", "first cpu id should be a Integer, but got a"},
      {"2 b", "last cpu id should be a Integer, but got b"},
  };
  // The log is not cleared between rows, so the texts have to differ for a match to belong to its
  // own row.
  for (const auto& c : cases) {
    // The value is put in quotes so that a lone 2 reaches the check as the text written in the
    // row.
    const std::string yaml =
        std::string(kDSS) +
        "    inter_connect_type: RDMA\n    inst_vg_map: {10.0.0.1: /dev/d}\n"
        "    ss_guc_config: {ss_rdma_work_config: \"" +
        c.value + "\"}\ndb_servers: [{host: 10.0.0.1, env_map: {UCX_NET_DEVICES: mlx5}}]\n";
    EXPECT_EQ(
        ErrorOf([&] { Load(yaml).Validate(); }),
        std::string("[ZUVAK-4009] invalid config: key=ss_rdma_work_config, value=") + c.value);
    EXPECT_NE(Logged().find(c.logged), std::string::npos) << c.value;
  }
  // Two servers are needed, since shared storage switches CM on and CM requires at least two
  // hosts. The two-space env_map returns from dss_option to global, and tidying merges it into
  // both servers, so each has the UCX_NET_DEVICES that RDMA demands. The volume map names both
  // hosts, and 2 4 is a pair in rising order.
  const std::string good = std::string(kDSS) +
                           "    inter_connect_type: RDMA\n"
                           "    inst_vg_map: {10.0.0.1: /dev/d, 10.0.0.2: /dev/e}\n"
                           "    ss_guc_config: {ss_rdma_work_config: 2 4}\n"
                           "  env_map: {UCX_NET_DEVICES: mlx5}\n"
                           "db_servers: [{host: 10.0.0.1}, {host: 10.0.0.2}]\n";
  EXPECT_NO_THROW(Load(good).Validate());
}

}  // namespace
}  // namespace zuvak::config
