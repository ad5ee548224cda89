#include <gtest/gtest.h>
#include <libssh/sftp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "remote/gorlin/client.h"
#include "remote/gorlin/known_hosts.h"
#include "remote/gorlin/sftp.h"
#include "sshd.h"
#include "support/error_text.h"

namespace zuvak::gorlin {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using zuvak::testing::ErrorOf;

Config LoopbackConfig(const testing::LoopbackSshd& sshd) {
  Config cfg;
  cfg.User = sshd.user();
  cfg.Host = "127.0.0.1";
  cfg.Port = sshd.port();
  cfg.KeyPath = sshd.key();
  cfg.Timeout = std::chrono::seconds(10);
  cfg.Callback = [want = sshd.host_public_key()](const std::string&, const std::string&,
                                                 const PublicKey& key) {
    if (key.Type + " " + key.Base64() != want) {
      throw base::Error("not the loopback server's key");
    }
  };
  return cfg;
}

std::string WriteRandomFile(const fs::path& path, size_t size) {
  std::mt19937_64 rng(size);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary) << data;
  return data;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GorlinTest, AddressesAndCommandText) {
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", 22), "[fe80::1%eth0]:22");
  EXPECT_EQ(JoinHostPort("db1", 2222), "db1:2222");
  EXPECT_EQ(SplitHostPort("[fe80::1%eth0]:22"), std::make_pair(std::string("fe80::1%eth0"), 22u));
  EXPECT_EQ(SplitHostPort("10.0.0.1:2222"), std::make_pair(std::string("10.0.0.1"), 2222u));
}

TEST(GorlinTest, KeyLoginRunsCommandsWithSeparateStreamsEnvAndStatus) {
  ZT_NEED_SSHD(sshd);
  auto client = Dial("tcp", LoopbackConfig(*sshd));

  auto cmd = client->Command("ls", {"-l", "/tmp"});
  EXPECT_EQ(cmd->String(), "ls -l /tmp");
  EXPECT_EQ(client->Command("ls")->String(), "ls ");

  std::string out, err;
  auto run = client->Command("echo out; echo err >&2; echo $ZT_A-$ZT_B; cat");
  run->Env = {"ZT_A=x=y", "ZT_B"};
  run->Stdout = &out;
  run->Stderr = &err;
  run->Run();  // cat ends at once: nothing is sent on its standard input
  EXPECT_EQ(out, "out\nx=y-\n");
  EXPECT_EQ(err, "err\n");

  try {
    client->Command("exit 3")->Run();
    FAIL() << "no error";
  } catch (const ExitError& e) {
    EXPECT_EQ(e.ExitStatus(), 3);
    EXPECT_STREQ(e.what(), "Process exited with status 3");
  }
  EXPECT_EQ(ErrorOf([&] { client->Command("kill -KILL $$")->Run(); }),
            "Process exited with status -1 from signal KILL");
  EXPECT_EQ(client->Run("echo both; echo two >&2"), "both\ntwo\n");
}

TEST(GorlinTest, RefusedEnvironmentFailsTheSetUp) {
  ZT_NEED_SSHD(sshd);
  auto client = Dial("tcp", LoopbackConfig(*sshd));
  auto cmd = client->Command("true");
  cmd->Env = {"NOT_ACCEPTED=1"};
  const std::string err = ErrorOf([&] { cmd->Run(); });
  EXPECT_EQ(err.rfind("cmd init: ", 0), 0u) << err;
}

