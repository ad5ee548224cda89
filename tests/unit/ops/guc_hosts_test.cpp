// Parameters, access rules and the autostart unit on the running stand-in cluster (primary on
// host3 behind the jump host, standby on host1, cascade standby on host2): values set on two
// instances and read back from pg_settings, one host's failing gs_guc leaving the other whole,
// names that try to run commands, a rule that lets a password client in, and a unit that systemd
// really starts and stops the instance with. Every test leaves the cluster as it found it.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/instance.h"
#include "core/logger.h"
#include "core/util.h"
#include "ops/autostart.h"
#include "ops/guc.h"
#include "ops/manager.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "support/standin_cluster.h"
#include "topology/metadata.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::cluster {
namespace {

using zuvak::testing::ErrorOf;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

class GucHosts : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    clusterinfo::ResetAuthForTest();
    log_ = (root_ / "test.log").string();
    logger::HookFileLogger(log_, "info", "text");
  }
  void TearDown() override {
    logger::ResetForTest();
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  config::Config* Cfg(const std::string& name) {
    cfgs_.push_back(
        std::make_unique<config::Config>(config::testing::Load(cluster_.Topology(name, false))));
    metadata::ClusterTmpPath(name);
    return cfgs_.back().get();
  }
  GUC& Guc() {
    executor::ResetConnectionCacheForTest();
    gucs_.push_back(NewGUC(ctx_, Cfg("live")));
    gucs_.back()->SetOut(&out_);
    return *gucs_.back();
  }
  std::string Setting(const std::string& role, const std::string& name) {
    return Guc().cinfo->GetInstanceByIP(cluster_.Addr(role))->GetPgSetting(ctx_, name);
  }
  static std::string Trimmed(const std::string& host, const std::string& cmd) {
    return std::string(base::TrimSpace(StandinCluster::Exec(host, cmd)));
  }
  std::string Data() { return cluster_["ZT_CLUSTER_HOME"] + "/data"; }
  std::string Log() const { return file::ReadContent(log_); }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
  StandinCluster cluster_;
  std::string log_;
  std::ostringstream out_;
  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::vector<std::unique_ptr<GUC>> gucs_;
};

TEST_F(GucHosts, SetOnTwoInstancesAndShowFromThePrimary) {
  const std::string primary = cluster_.Addr("primary"), standby = cluster_.Addr("standby");
  const std::string fault = Data() + "/standin.fault";
  Undo undo([&] {
    StandinCluster::Exec(cluster_.HostName("standby"), "rm -f " + fault);
    Guc().Set(ctx_, {{"log_min_duration_statement=", "statement_timeout=", "application_name="},
                     {primary, standby},
                     {}});
  });
  // A value with a comma stays one pair (application_name shows in the file: a session's own
  // name hides it in pg_settings).
  Guc().Set(
      ctx_,
      {{"application_name=zt, app", "log_min_duration_statement=1234"}, {primary, standby}, {}});
  for (const char* role : {"primary", "standby"}) {
    EXPECT_EQ(Setting(role, "log_min_duration_statement"), "1234") << role;
  }
  EXPECT_EQ(Setting("cascade", "log_min_duration_statement"), "-1");

  const std::string ran = "/tmp/zt_guc_ran";
  Guc().Show(ctx_, {"application_name", "log_min_duration_statement", "nosuch",
                    "x'\"$(touch " + ran + "1)`touch " + ran + "2`"});
  EXPECT_EQ(out_.str(),
            "application_name = 'zt, app'\nlog_min_duration_statement = 1234\n"
            "nosuch not found\nx'\"$(touch " +
                ran + "1)`touch " + ran + "2` not found\n");
  EXPECT_EQ(StandinCluster::Exec(cluster_.HostName("primary"), "ls " + ran + "* 2>/dev/null; true"),
            "");

  // gs_guc fails on the standby: the primary gets every pair, the standby none.
  StandinCluster::Exec(cluster_.HostName("standby"),
                       "echo exit.guc_reload=1 > " + fault + " && chmod 644 " + fault);
  const std::string err = ErrorOf([&] {
    Guc().Set(
        ctx_,
        {{"log_min_duration_statement=2345", "statement_timeout=999"}, {primary, standby}, {}});
  });
  EXPECT_TRUE(err.starts_with("[" + standby + "]: gs_guc")) << err;
  EXPECT_EQ(Setting("primary", "log_min_duration_statement"), "2345");
  EXPECT_EQ(Setting("primary", "statement_timeout"), "999");
  EXPECT_EQ(Setting("standby", "log_min_duration_statement"), "1234");
  EXPECT_EQ(Setting("standby", "statement_timeout"), "0");

  // key= takes the setting out again.
  StandinCluster::Exec(cluster_.HostName("standby"), "rm -f " + fault);
  Guc().Set(ctx_, {{"log_min_duration_statement="}, {standby}, {}});
  EXPECT_EQ(Setting("standby", "log_min_duration_statement"), "-1");
}

