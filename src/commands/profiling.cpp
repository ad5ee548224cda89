#include "commands/profiling.h"

#include <cstdio>
#include <cstdlib>

#include "core/logger.h"

#if defined(ZUVAK_WITH_GPERFTOOLS)
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#endif

namespace zuvak::commands {

#if defined(ZUVAK_WITH_GPERFTOOLS)

std::function<void()> EnableCPUProfile() {
  if (ProfilerStart("cpu.pprof") == 0) {
    std::fprintf(stderr, "start cpu profile error: cannot write cpu.pprof\n");
    std::exit(1);
  }
  return [] { ProfilerStop(); };
}

std::function<void()> EnableMemProfile() {
  return [] {
    FILE* f = std::fopen("mem.pprof", "w");
    if (f == nullptr) {
      std::perror("could not create memory profile");
      std::exit(1);
    }
    char* profile = GetHeapProfile();
    bool ok = profile != nullptr && std::fputs(profile, f) >= 0;
    std::free(profile);
    if (std::fclose(f) != 0 || !ok) {
      std::fprintf(stderr, "could not write memory profile: heap profile unavailable\n");
      std::exit(1);
    }
  };
}

#else

// The sanitizer build leaves the profiler out: its allocator clashes with AddressSanitizer.
std::function<void()> EnableCPUProfile() {
  logger::Warn("cpu profiling is not available in this build");
  return [] {};
}

std::function<void()> EnableMemProfile() {
  logger::Warn("memory profiling is not available in this build");
  return [] {};
}

#endif

}  // namespace zuvak::commands
