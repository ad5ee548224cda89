// Repairs after unpacking a package built on another distribution: links a compatible host
// library for each one a binary cannot resolve, and picks the psutil modules of the host's Python.
// Neither fails the chain when no repair is possible.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "remote/task/task.h"

namespace zuvak::task {

// "libreadline.so.7" -> {"libreadline", "7"}; "libfoo.so" -> {"libfoo", ""}.
std::pair<std::string, std::string> SplitLibName(const std::string& name);

class TaskFixLdLib : public Attachment {
 public:
  TaskFixLdLib(std::string binary, std::string libdir)
      : binary_(std::move(binary)), libdir_(std::move(libdir)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  // Links a host library for `required`; false when there is none.
  bool FixOne(const base::Context& ctx, logger::Logger& lg, const std::string& required);

  std::string binary_;
  std::string libdir_;
};

class TaskFixPsutil : public Attachment {
 public:
  explicit TaskFixPsutil(std::string pylibdir) : pylibdir_(std::move(pylibdir)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string pylibdir_;
};

std::unique_ptr<TaskFixLdLib> NewTaskFixLdLib(std::string binary, std::string libdir);
std::unique_ptr<TaskFixPsutil> NewTaskFixPsutil(std::string pylibdir);

}  // namespace zuvak::task
