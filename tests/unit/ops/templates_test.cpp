// The VyxHA node configuration of stored clusters and its skeleton, the scale-out sample, and
// the question before an existing output file is overwritten.
#include "ops/templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::templates {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;
using zuvak::testing::ScopedPrompter;
using zuvak::testing::ScriptedPrompter;

constexpr char kConfigSection[] =
    "# Every key is described at https://vyxdb.example/docs/vyxha/node-conf\n\n[config]\n";

// The [config] keys after db_datadir, for an install directory.
std::string Keys(const std::string& dir, const std::string& lite, const std::string& port) {
  return "primary_info=" + dir + "/vyxha/primary_info\nstandby_info=" + dir +
         "/vyxha/standby_info\nlite_mode=" + lite + "\nagent_port=" + port +
         "\nhttp_req_timeout=3\nheartbeat_interval=3\nprimary_lost_timeout=10\n"
         "primary_lonely_timeout=10\ndouble_primary_timeout=10\nmeta_file_type=json\n"
         "logger_format=%(asctime)s %(levelname)s [%(filename)s:%(lineno)d]: %(message)s\n"
         "log_dir=" +
         dir +
         "/vyxha\nlog_max_size=512MB\nlog_backup_count=10\nallow_ips=\nhandle_down_primary=true\n"
         "handle_down_standby=true\nprimary_down_handle_method=restart\nrestart_strategy=10/3\n"
         "debug_mode=false\n\n\n";
}

class TemplatesTest : public clusterinfo::testing::ClusterTest {
 protected:
  // Stores a topology so that CreateVyxHAConf can find it by its cluster_name. The cluster's
  // directory is created before the save, from the name the loaded configuration carries.
  void Store(const std::string& yaml) {
    config::Config cfg = config::testing::Load(yaml);
    fs::create_directories(metadata::ClusterPath(cfg.Global->ClusterName));
    metadata::SaveConfig(&cfg);
  }
  // The empty second field is the output path: without one the text goes to the stream, which is
  // what comes back here.
  std::string HA(const std::string& cluster) {
    std::ostringstream out;
    CreateVyxHAConf(ctx_, {cluster, "", 8081}, out);
    return out.str();
  }
};

TEST_F(TemplatesTest, VyxHAConfOfStoredClusters) {
  Store(
      "global:\n  cluster_name: ha\n  user: omm\n  base_dir: /opt/ha\n  db_port: 26000\n"
      "db_servers:\n  - host: 10.0.0.3\n    role: standby\n    az_name: AZ1\n"
      "  - host: 10.0.0.1\n    role: primary\n    az_name: AZ1\n"
      "  - host: 10.0.0.2\n    role: standby\n    az_name: AZ1\n"
      "  - host: 10.0.0.4\n    role: cascade_standby\n"
      "    upstream_host: 10.0.0.2\n    az_name: AZ2\n    az_priority: 2\n");
  // The primary comes first whatever its place in the topology, and the others keep their order:
  // hosts listed as .3, .1, .2, .4 become host1=.1, host2=.3, host3=.2, host4=.4. The cascade
  // standby goes under cascades of its own zone, not under hosts, so zone2 has an empty hosts
  // line.
  EXPECT_EQ(HA("ha"), std::string(kConfigSection) +
                          "db_port=26000\ndb_user=omm\ndb_datadir=/opt/ha/data\n" +
                          Keys("/opt/ha", "true", "8081") +
                          "[host1]\nip=10.0.0.1\nheartbeat_ips=\n"
                          "[host2]\nip=10.0.0.3\nheartbeat_ips=\n"
                          "[host3]\nip=10.0.0.2\nheartbeat_ips=\n"
                          "[host4]\nip=10.0.0.4\nheartbeat_ips=\n\n\n"
                          "[zone1]\nvip=\nhosts=host1,host2,host3\nping_list=\ncascades=\narping=\n"
                          "[zone2]\nvip=\nhosts=\nping_list=\ncascades=host4\narping=\n");

  // Without a base directory the user's home holds the daemon's files.
  Store(
      "global:\n  cluster_name: nobase\n  user: omm\n  app_dir: /a\n  data_dir: /d\n"
      "  log_dir: /l\n  tool_dir: /t\n  tmp_dir: /tmp/x\ndb_servers:\n  - host: 10.0.0.1\n");
  const std::string text = HA("nobase");
  // The data directory is the configured /d, while the daemon's paths fall back to the home of
  // user omm.
  EXPECT_NE(text.find("db_datadir=/d\n" + Keys("/home/omm", "true", "8081")), std::string::npos)
      << text;

  // An unknown name is an error, unlike the empty name, which asks for the skeleton.
  EXPECT_EQ(ErrorOf([&] { HA("nope"); }), "[ZUVAK-50209] not found cluster 'nope'");
}

