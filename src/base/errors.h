// Errors are exceptions. Every error the program throws derives from base::Error; wrapping
// ("context: cause") nests the cause with std::nested_exception so it stays reachable.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace zuvak::base {

class Error : public std::exception {
 public:
  explicit Error(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 protected:
  std::string msg_;
};

// "context: cause" around the exception being handled (or a given one).
class WrappedError : public Error, public std::nested_exception {
 public:
  // Must be constructed while handling the cause (inside a catch block).
  explicit WrappedError(std::string_view context);
  WrappedError(std::string_view context, std::exception_ptr cause);
  const std::string& Context() const { return context_; }
  std::exception_ptr Cause() const { return cause_; }

 private:
  std::string context_;
  std::exception_ptr cause_;
};

// A local child process that ended unsuccessfully; status -1 when it is not available.
class ExitError : public Error {
 public:
  explicit ExitError(int status);
  ExitError(int status, std::string text) : Error(std::move(text)), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

class ContextCanceled : public Error {
 public:
  ContextCanceled() : Error("context canceled") {}
};

class DeadlineExceeded : public Error {
 public:
  DeadlineExceeded() : Error("context deadline exceeded") {}
};

// Several errors at once, kept in order.
class MultiError : public Error {
 public:
  explicit MultiError(std::vector<std::exception_ptr> errors);
  const std::vector<std::exception_ptr>& Errors() const { return errors_; }

 private:
  std::vector<std::exception_ptr> errors_;
};

// The text of an exception (what(), or "unknown error" for a non-standard one).
std::string ErrorText(const std::exception_ptr& e);

// Throws WrappedError(context) around the exception being handled. Call only inside a catch.
[[noreturn]] void Wrap(std::string_view context);
std::exception_ptr WrapPtr(std::string_view context, std::exception_ptr cause);

// The exceptions of a chain, outermost first: each wrapper, its cause, and the members of a
// MultiError (depth first, in order).
std::vector<std::exception_ptr> Chain(const std::exception_ptr& e);

// The object behind an exception_ptr, or nullptr when it is not a std::exception. The pointer
// stays valid while `e` (or a chain holding it) is alive.
const std::exception* Get(const std::exception_ptr& e);

// The first exception of kind T along the chain of `e`, or nullptr.
template <class T>
const T* FindInChain(const std::exception_ptr& e) {
  for (const auto& p : Chain(e)) {
    if (const auto* t = dynamic_cast<const T*>(Get(p))) return t;
  }
  return nullptr;
}

}  // namespace zuvak::base
