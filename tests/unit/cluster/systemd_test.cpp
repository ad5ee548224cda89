// Unit files of add-on services and the systemctl steps on the scripted executor.
#include "cluster/systemd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cluster/clusterinfo.h"
#include "cluster_testing.h"
#include "core/file.h"
#include "support/error_text.h"

namespace zuvak::systemd {
namespace {

using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Covers the text of generated unit files and the decisions made from systemctl's answers, with no
// systemd present. Model supplies a small cluster from which NewServiceTmpl takes user, group,
// paths and port; Inst wraps a fake executor in an instance, so that Enable, Disable and IsEnabled
// can be judged by the commands they send and the log they write. The rendering test needs a model
// but no executor, and the systemctl tests need the reverse, filling in just the two names that
// form the unit's file name.
class SystemdTest : public clusterinfo::testing::ClusterTest {
 protected:
  std::unique_ptr<clusterinfo::ClusterInfo> Model() {
    // Kept in a member because NewClusterInfo is given its address. A second Model call in the
    // same test would overwrite the config the first model was built on.
    cfg_ = config::testing::Load(
        "global:\n  cluster_name: c1\n  user: omm\n  group: dba\n  base_dir: /opt/vyx\n"
        "  db_port: 26000\ndb_servers:\n  - host: 192.0.2.20\n    role: primary\n");
    return clusterinfo::NewClusterInfo(ctx_, &cfg_, {clusterinfo::WithSaveConfig(false)});
  }
  std::shared_ptr<clusterinfo::Instance> Inst(std::shared_ptr<FakeExecutor> exec) {
    auto inst = std::make_shared<clusterinfo::Instance>();
    inst->DBServer = std::make_shared<config::DBServer>();
    inst->DBServer->Host = "192.0.2.20";
    inst->DBServer->DBPort = 26000;
    inst->ExecMixin = clusterinfo::testing::FakeMixin(exec);
    return inst;
  }
  config::Config cfg_;
};

TEST_F(SystemdTest, RendersTheUnitWithAndWithoutEnvironment) {
  auto model = Model();
  // The fields are filled by position. The third decides the identity: true gives User=root and
  // Group=root, false in the second option gives the cluster's omm and dba. The fourth adds the
  // Environment line with the database connection.
  const ServiceOption node{"/opt/vyx/tool/node_exporter --web.listen-address=:9100",
                           "node exporter", true, false, "node_exporter"};
  ServiceTmpl s = NewServiceTmpl(*model, &node);
  EXPECT_EQ(s.GetServiceName(), "node_exporter_c1.service");
  EXPECT_EQ(s.GetUnitPath(), "/usr/lib/systemd/system/node_exporter_c1.service");
  // The temporary file is made in this directory, so it must exist before the first
  // GenServiceFile. The cluster name "gone" further down has no such directory and shows the
  // failure.
  std::filesystem::create_directories(metadata::ClusterPath("c1"));
  std::string path = s.GenServiceFile();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), metadata::ClusterPath("c1"));
  EXPECT_EQ(file::ReadContent(path),
            "[Unit]\nDescription=node exporter\n\n[Service]\nUser=root\nGroup=root\n"
            "ExecStart=/opt/vyx/tool/node_exporter --web.listen-address=:9100\n"
            "KillMode=process\n\n[Install]\nWantedBy=multi-user.target\n");

  const ServiceOption db{"/opt/vyx/tool/db_exporter", "db exporter", false, true, "db_exporter"};
  s = NewServiceTmpl(*model, &db);
  const std::string second = s.GenServiceFile();
  EXPECT_NE(second, path);
  // The connection string comes from the cluster's settings: base_dir /opt/vyx gives the socket
  // directory /opt/vyx/tmp, db_port gives 26000, and the global user gives omm.
  EXPECT_EQ(file::ReadContent(second),
            "[Unit]\nDescription=db exporter\n\n[Service]\nUser=omm\nGroup=dba\n"
            "Environment=DATA_SOURCE_NAME=\"host=/opt/vyx/tmp port=26000 user=omm "
            "dbname=postgres\"\nExecStart=/opt/vyx/tool/db_exporter\nKillMode=process\n\n"
            "[Install]\nWantedBy=multi-user.target\n");

  // The autostart form: the cluster's identity and the environment profile only.
  s = NewServiceTmpl(*model, nullptr);
  EXPECT_EQ(s.User, "omm");
  EXPECT_EQ(s.Group, "dba");
  EXPECT_EQ(s.DataDir, "/opt/vyx/data");
  EXPECT_EQ(s.DBEnvFile, ".zuvak_vyxdb_env");
  EXPECT_TRUE(s.ClusterName.empty() && s.ShellCmd.empty());

