// In-process runs of zuvak's command tree for tests: a private metadata home, the tree built as at
// start-up, standard output captured; and the built program run as a child process.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "commands/root.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "support/program_status.h"
#include "support/test_paths.h"
#include "topology/metadata.h"

namespace zuvak::testing {

class CommandTest : public ::testing::Test {
 protected:
  // A run as Exec reports it: standard output, and for a failure its text, exit status and error.
  struct Outcome {
    std::string out, error;
    int status = 0;
    std::exception_ptr err;
  };

  void SetUp() override {
    dir_ = file::TempDir();
    home_ = dir_ + "/home";
    ::setenv("ZUVAK_HOME", home_.c_str(), 1);
    ::setenv("LANG", "C", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("ZUVAK_SOURCE_SERVER");
    ::unsetenv("ZUVAK_EXPERIMENTAL");
    log_path_ = dir_ + "/test.log";
    logger::HookFileLogger(log_path_, "debug", "text");
  }
  void TearDown() override {
    antidep::IsInUpgradeHook = saved_in_upgrade_;
    antidep::UpgradeRecordHook = saved_record_;
    logger::ResetForTest();
    metadata::ResetForTest();
    ::unsetenv("ZUVAK_HOME");
    std::filesystem::remove_all(dir_);
  }

  // Builds the tree as the program does and runs it on `args`; returns standard output. The
  // command's error is rethrown, its output kept in last_out_.
  std::string Run(std::vector<std::string> args) {
    metadata::ResetForTest();
    // Each run sets up its loggers again: only the test's file keeps the lines.
    logger::ResetForTest();
    logger::HookFileLogger(log_path_, "debug", "text");
    commands::InitCmds();
    std::ostringstream out;
    auto& root = commands::RootCmd();
    root.SetContext(run_ctx_);
    root.SetOut(&out);
    args.insert(args.end(), {"--silence", "--disable-debug-log"});
    root.SetArgs(args);
    try {
      root.ExecuteC();
    } catch (...) {
      last_out_ = out.str();
      throw;
    }
    return out.str();
  }
  // Run, with a failure returned instead of thrown.
  Outcome Exec(const std::vector<std::string>& args) {
    Outcome o;
    try {
      o.out = Run(args);
    } catch (...) {
      o.err = std::current_exception();
      o.out = last_out_;
      o.error = base::ErrorText(o.err);
      o.status = errx::ExitCodeOf(o.err);
    }
    return o;
  }
  // The run's error, or none; `out` gets standard output.
  std::exception_ptr Fails(const std::vector<std::string>& args, std::string* out = nullptr) {
    Outcome o = Exec(args);
    if (out) *out = o.out;
    return o.err;
  }
  // Standard output of the last Run that failed.
  const std::string& LastOut() const { return last_out_; }
  std::string Logged() const {
    return file::IsExist(log_path_) ? file::ReadContent(log_path_) : std::string();
  }
  std::string ProfileDir() const { return home_ + "/profile/os"; }

  std::string dir_, home_, log_path_, last_out_;
  // The context Run gives the command, as Execute gives it the signal-cancelled one.
  base::Context run_ctx_;
  // Tests may replace the upgrade hooks; each gets them back as they were.
  std::function<bool(const std::string&)> saved_in_upgrade_ = antidep::IsInUpgradeHook;
  std::function<antidep::UpgradeRecord(const std::string&)> saved_record_ =
      antidep::UpgradeRecordHook;
};

// zuvak (or `program`) as a child process, its standard streams on the given descriptors; with
// `tty`, that terminal becomes its controlling terminal, so that a typed Ctrl-C reaches it; with
// `uid`, it runs as that user.
class Child {
 public:
  Child(const std::vector<std::string>& args, int in, int out, int err, bool tty,
        const std::string& home, uid_t uid = 0, gid_t gid = 0,
        const std::string& program = zuvak::testing::ProgramPath()) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words{"ZUVAK_HOME=" + home, "ZUVAK_NO_CHECK_VERSION=true",
                                       "LANG=C", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::setsid();
      // Another user's identity, as that user's own login would have it.
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(126);
      }
      if (tty) ::ioctl(in, TIOCSCTTY, 0);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int sig) {
    sent_ = sig;
    ::kill(pid_, sig);
  }

  // The exit status; -1 when it ended by a signal, or hung beyond a generous bound (`seconds`)
  // and was killed. Either fails the test, unless the signal is the last one the test sent.
  int Wait(int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    bool hung = false;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        hung = true;
        ::kill(pid_, SIGKILL);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    if (hung) {
      ADD_FAILURE() << "the program did not end within " << seconds << " s";
      return -1;
    }
    return ProgramStatus(status, sent_);
  }

 private:
  pid_t pid_ = -1;
  int sent_ = 0;
};

// Reads from `fd` until `marker` has arrived (or the pipe ends).
inline std::string ReadUntil(int fd, const std::string& marker) {
  std::string got;
  char buf[256];
  while (got.find(marker) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace zuvak::testing
