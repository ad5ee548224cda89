// The global clean-up list: functions appended while a command runs (closing cached SSH
// connections, removing temporary key files) and run once at exit in the order they were added.
#pragma once

#include <functional>

namespace zuvak::cleaner {

// Adds `fn` at the end of the list; safe from any task.
void Append(std::function<void()> fn);
// Adds `fn` at the front of the list: for work on the hosts that must run while the connections,
// closed by entries added earlier, are still open.
void Prepend(std::function<void()> fn);

// Runs every function in registration order on the caller's task. A function that throws is
// logged and the rest still run.
void Clean();

// The status the entry ends the process with, recorded as it returns from main; 1 until then.
void SetExitStatus(int code);
// Ends the process at once with that status, the standard streams flushed and the exit handlers
// left unrun: for a wait at exit that gives up on a thread still using what those handlers tear
// down.
[[noreturn]] void EndNow();

// Empties the list. Tests only.
void ResetForTest();

}  // namespace zuvak::cleaner
