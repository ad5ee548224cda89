// Runs one piece of upgrade work, giving what it throws the context the operator reads.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace zuvak::upgrade {

// Runs `fn`; an error it throws reads "<text>: <cause>".
template <typename Fn>
void wrapped(std::string_view text, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    base::Wrap(text);
  }
}

}  // namespace zuvak::upgrade
