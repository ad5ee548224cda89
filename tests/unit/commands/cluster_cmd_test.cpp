// The cluster command group on stored metadata: listing, pre-run, upgrade guard, lock and the
// loop over all stored clusters.
#include "commands/cluster/cluster_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "commands_testing.h"
#include "core/cleaner.h"
#include "core/consts.h"
#include "core/errx.h"
#include "support/error_text.h"
#include "topology/codec.h"

namespace zuvak::commands {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;

class ClusterCmdTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    Run({"meta", "home"});
  }

  void Store(const std::string& name) {
    config::Config cfg = config::ConfigFromYaml("global:\n  cluster_name: " + name +
                                                "\ndb_servers:\n  - host: 10.0.0.1\n");
    cfg.Tidy();
    fs::create_directories(metadata::ClusterPath(name));
    metadata::SaveConfig(&cfg);
  }
  // Runs of timed subcommands so far: each logs its elapsed time once, also after a failure.
  size_t Timed() const {
    const std::string logged = Logged();
    size_t n = 0;
    for (size_t at = logged.find("time elapsed: "); at != std::string::npos;
         at = logged.find("time elapsed: ", at + 1)) {
      ++n;
    }
    return n;
  }
  std::string LockPath(const std::string& name) {
    return metadata::ClusterPath(name, {".pid.lock"});
  }
  // The lock as a live process other than this one holds it.
  void HeldByOther(const std::string& name) {
    file::WriteFile(LockPath(name), std::to_string(::getppid()) + "\n", 0600);
  }
};

