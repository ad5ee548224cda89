/*
 * Prints the plan table for an operator and picks the host a standby is rebuilt from. The table
 * path turns each logic node into one row of strings, whose later columns depend on whether CM is
 * enabled, and renders them once at the end. The rebuild path is separate: it checks an explicitly
 * preferred host strictly and throws if that host is unusable, while the automatic choice degrades
 * step by step to the primary's host.
 */
#include "cluster/confirm.h"

#include <iostream>

#include "base/format.h"
#include "base/strings.h"
#include "cli/table/table.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance_ops.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"

namespace zuvak::clusterinfo {
namespace {

// Stacks several components in one cell: the line break goes in only before a second or later
// entry, so a single entry stays on one line.
void AddLine(std::string& cell, const std::string& line) {
  if (!cell.empty()) cell += "\n";
  cell += line;
}

// Only a cascade standby shows its upstream, compared without regard to case; other roles get "-"
// even when UpstreamHost is set.
std::string UpstreamCell(const config::DBServer& s) {
  return base::ToLower(s.Role) == config::kRoleCascadeStandby ? s.UpstreamHost : "-";
}

}  // namespace

void ConfirmTableTo(std::ostream& out, const ClusterInfo& model) {
  out << base::Sprintf(i18n::T("Cluster Name: %q\n"), model.Global->ClusterName);
  auto table = tabulon::NewWriter(out);
  table.SetHeader({"az(priority)", "ip", "user(group)", "port", "role", "data dir", "upstream"});
  table.SetAutoFormatHeaders(false);
  table.SetAutoWrapText(false);
  table.SetAutoMergeCellsByColumnIndex({0});
  const bool cm = model.Global->EnableCM;
  for (const auto& ln : model.LogicNodes()) {
    std::vector<std::string> row = {base::Sprintf("%s(%d)", ln->AzName, ln->AzPriority), ln->Host,
                                    base::Sprintf("%s(%s)", ln->User, ln->Group)};
    // Without CM a node that has no database has nothing to show, so it is skipped; the three
    // leading columns already built are dropped with it.
    if (!cm) {
      if (ln->IsFakeDB()) continue;
      const auto& s = *ln->DBInst->DBServer;
      row.insert(row.end(), {std::to_string(s.DBPort), s.Role, s.DataDir, UpstreamCell(s)});
      table.Append(row);
      continue;
    }
    // With CM the row is kept even without a database, hence the "-" defaults. Ports are stacked
    // in a fixed order: database port 5000 and CM port 6000 give "db:5000" above "cm:6000".
    std::string port, role = "-", data, upstream = "-";
    if (!ln->IsFakeDB()) {
      const auto& s = *ln->DBInst->DBServer;
      AddLine(port, "db:" + std::to_string(s.DBPort));
      role = "db:" + s.Role;
      AddLine(data, "db:" + s.DataDir);
      upstream = UpstreamCell(s);
    }
    if (!ln->IsFakeCM()) {
      AddLine(port, "cm:" + std::to_string(ln->CMInst->CMServer->Port));
      AddLine(data, "cm:" + (model.Global->CMOption ? model.Global->CMOption->Dir : ""));
    }
    if (model.Global->EnableDSS) {
      AddLine(port, "dss:" + std::to_string(model.GetDssPort()));
      AddLine(port, "dms:" + std::to_string(model.GetDmsPort()));
    }
    row.insert(row.end(), {port, role, data, upstream});
    table.Append(row);
  }
  table.Render();
}

void ConfirmTable(const ClusterInfo& model) { ConfirmTableTo(std::cout, model); }

std::string SelectBuildFrom(const base::Context& ctx, const ClusterInfo& model,
                            const std::string& prefer) {
  logger::Debugf("select build form, prefer host: %q", prefer);
  if (!prefer.empty()) {
    auto inst = model.GetInstanceByIP(prefer);
    if (!inst) throw errx::ErrHostNotInCluster.WithArgs(prefer);
    if (inst->Status(ctx) != "running") {
      throw errx::ErrDatanodeNotRunning.WithArgs(inst->DBServer->Host, inst->DBServer->DBPort);
    }
    return prefer;
  }
  auto primary = model.GetPrimary();
  if (!primary) throw errx::Errx(errx::ErrNoPrimary);
  if (base::ToLower(primary->DBServer->Role) != config::kRolePrimary) {
    return primary->DBServer->Host;
  }
  // Synchronous followers are used only as a last resort: with "Sync" on h1 and "Potential" on h2
  // the answer is h2, and with h1 alone it is h1. If the list cannot be read, the error is logged
  // and the primary's host is returned.
  std::vector<Follower> followers;
  try {
    followers = primary->Followers(ctx);
  } catch (const std::exception& e) {
    logger::Debugf("failed get followers: %s", e.what());
    return primary->DBServer->Host;
  }
  for (const auto& f : followers) {
    if (f.SyncState == "Async" || f.SyncState == "Potential") return f.Host;
  }
  return followers.empty() ? primary->DBServer->Host : followers.front().Host;
}

}  // namespace zuvak::clusterinfo
