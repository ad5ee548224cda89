/*
 * Takes hosts out of an installed cluster and brings the remaining ones in line. NewInScaler
 * cleans the host list, refreshes the stored roles and builds the engine, whose targets become one
 * LogicNodeScaler per logic node; Run then goes through the stages in a fixed order. The stages
 * share err_: they catch most failures into it, and later stages do nothing once it is set, except
 * that the cluster manager may still be restarted after a drop. DropNodes is the turning point:
 * before it a failure leaves the stored topology listing the targets, after it their addresses
 * live in a small record file until the remaining hosts are updated.
 */
#include "scale/scale_in.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "cli/prompter/prompter.h"
#include "cluster/auth.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "cluster/instance_ops.h"
#include "cluster/replconninfo.h"
#include "cluster/status.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/util.h"
#include "deploy/install_services.h"
#include "remote/executor/executor.h"
#include "remote/executor/ssh.h"
#include "remote/homedir.h"
#include "remote/task/chain.h"
#include "scale/cm_restart.h"
#include "scale/scale_stages.h"
#include "topology/config.h"
#include "topology/hooks.h"
#include "topology/metadata.h"

namespace zuvak::scale {
namespace {

constexpr const char* kTmp = "/tmp";
// One address per line, written as "host <address>" or "ha_ip <address>"; WriteUnfinished and
// ReadUnfinished must agree on these two words.
constexpr const char* kUnfinishedFile = "scale_in_unfinished";

// A function-local static is built on first use, so the error does not depend on the
// initialization order of other files.
const base::Error& ErrNoHost() {
  static const base::Error e("no host to be scale-in");
  return e;
}
const base::Error& ErrScaleInPrimary() {
  static const base::Error e("can not scale-in primary");
  return e;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Keeps the first occurrence and the given order: {b, a, b} becomes {b, a}.
std::vector<std::string> Dedup(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    if (!Contains(out, s)) out.push_back(s);
  }
  return out;
}

// Counts what would be left without the targeted hosts and refuses fewer than two database or two
// CM instances. With three hosts carrying both kinds and two of them targeted, one of each remains
// and the database check throws first. NewInScaler calls it before the cluster info is built, so a
// refusal costs no change.
void CheckCMMinimum(config::Config& cfg, const Option& opt) {
  std::vector<std::shared_ptr<config::DBServer>> dbs;
  std::vector<std::shared_ptr<config::CMServer>> cms;
  for (const auto& s : cfg.DBServers) {
    if (!Contains(opt.Hosts, s->Host)) dbs.push_back(s);
  }
  for (const auto& s : cfg.CMServers) {
    if (!Contains(opt.Hosts, s->Host)) cms.push_back(s);
  }
  if (dbs.size() < 2) {
    throw base::Error("scale-in too many hosts, at least remain 2 db instances when CM installed");
  }
  if (cms.size() < 2) {
    throw base::Error("scale-in too many hosts, at least remain 2 CM instances");
  }
  // The reduced topology holds the same server objects as `cfg`, not copies: a change made to a
  // server through it shows in `cfg` too.
  config::Config remaining;
  remaining.Global = cfg.Global;
  remaining.DBServers = dbs;
  remaining.CMServers = cms;
  install::ComfirmCMConf(remaining, opt.AssumeYes);
}

// Checks against the growing `to`, so duplicates inside `from` collapse as well: {a} with {b, a,
// b} gives {a, b}. Duplicates that `to` already had stay.
void AddNew(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& s : from) {
    if (!Contains(to, s)) to.push_back(s);
  }
}

}  // namespace

Unfinished ReadUnfinished(const config::Config& cfg) {
  const std::string path = metadata::ClusterPath(cfg.Global->ClusterName, {kUnfinishedFile});
  std::string text;
  try {
    text = file::ReadRegularFile(path, file::kMaxConfigFileSize);
  } catch (...) {
    // No file is the normal case and gives an empty record; any other read error goes to the
    // caller, since treating it as empty would lose the addresses.
    if (file::IsNotExist(std::current_exception())) return {};
    throw;
  }
  // Hosts and HA addresses go into one list, so a recorded address is dropped when the topology
  // uses it again in either role.
  std::vector<std::string> stored;
  for (const auto& s : cfg.DBServers) {
    stored.push_back(s->Host);
    AddNew(stored, s->HAIPs);
  }
  for (const auto& s : cfg.CMServers) {
    stored.push_back(s->Host);
    AddNew(stored, s->HAIPs);
  }
  Unfinished u;
  for (const auto& line : base::Split(text, "\n")) {
    const std::vector<std::string> f = base::Fields(line);
    // A line without exactly two fields, such as an empty one, is skipped, and so is one with an
    // unknown first word below.
    if (f.size() != 2 || Contains(stored, f[1])) continue;
    if (f[0] == "host") AddNew(u.Hosts, {f[1]});
    if (f[0] == "ha_ip") AddNew(u.HAIPs, {f[1]});
  }
  return u;
}

