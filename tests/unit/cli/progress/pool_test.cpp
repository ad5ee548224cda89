// The multi-bar pool, the console switch, the process-wide tracker with its proxy reader, and the
// spinner, against a pseudo-terminal standing in for standard output.
#include "cli/progress/pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "base/errors.h"
#include "cli/progress/cells.h"
#include "cli/progress/progressbar.h"
#include "cli/progress/termutil.h"
#include "core/color.h"
#include "core/signals.h"
#include "support/pty.h"

namespace zuvak::progressbar {
namespace {

std::shared_ptr<ProgressBar> Line(std::string text) {
  auto bar = std::make_shared<ProgressBar>();
  bar->SetTemplateString(R"({{string . "t"}})").Set("t", std::move(text));
  return bar;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConsoleFdForTest(pty_.slave());
    color::SetEnabled(false);
  }
  void TearDown() override {
    progressbar::ResetForTest();
    RawModeOff();
    SetConsoleFdForTest(-1);
    signal::ResetForTest();
  }
  testing::PtyPair pty_{100, 24};
};

TEST(Pool, RedrawsTheBlockInPlace) {
  std::ostringstream out;
  Pool pool;
  pool.Output = &out;
  pool.Add(Line("one"));
  pool.Add(Line("two"));
  EXPECT_FALSE(pool.Print(true));
  EXPECT_EQ(out.str(), "\rone\n\rtwo\n");
  out.str("");
  pool.Print(false);
  EXPECT_EQ(out.str(), "\x1b[2A\rone\n\rtwo\n");
  out.str("");
  auto three = Line("three");
  pool.Add(three);  // grows downwards: up by the old count, then the longer block
  pool.Print(false);
  EXPECT_EQ(out.str(), "\x1b[2A\rone\n\rtwo\n\rthree\n");
}

TEST(Pool, PrintReportsWhenEveryBarIsFinished) {
  std::ostringstream out;
  Pool pool;
  pool.Output = &out;
  EXPECT_TRUE(pool.Print(true));  // no bars
  auto a = Line("a");
  pool.Add(a);
  EXPECT_FALSE(pool.Print(false));
  a->Finish();
  EXPECT_TRUE(pool.Print(false));
}

TEST_F(Console, PoolSwitchesTheConsoleUntilStopped) {
  ASSERT_TRUE(pty_.Echo());
  {
    Pool pool;
    auto bar = Line("done");
    bar->Finish();
    pool.Add(bar);
    pool.Start();
    EXPECT_FALSE(pty_.Echo());
    // A second pool cannot take the console.
    Pool other;
    try {
      other.Start();
      FAIL();
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "terminal locked");
    }
    pool.Stop();
  }
  EXPECT_TRUE(pty_.Echo());
  std::string out = pty_.Drain();
  // Wrap off, the block once, then only ever rewritten in place, wrap on again.
  EXPECT_TRUE(out.starts_with("\x1b[?7l\rdone\n")) << out;
  EXPECT_TRUE(out.ends_with("\x1b[1A\rdone\n\x1b[?7h")) << out;
  std::string rest = out.substr(11, out.size() - 11 - 5);
  for (size_t i = 0; i < rest.size(); i += 11) EXPECT_EQ(rest.substr(i, 11), "\x1b[1A\rdone\n");
}

TEST_F(Console, InterruptRestoresTheConsoleAtOnce) {
  auto queue = RawModeOn();
  EXPECT_FALSE(pty_.Echo());
  signal::handleExitSignal(SIGINT);
  EXPECT_TRUE(pty_.Echo());
  RawModeOff();  // nothing left to restore
  EXPECT_TRUE(pty_.Drain().ends_with("\x1b[?7h"));
}

TEST_F(Console, NoTerminalNoPool) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SetConsoleFdForTest(fds[1]);
  try {
    RawModeOn();
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Can't get terminal settings: ")) << e.what();
  }
  // A transfer reads the plain stream; nothing is drawn.
  std::istringstream in("payload");
  auto reader = NewProxyReader("file", in, 7);
  std::string got((std::istreambuf_iterator<char>(*reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "payload");
  reader->Close();
  close(fds[0]);
  close(fds[1]);
}

TEST_F(Console, ProxyReadersShareOnePool) {
  std::istringstream a(std::string(3000, 'a'));
  std::istringstream b(std::string(10, 'b'));
  auto first = NewProxyReader("To 192.168.0.123456789012345", a, 3000);  // 28 bytes: cut
  auto second = NewProxyReader("From 10.0.0.1:/opt/data/abc", b, -1);    // 27 bytes: whole
  std::string sink((std::istreambuf_iterator<char>(*first)), std::istreambuf_iterator<char>());
  sink.assign((std::istreambuf_iterator<char>(*second)), std::istreambuf_iterator<char>());
  first->Close();
  first->Close();  // once only
  second.reset();  // dropping it closes it, which stops the pool
  std::string out = pty_.Drain();
  EXPECT_TRUE(pty_.Echo());
  EXPECT_NE(out.find("\r> To 192.168.0.12345678901234...: 2.93 KiB / 2.93 KiB ["),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\r> From 10.0.0.1:/opt/data/abc: 10 B ["), std::string::npos) << out;
  EXPECT_NE(out.find("] ?% "), std::string::npos) << out;
  // Every line is 79 cells wide.
  for (size_t pos = 0; (pos = out.find("\r>", pos)) != std::string::npos; ++pos) {
    size_t end = out.find('\n', pos);
    EXPECT_EQ(CellCount(out.substr(pos + 1, end - pos - 1)), 79);
  }
  EXPECT_TRUE(out.ends_with("\x1b[?7h"));

  // The next transfer starts a new pool.
  pty_.ClearOutput();
  std::istringstream c("c");
  auto third = NewProxyReader("again", c, 1);
  third->Close();
  EXPECT_NE(pty_.Drain().find("\x1b[?7l\r> again: "), std::string::npos);
}

TEST_F(Console, SpinnerOnlyOnATerminal) {
  TryLockSpinner();
  TryLockSpinner();  // running already
  std::string out = pty_.ReadUntil(" executing...");
  EXPECT_TRUE(out.starts_with("\x1b[?25l\r\x1b[K\u28fe executing...")) << out;
  UnlockSpinner();
  out = pty_.Drain();
  EXPECT_TRUE(out.ends_with("\r\x1b[K\x1b[?25h")) << out;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SetConsoleFdForTest(fds[1]);
  TryLockSpinner();
  UnlockSpinner();
  close(fds[1]);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0);  // nothing was written
  close(fds[0]);
}

TEST_F(Console, ProgressSwitch) {
  EXPECT_TRUE(IsEnableProgressBar());
  DisableProgressBar();
  EXPECT_FALSE(IsEnableProgressBar());
}

}  // namespace
}  // namespace zuvak::progressbar
