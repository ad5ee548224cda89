// The install engine with its steps replaced: order, the one rollback, the metadata decision,
// hooks, the finish (receiver, temporary directories, CM status, table) and the construction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/errx.h"
#include "core/file.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/task/chain.h"
#include "support/recording_logger.h"
#include "support/scripted_prompter.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using zuvak::testing::FakeExecutor;
using zuvak::testing::RecordingLogger;

// One node for each role, without CM servers. The tests edit this text: the first "eng" in it is
// the cluster name, and the prefix "10.0.0." also occurs in upstream_host, so replacing it moves
// the hosts and the reference together.
constexpr const char* kThree = R"(global:
  cluster_name: eng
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

// Runs the real Install around replaced steps. The fixture owns what the installer points to and
// what the steps write to, so an installer must not be run after its fixture has gone or after a
// further Make has replaced its configuration.
class InstallEngineTest : public clusterinfo::testing::ClusterTest {
 protected:
  // An installer whose every step only records its name; `fail` names steps that throw.
  std::unique_ptr<Installer> Make(const std::string& yaml,
                                  std::map<std::string, std::string> fail = {}) {
    // The model and the installer take the raw pointer, which is why the configuration is kept in
    // a member and not in a local.
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    std::shared_ptr<clusterinfo::ClusterInfo> model = OfflineModel(cfg_.get());
    clusterinfo::testing::BindFakeExecutors(*model, execs_);
    auto opt = std::make_shared<Option>();
    // Keeps Install from asking for confirmation; the test of the question switches it off again.
    opt->AssumeYes = true;
    auto in = std::make_unique<Installer>(cfg_.get(), opt, model);
    lg_ = std::make_shared<RecordingLogger>();
    in->lg = lg_;
    ran_.clear();
    // Just the run function is swapped, so names and order stay those of the installer. A test
    // that replaces a step once more also drops this recorder and has to push the name itself if
    // it wants it in ran_.
    for (auto* steps : {&in->serial_steps, &in->log_only_steps}) {
      for (auto& s : *steps) {
        const std::string name = s.name;
        // An empty text means that the step succeeds. The name is recorded before the throw, so a
        // failing step is the last serial entry in ran_.
        const std::string error = fail.count(name) ? fail[name] : "";
        s.run = [this, name, error](const base::Context&) {
          ran_.push_back(name);
          if (!error.empty()) throw base::Error(error);
        };
      }
    }
    // The post-run hook is a field of its own and not part of the two lists, so it needs its own
    // replacement; "PostRun" is a key of this fixture for it.
    in->post_run_hook = [this, post = fail.count("PostRun") ? fail["PostRun"]
                                                            : ""](const base::Context&) {
      ran_.push_back("PostRun");
      if (!post.empty()) throw base::Error(post);
    };
    return in;
  }
  // User and port repeat those of kThree. Without err the Error stays a null exception_ptr, which
  // stands for a row that did not fail.
  static std::shared_ptr<Result> Row(const std::string& host, std::string_view status,
                                     const char* err = nullptr) {
    auto r = std::make_shared<Result>();
    r->Host = host;
    r->User = "vyx";
    r->Port = "27000";
    r->Status = std::string(status);
    if (err) r->Error = std::make_exception_ptr(base::Error(err));
    return r;
  }
  // The cluster's directory exists from the package validation on.
  void Store(Installer& in) {
    // The replaced package step creates nothing, so the directory is made here before the
    // configuration is saved into it.
    file::MkdirAll(metadata::ClusterPath("eng"), 0700);
    in.SaveConfig(ctx_);
  }
  // What Install threw (empty for none) and its standard output.
  std::pair<std::string, std::string> Run(Installer& in) {
    ::testing::internal::CaptureStdout();
    std::string err;
    // The exception is caught here so that the capture is ended on both paths. A capture left open
    // would make the next CaptureStdout abort the test program.
    try {
      in.Install(ctx_);
    } catch (const std::exception& e) {
      err = e.what();
    }
    return {err, ::testing::internal::GetCapturedStdout()};
  }

  std::unique_ptr<config::Config> cfg_;
  // Keyed by host address, so a test can script one node's answers and read back what was sent to
  // it.
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
  std::shared_ptr<RecordingLogger> lg_;
  // Step names in the order they ran, cleared by Make.
  std::vector<std::string> ran_;
};

