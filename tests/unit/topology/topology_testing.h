// Test support for the topology model: a fixed local machine (address, login, random name), a
// scripted prompter, captured log lines and fixture paths.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/net.h"
#include "support/test_paths.h"
#include "topology/codec.h"
#include "topology/config.h"
#include "topology/hooks.h"

namespace zuvak::config::testing {

inline constexpr const char* kLocalIP = "192.0.2.10";

// Answers questions from a script; records what was asked.
class ScriptedPrompter : public prompter::Prompter {
 public:
  explicit ScriptedPrompter(std::vector<std::string> answers)
      : answers_(answers.begin(), answers.end()) {}

  std::string PromptForChoice(const std::vector<std::string>& items,
                              const std::string& label) override {
    labels.push_back(label);
    choices.push_back(items);
    return Next();
  }
  std::string PromptForNotEmpty(const std::string& label, const prompter::Validator&) override {
    labels.push_back(label);
    return Next();
  }
  int64_t PromptForIntWithDefault(int64_t def, const std::string& label) override {
    labels.push_back(label);
    defaults.push_back(def);
    const std::string answer = Next();
    return answer.empty() ? def : base::Atoi(answer);
  }
  std::string PromptWithDefault(const std::string& def, const std::string& label) override {
    labels.push_back(label);
    const std::string answer = Next();
    return answer.empty() ? def : answer;
  }
  std::string Prompt(const std::string& label) override {
    labels.push_back(label);
    return Next();
  }
  bool PromptForConfirm(bool def, const std::string& label) override {
    labels.push_back(label);
    const std::string answer = Next();
    return answer.empty() ? def : answer == "y";
  }
  std::string PromptForIPv4(const std::string& label) override {
    labels.push_back(label);
    return Next();
  }
  int64_t PromptForPortWithDefault(int64_t def, const std::string& label) override {
    return PromptForIntWithDefault(def, label);
  }
  std::string PromptForPassword(const std::string& label, bool) override {
    labels.push_back(label);
    return Next();
  }
  std::string AskDBPassword() override { return Next(); }

  std::vector<std::string> labels;
  std::vector<std::vector<std::string>> choices;
  std::vector<int64_t> defaults;

 private:
  std::string Next() {
    if (answers_.empty()) throw base::Error("unexpected question");
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }
  std::deque<std::string> answers_;
};

// Every test runs on a machine with address 192.0.2.10, login "deployer", random name
// "random-name", and no prompter unless it installs one.
class TopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = SetLocalMachine({
        [] { return std::string(kLocalIP); },
        [](const std::string& a) {
          if (util::IsLoopbackAddr(a) || a == kLocalIP) return true;
          unsigned char buf[16];
          if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1) {
            throw base::Error("invalid ip address: " + a);
          }
          return false;
        },
        [] { return std::string("deployer"); },
        [] { return std::string("random-name"); },
    });
    saved_prompter_ = prompter::SetCurrent(nullptr);
    // Tests run as parallel processes: each keeps its own log.
    log_path_ = ::testing::TempDir() + "topology-test-" + std::to_string(getpid()) + ".log";
    std::remove(log_path_.c_str());
    logger::HookFileLogger(log_path_, "debug", "text");
  }
  void TearDown() override {
    SetLocalMachine(std::move(saved_));
    prompter::SetCurrent(saved_prompter_);
    logger::ResetForTest();
    std::remove(log_path_.c_str());
  }

  std::shared_ptr<ScriptedPrompter> Script(std::vector<std::string> answers) {
    auto p = std::make_shared<ScriptedPrompter>(std::move(answers));
    prompter::SetCurrent(p);
    return p;
  }

  // What was logged so far.
  std::string Logged() const {
    return file::IsExist(log_path_) ? file::ReadContent(log_path_) : std::string();
  }

 private:
  LocalMachine saved_;
  std::shared_ptr<prompter::Prompter> saved_prompter_;
  std::string log_path_;
};

// A tidied topology from YAML text.
inline Config Load(std::string_view text) {
  Config c = ConfigFromYaml(text);
  c.Tidy();
  return c;
}

// The files WriteTemp wrote, removed when the test process ends.
inline std::vector<std::string>& WrittenTemps() {
  static struct Temps {
    std::vector<std::string> paths;
    ~Temps() {
      for (const auto& p : paths) ::unlink(p.c_str());
    }
  } temps;
  return temps.paths;
}

// Writes `text` into a file of the test's temporary directory and returns its path.
inline std::string WriteTemp(const std::string& name, std::string_view text) {
  const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-" + name;
  std::ofstream(path) << text;
  WrittenTemps().push_back(path);
  return path;
}

inline std::string FixturePath(const std::string& name) {
  return zuvak::testing::SourceDir() + "/tests/fixtures/topology/" + name;
}

// The text of the exception `fn` throws, with its wrapped causes ("context: cause").
template <class Fn>
std::string ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace zuvak::config::testing