  // No cluster directory: the temporary file cannot be made.
  s.ClusterName = "gone";
  EXPECT_NE(ErrorOf([&] { s.GenServiceFile(); }).find("no such file or directory"),
            std::string::npos);
  EXPECT_NE(Logged().find("create temp file error: open "), std::string::npos);
}

TEST_F(SystemdTest, SystemctlAnswers) {
  ServiceTmpl s;
  s.ServiceName = "node_exporter";
  s.ClusterName = "c1";
  // No systemctl: nothing else is run.
  auto bare = std::make_shared<FakeExecutor>("192.0.2.20", "omm");
  // Nothing is scripted on this executor, so the lookup of systemctl finds no path. The exact
  // command list proves that Enable stops right there.
  EXPECT_EQ(ErrorOf([&] { s.Enable(ctx_, *Inst(bare)); }), "not found systemctl command");
  EXPECT_EQ(bare->Commands(), std::vector<std::string>{"command -v systemctl 2>/dev/null || true"});

  struct Case {
    std::string exists, state;
    std::string result;  // "true", "false" or the error
  };
  // The file test comes first: with "0" the result is false even though the scripted state says
  // enabled. Once the file exists, only enabled and disabled are accepted, and another word is an
  // error that carries the word itself.
  const std::vector<Case> cases = {
      {"0", "enabled", "false"},
      {"1", "enabled", "true"},
      {"1", "disabled", "false"},
      {"1", "masked", "invalid is-enabled value: masked"},
      {"1", "static", "invalid is-enabled value: static"},
      {"1", "", "invalid is-enabled value: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exists + " " + c.state);
    auto exec = std::make_shared<FakeExecutor>("192.0.2.20", "omm");
    exec->On("command -v systemctl", clusterinfo::testing::Out("/usr/bin/systemctl"));
    // Scripted with the complete command, so its quoting and the unit path are checked too: a
    // command worded differently would miss this answer.
    exec->On(
        "if test -f '/usr/lib/systemd/system/node_exporter_c1.service'; then echo 1; "
        "else echo 0; fi",
        clusterinfo::testing::Out(c.exists));
    // systemctl is-enabled exits with a nonzero code for a disabled unit. The "|| true" keeps that
    // from looking like a failed command, so the printed word decides.
    exec->On("systemctl is-enabled 'node_exporter_c1.service' 2>/dev/null || true",
             clusterinfo::testing::Out(c.state));
    auto inst = Inst(exec);
    std::string got;
    // Folds both outcomes, a bool or a thrown message, into one string that can be compared with
    // the table.
    try {
      got = s.IsEnabled(ctx_, *inst) ? "true" : "false";
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST_F(SystemdTest, DisableOfADisabledUnitKeepsItsFile) {
  ServiceTmpl s;
  s.ServiceName = "db_exporter";
  s.ClusterName = "c1";
  auto exec = std::make_shared<FakeExecutor>("192.0.2.20", "omm");
  exec->On("command -v", clusterinfo::testing::Out("/usr/bin/systemctl"));
  exec->On("if test -f", clusterinfo::testing::Out("1"));
  exec->On("is-enabled", clusterinfo::testing::Out("disabled"));
  s.Disable(ctx_, *Inst(exec));
  // The unit file exists but is disabled, so Disable must change nothing on the host. Looking
  // through the commands sent catches a removal that the log would not mention.
  for (const auto& cmd : exec->Commands()) {
    EXPECT_EQ(cmd.find("rm -f"), std::string::npos) << cmd;
    EXPECT_EQ(cmd.find("systemctl disable"), std::string::npos) << cmd;
  }
  EXPECT_NE(Logged().find("instance 192.0.2.20:26000 is already disabled"), std::string::npos);

  // A failed enable is logged and returned.
  exec->On("systemctl enable",
           {"", "Failed to enable unit", std::make_exception_ptr(base::ExitError(1))});
  EXPECT_NE(ErrorOf([&] { s.Enable(ctx_, *Inst(exec)); }), "no error");
  // The unit is still scripted as disabled, so Enable gets past its check for an enabled unit and
  // reaches the failing command. The fragment "systemctl enable" does not occur in "systemctl
  // is-enabled", which keeps the two answers apart.
  EXPECT_NE(Logged().find("enable instance error: "), std::string::npos);
}

}  // namespace
}  // namespace zuvak::systemd
