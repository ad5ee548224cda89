// Packing, upload, clean-up and new-node set-up against scripted executors: the exact commands,
// the modes of the copies, the chains of the CM set-up, and what the rollback stops first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/file.h"
#include "core/signals.h"
#include "core/util.h"
#include "remote/platform/embedded.h"
#include "remote/task/chain.h"
#include "scale/scale_out_file.h"
#include "scale/scale_out_option.h"
#include "support/error_text.h"
#include "support/recording_logger.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::scaleout {
namespace {

namespace fs = std::filesystem;
using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;
using Lines = std::vector<std::string>;

// Downloads leave a file, as the real transfer does.
class FetchingExecutor : public FakeExecutor {
 public:
  using FakeExecutor::FakeExecutor;

 protected:
  void DoDownload(const base::Context& ctx, const std::string& remote, const std::string& local,
                  const executor::TransferOpts& opts) override {
    FakeExecutor::DoDownload(ctx, remote, local, opts);
    std::ofstream(local) << "from " << remote;
  }
};

// Commands wait a moment first, so that a failure elsewhere that cancels their context is seen.
class LateExecutor : public FakeExecutor {
 public:
  using FakeExecutor::FakeExecutor;

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    ctx.WaitFor(std::chrono::seconds(1));
    return FakeExecutor::DoExecCommand(ctx, cmd, opts);
  }
};

// Commands on the limits file run for real, on a local copy.
class LocalLimitsExecutor : public FakeExecutor {
 public:
  LocalLimitsExecutor(std::string host, std::string user, std::string dir)
      : FakeExecutor(std::move(host), std::move(user)), dir_(std::move(dir)) {}

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    auto out = FakeExecutor::DoExecCommand(ctx, cmd, opts);
    if (!base::Contains(cmd, "/etc/security/limits.conf")) return out;
    const std::string local =
        base::ReplaceAll(base::ReplaceAll(cmd, "/etc/security/limits.conf", dir_ + "/limits.conf"),
                         "'/etc/security'", dir_);
    FILE* p = ::popen(("bash -c " + util::ShellQuote(local)).c_str(), "r");
    std::string text;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    if (::pclose(p) != 0) throw base::Error("local limits command failed: " + local);
    return {std::string(base::TrimSpace(text)), ""};
  }

 private:
  std::string dir_;
};

// SIGINT arrives, from the signal task, while the first command containing `fragment` runs; the
// command then waits for its context to end, as a remote command does.
class InterruptedExecutor : public FakeExecutor {
 public:
  InterruptedExecutor(std::string host, std::string user, std::string fragment)
      : FakeExecutor(std::move(host), std::move(user)), fragment_(std::move(fragment)) {}
  ~InterruptedExecutor() override {
    if (signaller_.joinable()) signaller_.join();
  }

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    if (base::Contains(cmd, fragment_) && !signaller_.joinable()) {
      signaller_ = std::thread([] { signal::handleExitSignal(SIGINT); });
      ctx.WaitFor(std::chrono::seconds(30));
      ctx.ThrowIfDone();
    }
    return FakeExecutor::DoExecCommand(ctx, cmd, opts);
  }

 private:
  std::string fragment_;
  std::thread signaller_;
};

std::string Topology(bool with_cm) {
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
)",
      with_cm ? "  enable_cm: true\n  cm_option:\n    dir: /opt/sc/cm\n    cm_server_port: 15300\n"
                "cm_servers:\n  - host: 10.0.0.1\n"
              : "");
}

TEST(ScaleOutCommands, Goldens) {
  EXPECT_EQ(PackCommand("app.tar.gz", "/opt/app"),
            "cd '/opt/app' && tar -czhf 'app.tar.gz' -C '/opt/app' --exclude logs --exclude log *");
  EXPECT_EQ(PackCommand("cm.tar.gz", "/opt/cm"),
            "cd '/opt/cm' && tar -czhf 'cm.tar.gz' -C '/opt/cm' --exclude logs --exclude log "
            "cm_agent  cm_server");
}