TEST_F(ClusterCmdTest, HelpListsTheSubcommandsInOrderWithoutChecks) {
  const Outcome o = Exec({"cluster", "-h"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out,
            "Manage clusters\n"
            "\n"
            "Usage:\n"
            "  zuvak cluster [flags]\n"
            "\n"
            "Available Commands:\n"
            "  start                     Start db instance or cluster\n"
            "  stop                      Stop db instance or cluster\n"
            "  restart                   Restart db instance or cluster\n"
            "  status                    Show status of db instance or cluster\n"
            "  build                     Rebuild db data\n"
            "  switchover                Promote a standby server to primary and demote primary "
            "server to standby\n"
            "  failover                  Promote a standby server to primary.\n"
            "  inspect                   Return low-level information on cluster\n"
            "  install-plugin            Install plugins for VyxDB\n"
            "  list-plugins              List plugins in cluster\n"
            "  install-vyxha             Install VyxHA for VyxDB\n"
            "  uninstall-vyxha           Uninstall VyxHA for VyxDB\n"
            "  scale-in                  Scale in a VyxDB cluster\n"
            "  scale-out                 Scale out a VyxDB cluster\n"
            "  show-hba                  Print pg_hba.conf content of database\n"
            "  set-hba                   Set and reload pg_hba.conf content of database\n"
            "  show-guc                  Print database parameters\n"
            "  set-guc                   Set and reload database parameters\n"
            "  show-config               Print cluster config yaml\n"
            "  modify-comment            Modify comment of specified cluster\n"
            "  shell                     Execute shell command or script\n"
            "  refresh                   Refresh cluster configs\n"
            "  promote                   Promote a datanode from standby to primary or from "
            "cascade_standby to standby\n"
            "  demote                    Demote a datanode from primary to standby or from "
            "standby to cascade_standby\n"
            "  upgrade                   Upgrade cluster to higher version\n"
            "  upgrade-commit            Confirm to commit upgrade operation (!can not rollback "
            "if done)\n"
            "  upgrade-rollback          Rollback upgrade process\n"
            "  is-in-upgrade             Whether cluster is in the process of upgrade\n"
            "  install-kerberos-server   Install kerberos server\n"
            "  uninstall-kerberos-server Uninstall kerberos server\n"
            "  add-kerberos-auth         Add kerberos auth\n"
            "  del-kerberos-auth         Delete kerberos auth\n"
            "  load-cm-vip               Manage cm vip (only support VyxDB v5.0.4+)\n"
            "  gen-cert-files            Generate ssl certification file\n"
            "  install-cm                Install CM component\n"
            "  uninstall-cm              Uninstall CM component\n"
            "\n"
            "Flags:\n"
            "  -n, --name string   Cluster name\n"
            "\n"
            "Global Flags:\n"
            "      --disable-color         Force disabling colors\n"
            "      --disable-debug-log     Do not write debug log file\n"
            "      --disable-progressbar   Disable show progress bar globally\n"
            "  -h, --help                  Print help information\n"
            "      --log-file string       Specify a log output file\n"
            "      --log-format string     Specify the log message format. Options: [text, json] "
            "(default \"text\")\n"
            "      --log-level string      Specify the log level. Options: [debug, info, warning, "
            "error, panic] (default \"info\")\n"
            "      --silence               Do not print logs to stdout\n"
            "      --skip-fix-ssh          Skip fix ssh connection by interaction\n"
            "\n"
            "Support from: v0.1\n"
            "\n"
            "Use \"zuvak cluster [command] --help\" for more information about a command.\n");

  // The four hidden ones are listed in experimental mode, in their places.
  ::setenv("ZUVAK_EXPERIMENTAL", "true", 1);
  const std::string listed = Exec({"cluster", "-h"}).out;
  ::unsetenv("ZUVAK_EXPERIMENTAL");
  const auto at = [&](const std::string& name) { return listed.find("\n  " + name + " "); };
  EXPECT_LT(at("uninstall-vyxha"), at("enable-autostart"));
  EXPECT_LT(at("enable-autostart"), at("disable-autostart"));
  EXPECT_LT(at("disable-autostart"), at("scale-in"));
  EXPECT_LT(at("refresh"), at("install-db-exporter"));
  EXPECT_LT(at("install-db-exporter"), at("install-node-exporter"));
  EXPECT_LT(at("install-node-exporter"), at("promote"));
}

TEST_F(ClusterCmdTest, PreRunNeedsAStoredClusterBeforeAnythingElse) {
  Store("a");
  struct Case {
    std::vector<std::string> args;
    std::string out, error;
    int status;
  };
  const std::string hint = "Please specify cluster name with '-n'\n";
  for (const Case& c : std::vector<Case>{
           {{"cluster"}, hint, "[ZUVAK-4018] cluster name can not be empty", 127},
           {{"cluster", "build"}, hint, "[ZUVAK-4018] cluster name can not be empty", 127},
           // Only the four with an --all form go without a name.
           {{"cluster", "upgrade-commit"}, hint, "[ZUVAK-4018] cluster name can not be empty", 127},
           {{"cluster", "-n", "nosuch", "build"},
            "",
            "[ZUVAK-50209] not found cluster 'nosuch'",
            1},
           {{"cluster", "-n", "a", "upgrade-rollback"},
            "",
            "the cluster \"a\" not in upgrading process",
            1},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = Exec(c.args);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.status, c.status);
  }
  // With a stored name and no subcommand: the group's help.
  const Outcome help = Exec({"cluster", "-n", "a"});
  EXPECT_EQ(help.error, "");
  EXPECT_EQ(help.out.rfind("Manage clusters\n\nUsage:", 0), 0u) << help.out;
  // A name that would leave the data directory is refused before it becomes a path.
  EXPECT_NE(Exec({"cluster", "-n", "../a", "build"}).status, 0);
  EXPECT_FALSE(fs::exists(dir_ + "/home/a"));
}

TEST_F(ClusterCmdTest, VyxHAInstallNeedsNodeConfThenTheEngineDecides) {
  Store("a");
  const Outcome missing = Exec({"cluster", "-n", "a", "install-vyxha"});
  EXPECT_EQ(missing.error, "required flag(s) \"node-conf\" not set");
  EXPECT_EQ(missing.status, 1);
  // With the flag the engine refuses the stored one-server cluster before any host is asked.
  const std::string conf = dir_ + "/node.conf";
  file::WriteFile(conf, "[config]\n", 0600);
  const Outcome one = Exec({"cluster", "-n", "a", "install-vyxha", "-c", conf, "-y"});
  EXPECT_EQ(one.error, "can not install vyxha, cluster should contain at least 2 instances");
  EXPECT_EQ(one.status, 1);
}

// The Kerberos subcommands' flags as the driver gets them, refused before any host is asked:
// -H of the client ones takes a value whole, -i splits at commas; --keytab is required.
TEST_F(ClusterCmdTest, KerberosFlagsReachTheDriver) {
  Store("a");
  const std::string keytab = dir_ + "/omm.keytab";
  file::WriteFile(keytab, "k", 0600);
  config::Config cfg = metadata::GetClusterConfig("a");
  cfg.Global->KerberosServer = std::make_shared<config::KerberosServer>();
  cfg.Global->KerberosServer->Host = "10.0.0.1";
  cfg.Global->KerberosServer->Port = 8088;
  metadata::SaveConfig(&cfg);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"add-kerberos-auth", "-H", "10.0.0.1"}, "required flag(s) \"keytab\" not set"},
           {{"add-kerberos-auth", "--keytab", keytab, "-H", "10.0.0.1,10.0.0.2"},
            "[ZUVAK-50106] not found host 10.0.0.1,10.0.0.2 in cluster"},
           {{"add-kerberos-auth", "--keytab", keytab, "-i", "7,8"},
            "[ZUVAK-50108] not found db server id 7 in cluster"},
           {{"del-kerberos-auth", "-H", "10.0.0.9"},
            "[ZUVAK-50106] not found host 10.0.0.9 in cluster"},
           {{"install-kerberos-server", "-H", "10.0.0.1", "-i", "6001"},
            "specify value one of ['--host', '-id']"},
           {{"install-kerberos-server", "-P", "8099"}, "specify value one of ['--host', '-id']"},
           {{"uninstall-kerberos-server", "-i", "9"},
            "[ZUVAK-50108] not found db server id 9 in cluster"},
       }) {
    std::vector<std::string> args = {"cluster", "-n", "a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome o = Exec(args);
    EXPECT_EQ(o.error, c.error);
    EXPECT_NE(o.status, 0);
  }
}

