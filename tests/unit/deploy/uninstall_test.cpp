// Uninstall decisions and removals with scripted executors: the answers of flags, prompts and
// --assumeyes, the prechecks that refuse before anything is removed, and what goes per answer.
#include "deploy/uninstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/errx.h"
#include "core/util.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::uninstall {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::FakeExecutor;
using zuvak::testing::ScriptedPrompter;

// Two database hosts and a third that holds only a CM server.
constexpr const char* kTopology = R"(global:
  cluster_name: c
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  enable_cm: true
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

// Drives Uninstaller over an offline model of three hosts without reaching any of them. Each host
// gets two scripted executors, one for the database user and one for root, which answer by command
// fragment and record what they are sent. The tests assert on that record and on whether the
// metadata of "c" still exists.
class UninstallTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    Build();
  }
  // A fresh model with fresh scripted executors.
  void Build() {
    users_.clear();
    sudos_.clear();
    home_ = root_ / "vyx-home";
    cfg_ = std::make_shared<config::Config>(config::testing::Load(kTopology));
    model_ = OfflineModel(cfg_.get());
    // A passwd entry whose sixth field is the home directory. It points below the test's own root,
    // so a recorded command that edits files in the home can later be run for real, as
    // KeyLineRemovalKeepsOtherClustersKeys does.
    const std::string account = "vyx:x:1000:1000::" + home_.string() + ":/bin/bash";
    for (const auto& ln : model_->LogicNodes()) {
      auto user = std::make_shared<FakeExecutor>(ln->Host, ln->User);
      auto sudo = std::make_shared<FakeExecutor>(ln->Host, "root");
      for (const auto& e : {user, sudo}) {
        // These replies let the prechecks pass: the user exists and owns its directories. Tests
        // make a check fail by calling On() again for an overlapping fragment, so they depend on
        // the later reply winning.
        e->On("id -ng", Out("vyx")).On("stat -c", Out("vyx")).On("getent passwd", Out(account));
      }
      users_[ln->Host] = user;
      sudos_[ln->Host] = sudo;
      ln->ExecMixin = std::make_shared<clusterinfo::ExecMixin>(
          "c", ln->Host, ln->User, std::make_shared<config::SSHOption>(), "");
      ln->ExecMixin->DBUserExec = user;
      ln->ExecMixin->SudoExec = sudo;
      ln->BindExecToInstance();
    }
    opt_ = std::make_shared<Option>();
    opt_->ClusterName = "c";
    opt_->Cfg = cfg_;
    opt_->SkipConfirm = true;
    // The options are shared, not copied: tests set flags through opt_ after this point, and
    // Uninstall() has to see them.
    un_ = std::make_unique<Uninstaller>(opt_, model_);
  }

  // Every command sent to the host, user identity first.
  std::string AllCommands(const std::string& host) const {
    // The two records are joined one after the other, so the position of a line says nothing about
    // the order between user and root commands. The newline in the middle also ends the last user
    // command, which lets a test match a command up to its end.
    return base::Join(users_.at(host)->Commands(), "\n") + "\n" +
           base::Join(sudos_.at(host)->Commands(), "\n");
  }
  // Puts the cluster's metadata in place so that a test can tell kept from deleted. It saves the
  // configuration of the latest Build() and so has to follow it.
  void Store() {
    std::filesystem::create_directories(metadata::ClusterPath("c"));
    metadata::SaveConfig(cfg_.get());
  }
  // Goes by the text "rm -rf" under either identity; edits of the crontab, the profile or the key
  // file do not count as a removal here.
  bool Removed(const std::string& host) const {
    return base::Contains(AllCommands(host), "rm -rf");
  }

  std::filesystem::path home_;
  std::shared_ptr<config::Config> cfg_;
  std::shared_ptr<clusterinfo::ClusterInfo> model_;
  // Keyed by host. The nodes of model_ hold the same executor objects, so what the uninstaller
  // sends shows up here.
  std::map<std::string, std::shared_ptr<FakeExecutor>> users_, sudos_;
  std::shared_ptr<Option> opt_;
  std::unique_ptr<Uninstaller> un_;
};

