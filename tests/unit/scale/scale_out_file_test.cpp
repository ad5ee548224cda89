// The scale-out file against a stored topology: completion, the checks of entries and clashes,
// the grouping into logic nodes; and the options of the command.
#include "scale/scale_out_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/file.h"
#include "scale/scale_out_option.h"
#include "support/error_text.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::scaleout {
namespace {

using zuvak::testing::CodeOf;
using zuvak::testing::ErrorOf;

std::string Current(bool with_cm) {
  return base::Sprintf(
      R"(
global:
  cluster_name: sc
  user: omm
  base_dir: /opt/sc
  db_port: 27000
  ssh_option:
    user: root
%s
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
    ha_ips: [10.1.0.2]
%s
)",
      with_cm ? "  enable_cm: true\n  cm_option:\n    dir: /opt/sc/cm\n    cm_server_port: 15300\n"
              : "",
      with_cm ? "cm_servers:\n  - host: 10.0.0.1\n  - host: 10.0.0.2\n  - host: "
                "10.0.0.3\n    user: cmu\n"
              : "");
}

// Gives the full refusal text, since the cases compare whole messages; the field argument is the
// path that leads to the offending key, through the host and, for a jump host, its proxy.
std::string Plain(const std::string& field) {
  return "[ZUVAK-4036] password field [" + field +
         "] must be encrypted with zuvak, raw password in config is not allowed\nPlease type "
         "\"zuvak "
         "encrypt -h\" for more help";
}

// Holds the topology and the scale-out file as Check leaves them, so a test can go on to inspect
// the completed entries; ctx_ is inherited.
class OutConfigTest : public clusterinfo::testing::ClusterTest {
 protected:
  // Loads `file` against the current topology, tidies and validates it; the error text or "".
  std::string Check(const std::string& file, bool with_cm = false) {
    cur_ = config::testing::Load(Current(with_cm));
    // A fresh object for each call, because FileRules runs Check in a loop on one fixture and
    // entries of an earlier case must not remain.
    out_ = OutConfig{};
    const auto path = config::testing::WriteTemp("scale-out.yml", file);
    // The first step to fail ends the sequence, so the text is that of the earliest failure. Tidy
    // has to come before Validate: clashes are judged on user and host, and an entry may leave its
    // user to be filled in.
    return ErrorOf([&] {
      out_.Load(path);
      out_.Tidy(cur_);
      out_.Validate(cur_);
    });
  }
  config::Config cur_;
  OutConfig out_;
};

