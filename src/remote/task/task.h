// The task contract: one step that changes one host and knows how to undo itself, and the
// shared base that binds a task to its executor and runs its commands.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "remote/executor/options.h"

namespace zuvak::logger {
class Logger;
}
namespace zuvak::executor {
class Executor;
struct ExecOutput;
}  // namespace zuvak::executor

namespace zuvak::task {

class Task {
 public:
  virtual ~Task() = default;
  // Both throw on failure.
  virtual void Execute(const base::Context& ctx, logger::Logger& lg) = 0;
  virtual void Rollback(const base::Context& ctx, logger::Logger& lg) = 0;
  virtual void SetExecutor(std::shared_ptr<executor::Executor> exec) = 0;
  virtual std::string String() const = 0;
};

// The base of every task type: the executor the chain bound, and one command through it.
class Attachment : public Task {
 public:
  void SetExecutor(std::shared_ptr<executor::Executor> exec) override { exec_ = std::move(exec); }

 protected:
  // The command's standard output. A failure is rethrown unchanged after its outputs were logged
  // on the process logger (standard output at info, standard error at error level).
  std::string ExecCmd(const base::Context& ctx, const std::string& cmd,
                      const executor::ExecOpts& opts = {});
  // The same, with standard error apart, for a task that reads what the tool itself said.
  executor::ExecOutput ExecCmdOutput(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts = {});
  executor::Executor& Exec() const;
  // For a task that fails half-way, which its chain does not roll back: undoes what the task
  // recorded, on a context nothing cancels. A failure of the undo is only logged, since the
  // caller rethrows the task's own.
  void UndoAfterFailure(logger::Logger& lg);

  std::shared_ptr<executor::Executor> exec_;
};

}  // namespace zuvak::task
