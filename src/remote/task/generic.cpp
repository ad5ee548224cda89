/*
 * Gives a task its forward and undo actions, either as callbacks or as shell commands. Both kinds
 * treat a missing undo as nothing to do, so their rollback then returns quietly. The command kind
 * sends both directions through one helper, which needs an executor to be bound first.
 */
#include "remote/task/generic.h"

#include "remote/executor/executor.h"

namespace zuvak::task {

void TaskFunc::Execute(const base::Context& ctx, logger::Logger& lg) { Func(ctx, lg); }

void TaskFunc::Rollback(const base::Context& ctx, logger::Logger& lg) {
  if (Reverse) Reverse(ctx, lg);
}

std::unique_ptr<TaskFunc> NewTaskFunc(std::string desc, TaskFuncBody func, TaskFuncBody reverse) {
  return std::make_unique<TaskFunc>(std::move(desc), std::move(func), std::move(reverse));
}

void TaskPureCmd::Execute(const base::Context& ctx, logger::Logger&) { RunAsUser(ctx, cmd_); }

void TaskPureCmd::Rollback(const base::Context& ctx, logger::Logger&) {
  if (!rollback_cmd_.empty()) RunAsUser(ctx, rollback_cmd_);
}

std::string TaskPureCmd::String() const {
  return desc_.empty() ? "execute command: " + cmd_ : desc_;
}

void TaskPureCmd::RunAsUser(const base::Context& ctx, const std::string& cmd) {
  // With no user given, or with the executor's own, the command is sent unwrapped; a wrap is
  // needed only to change identity.
  bool other_user = !user_.empty() && user_ != Exec().User();
  ExecCmd(ctx, other_user ? executor::WrapRunUser(user_, cmd) : cmd, opts_);
}

std::unique_ptr<TaskPureCmd> NewTaskPureCmd(std::string cmd, std::string desc, std::string user,
                                            std::string rollback_cmd, executor::ExecOpts opts) {
  return std::make_unique<TaskPureCmd>(std::move(cmd), std::move(desc), std::move(user),
                                       std::move(rollback_cmd), std::move(opts));
}

}  // namespace zuvak::task