// The address command run by a real shell on a copy of a configuration.
TEST(ScaleOutCommands, ReplacesOnlyWholeAddresses) {
  const fs::path dir = file::TempDir();
  const std::string conf = (dir / "postgresql.conf").string();
  std::ofstream(conf) << "listen_addresses = '10.0.0.1'\n"
                         "replconninfo1 = 'localhost=10.0.0.1 localport=27001 "
                         "remotehost=10.0.0.12 remoteport=27001'\n"
                         "a = '10.0.0.1,10.0.0.1,10.0.0.1'\n"
                         "b = '110.0.0.1 10.0.0.1.5 10x0x0x1 10.0.0.1:27000'\n";
  ASSERT_EQ(std::system(ReplaceAddressCmd("10.0.0.1", "10.0.0.7", conf).c_str()), 0);
  EXPECT_EQ(file::ReadContent(conf),
            "listen_addresses = '10.0.0.7'\n"
            "replconninfo1 = 'localhost=10.0.0.7 localport=27001 "
            "remotehost=10.0.0.12 remoteport=27001'\n"
            "a = '10.0.0.7,10.0.0.7,10.0.0.7'\n"
            "b = '110.0.0.1 10.0.0.1.5 10x0x0x1 10.0.0.7:27000'\n");
  fs::remove_all(dir);
}

