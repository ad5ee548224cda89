// SSH trust between the database users on scripted executors: the exact scripts for
// ~/.ssh/config, known_hosts and /etc/hosts, what they do to a home directory, the order of the
// steps on every node, and a check that finds working trust and leaves everything as it is.
#include "deploy/ssh_trust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/file.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "support/recording_logger.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

namespace fs = std::filesystem;
using clusterinfo::testing::Out;
using zuvak::testing::FakeExecutor;
using zuvak::testing::RecordingLogger;

// The second server has an HA address beside its own, the third repeats its own as HA address
// and listens on 2222.
constexpr const char* kThree = R"(global:
  cluster_name: tru
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
    ha_ips: [10.1.0.2]
  - host: 10.0.0.3
    role: standby
    ha_ips: [10.0.0.3]
    ssh_option:
      user: root
      port: 2222
)";

// Keeps the public key it "downloads" and the content of every file it "uploads".
class KeyExecutor : public FakeExecutor {
 public:
  using FakeExecutor::FakeExecutor;
  // Each upload overwrites this, so it holds the content of the last one. The build test checks
  // that there was exactly one upload before comparing it.
  std::string uploaded;

 protected:
  // The base call comes first so the transfer still goes through the fake. Then the local file
  // gets a key line containing this executor's host, which makes the nodes' keys distinct and lets
  // the merged file be checked for completeness and order.
  void DoDownload(const base::Context& ctx, const std::string& remote, const std::string& local,
                  const executor::TransferOpts& opts) override {
    FakeExecutor::DoDownload(ctx, remote, local, opts);
    std::ofstream(local) << "ssh-ed25519 KEY" << Host() << " vyx@" << Host() << "\n";
  }
  // The content is read during the call, so the check does not depend on the local file still
  // existing once the build has finished.
  void DoUpload(const base::Context& ctx, const std::string& local, const std::string& remote,
                const executor::TransferOpts& opts) override {
    FakeExecutor::DoUpload(ctx, local, remote, opts);
    uploaded = file::ReadContent(local);
  }
};

// Runs an Installer over an offline model whose nodes each get a KeyExecutor in place of a
// connection. Tests script the answers through execs_, call the installer or the free functions,
// then read back the recorded commands and transfers.
class SSHTrustTest : public clusterinfo::testing::ClusterTest {
 protected:
  // May be called more than once in a test. Each call replaces in_, so a reference from an earlier
  // call must not be used afterwards, and hosts that appear again get new executors with an empty
  // command record.
  Installer& Make(const std::string& yaml = kThree) {
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    std::shared_ptr<clusterinfo::ClusterInfo> model = OfflineModel(cfg_.get());
    // Numbers the nodes in model order, so the first one answers with host name h1 and keys ending
    // in N1, the second with h2 and N2.
    int i = 0;
    for (const auto& ln : model->LogicNodes()) {
      auto exec = std::make_shared<KeyExecutor>(ln->Host, ln->User);
      const std::string n = std::to_string(++i);
      exec->On("hostname", Out("h" + n));
      // The reply mixes two keys, each with a trailing comment, and a line that is no key. The
      // expected known_hosts lines have just the type and the key, so both the comment and the
      // stray line must be dropped on the way.
      exec->On("ssh_host_", Out("ssh-ed25519 AAAAC3N" + n + " root@h" + n +
                                "\nnot a key line\nssh-rsa AAAAB3N" + n + "+/= root@h" + n));
      // The home directory in this answer is where the /home/vyx/.ssh paths in the build test come
      // from.
      exec->On("getent passwd", Out("vyx:x:1000:1000::/home/vyx:/bin/bash"));
      execs_[ln->Host] = exec;
      // The node's own SSH option stays: its port goes into the peers' entries.
      auto mixin = std::make_shared<clusterinfo::ExecMixin>("tru", ln->Host, ln->User,
                                                            ln->GetSSHOption(), "");
      mixin->DBUserExec = exec;
      ln->ExecMixin = mixin;
      ln->BindExecToInstance();
    }
    in_ = std::make_unique<Installer>(cfg_.get(), std::make_shared<Option>(), model);
    // The recorder belongs to the fixture and not to the installer, so its counts add up over all
    // calls of Make in one test.
    in_->lg = log_;
    return *in_;
  }
  // The node's commands that contain `fragment`, by position.
  static std::vector<size_t> At(const FakeExecutor& e, const std::string& fragment) {
    std::vector<size_t> at;
    const auto cmds = e.Commands();
    for (size_t i = 0; i < cmds.size(); ++i) {
      // A command is listed once however often the fragment occurs in it, so the size of the
      // result is a number of commands and comparing two positions gives their order.
      if (base::Contains(cmds[i], fragment)) at.push_back(i);
    }
    return at;
  }

