/*
 * Collects the live status of the cluster and renders it as text or JSON. QueryClusterState runs
 * QueryDNState, and QueryDNDetail on request, in parallel for the chosen instances, gathers the
 * rows under a mutex and derives one cluster state from them. The cluster manager's tables and the
 * active VIP are added last. Querying also changes the model: observed roles are written back in
 * QueryClusterState, changed ports in QueryDNState. State::Print and State::JSON then work on the
 * finished State.
 */
#include "cluster/status.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "cli/tui/tui.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance_ops.h"
#include "core/consts.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "topology/metadata.h"

namespace zuvak::clusterinfo {
namespace {

using util::ShellQuote;

// The order serves twice: the names are joined into the SELECT list and then paired with the
// result fields by position.
const std::vector<std::string> kSenderColumns = {"sender_pid",
                                                 "local_role",
                                                 "peer_role",
                                                 "peer_state",
                                                 "state",
                                                 "sender_sent_location",
                                                 "sender_write_location",
                                                 "sender_flush_location",
                                                 "sender_replay_location",
                                                 "receiver_received_location",
                                                 "receiver_write_location",
                                                 "receiver_flush_location",
                                                 "receiver_replay_location",
                                                 "sync_percent",
                                                 "sync_state",
                                                 "sync_priority",
                                                 "sync_most_available",
                                                 "channel"};
// Used like the sender list, but without sync_state, sync_priority and sync_most_available.
const std::vector<std::string> kReceiverColumns = {"receiver_pid",
                                                   "local_role",
                                                   "peer_role",
                                                   "peer_state",
                                                   "state",
                                                   "sender_sent_location",
                                                   "sender_write_location",
                                                   "sender_flush_location",
                                                   "sender_replay_location",
                                                   "receiver_received_location",
                                                   "receiver_write_location",
                                                   "receiver_flush_location",
                                                   "receiver_replay_location",
                                                   "sync_percent",
                                                   "channel"};

// Pairs by position; a missing field gives an empty value.
std::vector<std::vector<KV>> Pairs(const Rows& rows, const std::vector<std::string>& cols) {
  std::vector<std::vector<KV>> out;
  for (const auto& row : rows) {
    std::vector<KV> kvs;
    // The column list drives the loop: with 18 columns, a row of 16 fields still yields 18 pairs,
    // the last two empty, and surplus fields are dropped.
    for (size_t i = 0; i < cols.size(); ++i) kvs.push_back({cols[i], i < row.size() ? row[i] : ""});
    out.push_back(std::move(kvs));
  }
  return out;
}

// Exact, case-sensitive texts. One row in such a state makes the cluster Degraded, unless a later
// rule in QueryClusterState overrides that.
bool IsDegradedState(const std::string& s) {
  return s == "Stopped" || s == "Unknown" || s == "Coredump" || s == "Need repair";
}

// Pads the key to 30 characters so that the colons line up; a longer key is printed whole and
// pushes its colon to the right.
void KVLine(std::ostream& out, const std::string& key, const std::string& value) {
  out << base::Sprintf("%-30s : %s\n", key, value);
}

}  // namespace

// Starts from the configured address and port, then overlays what the node reports. An error from
// DBState goes to the caller, while the uptime and port lookups are best effort: on failure the
// uptime stays empty and the configured port is kept.
DNState QueryDNState(const base::Context& ctx, Instance& inst) {
  DNState row;
  row.NodeName = inst.DnName();
  row.ClusterName = inst.ClusterName;
  row.ID = inst.ID;
  row.IP = inst.DBServer->Host;
  row.Port = inst.DBServer->DBPort;
  row.User = inst.DBServer->User;
  const auto st = inst.DBState(ctx);
  row.State = st.State;
  row.StateReason = st.Detail;
  row.Role = st.Role;
  row.Upstream = st.Upstream;
  // The uptime comes from an SQL query, so it is asked only of a database that reports Normal.
  if (row.State == "Normal") {
    try {
      const auto rows = inst.Gsql(
          ctx,
          "SELECT date_trunc('second', current_timestamp - pg_postmaster_start_time()) as uptime;");
      if (!rows.empty() && !rows.front().empty()) row.UpTime = rows.front().front();
    } catch (const std::exception& e) {
      inst.L()->Errorf("failed to get uptime: %s", e.what());
    }
  }
  std::string out;
  try {
    // The fourth line of postmaster.pid holds the port of the running server. Without that file
    // the setting comes from postgresql.conf: awk cuts the line at # and keeps what follows =, so
    // "port = 5432 # note" gives 5432 with blanks around it, which TrimSpace removes below.
    out = inst.ExecMixin
              ->UserExecute(ctx, base::Sprintf("if [ -f %[1]s/postmaster.pid ]; then sed -n 4p "
                                               "%[1]s/postmaster.pid; else grep -E '^port' "
                                               "%[1]s/postgresql.conf | awk -F# '{print $1}' | awk "
                                               "-F= '{print $2}'; fi",
                                               ShellQuote(inst.DBServer->DataDir)))
              .Stdout;
  } catch (const std::exception&) {
    return row;  // the configured port stands
  }
  int64_t port = 0;
  try {
    port = base::Atoi(base::TrimSpace(out));
  } catch (const base::Error&) {
    logger::Debugf("bad port string: %s", out);
    return row;
  }
  // The warning has to come before the assignment because it prints the old port. The instance's
  // own DBServer is updated as well, with the HA port set one higher: port 5432 gives 5433.
  if (port != row.Port) {
    logger::Warnf(i18n::T("the node %s's port have been changed, %d -> %d"), row.IP, row.Port,
                  port);
    row.Port = port;
    inst.DBServer->DBPort = port;
    inst.DBServer->HAPort = port + 1;
  }
  return row;
}

// Combines stored topology fields with replication rows read by SQL, so the database must accept
// queries; QueryClusterState calls it only for rows in state Normal. The stored role selects the
// queries: a primary gets senders, a cascade standby gets the receiver, and a standby gets both.
DNStateDetail QueryDNDetail(const base::Context& ctx, Instance& inst) {
  const auto& s = *inst.DBServer;
  DNStateDetail d;
  d.Title = base::Sprintf("%s:%d(%s)", s.Host, s.DBPort, inst.DnName());
  d.Role = s.Role;
  d.DataDir = s.DataDir;
  d.AZName = s.AzName;
  // Lower-cased for the comparisons only; d.Role keeps its original spelling.
  const std::string role = base::ToLower(s.Role);
  if (role == config::kRolePrimary || role == config::kRoleStandby) {
    d.Senders = Pairs(inst.Gsql(ctx, base::Sprintf("SELECT %s FROM pg_stat_get_wal_senders()",
                                                   base::Join(kSenderColumns, ","))),
                      kSenderColumns);
  }
  if (role == config::kRoleStandby || role == config::kRoleCascadeStandby) {
    d.Receiver = Pairs(inst.Gsql(ctx, base::Sprintf("SELECT %s FROM pg_stat_get_wal_receiver()",
                                                    base::Join(kReceiverColumns, ","))),
                       kReceiverColumns);
  }
  return d;
}

// The order of steps matters: the node tasks must finish before rows is read, the cluster state is
// derived before the rows are sorted, and a VIP is looked up only once a single Normal primary is
// known.
State QueryClusterState(const base::Context& ctx, ClusterInfo& model, const InstanceList& insts,
                        const StatusOption* opt) {
  // Replaces a null opt. It has to live as long as the node tasks, which read opt too.
  const StatusOption none;
  if (opt == nullptr) opt = &none;
  const InstanceList all = model.DBInsts();
  const InstanceList& queried = insts.empty() ? all : insts;
  State state;
  state.ClusterName = model.Global->ClusterName;
  // Without version data DBVersion stays empty. During an upgrade the text is formatted with the
  // progress: "ready to commit" once done, otherwise the target version if there is one.
  if (auto v = model.GetVersionCfg(ctx)) {
    state.DBVersion = v->Format();
    if (antidep::IsInUpgradeHook(state.ClusterName)) {
      auto [done, target] = antidep::UpgradeVersionHook(state.ClusterName);
      if (done) {
        state.DBVersion = v->FormatUpgrading("ready to commit");
      } else if (target) {
        state.DBVersion = v->FormatUpgrading(base::Sprintf("upgrading to: %s", target->Version));
      }
    }
  }
  // Compares counts only. A subset may lack the primary and would then come out as Unavailable;
  // with this flag set, Print leaves out the cluster block.
  state.HideClusterState = queried.size() != all.size();

  std::mutex mu;
  std::vector<DNState> rows;
  {
    base::TaskGroup group(ctx, base::TaskGroup::Mode::kCancelOnError);
    for (const auto& inst : queried) {
      // inst is copied because the loop variable may be gone when the task runs. What is captured
      // by reference is declared outside the group's block and outlives it.
      group.Go([&, inst](const base::Context& c) {
        DNState row;
        try {
          row = QueryDNState(c, *inst);
        } catch (...) {
          base::Wrap(
              base::Sprintf("query (%s,%s) state", inst->DBServer->Host, inst->DBServer->User));
        }
        if (row.State == "Normal" && opt->Detail) {
          try {
            row.Detail = std::make_shared<DNStateDetail>(QueryDNDetail(c, *inst));
          } catch (...) {
            base::Wrap(
                base::Sprintf("query (%s,%s) detail", inst->DBServer->Host, inst->DBServer->User));
          }
        }
        if (!inst->DBServer->HAIPs.empty()) row.HAIPs = inst->DBServer->HAIPs;
        // Only the append is locked, so the slow remote queries run side by side. Rows arrive in
        // order of completion, hence the sort by ID further down.
        std::lock_guard<std::mutex> lock(mu);
        rows.push_back(std::move(row));
      });
    }
    group.Wait();
  }

  // Later rules override earlier ones: Degraded, then Unavailable or MultiPrimary, then Stopped. A
  // Normal primary with a standby in "Need repair" gives Degraded; a stopped primary with a Normal
  // standby gives Unavailable. If every row is Stopped, or there are no rows, the result is
  // Stopped.
  state.ClusterState = "Normal";
  bool all_stopped = true;
  // Points into rows, so the entries are of use only until rows is sorted or moved.
  std::vector<const DNState*> running_primaries;
  for (const auto& row : rows) {
    model.UpdateInstanceRole(row.ID, row.Role);
    if (row.Role == config::kRolePrimary && row.State != "Stopped") {
      running_primaries.push_back(&row);
    }
    if (row.State != "Stopped") all_stopped = false;
    if (IsDegradedState(row.State)) state.ClusterState = "Degraded";
  }
  model.SaveConfig();
  // A sole running primary must itself be Normal. Two or more give MultiPrimary whatever their
  // individual states.
  if (running_primaries.empty() ||
      (running_primaries.size() == 1 && running_primaries[0]->State != "Normal")) {
    state.ClusterState = "Unavailable";
  } else if (running_primaries.size() > 1) {
    state.ClusterState = "MultiPrimary";
  }
  if (all_stopped) state.ClusterState = "Stopped";
  // Worked out before the sort, which moves rows between slots and could leave the stored pointer
  // showing another node.
  const bool normal_primary =
      running_primaries.size() == 1 && running_primaries[0]->State == "Normal";
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  state.DNStates = std::move(rows);

  if (opt->Host.empty()) {
    if (model.Global->EnableCM) {
      // A failed CM query is logged and leaves both CM lists empty; the datanode rows are still
      // returned.
      try {
        std::tie(state.CMStates, state.ResourceStates) = QueryCMState(ctx, model);
      } catch (const std::exception& e) {
        logger::Errorf(i18n::T("query cm states: %s"), e.what());
      }
      if (normal_primary) {
        try {
          state.VIP = QueryCMActiveVIP(ctx, model);
        } catch (const std::exception&) {
          state.VIP.clear();
        }
      }
    } else if (normal_primary && model.IsVyxHAInstalled(state.ClusterName)) {
      try {
        state.VIP = QueryHAActiveVIP(ctx, model);
      } catch (const std::exception&) {
        state.VIP.clear();
      }
    }
  }
  return state;
}

// Passing all instances keeps HideClusterState false.
State ClusterState(const base::Context& ctx, ClusterInfo& model) {
  return QueryClusterState(ctx, model, model.DBInsts());
}

State ClusterDetailState(const base::Context& ctx, ClusterInfo& model) {
  StatusOption opt;
  opt.Detail = true;
  return QueryClusterState(ctx, model, model.DBInsts(), &opt);
}

// Runs cm_ctl on the primary and sorts its output into CM rows and resource rows by the number of
// words in a line. Without a primary both lists are empty. An error from the script goes to the
// caller.
std::pair<std::vector<CMState>, std::vector<ResourceState>> QueryCMState(const base::Context& ctx,
                                                                         const ClusterInfo& model) {
  auto primary = model.GetPrimary();
  if (!primary) return {};
  // The doubled percent signs are Sprintf escapes, so bash sees a single one in the parameter
  // expansion and in the printf format. The case statement keeps what stands before the Cluster
  // State marker, and grep drops blank lines.
  const std::string script = base::Sprintf(
      "#!/bin/bash\n"
      "if [ -f ~/.zuvak_vyxdb_env ]; then . ~/.zuvak_vyxdb_env; fi\n"
      "out=$(%s query -v -C -i)\n"
      "marker='[   Cluster State   ]'\n"
      "case \"$out\" in *\"$marker\"*) out=\"${out%%\"$marker\"*}\";; esac\n"
      "printf '%%s\\n' \"$out\" | grep -v '^[[:space:]]*$'\n",
      ShellQuote(primary->BinPath("cm_ctl")));
  std::string out = primary->ExecMixin->UserExecAsScript(ctx, script).Stdout;
  // Cuts the output from the first such error text on, so that its words cannot pass for a table
  // row.
  if (const auto at = out.find("cm_ctl: can't"); at != std::string::npos) out.resize(at);
  const auto lines = base::Split(out, "\n");
  std::pair<std::vector<CMState>, std::vector<ResourceState>> result;
  if (lines.size() <= 3) {
    logger::Errorf(i18n::T("bad output of cm state: %s"), out);
    return result;
  }
  const auto cm_ports = model.GetCMPortMap();
  // Set at the resource heading and not reset, so one loop reads 5-word CM rows before it and
  // 6-word resource rows after it. Lines with another word count are ignored.
  bool resources = false;
  for (const auto& raw : lines) {
    const std::string line(base::TrimSpace(raw));
    if (line.empty()) continue;
    if (base::Contains(line, "Defined Resource State")) {
      resources = true;
      continue;
    }
    const auto f = base::Fields(line);
    if (!resources && f.size() == 5) {
      CMState cm{f[3], f[2], 0, f[1], f[4]};
      // The address cell may hold several IPs separated by commas; the first one found in the port
      // map sets the port. Without a match it stays 0.
      for (const auto& addr : base::Split(f[2], ",")) {
        if (auto it = cm_ports.find(addr); it != cm_ports.end()) {
          cm.Port = it->second;
          break;
        }
      }
      result.first.push_back(std::move(cm));
    } else if (resources && f.size() == 6) {
      ResourceState r{f[4], f[2], f[1], f[3], 0, f[5]};
      if (r.ResName == "dms_res") r.Port = model.GetDmsPort();
      if (r.ResName == "dss") r.Port = model.GetDssPort();
      result.second.push_back(std::move(r));
    }
  }
  return result;
}

// Takes candidate addresses from the CM agent's resource file on the primary and keeps those that
// CheckVIPActive confirms there. The result is empty without a primary, CM options or the file;
// several active addresses are joined by commas.
std::string QueryCMActiveVIP(const base::Context& ctx, const ClusterInfo& model) {
  auto primary = model.GetPrimary();
  if (!primary || !model.Global->CMOption) return "";
  const std::string file =
      ShellQuote(base::path::Join(model.Global->CMOption->Dir, "cm_agent/cm_resource.json"));
  const auto out = primary->ExecMixin->ExecCommand(
      ctx,
      base::Sprintf("if [ -f %[1]s ]; then awk '/float_ip/' %[1]s; else echo notexist; fi", file));
  if (out.Stdout == "notexist") return "";
  std::vector<std::string> active;
  for (const auto& raw : base::Split(out.Stdout, "\n")) {
    const auto parts = base::Split(base::TrimSpace(raw), ":");
    // A line counts as key and value only if it has exactly one colon.
    if (parts.size() != 2) continue;
    // "float_ip": "10.0.0.100", -> 10.0.0.100
    std::string candidate(base::Trim(base::TrimSpace(parts[1]), "\""));
    if (primary->CheckVIPActive(ctx, candidate)) active.push_back(candidate);
  }
  return base::Join(active, ",");
}

// Depends on a running HA process on the primary, since that process supplies the path of the
// configuration file to search.
std::string QueryHAActiveVIP(const base::Context& ctx, const ClusterInfo& model) {
  auto primary = model.GetPrimary();
  if (!primary) return "";
  const auto proc = primary->GetHAProcess(ctx);
  if (!proc.HasProcess) return "";
  const std::string script = base::Sprintf(
      "#!/bin/bash\n"
      "conf=%s\n"
      "addr=%s\n"
      "h=$(awk -F= -v a=\"$addr\" '/^\\[.*\\]$/{s=substr($0,2,length($0)-2)} $1==\"ip\" && "
      "$2==a {print s}' \"$conf\")\n"
      "z=$(awk -F= -v h=\"$h\" '/^\\[.*\\]$/{s=substr($0,2,length($0)-2)} $1==\"hosts\" && $2~h "
      "{print s}' \"$conf\")\n"
      "awk -F= -v z=\"[$z]\" '/^\\[.*\\]$/{s=$0} s==z && $1==\"vip\" {print $2}' \"$conf\"\n",
      ShellQuote(proc.ConfPath), ShellQuote(primary->DBServer->Host));
  const std::string vip(base::TrimSpace(primary->ExecMixin->UserExecAsScript(ctx, script).Stdout));
  // Being configured is not enough: the address is reported only while it is active on the
  // primary.
  if (vip.empty() || !primary->CheckVIPActive(ctx, vip)) return "";
  return vip;
}

// Empty sections are left out. The vertical flag affects the tables only, not the key and value
// lines.
void State::Print(std::ostream& out, bool vertical) const {
  if (!HideClusterState) {
    out << "[   Cluster State   ]\n";
    KVLine(out, "cluster_name", ClusterName);
    KVLine(out, "cluster_state", ClusterState);
    KVLine(out, "database_version", DBVersion);
    bool ha = false;
    try {
      // Looked up at print time and not kept in State, so the JSON form has no such key.
      ha = metadata::IsVyxHAInstalled(ClusterName);
    } catch (const std::exception&) {
      // No metadata for the cluster: no HA component either.
    }
    if (ha) KVLine(out, "vyxha_installed", "yes");
  }
  if (!VIP.empty()) KVLine(out, "active_vip", VIP);
  if (!CMStates.empty()) {
    out << "\n[  CMServer State   ]\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& c : CMStates) {
      rows.push_back({c.ID, c.IP, std::to_string(c.Port), c.HostName, base::ToLower(c.Role)});
    }
    tui::PrintTableTo(out, {"id", "ip", "port", "hostname", "role"}, rows, vertical);
  }
  if (!ResourceStates.empty()) {
    out << "\n[ Defined Resource State ]\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : ResourceStates) {
      rows.push_back({r.ResName, r.ID, r.IP, std::to_string(r.Port), r.HostName, r.State});
    }
    tui::PrintTableTo(out, {"res_name", "id", "ip", "port", "hostname", "state"}, rows, vertical);
  }
  if (!DNStates.empty()) {
    out << "\n[  Datanode State   ]\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& d : DNStates) {
      std::string role = d.Role;
      // Marks the role of a stopped or unreachable node as its former one. The upstream cell below
      // compares this marked text, so it shows "-" for such a node.
      if (d.State == "Stopped" || d.State == "SSH Disconnect") role += "(previous)";
      std::string st = d.State;
      if (d.State == "Need repair" && !d.StateReason.empty()) st += "(" + d.StateReason + ")";
      // A single HA address goes on a second line of the ip cell; with two or more, only the main
      // IP is shown.
      rows.push_back({d.ClusterName, std::to_string(d.ID),
                      d.HAIPs.size() == 1 ? d.IP + "\n" + d.HAIPs[0] : d.IP, std::to_string(d.Port),
                      d.User, d.NodeName, role, st, d.UpTime.empty() ? "-" : d.UpTime,
                      role == config::kRoleCascadeStandby ? d.Upstream : "-"});
    }
    tui::PrintTableTo(out,
                      {"cluster_name", "id", "ip", "port", "user", "nodename", "db_role", "state",
                       "uptime", "upstream"},
                      rows, vertical);
  }
  const bool any_detail =
      std::any_of(DNStates.begin(), DNStates.end(), [](const auto& d) { return d.Detail; });
  if (!any_detail) return;
  out << "\n[  DataNode Detail  ]\n";
  const std::string dashes(15, '-');
  // Ends each row with a blank line so that several connections stay apart.
  auto block = [&](const std::vector<std::vector<KV>>& list) {
    for (const auto& row : list) {
      for (const auto& kv : row) KVLine(out, kv.Key, kv.Value);
      out << "\n";
    }
  };
  for (const auto& d : DNStates) {
    if (!d.Detail) continue;
    out << base::Sprintf("%s %s %s\n", dashes, d.Detail->Title, dashes);
    KVLine(out, "role", d.Detail->Role);
    KVLine(out, "data_dir", d.Detail->DataDir);
    KVLine(out, "az_name", d.Detail->AZName);
    if (!d.Detail->Senders.empty()) {
      out << "\n[Senders Info]:\n\n";
      block(d.Detail->Senders);
    }
    if (!d.Detail->Receiver.empty()) {
      out << "\n[Receiver Info]:\n\n";
      block(d.Detail->Receiver);
    }
  }
}