TEST(UninstallAnswers, YesNoTakesFourWordsInAnyCase) {
  EXPECT_TRUE(yesNo("y"));
  EXPECT_TRUE(yesNo("YES"));
  EXPECT_FALSE(yesNo("n"));
  EXPECT_FALSE(yesNo("No"));
  // The empty string is refused too, although an unset flag is legal in Option::Tidy(), which
  // therefore has to settle it by other means than this parser.
  for (const char* bad : {"true", "", "1"}) {
    try {
      yesNo(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("invalid bool flag \"") + bad + "\", you should specify 'y' or 'n'");
    }
  }
}

// A flag's answer holds; --assumeyes answers only what the flags leave open; the rest is asked.
TEST(UninstallAnswers, FlagsThenAssumeYesThenPrompts) {
  struct Case {
    const char* data_flag;
    const char* user_flag;
    bool assume_yes;
    std::vector<bool> prompts;  // answers, in the order asked
    bool data;
    bool user;
  };
  // In the fifth case "YES" settles the data and only the user question is asked, so its single
  // answer, false, gives true and false. In the third, -y fills in the open data flag but does not
  // override the "n" for the user.
  const std::vector<Case> cases = {
      {"y", "n", false, {}, true, false},       {"", "", true, {}, true, true},
      {"", "n", true, {}, true, false},         {"n", "", true, {}, false, true},
      {"YES", "", false, {false}, true, false}, {"", "", false, {true, false}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data_flag) + "/" + c.user_flag + (c.assume_yes ? " -y" : ""));
    auto p = std::make_shared<ScriptedPrompter>();
    size_t i = 0;
    // A question is scripted only for an open flag without -y, and the index moves only then: with
    // "YES" and "" the user question takes prompts[0].
    if (c.data_flag[0] == '\0' && !c.assume_yes) p->Confirm(c.prompts[i++], "delete db data");
    if (c.user_flag[0] == '\0' && !c.assume_yes) p->Confirm(c.prompts[i++], "delete os user");
    zuvak::testing::ScopedPrompter scope(p);
    Option opt;
    opt.RemoveDataFlag = c.data_flag;
    opt.RemoveUserFlag = c.user_flag;
    opt.AssumeYes = c.assume_yes;
    opt.Tidy();
    EXPECT_EQ(opt.RemoveData, c.data);
    EXPECT_EQ(opt.RemoveUser, c.user);
    // Fails when a scripted question was never asked, which the two resulting values alone would
    // not show.
    EXPECT_TRUE(p->Done());
  }
}

TEST_F(UninstallTest, ConfirmationRefusedTouchesNoHost) {
  opt_->SkipConfirm = false;
  auto p = std::make_shared<ScriptedPrompter>();
  p->Confirm(false, "Do you really want to uninstall this cluster");
  zuvak::testing::ScopedPrompter scope(p);
  EXPECT_EQ(zuvak::testing::CodeOf([&] { un_->Uninstall(ctx_); }), 4038);
  // Not even a read-only probe may run as the database user before the question is answered.
  for (const auto& [host, exec] : users_) EXPECT_TRUE(exec->Commands().empty()) << host;
}