// The advice's kill command run for real against programs with the cluster manager's names:
// those of the node's installation go, whether the program runs itself or through an
// interpreter; another installation's stay, one whose name differs only where a pattern
// character would match, too.
TEST(ScaleOutCommands, KillsOnlyTheNodesOwnCMProcesses) {
  const std::string dir = file::TempDir();
  const std::string app = dir + "/a.pp";
  struct Proc {
    std::string program;  // a copy of sleep, or a script run by perl
    bool script;
    bool ours;
    int pid = 0;
  };
  std::vector<Proc> procs = {
      {app + "/bin/om_monitor", false, true},       {app + "/bin/cm_agent", true, true},
      {dir + "/axpp/bin/om_monitor", false, false}, {dir + "/a.pp2/bin/cm_server", false, false},
      {app + "/bin/cm_ctl", false, false},
  };
  const auto alive = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    return !text.empty() && text.substr(text.rfind(')') + 2, 1) != "Z";
  };
  for (auto& p : procs) {
    fs::create_directories(fs::path(p.program).parent_path());
    if (p.script) {
      std::ofstream(p.program) << "sleep 60;\n";
    } else {
      fs::copy_file("/bin/sleep", p.program);
    }
    const std::string run = p.script ? "exec perl " + util::ShellQuote(p.program)
                                     : "exec " + util::ShellQuote(p.program) + " 60";
    // Started from a shell that ends at once, so that init reaps what is killed.
    FILE* out = ::popen(
        ("bash -c " + util::ShellQuote("(" + run + ") </dev/null >/dev/null 2>&1 & echo $!"))
            .c_str(),
        "r");
    ASSERT_TRUE(out);
    ASSERT_EQ(std::fscanf(out, "%d", &p.pid), 1);
    ::pclose(out);
  }
  // Each is found by its own command line once its exec is done.
  const auto started = [](const Proc& p) {
    std::ifstream f("/proc/" + std::to_string(p.pid) + "/cmdline");
    const std::string c((std::istreambuf_iterator<char>(f)), {});
    return !c.empty() && !c.starts_with("bash");
  };
  for (int i = 0; i < 100 && !std::all_of(procs.begin(), procs.end(), started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(std::system(("bash -c " + util::ShellQuote(KillNodeCMProcsCmd(app))).c_str()), 0);
  for (const auto& p : procs) {
    for (int i = 0; i < 100 && p.ours && alive(p.pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(alive(p.pid), !p.ours) << p.program;
    ::kill(p.pid, SIGKILL);
  }
  fs::remove_all(dir);
}

class ScaleOutNodeTest : public clusterinfo::testing::ClusterTest {
 protected:
  static int Count(const std::string& text, const std::string& fragment) {
    int n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + 1)) {
      ++n;
    }
    return n;
  }
  void SetUp() override {
    ClusterTest::SetUp();
    platform::LoadEmbededFiles("");
  }
  // Two new nodes, the second failing in its initdb after the first was set up.
  void FailSecondNode(bool skip_rollback) {
    Build(false, "db_servers:\n  - host: 10.0.0.7\n  - host: 10.0.0.8\n");
    opt_->SkipDeliverDavido = true;
    opt_->SkipRollback = skip_rollback;
    users_[1]->On("gs_initdb' --nodename",
                  {"", "initdb: disk full", std::make_exception_ptr(base::ExitError(1))});
    scaler_.InitTempDirs(ctx_);
    scaler_.PackExistNode(ctx_);
    ASSERT_FALSE(scaler_.err) << base::ErrorText(scaler_.err);
    scaler_.SetUpNodes(ctx_, [] {});
    EXPECT_TRUE(base::ErrorText(scaler_.err).starts_with("node omm@10.0.0.8: "))
        << base::ErrorText(scaler_.err);
  }
  // With --skip-rollback, the last new node of `file` finds its tool directory in use.
  void FailOnToolDirInUse(const std::string& file) {
    Build(false, file);
    opt_->SkipDeliverDavido = true;
    opt_->SkipRollback = true;
    users_.back()->On("ls -A '/opt/sc/tool'", Out("dirty"));
    scaler_.InitTempDirs(ctx_);
    scaler_.PackExistNode(ctx_);
    ASSERT_FALSE(scaler_.err) << base::ErrorText(scaler_.err);
    scaler_.SetUpNodes(ctx_, [] {});
    ASSERT_TRUE(scaler_.err);
  }
  // The cluster with its primary on a scripted executor, and one scaler per new entry whose
  // identities are scripted too (a root login, and the database user's).
  void Build(bool with_cm, const std::string& file) {
    cfg_ = config::testing::Load(Topology(with_cm));
    cinfo_ = std::shared_ptr<clusterinfo::ClusterInfo>(OfflineModel(&cfg_));
    primary_ = std::make_shared<FetchingExecutor>("10.0.0.1", "omm");
    clusterinfo::testing::BindExecutors(*cinfo_, [this](auto&) { return primary_; });
    out_ = std::make_shared<OutConfig>();
    out_->Load(config::testing::WriteTemp("node.yml", file));
    out_->Tidy(cfg_);
    opt_ = std::make_shared<Option>();
    scaler_.CurCinfo = cinfo_;
    scaler_.Opt = opt_;
    scaler_.lg = lg_;
    for (const auto& ln : out_->GroupToLogicNodes(ctx_, cinfo_->Global)) {
      auto root = std::make_shared<FakeExecutor>(ln->Host, "root");
      auto user = std::make_shared<FakeExecutor>(ln->Host, ln->User);
      root->On("getent", Out(base::Sprintf("%s:x:1:1::/home/%s:/bin/bash", ln->User, ln->User)));
      user->On("getent", Out(base::Sprintf("%s:x:1:1::/home/%s:/bin/bash", ln->User, ln->User)))
          .On("check_rpath", Out("0"))
          .On("MemTotal", Out("16777216"));
      ln->ExecMixin = clusterinfo::testing::FakeMixin(user, root, "sc");
      ln->BindExecToInstance();
      roots_.push_back(root);
      users_.push_back(user);
      scaler_.WaitLogicNodes.push_back(ln);
      auto lns = NewLogicNodeScaler("dn_6001", ln, opt_, cinfo_, false);
      lns->lg = lg_;
      scaler_.WaitLNScalers.push_back(lns);
    }
  }
  static Lines Plan(const LogicNodeScaler& lns) {
    Lines out;
    for (const auto& c : lns.TaskChains()) {
      for (size_t i = 0; i < c->Len(); ++i) out.push_back(c->Name + ": " + c->At(i).String());
    }
    return out;
  }

  config::Config cfg_;
  std::shared_ptr<clusterinfo::ClusterInfo> cinfo_;
  std::shared_ptr<FetchingExecutor> primary_;
  std::shared_ptr<OutConfig> out_;
  std::shared_ptr<Option> opt_;
  OutScaler scaler_;
  std::vector<std::shared_ptr<FakeExecutor>> roots_, users_;
  std::shared_ptr<zuvak::testing::RecordingLogger> lg_ =
      std::make_shared<zuvak::testing::RecordingLogger>();
};

TEST_F(ScaleOutNodeTest, PacksOnThePrimaryAndUploadsOwnerOnly) {
  Build(true, "db_servers:\n  - host: 10.0.0.7\n");
  scaler_.InitTempDirs(ctx_);
  scaler_.PackExistNode(ctx_);
  ASSERT_FALSE(scaler_.err) << base::ErrorText(scaler_.err);
  EXPECT_EQ(primary_->Commands(),
            (Lines{PackCommand("app.tar.gz", "/opt/sc/app"), "rm -f '/opt/sc/app/app.tar.gz'",
                   PackCommand("tool.tar.gz", "/opt/sc/tool"), "rm -f '/opt/sc/tool/tool.tar.gz'",
                   PackCommand("cm.tar.gz", "/opt/sc/cm"), "rm -f '/opt/sc/cm/cm.tar.gz'"}));
  const auto local = *scaler_.LocalPkg();
  for (const auto& f : {local.AppPkg, local.ToolPkg, local.CMPkg, local.PgConf}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(primary_->Downloads().back().From, "/opt/sc/data/postgresql.conf");

  auto& lns = *scaler_.WaitLNScalers[0];
  scaler_.UploadPkgToNode(ctx_, lns);
  const auto ups = users_[0]->Uploads();
  ASSERT_EQ(ups.size(), 4u);
  for (const auto& u : ups) {
    EXPECT_EQ(u.Opt.Mode, "600") << u.To;
    EXPECT_TRUE(u.To.starts_with("/tmp/tmp.fake/")) << u.To;
  }
  EXPECT_EQ(scaler_.NodePkgOf("omm@10.0.0.7")->PgConf, "/tmp/tmp.fake/postgresql.conf");

  scaler_.ClearTempDir();
  EXPECT_FALSE(fs::exists(scaler_.LocalTmpDir()));
  EXPECT_EQ(users_[0]->Commands().back(), "rm -rf '/tmp/tmp.fake'");
}

TEST_F(ScaleOutNodeTest, MissingCMDirectoryFailsThePacking) {
  Build(true, "db_servers:\n  - host: 10.0.0.7\n");
  primary_->On("cd '/opt/sc/cm'", {"", "cd: /opt/sc/cm: No such file or directory",
                                   std::make_exception_ptr(base::ExitError(1))});
  primary_->On("cd '/opt/sc/app'", {"", "tar: app.log: File shrank by 3 bytes; padding with zeros",
                                    std::make_exception_ptr(base::ExitError(1))});
  scaler_.InitTempDirs(ctx_);
  scaler_.PackExistNode(ctx_);
  ASSERT_TRUE(scaler_.err);
  EXPECT_TRUE(base::ErrorText(scaler_.err).starts_with("download cm dir: "))
      << base::ErrorText(scaler_.err);
  EXPECT_EQ(lg_->Count("padding with zeros", logger::Level::kWarning), 1);
  EXPECT_FALSE(scaler_.LocalPkg());
  // The failed tar may have left part of an archive: it goes all the same.
  EXPECT_EQ(primary_->Commands().back(), "rm -f '/opt/sc/cm/cm.tar.gz'");
  scaler_.ClearTempDir();
}

// One failing removal leaves the others running to their end; the failures are the warning.
TEST_F(ScaleOutNodeTest, ClearTempDirRunsEveryRemoval) {
  Build(false, "db_servers:\n  - host: 10.0.0.7\n  - host: 10.0.0.8\n");
  users_[1] = std::make_shared<LateExecutor>("10.0.0.8", "omm");
  scaler_.WaitLogicNodes[1]->ExecMixin->DBUserExec = users_[1];
  scaler_.InitTempDirs(ctx_);
  ASSERT_FALSE(scaler_.err);
  users_[0]->On("rm -rf", {"", "rm: cannot remove", std::make_exception_ptr(base::ExitError(1))});
  scaler_.ClearTempDir();
  EXPECT_EQ(users_[1]->Commands(), Lines{"rm -rf '/tmp/tmp.fake'"});
  EXPECT_EQ(lg_->Count("clear temp files: ", logger::Level::kWarning), 1);
  EXPECT_EQ(lg_->Count("clear success"), 1);
  const auto before = users_[1]->Commands().size();
  scaler_.ClearTempDir();  // once only
  EXPECT_EQ(users_[1]->Commands().size(), before);
}

TEST_F(ScaleOutNodeTest, SetupCMChains) {
  Build(true, "db_servers:\n  - host: 10.0.0.7\n");
  auto& lns = *scaler_.WaitLNScalers[0];
  lns.tarPkg = NewTarPkg("/tmp/tmp.fake", cinfo_->GetPrimary());
  lns.SetupCM(ctx_);
  EXPECT_EQ(Plan(lns), (Lines{"setup cm with sudo executor: add user omm to cron.allow",
                              "scale_out_cm: make user omm's dir(s): "
                              "/opt/sc/cm,/opt/sc/log/cm/om_monitor",
                              "scale_out_cm: extract cm.tar.gz to dir /opt/sc/cm",
                              "scale_out_cm: update cm config file: "
                              "/opt/sc/cm/cm_agent/cm_agent.conf",
                              "scale_out_cm: start om_monitor",
                              "scale_out_cm: set omm cron task: om_monitor"}));
  // The CM archive is the uploaded one; the agent's socket directory is the database's.
  EXPECT_TRUE(base::Contains(base::Join(users_[0]->Commands(), "\n"), "/tmp/tmp.fake/cm.tar.gz"));
  const auto cmds = base::Join(users_[0]->Commands(), "\n");
  EXPECT_TRUE(base::Contains(cmds, "unix_socket_directory")) << cmds;
}

// The instance started by Launch is stopped before the chains take its directories away; a stop
// that fails leaves a warning and the rest is undone all the same.
TEST_F(ScaleOutNodeTest, RollbackStopsTheLaunchedInstanceFirst) {
  for (const bool stop_fails : {false, true}) {
    SCOPED_TRACE(stop_fails ? "stop fails" : "stop works");
    roots_.clear();
    users_.clear();
    scaler_.WaitLogicNodes.clear();
    scaler_.WaitLNScalers.clear();
    lg_ = std::make_shared<zuvak::testing::RecordingLogger>();
    Build(false, "db_servers:\n  - host: 10.0.0.7\n");
    auto& lns = *scaler_.WaitLNScalers[0];
    lns.tarPkg = NewTarPkg("/tmp/tmp.fake", cinfo_->GetPrimary());
    lns.SetupDB(ctx_);
    lns.Launch(ctx_);
    auto& user = *users_[0];
    const auto started = user.Commands().size();
    EXPECT_TRUE(base::Contains(user.Commands().back(), "start -M standby  -t 600"))
        << user.Commands().back();
    if (stop_fails) {
      user.On("stop -m immediate", {"", "gs_ctl: server does not shut down",
                                    std::make_exception_ptr(base::ExitError(1))});
    }
    lns.Rollback();
    const auto cmds = user.Commands();
    ASSERT_GT(cmds.size(), started + 1);
    EXPECT_TRUE(base::Contains(cmds[started], "stop -m immediate")) << cmds[started];
    EXPECT_TRUE(base::Contains(base::Join(cmds, "\n"), "rm -rf '/opt/sc/app'"))
        << base::Join(cmds, "\n");
    EXPECT_EQ(lg_->Count("rollback failed: ", logger::Level::kWarning), stop_fails ? 1 : 0);
    EXPECT_EQ(lg_->Count("rollback success"), stop_fails ? 0 : 1);
    lns.Rollback();
    EXPECT_EQ(lg_->Count("start rollback"), 1);
  }
}

// A second node that fails takes the first back with it: no node of the run is left running
// outside the cluster, and nothing is counted as added.
TEST_F(ScaleOutNodeTest, FailingSecondNodeRollsBackTheFirst) {
  FailSecondNode(false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(scaler_.SuccessLogicNodes.empty());
  const auto first = base::Join(users_[0]->Commands(), "\n");
  EXPECT_TRUE(base::Contains(first, "start -M standby")) << first;
  EXPECT_TRUE(base::Contains(first, "stop -m immediate")) << first;
  EXPECT_EQ(lg_->Count("start rollback"), 2);
  EXPECT_EQ(lg_->Count("rollback success"), 2);
  scaler_.ClearTempDir();
}

// With --skip-rollback a failing second node leaves both nodes as they are: the run names them,
// says that the topology does not hold them and where the second one failed, and gives the
// commands that remove what their steps made. Here no directory was made: the archives and the
// initialisation filled directories that were there and empty, and only what they put there goes.
TEST_F(ScaleOutNodeTest, SkipRollbackNamesTheNodesLeftAndHowToRemoveThem) {
  FailSecondNode(true);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(base::Contains(base::Join(users_[0]->Commands(), "\n"), "stop -m immediate"));
  const std::string log = base::Join(lg_->Lines(), "\n");
  const std::string profile =
      "rm -f '/home/omm/.zuvak_vyxdb_env' && if test -f '/home/omm/.bashrc'; then sed -i "
      "'/.*# zuvak added/d' '/home/omm/.bashrc'; fi && if test -f '/home/omm/.profile'; then sed "
      "-i '/.*# zuvak added/d' '/home/omm/.profile'; fi";
  EXPECT_TRUE(base::Contains(
      log,
      "these new nodes stay on their hosts, but they are not in the topology of cluster \"sc\", "
      "so no command of zuvak removes them:\n"
      "  omm@10.0.0.7 (set up)\n"
      "  omm@10.0.0.8 (its set-up failed part-way)\n"
      "    failed at \"the database is initializing, please wait a few minutes\": initdb: disk "
      "full; exit status 1; what it found is left as it was\n"
      "remove them by hand:\n"
      "  on 10.0.0.7 as omm: . ~/.zuvak_vyxdb_env; '/opt/sc/app/bin/gs_ctl' stop -w -D "
      "'/opt/sc/data' -m 'fast'; " +
          profile +
          "\n"
          "  on 10.0.0.7 as root: find '/opt/sc/tool' '/opt/sc/app' '/opt/sc/data' -mindepth 1 "
          "-delete\n"
          "  on 10.0.0.8 as omm: " +
          profile +
          "\n"
          "  on 10.0.0.8 as root: find '/opt/sc/tool' '/opt/sc/app' -mindepth 1 -delete\n"))
      << log;
  scaler_.ClearTempDir();
}

// With the cluster manager: the first node is set up, the second finds its tool directory in use.
// The advice holds only what the steps recorded: the topmost levels made, the existing empty
// directories that were filled outside them, the exact cron line, the processes of the node's own
// installation, the user and group made with the limit lines added for it; never the tool
// directory that was found, nor a tmp_dir that was there.
TEST_F(ScaleOutNodeTest, SkipRollbackRemovesOnlyWhatTheRunMade) {
  Build(true,
        "db_servers:\n  - host: 10.0.0.7\n    tmp_dir: /var/tmp\n  - host: 10.0.0.8\n"
        "    tmp_dir: /var/tmp\n");
  opt_->SkipDeliverDavido = true;
  opt_->SkipRollback = true;
  // Made on the first host: the tool directory, the log directory with levels below it, the CM
  // directory and a level on the way to the monitor's log, which lies in the log directory.
  users_[0]
      ->On("test -d '/opt/sc/tool'", Out("created 0 2"))
      .On("test -d '/opt/sc/log/gs_profile'",
          Out("created 0 2\ncreated 1 3\ncreated 2 3\ncreated 3 3\ncreated 4 4"))
      .On("test -d '/opt/sc/cm'", Out("created 0 2\ncreated 1 3"));
  // The second host gets its user, its group and two of the limit lines; its tool directory is
  // not empty.
  scaler_.WaitLNScalers[1]->createUserFlag = true;
  roots_[1]
      ->On("useradd", Out("group created\nuser created"))
      .On("limits.conf", Out("added omm\tsoft\tas\tunlimited  # zuvak added\n"
                             "added omm\thard\tas\tunlimited  # zuvak added"));
  users_[1]->On("ls -A '/opt/sc/tool'", Out("dirty"));
  scaler_.InitTempDirs(ctx_);
  scaler_.PackExistNode(ctx_);
  ASSERT_FALSE(scaler_.err) << base::ErrorText(scaler_.err);
  scaler_.SetUpNodes(ctx_, [] {});
  ASSERT_TRUE(scaler_.err);
  const std::string log = base::Join(lg_->Lines(), "\n");
  EXPECT_TRUE(base::Contains(
      log,
      "so no command of zuvak removes them:\n"
      "  omm@10.0.0.7 (set up)\n"
      "  omm@10.0.0.8 (its set-up failed part-way)\n"
      "    failed at \"extract tool.tar.gz to dir /opt/sc/tool\": /opt/sc/tool was not empty: left "
      "as it was\n"
      "remove them by hand:\n"
      "  on 10.0.0.7 as omm: crontab -l | grep -vxF -- '*/1 * * * * . ~/.bashrc;. "
      "~/.zuvak_vyxdb_env;nohup /opt/sc/app/bin/om_monitor -L /opt/sc/log/cm/om_monitor "
      ">/dev/null 2>&1 &' | crontab -; pkill -u \"$(id -u)\" -f '(^| "
      ")/opt/sc/app/bin/(om_monitor|cm_agent|cm_server)( |$)'; . ~/.zuvak_vyxdb_env; "
      "'/opt/sc/app/bin/gs_ctl' stop -w -D '/opt/sc/data' -m 'fast'; rm -f "
      "'/home/omm/.zuvak_vyxdb_env' && if test -f '/home/omm/.bashrc'; then sed -i '/.*# zuvak "
      "added/d' '/home/omm/.bashrc'; fi && if test -f '/home/omm/.profile'; then sed -i '/.*# "
      "zuvak added/d' '/home/omm/.profile'; fi\n"
      "  on 10.0.0.7 as root: rm -rf '/opt/sc/tool' '/opt/sc/log' '/opt/sc/cm'; find "
      "'/opt/sc/app' '/opt/sc/data' -mindepth 1 -delete; sed -i '/^omm$/d' '/etc/cron.allow'\n"
      "  on 10.0.0.8 as root: userdel -r 'omm'; getent group 'omm' >/dev/null && groupdel 'omm'; "
      "sed -i -e '/^omm\\tsoft\\tas\\tunlimited  # zuvak added$/d' -e "
      "'/^omm\\thard\\tas\\tunlimited  # zuvak added$/d' '/etc/security/limits.conf'\n"))
      << log;
  EXPECT_FALSE(base::Contains(log, "on 10.0.0.8 as omm")) << log;
  scaler_.ClearTempDir();
}

// A node whose steps made nothing (its tool directory was in use) is not listed; with no node
// listed there is no advice at all.
TEST_F(ScaleOutNodeTest, SkipRollbackLeavesOutANodeThatMadeNothing) {
  FailOnToolDirInUse("db_servers:\n  - host: 10.0.0.7\n  - host: 10.0.0.8\n");
  if (HasFatalFailure()) return;
  const std::string log = base::Join(lg_->Lines(), "\n");
  EXPECT_TRUE(base::Contains(log, "  omm@10.0.0.7 (set up)\nremove them by hand:\n")) << log;
  EXPECT_FALSE(base::Contains(log, "10.0.0.8 (")) << log;
  EXPECT_FALSE(base::Contains(log, "on 10.0.0.8")) << log;
  scaler_.ClearTempDir();
}

TEST_F(ScaleOutNodeTest, SkipRollbackSaysNothingWhenNoNodeMadeAnything) {
  FailOnToolDirInUse("db_servers:\n  - host: 10.0.0.8\n");
  if (HasFatalFailure()) return;
  const std::string log = base::Join(lg_->Lines(), "\n");
  EXPECT_FALSE(base::Contains(log, "stay on their hosts")) << log;
  scaler_.ClearTempDir();
}

// The undo of a created user takes out only the limit lines its set-up added; a marked line of
// that user that was there before stays.
TEST_F(ScaleOutNodeTest, UserUndoKeepsLimitLinesThatWereThere) {
  Build(false, "db_servers:\n  - host: 10.0.0.7\n");
  const std::string dir = file::TempDir();
  const std::string before =
      "omm\tsoft\tnofile\t1000000  # zuvak added\nomm2\thard\tnproc\tunlimited  # zuvak added\n"
      "* soft core 0\n";
  std::ofstream(dir + "/limits.conf") << before;
  auto root = std::make_shared<LocalLimitsExecutor>("10.0.0.7", "root", dir);
  root->On("getent", Out("omm:x:1:1::/home/omm:/bin/bash"));
  scaler_.WaitLogicNodes[0]->ExecMixin->SudoExec = root;
  auto& lns = *scaler_.WaitLNScalers[0];
  lns.createUserFlag = true;
  lns.tarPkg = NewTarPkg("/tmp/tmp.fake", cinfo_->GetPrimary());
  lns.SetupDB(ctx_);
  const std::string set = file::ReadContent(dir + "/limits.conf");
  EXPECT_EQ(Count(set, "omm\tsoft\tnofile"), 1) << set;
  EXPECT_EQ(Count(set, "omm\t"), 8) << set;
  lns.Rollback();
  EXPECT_EQ(file::ReadContent(dir + "/limits.conf"), before);
  fs::remove_all(dir);
}

// A signal during the second node's set-up takes both nodes back, each once, although the signal
// task and the loop both ask for it.
TEST_F(ScaleOutNodeTest, SignalDuringSecondNodeRollsBackBoth) {
  Build(false, "db_servers:\n  - host: 10.0.0.7\n  - host: 10.0.0.8\n");
  opt_->SkipDeliverDavido = true;
  auto second = std::make_shared<InterruptedExecutor>("10.0.0.8", "omm", "gs_initdb");
  second->On("getent", Out("omm:x:1:1::/home/omm:/bin/bash"))
      .On("check_rpath", Out("0"))
      .On("MemTotal", Out("16777216"));
  scaler_.WaitLogicNodes[1]->ExecMixin->DBUserExec = second;
  scaler_.InitTempDirs(ctx_);
  scaler_.PackExistNode(ctx_);
  ASSERT_FALSE(scaler_.err) << base::ErrorText(scaler_.err);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  scaler_.SetUpNodes(ctx, cancel);
  EXPECT_TRUE(base::ErrorText(scaler_.err).starts_with("node omm@10.0.0.8: "))
      << base::ErrorText(scaler_.err);
  EXPECT_TRUE(scaler_.SuccessLogicNodes.empty());
  EXPECT_TRUE(base::Contains(base::Join(users_[0]->Commands(), "\n"), "stop -m immediate"));
  EXPECT_EQ(lg_->Count("start rollback"), 2);
  EXPECT_EQ(lg_->Count("rollback success"), 2);
  signal::ResetForTest();
  scaler_.ClearTempDir();
}

TEST_F(ScaleOutNodeTest, SkipRollbackLeavesTheNode) {
  Build(false, "db_servers:\n  - host: 10.0.0.7\n");
  opt_->SkipRollback = true;
  auto& lns = *scaler_.WaitLNScalers[0];
  lns.tarPkg = NewTarPkg("/tmp/tmp.fake", cinfo_->GetPrimary());
  lns.SetupDB(ctx_);
  const auto n = users_[0]->Commands().size();
  lns.Rollback();
  EXPECT_EQ(users_[0]->Commands().size(), n);
  EXPECT_EQ(lg_->Count("skip rollback"), 1);
}

// Of two new users on one host only the missing one is recorded; with --skip-create-user it is
// error 50302 naming the node.
TEST_F(ScaleOutNodeTest, CheckUserRecordsOnlyMissingUsers) {
  Build(false,
        "db_servers:\n  - host: 10.0.0.7\n  - host: 10.0.0.7\n    user: u2\n    db_port: "
        "28000\n");
  for (const auto& e : roots_) e->On("id -u 'u2'", Out("no"));
  for (const auto& e : users_) e->On("id -u 'u2'", Out("no"));
  scaler_.CheckUser(ctx_);
  EXPECT_EQ(scaler_.UserMissing(), std::set<std::string>{"u2@10.0.0.7"});
  opt_->SkipCreateUser = true;
  EXPECT_EQ(ErrorOf([&] { scaler_.CheckUser(ctx_); }), "[ZUVAK-50302] user u2@10.0.0.7 not exist");
}

TEST_F(ScaleOutNodeTest, NodeWithoutDatabaseInstance) {
  Build(false, "db_servers:\n  - host: 10.0.0.7\n");
  auto ln = scaler_.WaitLogicNodes[0];
  ln->DBInst = nullptr;
  EXPECT_EQ(ErrorOf([&] { NewLogicNodeScaler("dn", ln, opt_, cinfo_, false); }), "nil db instance");
}

}  // namespace
}  // namespace zuvak::scaleout
