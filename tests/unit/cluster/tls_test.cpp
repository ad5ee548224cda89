// TLS material of an instance over a scripted executor: the certificate script, the module
// transfers and their modes, the version rule of the grpc module, and a failed generation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cluster/instance.h"
#include "cluster_testing.h"
#include "core/encrypt.h"
#include "support/error_text.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Follows an instance's TLS files from generation through download and upload to the copy in the
// data directory, all against a fake executor that records commands and transfers. Reset gives a
// test a new instance and a new recorder, which matters because the checks count calls and index
// into them. Version scripts the database version, on which the choice of modules depends. Remote
// reduces transfers to their paths on the host, and Ran searches the recorded commands.
class TLSTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    local_ = (root_ / "ca").string();
    Reset();
  }
  // A fresh instance on a fresh executor.
  void Reset() {
    exec_ = std::make_shared<FakeExecutor>("10.0.0.1", "omm");
    inst_ = std::make_shared<Instance>();
    inst_->ID = 6001;
    // The password holds a single quote, a dollar sign and double quotes on purpose, so that a
    // slip in shell quoting shows up in the generated script.
    inst_->DBPassword = encrypt::Encrypt("it's Pa$$ \"w0rd\"");
    inst_->DBServer = std::make_shared<config::DBServer>();
    inst_->DBServer->Host = "10.0.0.1";
    inst_->DBServer->AppDir = "/opt/vyx/app";
    inst_->DBServer->DataDir = "/opt/vyx/data";
    inst_->ExecMixin = testing::FakeMixin(exec_);
    Version("VyxDB-5.0.6");
  }
  void Version(const std::string& first_line) {
    exec_->On("version.cfg", testing::Out(first_line + "\n92.920\nabc"));
  }
  // The host's side of a transfer is To for an upload and From for a download. Picking the right
  // one lets the two lists be compared directly.
  std::vector<std::string> Remote(const std::vector<FakeExecutor::Transfer>& ts, bool to) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(to ? t.To : t.From);
    return out;
  }
  bool Ran(const std::string& fragment) {
    for (const auto& c : exec_->Commands()) {
      if (base::Contains(c, fragment)) return true;
    }
    return false;
  }

  std::shared_ptr<FakeExecutor> exec_;
  std::shared_ptr<Instance> inst_;
  std::string local_;
};

TEST_F(TLSTest, GenerateCAScriptCarriesNamesAndStaysUnlogged) {
  inst_->GenerateCA(ctx_, {"db1", "db2"});
  const auto calls = exec_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The script contains the password in plain text, so the command must be kept out of the log.
  EXPECT_TRUE(calls[0].Opt.DontLogCmd);
  const std::string& s = calls[0].Cmd;
  // DNS.1 is taken by localhost, so the given names are numbered from 2: db1 becomes DNS.2 and db2
  // becomes DNS.3.
  EXPECT_TRUE(base::Contains(s, "altNames='DNS.2 = db1\nDNS.3 = db2'")) << s;
  EXPECT_TRUE(base::Contains(s, "printf '\\n[ alt_names ]\\nDNS.1 = localhost\\n' >> openssl.cnf"));
  // The password is one shell word and reaches openssl only on standard input.
  EXPECT_TRUE(base::Contains(s, "pw='it'\\''s Pa$$ \"w0rd\"'\n")) << s;
  EXPECT_TRUE(base::Contains(s, "ossl() { printf '%s\\n' \"$pw\" | openssl \"$@\"; }"));
  EXPECT_TRUE(base::Contains(s, "gs_guc encrypt -M server -K \"$pw\" -D \"$binDir\""));
  EXPECT_TRUE(base::Contains(s, "binDir='/opt/vyx/app/bin'"));
  EXPECT_TRUE(base::Contains(s, "grpcDir='/opt/vyx/app/share/sslcert/grpc'"));
  EXPECT_TRUE(base::Contains(s, "omDir='/opt/vyx/app/share/sslcert/om'"));

  inst_->DBPassword = "zUv6notascrambledtext";
  // This text cannot be decrypted, and that has to surface before anything is sent; the call count
  // therefore stays at the 1 from the run above.
  EXPECT_NE(ErrorOf([&] { inst_->GenerateCA(ctx_, {}); }), "");
  EXPECT_EQ(exec_->Calls().size(), 1u);  // nothing ran
}

