// The Kerberos subcommands under the cluster lock: refused beside another holder before anything
// is read, checked or contacted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands_testing.h"

namespace zuvak::commands {
namespace {

// Stores a small cluster with a lock file naming another process, then runs four Kerberos
// subcommands and expects the lock error and status 1 from each.
class KerberosCmdTest : public testing::CommandTest {};

TEST_F(KerberosCmdTest, EverySubcommandWaitsForNoOneHoldingTheLock) {
  Run({"meta", "home"});
  std::filesystem::create_directories(metadata::ClusterPath("krb"));
  file::WriteFile(metadata::ClusterPath("krb", {"topology.yml"}),
                  "global:\n  cluster_name: krb\n  user: vyx\ndb_servers:\n  - host: 10.0.0.1\n",
                  0600);
  // The parent process is alive and is not this test, so the lock counts as held by someone else.
  file::WriteFile(metadata::ClusterPath("krb", {".pid.lock"}), std::to_string(::getppid()) + "\n",
                  0600);
  // The missing keytab and the unknown host would give errors of their own if they were looked at
  // before the lock.
  const std::vector<std::vector<std::string>> runs = {
      {"install-kerberos-server", "-H", "10.0.0.1"},
      {"uninstall-kerberos-server"},
      {"add-kerberos-auth", "--keytab", "/nonexistent"},
      {"del-kerberos-auth", "-H", "10.0.0.9"},
  };
  for (auto args : runs) {
    const std::string sub = args.front();
    args.insert(args.begin(), {"cluster", "-n", "krb"});
    const Outcome o = Exec(args);
    EXPECT_EQ(o.error, "cluster locked by other process") << sub;
    EXPECT_EQ(o.status, 1) << sub;
  }
}

}  // namespace
}  // namespace zuvak::commands
