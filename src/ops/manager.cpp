/*
 * Starts, stops, restarts, queries and rebuilds database instances through the cluster model in
 * Cinfo. The public operations choose the instances and write the log frame; StartInstances,
 * StopInstances and BuildInstances set the order, and the methods for a single instance choose
 * between cm_ctl and the instance's own command. The roles in the model are shared state: Start
 * and Build may change them first, and the direct commands then read them. Start and Stop save
 * nothing themselves, while Build stores the model at the end.
 */
#include "ops/manager.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/tui/tui.h"
#include "cluster/confirm.h"
#include "cluster/instance.h"
#include "cluster/instance_ops.h"
#include "core/consts.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/command/db_tools.h"
#include "remote/executor/executor.h"
#include "topology/metadata.h"

namespace zuvak::cluster {
namespace {

using clusterinfo::Instance;
using clusterinfo::InstanceList;
using i18n::T;

// With a pause of 3 seconds, 30 seconds allow at most about ten state queries, fewer when the
// queries themselves are slow.
constexpr auto kStartPollTime = std::chrono::seconds(30);
constexpr auto kStartPollInterval = std::chrono::seconds(3);

// Also serves as the choice text in ValidateBeforeStart, which compares the answer with it again,
// so it has to tell the instances apart.
std::string Label(const Instance& inst) {
  return base::Sprintf("%s:%d", inst.DBServer->Host, inst.DBServer->DBPort);
}

// Standard output of a failed command, where the failure kept it.
std::string OutputOf(const std::exception_ptr& err) {
  // The search follows the chain of wrapped errors. A failure that did not come from a command
  // gives an empty string.
  const auto* exec_err = base::FindInChain<executor::ExecError>(err);
  return exec_err ? exec_err->Stdout() : std::string();
}

// A zero duration counts as not given.
base::Duration OrCommandTimeout(base::Duration d) {
  return d == base::Duration() ? consts::CmdExecuteTimeout : d;
}

// Runs `fn` under a context that ends when `timeout` has passed, for all its commands together.
void UnderTimeout(const base::Context& parent, base::Duration timeout,
                  const std::function<void(const base::Context&)>& fn) {
  auto [ctx, cancel] = base::WithTimeout(parent, OrCommandTimeout(timeout));
  // The context is cancelled on both ways out, by return and by exception.
  try {
    fn(ctx);
  } catch (...) {
    cancel();
    throw;
  }
  cancel();
}

// Only the stored role is lowered, so `role` must be passed in lower case to match.
bool RoleIs(const Instance& inst, std::string_view role) {
  return base::ToLower(inst.DBServer->Role) == role;
}

// Compares addresses, not IDs, so both sides must come from the same model.
bool Holds(const InstanceList& list, const Instance& inst) {
  return std::any_of(list.begin(), list.end(), [&](const auto& i) { return i.get() == &inst; });
}

// The connection option of a standby_full rebuild of `inst` from `from`.
std::string ConnOption(const Instance& inst, const Instance& from) {
  // The local side is the instance being rebuilt. Rebuilding a:5432 from b:5432 gives -C
  // 'localhost=a localport=5432 remotehost=b remoteport=5432'; the single quotes keep the four
  // settings one shell word.
  return base::Sprintf("-C 'localhost=%s localport=%d remotehost=%s remoteport=%d'",
                       inst.DBServer->Host, inst.DBServer->DBPort, from.DBServer->Host,
                       from.DBServer->DBPort);
}

}  // namespace

// The role name is checked only when a host is given. A role without a host fails with the message
// about the host, whether or not the role is a known one.
void StartOption::Validate() const {
  static const std::vector<std::string> roles = {std::string(config::kRolePrimary),
                                                 std::string(config::kRoleStandby),
                                                 std::string(config::kRoleCascadeStandby)};
  if (!Host.empty() && !Role.empty() &&
      std::find(roles.begin(), roles.end(), Role) == roles.end()) {
    throw base::Error(base::Sprintf("invalid database role: %q, expect one of %s", Role, roles));
  }
  if (!Role.empty() && Host.empty()) {
    throw base::Error("host is required (by -H|--host) when role specified");
  }
}

// An empty mode is refused here, although Stop itself would turn it into "fast".
void StopOption::Validate() const {
  static const std::vector<std::string> modes = {"immediate", "fast"};
  if (Mode != "immediate" && Mode != "fast") {
    throw base::Error(base::Sprintf("stop mode must be one of %v", modes));
  }
}

std::unique_ptr<Manager> NewManager(const base::Context& ctx, config::Config* cfg,
                                    const std::vector<clusterinfo::ClusterOption>& opts) {
  auto m = std::make_unique<Manager>();
  m->Cinfo = clusterinfo::NewClusterInfo(ctx, cfg, opts);
  return m;
}

void Manager::printBorder() const { logger::Info(std::string(40, '=')); }

// An empty host together with ID 0 selects all database instances; either one being set narrows
// the choice. The result is not empty, since finding nothing throws `none_found`, so callers may
// index the first element.
InstanceList Manager::targets(const std::string& host, int64_t id, const char* none_found) const {
  InstanceList insts;
  if (!host.empty() || id != 0) {
    std::vector<std::string> hosts;
    std::vector<int64_t> ids;
    if (!host.empty()) hosts.push_back(host);
    if (id != 0) ids.push_back(id);
    insts = Cinfo->GetInstanceByIPOrID(hosts, ids);
  } else {
    insts = Cinfo->DBInsts();
  }
  if (insts.empty()) throw base::Error(none_found);
  return insts;
}

void Manager::Start(const base::Context& ctx, StartOption& opt) {
  opt.Timeout = OrCommandTimeout(opt.Timeout);
  const InstanceList insts = targets(opt.Host, opt.ID, "no db server specified to start");
  // The role goes into the model before ValidateBeforeStart counts the primaries and before
  // startInstance passes it on.
  if (!opt.Role.empty()) {
    for (const auto& inst : insts) inst->DBServer->Role = opt.Role;
  }
  // False means the cluster is already Normal: Start then returns without an error and runs
  // nothing.
  if (!ValidateBeforeStart(ctx, insts)) return;
  logger::Info(T("operation: start"));
  printBorder();
  try {
    StartInstances(ctx, insts, opt);
  } catch (...) {
    printBorder();
    throw;
  }
  // The clock starts once the start commands have returned, so this wait comes on top of
  // opt.Timeout.
  const auto deadline = std::chrono::steady_clock::now() + kStartPollTime;
  bool started = false;
  while (std::chrono::steady_clock::now() < deadline) {
    clusterinfo::State state;
    try {
      state = clusterinfo::QueryClusterState(ctx, *Cinfo, insts);
    } catch (...) {
      base::Wrap("check cluster state");
    }
    std::map<std::string, std::string> waiting;
    // "Need repair" ends the wait as well, so a start can succeed while an instance still needs a
    // build. The map is keyed by IP: two waiting instances on one host show as one line, but the
    // outcome depends only on whether the map is empty.
    for (const auto& row : state.DNStates) {
      if (row.State != "Normal" && row.State != "Need repair") waiting[row.IP] = row.State;
    }
    if (waiting.empty()) {
      started = true;
      break;
    }
    logger::Info(T("wait following dn to Normal:"));
    for (const auto& [ip, st] : waiting) logger::Infof(T("dn: %s state: %s"), ip, st);
    base::Sleep(ctx, kStartPollInterval);
  }
  printBorder();
  // Running out of time stops nothing: the instances already started keep running.
  if (!started) {
    throw base::Error("start timeout: some instance state is not Normal, please check manually");
  }
  logger::Info(T("start cluster successfully"));
}

// Judges the whole cluster even when `insts` is a part of it. It may also change roles in the
// model, so that no more than one of the chosen instances starts as primary.
bool Manager::ValidateBeforeStart(const base::Context& ctx, const InstanceList& insts) {
  logger::Info("checking cluster state before start");
  const clusterinfo::State state = clusterinfo::ClusterState(ctx, *Cinfo);
  if (state.ClusterState == "Normal") {
    logger::Info(T("cluster current status is already Normal"));
    return false;
  }
  if (state.ClusterState == "MultiPrimary") {
    throw base::Error(
        base::Sprintf(T("cluster current status is %s, please stop first"), state.ClusterState));
  }
  InstanceList primaries;
  std::vector<std::string> labels;
  for (const auto& inst : insts) {
    if (inst->DBServer->Role == config::kRolePrimary) {
      primaries.push_back(inst);
      labels.push_back(Label(*inst));
    }
  }
  if (primaries.size() <= 1) return true;
  const clusterinfo::DNState* running = nullptr;
  for (const auto& row : state.DNStates) {
    if (row.State == "Normal" && row.Role == config::kRolePrimary) {
      running = &row;
      break;
    }
  }
  // A primary that is already running settles the question: the other recorded primaries become
  // standbys and nobody is asked.
  if (running != nullptr) {
    for (const auto& inst : primaries) {
      if (inst->ID != running->ID) inst->DBServer->Role = config::kRoleStandby;
    }
    return true;
  }
  const std::string chosen = tui::PromptForChoice(
      labels,
      T("Multiple primary instances are recorded in the metadata.\nPlease select the real one, "
        "the others will start as standby"));
  // With a:5432 and b:5432 recorded as primaries and b:5432 chosen, a:5432 gets the standby role,
  // and a direct start passes that role to it.
  for (const auto& inst : primaries) {
    if (Label(*inst) != chosen) inst->DBServer->Role = config::kRoleStandby;
  }
  return true;
}

void Manager::StartInstances(const base::Context& parent, const InstanceList& insts,
                             const StartOption& opt) {
  UnderTimeout(parent, opt.Timeout, [&](const base::Context& ctx) {
    // One instance is handled by itself even under cm_ctl. For several, the cm_ctl command runs on
    // the primary's host and names no node or data directory, so it addresses the cluster rather
    // than the list.
    if (insts.size() == 1) return startInstance(ctx, *insts[0], opt);
    if (Cinfo->Global->EnableCM) {
      logger::Info(T("start cluster by cm_ctl ..."));
      return cmctl(ctx, "start", *Cinfo->GetPrimary(), false, opt.Timeout);
    }
    // The primary goes first so that the standbys find it running when they start. Unlike in
    // StopInstances, the first failure ends the walk.
    const auto [primaries, standbys, rest] = clusterinfo::SeperateInstanceByRole(insts);
    for (const InstanceList* group : {&primaries, &standbys, &rest}) {
      for (const auto& inst : *group) startInstance(ctx, *inst, opt);
    }
  });
}

void Manager::startInstance(const base::Context& ctx, Instance& inst, const StartOption& opt) {
  logger::Infof(T("start db [%s:%d] ..."), inst.DBServer->Host, inst.DBServer->DBPort);
  if (Cinfo->Global->EnableCM) {
    cmctl(ctx, "start", inst, true, opt.Timeout);
  } else {
    // Role, security mode and extra words shape the direct start alone; cm_ctl is called without
    // them.
    Instance::Words extra;
    if (opt.WithSecurityMode) extra = {"-o", "'--securitymode'"};
    extra.insert(extra.end(), opt.Opts.begin(), opt.Opts.end());
    try {
      inst.Start(ctx, inst.DBServer->Role, extra);
    } catch (const std::exception& e) {
      // Logged here because the command's standard output is otherwise not part of the message;
      // the exception still goes on to the caller.
      logger::Errorf(T("start db [%s:%d] failed\nERROR: %s\nOUTPUT: %s"), inst.DBServer->Host,
                     inst.DBServer->DBPort, e.what(), OutputOf(std::current_exception()));
      throw;
    }
  }
  logger::Infof(T("start db [%s:%d] successfully"), inst.DBServer->Host, inst.DBServer->DBPort);
}

// Runs cm_ctl on the host of `inst` as its database user. `with_instance` adds the data directory
// and node ID, which limits the action to that instance. `timeout` goes into the command's own
// configuration, separate from the limit the context may carry.
void Manager::cmctl(const base::Context& ctx, const std::string& action, Instance& inst,
                    bool with_instance, base::Duration timeout) {
  command::CmCtlCmdConfig c;
  c.Action = action;
  c.User = inst.DBServer->User;
  c.AppDir = inst.DBServer->AppDir;
  if (with_instance) {
    c.DataDir = inst.DBServer->DataDir;
    c.NodeID = static_cast<int>(inst.DBServer->NodeID);
  }
  c.Timeout = timeout;
  inst.ExecMixin->UserExecute(ctx, command::NewCmCtlCmd(c).String());
}

void Manager::Stop(const base::Context& ctx, StopOption& opt) {
  opt.Timeout = OrCommandTimeout(opt.Timeout);
  // Restart relies on this default, as it passes an empty mode.
  if (opt.Mode.empty()) opt.Mode = "fast";
  const InstanceList insts = targets(opt.Host, opt.ID, "no db server specified to stop");
  logger::Info(T("operation: stop"));
  printBorder();
  try {
    StopInstances(ctx, insts, opt);
  } catch (...) {
    printBorder();
    throw;
  }
  printBorder();
  logger::Info(T("stop successfully"));
}

void Manager::StopInstances(const base::Context& parent, const InstanceList& insts,
                            const StopOption& opt) {
  UnderTimeout(parent, opt.Timeout, [&](const base::Context& ctx) {
    if (insts.size() == 1) return stopInstance(ctx, *insts[0], opt);
    if (Cinfo->Global->EnableCM) {
      logger::Info(T("stop cluster by cm_ctl ..."));
      return cmctl(ctx, "stop", *Cinfo->GetPrimary(), false, base::Duration());
    }
    const auto [primaries, standbys, rest] = clusterinfo::SeperateInstanceByRole(insts);
    std::vector<std::string> failed;
    // The reverse of the start order: the primary stops last, so the instances that follow it are
    // not cut off from it while they still run.
    for (const InstanceList* group : {&rest, &standbys, &primaries}) {
      for (const auto& inst : *group) {
        // A failure is noted and the walk goes on, so one bad host does not keep the others
        // running. The hosts that failed are named together in the exception at the end.
        try {
          stopInstance(ctx, *inst, opt);
        } catch (const std::exception& e) {
          logger::Errorf("stop db [%s:%d] failed:\n%v", inst->DBServer->Host,
                         inst->DBServer->DBPort, e.what());
          failed.push_back(inst->DBServer->Host);
        }
      }
    }
    if (!failed.empty()) {
      throw base::Error(base::Sprintf("Failed to stop these instances: %s", failed));
    }
  });
}

void Manager::stopInstance(const base::Context& ctx, Instance& inst, const StopOption& opt) {
  const auto& s = *inst.DBServer;
  // Any status but "running" counts as stopped, so stopping twice is no error.
  if (inst.Status(ctx) != "running") {
    logger::Infof(T("db [%s:%d] is already stopped, skip"), s.Host, s.DBPort);
    return;
  }
  const std::string probe =
      base::Sprintf("ps -U %s -o pid,cmd -h | grep -E 'vyxha -c' | head -1 | grep -v grep |wc -l",
                    util::ShellQuote(s.User));
  if (base::TrimSpace(inst.ExecMixin->ExecCommand(ctx, probe).Stdout) == "1") {
    throw base::Error("the vyxha is running, please stop it first");
  }
  logger::Infof(T("stop db [%s:%d] ..."), s.Host, s.DBPort);
  if (Cinfo->Global->EnableCM) {
    // The stop mode is not passed to cm_ctl; it matters to the direct stop below.
    cmctl(ctx, "stop", inst, true, base::Duration());
  } else {
    try {
      inst.Stop(ctx, opt.Mode);
    } catch (const std::exception& e) {
      logger::Errorf(T("stop db [%s:%d] failed\nERROR: %s\nOUTPUT: %s"), s.Host, s.DBPort, e.what(),
                     OutputOf(std::current_exception()));
      throw;
    }
  }
  logger::Infof(T("stop db [%s:%d] successfully"), s.Host, s.DBPort);
}

void Manager::Restart(const base::Context& ctx, RestartOption& opt) {
  // Stop and start share host, ID and timeout, but the limit applies to each half separately: 60
  // seconds allow 60 for the stop commands and another 60 for the start commands. If the stop
  // throws, nothing is started.
  StopOption stop{opt.StartOption->Host, opt.StartOption->ID, opt.StartOption->Timeout, ""};
  Stop(ctx, stop);
  (out_ ? *out_ : std::cout) << "\n" << std::flush;
  Start(ctx, *opt.StartOption);
}

void Manager::Status(const base::Context& ctx, const clusterinfo::StatusOption& opt) {
  const InstanceList insts = targets(opt.Host, opt.ID, "no db server specified to query");
  const clusterinfo::State state = clusterinfo::QueryClusterState(ctx, *Cinfo, insts, &opt);
  // Without a stream set, the table goes to standard output.
  auto& out = out_ ? *out_ : std::cout;
  state.Print(out, opt.Vertical);
  out << std::flush;
}

// Sorts the chosen instances into standbys and cascades before anything is rebuilt, so the
// refusals in this method come before the first build command. Roles may change in the model on
// the way; they reach the metadata only when BuildInstances has finished.
void Manager::Build(const base::Context& ctx, BuildOption& opt) {
  const InstanceList insts = Cinfo->GetInstanceByIPOrID(opt.Hosts, opt.InstIDs);
  if (insts.empty()) throw base::Error("no db server specified to build");
  opt.BuildFrom = clusterinfo::SelectBuildFrom(ctx, *Cinfo, opt.BuildFrom);
  // With no source selected, the primary's host is used.
  if (opt.BuildFrom.empty()) {
    if (auto primary = Cinfo->GetPrimary()) opt.BuildFrom = primary->DBServer->Host;
  }
  // Throws unless exactly one primary is Normal. That instance is the one that must not be
  // rebuilt, and the comparison below is by pointer into the same model.
  const auto normal_primary = getNormalPrimary(ctx);
  InstanceList standbys;
  InstanceList cascades;
  std::set<const Instance*> handled;
  for (const auto& inst : insts) {
    // A chosen instance that appears twice in the list is sorted only once.
    if (handled.contains(inst.get())) continue;
    if (inst == normal_primary) {
      throw base::Error(base::Sprintf("can't build the primary host[%s]", inst->DBServer->Host));
    }
    // A former primary rejoins as a standby.
    if (inst->DBServer->Role == config::kRolePrimary) {
      inst->DBServer->Role = config::kRoleStandby;
    }
    if (RoleIs(*inst, config::kRoleStandby)) {
      standbys.push_back(inst);
      // Instances fed by this standby that are stopped or need repair are rebuilt along with it,
      // after the standbys.
      for (const auto& down : Cinfo->GetDownstream(*inst)) {
        if (handled.contains(down.get())) continue;
        const std::string state = down->DBState(ctx).State;
        if (state == "Stopped" || state == "Need repair") cascades.push_back(down);
      }
    } else if (RoleIs(*inst, config::kRoleCascadeStandby)) {
      cascades.push_back(inst);
      const auto up = Cinfo->GetUpstream(*inst);
      if (!up) continue;
      const auto st = up->DBState(ctx);
      // A cascade whose upstream is down is refused, since it would have nothing to follow after
      // the build.
      if (!st.IsRunning) {
        throw base::Error(base::Sprintf("datanode[%s] is not running", up->DBServer->Host));
      }
      if (st.State == "Need repair" && !handled.contains(up.get())) cascades.push_back(up);
    }
    handled.insert(inst.get());
  }
  logger::Info(T("operation: build"));
  printBorder();
  BuildInstances(ctx, standbys, std::move(cascades), opt);
  printBorder();
  logger::Info(T("build successfully"));
}

// Looks at the recorded role first and asks for the live state only where that role is primary.
// None or several in state Normal throw, so the returned pointer is not null.
std::shared_ptr<Instance> Manager::getNormalPrimary(const base::Context& ctx) {
  InstanceList normal;
  for (const auto& inst : Cinfo->DBInsts()) {
    if (RoleIs(*inst, config::kRolePrimary) && inst->DBState(ctx).State == "Normal") {
      normal.push_back(inst);
    }
  }
  if (normal.size() > 1) {
    throw base::Error(
        base::Sprintf("there are %d primary instances in cluster, can't build", normal.size()));
  }
  if (normal.empty()) throw base::Error("not found normal primary instance, can't build");
  return normal.front();
}

// Rebuilds the standbys first, because their own rebuild can leave further instances in need of
// one. `cascades` is taken by value and grows during that loop.
void Manager::BuildInstances(const base::Context& ctx, const InstanceList& standbys,
                             InstanceList cascades, const BuildOption& opt) {
  const auto primary = Cinfo->GetPrimary();
  auto source = Cinfo->GetInstanceByIP(opt.BuildFrom);
  // A source host unknown to the model falls back to the primary.
  if (!source) source = primary;
  for (const auto& s : standbys) {
    auto from = source;
    // Happens when the source is itself among the standbys to rebuild.
    if (from->DBServer->Host == s->DBServer->Host) {
      logger::Warn(T("can not build db from itself, build from primary instead"));
      from = primary;
    }
    std::string mode = "full";
    std::vector<std::string> extra;
    // A primary source uses mode "full" and needs no address. Any other source uses
    // "standby_full", and the connection option must then name both ends.
    if (!RoleIs(*from, config::kRolePrimary)) {
      mode = "standby_full";
      extra.push_back(ConnOption(*s, *from));
    }
    logger::Infof(T("build %s as role %s from %s"), s->DBServer->Host, s->DBServer->Role,
                  from->DBServer->Host);
    build(ctx, *s, mode, extra);
    // The states are read again after every standby, since its downstream may have dropped to
    // "Need repair" meanwhile. Those join the cascades unless they are already listed.
    Cinfo->RefreshDBStates(ctx);
    for (const auto& down : Cinfo->GetDownstream(*s)) {
      if (Holds(cascades, *down)) continue;
      if (down->DBState(ctx).State == "Need repair") cascades.push_back(down);
    }
  }
  for (const auto& cascade : cascades) {
    Instance& c = *cascade;
    std::string mode = "full";
    std::vector<std::string> extra;
    std::string from = primary->DBServer->Host;
    // A cascade is built from the source only if that host is its recorded upstream and it is not
    // the source itself. If c follows b and the source is b, it gets "standby_full" from b; if the
    // source is a, it gets "full" from the primary with a warning.
    if (c.DBServer->UpstreamHost == source->DBServer->Host && &c != source.get()) {
      mode = "standby_full";
      extra.push_back(ConnOption(c, *source));
      from = source->DBServer->Host;
    } else {
      logger::Warnf(T("the build-from host %s is not %s's upstream, build from primary instead"),
                    source->DBServer->Host, c.DBServer->Host);
    }
    logger::Infof(T("build %s as role %s from %s"), c.DBServer->Host, c.DBServer->Role, from);
    build(ctx, c, mode, extra);
  }
  // Reached only when every build has succeeded, so an exception on the way leaves the stored
  // roles as they were.
  config::Config cfg = Cinfo->ToConfig();
  metadata::SaveConfig(&cfg);
}

void Manager::build(const base::Context& ctx, Instance& inst, const std::string& mode,
                    const std::vector<std::string>& extra) {
  // Mode, role and connection option apply to the direct build; cm_ctl receives just the instance.
  if (Cinfo->Global->EnableCM) return cmctl(ctx, "build", inst, true, base::Duration());
  inst.Build(ctx, mode, inst.DBServer->Role, extra);
}

}  // namespace zuvak::cluster
