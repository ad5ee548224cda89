// The CM service VIP and the TLS material on the test hosts, beside the running stand-in cluster:
// the VIP script of the stand-in CM package on one CM host, the sudoers rules of two CM users and
// their check before they are installed, the manual fix where no sudo identity exists;
// certificate sets made with real openssl and the stand-in gs_guc as the fleet's nosudo user
// through the sudo fallback.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/vip.h"
#include "cluster_testing.h"
#include "core/dbversion.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/util.h"
#include "remote/executor/executor.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"
#include "support/standin_cluster.h"
#include "support/test_paths.h"
#include "topology/metadata.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::CodeOf;
using zuvak::testing::ErrorOf;
using zuvak::testing::StandinCluster;
using zuvak::testing::Undo;

CMVIPOption Opt(std::string action, std::string vip = "", int64_t port = 0,
                std::string script = "") {
  CMVIPOption o;
  o.Action = std::move(action);
  o.VIP = std::move(vip);
  o.VIPPort = port;
  o.ScriptPath = std::move(script);
  return o;
}

class VIPTLSHosts : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    std::string reason;
    if (!cluster_.Up(hosts, &reason)) GTEST_FAIL() << reason;
    executor::ResetConnectionCacheForTest();
    ResetAuthForTest();
    home_ = cluster_["ZT_CLUSTER_HOME"];
    user_ = cluster_["ZT_CLUSTER_USER"];
    nosudo_ = cluster_.Hosts()["ZT_NOSUDO_USER"];
    key_ = cluster_.Hosts()["ZT_KEY"];
  }
  void TearDown() override {
    executor::ResetConnectionCacheForTest();
    ClusterTest::TearDown();
  }

  // A CM cluster of the given servers' lines; logins as root unless `login` names another user.
  ClusterInfo& Model(const std::string& name, const std::string& servers,
                     const std::string& login = "root") {
    executor::ResetConnectionCacheForTest();
    const std::string yaml = base::Sprintf(
        "global:\n  cluster_name: %[1]s\n  user: %[2]s\n  group: %[2]s\n  db_port: %[3]s\n"
        "  app_dir: %[4]s/app\n  data_dir: %[4]s/data\n  log_dir: %[4]s/log\n"
        "  tool_dir: %[4]s/tool\n  tmp_dir: %[4]s/tmp\n  enable_cm: true\n"
        "  cm_option:\n    dir: %[4]s/cm\n    cm_server_port: %[5]s\n"
        "  ssh_option:\n    user: %[6]s\n    key_file: %[7]s\n    conn_timeout: 20s\n"
        "db_servers:\n%[8]s",
        name, user_, cluster_["ZT_CLUSTER_PORT"], home_, cluster_["ZT_CLUSTER_CM_PORT"], login,
        key_, servers);
    cfgs_.push_back(std::make_unique<config::Config>(config::testing::Load(yaml)));
    // Stored, as for an installed cluster: the version record is read from the home.
    metadata::ClusterTmpPath(name);
    models_.push_back(NewClusterInfo(ctx_, cfgs_.back().get()));
    return *models_.back();
  }
  // The version record of a cluster, as the installer stores it.
  void StoreVersion(const std::string& cluster, const std::string& version) {
    metadata::ClusterTmpPath(cluster);
    dbversion::VersionCfg v;
    v.Vendor = "VyxDB";
    v.Version = version;
    v.Number = "92.920";
    v.CommitID = "abc";
    metadata::SaveVersion(cluster, v);
  }
  static std::string Root(const std::string& host, const std::string& cmd) {
    return std::string(base::TrimSpace(StandinCluster::Exec(host, cmd)));
  }
  static std::string DropLine(const std::string& user) {
    return "rm -f /etc/sudoers.d/zuvak_ifconfig_" + user;
  }
  // The ifconfig rules installed, and their users; /etc/sudoers itself is never edited.
  static std::string Lines(const std::string& host) {
    return Root(host,
                "cat /etc/sudoers /etc/sudoers.d/* | grep -c 'NOPASSWD:/usr/sbin/ifconfig'; cat "
                "/etc/sudoers.d/zuvak_ifconfig_* 2>/dev/null | cut -d' ' -f1; true");
  }

  StandinCluster cluster_;
  std::string home_, user_, nosudo_, key_;
  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::vector<std::unique_ptr<ClusterInfo>> models_;
};

