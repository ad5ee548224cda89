// Pieces that scale-in and scale-out share: a row of the confirmation table and the table itself,
// the reload of an instance whose settings changed, the cluster-manager restart over a model's
// nodes, and the VIP refresh that ends a successful run.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvak::logger {
class Logger;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
class Instance;
class LogicNode;
}  // namespace zuvak::clusterinfo

namespace zuvak::scale {

using TableRow = std::vector<std::string>;

// The cells of one logic node: az(priority), ip, user(group), port, role, data dir, upstream.
// Without the cluster manager a node without a real database instance has empty cells.
TableRow ConfirmRow(const clusterinfo::LogicNode& ln, const clusterinfo::ClusterInfo& cinfo);

// "Cluster Name: %q", then the table: `plain` rows, then `marked` ones with the colour codes
// 97 and `background` in every cell but the first, which stays plain so that it merges.
void PrintConfirmTable(std::ostream& out, const std::string& cluster,
                       const std::vector<TableRow>& plain, const std::vector<TableRow>& marked,
                       int background);

// Reloads `inst` when it runs. A failed status or reload is only a warning; only an ended `ctx`
// throws.
void ReloadIfRunning(const base::Context& ctx, clusterinfo::Instance& inst, logger::Logger& lg);

// Restarts the cluster manager on every logic node of a copy of `model`, each given the
// placeholder instances it lacks; logs the start and the success.
void RestartCMOfModel(const base::Context& ctx, const clusterinfo::ClusterInfo& model,
                      logger::Logger& lg);

// The end of a scale with the cluster manager: refreshes the VIP when one is installed and the
// version has it. Every failure is only logged, with the command that does it by hand; once `ctx`
// has ended the refresh is skipped with that command.
void RefreshVIPAfterScale(const base::Context& ctx, clusterinfo::ClusterInfo& model,
                          bool vip_installed, logger::Logger& lg);

}  // namespace zuvak::scale
