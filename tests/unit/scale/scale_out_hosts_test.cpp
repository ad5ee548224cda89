// Scale-out preparation on the test hosts, against one cluster that `zuvak install` puts on host1:
// prechecks of new nodes on host2 and host3 (behind the jump host), the primary packed once and
// carried to the new hosts, one new standby set up on host2, and the rollbacks that must leave
// host2 as it was. Everything here is real (SSH, sudo, users, cron, the stand-in instance).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "core/consts.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/util.h"
#include "remote/executor/connection_cache.h"
#include "remote/executor/ssh.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "scale/scale_out_file.h"
#include "scale/scale_out_option.h"
#include "sshd.h"
#include "support/error_text.h"
#include "support/program_status.h"
#include "support/recording_logger.h"
#include "support/test_paths.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::scaleout {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::CodeOf;
using zuvak::testing::ErrorOf;

// The test installs one cluster by running the program, then loads its metadata into this process
// as cfg_ and cinfo_, on which the engines are built. Engine turns scale-out entries into an
// OutScaler with one node scaler per new node. The first engine packs the primary's files, and
// later cases upload that same package for node scalers of their own engines, so its temporary
// directories must last until the end. Each case sets up host2, rolls it back or cleans it by
// hand, and compares a text snapshot with one taken earlier. A case must therefore leave host2 in
// its starting state, or the following ones fail too.
constexpr const char* kCluster = "zsout";
constexpr const char* kUser = "zsout";
constexpr int kPort = 27700;

class ScaleOutHostsTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    // hosts_ is set before the check for a third host because H reads through it. GoogleTest runs
    // TearDown after a skip as well, so TearDown tests hosts_ and work_ before using them.
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    if (H(3, "ADDR").empty()) GTEST_SKIP() << "needs three hosts";
    executor::ResetConnectionCacheForTest();
    platform::ResetDistroCacheForTest();
    setenv("ZUVAK_NO_CHECK_VERSION", "true", 1);
    work_ = file::TempDir();
  }
  void TearDown() override {
    if (hosts_ != nullptr) {
      // The test stops sshd on host2, and a failed assertion can leave it stopped, so it is
      // started again here. The fault files affect the whole host and would spoil a later run.
      OnHost(2, "systemctl start ssh; rm -f /etc/standin.fault; true");
      OnHost(1, "rm -f /etc/standin.fault");
      for (int i = 1; i <= 3; ++i) OnHost(i, CleanUser(kUser) + CleanUser("zsout2"));
    }
    executor::ResetConnectionCacheForTest();
    unsetenv("ZUVAK_NO_CHECK_VERSION");
    if (!work_.empty()) fs::remove_all(work_);
    ClusterTest::TearDown();
  }

  // Commands are joined by semicolons, so a missing user or file does not stop the rest, and the
  // trailing one lets two calls be concatenated. The crontab goes while the user still exists, and
  // processes are killed before userdel. The sed patterns are anchored: cleaning zsout leaves the
  // lines of zsout2 alone.
  static std::string CleanUser(const std::string& u) {
    return base::Sprintf(
        "crontab -r -u %[1]s 2>/dev/null; "
        "loginctl terminate-user %[1]s 2>/dev/null; pkill -9 -u %[1]s 2>/dev/null; "
        "userdel -r -f %[1]s >/dev/null 2>&1; groupdel %[1]s 2>/dev/null; rm -rf /data/%[1]s; "
        "sed -i '/^%[1]s$/d' /etc/cron.allow 2>/dev/null; "
        "sed -i '/^%[1]s[[:space:]].*# zuvak added$/d' /etc/security/limits.conf; ",
        u);
  }
  // Builds the setting's key from its parts: H(2, "ADDR") reads ZT_HOST2_ADDR. hosts_ must not be
  // null.
  std::string H(int i, const std::string& what) const {
    return (*hosts_)["ZT_HOST" + std::to_string(i) + "_" + what];
  }
  // The indent places the block at the right YAML level: two spaces under global, four under a
  // list entry. A proxy section is written only for a host whose JUMP setting is not empty.
  std::string Login(int i, const std::string& indent) const {
    std::string y = indent + "ssh_option:\n" + indent + "  user: root\n" + indent +
                    "  key_file: " + (*hosts_)["ZT_KEY"] + "\n" + indent + "  conn_timeout: 20s\n";
    if (!H(i, "JUMP").empty()) {
      y += indent + "  proxy:\n" + indent + "    host: " + H(i, "JUMP") + "\n" + indent +
           "    user: root\n" + indent + "    key_file: " + (*hosts_)["ZT_KEY"] + "\n";
    }
    return y;
  }
  static int OnHost(int i, const std::string& cmd) {
    return zuvak::testing::TestHosts::Harness("exec host" + std::to_string(i) + " " +
                                              util::ShellQuote(cmd));
  }
  // Only the trimmed output comes back, not the exit status, so callers let commands echo a word
  // such as "dirs" when their tests succeed.
  static std::string Out(int i, const std::string& cmd) {
    return std::string(base::TrimSpace(
        zuvak::testing::Shell(zuvak::testing::SourceDir() + "/tests/harness/hosts exec host" +
                              std::to_string(i) + " " + util::ShellQuote(cmd))));
  }
  // What a rollback must give back: users, groups, limits, cron, directories, processes.
  static std::string Snapshot(int i) {
    // The bracket in '[/]data/zsout' keeps pgrep from finding the shell that runs this very
    // command: the pattern matches /data/zsout, but not its own bracketed text. The process lists
    // include pids, so a process that was restarted in between also counts as a difference.
    return Out(i,
               "cut -d: -f1 /etc/passwd /etc/group; md5sum /etc/security/limits.conf; "
               "cat /etc/cron.allow 2>/dev/null; ls -A /var/spool/cron/crontabs 2>/dev/null; "
               "for u in $(cut -d: -f1 /etc/passwd); do crontab -l -u $u 2>/dev/null; done; "
               "ls -AR /data 2>/dev/null; pgrep -af '[/]data/zsout'; pgrep -u zsout -a; true");
  }

  // ASSERT macros need a void function and return only from this one, so the caller must check
  // installed_ before it uses cfg_ or cinfo_.
  void InstallCluster() {
    const std::string pkgs = work_ + "/pkgs";
    ASSERT_EQ(std::system(base::Sprintf("python3 %s/tests/harness/mkpkg -o %s vyxdb-5.0.6.tar.gz "
                                        ">/dev/null",
                                        zuvak::testing::SourceDir(), pkgs)
                              .c_str()),
              0);
    const std::string topo = work_ + "/topo.yml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program reads it. The fixed parts of the password guarantee an upper-case and a
    // lower-case letter, an underscore and a digit, whatever the random part holds.
    std::ofstream(topo) << base::Sprintf(
        "global:\n  cluster_name: %s\n  user: %s\n  group: %s\n  db_port: %d\n"
        "  db_password: %s\n  base_dir: /data/%s\n%sdb_servers:\n  - host: %s\n"
        "    role: primary\n",
        kCluster, kUser, kUser, kPort, encrypt::Encrypt("Zt_" + util::RandomString(8, 1) + "9"),
        kUser, Login(0, "  "), H(1, "ADDR"));
    const std::string cmd =
        base::Sprintf("%s install -f %s -y --skip-check-os -p %s/vyxdb-5.0.6.tar.gz >%s.out 2>&1",
                      zuvak::testing::ProgramPath(), topo, pkgs, topo);
    ASSERT_EQ(zuvak::testing::RunProgram(cmd), 0) << file::ReadContent(topo + ".out");
    installed_ = true;
    // The installation was done by the program, so the metadata is initialised afresh here before
    // the new cluster's configuration is looked up.
    metadata::ResetForTest();
    metadata::InitMetadata();
    platform::LoadEmbededFilesOnFirstUse("");
    cfg_ = std::make_unique<config::Config>(metadata::GetClusterConfig(kCluster));
    cinfo_ = clusterinfo::NewClusterInfo(ctx_, cfg_.get(), {clusterinfo::WithSaveConfig(false)});
  }

  // A fresh engine for the scale-out file's entries (new identities every time).
  std::unique_ptr<OutScaler> Engine(const std::string& file,
                                    std::shared_ptr<Option> opt = nullptr) {
    auto s = std::make_unique<OutScaler>();
    s->CurCinfo = cinfo_;
    s->CurrentCfg = cfg_.get();
    s->Opt = opt ? opt : std::make_shared<Option>();
    // This also changes an Option passed in by the caller, since the pointer is shared.
    s->Opt->SkipCheckOS = true;
    s->lg = log_;
    s->OutCfg = std::make_shared<OutConfig>();
    // Every call overwrites the same out.yml, which is why it is loaded straight away.
    const std::string path = work_ + "/out.yml";
    std::ofstream(path) << file;
    s->OutCfg->Load(path);
    s->OutCfg->Tidy(*cfg_);
    s->OutCfg->Validate(*cfg_);
    s->WaitLogicNodes = s->OutCfg->GroupToLogicNodes(ctx_, cinfo_->Global);
    // host2 first, then host3 or host1.
    std::sort(s->WaitLogicNodes.begin(), s->WaitLogicNodes.end(),
              [this](const auto& a, const auto& b) {
                // Comparing the two booleans with > puts true first: host2 against host3 gives 1 >
                // 0, and two entries for other hosts give 0 > 0, so neither precedes the other.
                // The tests rely on this when they take WaitLNScalers[0] as host2.
                return (a->Host == H(2, "ADDR")) > (b->Host == H(2, "ADDR"));
              });
    for (const auto& ln : s->WaitLogicNodes) {
      // node_name_ has to be filled from the cluster before the first call of Engine, otherwise
      // the node scalers get an empty name.
      auto lns = NewLogicNodeScaler(node_name_, ln, s->Opt, cinfo_, false);
      lns->lg = log_;
      s->WaitLNScalers.push_back(lns);
    }
    return s;
  }
  // The user name also serves as group and directory name: Entry(1, "zsout2", 27710) yields
  // base_dir /data/zsout2, apart from the cluster's own /data/zsout.
  std::string Entry(int i, const std::string& user = kUser, int port = kPort) const {
    return base::Sprintf(
        "  - host: %s\n    user: %s\n    group: %s\n    db_port: %d\n"
        "    base_dir: /data/%s\n%s",
        H(i, "ADDR"), user, user, port, user, Login(i, "    "));
  }
  // One new standby on host2 set up from `engine`'s upload; the error of the set-up or "".
  std::string SetUpHost2(OutScaler& engine, LogicNodeScaler& lns, bool launch) {
    // The node scaler may belong to another engine than the one that uploads. What links them is
    // the user@host label, under which the uploading engine keeps the remote package paths that
    // SetupDB then needs in tarPkg. The engine must have made its temporary directories and packed
    // the primary before this.
    return ErrorOf([&] {
      engine.UploadPkgToNode(ctx_, lns);
      lns.tarPkg = *engine.NodePkgOf(NodeLabel(*lns.Node));
      lns.createUserFlag = true;
      lns.SetupDB(ctx_);
      if (launch) lns.Launch(ctx_);
    });
  }
  bool HasCredentials(const std::string& host) {
    try {
      clusterinfo::LoadAuth(kCluster, host, kUser);
      return true;
    } catch (...) {
      // Only a definite "does not exist" counts as absent. Any other load error is reported as
      // present, so a check that the credentials are gone cannot pass because of an unrelated
      // failure.
      return !clusterinfo::IsAuthNotExist(std::current_exception());
    }
  }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
  std::string work_;
  std::string node_name_;
  bool installed_ = false;
  // Engines and cinfo_ are given a raw pointer to this object, so it must outlive them. It is
  // declared before cinfo_ and thus destroyed after it.
  std::unique_ptr<config::Config> cfg_;
  std::shared_ptr<clusterinfo::ClusterInfo> cinfo_;
  std::shared_ptr<zuvak::testing::RecordingLogger> log_ =
      std::make_shared<zuvak::testing::RecordingLogger>();
};