TEST_F(TLSTest, FailedGenerationKeepsThePreviousSet) {
  const std::string dir = "'/opt/vyx/app/share/sslcert/cm'";
  inst_->DBPassword = "zUv6notascrambledtext";
  EXPECT_NE(ErrorOf([&] { inst_->GenCertFilesAndDownload(ctx_, "cm", local_); }), "");
  const auto cmds = exec_->Commands();
  // The password fails after the old set was moved aside but before the script is sent, so there
  // are two commands: the move and its reversal.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0],
            "if [ -e " + dir + " ]; then mv " + dir + " '/opt/vyx/app/share/sslcert/cm.bak'; fi");
  // The directory is removed before the move back. If it still existed, mv would put cm.bak inside
  // it instead of restoring it under its old name.
  EXPECT_EQ(cmds[1], "if [ -e '/opt/vyx/app/share/sslcert/cm.bak' ]; then rm -rf " + dir +
                         " && mv '/opt/vyx/app/share/sslcert/cm.bak' " + dir + "; fi");
  EXPECT_TRUE(exec_->Downloads().empty());

  // A script that fails: the same.
  inst_->DBPassword = encrypt::Encrypt("pw");
  exec_->On("openssl", {"", "boom", std::make_exception_ptr(base::ExitError(1))});
  EXPECT_NE(ErrorOf([&] { inst_->GenCertFilesAndDownload(ctx_, "cm", local_); }), "");
  EXPECT_TRUE(base::Contains(exec_->Commands().back(), "rm -rf " + dir + " && mv"));
  // Index 3 is the script of the second run: calls 0 and 1 belong to the first run, 2 moves the
  // old set aside, 3 generates, 4 restores.
  EXPECT_TRUE(exec_->Calls()[3].Opt.DontLogCmd);

  // Made: the copy is dropped and the set fetched.
  exec_->On("openssl", testing::Out(""));
  inst_->GenCertFilesAndDownload(ctx_, "cm", local_);
  EXPECT_TRUE(
      Ran("if [ -e '/opt/vyx/app/share/sslcert/cm.bak' ]; then rm -rf "
          "'/opt/vyx/app/share/sslcert/cm.bak'; fi"));
  EXPECT_FALSE(exec_->Downloads().empty());
  EXPECT_TRUE(std::filesystem::is_directory(local_ + "/cm"));
}

