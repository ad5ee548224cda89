// The CM service VIP over models whose logic nodes run on scripted executors: defaults, the
// option checks, the ifconfig right and its sudoers lines, and the VIP lookup.
#include "cluster/vip.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cluster_testing.h"
#include "core/errx.h"
#include "support/error_text.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::CodeOf;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Later expectations lean on these values: db_port becomes the VIP port when none is given,
// base_dir yields the /opt/vyx/app and /opt/vyx/tmp paths, and the ha_ips give the primary two
// distinct addresses, which is the VIP limit tested below. The enable_cm line is cut out by its
// exact text.
constexpr const char* kCluster = R"(global:
  cluster_name: vipc
  user: omm
  base_dir: /opt/vyx
  db_port: 26000
  enable_cm: true
  ssh_option:
    user: root
    password: pw
db_servers:
  - host: 10.0.0.1
    role: primary
    ha_ips: [10.0.1.1]
  - host: 10.0.0.2
    role: standby
    ha_ips: [10.0.1.2]
)";

// Tests build one or more models through Model() and then read back what the fake hosts recorded.
// Checks such as "no upload, no python3" count on execs_ holding fresh executors after each
// Model() call, because an earlier model may have run the script.
class VIPTest : public testing::ClusterTest {
 protected:
  // Version 5.0.6, the ifconfig right everywhere, scripts present, no VIP defined.
  std::unique_ptr<ClusterInfo> Model(const std::string& yaml = kCluster,
                                     const std::string& version = "5.0.6") {
    // The model receives a raw pointer to the config, so the fixture keeps every config until the
    // test ends.
    cfgs_.push_back(std::make_unique<config::Config>(config::testing::Load(yaml)));
    auto m = NewClusterInfo(ctx_, cfgs_.back().get(), {WithSaveConfig(false)});
    // Answers are picked by a fragment of the command. A test may register the same fragment again
    // after Model(), and the newer answer then wins.
    testing::BindFakeExecutors(*m, execs_, [&](LogicNode&, FakeExecutor& e) {
      e.On("version.cfg", testing::Out("VyxDB-" + version + "\n92.920\nabc"));
      // A "0" reports that the ifconfig right is present; a last line of "1" reports that it is
      // missing.
      e.On("sudo -n ifconfig", testing::Out("0"));
      e.On("cm_resource.json", testing::Out("notexist"));
    });
    // Sharing one executor for both identities puts commands run under sudo into the same record,
    // so Ran() sees them too.
    for (const auto& ln : m->LogicNodes()) ln->ExecMixin->SudoExec = ln->ExecMixin->DBUserExec;
    return m;
  }

 public:
  // Public because the setup lambdas of the option cases reach it through a VIPTest reference,
  // which protected access would refuse. An unknown host throws from at().
  FakeExecutor& Exec(const std::string& host) { return *execs_.at(host); }

 protected:
  // Matches a plain substring of any command recorded on the host, so a negative check is only as
  // strong as the fragment it names.
  bool Ran(const std::string& host, const std::string& fragment) {
    for (const auto& c : Exec(host).Commands()) {
      if (base::Contains(c, fragment)) return true;
    }
    return false;
  }

  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

// Port 0 and an empty script ask for the defaults, which Exec writes back into the option: the
// cluster's db_port and the script in the primary's app directory.
CMVIPOption Opt(std::string action, std::string vip = "", int64_t port = 0,
                std::string script = "") {
  CMVIPOption o;
  o.Action = std::move(action);
  o.VIP = std::move(vip);
  o.VIPPort = port;
  o.ScriptPath = std::move(script);
  return o;
}

TEST_F(VIPTest, DefaultsDownloadUploadAndRun) {
  auto m = Model();
  auto vip = NewCMVIP(*m, Opt("install", "10.0.0.100"));
  Exec("10.0.0.1").On("python3", testing::Out("installed"));
  vip.Exec(ctx_);
  EXPECT_EQ(vip.Option().ScriptPath, "10.0.0.1:/opt/vyx/app/bin/cm_manage_vip.py");
  EXPECT_EQ(vip.Option().VIPPort, 26000);
  EXPECT_TRUE(
      Ran("10.0.0.1", "if [ ! -f '/opt/vyx/app/bin/cm_manage_vip.py' ];then echo notexist"));
  // The script travels by way of a local temporary copy, even when source and runner are the same
  // host.
  const auto downs = Exec("10.0.0.1").Downloads();
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].From, "/opt/vyx/app/bin/cm_manage_vip.py");
  // The runner is the first CM instance; the script goes into the primary's temporary directory.
  const auto runner = m->CMInsts().front()->CMServer->Host;
  const auto ups = Exec(runner).Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].To, "/opt/vyx/tmp/cm_manage_vip.py");
  EXPECT_TRUE(Ran(runner,
                  "python3 '/opt/vyx/tmp/cm_manage_vip.py' --install --db_service_vip=10.0.0.100 "
                  "--db_service_vip_port=26000"));
  EXPECT_TRUE(base::Contains(Logged(), "load vip script output:\ninstalled"));
  EXPECT_TRUE(base::Contains(Logged(), "script executed successful"));
  // The local copy of the downloaded script is gone.
  EXPECT_FALSE(file::IsExist(downs[0].To));
}