TEST_F(ScaleOutHostsTest, PrepareNewNodesOnAnInstalledCluster) {
  // An earlier run that was cut short may have left users or directories behind, which would upset
  // the installation and the missing-user checks.
  for (int i = 1; i <= 3; ++i) OnHost(i, CleanUser(kUser) + CleanUser("zsout2"));
  InstallCluster();
  ASSERT_TRUE(installed_);
  EXPECT_EQ(ErrorOf([&] { checkClusterStatus(ctx_, *cinfo_, *log_); }), "");
  OnHost(1, "printf 'exit.status=3\\nexit.query=3\\n' > /etc/standin.fault");
  const std::string down = ErrorOf([&] { checkClusterStatus(ctx_, *cinfo_, *log_); });
  // The fault is lifted before the result is compared, because the steps that follow need a
  // healthy primary.
  OnHost(1, "rm -f /etc/standin.fault");
  EXPECT_EQ(down, "cluster is not available");
  node_name_ = cinfo_->PGXCNodeName();
  ASSERT_FALSE(node_name_.empty());

  // Prechecks: two new hosts pass, the ping mesh across both segments included; both users are
  // missing and recorded for creation.
  auto engine = Engine("db_servers:\n" + Entry(2) + Entry(3));
  // Precheck leaves its failure in err instead of throwing, so err has to be looked at after the
  // call.
  engine->Precheck(ctx_);
  ASSERT_FALSE(engine->err) << base::ErrorText(engine->err);
  EXPECT_EQ(engine->UserMissing(),
            (std::set<std::string>{std::string(kUser) + "@" + H(2, "ADDR"),
                                   std::string(kUser) + "@" + H(3, "ADDR")}));
  {
    auto strict_opt = std::make_shared<Option>();
    strict_opt->SkipCreateUser = true;
    auto strict = Engine("db_servers:\n" + Entry(2), strict_opt);
    EXPECT_EQ(ErrorOf([&] { strict->CheckUser(ctx_); }),
              base::Sprintf("[ZUVAK-50302] user %s@%s not exist", kUser, H(2, "ADDR")));
  }
  {
    // A transient systemd unit keeps the listener alive after the exec returns. The loop polls up
    // to 100 times with 0.1 s pauses, about 10 s, so the precheck cannot run before the port is
    // really taken.
    ASSERT_EQ(OnHost(2, base::Sprintf("systemd-run --quiet --unit=zt-sout-listen python3 -m "
                                      "http.server %d && for i in $(seq 100); do ss -ltn | grep -q "
                                      "':%d ' && exit 0; sleep 0.1; done; exit 1",
                                      kPort, kPort)),
              0);
    auto busy = Engine("db_servers:\n" + Entry(2));
    busy->Precheck(ctx_);
    OnHost(2, "systemctl stop zt-sout-listen");
    EXPECT_EQ(CodeOf([&] { std::rethrow_exception(busy->err); }), 4013);
  }
  {
    // A second OS user on the primary's host is the same host, not a duplicate name.
    auto second = Engine("db_servers:\n" + Entry(1, "zsout2", kPort + 10));
    EXPECT_EQ(ErrorOf([&] { second->CheckHostname(ctx_); }), "");
  }

  // Packing: what must not travel is put into the primary's application directory first.
  OnHost(1,
         "cd /data/zsout/app && mkdir -p logs sub/log lib/logs && touch logs/a sub/log/b "
         "lib/logs/c .hidden && chown -R zsout: logs sub lib .hidden");
  OnHost(1, "echo '# zt-scale-out " + H(1, "ADDR") + " " + H(1, "ADDR") + "0 " + H(1, "ADDR") +
                ".5' >> /data/zsout/data/postgresql.conf");
  engine->InitTempDirs(ctx_);
  engine->PackExistNode(ctx_);
  ASSERT_FALSE(engine->err) << base::ErrorText(engine->err);
  const auto local = *engine->LocalPkg();
  const std::string listing = zuvak::testing::Shell("tar -tzf " + local.AppPkg);
  EXPECT_TRUE(base::Contains(listing, "bin/")) << listing;
  for (const auto& entry : base::Split(listing, "\n")) {
    // Whole path components are compared, so sub/log/b is caught at its middle part at whatever
    // depth, while a name that merely contains "log" is allowed.
    for (const auto& part : base::Split(entry, "/")) {
      EXPECT_TRUE(part != "logs" && part != "log") << entry;
    }
    EXPECT_FALSE(entry.starts_with(".")) << entry;
  }
  // The archives are built inside the directories they pack, so the primary must not keep them
  // afterwards.
  EXPECT_EQ(Out(1, "ls /data/zsout/app/app.tar.gz /data/zsout/tool/tool.tar.gz 2>/dev/null; true"),
            "");
  for (const auto& f : {local.AppPkg, local.ToolPkg, local.PgConf}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // Set-up of one new standby on host2, then its rollback after Launch.
  const std::string before = Snapshot(2);
  auto& lns = *engine->WaitLNScalers[0];
  ASSERT_EQ(lns.Node->Host, H(2, "ADDR"));
  ASSERT_EQ(SetUpHost2(*engine, lns, true), "") << base::Join(log_->Lines(), "\n");
  const auto remote = *engine->NodePkgOf(NodeLabel(*lns.Node));
  EXPECT_EQ(Out(2, "stat -c %a " + remote.AppPkg + " " + remote.PgConf), "600\n600");
  EXPECT_NE(OnHost(2, "su nosudo -s /bin/sh -c 'cat " + remote.AppPkg + " >/dev/null'"), 0);
  const std::string data = "/data/zsout/data";
  // The 8 is the number of marked limit lines for the new user, and "dirs" is printed only if all
  // three directories exist.
  EXPECT_EQ(
      Out(2,
          "id -un zsout; grep -c '^zsout[[:space:]].*# zuvak added$' /etc/security/limits.conf; "
          "test -d /data/zsout/tool/bin -a -d /data/zsout/app/bin -a -d " +
              data + " && echo dirs"),
      "zsout\n8\ndirs");
  EXPECT_TRUE(base::Contains(Out(2, "cat ~zsout/.zuvak_vyxdb_env"), "/data/zsout/app"));
  // The primary's address became host2's; the longer look-alikes stayed.
  EXPECT_EQ(Out(2, "grep '^# zt-scale-out' " + data + "/postgresql.conf"),
            "# zt-scale-out " + H(2, "ADDR") + " " + H(1, "ADDR") + "0 " + H(1, "ADDR") + ".5");
  // The stand-ins keep the product's own parameters beside postgresql.conf.
  const std::string side = Out(2, "cat " + data + "/standin.conf");
  for (int i = 1; i <= 8; ++i) {
    EXPECT_TRUE(base::Contains(side, base::Sprintf("replconninfo%d = ''", i))) << side;
  }
  EXPECT_TRUE(base::Contains(Out(2, "cat " + data + "/*.conf"), node_name_));
  EXPECT_TRUE(lns.Node->DBInst->IsRunning(ctx_));
  EXPECT_TRUE(HasCredentials(H(2, "ADDR")));
  lns.Rollback();
  EXPECT_EQ(log_->Count("rollback success"), 1);
  EXPECT_EQ(Snapshot(2), before);
  // Equal snapshots would also result if such a process had been running beforehand; this demands
  // that there is none.
  EXPECT_EQ(Out(2, "pgrep -u zsout; pgrep -af '[/]data/zsout'; true"), "");
  EXPECT_FALSE(HasCredentials(H(2, "ADDR")));

  // Rollback after a failed initialisation (host-wide fault, before a data directory exists).
  OnHost(2, "echo exit.initdb=1 > /etc/standin.fault");
  {
    auto e = Engine("db_servers:\n" + Entry(2));
    auto& n = *e->WaitLNScalers[0];
    e->InitTempDirs(ctx_);
    ASSERT_FALSE(e->err);
    // The package of the first engine, carried by this one.
    EXPECT_NE(ErrorOf([&] {
                engine->UploadPkgToNode(ctx_, n);
                n.tarPkg = *engine->NodePkgOf(NodeLabel(*n.Node));
                n.createUserFlag = true;
                n.SetupDB(ctx_);
              }),
              "");
    n.Rollback();
    e->ClearTempDir();
  }
  OnHost(2, "rm -f /etc/standin.fault");
  EXPECT_EQ(Snapshot(2), before);
  EXPECT_FALSE(HasCredentials(H(2, "ADDR")));

  // A tool directory that is not empty: error 50207, and back to that state.
  OnHost(2, "mkdir -p /data/zsout/tool && touch /data/zsout/tool/keep");
  {
    // The baseline is taken with the foreign file in place, so the rollback must keep tool/keep
    // while removing what the set-up added.
    const std::string with_tool = Snapshot(2);
    auto e = Engine("db_servers:\n" + Entry(2));
    auto& n = *e->WaitLNScalers[0];
    EXPECT_EQ(CodeOf([&] {
                engine->UploadPkgToNode(ctx_, n);
                n.tarPkg = *engine->NodePkgOf(NodeLabel(*n.Node));
                n.createUserFlag = true;
                n.SetupDB(ctx_);
              }),
              50207);
    n.Rollback();
    EXPECT_EQ(Snapshot(2), with_tool);
  }
  // Brings host2 back to the state held in before, which is compared again further down.
  OnHost(2, "rm -rf /data/zsout");

  // --skip-rollback leaves the node as the failure left it.
  OnHost(2, "echo exit.initdb=1 > /etc/standin.fault");
  {
    auto opt = std::make_shared<Option>();
    opt->SkipRollback = true;
    auto e = Engine("db_servers:\n" + Entry(2), opt);
    auto& n = *e->WaitLNScalers[0];
    EXPECT_NE(SetUpHost2(*engine, n, false), "");
    n.Rollback();
    // The logger is shared by all engines of this test and its counts add up, so a further skipped
    // rollback earlier in the test would change this number.
    EXPECT_EQ(log_->Count("skip rollback"), 1);
    EXPECT_EQ(Out(2, "id -un zsout; test -d /data/zsout/app/bin && echo app"), "zsout\napp");
  }
  OnHost(2, "rm -f /etc/standin.fault; " + CleanUser(kUser));
  // Cleaning the user on host2 does not touch the credentials stored for the cluster, so they are
  // deleted separately.
  clusterinfo::DeleteAuth(kCluster, H(2, "ADDR"), kUser);
  EXPECT_EQ(Snapshot(2), before);

  // host2's sshd goes while gs_initdb pauses: the rollback cannot reach it and says so.
  OnHost(2, "echo pause.initdb=600 > /etc/standin.fault");
  {
    auto e = Engine("db_servers:\n" + Entry(2));
    auto& n = *e->WaitLNScalers[0];
    // Set-up runs in its own thread so that this one can watch for gs_initdb. The future is
    // declared after e, and its destructor waits for the thread, so a failed assertion below does
    // not destroy the node while it is in use.
    auto setup = std::async(std::launch::async, [&] { return SetUpHost2(*engine, n, false); });
    bool paused = false;
    // Up to 600 rounds with 200 ms pauses, at least two minutes in all, before giving up.
    for (int i = 0; i < 600 && !paused; ++i) {
      paused = OnHost(2, "pgrep -f '[g]s_initdb' >/dev/null") == 0;
      if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(paused);
    // The socket unit is stopped along with the service, as it could otherwise start sshd again on
    // the next connection. Killing sshd and gs_initdb ends the set-up that is waiting on them.
    OnHost(2,
           "systemctl stop ssh.socket ssh.service 2>/dev/null; pkill -x sshd; "
           "pkill -f '[g]s_initdb'; true");
    // get() waits for the set-up thread to finish, so Rollback does not work on the same node at
    // the same time.
    EXPECT_NE(setup.get(), "");
    const int warned = log_->Count("rollback failed: ", logger::Level::kWarning);
    n.Rollback();
    EXPECT_EQ(log_->Count("rollback failed: ", logger::Level::kWarning), warned + 1);
    EXPECT_TRUE(HasCredentials(H(2, "ADDR")));
  }
  OnHost(2, "rm -f /etc/standin.fault; systemctl start ssh; " + CleanUser(kUser));
  clusterinfo::DeleteAuth(kCluster, H(2, "ADDR"), kUser);

  // The clean-up leaves no temporary directory on either side.
  const auto dir2 = *engine->TmpDirOf(std::string(kUser) + "@" + H(2, "ADDR"));
  const auto dir3 = *engine->TmpDirOf(std::string(kUser) + "@" + H(3, "ADDR"));
  engine->ClearTempDir();
  EXPECT_FALSE(fs::exists(engine->LocalTmpDir()));
  EXPECT_EQ(Out(2, "test -e " + dir2 + " && echo left; true"), "");
  EXPECT_EQ(Out(3, "test -e " + dir3 + " && echo left; true"), "");
  EXPECT_EQ(log_->Count("clear temp files: "), 0);
}

}  // namespace
}  // namespace zuvak::scaleout
