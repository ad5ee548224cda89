// The launch at the end of an installation on scripted executors: the order of starts and
// builds, the cluster manager's start from the primary's node, the rows each way ends with, and
// the database password kept off every command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/encrypt.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "support/error_text.h"
#include "support/recording_logger.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using zuvak::testing::RecordingLogger;

// Holds a single quote, a dollar sign, a blank and double quotes, each of which a shell or SQL
// could treat specially. The part "w0rd" has none of them, so searches for a leaked password find
// it however the text was quoted.
constexpr const char* kPassword = "Pa'ss$w0rd \"x\"";

// Primary, standby and the cascade standby behind it.
constexpr const char* kThree = R"(global:
  cluster_name: lau
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.3
    role: cascade_standby
    upstream_host: 10.0.0.2
)";

// Two database nodes, with a third host that appears only under cm_servers.
constexpr const char* kCM = R"(global:
  cluster_name: lau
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

// Every command of every host in one sequence; the build of `slow_host` takes a while, so that a
// step that does not wait for it shows up out of order.
struct Journal {
  // Guards `lines`, since steps on several nodes append from their own threads. Tests read the
  // lines without it, but only after Launch has returned.
  std::mutex mu;
  std::vector<std::string> lines;
  // Empty by default, which matches no host. A test sets it before Launch, as the executors read
  // it without the lock.
  std::string slow_host;
};

// Records each command and then hands it to the scripted executor, so a command that is set to
// fail still appears in the journal.
class JournalExecutor : public FakeExecutor {
 public:
  JournalExecutor(std::string host, std::string user, Journal* journal)
      : FakeExecutor(std::move(host), std::move(user)), journal_(journal) {}

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    // The wait comes before the line is recorded and outside the lock. Other hosts can record
    // their commands meanwhile, so a step that should have waited for this build ends up ahead of
    // it in the journal.
    if (Host() == journal_->slow_host && base::Contains(cmd, " build ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    {
      std::lock_guard lock(journal_->mu);
      // The host, one blank, then the command: Find relies on this form.
      journal_->lines.push_back(Host() + " " + cmd);
    }
    return FakeExecutor::DoExecCommand(ctx, cmd, opts);
  }

 private:
  Journal* journal_;
};

class LaunchTest : public clusterinfo::testing::ClusterTest {
 protected:
  // Builds a fresh installer over journaling executors. Scripted answers have to be added after
  // this call, because it creates the executors they belong to.
  Installer& Make(const std::string& yaml) {
    log_ = std::make_shared<RecordingLogger>();
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    // The configuration holds the password encrypted; the clear text should show up again only on
    // gsql's standard input.
    cfg_->Global->DBPassword = encrypt::Encrypt(kPassword);
    std::shared_ptr<clusterinfo::ClusterInfo> model = OfflineModel(cfg_.get());
    clusterinfo::testing::BindExecutors(*model, [&](clusterinfo::LogicNode& ln) {
      // The assignment both keeps the executor for the test and returns it to the model, so the
      // two share one object.
      return execs_[ln.Host] = std::make_shared<JournalExecutor>(ln.Host, ln.User, &journal_);
    });
    in_ = std::make_unique<Installer>(cfg_.get(), std::make_shared<Option>(), model);
    in_->lg = log_;
    // The node installers carry a logger of their own, so setting the installer's alone would miss
    // their messages.
    for (const auto& lni : in_->logic_node_installers) lni->lg = log_;
    return *in_;
  }
  // Runs LaunchDB with the receiver beside it; its error text ("" for none).
  std::string Launch() {
    // Counted before the thread starts, so a wait on the group cannot slip through before the
    // receiver is part of it.
    in_->wg.Add(1);
    std::thread receiver([this] { in_->RecvResultFromChan(); });
    std::string err;
    try {
      in_->LaunchDB(ctx_);
    } catch (const std::exception& e) {
      err = e.what();
    }
    // The close lets the receiver finish, and the join makes sure the last row has been stored
    // before a test reads in_->results. This also happens when LaunchDB throws, since the
    // exception is caught above.
    in_->result_chan.Close();
    receiver.join();
    return err;
  }
  // "host status[: error]" per row, by host: the parallel steps' rows arrive in any order.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const auto& r : in_->results) {
      out.push_back(r->Host + " " + r->Status +
                    (r->Error ? ": " + base::ErrorText(r->Error) : std::string()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Indexes in the journal of the commands of `host` that contain `fragment`.
  std::vector<size_t> Find(const std::string& host, const std::string& fragment) {
    std::vector<size_t> at;
    for (size_t i = 0; i < journal_.lines.size(); ++i) {
      if (journal_.lines[i].starts_with(host + " ") &&
          base::Contains(journal_.lines[i], fragment)) {
        at.push_back(i);
      }
    }
    return at;
  }

  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<Installer> in_;
  std::map<std::string, std::shared_ptr<JournalExecutor>> execs_;
  Journal journal_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
};

TEST_F(LaunchTest, StartsEveryInstanceThenBuildsStandbysThenCascades) {
  auto& in = Make(kThree);
  // Holds the standby's build back by 200 ms. A cascade build that did not wait for it would be
  // recorded first and fail the order check below.
  journal_.slow_host = "10.0.0.2";
  EXPECT_EQ(Launch(), "");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"10.0.0.1 start_success", "10.0.0.2 start_success",
                                              "10.0.0.3 start_success"}));
  for (const auto& [host, role] : {std::pair{"10.0.0.1", "primary"},
                                   {"10.0.0.2", "standby"},
                                   {"10.0.0.3", "cascade_standby"}}) {
    ASSERT_EQ(Find(host, " start -M ").size(), 1u) << host;
    // The match is exact, down to the two blanks before -t. The 600 is the time-out of a default
    // Option.
    EXPECT_TRUE(base::Contains(journal_.lines[Find(host, " start -M ")[0]],
                               std::string("start -M ") + role + "  -t 600"));
  }
  const auto standby_build = Find("10.0.0.2", "build -b full -M standby");
  const auto cascade_build = Find("10.0.0.3", "build -b full -M cascade_standby");
  ASSERT_EQ(standby_build.size(), 1u);
  ASSERT_EQ(cascade_build.size(), 1u);
  EXPECT_TRUE(Find("10.0.0.1", " build ").empty());
  for (const auto& host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    // The slowest start must still come before the first build, so every host is compared with the
    // standby's build and not only the standby itself.
    EXPECT_LT(Find(host, " start -M ")[0], standby_build[0]) << host;
  }
  EXPECT_LT(standby_build[0], cascade_build[0]);
  EXPECT_EQ(log_->Count("launch db success"), 1);

  // The password reaches gsql on its standard input, on the primary only.
  const auto calls = execs_["10.0.0.1"]->Calls();
  const auto alter = std::find_if(calls.begin(), calls.end(), [](const auto& c) {
    return base::Contains(c.Opt.Stdin, "ALTER");
  });
  ASSERT_NE(alter, calls.end());
  // Only the single quote is doubled in the SQL literal: Pa'ss turns into Pa''ss, while the dollar
  // sign and the double quotes stay as they are. The role name is quoted as an identifier.
  EXPECT_EQ(alter->Opt.Stdin, "ALTER ROLE \"vyx\" PASSWORD 'Pa''ss$w0rd \"x\"';\n");
  EXPECT_TRUE(base::Contains(alter->Cmd, "gsql' -U 'vyx' -d postgres -p 27000"));
  for (const auto& line : journal_.lines) EXPECT_FALSE(base::Contains(line, "w0rd")) << line;
  for (const auto& line : log_->Lines()) EXPECT_FALSE(base::Contains(line, "w0rd")) << line;
  EXPECT_EQ(log_->Count("alter db password success"), 1);
  (void)in;
}

