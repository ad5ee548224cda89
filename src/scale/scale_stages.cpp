/*
 * Shows what a scale is about to do and carries out the cluster steps around it. ConfirmRow turns
 * a node of the model into text cells, and the table prints such rows as they are. The remaining
 * functions act on instances and the cluster manager; they share no state and work from the model
 * or instance and the context they are given. They differ on failure: the reload and the VIP
 * refresh log it, while an error of the restart reaches the caller.
 */
#include "scale/scale_stages.h"

#include <optional>
#include <ostream>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/table/table.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/dbversion.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "scale/cm_restart.h"
#include "topology/config.h"

namespace zuvak::scale {
namespace {

constexpr const char* kCMVIPVersion = "5.0.4";

// ID 0 marks a placeholder instance, which must not be shown as a database.
bool RealDB(const clusterinfo::LogicNode& ln) { return ln.DBInst && ln.DBInst->ID != 0; }

std::string UpstreamCell(const config::DBServer& s) {
  return base::ToLower(s.Role) == config::kRoleCascadeStandby ? s.UpstreamHost : "-";
}

}  // namespace

TableRow ConfirmRow(const clusterinfo::LogicNode& ln, const clusterinfo::ClusterInfo& cinfo) {
  TableRow row = {base::Sprintf("%s(%d)", ln.AzName, ln.AzPriority), ln.Host,
                  base::Sprintf("%s(%s)", ln.User, ln.Group)};
  if (!cinfo.Global->EnableCM) {
    if (!RealDB(ln)) {
      // Four empty cells bring the row to seven, one for each column of the header.
      row.insert(row.end(), {"", "", "", ""});
      return row;
    }
    const auto& s = *ln.DBInst->DBServer;
    row.insert(row.end(), {std::to_string(s.DBPort), s.Role, s.DataDir, UpstreamCell(s)});
    return row;
  }
  // The database and CM parts share a cell, one per line: ports 5432 and 5000 give db:5432 with
  // cm:5000 below it. Port and data start empty, so that a node with only CM gets no blank line
  // first.
  std::string port, role = "-", data, upstream = "-";
  if (RealDB(ln)) {
    const auto& s = *ln.DBInst->DBServer;
    port = "db:" + std::to_string(s.DBPort);
    role = "db:" + s.Role;
    data = "db:" + s.DataDir;
    upstream = UpstreamCell(s);
  }
  if (ln.CMInst && ln.CMInst->CMServer->ID != 0) {
    if (!port.empty()) port += "\n";
    port += "cm:" + std::to_string(ln.CMInst->CMServer->Port);
    if (!data.empty()) data += "\n";
    const auto& opt = ln.CMInst->CMOption ? ln.CMInst->CMOption : cinfo.Global->CMOption;
    data += "cm:" + (opt ? opt->Dir : std::string());
  }
  row.insert(row.end(), {port, role, data, upstream});
  return row;
}

void PrintConfirmTable(std::ostream& out, const std::string& cluster,
                       const std::vector<TableRow>& plain, const std::vector<TableRow>& marked,
                       int background) {
  out << base::Sprintf("Cluster Name: %q\n", cluster);
  auto table = tabulon::NewWriter(out);
  table.SetHeader({"az(priority)", "ip", "user(group)", "port", "role", "data dir", "upstream"});
  table.SetAutoFormatHeaders(false);
  table.SetAutoWrapText(false);
  table.SetAutoMergeCellsByColumnIndex({0});
  for (const auto& row : plain) table.Append(row);
  // One entry per column, so a new column needs a change here, in the header and in ConfirmRow.
  std::vector<tabulon::Colors> colors(7, tabulon::Colors{97, background});
  colors[0] = {};
  for (const auto& row : marked) table.Rich(row, colors);
  table.Render();
}

void ReloadIfRunning(const base::Context& ctx, clusterinfo::Instance& inst, logger::Logger& lg) {
  std::string status;
  try {
    status = inst.Status(ctx);
  } catch (...) {
    ctx.ThrowIfDone();
    lg.Warnf("get db status: %s", base::ErrorText(std::current_exception()));
    return;
  }
  if (status != "running") {
    lg.Warnf(i18n::T("instance %s not running, skip reload"),
             inst.DBServer->User + "@" + inst.DBServer->Host);
    return;
  }
  lg.Info(i18n::T("reload db ..."));
  try {
    inst.Reload(ctx);
  } catch (...) {
    ctx.ThrowIfDone();
    lg.Warn(base::ErrorText(std::current_exception()));
  }
}

void RestartCMOfModel(const base::Context& ctx, const clusterinfo::ClusterInfo& model,
                      logger::Logger& lg) {
  lg.Info(i18n::T("restart cm cluster ..."));
  // PatchFakes changes the nodes, so it works on a deep copy and the caller's model gets no
  // placeholders.
  auto copy = model.DeepCopy();
  auto nodes = copy->LogicNodes();
  for (const auto& ln : nodes) ln->PatchFakes();
  RestartCMCluster(ctx, nodes);
  lg.Info(i18n::T("restart cm cluster success"));
}

void RefreshVIPAfterScale(const base::Context& ctx, clusterinfo::ClusterInfo& model,
                          bool vip_installed, logger::Logger& lg) {
  if (!model.Global->EnableCM || !vip_installed) return;
  const auto by_hand = [&] {
    lg.Warnf(
        "please execute command 'zuvak cluster -n %s load-cm-vip --action refresh 'to refresh "
        "cm vip manually",
        model.Global->ClusterName);
  };
  // Stays empty when the version could not be learnt because ctx had ended; the code then still
  // goes on to the hint with the manual command.
  std::optional<dbversion::VersionCfg> ver;
  try {
    ver = model.GetVersionCfg(ctx);
  } catch (...) {
    // An interrupted run that never learnt the version may still have a VIP to refresh.
    if (!ctx.Done()) {
      lg.Errorf("get version cfg: %v", base::ErrorText(std::current_exception()));
      return;
    }
  }
  // A known version below the limit, such as 5.0.3, returns without a message, even when ctx has
  // ended.
  if (ver && !ver->GreaterThanOrEqual(kCMVIPVersion)) return;
  if (ctx.Done()) {
    lg.Warnf("skip refreshing cm vip: %s", base::ErrorText(ctx.Err()));
    by_hand();
    return;
  }
  if (!ver) return;
  lg.Info("refreshing cm vip ...");
  try {
    RefreshCMVIP(ctx, model);
  } catch (...) {
    lg.Errorf("refresh cm vip err: %v", base::ErrorText(std::current_exception()));
    by_hand();
  }
}

}  // namespace zuvak::scale