TEST_F(InstallEngineTest, SerialFailureStopsTheRunAndRollsBackOnce) {
  auto in = Make(kThree, {{"PrepareUser", "no user"}});
  int undone = 0;
  // A chain whose action does nothing and whose undo counts. It is run before it is handed over,
  // so that the rollback has a finished task to undo.
  auto chain = task::NewChain("create_user", execs_["10.0.0.1"]);
  chain->Function(
      "add", [](const base::Context&, logger::Logger&) {},
      [&undone](const base::Context&, logger::Logger&) { ++undone; });
  chain->Run(ctx_);
  in->appendTaskChain(std::move(chain));
  // Index 1 is PreCheck in the order that WholeRunAndItsFinish expects. The three rows are sent
  // before PrepareUser fails, so the finish must still collect them.
  in->serial_steps[1].run = [&](const base::Context&) {  // PreCheck sends a row per node
    ran_.push_back("PreCheck");
    for (const auto& lni : in->logic_node_installers) {
      lni->sendResult(in->result_chan, kPrecheckSuccess, nullptr);
    }
  };
  auto [err, out] = Run(*in);
  EXPECT_EQ(err, "no user");
  EXPECT_EQ(ran_, (std::vector<std::string>{"PreRunHook", "PreCheck", "PrepareUser"}));
  // Install has already rolled back by now. This second call must do nothing, so the undo count
  // and both log lines stay at one.
  in->Rollback();
  EXPECT_EQ(undone, 1);
  EXPECT_EQ(lg_->Count("start rollback ..."), 1);
  EXPECT_EQ(lg_->Count("rollback success"), 1);
  EXPECT_EQ(lg_->Count("no user", logger::Level::kError), 1);
  // Every row reached the table before it was printed.
  EXPECT_EQ(in->results.size(), 3u);
  EXPECT_TRUE(base::Contains(out, "cluste_name")) << out;
  // Splitting at three occurrences gives four parts, so this means one row for each of the three
  // nodes.
  EXPECT_EQ(base::Split(out, "precheck_success").size(), 4u) << out;
}

TEST_F(InstallEngineTest, WholeRunAndItsFinish) {
  auto in = Make(kThree);
  auto [err, out] = Run(*in);
  EXPECT_EQ(err, "");
  EXPECT_EQ(ran_, (std::vector<std::string>{
                      "PreRunHook", "PreCheck", "PrepareUser", "PreparePackage", "ValidatePackage",
                      "CompleteConfig", "SaveConfig", "DistributePackage", "InstallLogicNodes",
                      "DeliverDavido", "BuildSSHTrust", "LaunchDB", "PostRun"}));
  EXPECT_EQ(lg_->Count("start rollback"), 0);
  EXPECT_EQ(out, "") << "no rows, no table";
  // The finish closes the channel, also when nothing was sent through it.
  EXPECT_TRUE(in->result_chan.IsClosed());
}

// Log-only failures go on; a failed launch is still the run's error, after the post-run hook,
// whose own error comes first.
TEST_F(InstallEngineTest, LogOnlyStepsAndTheLaunch) {
  struct Case {
    std::map<std::string, std::string> fail;
    std::string want;
  };
  const Case cases[] = {
      {{{"DeliverDavido", "no davido"}, {"BuildSSHTrust", "no trust"}}, ""},
      {{{"LaunchDB", "standby build failed"}}, "standby build failed"},
      {{{"LaunchDB", "standby build failed"}, {"PostRun", "hook failed"}}, "hook failed"},
  };
  for (const auto& c : cases) {
    auto in = Make(kThree, c.fail);
    // The replaced SaveConfig step stores nothing, so the metadata is put there beforehand.
    // Otherwise the check that the cluster stays would have nothing to find.
    Store(*in);
    auto [err, out] = Run(*in);
    // In the last case both LaunchDB and PostRun fail: Install throws "hook failed", and the
    // launch error is found in the log alone.
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(ran_.back(), "PostRun");
    EXPECT_EQ(lg_->Count("start rollback"), 0);
    EXPECT_TRUE(metadata::Exist("eng")) << "the cluster stays";
    // A step's failure is logged once as an error whether or not Install also throws it. The
    // hook's error is left out, as this test makes no claim on logging it.
    for (const auto& [step, text] : c.fail) {
      if (step != "PostRun") {
        EXPECT_EQ(lg_->Count(text, logger::Level::kError), 1) << step;
      }
    }
  }
}

