/*
 * Builds nested errors and checks that the joined text reads from the outermost message to the
 * cause, and that a search by type finds an error at any depth tried here, including inside a
 * MultiError.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

namespace zuvak::base {
namespace {

// The returned pointer keeps the exception alive after the handler ends. It is null if fn threw
// nothing.
std::exception_ptr Capture(auto fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(Errors, WrappingKeepsTextAndCause) {
  auto e = Capture([] {
    try {
      try {
        throw ExitError(3);
      } catch (...) {
        // Wrap takes the exception being handled as its cause and throws the wrapper, so each call
        // sits in a handler.
        Wrap("run script");
      }
    } catch (...) {
      Wrap("execute error");
    }
  });
  EXPECT_EQ(ErrorText(e), "execute error: run script: exit status 3");
  const auto* exit = FindInChain<ExitError>(e);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Status(), 3);
  EXPECT_EQ(FindInChain<ContextCanceled>(e), nullptr);
  // Two wrappers and the ExitError.
  EXPECT_EQ(Chain(e).size(), 3u);
}

TEST(Errors, KindsAndTexts) {
  EXPECT_STREQ(ContextCanceled().what(), "context canceled");
  EXPECT_STREQ(DeadlineExceeded().what(), "context deadline exceeded");
  EXPECT_EQ(ExitError(-1).Status(), -1);
  EXPECT_EQ(ErrorText(std::make_exception_ptr(42)), "unknown error");
  EXPECT_EQ(ErrorText(nullptr), "<nil>");
}

TEST(Errors, MultiErrorListsMembersAndIsSearched) {
  // The ExitError lies two steps down, so the search must enter a member and then follow its
  // cause.
  MultiError m(
      {std::make_exception_ptr(Error("a")), WrapPtr("ctx", std::make_exception_ptr(ExitError(7)))});
  EXPECT_STREQ(m.what(), "2 errors occurred:\n\t* a\n\t* ctx: exit status 7\n\n");
  auto p = std::make_exception_ptr(m);
  ASSERT_NE(FindInChain<ExitError>(p), nullptr);
  EXPECT_EQ(FindInChain<ExitError>(p)->Status(), 7);
  EXPECT_STREQ(MultiError({std::make_exception_ptr(Error("x"))}).what(),
               "1 error occurred:\n\t* x\n\n");
}

TEST(Errors, FindsThroughStandardNesting) {
  auto e = Capture([] {
    try {
      throw DeadlineExceeded();
    } catch (...) {
      // Nests through the standard library alone, without the project's own wrapper type.
      std::throw_with_nested(std::runtime_error("outer"));
    }
  });
  EXPECT_NE(FindInChain<DeadlineExceeded>(e), nullptr);
}

}  // namespace
}  // namespace zuvak::base
