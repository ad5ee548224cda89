// The questions that library code (topology tidying and validation) may put to the operator,
// behind an interface: the terminal layer installs the real prompter at start-up, tests a
// scripted one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zuvak::prompter {

// Throws on an invalid answer; its message is shown to the operator.
using Validator = std::function<void(const std::string& answer)>;

// Labels arrive translated and formatted. Every operation throws the prompt's error (interrupt,
// end of input, exhausted retries).
class Prompter {
 public:
  virtual ~Prompter() = default;
  // One of `items`.
  virtual std::string PromptForChoice(const std::vector<std::string>& items,
                                      const std::string& label) = 0;
  // A non-empty answer that passes `validator` (none when empty).
  virtual std::string PromptForNotEmpty(const std::string& label, const Validator& validator) = 0;
  // An integer; an empty answer gives `def`.
  virtual int64_t PromptForIntWithDefault(int64_t def, const std::string& label) = 0;
  // Free text; an empty answer gives `def`.
  virtual std::string PromptWithDefault(const std::string& def, const std::string& label) = 0;
  // Free text; an empty answer is allowed.
  virtual std::string Prompt(const std::string& label) = 0;
  // Yes or no; an empty answer gives `def`.
  virtual bool PromptForConfirm(bool def, const std::string& label) = 0;
  // An IPv4 address (or a comma-separated list of them).
  virtual std::string PromptForIPv4(const std::string& label) = 0;
  // A port from 1024 to 65535; an empty answer gives `def`.
  virtual int64_t PromptForPortWithDefault(int64_t def, const std::string& label) = 0;
  // Masked input; empty only when `optional`.
  virtual std::string PromptForPassword(const std::string& label, bool optional) = 0;
  // The database password, typed twice, meeting the password policy.
  virtual std::string AskDBPassword() = 0;
};

// The installed prompter; until one is installed, one whose every question fails with
// "no terminal prompter available".
std::shared_ptr<Prompter> Current();
// Installs `p` (null restores the failing one); returns the previous prompter.
std::shared_ptr<Prompter> SetCurrent(std::shared_ptr<Prompter> p);

}  // namespace zuvak::prompter