TEST_F(TemplatesTest, VyxHASkeleton) {
  // With no cluster the port printed is 0 although HA passes 8081, and lite_mode is false. Two
  // empty hosts and one empty zone are left to fill in.
  EXPECT_EQ(HA(""), std::string(kConfigSection) + "db_port=0\ndb_user=\ndb_datadir=\n" +
                        Keys("", "false", "0") +
                        "[host1]\nip=\nheartbeat_ips=\n[host2]\nip=\nheartbeat_ips=\n\n\n"
                        "[zone1]\nvip=\nhosts=\nping_list=\ncascades=\narping=\n");
}

TEST_F(TemplatesTest, ScaleOutSampleByteForByte) {
  std::ostringstream out;
  GenScaleOutTemplate("", out);
  EXPECT_EQ(out.str(),
            "# db servers to add, configured as in an installation topology\n"
            "db_servers:\n"
            "  - host: <replace host ip here>\n"
            "    # only \"standby\" (default) or \"cascade_standby\" supported\n"
            "    role: standby\n"
            "    ssh_option:\n"
            "      port: 22\n"
            "      user: root\n"
            "      password: \"\" # zuvak encrypted password\n"
            "\n"
            "# cm_servers is often needed when the cluster was installed\n"
            "# with the cluster manager (cm);\n"
            "# its hosts are usually the db servers,\n"
            "# and deploying cm on other hosts works too\n"
            "#cm_servers:\n"
            "#  - host: <replace host ip here>\n");
  // ExistingOutputFile checks written files against this same length, so a change to the sample
  // has to update the number there as well.
  EXPECT_EQ(out.str().size(), 507u);
}

TEST_F(TemplatesTest, ExistingOutputFile) {
  const std::string path = (root_ / "out").string();
  // The temporary stream is destroyed at the end of the statement, so the content is written out
  // before the next call looks at the file.
  auto reset = [&] { std::ofstream(path) << "mine\n"; };
  auto script = std::make_shared<ScriptedPrompter>();
  const std::string question = "Output file \"" + path + "\" already exists";
  // The answers are consumed in call order: no for the first configuration, no answer at all for
  // the first sample, then yes for one call of each.
  script->Confirm(false, question)
      .Confirm(std::nullopt, question)
      .Confirm(true, question)
      .Confirm(true, question);
  ScopedPrompter scoped(script);
  std::ostringstream out;

  reset();
  // Answering no ends the call quietly, while a missing answer (std::nullopt) raises the abort
  // error below. The old content survives both.
  EXPECT_NO_THROW(CreateVyxHAConf(ctx_, {"", path, 8081}, out));
  EXPECT_EQ(file::ReadContent(path), "mine\n");
  EXPECT_EQ(ErrorOf([&] { GenScaleOutTemplate(path, out); }),
            "[ZUVAK-4038] abort operation by user");
  EXPECT_EQ(file::ReadContent(path), "mine\n");

  CreateVyxHAConf(ctx_, {"", path, 8081}, out);
  EXPECT_NE(file::ReadContent(path).find("[zone1]"), std::string::npos);
  GenScaleOutTemplate(path, out);
  // Exactly 507 bytes shows that the configuration written just before was replaced and not
  // appended to.
  EXPECT_EQ(file::ReadContent(path).size(), 507u);
  EXPECT_TRUE(out.str().empty());
  EXPECT_TRUE(script->Done());

  // A cluster that cannot be rendered leaves the confirmed file as it was.
  reset();
  auto again = std::make_shared<ScriptedPrompter>();
  again->Confirm(true, question);
  ScopedPrompter scoped_again(again);
  // Even with consent given, the file may not be truncated until the text has been rendered, or a
  // failed lookup would cost the user the old content.
  EXPECT_EQ(ErrorOf([&] {
              CreateVyxHAConf(ctx_, {"nope", path, 8081}, out);
            }),
            "[ZUVAK-50209] not found cluster 'nope'");
  EXPECT_EQ(file::ReadContent(path), "mine\n");

  // A new file is written without a question.
  const std::string fresh = (root_ / "fresh").string();
  GenScaleOutTemplate(fresh, out);
  EXPECT_EQ(file::ReadContent(fresh).size(), 507u);
}

}  // namespace
}  // namespace zuvak::templates