// The cascade standby's host as a one-node CM cluster: its static file names itself local, so
// the stand-in VIP script of the installation's bin directory needs no other host.
TEST_F(VIPTLSHosts, VIPOnOneCMHost) {
  const std::string host = cluster_.HostName("cascade");
  const std::string addr = cluster_.Addr("cascade");
  const std::string servers = "  - host: " + addr + "\n    role: primary\n";
  const std::string vip_up = "ip addr del 10.77.9.9/32 dev lo 2>/dev/null";
  Undo undo([&] {
    Root(host, DropLine(user_) + "; " + vip_up + "; true");
    ASSERT_EQ(StandinCluster::Run("cm"), 0);
  });
  Root(host, DropLine(user_) + " && rm -f " + home_ + "/cm/cm_agent/cm_resource.json");
  auto& m = Model("ztvip", servers);
  m.DistributeStatic(ctx_, m.DBInsts());
  auto cm = m.CMInsts().front();
  EXPECT_FALSE(cm->IsVIPInstalled(ctx_));

  // Refused before anything changes.
  EXPECT_EQ(CodeOf([&] { NewCMVIP(m, Opt("install", "10.77.9.9", 65535)).Exec(ctx_); }), 4002);
  EXPECT_EQ(ErrorOf([&] { NewCMVIP(m, Opt("install", "10.77.9.9,abc")).Exec(ctx_); }),
            "invalid ip: abc");
  EXPECT_EQ(Lines(host), "0");

  // The database user lacks the right: declined, nothing changes.
  auto p = Script({"n"});
  EXPECT_EQ(CodeOf([&] { NewCMVIP(m, Opt("install", "10.77.9.9")).Exec(ctx_); }), 4038);
  ASSERT_EQ(p->labels.size(), 1u);
  EXPECT_EQ(p->labels[0], "zuvak will add '" + user_ +
                              " ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig' to /etc/sudoers on nodes [" +
                              addr + "]");
  EXPECT_EQ(Lines(host), "0");

  // Accepted: the line, then the default script from the primary runs with the primary's port.
  auto& m2 = Model("ztvip", servers);
  p = Script({"y"});
  NewCMVIP(m2, Opt("install", "10.77.9.9")).Exec(ctx_);
  EXPECT_EQ(Lines(host), "1\n" + user_);
  EXPECT_TRUE(m2.CMInsts().front()->IsVIPInstalled(ctx_));
  const auto res = Root(host, "cat " + home_ + "/cm/cm_agent/cm_resource.json");
  EXPECT_TRUE(base::Contains(res, "\"float_ip\": \"10.77.9.9\"")) << res;
  EXPECT_TRUE(base::Contains(res, "port=" + cluster_["ZT_CLUSTER_PORT"]) ||
              base::Contains(res, "\"port\": \"" + cluster_["ZT_CLUSTER_PORT"] + "\""))
      << res;
  EXPECT_TRUE(base::Contains(Logged(), "cm_manage_vip.py: done"));

  // Now the right is there: no question.
  auto& m3 = Model("ztvip", servers);
  Script({});
  NewCMVIP(m3, Opt("refresh")).Exec(ctx_);

  // Once the VIP is up on the primary, which has no replication address, no second one fits.
  Root(host, "ip addr add 10.77.9.9/32 dev lo");
  auto& m4 = Model("ztvip", servers);
  EXPECT_EQ(ErrorOf([&] { NewCMVIP(m4, Opt("install", "10.77.9.8")).Exec(ctx_); }),
            "too many VIPs, no more VIPs can be installed");
  Root(host, vip_up);

  StoreVersion("ztvipold", "5.0.3");
  auto& old = Model("ztvipold", servers);
  EXPECT_EQ(ErrorOf([&] { NewCMVIP(old, Opt("refresh")).Exec(ctx_); }),
            "not support to load vip before VyxDB v5.0.4");
}

