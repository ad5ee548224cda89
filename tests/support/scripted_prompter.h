// A prompter that answers from a script, for tests of code that asks the operator through
// prompter::Current: each question must come in the scripted order and kind (and, when given,
// carry the expected label text); every question asked is recorded. Header-only, so that only
// the tests that use it link the command-line library.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/prompter/prompter.h"
#include "core/errx.h"

namespace zuvak::testing {

class ScriptedPrompter : public prompter::Prompter {
 public:
  struct Asked {
    std::string kind;  // "choice", "not-empty", "int", "port", "text", "confirm", "ipv4",
                       // "password", "db-password"
    std::string label;
    std::vector<std::string> items;  // of a choice
    int64_t def = 0;                 // of an integer question
  };

  // The next question is a choice answered with `item` (which must be offered).
  ScriptedPrompter& Choice(std::string item, std::string label_contains = {}) {
    return Add("choice", std::move(item), std::nullopt, std::move(label_contains));
  }
  // The next question wants a non-empty answer; the caller's validator must accept `answer`.
  ScriptedPrompter& NotEmpty(std::string answer, std::string label_contains = {}) {
    return Add("not-empty", std::move(answer), std::nullopt, std::move(label_contains));
  }
  // The next question wants an integer; without a value the default is taken.
  ScriptedPrompter& Int(std::optional<int64_t> value, std::string label_contains = {}) {
    return Add("int", {}, value, std::move(label_contains));
  }
  // The next question wants free text (with or without a default); an empty answer takes the
  // default.
  ScriptedPrompter& Text(std::string answer, std::string label_contains = {}) {
    return Add("text", std::move(answer), std::nullopt, std::move(label_contains));
  }
  // The next question wants a port; without a value the default is taken.
  ScriptedPrompter& Port(std::optional<int64_t> value, std::string label_contains = {}) {
    return Add("port", {}, value, std::move(label_contains));
  }
  // The next question wants an IPv4 address.
  ScriptedPrompter& IPv4(std::string answer, std::string label_contains = {}) {
    return Add("ipv4", std::move(answer), std::nullopt, std::move(label_contains));
  }
  // The next question wants a masked answer (empty only where the question allows it).
  ScriptedPrompter& Password(std::string answer, std::string label_contains = {}) {
    return Add("password", std::move(answer), std::nullopt, std::move(label_contains));
  }
  // The next question is the database password, typed twice.
  ScriptedPrompter& DBPassword(std::string answer) {
    return Add("db-password", std::move(answer), std::nullopt, {});
  }
  // The next question wants yes or no; without a value the default is taken.
  ScriptedPrompter& Confirm(std::optional<bool> yes, std::string label_contains = {}) {
    return Add("confirm", {}, yes ? std::optional<int64_t>(*yes ? 1 : 0) : std::nullopt,
               std::move(label_contains));
  }
  // The next question of `kind` fails with `error`.
  ScriptedPrompter& Fail(std::string kind, std::exception_ptr error) {
    Add(std::move(kind), {}, std::nullopt, {});
    steps_.back().error = std::move(error);
    return *this;
  }
  // The next question of `kind` is left with Ctrl-C, as the terminal prompter reports it.
  ScriptedPrompter& Interrupt(std::string kind) {
    return Fail(std::move(kind), std::make_exception_ptr(errx::ErrPlainMessage.WithArgs(
                                     std::string(errx::kInterruptedText))));
  }

  const std::vector<Asked>& asked() const { return asked_; }
  // Whether every scripted answer was used.
  bool Done() const { return steps_.empty(); }

  std::string PromptForChoice(const std::vector<std::string>& items,
                              const std::string& label) override {
    Step step = Next({"choice", label, items, 0});
    for (const auto& item : items) {
      if (item == step.text) return step.text;
    }
    throw std::logic_error("scripted choice \"" + step.text + "\" is not offered: " + label);
  }

  std::string PromptForNotEmpty(const std::string& label,
                                const prompter::Validator& validator) override {
    Step step = Next({"not-empty", label, {}, 0});
    if (step.text.empty()) throw std::logic_error("scripted answer is empty: " + label);
    if (validator) validator(step.text);
    return step.text;
  }

  int64_t PromptForIntWithDefault(int64_t def, const std::string& label) override {
    Step step = Next({"int", label, {}, def});
    return step.value.value_or(def);
  }

  std::string PromptWithDefault(const std::string& def, const std::string& label) override {
    Step step = Next({"text", label, {}, 0});
    return step.text.empty() ? def : step.text;
  }

  std::string Prompt(const std::string& label) override {
    return Next({"text", label, {}, 0}).text;
  }

  bool PromptForConfirm(bool def, const std::string& label) override {
    Step step = Next({"confirm", label, {}, def ? 1 : 0});
    return step.value ? *step.value != 0 : def;
  }

  std::string PromptForIPv4(const std::string& label) override {
    return Next({"ipv4", label, {}, 0}).text;
  }

  int64_t PromptForPortWithDefault(int64_t def, const std::string& label) override {
    Step step = Next({"port", label, {}, def});
    return step.value.value_or(def);
  }

  std::string PromptForPassword(const std::string& label, bool optional) override {
    Step step = Next({"password", label, {}, optional ? 1 : 0});
    if (step.text.empty() && !optional) {
      throw std::logic_error("scripted password is empty: " + label);
    }
    return step.text;
  }

  std::string AskDBPassword() override { return Next({"db-password", "", {}, 0}).text; }

 private:
  struct Step {
    std::string kind;
    std::string text;
    std::optional<int64_t> value;
    std::string label_contains;
    std::exception_ptr error;
  };

  ScriptedPrompter& Add(std::string kind, std::string text, std::optional<int64_t> value,
                        std::string label_contains) {
    steps_.push_back({std::move(kind), std::move(text), value, std::move(label_contains), nullptr});
    return *this;
  }

  Step Next(Asked asked) {
    asked_.push_back(asked);
    if (steps_.empty()) {
      throw std::logic_error("unscripted " + asked.kind + " question: " + asked.label);
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.kind != asked.kind) {
      throw std::logic_error("scripted " + step.kind + " answer, asked " + asked.kind + ": " +
                             asked.label);
    }
    if (asked.label.find(step.label_contains) == std::string::npos) {
      throw std::logic_error("label \"" + asked.label + "\" lacks \"" + step.label_contains + "\"");
    }
    if (step.error) std::rethrow_exception(step.error);
    return step;
  }

  std::deque<Step> steps_;
  std::vector<Asked> asked_;
};

// Installs a prompter for the scope of a test and puts the previous one back.
class ScopedPrompter {
 public:
  explicit ScopedPrompter(std::shared_ptr<prompter::Prompter> p)
      : previous_(prompter::SetCurrent(std::move(p))) {}
  ~ScopedPrompter() { prompter::SetCurrent(previous_); }
  ScopedPrompter(const ScopedPrompter&) = delete;
  ScopedPrompter& operator=(const ScopedPrompter&) = delete;

 private:
  std::shared_ptr<prompter::Prompter> previous_;
};

}  // namespace zuvak::testing
