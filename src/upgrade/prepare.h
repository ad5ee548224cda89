// Helpers of the upgrade preparation: the cancellation wrapper its long work runs under.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace zuvak::upgrade {

// The preview refusal of the running version (`current`) or of the target; always in English.
const char* PreviewText(bool current);

// Runs `fn` on a task of its own and returns its result, or throws the context's error as soon as
// the context ends; an abandoned task runs to its end and its result is dropped, so `fn` must own
// everything it touches.
template <typename T>
T runWithCtx(const base::Context& ctx, std::function<T()> fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread([state, fn = std::move(fn)] {
    std::optional<T> result;
    std::exception_ptr error;
    try {
      result.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(state->mu);
    state->result = std::move(result);
    state->error = error;
    state->done = true;
    state->cv.notify_all();
  }).detach();
  auto wake = ctx.OnCancel([state] {
    std::lock_guard<std::mutex> guard(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait(lock, [&] { return state->done || ctx.Done(); });
  if (!state->done) std::rethrow_exception(ctx.Err());
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->result);
}

}  // namespace zuvak::upgrade