// A precheck failure on one host leaves every host and the metadata as they were.
TEST_F(UninstallTest, PrecheckRefusalsRemoveNothing) {
  struct Case {
    const char* name;
    const char* fragment;
    const char* reply;
    std::string want;
  };
  // Each reply replaces one good answer: a process listing that yields pid 4242, root as the
  // owner, or an unusable group. The wanted text names the host as well, since a run covers three
  // of them.
  const std::vector<Case> cases = {
      {"running database", "ps -U", "4242 vyxdb",
       "[10.0.0.2]: \"vyxdb\" process still alive (pid:4242), please stop it first"},
      {"data directory of another owner", "stat -c", "root",
       "[10.0.0.2]: [ZUVAK-50304] the file/dir path '/data/vyx/app' not belongs to vyx"},
      {"kept user missing", "id -ng", "1", "[10.0.0.2]: [ZUVAK-50302] user vyx not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies and recorded commands pile up in the executors, so each case needs new ones;
    // otherwise the running database of the first case would still be reported in the second.
    Build();
    Store();
    opt_->RemoveDataFlag = "n";
    opt_->RemoveUserFlag = "n";
    // Only the second host fails. The first and third pass their checks and must still see no
    // removal, which holds only if the checks of all hosts finish before any host is changed.
    users_["10.0.0.2"]->On(c.fragment, Out(c.reply));
    try {
      un_->Uninstall(ctx_);
      ADD_FAILURE() << "no error";
    } catch (const std::exception&) {
      const std::string got = base::ErrorText(std::current_exception());
      EXPECT_TRUE(base::Contains(got, c.want)) << got;
    }
    for (const auto& [host, exec] : users_) EXPECT_FALSE(Removed(host)) << host;
    EXPECT_TRUE(metadata::Exist("c"));
  }
}

// Every directory that goes is checked first, on the node of a CM server alone too.
TEST_F(UninstallTest, EveryRemovedDirectoryOfAnotherOwnerRefuses) {
  for (const auto& [host, dir] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.2", "/data/vyx/tool"},
           {"10.0.0.2", "/data/vyx/tmp"},
           {"10.0.0.2", "/data/vyx/log"},
           {"10.0.0.1", "/data/vyx/cm"},
           {"10.0.0.3", "/data/vyx/cm"},
           {"10.0.0.3", "/data/vyx/app"},
       }) {
    SCOPED_TRACE(host + " " + dir);
    Build();
    Store();
    // The log directory goes only together with the data, so its owner matters only with this
    // answer.
    opt_->RemoveDataFlag = "y";
    opt_->RemoveUserFlag = "n";
    // The quoted path limits the reply to one directory; the others still get "vyx" from the
    // general stat reply, so the error must come from this very check.
    users_[host]->On("test -d '" + dir + "'", Out("root"));
    const std::string got = zuvak::testing::ErrorOf([&] { un_->Uninstall(ctx_); });
    EXPECT_TRUE(base::Contains(
        got, "[" + host + "]: [ZUVAK-50304] the file/dir path '" + dir + "' not belongs to vyx"))
        << got;
    for (const auto& [h, exec] : users_) EXPECT_FALSE(Removed(h)) << h;
    EXPECT_TRUE(metadata::Exist("c"));
  }
}

TEST_F(UninstallTest, KeepingDataAndUserRemovesOnlyTheInstallation) {
  Store();
  opt_->RemoveDataFlag = "n";
  opt_->RemoveUserFlag = "n";
  // Answers the lookup as if the crontab held a monitor line, so that there is something to filter
  // out.
  users_["10.0.0.1"]->On("grep -F -- 'om_monitor'", Out("*/1 * * * * om_monitor -L x"));
  un_->Uninstall(ctx_);
  const std::string cmds = AllCommands("10.0.0.1");
  // The trailing newline pins the end of the command: a further argument such as '/data/vyx/log'
  // would break the match.
  EXPECT_TRUE(base::Contains(
      cmds, "rm -rf '/data/vyx/app' '/data/vyx/tool' '/data/vyx/tmp' '/data/vyx/cm'\n"))
      << cmds;
  // Only the monitor's crontab lines go; the user keeps its own.
  EXPECT_TRUE(base::Contains(cmds, "grep -vF -- 'om_monitor'")) << cmds;
  EXPECT_FALSE(base::Contains(cmds, "crontab -r")) << cmds;
  EXPECT_TRUE(base::Contains(cmds, ".zuvak_vyxdb_env")) << cmds;
  EXPECT_TRUE(base::Contains(cmds, "authorized_keys")) << cmds;
  EXPECT_FALSE(base::Contains(cmds, "userdel")) << cmds;
  // The base directory still holds data and log, so no command may try to remove it or test it for
  // that purpose.
  EXPECT_FALSE(base::Contains(cmds, "rmdir") || base::Contains(cmds, "'/data/vyx' ]")) << cmds;
  EXPECT_FALSE(metadata::Exist("c"));
}

