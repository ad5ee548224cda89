// The credential store: file and mode, records with scrambled and clear secrets, a bad value, a
// store that cannot be read, moves between hosts, a second process holding the store, and no key
// file left behind.
#include "cluster/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "cluster_testing.h"
#include "core/encrypt.h"
#include "core/file.h"
#include "core/kvstore.h"
#include "core/sshkey.h"
#include "remote/gorlin/base64.h"
#include "support/error_text.h"

namespace zuvak::clusterinfo {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;

class AuthTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ResetAuthForTest();
    key_ = ssh::GenerateKeyPair("c1");
  }

  SSHUserAuth Record(const std::string& host) const {
    SSHUserAuth r;
    r.Host = host;
    r.Port = 2222;
    r.User = "omm";
    r.Password = "user secret";
    r.PublicKeyBytes = key_.public_line;
    r.PrivateKeyBytes = key_.private_pem;
    r.Proxy = std::make_shared<config::SSHOption>();
    r.Proxy->Host = "203.0.113.5";
    r.Proxy->User = "jump";
    r.Proxy->Password = "jump secret";
    return r;
  }
  std::string Raw(const std::string& key) {
    db::KVStore kv;
    kv.Open(metadata::GetAuthDBPath("c1"));
    std::string v = kv.Get(key);
    kv.Close();
    return v;
  }
  void SetRaw(const std::string& key, const std::string& value) {
    db::KVStore kv;
    kv.Open(metadata::GetAuthDBPath("c1"));
    kv.Set(key, value);
    kv.Close();
  }

  ssh::KeyPair key_;
};

