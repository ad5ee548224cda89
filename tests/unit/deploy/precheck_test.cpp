// The install prechecks over scripted executors: the host-name table, distributions, users and
// the lack-user set, ports and their roles, shared-storage devices, and the rows they send.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/errx.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/platform/distro.h"
#include "support/error_text.h"
#include "support/recording_logger.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::CodeOf;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Primary .1 (its HA port equal to its database port), standby .2, a CM-only .3.
constexpr const char* kThree = R"(global:
  cluster_name: pre
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  enable_cm: true
  cm_option:
    cm_server_port: 27100
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
    db_port: 27200
  - host: 10.0.0.2
    role: standby
cm_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
  - host: 10.0.0.3
)";

// Drives the installer's prechecks against fake executors, so what a host "answers" is what the
// test scripted. Make builds the config, the offline model, one fake per host and the Installer; a
// test then scripts replies through Exec, runs one check, and reads the outcome from the error,
// from log_ or from Rows. Replies and options are set after Make and before the check. Each Make
// destroys the previous installer, so a reference from an earlier call must not be used again.
// log_ outlives these rebuilds, so its counts add up over the installers of one test.
class PrecheckTest : public clusterinfo::testing::ClusterTest {
 protected:
  Installer& Make(const std::string& yaml = kThree) {
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    std::shared_ptr<clusterinfo::ClusterInfo> model = OfflineModel(cfg_.get());
    // Every port answers as free by default, so a test scripts only the busy ones; a reply added
    // later for one port number takes precedence over this one.
    clusterinfo::testing::BindFakeExecutors(
        *model, execs_, [](auto&, FakeExecutor& e) { e.On("isPortAvailable", Out("available")); });
    // The primary's HA port shares its database port.
    for (const auto& inst : model->DBInsts()) {
      // Here 27200 serves as both ports, while .2 keeps the distinct pair 27000 and 27001, so
      // CheckPort meets a shared and a separate HA port in one topology.
      if (inst->DBServer->Host == "10.0.0.1") inst->DBServer->HAPort = inst->DBServer->DBPort;
    }
    in_ = std::make_unique<Installer>(cfg_.get(), std::make_shared<Option>(), model);
    // Set before any check runs, so that the installer's messages land in the recorder the tests
    // count from.
    in_->lg = log_;
    return *in_;
  }
  // at() throws for a host without an executor, so a mistyped address fails the test instead of
  // adding a null entry.
  FakeExecutor& Exec(const std::string& host) { return *execs_.at(host); }
  // Rows sent so far as "host port status", in the order they came.
  std::vector<std::string> Rows() {
    // Closing first lets the loop below end once the waiting rows are drained. Afterwards a check
    // that sends a row on this installer fails with "channel is closed", so Rows comes after the
    // check and once per installer.
    in_->result_chan.Close();
    std::vector<std::string> rows;
    while (auto r = in_->result_chan.Recv()) {
      rows.push_back((*r)->Host + " " + (*r)->Port + " " + (*r)->Status);
    }
    // Sorted by text, hence by host first, so the expected lists hold whichever host reports
    // first.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Declared before in_: members are destroyed in reverse order, so the installer goes before the
  // config it holds a raw pointer to.
  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<Installer> in_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
  std::shared_ptr<zuvak::testing::RecordingLogger> log_ =
      std::make_shared<zuvak::testing::RecordingLogger>();
};

TEST_F(PrecheckTest, HostNamesUniqueAndWithoutLocalhost) {
  auto& in = Make();
  Exec("10.0.0.1").On("hostname", Out("db-a"));
  Exec("10.0.0.2").On("hostname", Out("db-b"));
  Exec("10.0.0.3").On("hostname", Out("motd line\ndb-c"));  // the last line is the name
  in.CheckHostname(ctx_);
  EXPECT_EQ(log_->Count("check hostname success"), 1);

  // .1 and .3 answer alike, .2 is a localhost: both tables, duplicates first.
  auto& again = Make();
  Exec("10.0.0.1").On("hostname", Out("db-a"));
  // A longer name that merely contains "localhost" is enough to be refused. It is unique among the
  // three, so it shows up in the second table only.
  Exec("10.0.0.2").On("hostname", Out("localhost.localdomain"));
  Exec("10.0.0.3").On("hostname", Out("db-a"));
  // Both problems come back in one error. The duplicate's addresses share one cell, joined by a
  // comma, and the columns widen to their longest cell.
  EXPECT_EQ(ErrorOf([&] { again.CheckHostname(ctx_); }),
            "GetHostname validation errors:\n"
            "Duplicate hostname exists:\n"
            "  hostname |        ips         \n"
            "-----------+--------------------\n"
            "  db-a     | 10.0.0.1,10.0.0.3  \n"
            "\n"
            "The hostname cannot contain localhost:\n"
            "        hostname        |   ips     \n"
            "------------------------+-----------\n"
            "  localhost.localdomain | 10.0.0.2  \n");

  auto& failing = Make();
  // The third field is the command's error, as if the host could not be reached; its text has to
  // survive into the check's own error.
  Exec("10.0.0.2").On("hostname", {"", "", std::make_exception_ptr(base::Error("no route"))});
  EXPECT_TRUE(base::Contains(ErrorOf([&] { failing.CheckHostname(ctx_); }), "no route"));
}

TEST_F(PrecheckTest, DistributionsMustMatchOnEveryDatabaseHost) {
  struct Case {
    std::string name;
    std::string second_os_release;
    int64_t code;
  };
  const std::string base = "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian 12\"";
  // Only the second host varies. A different PRETTY_NAME still matches, while VERSION_ID 11
  // against 12 is refused with 4014.
  const std::vector<Case> cases = {
      {"same", base, 0},
      {"pretty name alone", "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Bookworm\"", 0},
      {"version", "ID=debian\nVERSION_ID=\"11\"\nPRETTY_NAME=\"Debian 12\"", 4014},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same three addresses, so an answer cached by the previous case could
    // hide this case's os-release.
    platform::ResetDistroCacheForTest();
    auto& in = Make();
    for (const auto& [host, os] : std::map<std::string, std::string>{
             {"10.0.0.1", base}, {"10.0.0.2", c.second_os_release}, {"10.0.0.3", base}}) {
      Exec(host).On("cat /etc/os-release", Out(os));
      Exec(host).On("getconf LONG_BIT", Out("64"));
      Exec(host).On("uname -m", Out("x86_64"));
    }
    if (c.code == 0) {
      in.CheckDistro(ctx_);
      EXPECT_EQ(log_->Count("check distro success"), 1);
    } else {
      EXPECT_EQ(CodeOf([&] { in.CheckDistro(ctx_); }), c.code);
      // The report has to be the last line logged. It lists each distribution under the bracketed
      // hosts that have it, so .1 and .2 head separate groups here.
      const auto lines = log_->Lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(base::Contains(lines.back(), "distro is different: \n[10.0.0.1]\n\t{\"cpu_bit\""))
          << lines.back();
      EXPECT_TRUE(base::Contains(lines.back(), "\n[10.0.0.2]\n\t{")) << lines.back();
      EXPECT_TRUE(base::Contains(lines.back(), "\"11\"")) << lines.back();
    }
    // Make hands the current log_ to the next installer. Without a new recorder, the second
    // passing case would count "check distro success" twice, not once.
    log_ = std::make_shared<zuvak::testing::RecordingLogger>();
  }
  platform::ResetDistroCacheForTest();
  auto& skip = Make();
  // Options are changed on the installer's own Option after Make, since the next Make starts from
  // a new one.
  skip.Opt->SkipCheckDistro = true;
  skip.Opt->SkipCheckOS = true;
  skip.CheckDistro(ctx_);
  skip.CheckOS(ctx_);
  EXPECT_EQ(log_->Count("skip check distro"), 1);
  EXPECT_EQ(log_->Count("skip check os"), 1);
  EXPECT_TRUE(Exec("10.0.0.1").Commands().empty());
}

TEST_F(PrecheckTest, MissingUsersEnterTheLackSetOrFailWithoutCreation) {
  auto& in = Make();
  // The answer "no" means the user is missing. The other hosts have no such reply and count as
  // having the user.
  Exec("10.0.0.2").On("id -u 'vyx'", Out("no"));
  in.CheckUser(ctx_);
  // Entries have the form user@host, the same label that AddLackUser takes.
  EXPECT_EQ(in.LackUsers(), (std::set<std::string>{"vyx@10.0.0.2"}));
  // A missing user that may still be created is no failure, so .2 reports success. The port is the
  // instance's own on .1 (27200) and the global 27000 on .2 and on .3, which has no database
  // instance.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"10.0.0.1 27200 precheck_success",
                                              "10.0.0.2 27000 precheck_success",
                                              "10.0.0.3 27000 precheck_success"}));

  auto& strict = Make();
  // With creation ruled out, the same "no" becomes error 50302 and a failed row; the other two
  // hosts still report their success.
  strict.Opt->SkipCreateUser = true;
  Exec("10.0.0.3").On("id -u 'vyx'", Out("no"));
  EXPECT_EQ(ErrorOf([&] { strict.CheckUser(ctx_); }), "[ZUVAK-50302] user vyx not exist");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"10.0.0.1 27200 precheck_success",
                                              "10.0.0.2 27000 precheck_success",
                                              "10.0.0.3 27000 precheck_failed"}));

  // A closed channel fails the check; a failing command is the check's error.
  auto& closed = Make();
  // Closed ahead of the check, so the first row it tries to send is what fails.
  closed.result_chan.Close();
  EXPECT_EQ(ErrorOf([&] { closed.CheckUser(ctx_); }), "channel is closed");
  auto& broken = Make();
  Exec("10.0.0.1").On("id -u", {"", "", std::make_exception_ptr(base::Error("lost"))});
  EXPECT_TRUE(base::Contains(ErrorOf([&] { broken.CheckUser(ctx_); }), "lost"));
}

