// The two generic task types: a callback on the workstation and a plain command.
#pragma once

#include <memory>
#include <string>

#include "remote/task/chain.h"

namespace zuvak::task {

class TaskFunc : public Attachment {
 public:
  TaskFunc(std::string desc, TaskFuncBody func, TaskFuncBody reverse)
      : Desc(std::move(desc)), Func(std::move(func)), Reverse(std::move(reverse)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override { return Desc; }

  std::string Desc;
  TaskFuncBody Func;
  TaskFuncBody Reverse;
};
std::unique_ptr<TaskFunc> NewTaskFunc(std::string desc, TaskFuncBody func, TaskFuncBody reverse);

// Runs `cmd` (as `user` through sudo when that differs from the executor's user); the rollback
// runs `rollback_cmd` the same way, when there is one. `opts` serve both.
class TaskPureCmd : public Attachment {
 public:
  TaskPureCmd(std::string cmd, std::string desc, std::string user, std::string rollback_cmd,
              executor::ExecOpts opts)
      : cmd_(std::move(cmd)),
        user_(std::move(user)),
        desc_(std::move(desc)),
        rollback_cmd_(std::move(rollback_cmd)),
        opts_(std::move(opts)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;

 private:
  void RunAsUser(const base::Context& ctx, const std::string& cmd);

  std::string cmd_;
  std::string user_;
  std::string desc_;
  std::string rollback_cmd_;
  executor::ExecOpts opts_;
};
std::unique_ptr<TaskPureCmd> NewTaskPureCmd(std::string cmd, std::string desc, std::string user,
                                            std::string rollback_cmd, executor::ExecOpts opts);

}  // namespace zuvak::task
