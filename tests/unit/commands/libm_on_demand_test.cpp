// zuvak's own definitions of the math functions (linked into this test as into the program) must
// answer exactly as libm's do: each name bound to its own function, at the version the link binds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Compares the math functions linked into this test with those of the shared libm, by bit pattern
// over the same inputs. This function opens the library once and keeps the handle; FromLibm()
// looks a function up by name and symbol version, and the test walks a table of unary and one of
// binary functions.
void* Libm() {
  static void* const handle = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <typename Fn>
Fn* FromLibm(const char* name, const char* version) {
  // dlvsym gives null when the name does not exist at that version, so callers check before
  // calling. The cast is unchecked: Fn has to be the function's real type.
  return reinterpret_cast<Fn*>(dlvsym(Libm(), name, version));
}

// Bit for bit, so that a NaN or a signed zero compares too.
uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

TEST(LibmOnDemand, EachFunctionAnswersAsLibmDoes) {
  ASSERT_NE(Libm(), nullptr) << dlerror();
  using Unary = double(double);
  using Binary = double(double, double);
  struct One {
    const char* name;
    const char* version;
    Unary* ours;
  };
  struct Two {
    const char* name;
    const char* version;
    Binary* ours;
  };
  const std::vector<One> unary = {
      {"acos", "GLIBC_2.2.5", &::acos},   {"acosh", "GLIBC_2.2.5", &::acosh},
      {"asin", "GLIBC_2.2.5", &::asin},   {"asinh", "GLIBC_2.2.5", &::asinh},
      {"atan", "GLIBC_2.2.5", &::atan},   {"atanh", "GLIBC_2.2.5", &::atanh},
      {"cos", "GLIBC_2.2.5", &::cos},     {"cosh", "GLIBC_2.2.5", &::cosh},
      {"exp", "GLIBC_2.29", &::exp},      {"floor", "GLIBC_2.2.5", &::floor},
      {"log", "GLIBC_2.29", &::log},      {"sin", "GLIBC_2.2.5", &::sin},
      {"sinh", "GLIBC_2.2.5", &::sinh},   {"sqrt", "GLIBC_2.2.5", &::sqrt},
      {"tan", "GLIBC_2.2.5", &::tan},     {"tanh", "GLIBC_2.2.5", &::tanh},
      {"trunc", "GLIBC_2.2.5", &::trunc},
  };
  const std::vector<Two> binary = {
      {"atan2", "GLIBC_2.2.5", &::atan2},
      {"fmod", "GLIBC_2.2.5", &::fmod},
      {"pow", "GLIBC_2.29", &::pow},
  };
  // Some inputs lie outside a function's domain, such as acos(1.5) or log(-2.5), so the NaN
  // results are compared too; exp(1e6) overflows to infinity.
  const double inputs[] = {-2.5, -0.75, -0.0, 0.0, 0.3, 0.5, 1.0, 1.5, 7.25, 1e6, INFINITY, NAN};
  for (const auto& f : unary) {
    Unary* theirs = FromLibm<Unary>(f.name, f.version);
    ASSERT_NE(theirs, nullptr) << f.name;
    // Equal addresses would mean libm is being compared with itself, and the checks below would
    // prove nothing.
    ASSERT_NE(reinterpret_cast<void*>(f.ours), reinterpret_cast<void*>(theirs)) << f.name;
    for (double x : inputs)
      EXPECT_EQ(Bits(f.ours(x)), Bits(theirs(x))) << f.name << "(" << x << ")";
  }
  for (const auto& f : binary) {
    Binary* theirs = FromLibm<Binary>(f.name, f.version);
    ASSERT_NE(theirs, nullptr) << f.name;
    ASSERT_NE(reinterpret_cast<void*>(f.ours), reinterpret_cast<void*>(theirs)) << f.name;
    for (double x : inputs) {
      // Every ordered pair is tried: 12 x 12 = 144 calls per function.
      for (double y : inputs) {
        EXPECT_EQ(Bits(f.ours(x, y)), Bits(theirs(x, y))) << f.name << "(" << x << ", " << y << ")";
      }
    }
  }
}

}  // namespace
