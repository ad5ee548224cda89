// Statuses of this project's programs run by tests. The programs never end by a signal, so a
// crash fails the test that ran one even where the test only asks for some failure.
#pragma once

#include <string>

namespace zuvak::testing {

// The exit status from what std::system, pclose or waitpid gave; -1 for a death by a signal. Such
// a death, and the status a shell reports for one (128 plus the signal: 134 after an abort, 139
// after a segmentation fault), fail the running test, unless the test sent that signal (`sent`).
int ProgramStatus(int wait_status, int sent = 0);

// Runs a shell command line that starts one of the programs; its ProgramStatus.
int RunProgram(const std::string& command_line, int sent = 0);

}  // namespace zuvak::testing