TEST_F(InstallEngineTest, MetadataKeptOrRemovedAfterAFailure) {
  struct Case {
    bool persist, skip_rollback, kept;
  };
  // Metadata survives in one of the four combinations: it is to be kept and the rollback is not
  // skipped. With both options set it is removed.
  const Case cases[] = {
      {false, false, false}, {false, true, false}, {true, false, true}, {true, true, false}};
  for (const auto& c : cases) {
    // The failure comes one step after SaveConfig, so at that moment there is metadata to decide
    // about.
    auto in = Make(kThree, {{"DistributePackage", "upload failed"}});
    // Index 6 is SaveConfig, counted from zero. It really stores here, in place of the recorder.
    in->serial_steps[6].run = [&](const base::Context&) { Store(*in); };
    in->Opt->PersistMetaOnError = c.persist;
    in->Opt->SkipRollback = c.skip_rollback;
    auto [err, out] = Run(*in);
    EXPECT_EQ(err, "upload failed");
    EXPECT_EQ(metadata::Exist("eng"), c.kept) << c.persist << c.skip_rollback;
    EXPECT_EQ(lg_->Count("skip rollback"), c.skip_rollback ? 1 : 0);
    EXPECT_EQ(lg_->Count("maybe you should clear by yourself"), c.skip_rollback ? 1 : 0);
    // The third round leaves its metadata behind; clearing it lets each round start from the same
    // state.
    metadata::Remove("eng");
  }
}

TEST_F(InstallEngineTest, HookScripts) {
  const std::string script = (root_ / "hook.sh").string();
  // The script must be a real regular file on this machine, since that is checked before it is
  // run. The running itself goes to the fake executors, so its content does not matter.
  file::WriteFile(script, "echo hi\n", 0700);

  auto in = Make(kThree);
  // ExecHookScript returns a function, which is called at once with the step's context. Of the
  // four calls, the missing file and the directory warn, the empty path passes silently, and the
  // last one runs: two warnings and one success.
  in->serial_steps[0].run = [&](const base::Context& ctx) {
    in->ExecHookScript((root_ / "missing.sh").string())(ctx);
    in->ExecHookScript(root_.string())(ctx);  // a directory
    in->ExecHookScript("")(ctx);
    in->ExecHookScript(script)(ctx);
  };
  auto [err, out] = Run(*in);
  EXPECT_EQ(err, "");
  EXPECT_EQ(lg_->Count("is not exists or not a regular file, skip", logger::Level::kWarning), 2);
  EXPECT_EQ(lg_->Count("hook script run successfully"), 1);
  // Each host received the script once, and nothing from the three skipped calls.
  for (const auto& [host, exec] : execs_) {
    EXPECT_EQ(exec->Scripts(), std::vector<std::string>{script}) << host;
  }

  // Failing on one database host: 50002 and a rollback.
  in = Make(kThree);
  in->serial_steps[0].run = [&](const base::Context& ctx) { in->ExecHookScript(script)(ctx); };
  // Set after Make, which binds the executors for the new model. The other two hosts succeed, yet
  // one exit status of 1 is enough to fail the step; Install reports its own text and not "boom".
  execs_["10.0.0.2"]->On(script, {"partial", "boom", std::make_exception_ptr(base::ExitError(1))});
  std::tie(err, out) = Run(*in);
  EXPECT_EQ(err, "[ZUVAK-50002] bash script executed failure");
  EXPECT_EQ(lg_->Count("rollback success"), 1);
}