TEST_F(VIPTest, OptionChecksComeBeforeAnyChange) {
  const std::string local = config::testing::WriteTemp("vip.py", "print('stub')\n");
  struct Case {
    CMVIPOption opt;
    std::string want;  // error text; empty: passes
    std::function<void(VIPTest&)> setup = {};
  };
  // The port rows sit on both sides of each limit: 1023 fails and 1024 passes, 65534 passes and
  // 65535 fails. Port 0 is not refused, since it means the default.
  const std::vector<Case> cases = {
      {Opt("refresh", "", 65535),
       "[ZUVAK-4002] invalid db port '65535', should between 1024~65534"},
      {Opt("refresh", "", 1023), "[ZUVAK-4002] invalid db port '1023', should between 1024~65534"},
      {Opt("refresh", "", 1024), ""},
      {Opt("refresh", "", 65534), ""},
      {Opt("install", "10.0.0.100,abc"), "invalid ip: abc"},
      {Opt("start"), "action must one of [install uninstall refresh]"},
      {Opt("refresh", "", 0, "10.9.9.9:/x.py"), "[ZUVAK-50106] not found host 10.9.9.9 in cluster"},
      {Opt("refresh", "", 0, "/no/such/vip.py"), "[ZUVAK-50205] file '/no/such/vip.py' not exist"},
      {Opt("refresh", "", 0, "10.0.1.2:/x.py:extra"),
       "not found script file /x.py in node[10.0.1.2]",
       [](VIPTest& t) { t.Exec("10.0.0.2").On("if [ ! -f '/x.py' ]", testing::Out("notexist")); }},
      // Two active VIPs on a primary of two distinct addresses: no room for more.
      {Opt("install", "10.0.0.101"), "too many VIPs, no more VIPs can be installed",
       [](VIPTest& t) {
         t.Exec("10.0.0.1")
             .On("cm_resource.json",
                 testing::Out("\"float_ip\": \"10.0.0.100\"\n\"float_ip\": \"10.0.0.99\""))
             .On("grep -qxF", testing::Out("alive"));
       }},
      {Opt("install", "10.0.0.101"), "",
       [](VIPTest& t) {
         // One of the two places is taken here, so the same request fits.
         t.Exec("10.0.0.1")
             .On("cm_resource.json", testing::Out("\"float_ip\": \"10.0.0.100\""))
             .On("grep -qxF", testing::Out("alive"));
       }},
      {Opt("uninstall", "", 0, local), ""},
  };
  for (const auto& c : cases) {
    auto m = Model();
    // Must follow Model(), which registers the default answers that the setup replaces.
    if (c.setup) c.setup(*this);
    auto vip = NewCMVIP(*m, c.opt);
    // NewCMVIP stays outside ErrorOf, so these refusals have to come from Exec and not from
    // construction.
    EXPECT_EQ(ErrorOf([&] { vip.Exec(ctx_); }), c.want) << c.want;
    if (c.want.empty()) continue;
    for (const auto& [host, e] : execs_) {
      EXPECT_TRUE(e->Uploads().empty()) << c.want;
      EXPECT_FALSE(Ran(host, "python3")) << c.want;
    }
  }
  std::remove(local.c_str());

  auto old = Model(kCluster, "5.0.3");
  EXPECT_EQ(ErrorOf([&] { NewCMVIP(*old, Opt("install")).Exec(ctx_); }),
            "not support to load vip before VyxDB v5.0.4");
  std::string no_cm = kCluster;
  // 18 is the length of the removed line with its two leading spaces and its newline; change both
  // together.
  no_cm.replace(no_cm.find("  enable_cm: true\n"), 18, "");
  auto plain = Model(no_cm);
  // Exec is not called: a cluster without CM is refused on construction already.
  EXPECT_EQ(ErrorOf([&] { NewCMVIP(*plain, Opt("install")); }),
            "only cm cluster support to load vip");
}