TEST_F(PrecheckTest, TwoUsersOnOneHostOnlyTheMissingOneIsLacking) {
  auto& in = Make(R"(global:
  cluster_name: two
  user: vyx
  base_dir: /data/vyx
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.1
    role: standby
    user: vyx2
    db_port: 28000
    base_dir: /data/vyx2
)");
  // Both users' commands go to the one executor of this host. The closing quote matters: 'vyx' and
  // 'vyx2' differ only there, and this reply must match the second user alone.
  Exec("10.0.0.1").On("id -u 'vyx2'", Out("no"));
  in.CheckUser(ctx_);
  EXPECT_EQ(in.LackUsers(), (std::set<std::string>{"vyx2@10.0.0.1"}));
  // The host counts once for its name.
  Exec("10.0.0.1").On("hostname", Out("db-a"));
  // No expectation is needed, as a thrown error fails the test. Counting the name once per logic
  // node would report db-a as a duplicate of itself.
  in.CheckHostname(ctx_);
}

TEST_F(PrecheckTest, PortsInUseNameTheirRole) {
  auto& in = Make();
  in.CheckPort(ctx_);
  // The primary's shared port is tested once; the CM-only node checks its CM port alone.
  std::vector<std::string> probes;
  for (const auto& [host, e] : execs_) {
    for (const auto& s : e->Scripts()) {
      // Each script defines a shell function and then calls it. Searching from the last closing
      // brace finds the call, not the definition, and 16 is the length of "isPortAvailable " with
      // its space, so what remains is the port.
      const auto at = s.find("isPortAvailable ", s.rfind("}"));
      probes.push_back(host + " " + std::string(base::TrimSpace(s.substr(at + 16))));
    }
  }
  std::sort(probes.begin(), probes.end());
  // .2 is probed three times (27000, 27001 and the CM port 27100), .1 twice because its two
  // database ports are one, and .3 once.
  EXPECT_EQ(probes,
            (std::vector<std::string>{"10.0.0.1 27100", "10.0.0.1 27200", "10.0.0.2 27000",
                                      "10.0.0.2 27001", "10.0.0.2 27100", "10.0.0.3 27100"}));
  // A port with two roles is reported under the HA role, not as the plain database port.
  EXPECT_EQ(log_->Count("checking port 27200 on host 10.0.0.1 (db HA port) ..."), 1);
  // One row per host, however many ports were probed. On success it carries the highest of them:
  // 27200 out of 27100 and 27200 on .1, 27100 out of three on .2.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"10.0.0.1 27200 precheck_success",
                                              "10.0.0.2 27100 precheck_success",
                                              "10.0.0.3 27100 precheck_success"}));

  // One busy port keeps its code; two are joined.
  auto& busy = Make();
  // The port is part of the fragment, so the 27000 and 27100 probes of .2 still answer as free.
  Exec("10.0.0.2").On("isPortAvailable 27001", Out("in use"));
  EXPECT_EQ(ErrorOf([&] { busy.CheckPort(ctx_); }),
            "[ZUVAK-4013] port 27001 (db HA port) already in use");
  EXPECT_EQ(log_->Count("port 27001 on host 10.0.0.2 already in use. (db HA port)",
                        logger::Level::kError),
            1);
  auto& two = Make();
  Exec("10.0.0.1").On("isPortAvailable 27200", Out("in use"));
  Exec("10.0.0.3").On("isPortAvailable 27100", Out("in use"));
  // The errors are joined with "; " and each keeps its own code, so the caller sees both hosts'
  // busy ports in one run.
  EXPECT_EQ(ErrorOf([&] { two.CheckPort(ctx_); }),
            "[ZUVAK-4013] port 27200 (db HA port) already in use; "
            "[ZUVAK-4013] port 27100 (cm listen port) already in use");
  const auto rows = Rows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "10.0.0.3 27100 precheck_failed"), 1);

  // Without the cluster manager a CM-only node has nothing to check and sends no row.
  auto& plain = Make();
  // Switched off after the model was built, so .3 is still among the nodes and the check itself
  // has to pass over it.
  plain.Cinfo->Global->EnableCM = false;
  plain.CheckPort(ctx_);
  EXPECT_TRUE(Exec("10.0.0.3").Scripts().empty());
  EXPECT_EQ(Rows().size(), 2u);
}