TEST_F(InstallEngineTest, FinishClearsTempDirsAndCopiesTheCMStartStatus) {
  auto in = Make(kThree);
  // The directories are keyed by user and host, each with the executor that removes it. The space
  // in the first path shows that the path is quoted in the command: rm -rf '/tmp/zuvak a'.
  in->SetTmpDir("vyx@10.0.0.1", {"/tmp/zuvak a", execs_["10.0.0.1"]});
  in->SetTmpDir("vyx@10.0.0.2", {"/tmp/b", execs_["10.0.0.2"]});
  // A removal that fails costs a warning and the success line, but does not become an error of the
  // run.
  execs_["10.0.0.2"]->On("rm -rf", {"", "busy", std::make_exception_ptr(base::ExitError(1))});
  // With the CM enabled the finish gives the rows a common start status, which the three different
  // rows below make visible.
  in->Cinfo->Global->EnableCM = true;
  // The rows keep their sending order, so results[2] is the failed start. Its start_failed
  // replaces start_success and setup_cm_success on the other two.
  in->log_only_steps[2].run = [&](const base::Context&) {
    in->result_chan.Send(Row("10.0.0.1", kStartSuccess));
    in->result_chan.Send(Row("10.0.0.2", kSetupCMSuccess));
    in->result_chan.Send(Row("10.0.0.3", kStartFailed, "timeout"));
  };
  auto [err, out] = Run(*in);
  EXPECT_EQ(err, "");
  EXPECT_EQ(execs_["10.0.0.1"]->Commands(), std::vector<std::string>{"rm -rf '/tmp/zuvak a'"});
  EXPECT_TRUE(execs_["10.0.0.3"]->Commands().empty());
  EXPECT_EQ(lg_->Count("failed to remove tempdir: ", logger::Level::kWarning), 1);
  EXPECT_EQ(lg_->Count("clear temp dirs success"), 0);
  for (const auto& r : in->results) EXPECT_EQ(r->Status, "start_failed") << r->Host;
  EXPECT_EQ(base::ErrorText(in->results[2]->Error), "timeout");
  // The status is copied, the error is not: "timeout" stays with the host it came from.
  EXPECT_EQ(in->results[0]->Error, nullptr);
}

TEST_F(InstallEngineTest, ConfirmationAnsweredNo) {
  auto in = Make(kThree);
  in->Opt->AssumeYes = false;
  auto p = std::make_shared<zuvak::testing::ScriptedPrompter>();
  // The scripted nullopt is the answer that makes Install abort with 4038.
  p->Confirm(std::nullopt, "Is cluster config correct");
  zuvak::testing::ScopedPrompter scoped(p);
  auto [err, out] = Run(*in);
  EXPECT_EQ(err, "[ZUVAK-4038] abort operation by user");
  // The question comes before the first step, so not even the pre-run hook has run.
  EXPECT_TRUE(ran_.empty());
  EXPECT_FALSE(in->result_chan.IsClosed()) << "no finish";
  EXPECT_FALSE(base::Contains(out, "cluste_name"));
}

TEST_F(InstallEngineTest, TableAndLongMessages) {
  const auto cwd = std::filesystem::current_path();
  // Long messages are written to a file in the working directory, so the test moves into its own
  // root. The directory belongs to the whole process and is set back before the checks.
  std::filesystem::current_path(root_);
  auto in = Make(kThree);
  in->SaveResult(Row("10.0.0.1", kStartSuccess));
  // Four lines go to a file and the table names it; the three lines of the next host still fit and
  // take one table line each. That is the limit on both sides.
  in->SaveResult(Row("10.0.0.2", kSetupDBFailed, "l1\nl2\nl3\nl4"));
  in->SaveResult(Row("10.0.0.3", kNeedStartManually, "a\nb\nc"));
  in->SaveResult(Row("10.0.0.4", kRollbackSuccess));
  std::ostringstream out;
  in->PrintResultsTo(out);
  std::filesystem::current_path(cwd);
  // The cluster name is printed in the first row alone. Without an error start_success shows
  // "success", while rollback_success has an empty message.
  EXPECT_EQ(out.str(),
            "\n"
            "  cluste_name |   host   | user | port  |       status        |                     "
            "  message                         \n"
            "--------------+----------+------+-------+---------------------+---------------------"
            "----------------------------------\n"
            "  eng         | 10.0.0.1 | vyx  | 27000 | start_success       | success             "
            "                                  \n"
            "              | 10.0.0.2 | vyx  | 27000 | setup_db_failed     | see file "
            "[zuvak-install-10.0.0.2.err.log] for detail  \n"
            "              | 10.0.0.3 | vyx  | 27000 | need_start_manually | a                   "
            "                                  \n"
            "              |          |      |       |                     | b                   "
            "                                  \n"
            "              |          |      |       |                     | c                   "
            "                                  \n"
            "              | 10.0.0.4 | vyx  | 27000 | rollback_success    |                     "
            "                                  \n");
  const auto log = root_ / "zuvak-install-10.0.0.2.err.log";
  EXPECT_EQ(file::ReadContent(log.string()), "l1\nl2\nl3\nl4");
  namespace fs = std::filesystem;
  // The file is readable and writable by its owner and by nobody else, whatever the umask of the
  // test run.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A link planted under the name is not followed: the message stays in the table.
  fs::remove(log);
  std::ofstream(root_ / "victim") << "keep";
  // The same rows are printed a second time, now with the link in the place of the file. Had the
  // link been followed, "keep" would be overwritten.
  fs::create_symlink(root_ / "victim", log);
  std::ostringstream again;
  fs::current_path(root_);
  in->PrintResultsTo(again);
  fs::current_path(cwd);
  EXPECT_EQ(file::ReadContent((root_ / "victim").string()), "keep");
  // When the file can't be written, the message's lines are joined by spaces into one.
  EXPECT_TRUE(base::Contains(again.str(), "l1 l2 l3 l4")) << again.str();
}

