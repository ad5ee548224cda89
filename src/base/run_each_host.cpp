/*
 * Adds the host to each exception inside its own task, where the index is known, and rebuilds a
 * MultiError's text as plain lines. Other exceptions, such as a single host's, pass the outer
 * catch.
 */
#include "base/run_each_host.h"

#include <exception>
#include <utility>

#include "base/errors.h"
#include "base/run_each.h"

namespace zuvak::base {
namespace {

class HostErrors : public MultiError {
 public:
  explicit HostErrors(std::vector<std::exception_ptr> errors) : MultiError(std::move(errors)) {
    // Emptied first, as the loop adds a newline only once msg_ has text.
    msg_.clear();
    for (const auto& e : Errors()) msg_ += (msg_.empty() ? "" : "\n") + ErrorText(e);
  }
};

}  // namespace

void RunEachHostIndex(const Context& ctx, size_t n,
                      const std::function<std::string(size_t)>& host_of,
                      const std::function<void(const Context&, size_t)>& fn) {
  try {
    RunEachIndex(ctx, n, Failures::kAll, [&](const Context& c, size_t i) {
      try {
        fn(c, i);
      } catch (...) {
        Wrap("[" + host_of(i) + "]");
      }
    });
  } catch (const MultiError& e) {
    throw HostErrors(e.Errors());
  }
}

}  // namespace zuvak::base