// One command on the standby is made to fail, first its start and then its build. In both cases
// the primary and the cascade standby keep start_success, because their own starts worked, but the
// cascade standby is never built.
TEST_F(LaunchTest, FailuresStopTheLaterStepsAndMarkTheirNode) {
  struct Case {
    const char* name;
    const char* fail_host;
    const char* fail_fragment;
    std::vector<std::string> rows;
    // True when the build command was issued, whether or not it succeeded.
    bool standby_built;
  };
  const std::vector<Case> cases = {
      {"start of the standby",
       "10.0.0.2",
       " start -M ",
       {"10.0.0.1 start_success", "10.0.0.2 start_failed: gs_ctl: no shared memory\nexit status 1",
        "10.0.0.3 start_success"},
       false},
      // A standby that was not built is no copy: its row says so, and the cascade waits.
      {"build of the standby",
       "10.0.0.2",
       " build ",
       {"10.0.0.1 start_success", "10.0.0.2 start_failed: gs_ctl: no shared memory\nexit status 1",
        "10.0.0.3 start_success"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal and executors belong to the fixture and would otherwise carry the previous
    // case's commands into this one's counts.
    journal_.lines.clear();
    execs_.clear();
    Make(kThree);
    // Empty output, an error text and exit status 1. The expected row shows how they are joined:
    // the tool's name, the error text, then "exit status 1" on a line of its own.
    execs_[c.fail_host]->On(c.fail_fragment,
                            {"", "no shared memory", std::make_exception_ptr(base::ExitError(1))});
    const auto err = Launch();
    EXPECT_TRUE(err.starts_with(std::string(c.fail_host) + ": gs_ctl: no shared memory")) << err;
    EXPECT_EQ(Rows(), c.rows);
    // A failed start stops the run before any build, so the count is 0; a failed build was tried
    // once and not repeated.
    EXPECT_EQ(Find("10.0.0.2", " build ").size(), c.standby_built ? 1u : 0u);
    EXPECT_TRUE(Find("10.0.0.3", " build ").empty());
    EXPECT_EQ(log_->Count("launch db success"), 0);
  }
}

TEST_F(LaunchTest, SkipLaunchRunsNothingAndKeepsTheErrors) {
  auto& in = Make(kThree);
  in.Opt->SkipLaunchDB = true;
  // Sent before a receiver exists, so the row waits in the channel until Launch starts one. The
  // later need_start_manually replaces its status, but the merge keeps "disk full".
  in.logic_node_installers[1]->sendResult(in.result_chan, kInitDBFailed,
                                          std::make_exception_ptr(base::Error("disk full")));
  // Skipping is not a failure: the error text is empty even though one row carries an error.
  EXPECT_EQ(Launch(), "");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"10.0.0.1 need_start_manually",
                                              "10.0.0.2 need_start_manually: disk full",
                                              "10.0.0.3 need_start_manually"}));
  EXPECT_TRUE(journal_.lines.empty());
  EXPECT_EQ(log_->Count("skip launch db, please launch it by yourself as you need"), 1);
}