  std::unique_ptr<config::Config> cfg_;
  std::unique_ptr<Installer> in_;
  // Keyed by the node's own host address, never by an HA address. Using [] with an unknown host
  // would insert a null pointer.
  std::map<std::string, std::shared_ptr<KeyExecutor>> execs_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
};

// The peers cover the address cases: the second node yields two entries, HA address first, both
// under h2, while the third yields a single one because its HA address equals its own.
TEST_F(SSHTrustTest, ScriptsOfConfigKnownHostsAndEtcHosts) {
  auto& in = Make();
  const PeerTexts t = BuildPeerTexts(ctx_, in.Cinfo->LogicNodes());
  EXPECT_EQ(UserSSHScript(t, true), R"(#!/usr/bin/env bash

set -e

unset LD_LIBRARY_PATH
[ ! -d ~/.ssh ] && mkdir ~/.ssh && chmod 700 ~/.ssh;
if [ -f ~/.ssh/zuvak_ed25519 ]; then rm -f ~/.ssh/zuvak_ed25519; fi;
ssh-keygen -t ed25519 -f ~/.ssh/zuvak_ed25519 -N ''

[ ! -f ~/.ssh/config ] && touch ~/.ssh/config && chmod 600 ~/.ssh/config
cat >> ~/.ssh/config << 'EOF'

Host 10.0.0.1 h1
	HostName 10.0.0.1
	IdentityFile ~/.ssh/zuvak_ed25519
	User vyx
	Port 22
	StrictHostKeyChecking yes
Host 10.1.0.2 h2
	HostName 10.1.0.2
	IdentityFile ~/.ssh/zuvak_ed25519
	User vyx
	Port 22
	StrictHostKeyChecking yes
Host 10.0.0.2 h2
	HostName 10.0.0.2
	IdentityFile ~/.ssh/zuvak_ed25519
	User vyx
	Port 22
	StrictHostKeyChecking yes
Host 10.0.0.3 h3
	HostName 10.0.0.3
	IdentityFile ~/.ssh/zuvak_ed25519
	User vyx
	Port 2222
	StrictHostKeyChecking yes
EOF

[ -f ~/.ssh/known_hosts ] || { touch ~/.ssh/known_hosts && chmod 600 ~/.ssh/known_hosts; }
known=$(mktemp ~/.ssh/known_hosts.XXXXXX)
awk 'NR == FNR { drop[$1] = 1; next } { n = split($1, names, ","); for (i = 1; i <= n; i++) if (names[i] in drop) next; print }' - ~/.ssh/known_hosts > "$known" << 'EOF'
10.0.0.1
10.1.0.2
10.0.0.2
[10.0.0.3]:2222
EOF
cat >> "$known" << 'EOF'
10.0.0.1 ssh-ed25519 AAAAC3N1
10.0.0.1 ssh-rsa AAAAB3N1+/=
10.1.0.2 ssh-ed25519 AAAAC3N2
10.1.0.2 ssh-rsa AAAAB3N2+/=
10.0.0.2 ssh-ed25519 AAAAC3N2
10.0.0.2 ssh-rsa AAAAB3N2+/=
[10.0.0.3]:2222 ssh-ed25519 AAAAC3N3
[10.0.0.3]:2222 ssh-rsa AAAAB3N3+/=
EOF
chmod 600 "$known"
mv -f "$known" ~/.ssh/known_hosts
)");
  // With true, the marked lines are deleted before the new ones are appended, so repeated runs
  // leave one set. The marker at the end of each line is what sed matches.
  EXPECT_EQ(EtcHostsScript(t, true), R"(#!/usr/bin/env bash
sed -i -e '/# zuvak added/d' /etc/hosts
cat >> /etc/hosts << 'EOF'

10.0.0.1  h1  # zuvak added
10.1.0.2  h2  # zuvak added
10.0.0.2  h2  # zuvak added
10.0.0.3  h3  # zuvak added
EOF
)");
  // With false, the sed step is left out and lines already marked stay.
  EXPECT_EQ(EtcHostsScript(t, false), R"(#!/usr/bin/env bash
cat >> /etc/hosts << 'EOF'

10.0.0.1  h1  # zuvak added
10.1.0.2  h2  # zuvak added
10.0.0.2  h2  # zuvak added
10.0.0.3  h3  # zuvak added
EOF
)");
  // A quote within a name closes the string, adds an escaped quote and opens it again, so h'2
  // becomes 'h'\''2' and remains one array element. The script prints one yes or no per name, in
  // the order given.
  EXPECT_EQ(TrustCheckScript({"10.0.0.1", "h'2"}), R"(
NEED_CHECK=('10.0.0.1' 'h'\''2')
for NC in "${NEED_CHECK[@]}"; do
if ssh -o NumberOfPasswordPrompts=0 -o BatchMode=yes -- "$NC" "date" > /dev/null 2>&1;then echo yes; else echo no; fi;
done
)");
}

// The check run by bash against a recording ssh: each name is one destination after "--", so a
// name cannot split into words nor pass for an option of ssh.
TEST_F(SSHTrustTest, TrustCheckPassesEachNameAsOneDestination) {
  const fs::path dir = file::TempDir();
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin/ssh") << "#!/bin/sh\nprintf '%s|' \"$@\" >>\"" << (dir / "argv").string()
                                 << "\"\necho >>\"" << (dir / "argv").string() << "\"\n";
  fs::permissions(dir / "bin/ssh", fs::perms::owner_all);
  std::ofstream(dir / "run.sh") << TrustCheckScript({"h1", "-oProxyCommand=touch x", "a b"});
  // The directory goes in front of PATH so that the recording ssh is found first, while bash and
  // the other tools are still found behind it.
  const std::string cmd = "PATH=" + (dir / "bin").string() + ":$PATH bash " +
                          (dir / "run.sh").string() + " >" + (dir / "out").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string opts = "-o|NumberOfPasswordPrompts=0|-o|BatchMode=yes|--|";
  EXPECT_EQ(file::ReadContent(dir / "argv"),
            opts + "h1|date|\n" + opts + "-oProxyCommand=touch x|date|\n" + opts + "a b|date|\n");
  EXPECT_EQ(file::ReadContent(dir / "out"), "yes\nyes\nyes\n");
  fs::remove_all(dir);
}

// The user script run in a home of its own: older lines of the peers' names go, other hosts'
// lines stay, and a hostile host name stays text.
TEST_F(SSHTrustTest, UserScriptReplacesKnownHostsAndKeepsPeerTextsLiteral) {
  const fs::path home = file::TempDir();
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh/known_hosts") << "10.0.0.1 ssh-rsa OLD\n"
                                              "10.0.0.9 ssh-rsa KEEP\n"
                                              "other,10.0.0.2 ssh-rsa OLD2\n"
                                              "10.0.0.3 ssh-rsa KEEP2\n";
  PeerTexts t;
  // In an unquoted here-document the shell would run both substitutions. The script changes to the
  // home directory first, so a file made by touch would appear where the last check looks for it.
  t.client_entries = "\nHost 10.0.0.1 $(touch pwned)`id`\n\tHostName 10.0.0.1";
  t.known_names = {"10.0.0.1", "10.0.0.2", "[10.0.0.3]:2222"};
  t.known_lines = {"10.0.0.1 ssh-ed25519 NEW1", "[10.0.0.3]:2222 ssh-ed25519 NEW3"};
  const fs::path script = home / "run.sh";
  std::ofstream(script) << UserSSHScript(t, false);
  const std::string cmd =
      "cd " + home.string() + " && HOME=" + home.string() + " bash " + script.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Kept lines come first in their old order, followed by the new ones.
  EXPECT_EQ(file::ReadContent(home / ".ssh/known_hosts"),
            "10.0.0.9 ssh-rsa KEEP\n10.0.0.3 ssh-rsa KEEP2\n10.0.0.1 ssh-ed25519 NEW1\n"
            "[10.0.0.3]:2222 ssh-ed25519 NEW3\n");
  // The mask leaves just the permission bits, which must be exactly 0600.
  EXPECT_EQ(fs::status(home / ".ssh/known_hosts").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(file::ReadContent(home / ".ssh/config"), t.client_entries + "\n");
  EXPECT_FALSE(fs::exists(home / "pwned"));
  fs::remove_all(home);
}

TEST_F(SSHTrustTest, BuildMakesKeysThenMergesAndUploadsThemEverywhere) {
  auto& in = Make();
  in.BuildSSHTrust(ctx_);
  EXPECT_TRUE(in.ssh_trust_ok);
  EXPECT_EQ(log_->Count("ssh trust build success"), 1);
  // The steps are compared by their position in each node's own record, which says nothing about
  // the order between nodes.
  for (const auto& [host, e] : execs_) {
    // Old key files, then the key and its entries, then /etc/hosts, then the merged keys.
    const auto rm = At(*e,
                       "files=('/home/vyx/.ssh/zuvak_ed25519.pub' "
                       "'/home/vyx/.ssh/zuvak_ed25519')");
    const auto keygen = At(*e, "ssh-keygen -t ed25519");
    const auto hosts = At(*e, "sed -i -e '/# zuvak added/d' /etc/hosts");
    const auto keys =
        At(*e,
           "if [ -f '/home/vyx/.ssh/authorized_keys' ]; then cat "
           "'/home/vyx/.ssh/authorized_keys.tmp' >> '/home/vyx/.ssh/authorized_keys'");
    // These are fatal assertions because the code below indexes element 0 of each list.
    ASSERT_EQ(rm.size(), 1u) << host;
    ASSERT_EQ(keygen.size(), 1u) << host;
    ASSERT_EQ(hosts.size(), 1u) << host;
    ASSERT_EQ(keys.size(), 1u) << host;
    // Each peer's host keys are read once for all nodes.
    EXPECT_EQ(At(*e, "ssh_host_").size(), 1u) << host;
    EXPECT_LT(rm[0], keygen[0]);
    EXPECT_LT(keygen[0], hosts[0]);
    EXPECT_LT(hosts[0], keys[0]);
    // A position found by At also indexes Calls(), which gives the options of that same command.
    // Writing /etc/hosts needs root, so sudo must be requested.
    EXPECT_TRUE(e->Calls()[hosts[0]].Opt.RequireSudo) << host;
    ASSERT_EQ(e->Downloads().size(), 1u);
    EXPECT_EQ(e->Downloads()[0].From, "/home/vyx/.ssh/zuvak_ed25519.pub");
    ASSERT_EQ(e->Uploads().size(), 1u);
    EXPECT_EQ(e->Uploads()[0].To, "/home/vyx/.ssh/authorized_keys.tmp");
    // Every node's key, in engine order.
    std::string want;
    for (const auto& lni : in.logic_node_installers) {
      // One newline ends the downloaded key file and the second follows it in the merged text, so
      // a key file without a final newline would not run into the next key.
      want += "ssh-ed25519 KEY" + lni->Node->Host + " vyx@" + lni->Node->Host + "\n\n";
    }
    EXPECT_EQ(e->uploaded, want) << host;
  }
}

// With SkipCreateUser set, the build first checks the existing trust and stops there if every
// login works, both by address and by name.
TEST_F(SSHTrustTest, SkipCreateUserWithWorkingTrustChangesNothing) {
  auto& in = Make();
  in.Opt->SkipCreateUser = true;
  // Both check scripts contain this fragment, so one answer with a line for each of the three
  // hosts serves both.
  for (auto& [host, e] : execs_) e->On("NEED_CHECK", Out("yes\nyes\nyes"));
  in.BuildSSHTrust(ctx_);
  EXPECT_TRUE(in.ssh_trust_ok);
  EXPECT_EQ(log_->Count("ssh trust already established"), 1);
  for (const auto& [host, e] : execs_) {
    // Two checks: by address, then by the hosts' names.
    const auto scripts = e->Scripts();
    ASSERT_EQ(scripts.size(), 2u) << host;
    // The list has each node's own address, including that of the node running the check, but not
    // the HA address 10.1.0.2.
    EXPECT_TRUE(base::Contains(scripts[0], "NEED_CHECK=('10.0.0.1' '10.0.0.2' '10.0.0.3')"));
    EXPECT_TRUE(base::Contains(scripts[1], "NEED_CHECK=('h1' 'h2' 'h3')"));
    for (const auto& c : e->Commands()) {
      EXPECT_FALSE(base::Contains(c, "ssh-keygen") || base::Contains(c, "rm -f") ||
                   base::Contains(c, "/etc/hosts") || base::Contains(c, "authorized_keys"))
          << c;
    }
    EXPECT_TRUE(e->Uploads().empty());
  }

  // One node that cannot reach one host by name: the trust is built.
  auto& again = Make();
  again.Opt->SkipCreateUser = true;
  for (auto& [host, e] : execs_) e->On("NEED_CHECK", Out("yes\nyes\nyes"));
  // This longer fragment occurs only in the check by name, so the check by address still answers
  // yes three times. The single no, for h2 on one node, is enough to make the name result false
  // for the whole cluster.
  execs_["10.0.0.2"]->On("NEED_CHECK=('h1'", Out("yes\nno\nyes"));
  const auto [ip, name] = again.checkSSHTrust(ctx_);
  EXPECT_TRUE(ip);
  EXPECT_FALSE(name);
  again.BuildSSHTrust(ctx_);
  EXPECT_TRUE(again.ssh_trust_ok);
  // The executors are new since the second Make, so this one key generation belongs to the build
  // just run.
  EXPECT_EQ(At(*execs_["10.0.0.1"], "ssh-keygen").size(), 1u);
}

TEST_F(SSHTrustTest, CheckOfOneNodeRunsNothingAndFailuresMeanNoTrust) {
  auto& one = Make(R"(global:
  cluster_name: tru
  user: vyx
  base_dir: /data/vyx
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.1
    role: primary
)");
  // A single node has no peer to reach, so the check reports trust without sending a command.
  EXPECT_EQ(one.checkSSHTrust(ctx_), std::make_pair(true, true));
  EXPECT_TRUE(execs_["10.0.0.1"]->Commands().empty());

  // A check that cannot run counts as no trust; a failing key step leaves the flag down.
  auto& in = Make();
  in.Opt->SkipCreateUser = true;
  // The failed check is not passed on as an error. The build carries on to generate keys, and the
  // failure scripted next for that step is the one that ends it.
  execs_["10.0.0.3"]->On("NEED_CHECK", {"", "refused", std::make_exception_ptr(base::Error("x"))});
  execs_["10.0.0.3"]->On("ssh-keygen", {"", "no space", std::make_exception_ptr(base::Error("y"))});
  EXPECT_THROW(in.BuildSSHTrust(ctx_), std::exception);
  EXPECT_FALSE(in.ssh_trust_ok);
  EXPECT_EQ(log_->Count("generate ssh key file: "), 1);
  // Keys are handed out only after the key step, so even a node whose own part worked receives
  // none.
  EXPECT_TRUE(execs_["10.0.0.1"]->Uploads().empty());
}

TEST_F(SSHTrustTest, NodeWithoutSudoKeepsEtcHostsAndAppendOnlyAdds) {
  auto& in = Make();
  // Without sudo the node's /etc/hosts is left alone, while the other nodes still get their lines.
  execs_["10.0.0.2"]->SetSudo(false);
  const auto nodes = in.Cinfo->LogicNodes();
  for (const auto& ln : nodes) GenSSHKey(ctx_, *ln, nodes);
  EXPECT_TRUE(At(*execs_["10.0.0.2"], "/etc/hosts").empty());
  EXPECT_EQ(At(*execs_["10.0.0.1"], "/etc/hosts").size(), 1u);

  for (const auto& ln : nodes) AppendSSHNeighbors(ctx_, *ln, nodes);
  const auto e = execs_["10.0.0.1"];
  // The first of the two commands comes from GenSSHKey and the second from AppendSSHNeighbors,
  // which must not delete the lines written before.
  ASSERT_EQ(At(*e, "/etc/hosts").size(), 2u);
  EXPECT_FALSE(base::Contains(e->Commands()[At(*e, "/etc/hosts")[1]], "sed -i"));
  // Appending keeps the existing key pair: there is still one key generation, but a second block
  // of entries in the ssh config.
  EXPECT_EQ(At(*e, "ssh-keygen").size(), 1u);
  EXPECT_EQ(At(*e, "cat >> ~/.ssh/config << 'EOF'").size(), 2u);
}

}  // namespace
}  // namespace zuvak::install