TEST_F(TLSTest, ModulesByVersionAndTheirModes) {
  struct Case {
    std::string version;
    bool grpc;
  };
  // 3.0.0 itself is already outside the rule. The last row shows that the number alone does not
  // decide: 2.0.0 is lower, yet under another product name the grpc module stays out.
  for (const auto& c : std::vector<Case>{{"VyxDB-2.1.1", true},
                                         {"VyxDB-3.0.0", false},
                                         {"VyxDB-5.0.6", false},
                                         {"Ranqo-2.0.0", false}}) {
    Reset();
    Version(c.version);
    EXPECT_EQ(inst_->IsLessThan300(ctx_), c.grpc) << c.version;
    inst_->DownloadCA(ctx_, local_);
    const auto downs = Remote(exec_->Downloads(), false);
    // Ten files belong to grpc, two to the bin directory and eleven to om, so 2.1.1 transfers 23
    // files and the others 13. The first path shows the order: grpc leads when it takes part,
    // otherwise bin does.
    EXPECT_EQ(downs.size(), (c.grpc ? 10u : 0u) + 2u + 11u) << c.version;
    EXPECT_EQ(downs[0], c.grpc ? "/opt/vyx/app/share/sslcert/grpc/openssl.cnf"
                               : "/opt/vyx/app/bin/server.key.cipher");
    // Back up from the same local directories, mode 600.
    inst_->UploadCA(ctx_, local_);
    // An upload must target the same paths in the same order as the download read them. The local
    // directory is shared between the cases, so for later versions it is the version, not what the
    // first case left there, that keeps grpc out.
    EXPECT_EQ(Remote(exec_->Uploads(), true), downs) << c.version;
    EXPECT_EQ(Ran("'/opt/vyx/app/share/sslcert/grpc'"), c.grpc) << c.version;
  }

  // Real local files, only of om: each goes up replacing what is there, with its mode.
  Reset();
  // A new local directory, so nothing from the loop above can be uploaded. It has no bin
  // directory, which is logged and skipped, and just the three om files present are sent.
  local_ = (root_ / "ca2").string();
  std::filesystem::create_directories(local_ + "/om");
  for (const char* f : {"server.crt", "server.key", "cacert.pem"}) {
    std::ofstream(local_ + "/om/" + f) << f;
  }
  inst_->UploadCA(ctx_, local_);
  const auto ups = exec_->Uploads();
  ASSERT_EQ(ups.size(), 3u);
  for (const auto& up : ups) {
    EXPECT_TRUE(up.Opt.DeleteIfExists) << up.To;
    EXPECT_EQ(up.Opt.Mode, "600") << up.To;
  }
  // The mode travels with the transfer options, so no separate chmod is issued.
  EXPECT_FALSE(Ran("chmod"));
  EXPECT_TRUE(base::Contains(Logged(), "not found local ca dir"));

  inst_->UploadCertFiles(ctx_, "om", local_);
  // Uploading a single module uses 400, read-only for the owner, unlike the 600 of UploadCA.
  EXPECT_EQ(exec_->Uploads().back().Opt.Mode, "400");
  EXPECT_TRUE(Ran("if [ ! -d '/opt/vyx/app/share/sslcert/om' ]; then mkdir -p"));

  // A module directory missing on the host is skipped with a warning.
  exec_->On("if [ ! -d '/opt/vyx/app/bin' ]", testing::Out("1"));
  // The answer "1" to the directory test means that the directory is missing.
  inst_->DownloadCA(ctx_, local_);
  EXPECT_TRUE(base::Contains(Logged(), "not found remote dir"));
}

TEST_F(TLSTest, CopyIntoDataDirWithAndWithoutTolerance) {
  inst_->CopySSLFilesToDataDir(ctx_, false);
  const auto cmd = exec_->Commands().back();
  // The copies are chained with &&, so the first one that fails makes the whole command fail. cp
  // -p keeps the files' modes, which the private key needs in the data directory as well.
  EXPECT_EQ(cmd,
            "cp -p '/opt/vyx/app/share/sslcert/om/server.crt' '/opt/vyx/data' && "
            "cp -p '/opt/vyx/app/share/sslcert/om/server.key' '/opt/vyx/data' && "
            "cp -p '/opt/vyx/app/share/sslcert/om/cacert.pem' '/opt/vyx/data' && "
            "cp -p '/opt/vyx/app/share/sslcert/om/server.key.cipher' '/opt/vyx/data' && "
            "cp -p '/opt/vyx/app/share/sslcert/om/server.key.rand' '/opt/vyx/data'");
  exec_->On("cp -p", {"", "cp: cannot stat", std::make_exception_ptr(base::ExitError(1))});
  EXPECT_NE(ErrorOf([&] { inst_->CopySSLFilesToDataDir(ctx_, false); }), "");
  // The same failing copy, but with true the error is written to the log and not thrown.
  EXPECT_EQ(ErrorOf([&] { inst_->CopySSLFilesToDataDir(ctx_, true); }), "");
  EXPECT_TRUE(base::Contains(Logged(), "copy ssl file failed"));
}

}  // namespace
}  // namespace zuvak::clusterinfo
