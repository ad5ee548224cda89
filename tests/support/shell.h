// An interactive bash, zsh or fish on a pseudo-terminal, for tests of completion scripts as a user
// meets them: the test types keys (Tab included) and reads what the shell shows.
#pragma once

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/pty.h"

namespace zuvak::testing {

class InteractiveShell {
 public:
  enum class Kind { kBash, kZsh, kFish };
  static constexpr const char* kPrompt = "READY> ";

  // `dir`: the working directory and home; `path_dir` is put first on PATH.
  InteractiveShell(Kind kind, const std::string& dir, const std::string& path_dir, int cols = 80,
                   std::map<std::string, std::string> env = {})
      : pty_(cols, 24) {
    env["HOME"] = dir;
    env["PATH"] = path_dir + ":/usr/local/bin:/usr/bin:/bin";
    // fish draws its list of candidates only on a terminal that can move the cursor.
    env["TERM"] = kind == Kind::kFish ? "xterm" : "dumb";
    env["LANG"] = "C.UTF-8";
    env["LC_ALL"] = "C.UTF-8";
    env["PS1"] = kPrompt;
    env["COLUMNS"] = std::to_string(cols);
    std::vector<std::string> argv;
    switch (kind) {
      case Kind::kBash:
        argv = {"bash", "--noprofile", "--norc", "-i"};
        break;
      case Kind::kZsh:
        argv = {"zsh", "-f", "-i"};
        break;
      case Kind::kFish:
        argv = {"fish", "--no-config", "-i"};
        env["fish_greeting"] = "";
        break;
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setsid();
      ioctl(pty_.slave(), TIOCSCTTY, 0);
      dup2(pty_.slave(), 0);
      dup2(pty_.slave(), 1);
      dup2(pty_.slave(), 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<std::string> envs;
      for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
      std::vector<char*> cenv;
      for (auto& e : envs) cenv.push_back(e.data());
      cenv.push_back(nullptr);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve((std::string("/usr/bin/") + argv[0]).c_str(), cargv.data(), cenv.data());
      _exit(127);
    }
    if (kind == Kind::kFish) {
      Run("function fish_prompt; printf '%s> ' READY; end");
    } else {
      WaitPrompt();
    }
  }

  ~InteractiveShell() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  InteractiveShell(const InteractiveShell&) = delete;
  InteractiveShell& operator=(const InteractiveShell&) = delete;

  // Runs a line and waits for the next prompt; returns what the shell showed meanwhile.
  std::string Run(const std::string& line) {
    const size_t from = pty_.Output().size();
    pty_.Type(line + "\n");
    WaitPrompt();
    return pty_.Output().substr(from);
  }

  // Types keys and returns what the shell showed until `marker` appeared (or the bound passed).
  std::string Type(const std::string& keys, const std::string& marker) {
    const size_t from = pty_.Output().size();
    pty_.Type(keys);
    return pty_.ReadUntil(marker, from).substr(from);
  }

  // Types keys that end a line and returns what the shell showed until `marker` appeared; then
  // waits for the prompt after it.
  std::string TypeLine(const std::string& keys, const std::string& marker) {
    const size_t from = pty_.Output().size();
    pty_.Type(keys);
    std::string out = pty_.ReadUntil(marker, from);
    const size_t at = out.find(marker, from);
    if (at != std::string::npos) pty_.ReadUntil(kPrompt, at);
    pty_.Drain(200);
    return out.substr(from);
  }

  // What the shell showed until it has been quiet for a moment.
  std::string Settle() {
    const size_t from = pty_.Output().size();
    return pty_.Drain(300).substr(from);
  }

  // Gives up the line being edited and waits for a fresh prompt.
  void Abandon() {
    pty_.Drain(200);
    prompt_seen_ = pty_.Output().size();
    pty_.Type("\x03");
    WaitPrompt();
    // Keys typed before the line editor is back would be discarded.
    pty_.Drain(300);
  }

  const std::string& Output() const { return pty_.Output(); }

 private:
  void WaitPrompt() {
    const size_t from = prompt_seen_;
    std::string out = pty_.ReadUntil(kPrompt, from, 30000);
    const size_t at = out.find(kPrompt, from);
    if (at == std::string::npos) throw std::runtime_error("no prompt; shell shows: " + out);
    prompt_seen_ = at + 1;
  }

  PtyPair pty_;
  pid_t pid_ = -1;
  size_t prompt_seen_ = 0;
};

}  // namespace zuvak::testing
