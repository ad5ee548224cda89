// Role order of instances and the host probes, on the scripted executor.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "cluster/instance.h"
#include "cluster_testing.h"
#include "core/encrypt.h"
#include "core/file.h"
#include "remote/executor/local.h"
#include "remote/gorlin/base64.h"
#include "support/error_text.h"
#include "support/test_paths.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Builds an instance through NewInstance on one fixed host, user and pair of directories, so that
// a test varies only ID, role and executor. Without an executor it gets a fresh fake with nothing
// scripted, which is enough for tests that run no command.
std::shared_ptr<Instance> Inst(int64_t id, const std::string& role,
                               std::shared_ptr<FakeExecutor> exec = nullptr) {
  config::Global g;
  g.ClusterName = "c1";
  g.UserPassword = "global user password";
  // Stored encrypted, as NewInstance is given it. The quote, the dollar and the blanks would be
  // changed by a shell that got to read the password.
  g.DBPassword = encrypt::Encrypt("it's $HOME and more");
  auto s = std::make_shared<config::DBServer>();
  s->ID = id;
  s->Host = "192.0.2.10";
  s->User = "omm";
  s->Role = role;
  s->AppDir = "/opt/vyx/app";
  s->DataDir = "/opt/vyx/data";
  if (!exec) exec = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  return NewInstance(g, s, testing::FakeMixin(exec));
}

std::vector<std::string> Order(const InstanceList& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i->DBServer->Role + " " + std::to_string(i->ID));
  return out;
}

TEST(RoleOrder, SortAndSeparate) {
  // The IDs are out of order on purpose: separating keeps the input order inside a role, sorting
  // does not. "Primary" is capitalised to show that the role is matched regardless of case, while
  // its spelling is kept.
  InstanceList insts = {Inst(3, "standby"), Inst(2, "cascade_standby"), Inst(5, "Primary"),
                        Inst(1, "standby"), Inst(4, "unknown")};
  // The server record sets no user password of its own, so the global one is filled in.
  EXPECT_EQ(insts[2]->DBServer->UserPassword, "global user password");
  auto [p, s, o] = SeperateInstanceByRole(insts);
  EXPECT_EQ(Order(p), std::vector<std::string>{"Primary 5"});
  EXPECT_EQ(Order(s), (std::vector<std::string>{"standby 3", "standby 1"}));
  EXPECT_EQ(Order(o), (std::vector<std::string>{"cascade_standby 2", "unknown 4"}));
  // Role ranks before ID: the primary comes first although 5 is the highest ID, then standby 1
  // before standby 3, then the two remaining roles.
  SortInstByRole(insts);
  EXPECT_EQ(Order(insts), (std::vector<std::string>{"Primary 5", "standby 1", "standby 3",
                                                    "cascade_standby 2", "unknown 4"}));
  EXPECT_TRUE(insts[0]->IsPrimary());
}

TEST(Probes, RoleFromTheStateFile) {
  base::Context ctx;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"01", "primary"}, {"04", "cascade_standby"}, {"08", "standby"}, {"05", "unknown"}};
  for (const auto& [byte, role] : cases) {
    auto exec = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
    // The blank before the byte and the newline after it must not count as part of the value.
    exec->On("od -An -N1 -t x1 '/opt/vyx/data/gaussdb.state'", testing::Out(" " + byte + "\n"));
    auto inst = Inst(1, "standby", exec);
    EXPECT_EQ(inst->GetRoleFromVodavStateFile(ctx), role);
    inst->InitRoleFromVodavStateFile(ctx);
    // "unknown" is a valid reading but never overwrites the record, so byte 05 leaves the
    // "standby" given to Inst in place. The other three replace it.
    EXPECT_EQ(inst->DBServer->Role, role == "unknown" ? "standby" : role);
  }
  auto exec = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  // The fake matches a part of the command, so this short key is enough. A byte outside the four
  // above is an error, not an "unknown" role.
  exec->On("od ", testing::Out("06"));
  EXPECT_EQ(ErrorOf([&] { Inst(1, "standby", exec)->InitRoleFromVodavStateFile(ctx); }),
            "parse role from gaussdb.state error, not an available role type: 06");
}

