// Helpers of the upgrade preparation: the cancellation wrapper its long work runs under.
#pragma once

#include <exception>
#include <functional>

#include "base/context.h"

namespace zuvak::upgrade {

// The preview refusal of the running version (`current`) or of the target; always in English.
const char* PreviewText(bool current);

// Runs `fn` unless the context has ended, and throws the context's error when it ended meanwhile.
// The package work cannot stop half-way, so it runs on the caller's thread: a task left running
// after a Ctrl-C would go on writing while the process exits.
template <typename T>
T runWithCtx(const base::Context& ctx, const std::function<T()>& fn) {
  if (ctx.Done()) std::rethrow_exception(ctx.Err());
  T out = fn();
  if (ctx.Done()) std::rethrow_exception(ctx.Err());
  return out;
}

}  // namespace zuvak::upgrade