TEST_F(OutConfigTest, FileRules) {
  // One file with its expected outcome: with_cm picks the topology variant, and an empty err means
  // the file must pass all three steps.
  struct Case {
    const char* name;
    std::string file;
    bool with_cm;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"empty file", "", false, "no instance found to scale-out"},
      {"empty lists", "db_servers: []\ncm_servers: []\n", false, "no instance found to scale-out"},
      {"new standby", "db_servers:\n  - host: 10.0.0.7\n", false, ""},
      {"primary refused", "db_servers:\n  - host: 10.0.0.7\n    role: primary\n", false,
       "scale-out instance can not be primary: 10.0.0.7"},
      {"low db port", "db_servers:\n  - host: 10.0.0.7\n    db_port: 80\n", false,
       "[ZUVAK-4002] invalid db port '80', should between 1024~65534"},
      {"existing db user", "db_servers:\n  - host: 10.0.0.2\n", false,
       "db instance omm@10.0.0.2 already exist"},
      {"other user on existing host",
       "db_servers:\n  - host: 10.0.0.2\n    user: omm2\n    "
       "db_port: 28000\n",
       false, ""},
      {"db where cm runs", "db_servers:\n  - host: 10.0.0.3\n    user: cmu\n", true,
       "can not scale-out db instance cmu@10.0.0.3, cm already exist, if you want use this node, "
       "please scale-in cm first than scale-out db+cm"},
      {"db beside cm of another user", "db_servers:\n  - host: 10.0.0.3\n", true, ""},
      {"cm where db runs", "cm_servers:\n  - host: 10.0.0.2\n    user: omm\n", true,
       "cm instance omm@10.0.0.2 already exist"},
      {"cm where only db runs", "cm_servers:\n  - host: 10.0.0.3\n    user: omm\n", true, ""},
      {"cm without cm", "cm_servers:\n  - host: 10.0.0.7\n", false,
       "not support scale-out cm server on cluster which cm not installed"},
      {"db port before cm switch",
       "db_servers:\n  - host: 10.0.0.7\n    db_port: 99999\ncm_servers:\n  - host: 10.0.0.7\n",
       false, "[ZUVAK-4002] invalid db port '99999', should between 1024~65534"},
      {"cm port 80", "cm_servers:\n  - host: 10.0.0.7\n    port: 80\n", true,
       "[ZUVAK-4002] invalid db port '80', should between 1024~65534"},
      {"ha ips differ",
       "db_servers:\n  - host: 10.0.0.7\n    ha_ips: [10.1.0.7]\ncm_servers:\n  - host: 10.0.0.7\n"
       "    ha_ips: [10.1.0.8]\n",
       true, "cluster: sc, cm's ha_ips must be equal with db's ha_ips"},
      {"ha ip of another host", "db_servers:\n  - host: 10.0.0.7\n    ha_ips: [10.1.0.2]\n", false,
       "ha_ip '10.1.0.2' had used by host 10.0.0.2"},
      {"data dir is the root", "db_servers:\n  - host: 10.0.0.7\n    data_dir: //\n", false,
       "data_dir of db instance omm@10.0.0.7 can not be '/'"},
      {"inst_id of the cluster", "db_servers:\n  - host: 10.0.0.7\n    inst_id: 6002\n", false,
       "inst_id 6002 of db instance omm@10.0.0.7 is already used by omm@10.0.0.2"},
      {"inst_id twice in the file",
       "db_servers:\n  - host: 10.0.0.7\n    inst_id: 7000\n  - host: 10.0.0.8\n    inst_id: "
       "7000\n",
       false, "inst_id 7000 of db instance omm@10.0.0.8 is already used by omm@10.0.0.7"},
      {"plain ssh password",
       "db_servers:\n  - host: 10.0.0.7\n    ssh_option:\n      password: s3cret\n", false,
       Plain("10.0.0.7.ssh_option.password")},
      {"plain passphrase of a cm login's proxy",
       "cm_servers:\n  - host: 10.0.0.7\n    ssh_option:\n      proxy:\n        host: 10.0.0.9\n"
       "        passphrase: s3cret\n",
       true, Plain("10.0.0.7.proxy(10.0.0.9).ssh_option.passphrase")},
      {"scrambled ssh password",
       "db_servers:\n  - host: 10.0.0.7\n    ssh_option:\n      password: " +
           encrypt::Encrypt("s3cret") + "\n",
       false, ""},
  };
  for (const auto& c : cases) {
    // A non-fatal check, so one failing case doesn't hide those after it; the name tells them
    // apart in the output.
    EXPECT_EQ(Check(c.file, c.with_cm), c.err) << c.name;
  }
}