TEST_F(ClusterCmdTest, UpgradeGuardRefusesTheChangingSubcommandsWithStatusOne) {
  Store("a");
  Store("b");
  antidep::IsInUpgradeHook = [](const std::string& c) { return c == "a"; };
  const std::set<std::string> guarded = {"build",
                                         "failover",
                                         "install-vyxha",
                                         "uninstall-vyxha",
                                         "install-plugin",
                                         "list-plugins",
                                         "modify-comment",
                                         "shell",
                                         "refresh",
                                         "scale-in",
                                         "scale-out",
                                         "promote",
                                         "demote",
                                         "install-kerberos-server",
                                         "uninstall-kerberos-server",
                                         "add-kerberos-auth",
                                         "del-kerberos-auth",
                                         "load-cm-vip",
                                         "install-cm"};
  ::setenv("ZUVAK_EXPERIMENTAL", "true", 1);
  Run({"meta", "home"});
  std::vector<std::string> names;
  std::set<std::string> built;
  for (vipex::Command* c : RootCmd().Commands()) {
    if (c->Name() != "cluster") continue;
    for (vipex::Command* sub : c->Commands()) {
      if (sub->Name() == "help" || sub->Name() == "completion") continue;
      names.push_back(sub->Name());
      if (!IsNotAvailable(*sub)) built.insert(sub->Name());
    }
  }
  ::unsetenv("ZUVAK_EXPERIMENTAL");
  ASSERT_EQ(names.size(), 40u);
  int refused = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Those built reach their hosts unless guarded.
    if (built.contains(name)) {
      if (guarded.contains(name)) {
        ++refused;
        const Outcome o = Exec({"cluster", "-n", "a", name});
        EXPECT_EQ(o.error, "the cluster \"a\" is in upgrade process");
        EXPECT_EQ(o.status, 1);
      }
      continue;
    }
    const std::string unavailable =
        "command \"zuvak cluster " + name + "\" is not available in this build";
    const Outcome in_upgrade = Exec({"cluster", "-n", "a", name});
    if (guarded.contains(name)) {
      ++refused;
      EXPECT_EQ(in_upgrade.error, "the cluster \"a\" is in upgrade process");
      EXPECT_EQ(in_upgrade.status, 1);
    } else {
      EXPECT_EQ(in_upgrade.error, unavailable);
    }
    EXPECT_EQ(Exec({"cluster", "-n", "b", name}).error, unavailable);
  }
  EXPECT_EQ(refused, 19);
}

