/*
 * Asks the operator questions on the terminal and prints result tables. Text prompts go through
 * Ask and choices through AskChoice, which both run under WithCtrlCRule, so an interrupt is
 * treated alike in them. The typed prompts build on Ask: they convert or check the answer, and the
 * retry loops leave the counting of attempts to FailedAttempt. The descriptors used are shared
 * atomics, read anew for each prompt. TerminalPrompter offers the same prompts through the
 * prompter interface once InstallTerminalPrompter has run.
 */
#include "cli/tui/tui.h"

#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>

#include "base/errors.h"
#include "base/strings.h"
#include "cli/password/check.h"
#include "cli/prompter/prompter.h"
#include "cli/table/table.h"
#include "cli/tui/quizel/editor.h"
#include "cli/tui/quizel/prompt.h"
#include "cli/tui/quizel/select.h"
#include "cli/tui/quizel/styles.h"
#include "core/color.h"
#include "core/errx.h"
#include "core/fd.h"
#include "core/i18n.h"
#include "core/net.h"
#include "core/signals.h"
#include "fmt/format.h"

namespace zuvak::tui {
namespace {

using i18n::T;

constexpr int kMaxAttempts = 3;

std::atomic<int> g_in{STDIN_FILENO};
std::atomic<int> g_out{STDOUT_FILENO};
std::atomic<int> g_err{STDERR_FILENO};

// Takes "y" or "YES", but not "ye": the "es" is optional only as a whole.
const RE2& YesPattern() {
  static const RE2 re("^(?i:y(?:es)?)$");
  return re;
}

const RE2& NoPattern() {
  static const RE2 re("^(?i:n(?:o)?)$");
  return re;
}

void WriteTo(int fd, std::string_view text) { WriteAll(fd, text); }

// A retry loop's error line on standard error.
void ErrorPrompt(const std::string& msg) {
  WriteTo(g_err.load(), color::Sprint(31, "Error: " + msg) + "\n");
}

// Ctrl-C at a prompt interrupts the whole program: the signal listener runs the triggers as for a
// Ctrl-C anywhere else, and the caller gets the plain interrupt error.
template <typename Fn>
auto WithCtrlCRule(Fn fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const quizel::InterruptError&) {
    // Queued before the throw, so the program's interrupt handling starts even when a caller
    // catches the error.
    signal::SignalChan().Send(SIGINT);
    throw errx::ErrPlainMessage.WithArgs(std::string(errx::kInterruptedText));
  }
}

// Every text prompt: the icon, a blank, the label and ": ".
std::string Ask(const std::string& label, const Validator& validate, char32_t mask = 0) {
  // Capturing by reference is enough, as WithCtrlCRule calls the function before it returns.
  return WithCtrlCRule([&] {
    // The label is handed over as the template's data and not pasted into its text, so braces in a
    // label are not parsed as template code.
    const std::string line = " {{ . }}: ";
    quizel::Prompt p;
    p.Label = label;
    p.Validate = validate;
    p.Mask = mask;
    p.AllowEdit = true;
    p.LazyValidation = false;
    p.Templates.Prompt = quizel::IconInitial() + line;
    p.Templates.Valid = quizel::IconGood() + line;
    p.Templates.Invalid = quizel::IconBad() + line;
    p.Templates.Success = quizel::IconGood() + line;
    p.Stdin = g_in.load();
    p.Stdout = g_out.load();
    p.Context = signal::CommandContext();
    return p.Run();
  });
}

std::string AskChoice(const std::vector<std::string>& items, const std::string& label) {
  return WithCtrlCRule([&] {
    quizel::Select s;
    s.Label = label;
    s.Items = items;
    s.Templates.Selected = quizel::IconGood() + " {{ . }}";
    s.Templates.Success = quizel::IconGood() + " {{ . }}: ";
    s.Stdin = g_in.load();
    s.Stdout = g_out.load();
    s.Context = signal::CommandContext();
    return s.RunCursorAt(0, 0).item;
  });
}

// One failed attempt of a retry loop: the error line and, unless it was the last, the count of
// attempts left; after the last, error 4045.
void FailedAttempt(int attempt, const std::string& msg) {
  // With three attempts, the first failure reports 2 left and the second 1. The third throws
  // before anything is printed, so its own message is not shown.
  if (attempt == kMaxAttempts) throw errx::Errx(errx::ErrMaxRetries);
  ErrorPrompt(msg);
  WriteTo(g_out.load(), base::Sprintf(T("%d attempt(s) left"), kMaxAttempts - attempt) + "\n");
}

// Adapter without state of its own. Labels arrive here as finished text, so the calls go to
// functions that take a plain label; the format templates of the same names would read a "%" in a
// label as a directive.
class TerminalPrompter : public prompter::Prompter {
 public:
  std::string PromptForChoice(const std::vector<std::string>& items,
                              const std::string& label) override {
    return detail::PromptForChoice(items, label);
  }
  std::string PromptForNotEmpty(const std::string& label,
                                const prompter::Validator& validate) override {
    return tui::PromptForNotEmpty(label, validate);
  }
  int64_t PromptForIntWithDefault(int64_t def, const std::string& label) override {
    return detail::PromptForIntWithDefault(def, label);
  }
  std::string PromptWithDefault(const std::string& def, const std::string& label) override {
    return detail::PromptWithDefault(def, label);
  }
  std::string Prompt(const std::string& label) override { return tui::Prompt(label); }
  bool PromptForConfirm(bool def, const std::string& label) override {
    return detail::PromptForConfirm(def, label);
  }
  std::string PromptForIPv4(const std::string& label) override { return tui::PromptForIPv4(label); }
  int64_t PromptForPortWithDefault(int64_t def, const std::string& label) override {
    return detail::PromptForPortWithDefault(def, label);
  }
  std::string PromptForPassword(const std::string& label, bool optional) override {
    // An optional password gets a validator that accepts everything. The empty Validator of the
    // other case makes detail::PromptForPassword put in its own check against blank input.
    return detail::PromptForPassword(optional ? [](const std::string&) {} : tui::Validator(),
                                     label);
  }
  std::string AskDBPassword() override { return tui::AskDBPassword(); }
};

}  // namespace