// A pipe or a device in the file's place is refused at once, unread.
TEST_F(OutConfigTest, LoadTakesOnlyARegularFile) {
  const std::string dir = file::TempDir();
  const std::string fifo = dir + "/scale-out.yml";
  // Fatal on failure, because a missing path could also produce an error that contains the path,
  // and the test would pass without a pipe. Opening a pipe that has no writer normally blocks, and
  // /dev/zero has no end, so a Load that simply read its input would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    const std::string err = ErrorOf([&] { OutConfig{}.Load(path); });
    EXPECT_TRUE(base::Contains(err, path)) << err;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(OutConfigTest, CompletesEntriesFromTheTopology) {
  // The entries leave different gaps to fill: the first gives just a host, the second is u2
  // without a login, the third has no user but brings a login for the same host. The CM entry asks
  // for role primary, which is turned into standby, whereas FileRules shows a primary database
  // entry being refused.
  ASSERT_EQ(Check("db_servers:\n  - host: 10.0.0.7\n  - host: 10.0.0.8\n    user: u2\n"
                  "  - host: 10.0.0.8\n    ssh_option:\n      port: 2222\n      user: admin\n"
                  "cm_servers:\n  - host: 10.0.0.7\n    role: primary\n    ha_ips: [10.1.0.7]\n",
                  true),
            "");
  // Stops here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(out_.DBServers.size(), 3u);
  const auto& a = *out_.DBServers[0];
  EXPECT_EQ(a.Role, "standby");
  // The port comes from the global db_port, and the directory below is the global base_dir /opt/sc
  // with /app added.
  EXPECT_EQ(a.DBPort, 27000);
  EXPECT_EQ(a.User, "omm");
  EXPECT_EQ(a.AppDir, "/opt/sc/app");
  EXPECT_EQ(a.HAIPs, std::vector<std::string>{"10.1.0.7"});  // from the CM entry of its host
  EXPECT_TRUE(a.IsScaleoutServer());
  // The second entry of the host lends the first its login.
  ASSERT_TRUE(out_.DBServers[1]->SSHOption);
  // The lender stands later in the file than the borrower, so completion has to look beyond the
  // entries it has already passed. Without the loan the login would not be admin on 2222, as the
  // global section names root.
  EXPECT_EQ(out_.DBServers[1]->SSHOption->Port, 2222);
  EXPECT_EQ(out_.DBServers[1]->SSHOption->User, "admin");
  const auto& cm = *out_.CMServers[0];
  EXPECT_EQ(cm.Role, "standby");
  EXPECT_EQ(cm.HAIPs, std::vector<std::string>{"10.1.0.7"});
  EXPECT_TRUE(cm.IsScaleoutServer());
  // New identifiers beside the current ones.
  std::set<int64_t> ids;
  for (const auto& s : cur_.DBServers) ids.insert(s->ID);
  // insert reports false for a value already in the set, so this catches a clash with the current
  // cluster as well as one between two new entries.
  for (const auto& s : out_.DBServers) EXPECT_TRUE(ids.insert(s->ID).second) << s->ID;
  EXPECT_NE(out_.Yaml().find("host: 10.0.0.8"), std::string::npos);
}

// What the run logs of the file ("scaleout config:") shows no password, whether an entry gave it
// plain or scrambled, nor a login's password or passphrase at any depth.
TEST_F(OutConfigTest, LoggedTextMasksEveryPassword) {
  // Kept in variables so that the exact scrambled text written to the file is also the text
  // searched for in the log.
  const std::string scrambled = encrypt::Encrypt("Cm#Secret1");
  const std::string ssh = encrypt::Encrypt("Ssh#Secret2");
  const std::string phrase = encrypt::Encrypt("Jump#Secret3");
  // A plain user_password is accepted here, unlike a plain login password, which FileRules expects
  // to be refused; so masking must cover both plain and scrambled values.
  ASSERT_EQ(Check("db_servers:\n  - host: 10.0.0.7\n    user_password: Db#Plain4\n"
                  "  - host: 10.0.0.8\n    user_password: " +
                      scrambled + "\n    ssh_option:\n      password: " + ssh +
                      "\n      proxy:\n        host: 10.0.0.9\n        passphrase: " + phrase +
                      "\ncm_servers:\n  - host: 10.0.0.7\n    user_password: Cm#Plain5\n",
                  true),
            "");
  const std::string logged = out_.Yaml();
  // Looks for the scrambled forms as well as the words behind them, so neither copying the value
  // through nor decrypting it for the log would pass.
  for (const std::string& secret :
       {std::string("Db#Plain4"), std::string("Cm#Plain5"), scrambled, ssh, phrase,
        std::string("Cm#Secret1"), std::string("Ssh#Secret2"), std::string("Jump#Secret3")}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
  }
  // Searching for absent secrets would also succeed on empty output; these checks prove that the
  // keys, and the nested proxy block, are really printed with the value replaced.
  EXPECT_TRUE(base::Contains(logged, "user_password: \"***\"")) << logged;
  EXPECT_TRUE(base::Contains(logged, "passphrase: \"***\"")) << logged;
  EXPECT_TRUE(base::Contains(logged, "host: 10.0.0.9")) << logged;
}

// A file of many entries is completed and checked entry by entry: a signal (the context's end)
// ends either step at once, with the context's error.
TEST_F(OutConfigTest, CompletionAndChecksEndWithTheContext) {
  cur_ = config::testing::Load(Current(false));
  const auto path = config::testing::WriteTemp(
      "scale-out.yml", "db_servers:\n  - host: 10.0.0.7\n  - host: 10.0.0.8\n");
  const auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before either step starts, so the outcome doesn't depend on timing.
  cancel();
  out_ = OutConfig{};
  out_.Load(path);
  EXPECT_EQ(ErrorOf([&] { out_.Tidy(cur_, ctx); }), "context canceled");
  // An ID of 0 means that completion had not reached even the first entry.
  EXPECT_EQ(out_.DBServers[0]->ID, 0) << "an entry was completed";
  // The same object is completed after the aborted attempt, which shows the abort leaves it usable
  // and gives Validate finished entries to work on.
  out_.Tidy(cur_);
  EXPECT_EQ(ErrorOf([&] { out_.Validate(cur_, ctx); }), "context canceled");
  // The same entries pass without the cancelled context, so the error above came from the context
  // and not from the file.
  EXPECT_EQ(ErrorOf([&] { out_.Validate(cur_); }), "");
}

TEST_F(OutConfigTest, GroupsByHostAndUser) {
  ASSERT_EQ(Check("db_servers:\n  - host: 10.0.0.7\n  - host: 10.0.0.7\n    user: u2\n    "
                  "db_port: 28000\n  - host: 10.0.0.1\n    user: u3\n    db_port: 29000\n"
                  "cm_servers:\n  - host: 10.0.0.7\n",
                  true),
            "");
  const auto lns = out_.GroupToLogicNodes(ctx_, cur_.Global);
  // A set, so the order in which the nodes are returned doesn't matter.
  std::set<std::string> got;
  for (const auto& ln : lns) {
    got.insert(base::Sprintf("%s %s db=%t cm=%t", NodeLabel(*ln), ln->DBInst->DBServer->Role,
                             ln->DBInst != nullptr, ln->CMInst != nullptr));
  }
  EXPECT_EQ(got, (std::set<std::string>{"omm@10.0.0.7 standby db=true cm=true",
                                        "u2@10.0.0.7 standby db=true cm=false",
                                        "u3@10.0.0.1 standby db=true cm=false"}));
  // Two database entries of one user on one host cannot be grouped.
  out_.DBServers.push_back(std::make_shared<config::DBServer>(*out_.DBServers[0]));
  // The duplicate was added after Check, so Validate never saw it and grouping has to refuse it by
  // itself. The wording is left open; any error will do.
  EXPECT_NE(ErrorOf([&] { out_.GroupToLogicNodes(ctx_, cur_.Global); }), "");
}

TEST(ScaleOutOption, Validate) {
  // An empty list is enough: FileRules refuses such a file for having no instances, but the option
  // check accepts it, so it doesn't judge the entries.
  const std::string file = config::testing::WriteTemp("opt.yml", "db_servers: []\n");
  struct Case {
    std::string path, cpu, err;
  };
  // The CPU model is optional but case-sensitive: Intel-x64 passes and intel-x64 does not. The
  // path cases keep a missing option apart from a missing file.
  for (const auto& c : std::vector<Case>{
           {"", "", "scale-out config file is required"},
           {"/nonexistent/scale.yml", "", "scale-out config file not found"},
           {file, "intel-x64", "invalid cpu model"},
           {file, "Intel-x64", ""},
           {file, "", ""},
       }) {
    Option o;
    o.OutConfigFile = c.path;
    o.CPUModel = c.cpu;
    EXPECT_EQ(ErrorOf([&] { o.Validate(); }), c.err) << c.path << " " << c.cpu;
  }
}

}  // namespace
}  // namespace zuvak::scaleout
