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

// Empties the list. Tests only.
void ResetForTest();

}  // namespace zuvak::cleaner