TEST_F(LaunchTest, ClusterManagerStartsFromThePrimarysNodeOnly) {
  // Each case scripts what the primary reports after the cluster manager has started. The role
  // decides whether a switchover follows, and `note` is the message that must then be logged.
  struct Case {
    const char* name;
    const char* status;  // of the primary after the start: "0" is running
    const char* query;   // gs_ctl query of the primary
    bool switchover;
    const char* note;  // what the log says about the role
  };
  const std::vector<Case> cases = {
      {"primary came up as standby", "0", "local_role : Standby\ndb_state : Normal", true,
       "switchover success"},
      {"primary came up as primary", "0", "local_role : Primary\ndb_state : Normal", false,
       "current db is already primary, no need to switchover"},
      {"state cannot be read", "9", "", false, "query db state: cannot determine db status: 9"},
      // Polled once a second for 10 s.
      {"role stays pending", "0", "local_role : Pending\ndb_state : Normal", false,
       "timeout to switchover, ignore, please check db role manually"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.lines.clear();
    execs_.clear();
    auto& in = Make(kCM);
    // Starting through the cluster manager requires this flag; the last part of the test shows the
    // refusal without it.
    in.ssh_trust_ok = true;
    in.Opt->LaunchDBTimeout = base::Duration();
    execs_["10.0.0.1"]->On("status >/dev/null", clusterinfo::testing::Out(c.status));
    execs_["10.0.0.1"]->On(" query", clusterinfo::testing::Out(c.query));
    execs_["10.0.0.1"]->On("protect_standby", clusterinfo::testing::Out("1"));
    // Empty for all four cases: an unreadable state or a role that stays pending is logged and
    // does not fail the launch.
    EXPECT_EQ(Launch(), "");
    // Only the primary's row says start_success. The other two end with setup_cm_success, as no
    // command ran on them.
    EXPECT_EQ(Rows(),
              (std::vector<std::string>{"10.0.0.1 start_success", "10.0.0.2 setup_cm_success",
                                        "10.0.0.3 setup_cm_success"}));
    // No -t part for a time-out of 0; the switchover names the node and its data directory.
    const auto start = Find("10.0.0.1", "cm_ctl' start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_TRUE(journal_.lines[start[0]].ends_with("cm_ctl' start")) << journal_.lines[start[0]];
    const auto sw = Find("10.0.0.1", "cm_ctl' switchover");
    // Only a primary that reports itself as Standby is switched over. Primary, Pending and an
    // unreadable state each lead to none.
    ASSERT_EQ(sw.size(), c.switchover ? 1u : 0u);
    if (c.switchover) {
      EXPECT_TRUE(journal_.lines[sw[0]].ends_with("switchover -D '/data/vyx/data' -n 1"))
          << journal_.lines[sw[0]];
    }
    // An empty fragment asks for any command at all, so the other hosts must have run nothing. On
    // the primary, the checks after these rule out a direct gs_ctl start and a build.
    EXPECT_TRUE(Find("10.0.0.2", "").empty());
    EXPECT_TRUE(Find("10.0.0.3", "").empty());
    EXPECT_TRUE(Find("10.0.0.1", "gs_ctl' -D '/data/vyx/data' start").empty());
    EXPECT_TRUE(Find("10.0.0.1", " build ").empty());
    // Exactly once, also in the pending case, where the role is polled repeatedly but the time-out
    // is reported a single time.
    EXPECT_EQ(log_->Count(c.note), 1);
  }

  // Without SSH trust nothing starts; every node is left to the operator, and the run fails.
  journal_.lines.clear();
  execs_.clear();
  // A new installer whose ssh_trust_ok is left at its default, unlike in the cases above.
  auto& in = Make(kCM);
  EXPECT_EQ(Launch(), "cluster not started: no ssh mutual trust between the database users");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"10.0.0.1 need_start_manually",
                                              "10.0.0.2 need_start_manually",
                                              "10.0.0.3 need_start_manually"}));
  EXPECT_TRUE(journal_.lines.empty());
  // One message for each of the three nodes, the CM-only host included.
  EXPECT_EQ(log_->Count("you should  make ssh mutual trust manually first"), 3);
  (void)in;
}

}  // namespace
}  // namespace zuvak::install
