// The math functions zuvak's libraries refer to (SQLite's SQL math functions, a size estimate in
// the regular-expression library, the progress bar's cells), defined here so that the program
// needs no libm when it starts: mapping and relocating it cost a tenth of a short run's time,
// and most runs never call any of them. The first call loads libm and binds the same versioned
// symbol the link would have bound; later calls go straight to it.
//
// No math header is included: these are the library's own definitions, not declarations of it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* Libm() {
  static void* const handle = [] {
    void* h = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      std::fprintf(stderr, "zuvak: cannot load libm.so.6: %s\n", dlerror());
      std::abort();
    }
    return h;
  }();
  return handle;
}

template <typename Fn>
Fn* Bind(const char* name, const char* version) {
  void* sym = dlvsym(Libm(), name, version);
  if (sym == nullptr) {
    std::fprintf(stderr, "zuvak: libm.so.6 has no %s@%s: %s\n", name, version, dlerror());
    std::abort();
  }
  return reinterpret_cast<Fn*>(sym);
}

using Unary = double(double);
using Binary = double(double, double);

}  // namespace

// The versions are those of glibc's x86-64 ABI that the link binds by default.
#define ZUVAK_LIBM_UNARY(name, version)                   \
  extern "C" double name(double x) noexcept {             \
    static Unary* const fn = Bind<Unary>(#name, version); \
    return fn(x);                                         \
  }
#define ZUVAK_LIBM_BINARY(name, version)                    \
  extern "C" double name(double x, double y) noexcept {     \
    static Binary* const fn = Bind<Binary>(#name, version); \
    return fn(x, y);                                        \
  }

ZUVAK_LIBM_UNARY(acos, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(acosh, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(asin, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(asinh, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(atan, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(atanh, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(cos, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(cosh, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(exp, "GLIBC_2.29")
ZUVAK_LIBM_UNARY(floor, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(log, "GLIBC_2.29")
ZUVAK_LIBM_UNARY(sin, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(sinh, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(sqrt, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(tan, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(tanh, "GLIBC_2.2.5")
ZUVAK_LIBM_UNARY(trunc, "GLIBC_2.2.5")
ZUVAK_LIBM_BINARY(atan2, "GLIBC_2.2.5")
ZUVAK_LIBM_BINARY(fmod, "GLIBC_2.2.5")
ZUVAK_LIBM_BINARY(pow, "GLIBC_2.29")
