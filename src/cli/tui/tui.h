// The dialogue layer every command talks to the operator through: prompts with the program's look,
// three-attempt retry loops, confirmation, masked password entry, choices, highlighted text and
// result tables; Ctrl-C at a prompt becomes an interrupt of the whole program.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace zuvak::tui {

// Refuses an answer by throwing; the text is shown in red below the prompt line.
using Validator = std::function<void(const std::string& answer)>;

// Every prompt throws, when the operator leaves it: errx ErrPlainMessage "receive signal: ^C"
// after queueing SIGINT for the signal listener (Ctrl-C), quizel::EndOfInputError "^D" (Ctrl-D,
// end of input); retry loops throw errx 4045 when the third attempt fails. An exit signal ends a
// prompt with the error of the command's context (signal::CommandContext).
namespace detail {
std::string HighlightText(const std::string& text);
bool PromptForConfirm(bool def, const std::string& label);
std::string PromptForPassword(const Validator& validate, const std::string& label);
std::string PromptForChoice(const std::vector<std::string>& items, const std::string& label);
std::string PromptWithDefault(const std::string& def, const std::string& label);
int64_t PromptForIntWithDefault(int64_t def, const std::string& label);
int64_t PromptForPortWithDefault(int64_t def, const std::string& label);
}  // namespace detail

// The formatted text in white bold (ESC [37;1m ... ESC [0m) while colour output is on.
template <typename... Args>
std::string HighlightText(std::string_view format, const Args&... args) {
  return detail::HighlightText(base::Sprintf(format, args...));
}

// Free text; an empty answer is allowed.
std::string Prompt(const std::string& label);

// A yes/no question: y, yes, n, no in any letter case, or empty for the default.
template <typename... Args>
bool PromptForConfirm(bool def, std::string_view format, const Args&... args) {
  return detail::PromptForConfirm(def, base::Sprintf(format, args...));
}

// Masked input ("*" per character); without a validator a blank answer is refused.
template <typename... Args>
std::string PromptForPassword(const Validator& validate, std::string_view format,
                              const Args&... args) {
  return detail::PromptForPassword(validate, base::Sprintf(format, args...));
}

// Up to three attempts at a non-empty answer.
std::string PromptForNotEmpty(const std::string& label, const Validator& validate = nullptr);

// One of `items`, picked with the arrow keys.
template <typename... Args>
std::string PromptForChoice(const std::vector<std::string>& items, std::string_view format,
                            const Args&... args) {
  return detail::PromptForChoice(items, base::Sprintf(format, args...));
}

// The label gets " (default: <def>)"; an empty answer gives `def`.
template <typename... Args>
std::string PromptWithDefault(const std::string& def, std::string_view format,
                              const Args&... args) {
  return detail::PromptWithDefault(def, base::Sprintf(format, args...));
}

// Up to three attempts at a decimal integer; an empty answer gives `def`.
template <typename... Args>
int64_t PromptForIntWithDefault(int64_t def, std::string_view format, const Args&... args) {
  return detail::PromptForIntWithDefault(def, base::Sprintf(format, args...));
}

// Up to three attempts at a port from 1024 to 65535.
template <typename... Args>
int64_t PromptForPortWithDefault(int64_t def, std::string_view format, const Args&... args) {
  return detail::PromptForPortWithDefault(def, base::Sprintf(format, args...));
}

// A non-empty, comma-separated list of IPv4 addresses.
std::string PromptForIPv4(const std::string& label);
// Throws "invalid ip: %q" for the first piece of `in` that is no IPv4 address.
void ValidateIPv4List(const std::string& in);

// The database password, asked twice, meeting the policy (password::Check) for the bounds.
std::string AskPassword(int min_length, int max_length, int min_classes);
// AskPassword with 8 to 15 characters and 3 classes.
std::string AskDBPassword();

// Horizontal: centred headings, a rule, left-aligned rows, no borders, equal first-column cells
// merged. Vertical: one banner and one "heading : value" line per heading for each row.
void PrintTableTo(std::ostream& out, const std::vector<std::string>& headings,
                  const std::vector<std::vector<std::string>>& rows, bool vertical = false);
void PrintTable(const std::vector<std::string>& headings,
                const std::vector<std::vector<std::string>>& rows, bool vertical = false);

// Installs the terminal prompter behind prompter::Current (at program start).
void InstallTerminalPrompter();

// The terminal the dialogues use: standard input, output and error unless a test sets others
// (negative values restore them).
void SetTerminalForTest(int in_fd, int out_fd, int err_fd);

}  // namespace zuvak::tui