void WriteUnfinished(const std::string& cluster, const Unfinished& u) {
  const std::string path = metadata::ClusterPath(cluster, {kUnfinishedFile});
  if (u.empty()) {
    std::error_code ec;
    // Removing a file that does not exist is not an error for std::filesystem::remove: clearing a
    // record that was never written succeeds.
    std::filesystem::remove(path, ec);
    if (ec) throw base::Error(base::Sprintf("remove %s: %s", path, ec.message()));
    return;
  }
  std::string text;
  for (const auto& h : u.Hosts) text += "host " + h + "\n";
  for (const auto& h : u.HAIPs) text += "ha_ip " + h + "\n";
  file::ReplaceWithData(path, text, 0600);
}

// Has to run before the targets are resolved, because ResolveTargets refuses a primary by the role
// stored here. The metadata is written once, after RunEach has returned; if that throws, the
// stored topology keeps its old roles.
void RefreshStates(const base::Context& ctx, clusterinfo::ClusterInfo& cinfo,
                   const std::vector<std::string>& targets) {
  base::RunEach(
      ctx, cinfo.DBInsts(), base::Failures::kAll,
      [&targets](const base::Context& c, const std::shared_ptr<clusterinfo::Instance>& inst) {
        const auto st = inst->DBState(c);
        if (st.State == "SSH Disconnect") {
          if (!Contains(targets, inst->DBServer->Host)) {
            logger::Warnf("%s unreachable, its stored role %s stays: %s", inst->DBServer->Host,
                          inst->DBServer->Role, st.Detail);
          }
          return;
        }
        // An instance that is reachable but stopped also keeps its stored role.
        if (!st.IsRunning) return;
        inst->DBServer->Role = st.Role;
        // The upstream is replaced only for a cascade standby that reports one; otherwise the
        // stored upstream is left alone.
        if (st.Role == config::kRoleCascadeStandby && !st.Upstream.empty()) {
          inst->DBServer->UpstreamHost = st.Upstream;
        }
      });
  config::Config cfg = cinfo.ToConfig();
  metadata::SaveConfig(&cfg);
}

// --- LogicNodeScaler

LogicNodeScaler::LogicNodeScaler(std::shared_ptr<clusterinfo::LogicNode> node,
                                 std::shared_ptr<Option> opt, clusterinfo::ClusterInfo* model)
    : Node(std::move(node)), opt_(std::move(opt)), cur_cinfo_(model) {
  // DropNode dereferences DBInst and its server without a check, so a node with no database
  // instance is patched first. isFakeDB remembers this, and Precheck then has no database to ask.
  if (!Node->DBInst) {
    Node->PatchFakes();
    isFakeDB = true;
  }
  lg_ = logger::WrapHostUser(logger::Default(), Node->Host, Node->User);
}

// Asks the live instance, while ResolveTargets went by the stored role: a switchover in between is
// caught here. Errors are thrown to the caller, which adds the user and host to them.
void LogicNodeScaler::Precheck(const base::Context& ctx) {
  if (isFakeDB || opt_->Force) return;
  auto& inst = *Node->DBInst;
  std::string status;
  try {
    status = inst.Status(ctx);
  } catch (...) {
    // An unreachable host is dealt with by the drop (and --force).
    if (executor::IsSSHConnectError(std::current_exception())) return;
    throw;
  }
  isRunning = status == "running";
  // A stopped instance passes, as it has no live role or transition to protect.
  if (!isRunning) return;
  const clusterinfo::DBState st = inst.DBState(ctx);
  if (base::ToLower(st.Role) == config::kRolePrimary) throw ErrScaleInPrimary();
  // An instance in the middle of a role change is refused, because it may be about to become the
  // primary or may just be ceasing to be it.
  if (st.State == "Promoting" || st.State == "Wait promoting" || st.State == "Demoting") {
    throw base::Error(base::Sprintf("instance (%s:%d) db state is %q, can not scale-in",
                                    inst.DBServer->Host, inst.DBServer->DBPort, st.State));
  }
}

