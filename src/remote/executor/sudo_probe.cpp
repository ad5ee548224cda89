/*
 * Asks the remote shell for sudo's exit status and turns the echoed digit into a yes, a no or an
 * exception, with the definite answers cached per probe.
 */
#include "remote/executor/sudo_probe.h"

#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "remote/executor/executor.h"

namespace zuvak::executor {

bool SudoProbe::Check(const base::Context& ctx, Executor& exec, const std::string& user) {
  if (user == "root") return true;
  std::lock_guard<std::mutex> lock(mu_);
  if (!known_) {
    has_ = CheckSudoPrivilege(ctx, exec, "true");
    known_ = true;
  }
  return has_;
}

bool CheckSudoPrivilege(const base::Context& ctx, Executor& exec, const std::string& command) {
  const auto out = exec.ExecCommand(ctx, base::Sprintf("sudo -n %s 2>&1; echo $?", command));
  const auto lines = base::Split(out.Stdout, "\n");
  const std::string last(base::TrimSpace(lines.back()));
  if (last == "0") return true;
  // A command that itself exits 1 also lands here; Check passes "true", so there a 1 comes from
  // sudo refusing.
  if (last == "1") return false;
  if (lines.size() == 1) {
    throw base::Error(base::Sprintf("failed to check sudo privilege, got stdout: %s", out.Stdout));
  }
  // The status line is dropped: "sudo: not found\n127" throws "sudo: not found".
  throw base::Error(base::Join(std::vector<std::string>(lines.begin(), lines.end() - 1), "\n"));
}

}  // namespace zuvak::executor
