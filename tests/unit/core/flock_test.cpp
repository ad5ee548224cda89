#include "core/flock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/file.h"

namespace zuvak::flock {
namespace {

class FlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvak_flock_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/.pid.lock";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void WriteLock(const std::string& content) { std::ofstream(path_) << content; }
  std::string Content() const { return file::ReadContent(path_); }
  static std::string Own() { return std::to_string(::getpid()) + "\n"; }

  std::string dir_, path_;
};

// A child that just lives until it is killed; returns its pid.
pid_t Sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

// A pid that named a process which has ended and been reaped.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void Reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(FlockTest, FreeLockIsTakenAndReleased) {
  Flock lock = New(path_);
  lock.Lock();
  EXPECT_EQ(Content(), Own());
  EXPECT_EQ(file::ListDir(dir_), (std::vector<std::string>{".pid.lock"}));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  lock.Lock();  // again from the same process
  EXPECT_EQ(Content(), Own());
  lock.Unlock();
  EXPECT_FALSE(file::IsExist(path_));
  EXPECT_THROW(lock.Unlock(), ErrLockRemoved);
}

TEST_F(FlockTest, RelativePathIsMadeAbsolute) {
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  EXPECT_EQ(New("./sub/../.pid.lock").Path(), path_);
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(FlockTest, StaleLocksAreTakenOver) {
  for (const std::string& stale :
       {std::string("letters\n"), std::string(""), std::string("-5\n"), std::string("12abc\n"),
        std::to_string(DeadPid()) + "\n", std::string("99999999999999999999\n")}) {
    WriteLock(stale);
    New(path_).Lock();
    EXPECT_EQ(Content(), Own()) << "stale content " << stale;
  }
  EXPECT_EQ(file::ListDir(dir_), (std::vector<std::string>{".pid.lock"}));
}

// A pipe in the lock's place is refused by name: reading its owner used to wait for a writer.
TEST_F(FlockTest, APipeInTheLocksPlaceIsRefused) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  try {
    New(path_).Lock();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), path_ + " is not a regular file");
  }
}

TEST_F(FlockTest, LiveHolderMakesLockBusyUntilItEnds) {
  // The holder takes the lock itself in a child process.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    New(path_).Lock();
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const std::string held = std::to_string(holder) + "\n";
  EXPECT_EQ(Content(), held);

  Flock lock = New(path_);
  EXPECT_THROW(lock.Lock(), ErrLockBusy);
  EXPECT_EQ(Content(), held);
  // Another process's lock is not ours to release.
  EXPECT_THROW(lock.Unlock(), ErrLockRemoved);
  EXPECT_EQ(Content(), held);

  Reap(holder);
  lock.Lock();
  EXPECT_EQ(Content(), Own());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(FlockTest, UnlockAfterAnotherProcessReplacedTheFile) {
  Flock lock = New(path_);
  lock.Lock();
  const pid_t other = Sleeper();
  WriteLock(std::to_string(other) + "\n");
  EXPECT_THROW(lock.Unlock(), ErrLockRemoved);
  EXPECT_EQ(Content(), std::to_string(other) + "\n");
  Reap(other);
  WriteLock("garbage");
  EXPECT_THROW(lock.Unlock(), ErrLockRemoved);
}

TEST_F(FlockTest, BusyIsFoundThroughTheErrorChain) {
  const pid_t other = Sleeper();
  WriteLock(std::to_string(other));
  try {
    New(path_).Lock();
    ADD_FAILURE();
  } catch (...) {
    const auto* busy = base::FindInChain<ErrLockBusy>(std::current_exception());
    ASSERT_NE(busy, nullptr);
    EXPECT_STREQ(busy->what(), "locked by other process");
  }
  Reap(other);
}

TEST(ProcessAliveTest, Answers) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_FALSE(processAlive(1LL << 40));
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_TRUE(processAlive(1));  // init: alive, whoever owns it
  EXPECT_FALSE(processAlive(DeadPid()));
}

// Two processes find the same stale lock and take it over at the same moment; at most one may
// end up holding it, however the steps interleave.
TEST_F(FlockTest, RacingTakeoversNeverBothWin) {
  int wins_total = 0;
  for (int round = 0; round < 150; ++round) {
    WriteLock(std::to_string(DeadPid()) + "\n");
    int start[2], result[2], release[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(result), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t kids[2];
    for (pid_t& kid : kids) {
      kid = ::fork();
      if (kid == 0) {
        ::close(release[1]);  // so that the parent's close ends the hold
        char c;
        (void)!::read(start[0], &c, 1);
        char outcome = 'W';
        try {
          New(path_).Lock();
        } catch (const ErrLockBusy&) {
          outcome = 'B';
        } catch (...) {
          outcome = 'E';
        }
        (void)!::write(result[1], &outcome, 1);
        (void)!::read(release[0], &c, 1);  // hold until both have tried
        ::_exit(0);
      }
    }
    (void)!::write(start[1], "ss", 2);
    int wins = 0;
    for (int i = 0; i < 2; ++i) {
      char outcome = 0;
      ASSERT_EQ(::read(result[0], &outcome, 1), 1);
      EXPECT_NE(outcome, 'E');
      wins += outcome == 'W';
    }
    EXPECT_LE(wins, 1) << "round " << round;
    wins_total += wins;
    for (int* p : {start, result, release}) {
      ::close(p[0]);
      ::close(p[1]);
    }
    for (pid_t kid : kids) ::waitpid(kid, nullptr, 0);
    ::unlink(path_.c_str());
  }
  EXPECT_GT(wins_total, 0);
}

}  // namespace
}  // namespace zuvak::flock