// Works in two passes: first as the node's own user, then through dropSudoUser. The order matters,
// since the second pass may delete the very user that the first one runs as. The steps are only
// queued on the chain and take effect in Run.
void LogicNodeScaler::DropNode(const base::Context& ctx) {
  auto& node = *Node;
  const config::Global& global = *cur_cinfo_->Global;
  const auto& inst = node.DBInst;
  const config::DBServer& s = *inst->DBServer;
  auto exec = node.ExecMixin->GetUserExecutor(ctx);
  // Steps already done are not undone, and a failing step is passed over only with Force.
  const std::vector<task::OptionFunc> chain_opts = {
      task::WithLogger(lg_), task::WithSkipRollback(true), task::WithIgnoreError(opt_->Force)};
  auto chain = task::NewChain("drop_node_common_user", exec, chain_opts);
  // The cron entry goes before the database is killed, so that cron does not start om_monitor
  // again while the node is being taken apart.
  if (global.EnableCM) chain->RmCron("om_monitor");
  chain->KillDB(inst, global.EnableCM);
  if (!opt_->SkipClearDB) {
    // /tmp is shared with other users, so only this user's files in it are removed; any other
    // temporary directory belongs to the installation and is deleted whole.
    if (s.TmpDir == kTmp) chain->RmUserFilesInDir(s.User, kTmp);
    std::vector<std::string> dirs = {s.AppDir, s.ToolDir, s.DataDir, s.LogDir};
    if (s.TmpDir != kTmp) dirs.push_back(s.TmpDir);
    if (global.EnableCM && !node.IsFakeCM()) {
      // The CM instance's own options win over the global ones, the same choice that updateCM
      // makes.
      dirs.push_back(node.CMInst->CMOption ? node.CMInst->CMOption->Dir : global.CMOption->Dir);
    }
    // A directory that is not configured is an empty string and must not reach the delete step as
    // a path.
    dirs.erase(std::remove(dirs.begin(), dirs.end(), std::string()), dirs.end());
    chain->RmFile(dirs);
  }
  chain->RmProfile(node.User);
  chain->Run(ctx);
  try {
    clusterinfo::DeleteAuth(global.ClusterName, s.Host, s.User);
  } catch (...) {
    // Nothing stored is nothing to delete.
  }
  dropSudoUser(ctx);
}

// Does the part that needs root. Without a sudo executor it warns and returns, so the OS user, its
// cron permission, its limits and the base directory all stay.
void LogicNodeScaler::dropSudoUser(const base::Context& ctx) {
  auto& node = *Node;
  const config::Global& global = *cur_cinfo_->Global;
  const config::DBServer& s = *node.DBInst->DBServer;
  auto sudo = node.ExecMixin->GetSudoExecutor(ctx);
  if (!sudo) {
    lg_->Warn("without sudo executor, skip delete user");
    return;
  }
  // Decided for this node only: the shared option stays as given.
  bool keep_user = opt_->SkipClearUser;
  // The sudo connection is logged in as this user; killing its processes and deleting it would cut
  // off the session that does the work.
  if (sudo->User() == node.User) {
    lg_->Warn("user is used by ssh, skip delete user");
    keep_user = true;
  } else {
    // The same danger on the local machine: when this program runs there as the node's user,
    // KillUserProc would end the program itself.
    bool local = false;
    try {
      local =
          config::Machine().IsLocalIP(sudo->Host()) && config::Machine().CurrentUser() == node.User;
    } catch (const std::exception&) {
      // Not an address or no login name known: not this program's own user.
    }
    if (local) {
      lg_->Warn("user is using by zuvak, skip delete user");
      keep_user = true;
    }
  }
  lg_->Debug("use sudo executor to do following steps");
  const std::vector<task::OptionFunc> chain_opts = {
      task::WithLogger(lg_), task::WithSkipRollback(true), task::WithIgnoreError(opt_->Force)};
  auto chain = task::NewChain("drop_node_sudo_user", sudo, chain_opts);
  // Cron permission and limits are withdrawn even when the user is kept.
  chain->RmCronAllow(node.User);
  chain->RmUlimits(node.User);
  if (!global.BaseDir.empty() && !opt_->SkipClearDB) {
    std::string home;
    try {
      home = homedir::GetUserHome(ctx, *sudo, s.User);
    } catch (...) {
      // An interrupted run must end here instead of going on to delete directories.
      ctx.ThrowIfDone();
    }
    // The root directory or the user's home is never taken as a base directory to delete; only
    // this step is left out, the rest of the chain still runs.
    if (global.BaseDir == "/" || global.BaseDir == home) {
      lg_->Warnf("base_dir %q can not be deleted, skip", global.BaseDir);
    } else {
      chain->RmDir(global.BaseDir, s.User);
    }
  }
  if (!keep_user) {
    // Processes go first, since Linux user removal normally refuses a user that still has some
    // running.
    chain->KillUserProc(node.User, {});
    chain->RmUser(node.User);
  }
  chain->Run(ctx);
}

