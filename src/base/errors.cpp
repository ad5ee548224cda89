/*
 * Builds the messages of wrapped and grouped errors and walks back through them. Text is composed
 * once, at construction, from the causes' own texts, while the causes are kept as exception_ptr.
 * Chain flattens such a tree, relying on Get to turn each pointer into an object that dynamic_cast
 * can test.
 */
#include "base/errors.h"

namespace zuvak::base {

WrappedError::WrappedError(std::string_view context)
    : WrappedError(context, std::current_exception()) {}

// The message is built in the base initializer, before cause is moved into the member.
WrappedError::WrappedError(std::string_view context, std::exception_ptr cause)
    : Error(std::string(context) + ": " + ErrorText(cause)),
      context_(context),
      cause_(std::move(cause)) {}

ExitError::ExitError(int status)
    : Error(status < 0 ? std::string("exit status unknown")
                       : "exit status " + std::to_string(status)),
      status_(status) {}

MultiError::MultiError(std::vector<std::exception_ptr> errors)
    : Error(""), errors_(std::move(errors)) {
  msg_ = std::to_string(errors_.size()) +
         (errors_.size() == 1 ? " error occurred:" : " errors occurred:");
  for (const auto& e : errors_) msg_ += "\n\t* " + ErrorText(e);
  msg_ += "\n\n";
}

// Rethrows to reach the object, the standard way to look inside an exception_ptr.
const std::exception* Get(const std::exception_ptr& e) {
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return &ex;
  } catch (...) {
    return nullptr;
  }
}

std::string ErrorText(const std::exception_ptr& e) {
  if (!e) return "<nil>";
  const auto* ex = Get(e);
  return ex != nullptr ? ex->what() : "unknown error";
}

void Wrap(std::string_view context) { throw WrappedError(context); }

std::exception_ptr WrapPtr(std::string_view context, std::exception_ptr cause) {
  return std::make_exception_ptr(WrappedError(context, std::move(cause)));
}

namespace {

void Walk(const std::exception_ptr& e, std::vector<std::exception_ptr>& out) {
  if (!e) return;
  out.push_back(e);
  const auto* ex = Get(e);
  // Tested before nested_exception, which WrappedError also is: its nested pointer is the
  // exception being handled at construction, not necessarily the given cause.
  if (const auto* w = dynamic_cast<const WrappedError*>(ex)) {
    Walk(w->Cause(), out);
  } else if (const auto* m = dynamic_cast<const MultiError*>(ex)) {
    for (const auto& member : m->Errors()) Walk(member, out);
  } else if (const auto* n = dynamic_cast<const std::nested_exception*>(ex)) {
    Walk(n->nested_ptr(), out);
  }
}

}  // namespace

std::vector<std::exception_ptr> Chain(const std::exception_ptr& e) {
  std::vector<std::exception_ptr> out;
  Walk(e, out);
  return out;
}

}  // namespace zuvak::base