// Writes the raw fields, unlike Print: roles keep their spelling and get no "(previous)" mark, and
// cluster_state is present even when hide_cluster_state is true. The dump is one compact line, and
// it throws if a string is not valid UTF-8.
std::string State::JSON() const {
  using json = nlohmann::ordered_json;
  // Each row becomes an array of Key and Value objects, which preserves the column order; an empty
  // list gives an empty array.
  auto pairs = [](const std::vector<std::vector<KV>>& list) {
    json out = json::array();
    for (const auto& row : list) {
      json r = json::array();
      for (const auto& kv : row) r.push_back({{"Key", kv.Key}, {"Value", kv.Value}});
      out.push_back(std::move(r));
    }
    return out;
  };
  json dns = json::array();
  for (const auto& d : DNStates) {
    // Stays null for a node without detail, which differs from a detail whose senders array is
    // empty.
    json detail = nullptr;
    if (d.Detail) {
      detail = {{"title", d.Detail->Title},
                {"role", d.Detail->Role},
                {"data_dir", d.Detail->DataDir},
                {"az_name", d.Detail->AZName},
                {"senders", pairs(d.Detail->Senders)},
                {"receiver", pairs(d.Detail->Receiver)}};
    }
    // Here ha_ips is null, not an empty array, when the node has no HA addresses.
    dns.push_back({{"cluster_name", d.ClusterName},
                   {"id", d.ID},
                   {"ip", d.IP},
                   {"ha_ips", d.HAIPs.empty() ? json(nullptr) : json(d.HAIPs)},
                   {"port", d.Port},
                   {"user", d.User},
                   {"node_name", d.NodeName},
                   {"upstream", d.Upstream},
                   {"role", d.Role},
                   {"state", d.State},
                   {"state_reason", d.StateReason},
                   {"detail", detail},
                   {"up_time", d.UpTime}});
  }
  json cms = json::array();
  for (const auto& c : CMStates) {
    cms.push_back({{"id", c.ID},
                   {"ip", c.IP},
                   {"port", c.Port},
                   {"host_name", c.HostName},
                   {"role", c.Role}});
  }
  json res = json::array();
  for (const auto& r : ResourceStates) {
    res.push_back({{"id", r.ID},
                   {"ip", r.IP},
                   {"host_name", r.HostName},
                   {"res_name", r.ResName},
                   {"port", r.Port},
                   {"state", r.State}});
  }
  // The three lists appear as empty arrays when there is nothing to report, so a reader of the
  // JSON finds the same top-level keys each time.
  json doc = {{"db_version", DBVersion},
              {"cluster_name", ClusterName},
              {"cluster_state", ClusterState},
              {"hide_cluster_state", HideClusterState},
              {"vip", VIP},
              {"dn_states", dns},
              {"cm_states", cms},
              {"resource_states", res}};
  return doc.dump();
}

}  // namespace zuvak::clusterinfo
