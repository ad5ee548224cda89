// The prompt and the choice driven through a pseudo-terminal: keys typed, frames drawn, the
// terminal given back.
#include <gtest/gtest.h>

#include <future>

#include "base/errors.h"
#include "cli/tui/quizel/editor.h"
#include "cli/tui/quizel/prompt.h"
#include "cli/tui/quizel/select.h"
#include "cli/tui/quizel/styles.h"
#include "support/pty.h"

namespace zuvak::tui::quizel {
namespace {

// The engine draws its cursor as this block in place of the character under it: `abc` with the
// cursor at position 1 is expected as `a`, block, `c`. Behind the last character the block is
// appended instead.
const std::string kBlock = "\u2588";
const std::string kShowCursor = "\x1b[?25h";

// The numbers are terminal style codes: 1 is bold, 31 red and 2 faint.
std::string Bold(std::string_view s) { return Styler({1})(s); }
std::string Red(std::string_view s) { return Styler({31})(s); }
std::string Faint(std::string_view s) { return Styler({2})(s); }

// The live line of a prompt: icon, label and ":" in bold, then the input.
std::string Line(const std::string& icon, std::string_view label, std::string_view input) {
  return Bold(icon) + " " + Bold(label) + Bold(":") + " " + std::string(input);
}

// Runs `fn` on a thread against the pty, waits until it has drawn `first_frame`, then types.
template <class F>
auto Drive(testing::PtyPair& pty, F fn, std::string_view first_frame, std::string_view keys) {
  // The async policy starts `fn` at once on its own thread; a deferred call would run only at
  // get(), with nothing drawn for the wait below. The returned future also waits for `fn` in its
  // destructor, so a test declares the dialogue before the future, and a dialogue that never gets
  // a closing key blocks the test.
  auto result = std::async(std::launch::async, fn);
  pty.ReadUntil(first_frame);
  pty.Type(keys);
  return result;
}

class Engine : public ::testing::Test {
 protected:
  Prompt MakePrompt(std::string label) {
    Prompt p;
    p.Label = std::move(label);
    p.Stdin = pty_.slave();
    p.Stdout = pty_.slave();
    return p;
  }
  Select MakeSelect(std::string label, std::vector<std::string> items) {
    Select s;
    s.Label = std::move(label);
    s.Items = std::move(items);
    s.Stdin = pty_.slave();
    s.Stdout = pty_.slave();
    return s;
  }
  testing::PtyPair pty_;
};

TEST_F(Engine, PromptValidatesLiveAndOnEnter) {
  auto p = MakePrompt("Name");
  // Throwing refuses the input. Only empty input is refused, so the prompt turns valid with the
  // first letter.
  p.Validate = [](const std::string& in) {
    if (in.empty()) throw base::Error("must not\nbe empty");
  };
  bool echo_before = pty_.Echo();
  auto run = Drive(
      pty_, [&] { return p.Run(); }, "Name", "\r");
  std::string out = pty_.ReadUntil("be empty");
  // Starts invalid; Enter keeps the prompt open with one screen line per message line.
  EXPECT_NE(out.find(Line(IconBad(), "Name", kBlock)), std::string::npos);
  // Each screen line first clears itself, but the red is opened once before `must not` and closed
  // after `be empty`, so the colour spans the line break.
  EXPECT_NE(out.find("\x1b[2K\r" + Red(">>") + " \x1b[31mmust not\n\x1b[2K\rbe empty\x1b[0m\n"),
            std::string::npos)
      << out;
  // Drops the frames with the `>>` lines, so that the search for them below sees later frames
  // only.
  pty_.ClearOutput();
  pty_.Type("ok\r");
  EXPECT_EQ(run.get(), "ok");
  out = pty_.Drain();
  // The first key redraws the block without the validation lines.
  EXPECT_EQ(out.find(">>"), std::string::npos);
  EXPECT_NE(out.find(Line(IconGood(), "Name", "o" + kBlock)), std::string::npos);
  // The summary line replaces the block; the cursor is shown and the terminal mode restored.
  EXPECT_TRUE(out.ends_with("\x1b[2K\r" + Faint("Name") + Faint(":") + " ok\n" + kShowCursor))
      << out;
  EXPECT_EQ(pty_.Echo(), echo_before);
}

TEST_F(Engine, MaskedInputAndCursorMoves) {
  auto p = MakePrompt("Secret");
  p.Mask = U'*';
  auto run = Drive(
      pty_, [&] { return p.Run(); }, "Secret", "abc");
  pty_.ReadUntil("***" + kBlock);
  pty_.Type("\x1b[D\x1b[DX\r");  // two left, insert X before b
  EXPECT_EQ(run.get(), "aXbc");
  std::string out = pty_.Drain();
  // This is the frame after the second left: the block covers `b` at position 1, between the stars
  // of `a` and `c`.
  EXPECT_NE(out.find(Line(IconGood(), "Secret", "*" + kBlock + "*")), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(Faint("Secret") + Faint(":") + " ****\n" + kShowCursor)) << out;
  EXPECT_EQ(out.find("aXbc"), std::string::npos);  // never shown in the clear
}

TEST_F(Engine, CursorShowsTheBlockOverTheCharacter) {
  auto p = MakePrompt("T");
  auto run = Drive(
      pty_, [&] { return p.Run(); }, "T", "abc\x1b[D\x1b[D\x7f\r");
  // Two lefts put the cursor at 1. Backspace removes the character before it, `a`, and not the `b`
  // hidden by the block.
  EXPECT_EQ(run.get(), "bc");
  std::string out = pty_.Drain();
  EXPECT_NE(out.find(Line(IconGood(), "T", "a" + kBlock + "c")), std::string::npos);
}

TEST_F(Engine, CtrlCAndCtrlDEndTheDialogue) {
  struct Case {
    std::string key;
    std::string text;
  };
  for (const auto& c : {Case{"x\x03", "^C"}, Case{"\x04", "^D"}}) {
    // Without this, the wait for `Q` in the second round could be met by a frame of the first.
    pty_.ClearOutput();
    auto p = MakePrompt("Q");
    auto run = Drive(
        pty_, [&] { return p.Run(); }, "Q", c.key);
    try {
      // get() rethrows on this thread what Run() threw on the other one.
      run.get();
      ADD_FAILURE() << c.text;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    EXPECT_TRUE(pty_.Drain().ends_with(kShowCursor));
    EXPECT_TRUE(pty_.Echo());
  }
  auto s = MakeSelect("Pick", {"a", "b"});
  auto run = Drive(
      pty_, [&] { return s.Run(); }, "Pick", "\x03");
  EXPECT_THROW(run.get(), InterruptError);
}

TEST_F(Engine, SelectPagesWithArrowsAndLetters) {
  auto s = MakeSelect("Pick", {"1", "2", "3", "4", "5", "6", "7"});
  // Four downs lead from item 1 to item 5, the last one of the first page, so nothing scrolls yet.
  auto run = Drive(
      pty_, [&] { return s.Run(); }, "Pick", "\x1b[B\x1b[B\x1b[B\x1b[B");
  std::string first = pty_.ReadUntil(Styler({4})("5"));
  // The first page: help line, label, items 1 to 5 with "↓" before the fifth.
  std::string help = Faint("Use the arrow keys to navigate:") + " " + Faint("\u2193") + " " +
                     Faint("\u2191") + " " + Faint("\u2192") + " " + Faint("\u2190");
  EXPECT_NE(first.find(help), std::string::npos) << first;
  EXPECT_NE(first.find(IconInitial() + " Pick: "), std::string::npos);
  EXPECT_NE(first.find("  " + IconSelect() + " " + Styler({4})("1")), std::string::npos);
  // The three blanks are the empty place of the select icon with a space on each side; on the
  // active line below the icon fills it.
  EXPECT_NE(first.find("\u2193   5"), std::string::npos);
  pty_.ClearOutput();
  pty_.Type("j");  // scrolls: items 2 to 6 with "↑" first
  std::string scrolled = pty_.ReadUntil(Styler({4})("6"));
  EXPECT_NE(scrolled.find("\u2191   2"), std::string::npos) << scrolled;
  EXPECT_NE(scrolled.find("\u2193 " + IconSelect() + " " + Styler({4})("6")), std::string::npos);
  // Two ups lead from item 6 to item 4, whose index is 3 because indexes count from 0.
  pty_.Type("kk\r");
  auto result = run.get();
  EXPECT_EQ(result.index, 3);
  EXPECT_EQ(result.item, "4");
  EXPECT_TRUE(pty_.Drain().ends_with(Faint("Pick") + Faint(":") + " 4\n" + kShowCursor));
}

TEST_F(Engine, SelectSearchAndEmptyResults) {
  auto s = MakeSelect("Pick", {"alpha", "beta", "gamma", "delta"});
  s.Searcher = [&](const std::string& term, int i) {
    return s.Items[static_cast<size_t>(i)].find(term) != std::string::npos;
  };
  auto run = Drive(
      pty_, [&] { return s.Run(); }, "toggles search", "/zz");
  std::string out = pty_.ReadUntil("Search: zz" + kBlock);
  size_t frame = out.find("Search: zz");
  // The offset limits the wait to text drawn after the search line with `zz`.
  out = pty_.ReadUntil("No results", frame);
  EXPECT_NE(out.find("No results", frame), std::string::npos);
  pty_.Type("\r\x7f\x7fta");  // Enter on no result does nothing
  pty_.ReadUntil("Search: ta");
  pty_.Type("\x1b[B\r");
  auto result = run.get();
  // `ta` leaves beta and delta, and one down picks delta. The result holds 3, its index in the
  // full list, not 1, its place among the matches.
  EXPECT_EQ(result.index, 3);
  EXPECT_EQ(result.item, "delta");
}

TEST_F(Engine, SelectWithoutItems) {
  auto s = MakeSelect("Pick", {});
  // An empty list offers nothing to choose, so both Enters leave the dialogue open and Ctrl-D has
  // to end it.
  auto run = Drive(
      pty_, [&] { return s.Run(); }, "No results", "/x\r\r\x04");
  EXPECT_THROW(run.get(), EndOfInputError);
}

TEST_F(Engine, TemplateErrorsEndBeforeDrawing) {
  auto p = MakePrompt("Q");
  p.Templates.Valid = "{{ . | nosuch }}";
  // Run() is called without Drive, since the unknown function `nosuch` makes it throw before it
  // draws a frame or needs a key.
  EXPECT_THROW(p.Run(), tmpl::Error);
  EXPECT_EQ(pty_.Drain(), "");
}

}  // namespace
}  // namespace zuvak::tui::quizel
