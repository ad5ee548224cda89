#include "core/sshkey.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

namespace zuvak::ssh {
namespace {

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *status = ::pclose(p);
  return out;
}

TEST(GenerateKeyPairTest, ToolsAcceptBothHalves) {
  const KeyPair pair = GenerateKeyPair("c1");
  EXPECT_TRUE(pair.public_line.starts_with("ssh-rsa AAAAB3NzaC1yc2E")) << pair.public_line;
  EXPECT_TRUE(pair.public_line.ends_with(" zuvak_management_c1\n")) << pair.public_line;
  EXPECT_TRUE(pair.private_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pair.private_pem.data(), static_cast<int>(pair.private_pem.size())),
      BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

  char tmpl[] = "/tmp/zuvak_sshkey_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/id.pub") << pair.public_line;
  std::ofstream(dir + "/id") << pair.private_pem;
  ::chmod((dir + "/id").c_str(), 0600);
  int status = 0;
  const std::string listed = RunCommand("ssh-keygen -l -f " + dir + "/id.pub", &status);
  EXPECT_EQ(status, 0) << listed;
  EXPECT_TRUE(listed.starts_with("2048 SHA256:")) << listed;
  EXPECT_NE(listed.find("zuvak_management_c1 (RSA)"), std::string::npos) << listed;
  // The public line belongs to the private key.
  const std::string derived = RunCommand("ssh-keygen -y -f " + dir + "/id", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(derived.substr(0, derived.find_first_of(" \n", 8)),
            pair.public_line.substr(0, pair.public_line.find(' ', 8)));
  std::system(("rm -rf " + dir).c_str());

  EXPECT_NE(GenerateKeyPair("c1").private_pem, pair.private_pem);
}

}  // namespace
}  // namespace zuvak::ssh
