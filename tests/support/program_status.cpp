#include "support/program_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace zuvak::testing {

int ProgramStatus(int wait_status, int sent) {
  int sig = 0;
  int code = -1;
  if (WIFSIGNALED(wait_status)) {
    sig = WTERMSIG(wait_status);
  } else if (WIFEXITED(wait_status)) {
    code = WEXITSTATUS(wait_status);
    // A shell between the test and the program passes its death on as 128 plus the signal.
    if (code > 128 && code - 128 < NSIG) sig = code - 128;
  }
  if (sig != 0 && sig != sent) {
    ADD_FAILURE() << "the program died of signal " << sig << " (" << strsignal(sig)
                  << "), wait status " << wait_status;
  }
  return WIFSIGNALED(wait_status) ? -1 : code;
}

int RunProgram(const std::string& command_line, int sent) {
  return ProgramStatus(std::system(command_line.c_str()), sent);
}

}  // namespace zuvak::testing