// --- InScaler

InScaler::InScaler(std::shared_ptr<Option> opt, std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                   std::shared_ptr<logger::Logger> lg)
    : Opt(std::move(opt)), Cinfo(std::move(cinfo)), lg_(lg ? std::move(lg) : logger::Default()) {}

// Defined here because the header only forward-declares ClusterInfo, and destroying the unique_ptr
// needs the complete type.
InScaler::~InScaler() = default;

void InScaler::TakeUnfinished(const config::Config& cfg, const std::vector<std::string>& named) {
  try {
    unfinished = ReadUnfinished(cfg);
  } catch (...) {
    // A record that cannot be read must not keep a new scale-in from running, nor be lost to it:
    // the run neither replaces nor removes it, and so cannot record its own hosts either.
    record_err_ =
        base::WrapPtr("read the hosts of an unfinished scale-in", std::current_exception());
    keep_record_ = true;
    lg_->Warnf("%s; %s is left as it is, and this run records none of its own removed hosts",
               base::ErrorText(record_err_),
               metadata::ClusterPath(cfg.Global->ClusterName, {kUnfinishedFile}));
    return;
  }
  if (unfinished.empty()) return;
  // One named host found in the record is enough; all recorded addresses are then struck, not just
  // that one.
  for (const auto& h : named) finishing = finishing || Contains(unfinished.Hosts, h);
  lg_->Infof(
      "the remaining hosts may still name %s, removed by an earlier scale-in: this run "
      "strikes them too",
      base::Join(unfinished.Hosts, ", "));
}

// This run's addresses come first, then the recorded ones not yet in the list: hosts {h3} with a
// record of {h2, h3} give {h3, h2}.
Unfinished InScaler::removedAddrs() const {
  Unfinished u{Opt->Hosts, Opt->haIPs};
  AddNew(u.Hosts, unfinished.Hosts);
  AddNew(u.HAIPs, unfinished.HAIPs);
  return u;
}

// For cluster c1 with h3 and h2 removed this gives "zuvak cluster -n c1 scale-in -H h3 -H h2". HA
// addresses are not named, because the rerun takes them from the record.
std::string InScaler::finishCommand() const {
  std::string cmd = "zuvak cluster -n " + Cinfo->Global->ClusterName + " scale-in";
  for (const auto& h : removedAddrs().Hosts) cmd += " -H " + h;
  return cmd;
}

// Turns IDs into hosts first, so the unit of removal is the host: giving the ID of one instance
// targets every logic node on its host. An unknown ID is an error, an unknown host only a warning.
void InScaler::ResolveTargets() {
  for (const auto id : Opt->IDs) {
    auto inst = Cinfo->GetInstanceByID(id);
    if (!inst) throw errx::ErrDBServerIDNotFound.WithArgs(id);
    Opt->Hosts.push_back(inst->DBServer->Host);
  }
  // Without this a host given twice, or by name and by ID, would get two scalers that drop the
  // same node at the same time.
  Opt->Hosts = Dedup(Opt->Hosts);
  for (const auto& host : Opt->Hosts) {
    const auto node = Cinfo->NodeMap.find(host);
    if (node == Cinfo->NodeMap.end()) {
      // The host is skipped only as a target; it stays in Opt->Hosts and therefore in
      // removedAddrs.
      lg_->Warnf("not found host %q in cluster, ignore", host);
      continue;
    }
    for (const auto& [user, ln] : node->second->LogicNodeMap) {
      // Relies on the roles that RefreshStates has just stored; for an unreachable host this is
      // the last known role.
      if (ln->DBInst && ln->DBInst->ID != 0 &&
          base::ToLower(ln->DBInst->DBServer->Role) == config::kRolePrimary) {
        throw ErrScaleInPrimary();
      }
      auto scaler = std::make_shared<LogicNodeScaler>(ln, Opt, Cinfo.get());
      TargetLns.push_back(ln);
      TargetLnScalers.push_back(std::move(scaler));
    }
  }
  // A run that finishes an earlier one may have nothing to remove and still has to update the
  // remaining hosts.
  if (TargetLns.empty() && !finishing) throw ErrNoHost();
}

