// The text or code a call fails with, for tests that compare failures.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "core/errx.h"

namespace zuvak::testing {

// What `fn` throws (its what()), or "" when it returns normally.
inline std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The code of the coded error `fn` throws, or 0 when it returns normally.
inline int64_t CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errx::Errx& e) {
    return e.Code();
  }
  return 0;
}

}  // namespace zuvak::testing
