/*
 * Connects a task to its host: commands go through the bound executor, and running one before
 * SetExecutor throws. Only an ExecError has its output logged on the way out; other exceptions
 * pass straight through.
 */
#include "remote/task/task.h"

#include "base/errors.h"
#include "core/logger.h"
#include "remote/executor/executor.h"

namespace zuvak::task {

std::string Attachment::ExecCmd(const base::Context& ctx, const std::string& cmd,
                                const executor::ExecOpts& opts) {
  return ExecCmdOutput(ctx, cmd, opts).Stdout;
}

executor::ExecOutput Attachment::ExecCmdOutput(const base::Context& ctx, const std::string& cmd,
                                               const executor::ExecOpts& opts) {
  try {
    return Exec().ExecCommand(ctx, cmd, opts);
  } catch (const executor::ExecError& e) {
    if (!e.Stdout().empty()) logger::Info(e.Stdout());
    if (!e.Stderr().empty()) logger::Error(e.Stderr());
    throw;
  }
}

void Attachment::UndoAfterFailure(logger::Logger& lg) {
  try {
    // The task may have failed because its own context was cancelled, and that context could stop
    // the undo as well.
    Rollback(base::Context::Background(), lg);
  } catch (...) {
    lg.Warn(base::ErrorText(std::current_exception()));
  }
}

executor::Executor& Attachment::Exec() const {
  if (!exec_) throw base::Error("task has no executor");
  return *exec_;
}

}  // namespace zuvak::task
