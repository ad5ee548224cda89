// The topology wizard through a scripted prompter: the answers of a four-server cluster to the
// file they make, the questions that are left out, the file's mode, and the end at Ctrl-C.
#include "topology/wizard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/consts.h"
#include "core/encrypt.h"
#include "support/scripted_prompter.h"
#include "topology/metadata.h"
#include "topology_testing.h"

namespace zuvak::templates {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ScopedPrompter;
using zuvak::testing::ScriptedPrompter;

// Gives each test a temporary directory for the tool's home, a fixed HOME and an empty login
// table, so that defaults and reuse offers depend on the script alone.
class WizardTest : public config::testing::TopologyTest {
 protected:
  void SetUp() override {
    TopologyTest::SetUp();
    // The environment is complete before InitMetadata runs, so paths it takes from there lie below
    // root_.
    root_ = file::TempDir();
    setenv(consts::kEnvHome, (fs::path(root_) / "home").c_str(), 1);
    unsetenv(consts::kEnvDataDir);
    // The null check is needed because a std::string can't be built from a null pointer. The copy
    // is taken before setenv replaces the value.
    saved_home_ = getenv("HOME") != nullptr ? getenv("HOME") : "";
    // The default key path follows HOME: with this value an empty answer to the key file question
    // becomes /home/op/.ssh/id_rsa in the expected file.
    setenv("HOME", "/home/op", 1);
    metadata::InitMetadata();
    // Without this, a login left by another test could add a reuse question that the script has no
    // answer for.
    SSHOptionTable().clear();
  }
  // Undoes SetUp from the inside out: the metadata is reset before its directory goes, and the
  // base fixture is torn down last.
  void TearDown() override {
    setenv("HOME", saved_home_.c_str(), 1);
    unsetenv(consts::kEnvHome);
    metadata::ResetForTest();
    fs::remove_all(root_);
    TopologyTest::TearDown();
  }
  // Runs the wizard on `script`; returns what it printed on standard output.
  std::string Run(const std::shared_ptr<ScriptedPrompter>& script, const std::string& path) {
    // CreateConfig takes no prompter argument; the script reaches it through this object, which
    // has to live until the call returns.
    ScopedPrompter scoped(script);
    std::ostringstream out, err;
    CreateConfig(path, out, err);
    err_ = err.str();
    // An answer left over means that the wizard skipped a question the script counted on, so
    // questions left out by mistake fail here too.
    EXPECT_TRUE(script->Done());
    return out.str();
  }
  // The file with each scrambled secret replaced by its plain text in angle brackets.
  static std::string Unscrambled(const std::string& path) {
    std::istringstream in(file::ReadContent(path));
    std::string line, text;
    while (std::getline(in, line)) {
      // Everything from the marker to the end of the line goes to Decrypt, so a secret must be the
      // last thing on its line. The db_password line, for example, ends in <Vyx@12345>.
      const auto at = line.find("zUv6");
      if (at != std::string::npos)
        line = line.substr(0, at) + "<" + encrypt::Decrypt(line.substr(at)) + ">";
      text += line + "\n";
    }
    return text;
  }

