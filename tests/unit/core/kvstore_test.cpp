#include "core/kvstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/signals.h"

namespace zuvak::db {
namespace {

class KVStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvak_kv_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/auth.db";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static void SetTimeout(const char* text) {
    ::setenv("ZUVAK_CMD_EXECUTE_TIMEOUT", text, 1);
    consts::InitEnvValues();
  }

  // A child process that opens the store, sets key=child, reports through the pipe and holds
  // the store for `hold_ms` before closing it.
  pid_t Holder(int hold_ms) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      KVStore store;
      store.Open(path_);
      store.Set("key", "child");
      (void)!::write(ready[1], "x", 1);
      ::usleep(hold_ms * 1000);
      store.Close();
      ::_exit(0);
    }
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return pid;
  }

  std::string dir_, path_;
};

TEST_F(KVStoreTest, SetGetDeleteAndReopen) {
  KVStore store = NewKVStore();
  store.Open(path_);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(store.Get("never"), "");
  store.Set("user", "one");
  const std::string first = store.Get("user");
  store.Set("user", "two");
  EXPECT_EQ(first, "one");
  EXPECT_EQ(store.Get("user"), "two");
  const std::string binary("a\0b'; DROP TABLE kv; --", 24);
  store.Set(binary, binary);
  EXPECT_EQ(store.Get(binary), binary);
  store.Delete("user");
  store.Delete("absent");
  EXPECT_EQ(store.Get("user"), "");
  store.Close();
  store.Close();  // the second does nothing
  EXPECT_THROW(store.Get(binary), base::Error);

  KVStore again;
  again.Open(path_);
  EXPECT_EQ(again.Get(binary), binary);
  EXPECT_EQ(again.Get("user"), "");
}

// Operations racing a close either finish on the open store or find it closed.
TEST_F(KVStoreTest, CloseWhileOtherTasksUseTheStore) {
  for (int round = 0; round < 20; ++round) {
    KVStore store;
    store.Open(path_);
    store.Set("key", "value");
    std::atomic<bool> go{false};
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i) {
      users.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int n = 0; n < 200; ++n) {
          try {
            EXPECT_EQ(store.Get("key"), "value");
            store.Set("other", "x");
          } catch (const base::Error& e) {
            EXPECT_STREQ(e.what(), "database not open");
            return;
          }
        }
      });
    }
    go = true;
    store.Close();
    for (auto& t : users) t.join();
  }
  // Every close let go of the file: a new opener does not wait for it.
  SetTimeout("1ms");
  KVStore again;
  again.Open(path_);
  EXPECT_EQ(again.Get("key"), "value");
}

TEST_F(KVStoreTest, NotAStoreFile) {
  std::ofstream(path_) << "this is not a database file, just some text that is long enough....";
  KVStore store;
  try {
    store.Open(path_);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create bucket: ", 0), 0u) << e.what();
  }
}

TEST_F(KVStoreTest, SecondProcessTimesOutWhileTheFirstHoldsTheStore) {
  SetTimeout("300ms");
  const pid_t holder = Holder(20000);
  KVStore store;
  const auto start = std::chrono::steady_clock::now();
  try {
    store.Open(path_);
    ADD_FAILURE() << "opened a store another process holds";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // A killed holder releases the file.
  store.Open(path_);
  EXPECT_EQ(store.Get("key"), "child");
}

// Runs in a fresh child process as the program would: the exit signals taken by the listener and
// the command's context from signal::Context. A SIGTERM while another process holds the store
// ends the wait with the context's error and the exit status the program gives it.
[[noreturn]] void SignalEndsTheWait(KVStoreTest& t, const std::string& path,
                                    const std::string& dir) {
  signal::BlockExitSignals();
  KVStoreTest::SetTimeout("60s");
  const pid_t holder = t.Holder(60000);
  base::WaitGroup wg;
  wg.Add(1);
  auto [done, stop] = base::WithCancel(base::Context::Background());
  signal::StartNotify(wg, done);
  auto [ctx, cancel] = signal::Context();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int code = 0;
  try {
    KVStore store;
    store.Open(path);
    std::fprintf(stderr, "opened a store another process holds\n");
  } catch (...) {
    code = errx::ExitCodeOf(std::current_exception());
    std::fprintf(stderr, "%s\n", base::ErrorText(std::current_exception()).c_str());
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  std::system(("rm -rf '" + dir + "'").c_str());
  std::exit(code);
}

TEST_F(KVStoreTest, AnExitSignalEndsTheWaitForTheStore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SignalEndsTheWait(*this, path_, dir_), ::testing::ExitedWithCode(1),
              "received signal: terminated(.|\n)*context canceled\n");
}

TEST_F(KVStoreTest, SecondProcessWaitsForTheFirstToClose) {
  SetTimeout("60s");
  const pid_t holder = Holder(300);
  KVStore store;
  store.Open(path_);
  EXPECT_EQ(store.Get("key"), "child");
  store.Set("key", "parent");
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(store.Get("key"), "parent");
}

}  // namespace
}  // namespace zuvak::db
