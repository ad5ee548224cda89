// The execution identities on the scripted executor: which identity runs what, the fallbacks,
// the caches and the move to a new address.
#include <gtest/gtest.h>

#include "cluster/auth.h"
#include "cluster/exec_mixin.h"
#include "cluster_testing.h"
#include "core/sshkey.h"
#include "remote/executor/ssh.h"
#include "support/error_text.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::ErrorOf;
using zuvak::testing::FakeExecutor;

// Builds the error of a refused login: an SSHConnectError whose inner text says that no supported
// authentication methods remain. The second half of the first test uses the same wrapper around
// "connection refused" and gets a different result, so the text inside the wrapper matters, not
// just its type.
std::exception_ptr Refused() {
  return std::make_exception_ptr(executor::SSHConnectError(std::make_exception_ptr(
      base::Error("ssh: handshake failed: ssh: unable to authenticate, attempted methods "
                  "[none publickey], no supported methods remain"))));
}

class IdentitiesTest : public testing::ClusterTest {};

TEST_F(IdentitiesTest, FallbacksOfTheOperations) {
  auto user = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  auto sudo = std::make_shared<FakeExecutor>("192.0.2.10", "root");
  user->FailConnect(Refused());
  auto m = testing::FakeMixin(user, sudo);
  m->ExecCommand(ctx_, "whoami");
  m->UserExecute(ctx_, "whoami");
  m->UserExecAsScript(ctx_, "echo script");
  m->SudoExecute(ctx_, "id");
  // All four calls land on the sudo executor in call order. The plain command arrives unchanged
  // and so runs as root, the user command is wrapped in su to omm, and the script names omm in
  // RunUser instead of in its text.
  const auto calls = sudo->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Cmd, "whoami");
  EXPECT_EQ(calls[1].Cmd, "sudo su - omm -c \"whoami\"");
  EXPECT_EQ(calls[2].Opt.RunUser, "omm");
  EXPECT_TRUE(calls[2].Opt.RequireSudo);
  EXPECT_TRUE(calls[3].Opt.RequireSudo);

  // A refused connection other than a login refusal: plain commands do not switch.
  auto down = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  down->FailConnect(std::make_exception_ptr(
      executor::SSHConnectError(std::make_exception_ptr(base::Error("connection refused")))));
  auto m2 = testing::FakeMixin(down, std::make_shared<FakeExecutor>());
  EXPECT_EQ(ErrorOf([&] { m2->ExecCommand(ctx_, "true"); }), "SSHConnectError: connection refused");
  EXPECT_NO_THROW(m2->UserExecute(ctx_, "true"));

  // Neither identity: nothing runs, nothing fails, except where an executor is asked for.
  auto none = testing::FakeMixin(nullptr, std::make_shared<FakeExecutor>());
  // The mixin is built with a sudo executor and loses it here, which leaves both identities null.
  none->SudoExec = nullptr;
  EXPECT_EQ(none->ExecCommand(ctx_, "true").Stdout, "");
  EXPECT_FALSE(none->IsPortFree(ctx_, 26000));
  EXPECT_EQ(ErrorOf([&] { none->GetUserExecutor(ctx_); }),
            "[ZUVAK-50109] [HOST:192.0.2.10] both user exec and sudo exec are nil");
}

TEST_F(IdentitiesTest, SudoOfTheDatabaseUserIsPromotedOnce) {
  auto user = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  auto m = testing::FakeMixin(user);
  // The user executor itself becomes the sudo executor and is kept in SudoExec, so both identities
  // share one object.
  EXPECT_EQ(m->GetSudoExecutor(ctx_), user);
  EXPECT_EQ(m->SudoExec, user);
  auto plain = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  // Without sudo nothing is promoted. The getter reports that with null, while the calls that
  // cannot go on without an executor throw.
  plain->SetSudo(false);
  auto m2 = testing::FakeMixin(plain);
  EXPECT_EQ(m2->GetSudoExecutor(ctx_), nullptr);
  EXPECT_EQ(ErrorOf([&] { m2->SudoExecute(ctx_, "true"); }),
            "[ZUVAK-4049] no sudo executor provided");
  EXPECT_EQ(ErrorOf([&] { m2->BuildDBUserAuth(ctx_); }), "no available executor to build auth");
}

TEST_F(IdentitiesTest, CachedHostFacts) {
  auto user = std::make_shared<FakeExecutor>("192.0.2.10", "omm");
  // The warning stands before the name, so the host name has to come from the last line of the
  // output.
  user->On("hostname", testing::Out("warning: something\nhost-a\n"));
  user->On("/proc/1/cgroup", testing::Out("in-container"));
  user->On("getent passwd", testing::Out("omm:x:1000:1000::/home/omm:/bin/bash"));
  auto m = testing::FakeMixin(user);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m->GetHostname(ctx_), "host-a");
    EXPECT_TRUE(m->IsInContainer(ctx_));
    EXPECT_EQ(m->GetUserHome(ctx_, "omm"), "/home/omm");
  }
  // Two rounds of three lookups leave three commands, so the second round came from the caches.
  EXPECT_EQ(user->Calls().size(), 3u);
  // The script would still answer "host-a", so the new name can only come from the cached value.
  m->SetHostname("renamed");
  EXPECT_EQ(m->GetHostname(ctx_), "renamed");
}

TEST_F(IdentitiesTest, ReplaceIPMovesTheStoredLogin) {
  SSHUserAuth r;
  r.Host = "192.0.2.50";
  r.Port = 22;
  r.User = "omm";
  r.PrivateKeyBytes = ssh::GenerateKeyPair("c1").private_pem;
  StoreAuth("c1", r);
  auto opt = std::make_shared<config::SSHOption>();
  // The mixin shares this object: ReplaceIP changes the host in it, and the caller sees the new
  // address.
  opt->Host = "192.0.2.50";
  opt->User = "root";
  auto m = NewExecMixin(ctx_, "c1", "192.0.2.50", "omm", opt, "");
  ASSERT_TRUE(m->DBUserExec && m->SudoExec);  // built from the store, not connected

  m->ReplaceIP(ctx_, "192.0.2.51");
  EXPECT_EQ(opt->Host, "192.0.2.51");
  EXPECT_EQ(m->SudoExec->Host(), "192.0.2.51");
  ASSERT_TRUE(m->DBUserExec);
  EXPECT_EQ(m->DBUserExec->Host(), "192.0.2.51");
  // The record is moved, not copied: it loads under the new address with its inner host updated,
  // and the old address no longer finds it.
  EXPECT_EQ(LoadAuth("c1", "192.0.2.51", "omm").Opt->Host, "192.0.2.51");
  EXPECT_EQ(ErrorOf([&] { LoadAuth("c1", "192.0.2.50", "omm"); }), "auth data not exist");
}

}  // namespace
}  // namespace zuvak::clusterinfo
