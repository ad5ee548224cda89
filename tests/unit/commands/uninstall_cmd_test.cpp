// The uninstall, cache and demo commands: their texts and exit statuses before any host is reached.
#include "commands/uninstall_cmd.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "commands_testing.h"
#include "core/errx.h"
#include "deploy/demo.h"

namespace zuvak::commands {
namespace {

// Outcome folds a run into one pair, so a test can compare message and status together and a
// failure shows both.
class TopLevelCmdTest : public zuvak::testing::CommandTest {
 protected:
  // The error text and exit status of the run ("" and 0 when it succeeds); `out` gets stdout.
  std::pair<std::string, int> Outcome(const std::vector<std::string>& args,
                                      std::string* out = nullptr) {
    // The caller's string is replaced, not appended to, so one variable can serve several runs in
    // a row.
    const auto o = Exec(args);
    if (out) *out = o.out;
    return {o.error, o.status};
  }
};

TEST_F(TopLevelCmdTest, UninstallRefusals) {
  // A stored cluster named c is needed for the last refusal: without it the run would end at the
  // unknown-cluster error and not reach the flag value.
  file::MkdirAll(home_ + "/data/c", 0700);
  file::WriteFile(home_ + "/data/c/topology.yml",
                  "global:\n  cluster_name: c\n  user: vyx\n  ssh_option:\n    user: root\n"
                  "db_servers:\n  - host: 10.0.0.1\n    role: primary\n",
                  0600);
  using Want = std::pair<std::string, int>;
  EXPECT_EQ(Outcome({"uninstall"}), Want("Please specify cluster name with '-n'", 1));
  EXPECT_EQ(Outcome({"uninstall", "-n", "nosuch"}),
            Want("[ZUVAK-50209] not found cluster 'nosuch'", 1));
  // The flag takes y or n, so even "true" is refused. With --skip-confirm no confirmation is
  // waited for, and the topology file checked next must outlive the refusal.
  EXPECT_EQ(Outcome({"uninstall", "-n", "c", "--skip-confirm", "--remove-data", "true"}),
            Want("invalid bool flag \"true\", you should specify 'y' or 'n'", 1));
  EXPECT_TRUE(file::IsExist(home_ + "/data/c/topology.yml"));
}

TEST_F(TopLevelCmdTest, CacheListsClearsAndSaysWhenEmpty) {
  std::string out;
  // The test has not made the cache directory yet; that counts as an empty cache, not as an error.
  EXPECT_EQ(Outcome({"cache"}, &out).second, 0);
  EXPECT_EQ(out, "No cache found\n");
  file::MkdirAll(home_ + "/cache", 0700);
  // Written with vyxdb first, yet listed with ranqo as ID 1: the listing is ordered by name, not
  // by creation.
  for (const char* name : {"vyxdb-5.0.6.tar.gz", "ranqo-2.0.0.tar.gz"}) {
    file::WriteFile(home_ + "/cache/" + name, "x", 0600);
  }
  EXPECT_EQ(Outcome({"cache"}, &out).second, 0);
  // The padding is part of the expected text, trailing spaces included. Both names are 18
  // characters long, which with one space before and two after gives the 21 dashes of the rule.
  EXPECT_EQ(out,
            "  ID |     File Name       \n"
            "-----+---------------------\n"
            "  1  | ranqo-2.0.0.tar.gz  \n"
            "  2  | vyxdb-5.0.6.tar.gz  \n");
  // Clearing prints nothing; the listing after it proves that the files are gone.
  EXPECT_EQ(Outcome({"cache", "--clear"}, &out).second, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Outcome({"cache"}, &out).second, 0);
  EXPECT_EQ(out, "No cache found\n");
}

TEST_F(TopLevelCmdTest, DemoValidatesThenRefuses) {
  const std::string vyxila = dir_ + "/vyxila";
  file::MkdirAll(vyxila, 0700);
  // One of the three vyxila files is present, so the error must name just the other two, joined by
  // a comma.
  file::WriteFile(vyxila + "/vyxila-schema.sql", "", 0600);
  const std::string suite = dir_ + "/suite";
  file::MkdirAll(suite, 0700);
  // Empty files are enough, because the check looks at presence and not at content.
  for (const char* name : demo::kTarnelSuiteFiles) file::WriteFile(suite + "/" + name, "", 0600);
  using Want = std::pair<std::string, int>;
  // With nothing wrong in the options the run gets as far as the system check. That message
  // therefore serves below as the sign that validation passed, while a bad version or a missing
  // file is reported ahead of it.
  EXPECT_EQ(Outcome({"demo"}), Want("only support os linux", 1));
  EXPECT_EQ(Outcome({"demo", "--db-version", "abc"}), Want("Invalid Semantic Version", 1));
  EXPECT_EQ(Outcome({"demo", "--vyxila-dir", vyxila}),
            Want("miss vyxila sql file:vyxila-data.sql,vyxila-insert-data.sql", 1));
  EXPECT_EQ(Outcome({"demo", "--tarnel-suite-dir", suite, "-p", "27000"}),
            Want("only support os linux", 1));
  // The first 31 characters end just inside the first file name, so the test does not depend on
  // the full list in kTarnelSuiteFiles.
  EXPECT_EQ(Outcome({"demo", "--tarnel-suite-dir", vyxila}).first.substr(0, 31),
            "miss tarnel_suite sql file:tarn");
}

}  // namespace
}  // namespace zuvak::commands