// Two CM hosts whose database users differ: each host gets its own user's line.
TEST_F(VIPTLSHosts, VIPSudoersLineOfEachHostsOwnUser) {
  const std::string h1 = cluster_.HostName("standby");
  const std::string h2 = cluster_.HostName("cascade");
  const std::string tmp = "/home/" + nosudo_ + "/ztvip-tmp";
  Undo undo([&] {
    for (const auto& h : {h1, h2}) Root(h, DropLine(user_) + "; " + DropLine(nosudo_));
    Root(h1, "rm -rf " + tmp);
  });
  for (const auto& h : {h1, h2}) Root(h, DropLine(user_) + "; " + DropLine(nosudo_));
  Root(h1, "mkdir -p " + tmp + " && chown " + nosudo_ + ": " + tmp);
  StoreVersion("ztvip2", "5.0.6");
  auto& m = Model("ztvip2",
                  "  - host: " + cluster_.Addr("standby") + "\n    role: primary\n" +
                      "    user: " + nosudo_ + "\n    group: " + nosudo_ + "\n    tmp_dir: " + tmp +
                      "\n  - host: " + cluster_.Addr("cascade") + "\n    role: standby\n");
  const std::string stub = config::testing::WriteTemp("stub.py", "print('stub ran')\n");
  auto p = Script({"y"});
  NewCMVIP(m, Opt("refresh", "", 0, stub)).Exec(ctx_);
  std::remove(stub.c_str());
  ASSERT_EQ(p->labels.size(), 1u);
  EXPECT_TRUE(base::Contains(p->labels[0], nosudo_ + " ALL=(ALL)")) << p->labels[0];
  EXPECT_TRUE(base::Contains(p->labels[0], user_ + " ALL=(ALL)")) << p->labels[0];
  EXPECT_EQ(Lines(h1), "1\n" + nosudo_);
  EXPECT_EQ(Lines(h2), "1\n" + user_);
  EXPECT_TRUE(base::Contains(Logged(), "load vip script output:\nstub ran"));
}

TEST_F(VIPTLSHosts, VIPWithoutSudoIdentityIsFixedByHand) {
  const std::string addr = cluster_.Addr("cascade");
  StoreVersion("ztvip3", "5.0.6");
  cfgs_.push_back(std::make_unique<config::Config>(config::testing::Load(base::Sprintf(
      "global:\n  cluster_name: ztvip3\n  user: %[1]s\n  group: %[1]s\n  enable_cm: true\n"
      "  ssh_option:\n    user: %[1]s\n    key_file: %[2]s\n    conn_timeout: 20s\n"
      "db_servers:\n  - host: %[3]s\n",
      nosudo_, key_, addr))));
  auto m = NewClusterInfo(ctx_, cfgs_.back().get());
  const std::string stub = config::testing::WriteTemp("stub.py", "print('stub ran')\n");
  Script({});
  EXPECT_EQ(ErrorOf([&] { NewCMVIP(*m, Opt("refresh", "", 0, stub)).Exec(ctx_); }),
            "in order to load vip, please add follow lines to /etc/sudoers on nodes [" + addr +
                "] manually:\n\t" + nosudo_ + " ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig");
  std::remove(stub.c_str());
}