TEST(GorlinTest, LoginMethodsAndRefusal) {
  ZT_NEED_SSHD(sshd);
  Config cfg = LoopbackConfig(*sshd);

  // A key with its passphrase logs in; without it (or with a wrong one) the key is left out and
  // nothing else is offered.
  cfg.KeyPath = sshd->key_with_passphrase();
  cfg.Passphrase = testing::LoopbackSshd::kPassphrase;
  std::vector<std::string> skipped;
  cfg.KeySkipped = [&](const std::string& path, const std::string& why) {
    skipped.push_back(path + ": " + why);
  };
  EXPECT_EQ(Dial("tcp", cfg)->Run("echo ok"), "ok\n");
  EXPECT_TRUE(skipped.empty());
  for (const std::string pass : {"", "wrong"}) {
    cfg.Passphrase = pass;
    EXPECT_EQ(ErrorOf([&] { Dial("tcp", cfg); }),
              "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none], no "
              "supported methods remain");
  }
  const std::string key = sshd->key_with_passphrase();
  EXPECT_EQ(skipped,
            (std::vector<std::string>{
                key + ": ssh: cannot parse private key " + key +
                    ": not a key, or one that needs a passphrase",
                key + ": ssh: cannot parse private key " + key + ": wrong passphrase or not a key",
            }));
  cfg.KeySkipped = nullptr;

  // A missing key file is no error by itself; a password is then all that is offered.
  cfg.KeyPath = "/nonexistent/id_rsa";
  cfg.Passphrase.clear();
  cfg.Password = "not-the-password";
  EXPECT_NE(ErrorOf([&] { Dial("tcp", cfg); }).find("no supported methods remain"),
            std::string::npos);

  // Given methods come first.
  cfg.Password.clear();
  cfg.Auth = Key(sshd->key(), "");
  EXPECT_EQ(Dial("tcp", cfg)->Run("echo given"), "given\n");

  EXPECT_NE(ErrorOf([] { GetSigner("/nonexistent/key", ""); }), "");

  // Without a host-key check nothing is dialled, for the target or the jump host.
  Config unchecked = LoopbackConfig(*sshd);
  unchecked.Callback = nullptr;
  EXPECT_EQ(ErrorOf([&] { Dial("tcp", unchecked); }), "ssh: must specify HostKeyCallback");
  Config via = LoopbackConfig(*sshd);
  via.Proxy = std::make_shared<Config>(unchecked);
  EXPECT_EQ(ErrorOf([&] { Dial("tcp", via); }), "ssh: must specify HostKeyCallback");
}

TEST(GorlinTest, ConnectFailuresNameTheAddress) {
  ZT_NEED_SSHD(sshd);
  Config cfg = LoopbackConfig(*sshd);
  cfg.Port = 1;  // nothing listens there
  EXPECT_EQ(ErrorOf([&] { Dial("tcp", cfg); }),
            "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(GorlinTest, CancelInterruptsTheRemoteCommandAndReturnsAtOnce) {
  ZT_NEED_SSHD(sshd);
  auto client = Dial("tcp", LoopbackConfig(*sshd));
  const std::string mark = sshd->dir() + "/interrupted";
  // The command runs until the test lets it go, after Run returned: a Run that waits for it hangs.
  // It also ends once the sshd's directory is gone, should the test end before it saw the file:
  // left behind, it would start ten processes a second for as long as the machine stays up.
  const std::string stop = sshd->dir() + "/stop";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cmd =
      client->CommandContext(ctx, "trap 'touch " + mark + "; exit 130' INT; until [ -e " + stop +
                                      " ] || [ ! -d " + sshd->dir() + " ]; do sleep 0.1; done");
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(300));
    cancel();
  });
  EXPECT_EQ(ErrorOf([&] { cmd->Run(); }), "context canceled");
  canceller.join();
  std::ofstream{stop};
  // sshd refuses signals to root sessions (they run without privilege separation), so whether
  // the INT arrived is checked with an ordinary user on the test hosts.
  // The connection serves on.
  EXPECT_EQ(client->Run("echo still"), "still\n");
}

// Fills the stack below the caller with a pattern, over where the frames of a call just made lay.
[[gnu::noinline]] void Scribble(int depth) {
  volatile char pad[1024];
  for (auto& c : pad) c = static_cast<char>(0xa5);
  if (depth > 0) Scribble(depth - 1);
}

// Output's string goes with the call: output that arrives after a cancel must not be appended to
// it. (sshd refuses signals to root sessions, so the command runs on and keeps sending.)
TEST(GorlinTest, OutputCancelledStopsFillingItsString) {
  ZT_NEED_SSHD(sshd);
  auto client = Dial("tcp", LoopbackConfig(*sshd));
  for (const bool combined : {false, true}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto cmd = client->CommandContext(ctx, "head -c 300000000 /dev/zero");
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(milliseconds(200));
      cancel();
    });
    EXPECT_EQ(ErrorOf([&] { combined ? cmd->CombinedOutput() : cmd->Output(); }),
              "context canceled");
    canceller.join();
    const auto until = std::chrono::steady_clock::now() + milliseconds(500);
    while (std::chrono::steady_clock::now() < until) Scribble(64);
    cmd.reset();
  }
  EXPECT_EQ(client->Run("echo still"), "still\n");
}