namespace detail {

std::string HighlightText(const std::string& text) {
  if (!color::Enabled()) return text;
  return "\x1b[37;1m" + text + "\x1b[0m";
}

bool PromptForConfirm(bool def, const std::string& label) {
  std::string full = label + base::Sprintf(T(" (default=%s) [y/n]"), def ? "y" : "n");
  std::string answer = Ask(full, [](const std::string& in) {
    if (in.empty() || RE2::FullMatch(in, YesPattern()) || RE2::FullMatch(in, NoPattern())) return;
    throw base::Error(base::Sprintf("invalid input %q", in));
  });
  // The validator let only yes, no or an empty answer through, so what matches neither pattern is
  // empty and means the default.
  if (RE2::FullMatch(answer, YesPattern())) return true;
  if (RE2::FullMatch(answer, NoPattern())) return false;
  return def;
}

std::string PromptForPassword(const Validator& validate, const std::string& label) {
  // Trimming serves the check alone: "   " is refused, while " a " is accepted and returned with
  // its blanks.
  Validator v = validate ? validate : [](const std::string& in) {
    if (base::TrimSpace(in).empty()) throw base::Error("password can not be empty");
  };
  return Ask(label, v, U'*');
}

std::string PromptForChoice(const std::vector<std::string>& items, const std::string& label) {
  return AskChoice(items, label);
}

std::string PromptWithDefault(const std::string& def, const std::string& label) {
  std::string answer = Ask(label + base::Sprintf(T(" (default: %v)"), def), nullptr);
  // Only a truly empty answer selects the default; blanks are returned as typed.
  return answer.empty() ? def : answer;
}

int64_t PromptForIntWithDefault(int64_t def, const std::string& label) {
  // The loop has no bound of its own: it ends with a valid answer or with the exception
  // FailedAttempt throws on the third failure.
  for (int attempt = 1;; ++attempt) {
    // Asked outside the try block, so that Ctrl-C or end of input leaves the loop and is not
    // counted as a bad integer.
    std::string answer = PromptWithDefault(std::to_string(def), label);
    try {
      return base::Atoi(answer);
    } catch (const std::exception&) {
      FailedAttempt(attempt, base::Sprintf(T("invalid value %q, please input an integer"), answer));
    }
  }
}

int64_t PromptForPortWithDefault(int64_t def, const std::string& label) {
  for (int attempt = 1;; ++attempt) {
    // Two counts are nested here. Each port attempt allows up to three tries at an integer: "abc"
    // uses up an inner try, while 80 is an integer out of range and uses up an outer one. A third
    // inner failure throws through this loop too. The default gets no exemption from the range
    // check.
    int64_t port = PromptForIntWithDefault(def, label);
    if (port >= 1024 && port <= 65535) return port;
    FailedAttempt(
        attempt,
        base::Sprintf(T("invalid port number '%d', port should in range of [1024, 65535]"), port));
  }
}

}  // namespace detail

