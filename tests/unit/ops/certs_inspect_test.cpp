// Certificate files and the inspect description on scripted executors: the free directory name
// on the primary, the fetched set's modes, the removal of the remote directory, and the JSON
// layout of the description.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/encrypt.h"
#include "core/logger.h"
#include "ops/certs.h"
#include "ops/inspect.h"
#include "remote/platform/distro.h"
#include "support/error_text.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::cluster {
namespace {

namespace fs = std::filesystem;
using clusterinfo::testing::Out;
using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Runs each test in a working directory of its own under root_, because GenCertFiles writes to
// cert-files relative to the current directory.
class CertsInspectTest : public clusterinfo::testing::LoggedClusterTest {
 protected:
  void SetUp() override {
    LoggedClusterTest::SetUp();
    old_wd_ = fs::current_path();
    fs::create_directories(root_ / "wd");
    fs::current_path(root_ / "wd");
  }
  void TearDown() override {
    // Leaves root_/wd before the base class tears down, so the process is not standing inside the
    // test's directory by then.
    fs::current_path(old_wd_);
    LoggedClusterTest::TearDown();
  }

  // Loads the topology, builds the cluster from it and puts a fake executor for each host into
  // execs_. A further call replaces cfg_ and model_, so references taken from an earlier model
  // must not be used after it.
  clusterinfo::ClusterInfo& Model(const std::string& topology) {
    cfg_ = std::make_unique<config::Config>(config::testing::Load(topology));
    model_ = clusterinfo::NewClusterInfo(ctx_, cfg_.get(), {clusterinfo::WithSaveConfig(false)});
    clusterinfo::testing::BindFakeExecutors(*model_, execs_);
    return *model_;
  }
  std::string Logged() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Gives the permission bits with the file type masked off, or -1 when stat fails, which equals
  // no real mode and so also fails the check for a missing file.
  static int Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  fs::path old_wd_;
  std::unique_ptr<config::Config> cfg_;
  // Declared after cfg_ and so destroyed before it, since the model was built on a plain pointer
  // to that config.
  std::unique_ptr<clusterinfo::ClusterInfo> model_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

// The standby is listed first, so code that took the first server for the primary would be caught.
constexpr char kTrio[] =
    "global:\n  cluster_name: trio\n  user: vyx\n  base_dir: /data/vyx\n"
    "db_servers:\n  - host: 10.0.0.2\n    role: standby\n  - host: 10.0.0.1\n    role: primary\n";

TEST_F(CertsInspectTest, FreeDirectoryNameOnThePrimary) {
  auto& m = Model(kTrio);
  auto& exec = *execs_.at("10.0.0.1");
  // Two names are taken, the third is free (rules added later answer first).
  exec.Once("if [ ! -d", Out("1"));
  // The command echoes 1 only if the directory is absent, so empty output means that the name is
  // taken.
  exec.Once("if [ ! -d", Out(""));
  exec.Once("if [ ! -d", Out(""));
  const auto [dir, name] = GenRandomSSLDir(ctx_, *m.GetPrimary());
  EXPECT_TRUE(RE2::FullMatch(name, "[A-Za-z]{4}")) << name;
  EXPECT_EQ(dir, "/data/vyx/app/share/sslcert/" + name);
  // Two taken names and one free one make three probes, and the last probe must be for the
  // directory that is returned.
  ASSERT_EQ(exec.Commands().size(), 3u);
  EXPECT_EQ(exec.Commands().back(), "if [ ! -d '" + dir + "' ]; then echo 1; fi");

  // Unlike Once, this answer stays in force, so every name looks taken from here on. The count
  // goes from 3 to 13: ten tries, then the error.
  exec.On("if [ ! -d", Out(""));
  EXPECT_EQ(ErrorOf([&] { GenRandomSSLDir(ctx_, *m.GetPrimary()); }),
            "the file name is repeated and maximum limit exceeded");
  EXPECT_EQ(exec.Commands().size(), 13u);
}

// The set is made in a fresh directory on the primary, fetched into ./cert-files/<name> (private
// to the operator) and the remote directory removed; a failed removal only warns.
TEST_F(CertsInspectTest, CertFilesFetchedPrivateAndRemoteDirectoryRemoved) {
  auto& m = Model(kTrio);
  auto& exec = *execs_.at("10.0.0.1");
  exec.Once("if [ ! -d", Out("1"));
  // The removal command starts with "if [ -d", so this rule has to match in the middle of it. The
  // error stands for a failing rm on the host.
  exec.On("rm -rf", {"", "", std::make_exception_ptr(base::Error("exit status 1"))});
  GenCertFiles(ctx_, m);
  // The standby gets no command; the work is done on the primary alone.
  EXPECT_TRUE(execs_.at("10.0.0.2")->Commands().empty());
  const auto downloads = exec.Downloads();
  // ASSERT rather than EXPECT, as front() on an empty list would be undefined behaviour.
  ASSERT_FALSE(downloads.empty());
  // The directory name is random, so it is taken from the first download and the other
  // expectations are built from it.
  const std::string remote = base::path::Dir(downloads.front().From);
  const std::string name = base::path::Base(remote);
  EXPECT_EQ(remote, "/data/vyx/app/share/sslcert/" + name);
  const fs::path local = root_ / "wd" / "cert-files" / name;
  EXPECT_EQ(Mode(local), 0700);
  // Each file lands directly in the local directory, readable and writable by its owner only.
  for (const auto& d : downloads) {
    EXPECT_EQ(fs::path(d.To).parent_path(), local);
    EXPECT_EQ(Mode(d.To), 0600) << d.To;
  }
  // The script carries the database password: it is not logged.
  ASSERT_EQ(exec.Scripts().size(), 1u);
  EXPECT_FALSE(base::Contains(Logged(), "openssl"));
  EXPECT_EQ(exec.Commands().back(), "if [ -d '" + remote + "' ]; then rm -rf '" + remote + "'; fi");
  // GenCertFiles has returned normally although the removal failed, so the warning must tell the
  // operator which directory is left and on which host.
  EXPECT_TRUE(base::Contains(Logged(), "failed to remove temporary dir \"" + remote +
                                           "\", you should remove it manually on host 10.0.0.1"));
  EXPECT_TRUE(
      base::Contains(Logged(), "generate successfully, stored in \"" + local.string() + "\""));
}

// The fetch fails (the local directory cannot be made): the fresh keys still leave the primary.
TEST_F(CertsInspectTest, FailedFetchRemovesTheRemoteDirectory) {
  auto& m = Model(kTrio);
  auto& exec = *execs_.at("10.0.0.1");
  exec.Once("if [ ! -d", Out("1"));
  // A plain file called cert-files blocks the creation of a directory below it, while all commands
  // on the primary still succeed.
  std::ofstream(root_ / "wd" / "cert-files") << "in the way";
  EXPECT_NE(ErrorOf([&] { GenCertFiles(ctx_, m); }), "");
  // The script has run once, so the failure came after the keys were made and there is something
  // to clean up.
  ASSERT_EQ(exec.Scripts().size(), 1u);
  const std::string first = exec.Commands().front();
  // With no download to read the name from, the path is cut out of the first probe: what stands
  // between its first and last single quote. From "if [ ! -d '/data/x' ]; then echo 1; fi" this
  // gives /data/x.
  const std::string remote =
      first.substr(first.find('\'') + 1, first.rfind('\'') - first.find('\'') - 1);
  EXPECT_EQ(exec.Commands().back(), "if [ -d '" + remote + "' ]; then rm -rf '" + remote + "'; fi");
}

// If the primary cannot be reached, the call must fail before it leaves an empty cert-files
// directory behind.
TEST_F(CertsInspectTest, UnreachablePrimaryCreatesNothing) {
  auto& m = Model(kTrio);
  execs_.at("10.0.0.1")->FailConnect(std::make_exception_ptr(base::Error("dial: no route")));
  EXPECT_NE(ErrorOf([&] { GenCertFiles(ctx_, m); }), "");
  EXPECT_FALSE(fs::exists(root_ / "wd" / "cert-files"));
}

// Four blanks a level, keys in record order, an instance's own fields first; no CM instances
// and no comment give null and "".
TEST_F(CertsInspectTest, InspectJSONLayout) {
  auto& m = Model(
      "global:\n  cluster_name: solo\n  user: vyx\n  base_dir: /d\n  db_port: 26000\n"
      "db_servers:\n  - host: 10.0.0.1\n");
  InspectResponse r;
  r.VersionConfig = dbversion::VersionCfg{"VyxDB", "5.0.6", "92.920", "abc", "VyxDB-5.0.6"};
  // Only some fields are filled in; the rest must still appear, as "" or, for id_likes, null.
  r.Distro = std::make_shared<platform::Distro>();
  r.Distro->CPUBit = 64;
  r.Distro->Arch = "x86_64";
  r.Distro->Vendor = "debian";
  r.Distro->Version = "12";
  r.Distro->PackageManger = "apt";
  r.Instances = m.DBInsts();
  r.CMInstances = m.CMInsts();
  r.Comment = m.Comment;
  // The raw string begins with a line break, hence the "\n" in front of the JSON. The instance
  // shows no user_password and its ssh_option no password or proxy: unset keys are left out there,
  // whereas the distro record keeps its empty ones. Ports and directories not given in the
  // topology appear with the values filled in for them, such as /d/data under base_dir /d.
  EXPECT_EQ("\n" + r.JSON(), R"(
{
    "version_config": {
        "vendor": "VyxDB",
        "version": "5.0.6",
        "number": "92.920",
        "commit_id": "abc",
        "raw_version": "VyxDB-5.0.6"
    },
    "distro": {
        "cpu_bit": 64,
        "arch": "x86_64",
        "vendor": "debian",
        "id_likes": null,
        "pretty_name": "",
        "version": "12",
        "minor_version": "",
        "release": "",
        "code_name": "",
        "cpu_model": "",
        "package_manger": "apt"
    },
    "db_instances": [
        {
            "cluster_name": "solo",
            "id": 6001,
            "inst_id": 6001,
            "node_id": 1,
            "host": "10.0.0.1",
            "user": "vyx",
            "group": "vyx",
            "db_port": 26000,
            "base_dir": "/d",
            "app_dir": "/d/app",
            "data_dir": "/d/data",
            "log_dir": "/d/log",
            "tool_dir": "/d/tool",
            "tmp_dir": "/d/tmp",
            "ha_port": 26001,
            "role": "primary",
            "az_name": "AZ1",
            "az_priority": 1,
            "ssh_option": {
                "host": "10.0.0.1",
                "port": 22,
                "user": "root",
                "conn_timeout": 60000000000,
                "exec_timeout": 600000000000
            }
        }
    ],
    "cm_instances": null,
    "comment": ""
})");

  // CM instances: the server record's keys, then the cluster name; a comment as written.
  auto& cm = Model(
      "global:\n  cluster_name: managed\n  enable_cm: true\ndb_servers:\n"
      "  - host: 10.0.0.1\n  - host: 10.0.0.2\n");
  r.CMInstances = cm.CMInsts();
  r.Comment = "a \"quoted\" note";
  // ordered_json keeps the keys in the order of the text; plain nlohmann::json would sort them and
  // make the first and last key checks meaningless.
  const auto j = nlohmann::ordered_json::parse(r.JSON());
  ASSERT_EQ(j["cm_instances"].size(), 2u);
  const auto& first = j["cm_instances"][0];
  EXPECT_EQ(first.begin().key(), "id");
  // Stepping back from end() gives the last key of the object.
  EXPECT_EQ((--first.end()).key(), "cluster_name");
  EXPECT_EQ(first["cluster_name"], "managed");
  EXPECT_EQ(first["host"], "10.0.0.1");
  EXPECT_EQ(j["comment"], "a \"quoted\" note");

  // Passwords and passphrases, of the jump host too, show as "***"; empty ones stay empty.
  const std::vector<std::string> scrambled = {
      encrypt::Encrypt("Us3r_pw"), encrypt::Encrypt("Ssh_pw1"), encrypt::Encrypt("Key_phrase"),
      encrypt::Encrypt("Jump_pw1")};
  // The topology carries the passwords in encrypted form, so that is the form that could leak into
  // the description.
  auto& secret =
      Model(base::Sprintf("global:\n  cluster_name: secret\n  user_password: %s\n"
                          "  ssh_option:\n    user: root\n    password: %s\n    passphrase: %s\n"
                          "    proxy:\n      host: 10.0.0.9\n      password: %s\n"
                          "db_servers:\n  - host: 10.0.0.1\n",
                          scrambled[0], scrambled[1], scrambled[2], scrambled[3]));
  r.Instances = secret.DBInsts();
  r.CMInstances = {};
  const std::string text = r.JSON();
  // Searches the whole text, so a value showing up under any key would be found, not just under
  // the ones checked below.
  for (const std::string& s : scrambled) {
    EXPECT_FALSE(base::Contains(text, s)) << s << " in " << text;
  }
  const auto masked = nlohmann::ordered_json::parse(text)["db_instances"][0];
  EXPECT_EQ(masked["user_password"], "***");
  EXPECT_EQ(masked["ssh_option"]["password"], "***");
  EXPECT_EQ(masked["ssh_option"]["passphrase"], "***");
  EXPECT_EQ(masked["ssh_option"]["proxy"]["password"], "***");
  // The jump host has no passphrase, so the key is missing altogether instead of showing a mask
  // for a secret that does not exist.
  EXPECT_FALSE(masked["ssh_option"]["proxy"].contains("passphrase"));
}

}  // namespace
}  // namespace zuvak::cluster
