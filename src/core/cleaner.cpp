/*
 * Keeps one process-wide list of functions under a mutex and runs it on request, and beside it an
 * atomic exit status that EndNow ends the process with, without running the list.
 */
#include "core/cleaner.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <vector>

#include "base/errors.h"
#include "core/logger.h"

namespace zuvak::cleaner {
namespace {

std::mutex g_mu;
std::vector<std::function<void()>> g_funcs;
std::atomic<int> g_exit_status{1};

}  // namespace

void Append(std::function<void()> fn) {
  std::lock_guard lock(g_mu);
  g_funcs.push_back(std::move(fn));
}

void Prepend(std::function<void()> fn) {
  std::lock_guard lock(g_mu);
  g_funcs.insert(g_funcs.begin(), std::move(fn));
}

void Clean() {
  logger::Debug("global cleaner called");
  std::vector<std::function<void()>> funcs;
  {
    std::lock_guard lock(g_mu);
    // Running a copy with the lock released lets a function call Append or Prepend without
    // deadlock; what it adds is not part of this run.
    funcs = g_funcs;
  }
  for (const auto& fn : funcs) {
    try {
      fn();
    } catch (...) {
      logger::Debugf("clean-up function failed: %s", base::ErrorText(std::current_exception()));
    }
  }
}

void SetExitStatus(int code) { g_exit_status.store(code); }

void EndNow() {
  std::cout.flush();
  std::cerr.flush();
  // _Exit need not write out stdio buffers, so the open output streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(g_exit_status.load());
}

void ResetForTest() {
  std::lock_guard lock(g_mu);
  g_funcs.clear();
  g_exit_status.store(1);
}

}  // namespace zuvak::cleaner