std::string Prompt(const std::string& label) { return Ask(label, nullptr); }

std::string PromptForNotEmpty(const std::string& label, const Validator& validate) {
  for (int attempt = 1;; ++attempt) {
    std::string answer = Ask(label, validate);
    // Only an empty answer uses up an attempt; the validator's refusals are dealt with inside Ask.
    if (!answer.empty()) return answer;
    FailedAttempt(attempt, T("empty input, please retype again"));
  }
}

void ValidateIPv4List(const std::string& in) {
  // The pieces are not trimmed here, and the first bad one ends the check, so the message names
  // just that one.
  for (const auto& piece : base::Split(in, ",")) {
    if (!util::IsValidIPv4(piece)) throw base::Error(base::Sprintf("invalid ip: %q", piece));
  }
}

std::string PromptForIPv4(const std::string& label) {
  return PromptForNotEmpty(label, ValidateIPv4List);
}

std::string AskPassword(int min_length, int max_length, int min_classes) {
  std::string first = PromptForPassword(
      [&](const std::string& in) { password::Check(min_length, max_length, min_classes, in); },
      T("Please enter db password (%d~%d characters, %d classes)"), min_length, max_length,
      min_classes);
  // The result is dropped because the validator has already compared it with the first entry,
  // which it reads by reference.
  PromptForPassword(
      [&](const std::string& in) {
        if (in != first) throw errx::Errx(errx::ErrPasswordMismatch);
      },
      T("Retype db password"));
  return first;
}

std::string AskDBPassword() { return AskPassword(8, 15, 3); }

void PrintTableTo(std::ostream& out, const std::vector<std::string>& headings,
                  const std::vector<std::vector<std::string>>& rows, bool vertical) {
  if (!vertical) {
    tabulon::Table table(out);
    table.SetHeader(headings);
    table.SetAutoWrapText(false);
    table.SetAlignment(tabulon::ALIGN_LEFT);
    table.SetAutoFormatHeaders(false);
    table.SetBorders(tabulon::Border{false, false, false, false});
    table.SetAutoMergeCellsByColumnIndex({0});
    table.AppendBulk(rows);
    table.Render();
    return;
  }
  // Byte length of the longest heading, used as the padding below: with "ID" and "Status" it is 6,
  // and "ID" is filled with four blanks before " : ".
  size_t width = 0;
  for (const auto& h : headings) width = std::max(width, h.size());
  std::string rule;
  // The character takes several bytes in UTF-8, so the rule is built by appending strings and not
  // by repeating a char.
  for (int i = 0; i < 24; ++i) rule += "\u2501";
  for (size_t r = 0; r < rows.size(); ++r) {
    out << rule << base::Sprintf(" %d. row ", r + 1) << rule << "\n";
    // Line breaks within a cell become commas, which keeps one output line per heading.
    for (size_t i = 0; i < headings.size(); ++i) {
      // A short row is outside what callers pass; its missing cells print empty.
      std::string cell = i < rows[r].size() ? base::ReplaceAll(rows[r][i], "\n", ",") : "";
      out << base::Sprintf("%-*s : %s", static_cast<int>(width), headings[i], cell) << "\n";
    }
  }
}

void PrintTable(const std::vector<std::string>& headings,
                const std::vector<std::vector<std::string>>& rows, bool vertical) {
  PrintTableTo(std::cout, headings, rows, vertical);
  // The prompts write straight to their descriptors, past the buffer of std::cout; without the
  // flush a table could appear after the question that follows it.
  std::cout.flush();
}

void InstallTerminalPrompter() { prompter::SetCurrent(std::make_shared<TerminalPrompter>()); }

void SetTerminalForTest(int in_fd, int out_fd, int err_fd) {
  g_in.store(in_fd < 0 ? STDIN_FILENO : in_fd);
  g_out.store(out_fd < 0 ? STDOUT_FILENO : out_fd);
  g_err.store(err_fd < 0 ? STDERR_FILENO : err_fd);
}

}  // namespace zuvak::tui