TEST_F(InstallEngineTest, NewInstallerPreparesTheTopology) {
  {
    // Cuts the name out of the text, which leaves cluster_name empty, so NewInstaller has to fill
    // one in. It changes the caller's configuration, as the next checks on cfg show.
    auto cfg =
        config::testing::Load(std::string(kThree).replace(std::string(kThree).find("eng"), 3, ""));
    auto opt = std::make_shared<Option>();
    opt->Comment = "night build";
    auto in = NewInstaller(ctx_, cfg, opt);
    EXPECT_FALSE(cfg.Global->ClusterName.empty());
    EXPECT_EQ(cfg.Comment, "night build");
    EXPECT_EQ(in->logic_node_installers.size(), 3u);
    EXPECT_EQ(in->logic_node_installers[0]->Node->Host, "10.0.0.1");
  }
  {
    auto cfg = config::testing::Load(kThree);
    // The name is used to form the path of the metadata, and one with a slash is refused.
    cfg.Global->ClusterName = "bad/name";
    EXPECT_THROW(NewInstaller(ctx_, cfg, std::make_shared<Option>()), errx::Errx);
  }
  {
    // A stored name is refused before anything else, also before the check of its users.
    auto stored = config::testing::Load(kThree);
    file::MkdirAll(metadata::ClusterPath("eng"), 0700);
    // Stores the same topology that is then installed again, so its hosts and users are taken as
    // well as its name; the expected text shows which check speaks first.
    metadata::SaveConfig(&stored);
    auto cfg = config::testing::Load(kThree);
    try {
      NewInstaller(ctx_, cfg, std::make_shared<Option>());
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "[ZUVAK-4012] cluster name 'eng' already exist");
    }
    // The name is still the stored "eng", but the hosts are different ones. OverrideMeta thus has
    // just the name to override, without a clash of users on a host.
    auto moved = config::testing::Load(base::ReplaceAll(kThree, "10.0.0.", "10.0.9."));
    auto opt = std::make_shared<Option>();
    opt->OverrideMeta = true;
    EXPECT_NO_THROW(NewInstaller(ctx_, moved, opt));
  }
}

TEST_F(InstallEngineTest, NewInstallerSwitchesOnTheClusterManager) {
  // kThree ends with a newline, so the CM servers can be appended as another top-level key. They
  // sit on the three database hosts.
  const std::string cm =
      std::string(kThree) +
      "cm_servers:\n  - host: 10.0.0.1\n  - host: 10.0.0.2\n  - host: 10.0.0.3\n";
  struct Case {
    bool dss;
    std::string pkg;
    bool not_limit;
  };
  // The limit on CM nodes follows the package path: "other-5.0.tar.gz" lifts it, while
  // "VyxDB-5.0.6.tar.gz" and no path at all leave it in place.
  const Case cases[] = {
      {false, "/pkgs/other-5.0.tar.gz", true},
      {false, "/pkgs/VyxDB-5.0.6.tar.gz", false},
      {false, "", false},
  };
  for (const auto& c : cases) {
    auto cfg = config::testing::Load(cm);
    auto opt = std::make_shared<Option>();
    opt->InstallCm = true;
    opt->AssumeYes = true;
    opt->PkgPath = c.pkg;
    auto in = NewInstaller(ctx_, cfg, opt);
    EXPECT_TRUE(cfg.Global->EnableCM);
    // NewInstaller writes its decision back into the caller's option object.
    EXPECT_EQ(opt->NotLimitCMNodes, c.not_limit) << c.pkg;
  }
}

}  // namespace
}  // namespace zuvak::install
