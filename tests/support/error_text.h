// The text a call fails with, for tests that compare failure messages.
#pragma once

#include <exception>
#include <functional>
#include <string>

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

}  // namespace zuvak::testing