TEST(Probes, HAProcess) {
  base::Context ctx;
  struct Case {
    std::string out;
    std::string pid, conf, dir, err;
  };
  // The first word is the PID, the second the executable, whose parent directory becomes
  // InstallDir. ConfPath is the word after -c; in the second case nothing follows -c, so it stays
  // empty without an error. A line with a PID alone is refused.
  const std::vector<Case> cases = {
      {"  4711 /opt/ha/vyxha -c /opt/ha/node.conf\n", "4711", "/opt/ha/node.conf", "/opt/ha", ""},
      {"12 /usr/bin/run -x -c", "12", "", "/usr/bin/run", ""},
      {"4711", "", "", "", "bad format of ps result: 4711"},
  };
  for (const auto& c : cases) {
    auto exec = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
    exec->On("ps -o pid,cmd -u 'omm'", testing::Out(c.out));
    auto inst = Inst(1, "primary", exec);
    if (!c.err.empty()) {
      EXPECT_EQ(ErrorOf([&] { inst->GetHAProcess(ctx); }), c.err);
      continue;
    }
    const HAProcess p = inst->GetHAProcess(ctx);
    EXPECT_TRUE(p.HasProcess);
    EXPECT_EQ(p.PID, c.pid);
    EXPECT_EQ(p.ConfPath, c.conf);
    EXPECT_EQ(p.InstallDir, c.dir);
  }
  // With nothing scripted the probe finds no process, and reports that as a result, not as an
  // error.
  auto none = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  EXPECT_FALSE(Inst(1, "primary", none)->GetHAProcess(ctx).HasProcess);
}

TEST(Probes, DsscmdEncryptKeepsThePasswordOutOfTheCommand) {
  base::Context ctx;
  auto exec = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  // Only the text after "Cipher: " is returned; the prompt in front of it and the line end are
  // dropped.
  exec->On("dsscmd' encrypt", testing::Out("Please enter password to encrypt: \nCipher: abc==\n"));
  auto inst = Inst(1, "primary", exec);
  EXPECT_EQ(inst->DsscmdEncrypt(ctx), "abc==");
  const auto calls = exec->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Cmd, ". ~/.zuvak_vyxdb_env; '/opt/vyx/app/bin/dsscmd' encrypt");
  // The password goes in twice, once per line, and unquoted, because it travels on stdin where no
  // shell interprets it.
  EXPECT_EQ(calls[0].Opt.Stdin, "it's $HOME and more\nit's $HOME and more\n");
  EXPECT_TRUE(calls[0].Opt.DontLogCmd);

  auto silent = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  silent->On("dsscmd", testing::Out("no such thing"));
  EXPECT_EQ(ErrorOf([&] { Inst(1, "primary", silent)->DsscmdEncrypt(ctx); }),
            "not found cipher in dsscmd encrypt result: \"no such thing\"");
}

TEST(Probes, DsscmdEncryptWithTheStandIn) {
  // The stand-in's cipher is a salt and the PBKDF2 of the password it read: the password arrived
  // whole, quote, dollar and blanks included.
  // The installation is reached through a path with a blank and a quote in it as well.
  base::Context ctx;
  const std::filesystem::path dir = file::TempDir();
  const std::string odd = (dir / "app dir's").string();
  std::filesystem::create_directory_symlink(zuvak::testing::SourceDir() + "/tests/harness/standins",
                                            odd);
  for (const std::string& app : {zuvak::testing::SourceDir() + "/tests/harness/standins", odd}) {
    auto inst = Inst(1, "primary");
    inst->DBServer->AppDir = app;
    // Replaces the fake by a real local executor, so the command passes through an actual shell
    // and the quoting of the odd path is put to the test.
    inst->ExecMixin->DBUserExec = executor::NewLocal("127.0.0.1");
    std::string raw;
    ASSERT_TRUE(gorlin::internal::DecodeBase64(inst->DsscmdEncrypt(ctx), raw)) << app;
    // 16 bytes of salt, then 32 bytes of derived key.
    ASSERT_EQ(raw.size(), 16u + 32u);
    const std::string password = "it's $HOME and more";
    unsigned char want[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(raw.data()), 16, 10000, EVP_sha256(),
                      sizeof want, want);
    EXPECT_EQ(raw.substr(16), std::string(reinterpret_cast<char*>(want), sizeof want));
  }
  std::filesystem::remove_all(dir);
}

TEST(Probes, VIPCheck) {
  base::Context ctx;
  auto exec = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  auto inst = Inst(1, "primary", exec);
  // An empty address is answered without running anything, as the empty script list shows.
  EXPECT_FALSE(inst->CheckVIPActive(ctx, ""));
  EXPECT_TRUE(exec->Scripts().empty());
  exec->On("vip='10.0.0.100'", testing::Out("alive\n"));
  EXPECT_TRUE(inst->CheckVIPActive(ctx, "10.0.0.100"));
  EXPECT_FALSE(inst->CheckVIPActive(ctx, "10.0.0.1"));
}

}  // namespace
}  // namespace zuvak::clusterinfo
