/*
 * Turns wait statuses into exit codes and records a non-fatal GoogleTest failure for a death by a
 * signal the test did not send. All entry points end in Status, RunProgram by way of ShellStatus.
 */
#include "support/program_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace zuvak::testing {
namespace {

int Status(int wait_status, int sent, bool shell) {
  int sig = 0;
  if (WIFSIGNALED(wait_status)) {
    sig = WTERMSIG(wait_status);
  } else if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    // With shell set, 143 reads as signal 15 and fails unless sent is 15; without it, 143 is an
    // ordinary exit code.
    if (code == 128 + SIGABRT || code == 128 + SIGSEGV ||
        (shell && code > 128 && code - 128 < NSIG)) {
      sig = code - 128;
    }
  }
  if (sig != 0 && sig != sent) {
    ADD_FAILURE() << "the program died of signal " << sig << " (" << strsignal(sig)
                  << "), wait status " << wait_status;
  }
  if (WIFSIGNALED(wait_status)) return -1;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

}  // namespace

int ProgramStatus(int wait_status, int sent) { return Status(wait_status, sent, false); }

int ShellStatus(int wait_status, int sent) { return Status(wait_status, sent, true); }

int RunProgram(const std::string& command_line, int sent) {
  return ShellStatus(std::system(command_line.c_str()), sent);
}

}  // namespace zuvak::testing