// Checks of start and restart before anything reaches a host; --all needs no name and with no
// stored cluster prints nothing.
TEST_F(ClusterCmdTest, LifecycleChecksBeforeTheHosts) {
  Store("a");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string role_needs_host = "host is required (by -H|--host) when role specified";
  for (const Case& c : std::vector<Case>{
           {{"cluster", "-n", "a", "start", "-r", "standby"}, role_needs_host},
           {{"cluster", "-n", "a", "restart", "-i", "1", "-r", "standby"}, role_needs_host},
           {{"cluster", "-n", "a", "start", "-H", "10.0.0.1", "-r", "leader"},
            "invalid database role: \"leader\", expect one of [primary standby cascade_standby]"},
           {{"cluster", "stop", "-H", "10.0.0.1"}, "[ZUVAK-4018] cluster name can not be empty"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Exec(c.args).error, c.error);
  }
  metadata::Remove("a");
  for (const char* sub : {"start", "stop", "restart", "status"}) {
    const Outcome o = Exec({"cluster", "-n", "nosuch", sub, "--all"});
    EXPECT_EQ(o.error, "") << sub;
    EXPECT_EQ(o.out, "") << sub;
  }
}

// Build, switchover and failover name their target; switchover refuses itself during an upgrade
// that changes the catalogue number. Each is timed and leaves no lock behind.
TEST_F(ClusterCmdTest, BuildSwitchoverAndFailoverChecksBeforeTheHosts) {
  Store("a");
  antidep::UpgradeRecord rec;
  rec.OldVerCfg = dbversion::VersionCfg{"VyxDB", "5.0.6", "92.920", "", ""};
  rec.NewVerCfg = dbversion::VersionCfg{"VyxDB", "5.1.0", "92.930", "", ""};
  antidep::IsInUpgradeHook = [](const std::string& c) { return c == "a"; };
  antidep::UpgradeRecordHook = [&rec](const std::string&) { return rec; };
  const Outcome major = Exec({"cluster", "-n", "a", "switchover", "-H", "10.0.0.1"});
  EXPECT_EQ(major.error, "cluster a is in big upgrading, switchover forbidden");
  EXPECT_EQ(major.status, 1);
  rec.NewVerCfg->Number = "92.920";
  const Outcome same = Exec({"cluster", "-n", "a", "switchover", "-m", "f"});
  EXPECT_EQ(same.error, "no db server specified to switchover");
  EXPECT_EQ(same.status, 1);
  antidep::IsInUpgradeHook = [](const std::string&) { return false; };
  const Outcome failover = Exec({"cluster", "-n", "a", "failover"});
  EXPECT_EQ(failover.error, "no db server specified to failover");
  EXPECT_EQ(failover.status, 1);
  EXPECT_NE(Exec({"cluster", "-n", "a", "failover", "-H", "192.0.2.99"}).status, 0);
  const Outcome build = Exec({"cluster", "-n", "a", "build", "--build-from", "10.0.0.1"});
  EXPECT_EQ(build.error, "no db server specified to build");
  EXPECT_EQ(build.status, 1);
  EXPECT_FALSE(fs::exists(LockPath("a")));
  EXPECT_EQ(Timed(), 5u) << Logged();
}

// Promote needs a target before anything is timed; demote leaves that to the operation, which
// refuses a one-server cluster. Neither leaves a lock behind.
TEST_F(ClusterCmdTest, PromoteAndDemoteChecksBeforeTheHosts) {
  Store("a");
  const Outcome promote = Exec({"cluster", "-n", "a", "promote"});
  EXPECT_EQ(promote.error, "one of '--id' and '--host' is required");
  EXPECT_EQ(promote.status, 1);
  EXPECT_EQ(Timed(), 0u) << Logged();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cluster", "-n", "a", "promote", "-i", "1"},
           {"cluster", "-n", "a", "demote"},
       }) {
    const Outcome o = Exec(args);
    EXPECT_EQ(o.error, "not support with single node");
    EXPECT_EQ(o.status, 1);
  }
  EXPECT_FALSE(fs::exists(LockPath("a")));
  EXPECT_EQ(Timed(), 2u) << Logged();
}

