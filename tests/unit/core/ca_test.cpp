/*
 * Checks the maker of the certificate script, first its defaults and then the script itself, run
 * by bash with the real openssl in a temporary tree. The password is the thread through the second
 * test: it goes into the script, reaches both gs_guc and openssl, and is compared or used again on
 * the far side. MakeScript has to run before OutputFiles is read in full, because it extends the
 * list.
 */
#include "core/ca.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "core/file.h"

namespace zuvak::ca {
namespace {

TEST(ScriptMakerTest, EmptyPasswordIsReplaced) {
  const ScriptMaker maker = NewScriptMaker("/opt/ssl", "");
  ASSERT_EQ(maker.Password.size(), 12u);
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(maker.Password[0])));
  // Two calls with an empty password must not agree, so the replacement is generated per call and
  // is no fixed default.
  EXPECT_NE(NewScriptMaker("/opt/ssl", "").Password, maker.Password);
  EXPECT_EQ(maker.Days, 3650);
  EXPECT_EQ(maker.OutputFiles, (std::vector<std::string>{"server.key.rand", "server.key.cipher",
                                                         "client.key.rand", "client.key.cipher"}));
}

// Runs the script as a host would: the environment profile in HOME names the database home with
// the openssl configuration, and gs_guc is a stand-in that records its password.
TEST(ScriptMakerTest, ScriptRunsWithRealOpenssl) {
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/zuvak_ca_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl, home = root + "/home", gauss = root + "/app";
  file::CreateDir(home);
  file::CreateDir(gauss + "/share/sslcert/gsql");
  file::CreateDir(gauss + "/bin");
  std::ofstream(gauss + "/share/sslcert/gsql/openssl.cnf")
      << "[ req ]\ndistinguished_name = req_dn\n[ req_dn ]\n";
  std::ofstream(home + "/.zuvak_vyxdb_env")
      << "export GAUSSHOME=" << gauss << "\nexport PATH=" << gauss << "/bin:$PATH\n";
  std::ofstream(gauss + "/bin/gs_guc") << R"(#!/usr/bin/env bash
# gs_guc encrypt -M <mode> -K <password> -D <dir>
[ "$1" = encrypt ] || exit 2
mode=$3 pw=$5 dir=$7
printf '%s' "$pw" > "$HOME/gs_guc.$mode"
echo cipher > "$dir/$mode.key.cipher"
echo rand > "$dir/$mode.key.rand"
)";
  ::chmod((gauss + "/bin/gs_guc").c_str(), 0755);

  // Quotes, a dollar sign, backticks, a backslash and spaces would each be changed by the shell if
  // the script quoted the password wrongly; the space in the output directory tests the paths
  // likewise.
  const std::string password = "pa$s (w)!'\"d `x` \\n";
  const std::string out = root + "/ssl dir";
  ScriptMaker maker = NewScriptMaker(out, password);
  std::ofstream(root + "/make.sh") << maker.MakeScript();
  // The list held four names before MakeScript; the eight openssl files follow from index 4 to 11.
  ASSERT_EQ(maker.OutputFiles.size(), 12u);
  EXPECT_EQ(maker.OutputFiles[4], "cakey.pem");
  EXPECT_EQ(maker.OutputFiles[11], "client.crt");

  // env -i drops the caller's environment, so GAUSSHOME can reach the script only through the
  // profile in HOME.
  const std::string run =
      "cd " + root + " && env -i HOME=" + home + " PATH=/usr/bin:/bin bash make.sh > run.log 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0) << file::ReadContent(root + "/run.log");

  for (const auto& name : maker.OutputFiles) {
    struct stat st;
    ASSERT_EQ(::stat((out + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0400u) << name;
  }
  EXPECT_EQ(file::ReadContent(home + "/gs_guc.server"), password);
  EXPECT_EQ(file::ReadContent(home + "/gs_guc.client"), password);
  // openssl got the same pass phrase: the keys open with it, and the certificates chain to the CA.
  std::ofstream(root + "/pw") << password << "\n";
  const std::string check = "cd '" + out + "' && openssl rsa -in server.key -passin file:" + root +
                            "/pw -noout && openssl verify -CAfile cacert.pem server.crt "
                            "client.crt >/dev/null && openssl x509 -in server.crt -noout "
                            "-subject | grep -q 'CN = server'";
  EXPECT_EQ(std::system(check.c_str()), 0);
  // Write permission is given back first, since entries cannot be removed from a directory without
  // it.
  std::system(("chmod -R u+w '" + root + "' && rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace zuvak::ca
