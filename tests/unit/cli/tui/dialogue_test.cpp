// The dialogue layer through a pseudo-terminal: looks, retry loops with their error lines on
// standard error, the Ctrl-C rule, password entry, choices and tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <sstream>

#include "base/context.h"
#include "base/errors.h"
#include "cli/prompter/prompter.h"
#include "cli/tui/quizel/editor.h"
#include "cli/tui/quizel/styles.h"
#include "cli/tui/tui.h"
#include "core/color.h"
#include "core/errx.h"
#include "core/signals.h"
#include "support/pty.h"

namespace zuvak::tui {
namespace {

using quizel::IconBad;
using quizel::IconGood;

constexpr std::string_view kStart = "\x1b[?25l";  // every prompt hides the cursor first

// Points the dialogue layer at a pseudo-terminal for keys and drawing, and at a pipe for error
// lines. A prompt blocks until keys arrive, so it runs on a second thread while the test thread
// plays the user.
class Dialogue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, because the write end stays open during the test: a blocking read in Stderr()
    // would hang once the pipe is empty.
    ASSERT_EQ(pipe2(err_, O_NONBLOCK), 0);
    SetTerminalForTest(pty_.slave(), pty_.slave(), err_[1]);
    color::SetEnabled(false);
    signal::ResetForTest();
  }
  void TearDown() override {
    // The descriptors are detached before the pipe is closed, so the dialogue layer does not keep
    // a closed one.
    SetTerminalForTest(-1, -1, -1);
    close(err_[0]);
    close(err_[1]);
    signal::ResetForTest();
  }