// A rule visudo refuses leaves sudo's configuration as it was; an accepted one is a 0440 file of
// root's that visudo reads with the rest.
TEST_F(VIPTLSHosts, SudoersRuleIsCheckedBeforeItIsInstalled) {
  const std::string host = cluster_.HostName("cascade");
  auto login = std::make_shared<config::SSHOption>();
  login->Host = cluster_.Addr("cascade");
  login->User = "root";
  login->KeyFile = key_;
  login->ConnTimeout = std::chrono::seconds(20);
  auto m = NewExecMixin(ctx_, "ztsudo", login->Host, user_, login, "");
  const std::string user = "ztsudo" + util::RandomString(6, 2);
  const std::string file = "/etc/sudoers.d/zuvak_ifconfig_" + user;
  Undo undo([&] { Root(host, "rm -f " + file); });
  // Names, modes, owners and the files' sizes: the overlay the hosts run on changes a directory's
  // link count and size once something was written in it.
  const std::string state =
      "md5sum /etc/sudoers; cd /etc/sudoers.d && stat -c '%n %a %U:%G' . && "
      "stat -c '%n %a %U:%G %s' * .[!.]* 2>/dev/null; true";
  const std::string before = Root(host, state);
  // "<user> x ALL=..." names a host where sudo expects "=".
  const std::string err = ErrorOf([&] { AllowIfconfigUnderSudo(ctx_, *m, user + " x"); });
  EXPECT_TRUE(err.starts_with("install " + file + "_x on " + login->Host + ": ")) << err;
  EXPECT_TRUE(base::Contains(err, "syntax error")) << err;
  EXPECT_EQ(Root(host, state), before);

  AllowIfconfigUnderSudo(ctx_, *m, user);
  EXPECT_EQ(Root(host, "stat -c '%a %U %G' " + file + "; cat " + file +
                           "; visudo -c >/dev/null && echo accepted"),
            "440 root root\n" + user + " ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig\naccepted");
}