TEST_F(UninstallTest, RemovingDataAndUserDeletesThemOnEveryNode) {
  // Both flags are empty, so -y answers yes to data and user alike.
  opt_->AssumeYes = true;
  un_->Uninstall(ctx_);
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    SCOPED_TRACE(host);
    const std::string cmds = AllCommands(host);
    EXPECT_TRUE(base::Contains(cmds, "crontab -r || true")) << cmds;
    EXPECT_TRUE(base::Contains(cmds, "'/data/vyx/data' '/data/vyx/log'")) << cmds;
    // Looked up among root's commands alone, because the account cannot be deleted under its own
    // identity.
    EXPECT_TRUE(base::Contains(base::Join(sudos_[host]->Commands(), "\n"), "userdel")) << cmds;
    EXPECT_FALSE(base::Contains(cmds, "authorized_keys")) << cmds;
  }
}

// A database user that is also the SSH login stays; its profile and key line go instead.
TEST_F(UninstallTest, UserOfTheSSHLoginStays) {
  auto ln = model_->GetLN("10.0.0.1", "vyx");
  // Only the node's pointer is cleared; sudos_ still holds the executor, so AllCommands() can go
  // on reading its record.
  ln->ExecMixin->SudoExec = nullptr;  // the user's own login has sudo rights
  opt_->AssumeYes = true;
  un_->Uninstall(ctx_);
  const std::string cmds = AllCommands("10.0.0.1");
  EXPECT_FALSE(base::Contains(cmds, "userdel")) << cmds;
  EXPECT_TRUE(base::Contains(cmds, "authorized_keys")) << cmds;
  // The decision is made per host: the second node still has a separate root login and loses its
  // user.
  EXPECT_TRUE(base::Contains(AllCommands("10.0.0.2"), "userdel"));
}

// The key line removal, run in a shell on a real file: "c" loses its own key only.
TEST_F(UninstallTest, KeyLineRemovalKeepsOtherClustersKeys) {
  opt_->RemoveDataFlag = "n";
  opt_->RemoveUserFlag = "n";
  un_->Uninstall(ctx_);
  std::string cmd;
  for (const auto& c : users_["10.0.0.1"]->Commands()) {
    // The scripted executor only records commands, so the text is picked out here to be run below.
    if (base::Contains(c, "authorized_keys") && base::Contains(c, "sed -i")) cmd = c;
  }
  // An empty command would succeed in bash and leave the file untouched, hiding the real cause.
  ASSERT_FALSE(cmd.empty());
  std::filesystem::create_directories(home_ / ".ssh");
  const std::filesystem::path keys = home_ / ".ssh/authorized_keys";
  // The temporary stream closes at the end of this statement, so the shell finds the whole file.
  // An unanchored match on zuvak_management_c would also take the c2 and cc lines.
  std::ofstream(keys) << "ssh-rsa AAAA zuvak_management_c\n"
                         "ssh-rsa BBBB zuvak_management_c2\n"
                         "ssh-rsa CCCC zuvak_management_cc\n"
                         "ssh-ed25519 DDDD operator@desk\n";
  // std::system() passes the string through sh first; the quoting keeps it one argument, so its
  // own quotes and variables reach bash unchanged.
  ASSERT_EQ(std::system(("bash -c " + util::ShellQuote(cmd)).c_str()), 0);
  std::ostringstream left;
  left << std::ifstream(keys).rdbuf();
  EXPECT_EQ(left.str(),
            "ssh-rsa BBBB zuvak_management_c2\n"
            "ssh-rsa CCCC zuvak_management_cc\n"
            "ssh-ed25519 DDDD operator@desk\n");
}

}  // namespace
}  // namespace zuvak::uninstall
