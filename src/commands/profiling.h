// CPU and heap profiles of the root's profiling flags (cpu.pprof, mem.pprof in the working
// directory).
#pragma once

#include <functional>

namespace zuvak::commands {

// Starts the CPU profile; the returned function stops it.
std::function<void()> EnableCPUProfile();
// The returned function writes the heap profile.
std::function<void()> EnableMemProfile();

}  // namespace zuvak::commands