// The order of the calls carries meaning: the minimum check needs the cleaned host list, and
// resolving the targets needs both the refreshed roles and the `finishing` flag from
// TakeUnfinished.
std::unique_ptr<InScaler> NewInScaler(const base::Context& ctx, config::Config& config,
                                      std::shared_ptr<Option> option,
                                      std::shared_ptr<logger::Logger> lg) {
  if (option->Hosts.empty() && option->IDs.empty()) throw ErrNoHost();
  // Kept before the list is replaced: a recorded host is no longer in `config`, so matching it
  // must not depend on what the cleaning does with such a host.
  const std::vector<std::string> named = option->Hosts;
  auto [hosts, ha_ips] = config.CleanHosts(option->Hosts, option->IDs);
  option->Hosts = hosts;
  option->haIPs = ha_ips;
  bool need_cm_conf = false;
  if (config.Global->EnableCM) {
    CheckCMMinimum(config, *option);
    size_t remaining = 0;
    for (const auto& s : config.CMServers) remaining += Contains(option->Hosts, s->Host) ? 0 : 1;
    // Set only when exactly two CM servers remain: removing one of three sets it, removing one of
    // four does not. Fewer than two has already been refused above.
    need_cm_conf = remaining == 2;
  }
  auto cinfo = clusterinfo::NewClusterInfo(ctx, &config);
  RefreshStates(ctx, *cinfo, option->Hosts);
  auto engine = std::make_unique<InScaler>(option, std::move(cinfo), std::move(lg));
  engine->needUpdateCMConfig = need_cm_conf;
  engine->TakeUnfinished(config, named);
  engine->ResolveTargets();
  return engine;
}

// Turns a failure into err_ instead of throwing, so that the chained stages can go on to their own
// checks. Precheck returns early with Force, so the forced branch matters only for the drop.
void InScaler::parallelExec(const base::Context& ctx,
                            const std::function<void(const base::Context&, LogicNodeScaler&)>& fn) {
  try {
    base::RunEach(
        ctx, TargetLnScalers, base::Failures::kAllCancelRest,
        [&fn](const base::Context& c, const std::shared_ptr<LogicNodeScaler>& sc) { fn(c, *sc); });
  } catch (...) {
    // An interrupted drop is no failure to skip: the host is neither kept nor removed.
    if (Opt->Force && !ctx.Done()) {
      lg_->Warn("skip error forcely: " + base::ErrorText(std::current_exception()));
      return;
    }
    err_ = std::current_exception();
  }
}

// With Force nothing is checked, and isInstalledVIP keeps its initial false.
InScaler& InScaler::Precheck(const base::Context& ctx) {
  if (err_ || Opt->Force) return *this;
  timer::Stage stage(timer_, "Precheck");
  // A run that only finishes an earlier one removes nothing: the state of the cluster, which that
  // run may have left without its manager, is no reason to stop it.
  if (!TargetLns.empty()) {
    try {
      const auto state = clusterinfo::QueryClusterState(ctx, *Cinfo, {});
      if (state.ClusterState != "Normal") {
        // A host that is down, or one an interrupted run left half removed, keeps the cluster
        // from Normal for good: the error says how such a host goes.
        throw base::Error(base::Sprintf(
            "cluster state is not Normal (%s); to remove hosts that are down or were partly "
            "removed by an earlier scale-in, run it again with --force",
            state.ClusterState));
      }
    } catch (...) {
      err_ = std::current_exception();
      lg_->Error(base::ErrorText(err_));
      return *this;
    }
    lg_->Info("start precheck ...");
    parallelExec(ctx, [](const base::Context& c, LogicNodeScaler& sc) {
      try {
        sc.Precheck(c);
      } catch (...) {
        base::Wrap(base::Sprintf("precheck %s@%s", sc.Node->User, sc.Node->Host));
      }
    });
    if (!err_) lg_->Info("precheck success");
  }
  if (Cinfo->Global->EnableCM) {
    const auto cms = Cinfo->CMInsts();
    try {
      // Only the first CM instance is asked. A failed query is logged and counts as no VIP, but a
      // cancelled context still throws.
      if (!cms.empty()) isInstalledVIP = cms.front()->IsVIPInstalled(ctx);
    } catch (...) {
      ctx.ThrowIfDone();
      lg_->Errorf("check cm vip installed err: %v", base::ErrorText(std::current_exception()));
    }
  }
  if (err_) lg_->Error(base::ErrorText(err_));
  return *this;
}