  // err_ is filled by Run only; a test that calls CreateConfig itself keeps its own streams.
  std::string root_, saved_home_, err_;
};

TEST_F(WizardTest, FourServersInTwoZonesWithSharedLogins) {
  // A stored cluster named "taken" makes the first name in the script a duplicate. Its directory
  // is created before SaveConfig is called.
  config::Config stored =
      config::testing::Load("global:\n  cluster_name: taken\ndb_servers:\n  - host: 10.0.0.1\n");
  fs::create_directories(metadata::ClusterPath("taken"));
  metadata::SaveConfig(&stored);
  // Answers are used strictly in this order, and a second argument is the label the question must
  // have. An empty text or nullopt accepts the default: the user becomes omm and the port 26000.
  auto s = std::make_shared<ScriptedPrompter>();
  // The name is asked three times: "taken" exists already, "../x" is refused with an error code,
  // and c1 is accepted.
  s->Text("taken", "Please enter cluster name")
      .Text("../x", "Please enter cluster name")
      .Text("c1", "Please enter cluster name")
      .Text("", "Please enter system username")
      .Text("dba", "Please enter group of user")
      .DBPassword("Vyx@12345")
      .Port(std::nullopt, "Please enter db port (range 1024~65535)")
      .Text("/data/x", "Please enter vyxdb base dir")
      .Confirm(true, "Do you want to intall cm component")
      // 1: this machine, the primary.
      .IPv4(config::testing::kLocalIP, "Please enter server ip (IPv4 only)")
      .Choice("primary", "Please choose db role")
      .Text("", "Please enter available zone name")
      .Int(std::nullopt, "Please enter zone(\"AZ1\") priority")
      .Confirm(true, "Do you want to add another db server")
      // 2: a standby with a password login.
      .IPv4("10.0.0.2")
      .Choice("standby")
      .Text("AZ1")
      .Text("", "[SSH] Please enter ssh user")
      .Int(std::nullopt, "[SSH] Please enter ssh port")
      .Choice("Password", "[SSH] Please choice an auth method")
      .Password("ssh-secret", "[SSH] Please enter ssh password")
      .Confirm(true)
      // 3: a cascade below the standby, in a new zone, reusing the standby's login.
      .IPv4("10.0.0.3")
      .Choice("cascade_standby")
      .Choice("10.0.0.2", "Please choose upstream standby server ip")
      .Text("AZ2")
      .Int(std::nullopt, "Please enter zone(\"AZ2\") priority")
      .Confirm(true, "Do you want to reuse SSH configurations from other servers")
      .Choice("10.0.0.2", "Please choose a server")
      .Confirm(true)
      // 4: a cascade below an address typed in, with a key login.
      .IPv4("10.0.0.4")
      .Choice("cascade_standby")
      .Choice("use the new IP address")
      .IPv4("10.0.0.9", "Please enter upstream standby server ip")
      .Text("AZ3")
      .Int(7)
      .Confirm(false)
      .Text("admin")
      .Int(2222)
      .Choice("KeyFile")
      .Text("", "[SSH] Please enter key file path")
      .Password("phrase", "Please enter passphrase (optional)")
      .Confirm(false);
  const std::string path = root_ + "/out.yaml";
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the mode changes. The wizard then meets an existing file that is readable by others.
  std::ofstream(path) << "old content\n";
  fs::permissions(path, fs::perms(0644));
  const std::string out = Run(s, path);

  // Offered choices and defaults.
  const auto& asked = s->asked();
  std::vector<std::vector<std::string>> choices;
  std::vector<int64_t> priorities;
  // Collects what the wizard offered rather than what was answered: the items of each choice and
  // the default of each priority question.
  for (const auto& a : asked) {
    if (a.kind == "choice") choices.push_back(a.items);
    if (a.label.find("priority") != std::string::npos) priorities.push_back(a.def);
  }
  const std::vector<std::vector<std::string>> want_choices = {
      {"primary", "standby", "cascade_standby"},
      {"standby", "cascade_standby"},
      {"Password", "KeyFile"},
      {"standby", "cascade_standby"},
      {"10.0.0.2", "use the new IP address"},
      {"10.0.0.2"},
      {"standby", "cascade_standby"},
      {"10.0.0.2", "use the new IP address"},
      {"Password", "KeyFile"},
  };
  EXPECT_EQ(choices, want_choices);
  // A zone's priority is asked once, when the zone first appears: server 2 joins AZ1 and gets 1
  // without a question. New zones are offered 2 and 3; the 7 typed for AZ3 shows up in the file,
  // not here.
  EXPECT_EQ(priorities, (std::vector<int64_t>{1, 2, 3}));
  // Refusals and hints go to the error stream, which leaves standard output with just the server
  // banners and the final line.
  EXPECT_NE(err_.find("Error: cluster name taken already exist, please enter another one"),
            std::string::npos);
  EXPECT_NE(err_.find("Error: [ZUVAK-4017]"), std::string::npos) << err_;
  EXPECT_NE(err_.find("And then, let's add some db servers"), std::string::npos);
  EXPECT_EQ(out,
            "================db server 1================\n================ end ================\n"
            "================db server 2================\n================ end ================\n"
            "================db server 3================\n================ end ================\n"
            "================db server 4================\n================ end ================\n"
            "Generate " +
                path + " successfully\n");

  // The file had mode 0644 before the run, so this shows that overwriting narrows the mode instead
  // of keeping it.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(Unscrambled(path),
            "global:\n"
            "    cluster_name: c1\n"
            "    user: omm\n"
            "    group: dba\n"
            "    db_password: <Vyx@12345>\n"
            "    db_port: 26000\n"
            "    base_dir: /data/x\n"
            "    cm_option:\n"
            "        dir: /data/x/cm\n"
            "        cm_server_port: 15300\n"
            "        db_service_vip: \"\"\n"
            "db_servers:\n"
            "    - host: 192.0.2.10\n"
            "      role: primary\n"
            "      az_name: AZ1\n"
            "      az_priority: 1\n"
            "    - host: 10.0.0.2\n"
            "      role: standby\n"
            "      az_name: AZ1\n"
            "      az_priority: 1\n"
            "      ssh_option:\n"
            "          port: 22\n"
            "          user: root\n"
            "          password: <ssh-secret>\n"
            "    - host: 10.0.0.3\n"
            "      role: cascade_standby\n"
            "      upstream_host: 10.0.0.2\n"
            "      az_name: AZ2\n"
            "      az_priority: 2\n"
            "      ssh_option:\n"
            "          port: 22\n"
            "          user: root\n"
            "          password: <ssh-secret>\n"
            "    - host: 10.0.0.4\n"
            "      role: cascade_standby\n"
            "      upstream_host: 10.0.0.9\n"
            "      az_name: AZ3\n"
            "      az_priority: 7\n"
            "      ssh_option:\n"
            "          port: 2222\n"
            "          user: admin\n"
            "          key_file: /home/op/.ssh/id_rsa\n"
            "          passphrase: <phrase>\n"
            "cm_servers: []\n");
  // The file reads back as a topology.
  EXPECT_NO_THROW(config::ConfigFromYaml(file::ReadContent(path)));
}

// With no standby entered yet there is nothing to choose from, so a cascade as first server leads
// straight to the question for the upstream address.
TEST_F(WizardTest, CascadeFirstAndAnEndAtCtrlC) {
  auto s = std::make_shared<ScriptedPrompter>();
  // The interrupt takes the place of the answer after the zone name, when a server is only half
  // entered.
  s->Text("c2")
      .Text("")
      .Text("")
      .DBPassword("Vyx@12345")
      .Port(5432)
      .Text("")
      .Confirm(std::nullopt)
      .IPv4(config::testing::kLocalIP)
      .Choice("cascade_standby")
      .IPv4("10.0.0.9", "Please enter upstream standby server ip")
      .Text("")
      .Interrupt("int");
  const std::string path = root_ + "/never.yaml";
  // Run isn't used here: the exception from CreateConfig would leave it before its Done() check.
  ScopedPrompter scoped(s);
  std::ostringstream out, err;
  EXPECT_EQ(config::testing::ErrorOf([&] { CreateConfig(path, out, err); }), "receive signal: ^C");
  // No file may exist after an interrupt, not even one with the answers given so far.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(s->Done());
}

}  // namespace
}  // namespace zuvak::templates