constexpr const char* kDSS = R"(global:
  cluster_name: dss
  user: vyx
  base_dir: /data/vyx
  enable_cm: true
  enable_dss: true
  dss_option:
    data_vg_path: /dev/data
    cm_voting_vg_path: /dev/vote
    cm_share_vg_path: /dev/share
    inst_vg_map:
      10.0.0.1: /dev/p1
      10.0.0.2: /dev/p2
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
cm_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
  - host: 10.0.0.3
)";

TEST_F(PrecheckTest, SharedStorageDevices) {
  // Disabled: no executor is asked anything.
  auto& off = Make();
  // The default topology does not enable shared storage, so the check has to return before any
  // command is sent.
  off.CheckDSS(ctx_);
  for (const auto& [host, e] : execs_) EXPECT_TRUE(e->Commands().empty()) << host;

  // Every path of every database node is tested, as a block device and for the user's access.
  auto& in = Make(kDSS);
  in.CheckDSS(ctx_);
  const auto cmds = Exec("10.0.0.1").Commands();
  // Ten is five paths times two tests: the data, voting and share paths plus both inst_vg_map
  // entries, each tested as a block device and then for access.
  ASSERT_EQ(cmds.size(), 10u);
  // The command prints its marker only when the test fails, so output without the marker, as from
  // an unscripted executor, lets the path pass.
  EXPECT_EQ(cmds[0], "if ! test -b '/dev/data'; then echo 'not-block-device'; fi");
  EXPECT_TRUE(base::Contains(cmds[1], "sudo -n -u 'vyx' test -r '/dev/data' -a -w '/dev/data'"))
      << cmds[1];
  EXPECT_TRUE(Exec("10.0.0.3").Commands().empty());

  struct Case {
    std::string name;
    std::string fragment;
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a block device", "test -b '/dev/vote'", "not-block-device",
       "10.0.0.2: vg path \"/dev/vote\" on 10.0.0.2 is not exist or not a block device"},
      {"no access", "-w '/dev/p2'", "no-permission",
       "10.0.0.2: vg path \"/dev/p2\" on 10.0.0.2 is lack of rw permission for other user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& bad = Make(kDSS);
    // Only .2 gets a bad reply, so the error must start with that host. The access case also shows
    // that a path passing the block test can still fail the second one.
    Exec("10.0.0.2").On(c.fragment, Out(c.reply));
    EXPECT_EQ(ErrorOf([&] { bad.CheckDSS(ctx_); }), c.error);
  }

  // An empty path is tested like the others and fails as no block device.
  auto& empty = Make(kDSS);
  empty.Cinfo->Global->DSSOption->CMShareVGPath = "";
  Exec("10.0.0.1").On("test -b ''", Out("not-block-device"));
  EXPECT_EQ(ErrorOf([&] { empty.CheckDSS(ctx_); }),
            "10.0.0.1: vg path \"\" on 10.0.0.1 is not exist or not a block device");

  // A database node whose only login has no sudo.
  auto& nosudo = Make(kDSS);
  // Replaces the executor of .2 alone with one logged in as the database user and without sudo.
  // The access test runs through sudo -n -u, so the check cannot do without that right.
  for (const auto& ln : nosudo.Cinfo->LogicNodes()) {
    if (ln->Host != "10.0.0.2") continue;
    auto user = std::make_shared<FakeExecutor>("10.0.0.2", "vyx");
    user->SetSudo(false);
    ln->ExecMixin = clusterinfo::testing::FakeMixin(user);
    ln->BindExecToInstance();
  }
  // The error names the login as user@host, which tells the operator whose rights to change.
  EXPECT_EQ(ErrorOf([&] { nosudo.CheckDSS(ctx_); }),
            "sudo privilege is required when enable dss: vyx@10.0.0.2");
}

}  // namespace
}  // namespace zuvak::install
