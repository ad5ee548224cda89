// The console as progress output sees it: its width, and the mode a running bar pool switches it
// to (no echo of typed keys, no automatic line wrap), restored when the pool stops, on Ctrl-C and
// at exit.
#pragma once

#include <memory>

#include "base/queue.h"

namespace zuvak::progressbar {

// Usable width of the console in cells (one less than its columns); throws base::Error when the
// console has no size.
int TerminalWidth();

// Switches the console for a running pool and returns the queue whose closing ends the pool's
// redraws. Throws base::Error "terminal locked" while it is switched already, "Can't get terminal
// settings: %v" when the console is not a terminal, "Can't set terminal settings: %v".
std::shared_ptr<base::Queue<int>> RawModeOn();
// Restores the console when it is switched; throws "Can't set terminal settings" and stays
// switched on failure.
void RawModeOff();

// The console's descriptor (standard output unless a test sets another; -1 restores it).
int ConsoleFd();
void SetConsoleFdForTest(int fd);

}  // namespace zuvak::progressbar