// Changes only the printed rows, not the model, which still holds the targets at this point.
void InScaler::ConfirmTable(std::ostream& out) const {
  std::vector<TableRow> kept, removed;
  for (const auto& ln : Cinfo->LogicNodes()) {
    TableRow row = ConfirmRow(*ln, *Cinfo);
    if (!Contains(Opt->Hosts, ln->Host)) {
      kept.push_back(std::move(row));
      continue;
    }
    // The first column stays unstruck so that the row can still be read. Cells of several lines
    // are struck line by line and joined again, so that no strike runs across a line break.
    for (size_t i = 1; i < row.size(); ++i) {
      std::vector<std::string> lines = base::Split(row[i], "\n");
      for (auto& l : lines) l = util::StrikethroughStr(l);
      row[i] = base::Join(lines, "\n");
    }
    removed.push_back(std::move(row));
  }
  PrintConfirmTable(out, Cinfo->Global->ClusterName, kept, removed, 41);
}

InScaler& InScaler::Confirm() {
  if (err_ || Opt->AssumeYes) return *this;
  ConfirmTable(std::cout);
  std::cout << std::flush;
  try {
    if (!prompter::Current()->PromptForConfirm(false, "Please confirm cluster after scale-in")) {
      // A refusal is stored like any error; as dropped_ is still false, the later stages do
      // nothing and Run rethrows it as it is.
      err_ = std::make_exception_ptr(errx::Errx(errx::ErrAbortedByUser));
    }
  } catch (...) {
    err_ = std::current_exception();
  }
  return *this;
}

InScaler& InScaler::DropNodes(const base::Context& ctx) {
  if (err_) return *this;
  timer::Stage stage(timer_, "DropNodes");
  if (!TargetLns.empty()) {
    lg_->Info("start drop nodes ...");
    const std::string cluster = Cinfo->Global->ClusterName;
    const bool force = Opt->Force;
    parallelExec(ctx, [&cluster, force](const base::Context& c, LogicNodeScaler& sc) {
      const auto& ln = *sc.Node;
      try {
        sc.DropNode(c);
      } catch (...) {
        auto err = base::WrapPtr(base::Sprintf("drop node %s@%s", ln.User, ln.Host),
                                 std::current_exception());
        // With Force a node that fails is logged and then treated as removed. Cancellation is an
        // error even then, because the node may be half dismantled.
        if (!force || c.Err()) std::rethrow_exception(err);
        logger::Warn(base::ErrorText(err));
        return;
      }
      try {
        clusterinfo::DeleteAuth(cluster, ln.Host, ln.User);
      } catch (...) {
        logger::Warn(
            base::ErrorText(base::WrapPtr("delete db user auth", std::current_exception())));
      }
    });
    // Returns before the topology is touched: every target stays listed, including those whose
    // drop succeeded.
    if (err_) {
      lg_->Error(base::ErrorText(err_));
      return *this;
    }
    lg_->Info("drop nodes success");
  }
  // The hosts are gone: from here on the stored topology must not list them, whatever fails next,
  // and what the remaining hosts still say of them is kept for the run that finishes the job.
  if (!keep_record_) {
    try {
      // Written before the reduced topology is saved. If the run dies in between, ReadUnfinished
      // ignores addresses the topology still lists, so an early record does no harm; in the other
      // order the addresses would be lost.
      WriteUnfinished(Cinfo->Global->ClusterName, removedAddrs());
    } catch (...) {
      record_err_ = base::WrapPtr("save the removed hosts", std::current_exception());
      lg_->Error(base::ErrorText(record_err_));
    }
  }
  reduceModel();
  try {
    Cinfo->SaveConfig();
  } catch (...) {
    // Only logged, so that the remaining hosts still get their update; saveAndFinish saves again
    // and does report a failure.
    lg_->Errorf("save config: %s", base::ErrorText(std::current_exception()));
  }
  dropped_ = true;
  return *this;
}

