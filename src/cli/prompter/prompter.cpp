/*
 * Holds the process's current prompter in a slot that Current and SetCurrent reach only under one
 * mutex. The slot is never null: it starts with a NoPrompter, and installing null puts in a new
 * one. Current hands out shared ownership, so a prompter that is replaced while a caller still
 * uses it lives until that caller lets go.
 */
#include "cli/prompter/prompter.h"

#include <mutex>

#include "base/errors.h"

namespace zuvak::prompter {
namespace {

class NoPrompter : public Prompter {
 public:
  std::string PromptForChoice(const std::vector<std::string>&, const std::string&) override {
    Fail();
  }
  std::string PromptForNotEmpty(const std::string&, const Validator&) override { Fail(); }
  int64_t PromptForIntWithDefault(int64_t, const std::string&) override { Fail(); }
  std::string PromptWithDefault(const std::string&, const std::string&) override { Fail(); }
  std::string Prompt(const std::string&) override { Fail(); }
  bool PromptForConfirm(bool, const std::string&) override { Fail(); }
  std::string PromptForIPv4(const std::string&) override { Fail(); }
  int64_t PromptForPortWithDefault(int64_t, const std::string&) override { Fail(); }
  std::string PromptForPassword(const std::string&, bool) override { Fail(); }
  std::string AskDBPassword() override { Fail(); }

 private:
  // [[noreturn]] lets the overrides that promise a value end in this call without a return
  // statement.
  [[noreturn]] static void Fail() { throw base::Error("no terminal prompter available"); }
};

std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Prompter>& Slot() {
  static std::shared_ptr<Prompter> current = std::make_shared<NoPrompter>();
  return current;
}

}  // namespace

std::shared_ptr<Prompter> Current() {
  std::lock_guard<std::mutex> lock(Mutex());
  return Slot();
}

std::shared_ptr<Prompter> SetCurrent(std::shared_ptr<Prompter> p) {
  std::lock_guard<std::mutex> lock(Mutex());
  if (!p) p = std::make_shared<NoPrompter>();
  std::swap(Slot(), p);
  return p;
}

}  // namespace zuvak::prompter
