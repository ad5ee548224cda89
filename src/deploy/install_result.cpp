// The result rows of an installation: the single receiver, the merge per host and user, the
// logic-node runs and the result table.
#include "core/logger.h"
#include "deploy/installer.h"

namespace zuvak::install {

void Installer::RecvResultFromChan() {
  while (auto r = result_chan.Recv()) SaveResult(std::move(*r));
  wg.Done();
}

void Installer::SaveResult(std::shared_ptr<Result> result) {
  if (!result) {
    lg->Warn("save nil results!!!");
    return;
  }
  std::lock_guard lock(results_lock);
  for (auto& r : results) {
    if (r->Host != result->Host || r->User != result->User) continue;
    r->Status = result->Status;
    if (!r->Error) r->Error = result->Error;  // the first error of a node is the one to show
    return;
  }
  results.push_back(std::move(result));
}

void Installer::InstallLogicNodes(const base::Context&) {}
void Installer::PrintResults() {}

}  // namespace zuvak::install