void InScaler::reduceModel() {
  // Both DropNodes and UpdateClusterConfig call this. A second pass would overwrite insts_before_
  // with the already reduced count.
  if (reduced_) return;
  reduced_ = true;
  insts_before_ = Cinfo->DBInsts().size();
  Cinfo->DropLogicNodes(TargetLns);
}

// Expects the reduced model: the replication settings and the static configuration are built from
// Cinfo, and would name the removed hosts otherwise.
void InScaler::updateDB(const base::Context& ctx,
                        const std::shared_ptr<clusterinfo::Instance>& inst) {
  const auto& s = *inst->DBServer;
  auto lg = logger::WrapHostUser(lg_, s.Host, s.User);
  lg->Info("update config ...");
  std::map<std::string, std::string> params = install::GetReplConnInfoConfig(*inst, *Cinfo);
  // With a single instance left there is no standby to wait for; this setting lets commits go on
  // without one.
  if (Cinfo->DBInsts().size() == 1) params["most_available_sync"] = "on";
  const std::string name = base::Sprintf("update %s db config", s.Host);
  std::shared_ptr<executor::Executor> exec;
  try {
    exec = inst->ExecMixin->GetUserExecutor(ctx);
  } catch (...) {
    base::Wrap(name);
  }
  const Unfinished removed = removedAddrs();
  std::vector<std::string> rm_hosts = removed.Hosts;
  rm_hosts.insert(rm_hosts.end(), removed.HAIPs.begin(), removed.HAIPs.end());
  const std::string static_file = base::path::Join(s.AppDir, "bin/cluster_static_config");
  // Force is not handed to this chain, unlike in the drop: a host that could not be updated has to
  // show up as an error, so that a rerun is asked for.
  auto chain = task::NewChain(name, exec, {task::WithLogger(lg)});
  chain->SetGUC(inst, std::move(params));
  chain->RmHBA(s.DataDir + "/pg_hba.conf", rm_hosts);
  chain->MakeStaticConfig(static_file, s.NodeID, *Cinfo);
  // Queued after the file is made, since the ownership can only be set on the new file.
  chain->Chown(s.User, static_file, false);
  try {
    chain->Run(ctx);
  } catch (...) {
    base::Wrap(name);
  }
  // Reached only when all steps went through. A running server takes up the changed access rules
  // on a reload, a stopped one reads them when it starts.
  ReloadIfRunning(ctx, *inst, *lg);
}

void InScaler::updateCM(const base::Context& ctx,
                        const std::shared_ptr<clusterinfo::CMInstance>& cm) {
  const auto& s = *cm->CMServer;
  auto lg = logger::WrapHostUser(lg_, s.Host, s.User);
  const std::string name = base::Sprintf("update %s cm config", s.Host);
  try {
    auto exec = cm->ExecMixin->GetUserExecutor(ctx);
    auto chain = task::NewChain(name, exec, {task::WithLogger(lg)});
    const auto& opt = cm->CMOption ? cm->CMOption : Cinfo->Global->CMOption;
    // Without any cm_server settings no step is queued and the file on the host stays as it is.
    if (opt && !opt->CmServerConf.empty()) {
      chain->SetCMConf(
          base::path::Join(opt->Dir, "cm_server/cm_server.conf"),
          std::map<std::string, std::string>(opt->CmServerConf.begin(), opt->CmServerConf.end()));
    }
    chain->Run(ctx);
  } catch (...) {
    base::Wrap(name);
  }
}

InScaler& InScaler::UpdateClusterConfig(const base::Context& ctx) {
  if (err_) return *this;
  timer::Stage stage(timer_, "UpdateClusterConfig");
  lg_->Info("start update remaining cluster config ...");
  reduceModel();
  const auto dbs = Cinfo->DBInsts();
  lg_->Infof("db instance count reduce from %d to %d", insts_before_, dbs.size());
  std::vector<std::shared_ptr<clusterinfo::CMInstance>> cms;
  if (needUpdateCMConfig) cms = Cinfo->CMInsts();
  try {
    // Every remaining host is brought as far as it goes: one that fails holds up no other.
    base::RunEachIndex(ctx, dbs.size() + cms.size(), base::Failures::kAll,
                       [&](const base::Context& c, size_t i) {
                         // One index range covers both lists. With three databases and two CM
                         // instances, indexes 0 to 2 are databases, and index 4 is cms[4 - 3], the
                         // second CM instance.
                         if (i < dbs.size()) {
                           updateDB(c, dbs[i]);
                         } else {
                           updateCM(c, cms[i - dbs.size()]);
                         }
                       });
    lg_->Info("update cluster config success");
  } catch (...) {
    err_ = std::current_exception();
    lg_->Error(base::ErrorText(err_));
  }
  return *this;
}

