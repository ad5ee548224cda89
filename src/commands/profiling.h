// CPU and heap profiles of the root's profiling flags (cpu.pprof, mem.pprof in the working
// directory), taken with gperftools loaded on demand.
#pragma once

#include <functional>

namespace zuvak::commands {

// Heap profiling needs the profiler's allocator from the first allocation: when the command line
// asks for --prof-mem, re-executes the program with that allocator preloaded (never returns
// then). In the re-executed program it takes the preload back out of the environment so that
// child processes do not inherit it. Call first thing in main.
void PrepareHeapProfiler(int argc, char** argv);

// Starts the CPU profile; the returned function stops it. Failures end the process (status 1).
std::function<void()> EnableCPUProfile();
// The returned function writes the heap profile. Failures end the process (status 1).
std::function<void()> EnableMemProfile();

}  // namespace zuvak::commands