TEST(GorlinTest, ChannelsBeyondTheServersLimitWaitForAFreeOne) {
  ZT_NEED_SSHD(sshd);
  auto client = Dial("tcp", LoopbackConfig(*sshd));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::vector<std::string> errors(13);
  for (int i = 0; i < 13; ++i) {
    threads.emplace_back([&, i] {
      try {
        // Standard output only: the login shell of the machine's user may talk on stderr.
        const std::string got = client
                                    ->CommandContext(base::Context::Background(),
                                                     "sleep 0.5; echo " + std::to_string(i))
                                    ->Output();
        if (got == std::to_string(i) + "\n") {
          ++ok;
        } else {
          errors[i] = "got " + got;
        }
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 13) << ::testing::PrintToString(errors);
}

// Connections through one jump login with one pool travel over one connection to the jump host,
// more of them than the server allows sessions on a connection; it stays while one of them is
// open. A jump host that cannot be reached fails every dial waiting for it.
TEST(GorlinTest, ConnectionsThroughOneJumpLoginShareItsConnection) {
  ZT_NEED_SSHD(sshd);
  const auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto fds = open_fds();
  Config cfg = LoopbackConfig(*sshd);
  cfg.Proxy = std::make_shared<Config>(LoopbackConfig(*sshd));
  cfg.Jumps = std::make_shared<JumpPool>();
  constexpr int kTargets = 12;
  std::vector<std::shared_ptr<Client>> clients(kTargets);
  std::vector<std::string> errors(kTargets);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTargets; ++i) {
    threads.emplace_back([&, i] {
      try {
        clients[i] = Dial("tcp", cfg);
        const std::string got =
            clients[i]
                ->CommandContext(base::Context::Background(), "echo " + std::to_string(i))
                ->Output();
        if (got != std::to_string(i) + "\n") errors[i] = "got " + got;
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(errors, std::vector<std::string>(kTargets)) << ::testing::PrintToString(errors);
  EXPECT_EQ(cfg.Jumps->Dialled(), 1);

  // Closed, then dropped (the destructor closes again): the jump host's connection stays for the
  // one still riding.
  for (int i = 0; i + 1 < kTargets; ++i) {
    clients[i]->Close();
    clients[i].reset();
  }
  ASSERT_TRUE(clients.back());
  EXPECT_EQ(clients.back()->Run("echo left"), "left\n");
  EXPECT_FALSE(clients.back()->Lost());
  clients.back()->Close();
  // The last one off closed it: the next dial makes a new one.
  EXPECT_EQ(Dial("tcp", cfg)->Run("echo again"), "again\n");
  EXPECT_EQ(cfg.Jumps->Dialled(), 2);

  cfg.Proxy->Port = 1;  // nothing listens there
  threads.clear();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { errors[i] = ErrorOf([&] { Dial("tcp", cfg); }); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(errors[i], "dial tcp 127.0.0.1:1: connect: connection refused") << i;
  }
  EXPECT_EQ(cfg.Jumps->Dialled(), 2);
  // Every socket went with its connection (libssh leaves the ones it was given open).
  clients.clear();
  EXPECT_EQ(open_fds(), fds);
}

TEST(GorlinTest, ManyCommandsAndATransferShareOneConnection) {
  ZT_NEED_SSHD(sshd);
  auto client = Dial("tcp", LoopbackConfig(*sshd));
  const fs::path src = fs::path(sshd->dir()) / "share-src.bin";
  const std::string data = WriteRandomFile(src, 24 * 1024 * 1024 + 17);
  const std::string remote = sshd->dir() + "/share-remote.bin";
  // Twenty commands and the transfer run on the test hosts; here the machine's own login
  // shell makes each session costly, so fewer.
  std::vector<std::string> errors(13);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    try {
      auto sftp = client->NewSftp();
      sftp->UploadFile(base::Context::Background(), src, remote);
    } catch (const std::exception& e) {
      errors[12] = e.what();
    }
  });
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      try {
        const std::string want = std::string(2000 + i, 'a' + static_cast<char>(i)) + "\n";
        const std::string got =
            client
                ->CommandContext(base::Context::Background(),
                                 "head -c " + std::to_string(2000 + i) + " /dev/zero | tr '\\0' '" +
                                     std::string(1, static_cast<char>('a' + i)) + "'; echo")
                ->Output();
        if (got != want) errors[i] = "wrong output of command " + std::to_string(i);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_TRUE(ReadAll(remote) == data);
}

TEST(GorlinTest, SftpRoundTripAndErrors) {
  ZT_NEED_SSHD(sshd);
  auto client = Dial("tcp", LoopbackConfig(*sshd));
  auto sftp = client->NewSftp();
  const fs::path dir = sshd->dir();
  // Sizes around the block and read-ahead boundaries, and an empty file.
  for (size_t size : {size_t{0}, size_t{1}, size_t{128 * 1024}, size_t{128 * 1024 + 1},
                      size_t{5 * 1024 * 1024 + 3}}) {
    const std::string data = WriteRandomFile(dir / "rt-src.bin", size);
    sftp->UploadFile(base::Context::Background(), dir / "rt-src.bin", dir / "rt-remote.bin");
    EXPECT_EQ(sftp->Stat(dir / "rt-remote.bin").size, static_cast<int64_t>(size));
    sftp->DownloadFile(base::Context::Background(), dir / "rt-remote.bin", dir / "rt-back.bin");
    EXPECT_TRUE(ReadAll(dir / "rt-back.bin") == data) << "size " << size;
  }
  sftp->Chmod(dir / "rt-remote.bin", 0600);
  EXPECT_EQ(sftp->Stat(dir / "rt-remote.bin").mode & 0777, 0600u);
  sftp->Remove(dir / "rt-remote.bin");
  try {
    sftp->Open(dir / "rt-remote.bin");
    FAIL() << "no error";
  } catch (const SftpError& e) {
    EXPECT_EQ(e.Code(), SSH_FX_NO_SUCH_FILE);
    EXPECT_EQ(std::string(e.what()),
              "sftp: open " + (dir / "rt-remote.bin").string() + ": no such file or directory");
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(ErrorOf([&] { sftp->UploadFile(ctx, dir / "rt-src.bin", dir / "rt-remote.bin"); }),
            "context canceled");
}

// Reads that the server answers short (it caps a read at 255 KiB), that pause for another
// request mid-file, and that stop early: every byte comes in order, and the session's own
// requests work afterwards.
TEST(GorlinTest, SftpReadsFollowShortAnswersPausesAndEarlyClose) {
  ZT_NEED_SSHD(sshd);
  auto client = Dial("tcp", LoopbackConfig(*sshd));
  auto sftp = client->NewSftp();
  const fs::path dir = sshd->dir();
  const std::string data = WriteRandomFile(dir / "short.bin", 3 * 1024 * 1024 + 5);
  auto file = sftp->Open(dir / "short.bin");
  file->SetReadSizeForTest(512 * 1024);
  std::string got(1000, '\0');
  got.resize(file->Read(got.data(), got.size()));
  EXPECT_EQ(file->Size(), static_cast<int64_t>(data.size()));
  while (got.size() < 700 * 1024) got += file->Next();
  EXPECT_EQ(file->Size(), static_cast<int64_t>(data.size()));
  for (std::string_view piece; !(piece = file->Next()).empty();) got += piece;
  EXPECT_TRUE(got == data) << got.size() << " bytes";
  EXPECT_TRUE(file->Next().empty());
  file->Close();

  auto early = sftp->Open(dir / "short.bin");
  EXPECT_EQ(early->Next().substr(0, 16), std::string_view(data).substr(0, 16));
  early.reset();
  EXPECT_EQ(sftp->Stat(dir / "short.bin").size, static_cast<int64_t>(data.size()));

  // Ranges of one file in any order: one that met the end of the file leaves the next one whole,
  // and one that reaches past the end stops there.
  auto ranged = sftp->Open(dir / "short.bin");
  const auto read_range = [&](uint64_t from, uint64_t to) {
    ranged->ReadRange(from, to);
    std::string out;
    for (std::string_view piece; !(piece = ranged->Next()).empty();) out += piece;
    return out;
  };
  const size_t half = data.size() / 2;
  EXPECT_TRUE(read_range(half, UINT64_MAX) == data.substr(half));
  EXPECT_TRUE(read_range(0, half) == data.substr(0, half));
  EXPECT_TRUE(read_range(data.size() - 3, data.size() + 100) == data.substr(data.size() - 3));
  EXPECT_EQ(read_range(data.size() + 10, UINT64_MAX), "");
  EXPECT_TRUE(read_range(1, 2) == data.substr(1, 1));
}

// Known hosts with keys made by ssh-keygen, so that the file is what OpenSSH writes.
class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvak-kh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"a", "b"}) {
      testing::Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/" + name);
    }
    a_ = Parse(testing::Shell("cat " + dir_ + "/a.pub"));
    b_ = Parse(testing::Shell("cat " + dir_ + "/b.pub"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  static PublicKey Parse(const std::string& line) {
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    PublicKey k;
    k.Type = line.substr(0, sp1);
    const std::string b64 = line.substr(sp1 + 1, sp2 - sp1 - 1);
    k.Blob = testing::Shell("echo " + b64 + " | base64 -d");
    return k;
  }
  void Write(const std::string& text) { std::ofstream(dir_ + "/known_hosts") << text; }
  std::string Path() const { return dir_ + "/known_hosts"; }

  std::string dir_;
  PublicKey a_, b_;
};

TEST_F(KnownHostsTest, MatchesPlainHashedWildcardAndPortEntries) {
  const std::string hashed =
      testing::Shell("cd " + dir_ + " && printf '%s\\n' '10.1.1.1 " + a_.Type + " " + a_.Base64() +
                     "' > h && ssh-keygen -q -H -f h >/dev/null 2>&1; cat h");
  Write("# comment\n\n" + hashed + "[10.1.1.2]:2222 " + a_.Type + " " + a_.Base64() + "\n" +
        "10.2.*,!10.2.0.9 " + a_.Type + " " + a_.Base64() + " comment here\n" +
        "@revoked 10.3.0.1 " + b_.Type + " " + b_.Base64() + "\n");
  const KnownHosts kh(Path());
  using S = KnownHosts::Status;
  struct Case {
    std::string host;
    unsigned port;
    const PublicKey* key;
    S want;
  } cases[] = {
      {"10.1.1.1", 22, &a_, S::kKnown},     {"10.1.1.1", 22, &b_, S::kChanged},
      {"10.1.1.1", 2222, &a_, S::kUnknown}, {"10.1.1.2", 2222, &a_, S::kKnown},
      {"10.1.1.2", 22, &a_, S::kUnknown},   {"10.2.5.5", 22, &a_, S::kKnown},
      {"10.2.0.9", 22, &a_, S::kUnknown},   {"10.3.0.1", 22, &b_, S::kRevoked},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kh.Check(c.host, c.port, *c.key).status, c.want) << c.host << ":" << c.port;
  }
  EXPECT_EQ(kh.Check("10.1.1.1", 22, b_).line, 3);
  EXPECT_EQ(kh.HostKeyAlgorithms("10.1.1.2", 2222).rfind("ssh-ed25519,", 0), 0u);
  EXPECT_EQ(kh.HostKeyAlgorithms("10.9.9.9", 22), "");
}

TEST_F(KnownHostsTest, MalformedLinesAreErrors) {
  const std::string bad[] = {
      "host-only\n",
      "10.0.0.1 ssh-ed25519 !!notbase64!!\n",
      "10.0.0.1 ssh-rsa " + a_.Base64() + "\n",  // the key says ssh-ed25519
      "@bogus 10.0.0.1 " + a_.Type + " " + a_.Base64() + "\n",
  };
  for (const auto& text : bad) {
    Write("# fine\n" + text);
    const std::string err = ErrorOf([&] { KnownHosts(Path()).Check("10.0.0.1", 22, a_); });
    EXPECT_EQ(err.rfind(Path() + " line 2: ", 0), 0u) << err;
  }
}

TEST_F(KnownHostsTest, CallbackRecordsFirstContactAndRefusesAChangedKey) {
  const std::string path = dir_ + "/sub/known_hosts";
  std::string seen;
  auto check = KnownHostsCallback(
      path, [&](const std::string& host, const std::string& fp) { seen = host + " " + fp; });
  check("[fe80::1%eth0]:2222", "", a_);
  EXPECT_EQ(seen, "[fe80::1%eth0]:2222 " + a_.Fingerprint());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadAll(path), "[fe80::1%eth0]:2222 " + a_.Type + " " + a_.Base64() + "\n");
  seen.clear();
  check("[fe80::1%eth0]:2222", "", a_);
  EXPECT_EQ(seen, "");
  try {
    check("[fe80::1%eth0]:2222", "", b_);
    FAIL() << "no error";
  } catch (const HostKeyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "host key verification failed: [fe80::1%eth0]:2222 offered ssh-ed25519 key " +
                  b_.Fingerprint() + ", which is not the key recorded in " + path +
                  " line 1; if the host was reinstalled on purpose, remove the old entry with: "
                  "ssh-keygen -f '" +
                  path + "' -R '[fe80::1%eth0]:2222'");
  }
}

TEST_F(KnownHostsTest, DialChecksTheServersKey) {
  ZT_NEED_SSHD(sshd);
  Config cfg = LoopbackConfig(*sshd);
  cfg.Callback = KnownHostsCallback(Path(), nullptr);
  Dial("tcp", cfg)->Close();
  const std::string line = ReadAll(Path());
  EXPECT_EQ(line,
            "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + sshd->host_public_key() + "\n");
  Write("[127.0.0.1]:" + std::to_string(sshd->port()) + " " + a_.Type + " " + a_.Base64() + "\n");
  const std::string err = ErrorOf([&] { Dial("tcp", cfg); });
  EXPECT_EQ(err.rfind("ssh: handshake failed: host key verification failed: [127.0.0.1]:", 0), 0u)
      << err;
}

}  // namespace
}  // namespace zuvak::gorlin