InScaler& InScaler::RestartCMCluster(const base::Context& ctx) {
  if (!Cinfo->Global->EnableCM) return *this;
  // Once the drop is stored, the manager restarts on the reachable hosts also when the update
  // failed on some: the removed hosts' agents are gone, and the others must not wait for a rerun.
  if (err_ && (!dropped_ || ctx.Done())) return *this;
  timer::Stage stage(timer_, "RestartCMCluster");
  try {
    RestartCMOfModel(ctx, *Cinfo, *lg_);
  } catch (...) {
    const auto e = std::current_exception();
    lg_->Error(base::ErrorText(e));
    // An update error that came first is kept next to the restart error, so that neither hides the
    // other.
    err_ = err_ ? base::CombineErrors({err_, e}) : e;
  }
  return *this;
}

InScaler& InScaler::ReloadCMCluster(const base::Context& ctx) {
  if (err_) return *this;
  timer::Stage stage(timer_, "ReloadCMCluster");
  // Not caught here, unlike in the other stages: an exception leaves Run directly, without the
  // final save.
  ReloadCMClusterInfo(ctx, *Cinfo);
  return *this;
}

void InScaler::saveAndFinish(const base::Context& ctx) {
  std::exception_ptr save_err;
  try {
    Cinfo->SaveConfig();
    lg_->Info("save metadata successfully");
  } catch (...) {
    save_err = std::current_exception();
    lg_->Errorf("save config: %s", base::ErrorText(save_err));
  }
  // The hosts are changed either way; a topology that does not say so is no success, and
  // neither is an interrupted run, saved as it is.
  if (!save_err && !ctx.Done()) lg_->Info("scale-in success");
  // Runs even if the save failed, because the hosts have changed anyway; the save error is thrown
  // only afterwards.
  RefreshVIPAfterScale(ctx, *Cinfo, isInstalledVIP, *lg_);
  if (save_err) std::rethrow_exception(save_err);
  ctx.ThrowIfDone();
}

void InScaler::Run(const base::Context& ctx) {
  timer_.StartTimer("total");
  // The destructor stops the timer and logs the summary on every way out of Run, exceptions
  // included.
  struct Summary {
    InScaler* s;
    ~Summary() {
      s->timer_.StopTimer("total");
      s->timer_.LogSummary(*s->lg_);
    }
  } summary{this};
  lg_->Info("start scale-in ...");
  logger::KeepDebugLog = true;
  Precheck(ctx).Confirm().DropNodes(ctx).UpdateClusterConfig(ctx);
  if (Cinfo->Global->EnableCM) RestartCMCluster(ctx);
  // The record is forgotten only when the update and the manager restart both succeeded. One that
  // could not be read is left in place for a later run.
  if (dropped_ && !err_ && !keep_record_) {
    try {
      WriteUnfinished(Cinfo->Global->ClusterName, {});
    } catch (...) {
      lg_->Warnf("forget the removed hosts: %s", base::ErrorText(std::current_exception()));
    }
  }
  if (Cinfo->Global->EnableCM) ReloadCMCluster(ctx);
  // Three endings for an error: after a drop without a record, no rerun is offered; after a drop
  // with one, the command is named; before the drop, the error is passed on unchanged.
  if (err_ && dropped_ && record_err_) {
    // Without the record a rerun finds no host: no command is named that would do nothing.
    std::rethrow_exception(base::WrapPtr(
        base::Sprintf("scale-in not finished, and no rerun can finish it: the remaining hosts may "
                      "still name %s",
                      base::Join(removedAddrs().Hosts, ", ")),
        base::CombineErrors({record_err_, err_})));
  }
  if (err_ && dropped_) {
    // The removed hosts are no longer stored; the remaining ones may still name them.
    std::rethrow_exception(base::WrapPtr(
        base::Sprintf("scale-in not finished, run %q to finish it", finishCommand()), err_));
  }
  if (err_) std::rethrow_exception(err_);
  saveAndFinish(ctx);
}

}  // namespace zuvak::scale