TEST_F(ClusterCmdTest, LockHeldByAnotherProcessIsRefusedAndKept) {
  Store("a");
  HeldByOther("a");
  const std::string before = file::ReadContent(LockPath("a"));
  EXPECT_EQ(ErrorOf([] { lockCluster("a"); }), "cluster locked by other process");
  EXPECT_EQ(file::ReadContent(LockPath("a")), before);

  Store("b");
  {
    ClusterLock held("b");
    EXPECT_EQ(file::ReadContent(LockPath("b")), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(LockPath("b")));
  // A lock file left by a process that is gone is taken over.
  file::WriteFile(LockPath("b"), "999999999\n", 0600);
  { ClusterLock held("b"); }
  EXPECT_FALSE(fs::exists(LockPath("b")));
}

// A second signal ends the process at once, after the clean-up list: that list gives back a lock
// still held, and the scope's own release after it finds nothing left to do.
TEST_F(ClusterCmdTest, TheCleanUpListGivesBackAHeldLock) {
  Store("a");
  cleaner::ResetForTest();
  {
    ClusterLock held("a");
    ASSERT_TRUE(fs::exists(LockPath("a")));
    cleaner::Clean();
    EXPECT_FALSE(fs::exists(LockPath("a")));
  }
  EXPECT_EQ(Logged().find("unlock cluster"), std::string::npos) << Logged();
  cleaner::ResetForTest();
}

// What another run saved between the pre-run's read and this run's lock is what this run works
// on (and would save again): the lock reads the selected topology anew. So does the --all loop
// under each cluster's lock, and a cluster whose topology cannot be read fails alone.
TEST_F(ClusterCmdTest, TheTopologyIsReadAgainUnderTheLock) {
  Store("a");
  selectedConfig = metadata::GetClusterConfig("a");
  config::Config& selected = SelectedConfig();
  config::Config saved = metadata::GetClusterConfig("a");
  saved.Comment = "saved by another run";
  metadata::SaveConfig(&saved);
  {
    ClusterLock lock("a");
    EXPECT_EQ(selected.Comment, "saved by another run");
  }
  // A topology gone bad meanwhile fails the lock, which is given back.
  file::WriteFile(metadata::ClusterPath("a", {"topology.yml"}), "global: [", 0600);
  EXPECT_NE(ErrorOf([] { lockCluster("a"); }), "");
  EXPECT_FALSE(fs::exists(LockPath("a")));
  selectedConfig.reset();

  metadata::Remove("a");
  Store("a");
  Store("b");
  fs::create_directories(metadata::ClusterPath("bad"));
  file::WriteFile(metadata::ClusterPath("bad", {"topology.yml"}), "global: [", 0600);
  std::vector<std::string> comments;
  const ClusterOperation op = [&](config::Config& cfg) -> std::function<void()> {
    const std::string name = cfg.Global->ClusterName;
    comments.push_back(cfg.Comment);
    // While the first is handled, another run changes the other.
    config::Config other = metadata::GetClusterConfig(name == "a" ? "b" : "a");
    other.Comment = "changed meanwhile";
    metadata::SaveConfig(&other);
    return [] {};
  };
  std::ostringstream out;
  EXPECT_EQ(ErrorOf([&] { forAllClusters(out, kStopAllLoop, op); }),
            "Failed to stop these clusters: [bad]");
  EXPECT_EQ(comments, (std::vector<std::string>{"", "changed meanwhile"}));
  EXPECT_NE(Logged().find("initial cluster \"bad\" failed: "), std::string::npos) << Logged();
}

// While another process holds the cluster's lock, install-plugin is refused before its model is
// built, and so is upgrade; list-plugins takes no lock and goes on to the cluster's version record.
// The holder's lock stays as it was.
TEST_F(ClusterCmdTest, InstallPluginNeedsTheLockListPluginsDoesNot) {
  Store("a");
  HeldByOther("a");
  const std::string before = file::ReadContent(LockPath("a"));
  const Outcome install = Exec({"cluster", "-n", "a", "install-plugin", "-P", "dblink"});
  EXPECT_EQ(install.error, "cluster locked by other process");
  EXPECT_EQ(install.status, 1);
  // upgrade waits for nothing either: no state file is opened under another holder.
  const Outcome upgrade = Exec({"cluster", "-n", "a", "upgrade", "-y", "-p", "x.tar.gz"});
  EXPECT_EQ(upgrade.error, "cluster locked by other process");
  EXPECT_EQ(upgrade.status, 1);
  EXPECT_FALSE(fs::exists(metadata::ClusterUpgradeDir("a")));
  const Outcome list = Exec({"cluster", "-n", "a", "list-plugins", "-d", "postgres"});
  EXPECT_NE(list.error.find("version.yml"), std::string::npos) << list.error;
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(file::ReadContent(LockPath("a")), before);
}

// Newest first; a cluster that cannot be locked gets no banner; the others are still handled,
// each under its lock; the run fails naming the clusters that failed.
TEST_F(ClusterCmdTest, AllLoopHandlesEveryClusterAndFailsWhenOneFailed) {
  std::ostringstream out;
  EXPECT_EQ(ErrorOf([&] { forAllClusters(out, kStartAllLoop, nullptr); }), "");
  EXPECT_EQ(out.str(), "");

  for (const char* name : {"a", "b", "c", "d"}) Store(name);
  HeldByOther("b");
  std::vector<std::string> ran;
  const ClusterOperation op = [&](config::Config& cfg) -> std::function<void()> {
    const std::string name = cfg.Global->ClusterName;
    if (name == "c") throw base::Error("no model");
    return [this, name, &ran] {
      EXPECT_TRUE(fs::exists(LockPath(name))) << name;
      ran.push_back(name);
      if (name == "a") throw base::Error("boom");
    };
  };
  const std::string error = ErrorOf([&] { forAllClusters(out, kStartAllLoop, op); });
  EXPECT_EQ(error, "Failed to start these clusters: [c b a]");
  EXPECT_EQ(out.str(),
            "==================== start cluster: \"d\" ====================\n\n"
            "==================== start cluster: \"c\" ====================\n\n"
            "==================== start cluster: \"a\" ====================\n\n");
  EXPECT_EQ(ran, (std::vector<std::string>{"d", "a"}));
  const std::string logged = Logged();
  EXPECT_NE(logged.find("lock cluster \"b\": cluster locked by other process"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("initial cluster \"c\" failed: no model"), std::string::npos);
  EXPECT_NE(logged.find("start cluster \"a\" failed: boom"), std::string::npos);
  for (const char* name : {"a", "c", "d"}) EXPECT_FALSE(fs::exists(LockPath(name))) << name;
  EXPECT_TRUE(fs::exists(LockPath("b")));

  // The status variant takes no lock.
  out.str("");
  ran.clear();
  const ClusterOperation status = [&](config::Config& cfg) -> std::function<void()> {
    return [&ran, name = cfg.Global->ClusterName] { ran.push_back(name); };
  };
  EXPECT_EQ(ErrorOf([&] { forAllClusters(out, kStatusAllLoop, status); }), "");
  EXPECT_EQ(ran, (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(
      out.str().rfind("==================== cluster: \"d\" status ====================\n\n", 0),
      0u);
}

}  // namespace
}  // namespace zuvak::commands
