// Whether the login user of an executor may run commands through sudo without a password.
#pragma once

#include <mutex>
#include <string>

#include "base/context.h"

namespace zuvak::executor {

class Executor;

// "sudo -n <command> 2>&1; echo $?": the last line 0 means yes, 1 no; anything else is an error.
bool CheckSudoPrivilege(const base::Context& ctx, Executor& exec, const std::string& command);

// The sudo probe of one executor: root needs none; a yes or no is remembered, a failure (a
// cancelled context, a lost connection) is not, so the next call asks again.
class SudoProbe {
 public:
  bool Check(const base::Context& ctx, Executor& exec, const std::string& user);

 private:
  std::mutex mu_;  // concurrent callers wait for the probe in flight
  bool known_ = false;
  bool has_ = false;
};

}  // namespace zuvak::executor