// A rule for this machine's address on the cascade standby lets a password client in from here.
TEST_F(GucHosts, AccessRuleLetsAPasswordClientIn) {
  const std::string cascade = cluster_.Addr("cascade");
  const std::string me = (*hosts_)["ZT_MACHINE_ADDR"];
  const std::string role = "zt_hba", password = "Zt_hba#2026";
  auto login = [&] {
    const std::string cmd = "PGPASSWORD=" + util::ShellQuote(password) +
                            " PGCONNECT_TIMEOUT=10 psql -h " + cascade + " -p " +
                            cluster_["ZT_CLUSTER_PORT"] + " -U " + role +
                            " -d postgres -t -A -c 'select 7' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    return std::string(base::TrimSpace(out));
  };
  auto& g = Guc();
  auto primary = g.cinfo->GetInstanceByIP(cluster_.Addr("primary"));
  Undo undo([&] {
    auto& u = Guc();
    HBA(u.cinfo.get()).Set(ctx_, {{cascade}, {}, "host all all " + me + "/32"});
    u.cinfo->GetInstanceByIP(cluster_.Addr("primary"))->Gsql(ctx_, "drop role if exists " + role);
  });
  primary->Gsql(ctx_, "create role " + role + " login password '" + password + "'", true);
  EXPECT_TRUE(base::Contains(login(), "no pg_hba.conf entry")) << login();

  HBA hba(g.cinfo.get());
  hba.Set(ctx_, {{cascade}, {}, "host all all " + me + "/32 sha256"});
  EXPECT_TRUE(base::Contains(Log(), "set done")) << Log();
  std::ostringstream out;
  hba.SetOut(&out);
  hba.Show(ctx_, cascade, 0);
  EXPECT_TRUE(base::Contains(out.str(), me + "/32")) << out.str();
  for (int i = 0; i < 20 && login() != "7"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(login(), "7");
}

// The unit of a one-instance cluster (the cascade standby's host alone): root's 0644 file,
// enabled; systemd starts and stops the instance with it; a second enable finds it enabled; the
// disable removes it.
TEST_F(GucHosts, AutostartUnitRunsTheInstance) {
  const std::string host = cluster_.HostName("cascade");
  const std::string unit = "vyxdb_ztsolo.service";
  const std::string path = "/usr/lib/systemd/system/" + unit;
  Undo undo([&] {
    StandinCluster::Exec(host, "systemctl stop " + unit + " 2>/dev/null; systemctl disable " +
                                   unit + " 2>/dev/null; rm -f " + path +
                                   "; systemctl daemon-reload; true");
    executor::ResetConnectionCacheForTest();
    StartOption start;
    auto m = NewManager(ctx_, Cfg("live"));
    m->SetOut(&out_);
    m->Start(ctx_, start);
  });
  config::Config* cfg = Cfg("ztsolo");
  std::erase_if(cfg->DBServers, [&](const auto& s) { return s->Host != cluster_.Addr("cascade"); });
  ASSERT_EQ(cfg->DBServers.size(), 1u);
  auto svc = autostart::NewService(ctx_, cfg);
  auto& inst = *svc->Cinfo->DBInsts().front();
  svc->Enable(ctx_, inst);
  EXPECT_EQ(Trimmed(host, "stat -c '%U %G %a' " + path), "root root 644");
  EXPECT_EQ(Trimmed(host, "systemctl is-enabled " + unit), "enabled");
  const std::string text = StandinCluster::Exec(host, "cat " + path);
  EXPECT_TRUE(base::Contains(text, "User=" + cluster_["ZT_CLUSTER_USER"] + "\n")) << text;
  EXPECT_TRUE(base::Contains(text, "PIDFile=" + Data() + "/postmaster.pid\n")) << text;

  inst.Stop(ctx_, "fast");
  EXPECT_EQ(inst.Status(ctx_), "stopped");
  StandinCluster::Exec(host, "systemctl start " + unit);
  EXPECT_EQ(inst.Status(ctx_), "running");
  StandinCluster::Exec(host, "systemctl stop " + unit);
  EXPECT_EQ(inst.Status(ctx_), "stopped");

  svc->Enable(ctx_, inst);
  EXPECT_TRUE(base::Contains(Log(), "is already enabled")) << Log();
  svc->ServiceTmpl.Disable(ctx_, inst);
  EXPECT_EQ(Trimmed(host, "test -e " + path + " && echo kept || echo gone"), "gone");
}

}  // namespace
}  // namespace zuvak::cluster