  // Starts `fn` on its own thread; Answer then types into its prompts one by one.
  template <class F>
  auto Start(F fn) {
    prompts_ = 0;
    // Taken before the thread starts. Afterwards, a quick prompt could already have been drawn,
    // and Answer would skip it.
    from_ = pty_.Output().size();
    return std::async(std::launch::async, fn);
  }
  // Waits for the next prompt to be drawn, then types `keys` into it.
  void Answer(std::string_view keys) {
    size_t at = from_;
    std::string out = pty_.ReadUntil(kStart, at);
    at = out.find(kStart, at);
    ASSERT_NE(at, std::string::npos) << "no prompt appeared";
    // Moving past this prompt's start makes the next Answer wait for a new prompt. Tests that
    // correct an answer inside a prompt still open type through `pty_` directly, as no new start
    // follows there.
    from_ = at + kStart.size();
    pty_.Type(keys);
  }
  // Reading consumes the text, so each call returns only the error lines since the previous one.
  // Call it after the prompt's future is done, when its lines have been written.
  std::string Stderr() {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(err_[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  testing::PtyPair pty_;
  int err_[2] = {-1, -1};
  size_t from_ = 0;
  int prompts_ = 0;
};

TEST_F(Dialogue, ConfirmAnswersAndDefaults) {
  struct Case {
    bool def;
    std::string keys;
    bool want;
  };
  // Enter alone takes the default; y, yes, n and no count in either case.
  const Case cases[] = {
      {false, "\r", false},   {true, "\r", true},   {false, "Y\r", true},  {false, "yes\r", true},
      {false, "YES\r", true}, {true, "n\r", false}, {true, "No\r", false},
  };
  for (const auto& c : cases) {
    auto run = Start([&] { return PromptForConfirm(c.def, "Delete %s", "c1"); });
    Answer(c.keys);
    EXPECT_EQ(run.get(), c.want) << c.keys;
  }
  std::string out = pty_.Drain();
  EXPECT_NE(out.find(IconGood() + " Delete c1 (default=n) [y/n]: "), std::string::npos) << out;
  EXPECT_NE(out.find(IconGood() + " Delete c1 (default=y) [y/n]: "), std::string::npos);
}

TEST_F(Dialogue, ConfirmRefusesOtherAnswersAndStaysOpen) {
  for (std::string refused : {"yep", " y"}) {
    // Otherwise the "invalid input" of the first round could satisfy ReadUntil in the second.
    pty_.ClearOutput();
    auto run = Start([&] { return PromptForConfirm(false, "Go"); });
    Answer(refused + "\r");
    std::string out = pty_.ReadUntil("invalid input");
    EXPECT_NE(out.find(IconBad() + " Go (default=n) [y/n]: " + refused), std::string::npos) << out;
    EXPECT_NE(out.find(base::Sprintf("invalid input %q", refused)), std::string::npos) << out;
    // One DEL byte, the Backspace key, erases each refused character; the same prompt then accepts
    // "y".
    pty_.Type(std::string(refused.size(), '\x7f') + "y\r");
    EXPECT_TRUE(run.get());
  }
}

TEST_F(Dialogue, NotEmptyGivesUpAfterThreeAttempts) {
  auto run = Start([&] { return PromptForNotEmpty("Name"); });
  // Every attempt is a new prompt, so each needs its own Answer. The third failure is thrown
  // instead of printed, which leaves two error lines and no "0 attempt(s) left".
  for (int i = 0; i < 3; ++i) Answer("\r");
  try {
    run.get();
    FAIL();
  } catch (const errx::Errx& e) {
    EXPECT_EQ(e.Code(), 4045);
    EXPECT_EQ(e.ExitCode(), 127);
  }
  EXPECT_EQ(Stderr(),
            "Error: empty input, please retype again\nError: empty input, please retype again\n");
  std::string out = pty_.Drain();
  size_t two = out.find("2 attempt(s) left\n");
  EXPECT_NE(two, std::string::npos);
  EXPECT_NE(out.find("1 attempt(s) left\n", two), std::string::npos);
  EXPECT_EQ(out.find("0 attempt(s) left"), std::string::npos);
}

TEST_F(Dialogue, IntegersAndPorts) {
  auto run = Start([&] { return PromptForIntWithDefault(22, "Port of %s", "ssh"); });
  Answer("\r");
  EXPECT_EQ(run.get(), 22);
  EXPECT_NE(pty_.Drain().find(" Port of ssh (default: 22): "), std::string::npos);

  run = Start([&] { return PromptForIntWithDefault(22, "Port"); });
  Answer("abc\r");
  // Blanks are not trimmed, so " 5" is refused, while a negative number is fine. The third and
  // last attempt succeeds.
  Answer(" 5\r");
  Answer("-7\r");
  EXPECT_EQ(run.get(), -7);
  EXPECT_EQ(Stderr(),
            "Error: invalid value \"abc\", please input an integer\n"
            "Error: invalid value \" 5\", please input an integer\n");

  // Both ends of the port range are valid; 1023 and 65536 below lie just outside it.
  for (int64_t ok : {1024, 65535}) {
    run = Start([&] { return PromptForPortWithDefault(26000, "DB port"); });
    Answer(std::to_string(ok) + "\r");
    EXPECT_EQ(run.get(), ok);
  }
  run = Start([&] { return PromptForPortWithDefault(26000, "DB port"); });
  Answer("1023\r");
  Answer("65536\r");
  Answer("\r");
  EXPECT_EQ(run.get(), 26000);
  EXPECT_EQ(Stderr(),
            "Error: invalid port number '1023', port should in range of [1024, 65535]\n"
            "Error: invalid port number '65536', port should in range of [1024, 65535]\n");
}

TEST_F(Dialogue, IPv4Lists) {
  auto run = Start([&] { return PromptForIPv4("Server ip"); });
  Answer("10.0.0.1, 10.0.0.2\r");
  std::string out = pty_.ReadUntil("invalid ip");
  EXPECT_NE(out.find("invalid ip: \" 10.0.0.2\""), std::string::npos) << out;
  pty_.Type(std::string(9, '\x7f') + "10.0.0.2\r");
  EXPECT_EQ(run.get(), "10.0.0.1,10.0.0.2");
  EXPECT_EQ(Stderr(), "");  // refused inside the prompt, never a retry
}

TEST_F(Dialogue, CtrlCInterruptsTheProgram) {
  auto run = Start([&] { return Prompt("Anything"); });
  // Ctrl-C arrives as a byte here and has two effects: the prompt throws an error with exit code
  // 130, which is 128 plus SIGINT, and SIGINT is queued as if it had been delivered.
  Answer("ab\x03");
  try {
    run.get();
    FAIL();
  } catch (const errx::Errx& e) {
    EXPECT_EQ(e.Code(), 0);
    EXPECT_STREQ(e.what(), "receive signal: ^C");
    EXPECT_EQ(e.ExitCode(), 130);
  }
  // Take removes the signal, so the same check after the choice prompt needs a new one.
  EXPECT_EQ(signal::SignalChan().Take(), SIGINT);
  EXPECT_TRUE(pty_.Echo());

  auto choice = Start([&] { return PromptForChoice({"a", "b"}, "Pick"); });
  Answer("\x03");
  EXPECT_THROW(choice.get(), errx::Errx);
  EXPECT_EQ(signal::SignalChan().Take(), SIGINT);

  // End of input passes unchanged.
  auto eof = Start([&] { return PromptForNotEmpty("Name"); });
  // Ctrl-D on an empty line ends the input. It is neither retried as an empty answer nor turned
  // into an interrupt error.
  Answer("\x04");
  EXPECT_THROW(eof.get(), quizel::EndOfInputError);
}

// The end of the command's context (an exit signal cancels it) ends a prompt that waits for a
// key, in a terminal and on a pipe that stays open; the terminal gets its mode back.
TEST_F(Dialogue, TheCommandContextEndsAWaitingPrompt) {
  const std::vector<std::pair<std::string, std::function<void()>>> prompts = {
      {"confirm", [] { PromptForConfirm(true, "Go on"); }},
      {"password", [] { PromptForPassword(nullptr, "Password"); }},
      {"choice",
       [] {
         PromptForChoice({"a", "b"}, "Pick");
       }},
  };
  int pipe_fds[2];
  // The write end stays open and unused, so a read never sees the end of input; only the cancelled
  // context can end the prompt.
  ASSERT_EQ(pipe(pipe_fds), 0);
  for (const bool tty : {true, false}) {
    // Drawing goes to the pseudo-terminal in both rounds, so Answer can still see the prompt when
    // keys come from the pipe.
    SetTerminalForTest(tty ? pty_.slave() : pipe_fds[0], pty_.slave(), err_[1]);
    for (const auto& [name, ask] : prompts) {
      SCOPED_TRACE(name + (tty ? " in a terminal" : " on a pipe"));
      // The context is not passed to the prompts, which pick it up on their own; it therefore has
      // to exist before they start.
      auto [ctx, cancel] = signal::Context();
      auto run = Start(ask);
      // Types nothing: it only waits until the prompt is on screen, so that cancel reaches a
      // prompt already waiting.
      Answer("");
      cancel();
      EXPECT_THROW(run.get(), base::ContextCanceled);
      if (tty) {
        EXPECT_TRUE(pty_.Echo());
      }
    }
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  // Once the command has ended, prompts wait for keys again.
  SetTerminalForTest(pty_.slave(), pty_.slave(), err_[1]);
  auto run = Start([&] { return Prompt("Anything"); });
  Answer("x\r");
  EXPECT_EQ(run.get(), "x");
}

TEST_F(Dialogue, PasswordsAreMaskedAndChecked) {
  auto run = Start([&] { return PromptForPassword(nullptr, "Password for %s", "root"); });
  // Two blanks count as empty, even with nullptr as the first argument.
  Answer("  \r");
  pty_.ReadUntil("password can not be empty");
  pty_.Type("\x7f\x7fs3cr3t\r");
  EXPECT_EQ(run.get(), "s3cr3t");
  std::string out = pty_.Drain();
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  EXPECT_NE(out.find(IconGood() + " Password for root: ******\n"), std::string::npos) << out;

  pty_.ClearOutput();
  auto ask = Start([&] { return AskDBPassword(); });
  Answer("short\r");
  out = pty_.ReadUntil("shorter");
  EXPECT_NE(out.find(" Please enter db password (8~15 characters, 3 classes): "),
            std::string::npos);
  EXPECT_NE(out.find("BAD PASSWORD: The password is shorter than 8 characters"), std::string::npos);
  // "Abcdef12" has exactly the minimum of 8 characters and three classes: upper case, lower case
  // and digits.
  pty_.Type(std::string(5, '\x7f') + "Abcdef12\r");
  Answer("Abcdef13\r");
  out = pty_.ReadUntil("different");
  EXPECT_NE(out.find(" Retype db password: "), std::string::npos);
  EXPECT_NE(out.find("[ZUVAK-4032] two passwords entered are different"), std::string::npos);
  // Replaces the final 3 with 2. The literal is split because a hex escape takes every hex digit
  // after it, so "\x7f2" would be read as one oversized character.
  pty_.Type(
      "\x7f"
      "2\r");
  EXPECT_EQ(ask.get(), "Abcdef12");
  EXPECT_EQ(pty_.Drain().find("Abcdef1"), std::string::npos);
}

TEST_F(Dialogue, ChoiceLooksAndEmptyLists) {
  auto run = Start([&] { return PromptForChoice({"primary", "standby"}, "Role of %s", "h1"); });
  // The Down arrow moves from "primary" to "standby" before Enter picks it.
  Answer("\x1b[B\r");
  EXPECT_EQ(run.get(), "standby");
  std::string out = pty_.Drain();
  EXPECT_NE(out.find(quizel::IconInitial() + " Role of h1: "), std::string::npos);
  EXPECT_TRUE(out.ends_with(IconGood() + " Role of h1: standby\n\x1b[?25h")) << out;

  auto empty = Start([&] { return PromptForChoice({}, "Pick"); });
  // With nothing to pick, Enter leaves the prompt open, so both are ignored and only Ctrl-D ends
  // it.
  Answer("\r\r\x04");
  EXPECT_THROW(empty.get(), quizel::EndOfInputError);
  EXPECT_NE(pty_.Drain().find("No results"), std::string::npos);
}

TEST_F(Dialogue, TerminalPrompterServesLibraryCode) {
  InstallTerminalPrompter();
  auto run =
      Start([&] { return prompter::Current()->PromptForIntWithDefault(5, "Priority 100%"); });
  Answer("\r");
  EXPECT_EQ(run.get(), 5);
  EXPECT_NE(pty_.Drain().find(" Priority 100% (default: 5): "), std::string::npos);
  // The current prompter is shared by the process; clearing it keeps this one from reaching later
  // tests.
  prompter::SetCurrent(nullptr);
}

TEST(Texts, HighlightText) {
  color::SetEnabled(true);
  EXPECT_EQ(HighlightText("%d nodes", 3), "\x1b[37;1m3 nodes\x1b[0m");
  color::SetEnabled(false);
  EXPECT_EQ(HighlightText("%d nodes", 3), "3 nodes");
}

TEST(Tables, VerticalLayout) {
  std::ostringstream out;
  // A line feed inside a cell becomes a comma, and the third value is dropped because it has no
  // heading. Names are padded to the longest heading, so "ip" gets two more blanks.
  PrintTableTo(out, {"ip", "role"}, {{"10.0.0.1\n10.0.0.2", "primary", "ignored"}, {"h", "x"}},
               true);
  const std::string rule =
      "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501"
      "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501";
  EXPECT_EQ(out.str(), rule + " 1. row " + rule + "\nip   : 10.0.0.1,10.0.0.2\nrole : primary\n" +
                           rule + " 2. row " + rule + "\nip   : h\nrole : x\n");
  std::ostringstream none;
  // Without rows the vertical layout prints nothing, whereas the horizontal one below keeps its
  // heading and rule.
  PrintTableTo(none, {"ip"}, {}, true);
  EXPECT_EQ(none.str(), "");
}

TEST(Tables, HorizontalWithoutRowsKeepsTheHeading) {
  std::ostringstream out;
  PrintTableTo(out, {"host", "state"}, {});
  EXPECT_EQ(out.str(), "  host | state  \n-------+--------\n");
}

}  // namespace
}  // namespace zuvak::tui
