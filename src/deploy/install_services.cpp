#include "deploy/install_services.h"

#include <string>

#include "base/errors.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"

namespace zuvak::install {
namespace {

std::string RealRole(const clusterinfo::LogicNode& n) {
  if (!n.DBInst || n.DBInst->ID == 0) return "";
  return base::ToLower(n.DBInst->DBServer->Role);
}

// Not a strict weak order: only these pairs are ordered, so no library sort may use it.
bool GoesBefore(const clusterinfo::LogicNode& x, const clusterinfo::LogicNode& y) {
  const std::string rx = RealRole(x);
  return rx == "primary" || (rx == "standby" && RealRole(y) == "cascade_standby");
}

}  // namespace

void SortLogicNodes(std::vector<std::shared_ptr<clusterinfo::LogicNode>>& nodes) {
  for (size_t i = 1; i < nodes.size(); ++i) {
    auto x = nodes[i];
    size_t j = i;
    for (; j > 0 && GoesBefore(*x, *nodes[j - 1]); --j) nodes[j] = nodes[j - 1];
    nodes[j] = std::move(x);
  }
}

std::exception_ptr ConvertSetupDBError(std::exception_ptr err) {
  if (err == nullptr) return err;
  constexpr const char* kSemaphores = "could not create semaphores";
  if (base::ErrorText(err).find(kSemaphores) == std::string::npos) return err;
  return std::make_exception_ptr(base::Error(kSemaphores));
}

}  // namespace zuvak::install
