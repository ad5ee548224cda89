// Statuses of this project's programs run by tests. The programs never end by a signal, so a
// crash fails the test that ran one even where the test only asks for some failure.
#pragma once

#include <string>

namespace zuvak::testing {

// The exit status from what waitpid gave for a program the test started itself; -1 for a death by
// a signal. Such a death, and the statuses 134 and 139 (what a shell below the program reports for
// an abort and a segmentation fault), fail the running test, unless the test sent that signal.
int ProgramStatus(int wait_status, int sent = 0);

// The same from what std::system or pclose gave: a shell stands between, which reports a death by
// a signal as 128 plus the signal, so any such status fails the test too.
int ShellStatus(int wait_status, int sent = 0);

// Runs a shell command line that starts one of the programs; its ShellStatus.
int RunProgram(const std::string& command_line, int sent = 0);

}  // namespace zuvak::testing
