/*
 * Takes CPU and heap profiles with libraries that are loaded only on request. The CPU profiler is
 * simply opened, whereas the heap profiler must be the allocator from the start, so the program
 * re-executes itself with it in LD_PRELOAD. The environment carries the state across that step: a
 * mark variable says that the preload was arranged and holds the earlier LD_PRELOAD.
 * PrepareHeapProfiler must therefore run before EnableMemProfile, which only looks the functions
 * up in the running process.
 */
#include "commands/profiling.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/strings.h"
#include "core/dynlib.h"

namespace zuvak::commands {

namespace {

constexpr const char* kCPUProfilerLib = "libprofiler.so.0";
constexpr const char* kHeapProfilerLib = "libtcmalloc.so.4";
// Set for the re-executed program, which removes it again.
constexpr const char* kPreloadMark = "ZUVAK_HEAP_PROFILER_PRELOADED";
#if defined(ZUVAK_SANITIZER_BUILD)
// AddressSanitizer must stay the only allocator.
constexpr bool kCanPreloadAllocator = false;
#else
constexpr bool kCanPreloadAllocator = true;
#endif

[[noreturn]] void Die(const char* what, const std::string& cause) {
  std::fprintf(stderr, "%s%s\n", what, cause.c_str());
  std::exit(1);
}

// Scans the raw arguments, because the decision falls before the flag parser runs. The first
// --prof-mem decides, so "--prof-mem=false" gives false at once, and nothing after "--" counts.
bool AsksForHeapProfile(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") return false;
    if (a == "--prof-mem") return true;
    if (a.starts_with("--prof-mem=")) {
      try {
        return base::ParseBool(a.substr(std::strlen("--prof-mem=")));
      } catch (const base::Error&) {
        return false;  // the flag parser reports it
      }
    }
  }
  return false;
}

// Creates or truncates `name` in the working directory, 0666 less the mask.
void Truncate(const char* name, const char* what) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) Die(what, std::strerror(errno));
  ::close(fd);
}

}  // namespace

void PrepareHeapProfiler(int argc, char** argv) {
  // The mark may be present with an empty value, meaning that LD_PRELOAD held nothing before, so
  // the test is for null and not for empty. The return below also keeps the new program from
  // re-executing itself again.
  if (const char* mark = std::getenv(kPreloadMark); mark != nullptr) {
    std::string rest = mark;  // the preload list as it was before
    if (rest.empty()) {
      ::unsetenv("LD_PRELOAD");
    } else {
      ::setenv("LD_PRELOAD", rest.c_str(), 1);
    }
    ::unsetenv(kPreloadMark);
    ::unsetenv("HEAP_PROFILE_ALLOCATION_INTERVAL");
    ::unsetenv("HEAP_PROFILE_INUSE_INTERVAL");
    return;
  }
  if (!kCanPreloadAllocator || !AsksForHeapProfile(argc, argv)) return;
  const char* env = std::getenv("LD_PRELOAD");
  // Tells an unset LD_PRELOAD from an empty one, which old alone cannot, so that a failed execv
  // can restore the exact state.
  const bool had = env != nullptr;
  const std::string old = had ? env : "";  // setenv below may free what getenv returned
  // The profiler goes first and earlier entries follow after a space: an old value of "a.so" gives
  // "libtcmalloc.so.4 a.so".
  std::string preload = kHeapProfilerLib;
  if (!old.empty()) preload += " " + old;
  ::setenv(kPreloadMark, old.c_str(), 1);
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  // No periodic dumps next to mem.pprof: only the one written at the end.
  ::setenv("HEAP_PROFILE_ALLOCATION_INTERVAL", "0", 1);
  ::setenv("HEAP_PROFILE_INUSE_INTERVAL", "0", 1);
  ::execv("/proc/self/exe", argv);
  // Not re-executed: undo, and let EnableMemProfile report the missing profiler.
  if (had) {
    ::setenv("LD_PRELOAD", old.c_str(), 1);
  } else {
    ::unsetenv("LD_PRELOAD");
  }
  ::unsetenv(kPreloadMark);
}

std::function<void()> EnableCPUProfile() {
  constexpr const char* kFile = "cpu.pprof";
  Truncate(kFile, "could not create cpu profile: ");
  using StartFn = int (*)(const char*);
  using StopFn = void (*)();
  StartFn start = nullptr;
  StopFn stop = nullptr;
  try {
    auto lib = dynlib::Library::Open(kCPUProfilerLib);
    start = lib.Get<StartFn>("ProfilerStart");
    stop = lib.Get<StopFn>("ProfilerStop");
  } catch (const base::Error& e) {
    Die("start cpu profile error: ", e.what());
  }
  // ProfilerStart returns zero when it fails.
  if (start(kFile) == 0) Die("start cpu profile error: ", std::string("cannot write ") + kFile);
  return [stop] { stop(); };
}

std::function<void()> EnableMemProfile() {
  using StartFn = void (*)(const char*);
  using GetFn = char* (*)();
  using StopFn = void (*)();
  // Searches the process itself and opens no library: the functions are of use only if they came
  // with the preloaded allocator.
  auto self = dynlib::Library::Process();
  auto start = reinterpret_cast<StartFn>(self.Find("HeapProfilerStart"));
  auto get = reinterpret_cast<GetFn>(self.Find("GetHeapProfile"));
  auto stop = reinterpret_cast<StopFn>(self.Find("HeapProfilerStop"));
  if (start == nullptr || get == nullptr || stop == nullptr) {
#if defined(ZUVAK_SANITIZER_BUILD)
    Die("could not create memory profile: ", "heap profiling is not available in this build");
#else
    Die("could not create memory profile: ",
        std::string(kHeapProfilerLib) + " could not be preloaded");
#endif
  }
  // The prefix only names periodic dumps, which are switched off.
  start("mem.pprof");
  return [get, stop] {
    FILE* f = std::fopen("mem.pprof", "w");
    if (f == nullptr) Die("could not create memory profile: ", std::strerror(errno));
    char* profile = get();
    bool ok = profile != nullptr && std::fputs(profile, f) >= 0;
    // GetHeapProfile hands over malloc'ed text that the caller must free; free accepts null, so a
    // failed call needs no case of its own.
    std::free(profile);
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // too, because buffered text may fail only when it is flushed here.
    if (std::fclose(f) != 0 || !ok)
      Die("could not write memory profile: ", "heap profile unavailable");
    stop();
  };
}

}  // namespace zuvak::commands