TEST_F(AuthTest, StoreLoadDeleteRoundTrip) {
  const std::string path = metadata::GetAuthDBPath("c1");
  EXPECT_TRUE(IsAuthNotExist(std::make_exception_ptr(AuthNotExistError())));
  EXPECT_EQ(ErrorOf([&] { LoadAuth("c1", "10.0.0.5", "omm"); }), "auth data not exist");
  DeleteAuth("c1", "10.0.0.5", "omm");
  EXPECT_FALSE(fs::exists(path)) << "a delete made the store";

  SSHUserAuth r = Record("10.0.0.5");
  StoreAuth("c1", r);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The caller's record and its jump host stay in the clear.
  EXPECT_EQ(r.Proxy->Password, "jump secret");

  // At rest every secret is scrambled; keys as Base64, every key present.
  const std::string raw = Raw("/10.0.0.5/omm");
  for (const char* secret : {"user secret", "jump secret", "PRIVATE KEY"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(
      raw.rfind("{\"host\":\"10.0.0.5\",\"port\":2222,\"user\":\"omm\",\"password\":\"zUv6", 0), 0u)
      << raw;

  const LoadedAuth a = LoadAuth("c1", "10.0.0.5", "omm");
  EXPECT_EQ(a.Opt->Host, "10.0.0.5");
  EXPECT_EQ(a.Opt->User, "omm");
  EXPECT_EQ(a.Opt->Port, 2222);
  EXPECT_EQ(a.Opt->Password, "user secret");
  EXPECT_TRUE(a.Opt->KeyFile.empty());
  ASSERT_TRUE(a.Opt->Proxy);
  EXPECT_EQ(a.Opt->Proxy->Password, "jump secret");
  EXPECT_TRUE(a.Key);
  // The private key stays in memory: no key file in the cluster's tmp directory.
  const std::string tmp = metadata::ClusterPath("c1", {"tmp"});
  EXPECT_TRUE(!fs::exists(tmp) || fs::is_empty(tmp));

  DeleteAuth("c1", "10.0.0.5", "omm");
  DeleteAuth("c1", "10.0.0.5", "omm");
  EXPECT_TRUE(IsAuthNotExist([&] {
    try {
      LoadAuth("c1", "10.0.0.5", "omm");
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  }()));
}

TEST_F(AuthTest, ClearSecretsLoadLikeScrambledOnesAndBadValuesFail) {
  StoreAuth("c1", Record("10.0.0.5"));
  // The same record written by hand with its secrets in the clear.
  const std::string clear = base::Sprintf(
      "{\"host\":\"10.0.0.6\",\"port\":22,\"user\":\"omm\",\"password\":\"user secret\","
      "\"public_key_bytes\":null,\"private_key_bytes\":\"%s\",\"proxy\":null}",
      gorlin::internal::EncodeBase64(key_.private_pem));
  SetRaw("/10.0.0.6/omm", clear);
  const LoadedAuth a = LoadAuth("c1", "10.0.0.6", "omm");
  EXPECT_EQ(a.Opt->Password, "user secret");
  EXPECT_TRUE(a.Key);
  EXPECT_FALSE(a.Opt->Proxy);

  SetRaw("/10.0.0.7/omm", "not json");
  EXPECT_EQ(ErrorOf([&] { LoadAuth("c1", "10.0.0.7", "omm"); }).rfind("unmarshal auth data: ", 0),
            0u);
}

// A store that opens but cannot be read is an error, not a missing record: taken for one, the
// caller would install a new key over the stored login.
TEST_F(AuthTest, AReadErrorIsNotAMissingRecord) {
  StoreAuth("c1", Record("10.0.0.5"));
  // Every page after the first, which holds the schema, overwritten: the store opens and its
  // table cannot be read.
  const std::string path = metadata::GetAuthDBPath("c1");
  const auto size = fs::file_size(path);
  ASSERT_GT(size, 4096u);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f << std::string(size - 4096, '\xff');
  }
  const std::string err = ErrorOf([&] { LoadAuth("c1", "10.0.0.5", "omm"); });
  EXPECT_TRUE(err.starts_with("read auth data of omm@10.0.0.5: ")) << err;

  auto sudo = std::make_shared<zuvak::testing::FakeExecutor>("10.0.0.5", "root");
  auto m = testing::FakeMixin(nullptr, sudo);
  EXPECT_EQ(ErrorOf([&] { m->GetUserExecutor(ctx_); }), err);
  EXPECT_TRUE(sudo->Calls().empty()) << "a key was installed";
}

TEST_F(AuthTest, UpdateAuthHostMovesTheRecord) {
  EXPECT_EQ(ErrorOf([&] { UpdateAuthHost("c1", "10.0.0.5", "10.0.0.6", "omm", true); }),
            "auth data not exist");
  StoreAuth("c1", Record("10.0.0.5"));
  const std::string before = Raw("/10.0.0.5/omm");
  UpdateAuthHost("c1", "10.0.0.5", "10.0.0.5", "omm", true);
  EXPECT_EQ(Raw("/10.0.0.5/omm"), before) << "a move to the same host lost the record";

  UpdateAuthHost("c1", "10.0.0.5", "10.0.0.6", "omm", true);
  EXPECT_EQ(Raw("/10.0.0.5/omm"), "");
  const std::string moved = Raw("/10.0.0.6/omm");
  EXPECT_NE(moved.find("\"host\":\"10.0.0.6\""), std::string::npos);
  // Secrets keep their stored form.
  EXPECT_EQ(moved.substr(moved.find("\"port\"")), before.substr(before.find("\"port\"")));
  EXPECT_EQ(LoadAuth("c1", "10.0.0.6", "omm").Opt->Password, "user secret");

  UpdateAuthHost("c1", "10.0.0.6", "10.0.0.7", "omm", false);
  EXPECT_NE(Raw("/10.0.0.6/omm"), "");
  EXPECT_NE(Raw("/10.0.0.7/omm"), "");
}

TEST_F(AuthTest, ASecondProcessWaitsForTheStore) {
  StoreAuth("c1", Record("10.0.0.5"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    db::KVStore kv;
    kv.Open(metadata::GetAuthDBPath("c1"));
    (void)!write(ready[1], "x", 1);
    usleep(700 * 1000);
    kv.Set("/10.0.0.9/omm", "held");
    kv.Close();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Runs once the other process has let go, and sees what it wrote.
  StoreAuth("c1", Record("10.0.0.6"));
  EXPECT_EQ(Raw("/10.0.0.9/omm"), "held");
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(LoadAuth("c1", "10.0.0.6", "omm").Opt->Port, 2222);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace zuvak::clusterinfo