TEST_F(VIPTest, IfconfigRightAskedOnlyWhereMissing) {
  const auto without_right = [](FakeExecutor& e) {
    e.On("sudo -n ifconfig", testing::Out("sudo: a password is required\n1"));
  };
  // Declined: nothing changes.
  auto m = Model();
  without_right(Exec("10.0.0.2"));
  auto p = Script({"n"});
  EXPECT_EQ(CodeOf([&] { NewCMVIP(*m, Opt("refresh")).Exec(ctx_); }), 4038);
  ASSERT_EQ(p->labels.size(), 1u);
  EXPECT_EQ(p->labels[0],
            "zuvak will add 'omm ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig' to /etc/sudoers on nodes "
            "[10.0.0.2]");
  // The fragment also matches paths under /etc/sudoers.d, where an accepted rule is written.
  EXPECT_FALSE(Ran("10.0.0.2", "/etc/sudoers"));

  // Accepted: each host without the right gets its own CM user's line, then the script runs.
  auto y = Model();
  without_right(Exec("10.0.0.1"));
  without_right(Exec("10.0.0.2"));
  // sudo skips a file whose name holds a dot: the user's dot does not reach the name.
  y->GetLN("10.0.0.2", "omm")->CMInst->CMServer->User = "other.db";
  p = Script({"y"});
  NewCMVIP(*y, Opt("refresh")).Exec(ctx_);
  EXPECT_EQ(p->labels[0],
            "zuvak will add 'omm ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig', 'other.db ALL=(ALL) "
            "NOPASSWD:/usr/sbin/ifconfig' to /etc/sudoers on nodes [10.0.0.1,10.0.0.2]");
  EXPECT_TRUE(
      Ran("10.0.0.1", "printf '%s\\n' 'omm ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig' > \"$t\""));
  EXPECT_TRUE(Ran("10.0.0.1", "mv -f \"$t\" '/etc/sudoers.d/zuvak_ifconfig_omm'"));
  EXPECT_TRUE(Ran("10.0.0.2", "'other.db ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig'"));
  EXPECT_TRUE(Ran("10.0.0.2", "mv -f \"$t\" '/etc/sudoers.d/zuvak_ifconfig_other_db'"));
  EXPECT_TRUE(Ran(y->CMInsts().front()->CMServer->Host, "python3"));
  // Later on the same model (a scale-out's VIP refresh after its new node got the line), the
  // granted rights are not asked for again.
  p = Script({});
  // Both fakes still answer that the right is missing, so the absent question shows that the model
  // remembers the grant.
  NewCMVIP(*y, Opt("refresh")).Exec(ctx_);
  EXPECT_TRUE(p->labels.empty());

  // A host without a sudo identity must be fixed by hand.
  auto h = Model();
  without_right(Exec("10.0.0.2"));
  // With no sudo executor the rule cannot be written, so the error carries the line to add and no
  // question is scripted.
  h->GetLN("10.0.0.2", "omm")->ExecMixin->SudoExec = nullptr;
  Script({});
  EXPECT_EQ(ErrorOf([&] { NewCMVIP(*h, Opt("refresh")).Exec(ctx_); }),
            "in order to load vip, please add follow lines to /etc/sudoers on nodes [10.0.0.2] "
            "manually:\n\tomm ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig");
  EXPECT_FALSE(Ran("10.0.0.2", "/etc/sudoers"));
}

TEST_F(VIPTest, IsVIPInstalledCountsFloatIPNames) {
  auto m = Model();
  auto cm = m->CMInsts().front();
  auto& e = Exec(cm->CMServer->Host);
  e.On("cm_ctl show | grep float_ip_name | wc -l", testing::Out("2"));
  EXPECT_TRUE(cm->IsVIPInstalled(ctx_));
  e.On("cm_ctl show | grep float_ip_name | wc -l", testing::Out("0"));
  EXPECT_FALSE(cm->IsVIPInstalled(ctx_));
  // A failing command must surface as an error, not as "no VIP"; ErrorOf returns an empty text
  // when nothing was thrown.
  e.On("cm_ctl show", {"", "cm_ctl: not found", std::make_exception_ptr(base::ExitError(127))});
  EXPECT_NE(ErrorOf([&] { cm->IsVIPInstalled(ctx_); }), "");
}

}  // namespace
}  // namespace zuvak::clusterinfo