// Certificate sets as the nosudo user in an installation of the 2.1.1 test package (which has
// the grpc module); its own login cannot connect, so everything runs through the sudo fallback.
TEST_F(VIPTLSHosts, TLSMaterialWithRealOpenssl) {
  const std::string host = cluster_.HostName("cascade");
  const std::string addr = cluster_.Addr("cascade");
  const std::string home = "/home/" + nosudo_;
  const std::string app = home + "/zttls/app";
  const std::string pkgs = (root_ / "pkgs").string();
  ASSERT_EQ(std::system(("python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                         pkgs + " vyxdb-2.1.1.tar.gz >/dev/null")
                            .c_str()),
            0);
  Undo undo([&] { Root(host, "rm -rf " + home + "/zttls " + home + "/.zuvak_vyxdb_env"); });
  auto login = [&](const std::string& user, int port) {
    auto o = std::make_shared<config::SSHOption>();
    o->Host = addr;
    o->Port = port;
    o->User = user;
    o->KeyFile = key_;
    o->ConnTimeout = std::chrono::seconds(20);
    return o;
  };
  auto root_login = login("root", 22);
  auto root_exec = executor::NewExecutor(*root_login);
  Root(host, "rm -rf " + home + "/zttls && mkdir -p " + app + " " + home + "/zttls/data");
  root_exec->Upload(ctx_, pkgs + "/vyxdb-2.1.1.tar.gz", home + "/zttls/pkg.tar.gz");
  // The kernel component of the collection, unpacked as the installation does.
  Root(host, "cd " + home +
                 "/zttls && tar -xzf pkg.tar.gz && tar -xzf VyxDB-2.1.1-*-64bit.tar.gz -C app && "
                 "rm -f *.tar.gz *.sha256 && printf 'export PATH=" +
                 app + "/bin:$PATH\\necho \"$0 $(id -un)\" > " + home +
                 "/zttls/script-mode\\n' > " + home + "/.zuvak_vyxdb_env && chown -R " + nosudo_ +
                 ": " + home + "/zttls " + home + "/.zuvak_vyxdb_env");
  ASSERT_EQ(Root(host, "head -n 1 " + app + "/version.cfg; ls " + app + "/share/sslcert/grpc"),
            "VyxDB-2.1.1\nopenssl.cnf");
  auto mixin = std::make_shared<ExecMixin>("zttls", addr, nosudo_, root_login, "");
  mixin->DBUserExec = executor::NewExecutor(*login(nosudo_, 1));  // nothing listens there
  mixin->SudoExec = root_exec;
  auto make = [&](const std::string& app_dir) {
    auto inst = std::make_shared<Instance>();
    inst->ID = 6001;
    inst->DBPassword = encrypt::Encrypt("Tls#pa55 'w0rd'");
    inst->DBServer = std::make_shared<config::DBServer>();
    inst->DBServer->Host = addr;
    inst->DBServer->AppDir = app_dir;
    inst->DBServer->DataDir = home + "/zttls/data";
    inst->ExecMixin = mixin;
    return inst;
  };
  auto inst = make(app);
  inst->GenerateCA(ctx_, {"db1", "db2"});
  // The script with the keys' secrets came on standard input: no file of it on the host.
  EXPECT_EQ(Root(host, "cat " + home + "/zttls/script-mode"), "bash " + nosudo_);
  const std::string modes =
      Root(host, "cd " + app +
                     " && stat -c '%a %n' bin/server.key.* share/sslcert/om/* "
                     "share/sslcert/grpc/* | grep -vc '^600 '; true");
  EXPECT_EQ(modes, "0");
  for (const char* f : {"bin/server.key.cipher", "share/sslcert/om/client.key.pk8",
                        "share/sslcert/om/cacert.pem", "share/sslcert/grpc/cacertnew.pem",
                        "share/sslcert/grpc/servernew.crt", "share/sslcert/grpc/client.key.rand"}) {
    EXPECT_EQ(Root(host, "test -f " + app + "/" + f + " && echo yes || echo no"), "yes") << f;
  }
  EXPECT_EQ(Root(host, "tail -n 4 " + app + "/share/sslcert/grpc/openssl.cnf"),
            "[ alt_names ]\nDNS.1 = localhost\nDNS.2 = db1\nDNS.3 = db2");
  EXPECT_EQ(Root(host, "cd " + app +
                           "/share/sslcert/om && openssl verify -CAfile cacert.pem "
                           "server.crt client.crt"),
            "server.crt: OK\nclient.crt: OK");

  // Down with grpc (below 3.0.0), up to an installation without a version: no grpc there.
  const std::string local = (root_ / "ca").string();
  inst->DownloadCA(ctx_, local);
  EXPECT_EQ(file::ListDir(local + "/grpc").size(), 10u);
  EXPECT_EQ(file::ListDir(local + "/om").size(), 11u);
  auto other = make(home + "/zttls/app2");
  other->UploadCA(ctx_, local);
  EXPECT_EQ(Root(host, "cd " + home +
                           "/zttls/app2 && stat -c '%a' bin/* share/sslcert/om/* | "
                           "sort -u; test -e share/sslcert/grpc && echo grpc; true"),
            "600");
  other->UploadCertFiles(ctx_, "om", local);
  EXPECT_EQ(Root(host, "stat -c '%a' " + home + "/zttls/app2/share/sslcert/om/* | sort -u"), "400");

  inst->CopySSLFilesToDataDir(ctx_, false);
  EXPECT_EQ(Root(host, "ls " + home + "/zttls/data | wc -l"), "5");
  Root(host, "rm -f " + app + "/share/sslcert/om/server.key");
  EXPECT_NE(ErrorOf([&] { inst->CopySSLFilesToDataDir(ctx_, false); }), "");
  EXPECT_EQ(ErrorOf([&] { inst->CopySSLFilesToDataDir(ctx_, true); }), "");

  // A generation that cannot restore the password keeps the set it replaces.
  inst->DBPassword = "zUv6notascrambledtext";
  EXPECT_NE(ErrorOf([&] { inst->GenCertFilesAndDownload(ctx_, "om", local); }), "");
  EXPECT_EQ(Root(host, "ls " + app + "/share/sslcert | sort | tr '\\n' ' '"), "grpc gsql om");
  EXPECT_EQ(Root(host, "test -f " + app + "/share/sslcert/om/server.crt && echo kept"), "kept");
}

}  // namespace
}  // namespace zuvak::clusterinfo
