/*
 * Prints either the stored cluster names, one per line, or one table of the stored clusters.
 * ListClusters loads the configurations and lets genClusterRows turn them into rows. Clusters that
 * fail to load or to yield rows gather in one list, which is raised after the table is out. During
 * an upgrade the version cells come from the upgrade record; otherwise StoredOrHostVersion
 * supplies one, and it may connect to the host of the server with the lowest ID.
 */
#include "ops/ls.h"

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/tui/tui.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "core/color.h"
#include "core/consts.h"
#include "core/dbversion.h"
#include "core/logger.h"
#include "topology/metadata.h"

namespace zuvak::ls {
namespace {

// genClusterRows fills its cells by position in this order, so a new column needs a value in both
// of its push_back calls.
const std::vector<std::string> kHeader = {"cluster_name", "id",         "addr",        "user",
                                          "data_dir",     "db_version", "create_time", "comment"};

// The upgrade state shows new binaries from this step on.
constexpr int kBinariesReplacedStep = 5;

// The leading line break puts the list on a second line of the address cell: {"a", "b"} becomes a
// break followed by "[a b]".
std::string HAList(const std::vector<std::string>& ha_ips) {
  return ha_ips.empty() ? std::string() : "\n[" + base::Join(ha_ips, " ") + "]";
}

// The version stored for the cluster, else the one on its first server's host; "unknown" when
// neither can be learned.
std::string StoredOrHostVersion(const base::Context& ctx, const config::Config& cfg,
                                const std::shared_ptr<config::DBServer>& server) {
  const std::string& name = cfg.Global->ClusterName;
  if (auto stored = metadata::StoredDBVersion(name)) return stored->Format();
  auto mixin = clusterinfo::NewExecMixin(ctx, name, server->Host, server->User, server->SSHOption,
                                         server->UserPassword);
  // An unreachable host and a failed version query are logged separately, but both end as
  // "unknown", so the cluster keeps its rows.
  try {
    mixin->GetExecutor()->TestConnect(ctx);
  } catch (const std::exception& e) {
    logger::Error(e.what());
    return "unknown";
  }
  try {
    return clusterinfo::NewInstance(*cfg.Global, server, mixin)->GetDBVersionCfg(ctx).Format();
  } catch (const std::exception& e) {
    logger::Errorf("failed to get db version, %s", e.what());
    return "unknown";
  }
}

}  // namespace

std::string timeStr(const base::Time& t) {
  if (t.IsZero()) return "unknown";
  return t.Format("2006-01-02T15:04:05");
}

std::vector<std::vector<std::string>> genClusterRows(const base::Context& ctx,
                                                     config::Config& cfg) {
  cfg.Tidy();
  const std::string& name = cfg.Global->ClusterName;
  std::map<std::string, std::shared_ptr<config::CMServer>> cms;
  if (cfg.Global->EnableCM) {
    // A manager instance is paired with a database server when host and user both match. With
    // EnableCM off the map stays empty, so no address gets a cm note and no "(cm only)" row
    // appears.
    for (const auto& cm : cfg.CMServers) cms[cm->Host + cm->User] = cm;
  }
  // Sorting a copy leaves the order in `cfg` alone. The server with the lowest ID becomes row 0,
  // which carries the creation time and the comment for the whole cluster.
  auto servers = cfg.DBServers;
  std::stable_sort(servers.begin(), servers.end(),
                   [](const auto& a, const auto& b) { return a->ID < b->ID; });
  const std::string created = timeStr(cfg.CreateTime);
  const bool upgrading = antidep::IsInUpgradeHook(name);
  std::optional<antidep::UpgradeRecord> upgrade;
  if (upgrading) upgrade = antidep::UpgradeRecordHook(name);

  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto& s = servers[i];
    std::string addr = base::Sprintf("%s:%d", s->Host, s->DBPort);
    auto cm = cms.find(s->Host + s->User);
    if (cm != cms.end()) {
      addr += base::Sprintf(" (cm:%d)", cm->second->Port);
      // Whatever is still in the map after the loop has no database server beside it and gets a
      // row of its own below.
      cms.erase(cm);
    }
    addr += HAList(s->HAIPs);
    std::string version;
    if (upgrade) {
      // Each server is judged by its own step, so rows of one cluster can show different versions
      // halfway through an upgrade. A version missing from the record leaves the cell blank.
      const bool replaced = upgrade->GetStep(static_cast<int>(s->ID)) > kBinariesReplacedStep;
      const auto& rec = replaced ? upgrade->NewVerCfg : upgrade->OldVerCfg;
      if (rec) version = rec->Format();
    } else if (i == 0) {
      // Asked for the first row alone, so listing a cluster contacts at most one host for its
      // version.
      version = StoredOrHostVersion(ctx, cfg, s);
    }
    std::string comment;
    if (i == 0) {
      comment = cfg.Comment;
      if (upgrading) comment += color::Sprint(33, " upgrading");
    }
    rows.push_back({name, std::to_string(s->ID), addr, s->User, s->DataDir, version,
                    i == 0 ? created : "", comment});
  }
  for (const auto& [key, cm] : cms) {
    rows.push_back({name, "",
                    base::Sprintf("(cm only) %s:%d", cm->Host, cm->Port) + HAList(cm->HAIPs),
                    cm->User, "", "", "", ""});
  }
  return rows;
}

void ListClusters(const base::Context& ctx, const ListOption& opt, std::ostream& out) {
  if (opt.OnlyName) {
    for (const auto& name : metadata::List()) out << name << "\n";
    out << std::flush;
    return;
  }
  // A cluster whose files cannot be read hides none of the others: they are listed, and the run
  // fails naming it.
  metadata::ReadFailures failed;
  std::vector<std::vector<std::string>> rows;
  for (config::Config& cfg : metadata::GetAllClusterList(&failed)) {
    // Rows are appended after genClusterRows has returned, so a cluster that fails midway leaves
    // no partial rows in the table.
    try {
      auto more = genClusterRows(ctx, cfg);
      rows.insert(rows.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    } catch (...) {
      failed.emplace_back(cfg.Global->ClusterName, std::current_exception());
    }
  }
  tui::PrintTableTo(out, kHeader, rows);
  out << std::flush;
  if (failed.empty()) return;
  std::vector<std::exception_ptr> errors;
  for (const auto& [name, err] : failed) {
    errors.push_back(base::WrapPtr(base::Sprintf("cluster %q", name), err));
  }
  // A single failure is thrown as itself, with the cluster name added; two or more travel together
  // in a MultiError.
  if (errors.size() == 1) std::rethrow_exception(errors.front());
  throw base::MultiError(std::move(errors));
}

}  // namespace zuvak::ls
