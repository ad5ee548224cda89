/*
 * Builds the commands that start, stop, restart, query, rebuild and change the roles of database
 * instances. Start, stop and restart pass through runLocked, which works on the selected cluster
 * under its lock or on all stored clusters. Promote and demote pass through changeRole, while
 * switchover and failover first resolve one target instance with oneTarget. Flags write to heap
 * objects shared with the run closure, which copies values into the final options only when it
 * runs, since nothing is parsed while the command is being built. Workers are created after the
 * lock is taken, so that they see the refreshed topology.
 */
#include "commands/cluster/lifecycle_cmd.h"

#include "base/errors.h"
#include "base/format.h"
#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "core/consts.h"
#include "core/i18n.h"
#include "core/timer.h"
#include "ops/manager.h"
#include "ops/role_control.h"
#include "ops/switchover.h"

namespace zuvak::commands {
namespace {

using i18n::T;
using Args = std::vector<std::string>;

// The flags that name one instance; the ID flag is a plain integer on the command line.
struct Target {
  std::string host;
  // 0 means that no ID was given.
  int id = 0;
  // Set by commands that call targetFlags. Switchover and failover bind host and ID themselves, so
  // there it stays false and is not read.
  bool all = false;
};

// The flags keep addresses inside t, so it must outlive this call and the parsing. Callers pass an
// object whose shared pointer the run closure holds.
void targetFlags(vipex::Command& cmd, Target* t, const std::string& all_help) {
  auto& f = cmd.Flags();
  f.StringVarP(&t->host, "host", "H", "", T("IP of db server"));
  f.IntVarP(&t->id, "id", "i", 0, T("ID of db server"));
  f.BoolVarP(&t->all, "all", "a", false, all_help);
}

// Runs `op` on the selected cluster under its lock, or with --all on every stored cluster.
void runLocked(vipex::Command& c, bool all, const AllClustersLoop& loop,
               const std::function<void(cluster::Manager&)>& op) {
  const base::Context ctx = c.Context();
  std::ostream* out = &c.OutOrStdout();
  // Shared by both branches below. It turns the manager into a shared pointer because a
  // std::function must be copyable, and a closure that holds a unique_ptr is not.
  auto manager = [&](config::Config& cfg) {
    auto m = cluster::NewManager(ctx, &cfg);
    m->SetOut(out);
    return std::shared_ptr<cluster::Manager>(std::move(m));
  };
  if (all) {
    forAllClusters(*out, loop, [&](config::Config& cfg) -> std::function<void()> {
      // The manager is built when the callback is called, but op runs only when the returned
      // function is. As op is captured by reference, the returned functions must run before
      // runLocked returns.
      return [m = manager(cfg), &op] { op(*m); };
    });
    return;
  }
  // The lock is held until the function returns, so it covers the whole operation.
  ClusterLock lock(SelectedConfig().Global->ClusterName);
  // Asks for the selected configuration again now that the lock has refreshed it. The manager is a
  // temporary that lives until op returns.
  op(*manager(SelectedConfig()));
}

// Serves start and restart, which differ only in the help text for the role. The timeout falls
// back to the general command limit when --time-out is not given.
void addStartFlags(vipex::Command& cmd, cluster::StartOption* opt, const std::string& role_help) {
  auto& f = cmd.Flags();
  f.StringVarP(&opt->Role, "role", "r", "", role_help);
  f.DurationVar(&opt->Timeout, "time-out", consts::CmdExecuteTimeout,
                T("Maximum waiting time on starting"));
  f.BoolVar(&opt->WithSecurityMode, "security-mode", false,
            T("Whether start database with security mode"));
}

// The one instance named by host or ID (the host's first); `none` when neither names one.
std::shared_ptr<clusterinfo::Instance> oneTarget(const clusterinfo::ClusterInfo& cinfo,
                                                 const std::string& host, int64_t id,
                                                 const char* none) {
  // The lookup takes lists, so a single host or ID becomes a list of one and a value not given
  // leaves its list empty. For example, an empty host with ID 2 looks up hosts {} and IDs {2}.
  std::vector<std::string> hosts;
  std::vector<int64_t> ids;
  if (!host.empty()) hosts.push_back(host);
  if (id != 0) ids.push_back(id);
  const auto insts = cinfo.GetInstanceByIPOrID(hosts, ids);
  // Covers both a missing flag and a value that matches no instance; front() must not be called on
  // an empty list.
  if (insts.empty()) throw base::Error(none);
  return insts.front();
}

// Timed: under the cluster's lock, the role controller of the selected cluster (built from the
// topology as stored once the lock is held), then `op`.
void changeRole(vipex::Command& c, const std::function<void(cluster::RoleControl&)>& op) {
  timer::TimeFunc([&] {
    // A reference, so the role controller built after the lock sees the refreshed topology. A copy
    // taken here would keep the old one.
    config::Config& cfg = SelectedConfig();
    ClusterLock lock(cfg.Global->ClusterName);
    auto rc = cluster::NewRoleControl(c.Context(), &cfg);
    // Runs while the lock is held and inside the timed section. The caller's closures may capture
    // by reference, because op is finished when changeRole returns.
    op(*rc);
  });
}

}  // namespace

std::unique_ptr<vipex::Command> newClusterStartCmd() {
  auto cmd = NewCommand("start", T("Start db instance or cluster"), "", "0.1");
  cmd->Example =
      T("# Start all instances of specified cluster\nzuvak cluster -n <CLUSTER_NAME> start\n\n# "
        "Start fixed db instance of specified cluster\nzuvak cluster -n <CLUSTER_NAME> start -H "
        "<IP>\nzuvak cluster -n <CLUSTER_NAME> start -i <ID>\n\n# [!DANGER] Start all "
        "clusters\nzuvak cluster start --all");
  auto t = std::make_shared<Target>();
  // Separate from the Target above: the flags fill both objects, and the run copies host and ID
  // from one to the other.
  auto opt = std::make_shared<cluster::StartOption>();
  targetFlags(*cmd, t.get(), T("Start all clusters"));
  addStartFlags(*cmd, opt.get(),
                T("Specify db role, only active when host is specified\noptions: [primary, "
                  "standby, cascade_standby]"));
  cmd->RunE = [t, opt](vipex::Command& c, const Args&) {
    opt->Host = t->host;
    opt->ID = t->id;
    // With --all, a host or role given on the same command line is dropped, because it would
    // otherwise be applied to clusters it was not meant for. Validation belongs to the
    // single-cluster case and runs after host and ID have been copied in.
    if (t->all) {
      opt->Host.clear();
      opt->Role.clear();
    } else {
      opt->Validate();
    }
    // The closure keeps its own share of opt and passes the same options to the manager of each
    // cluster it is called for.
    runLocked(c, t->all, kStartAllLoop,
              [&c, opt](cluster::Manager& m) { m.Start(c.Context(), *opt); });
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterStopCmd() {
  auto cmd = NewCommand("stop", T("Stop db instance or cluster"), "", "0.1");
  cmd->Example =
      T("# Stop all instances of specified cluster\nzuvak cluster -n <CLUSTER_NAME> stop\n\n# "
        "Stop fixed db instance of specified cluster\nzuvak cluster -n <CLUSTER_NAME> stop -H "
        "<IP>\nzuvak cluster -n <CLUSTER_NAME> stop -i <ID>\n\n# [!DANGER] Stop all "
        "clusters\nzuvak cluster stop --all");
  auto t = std::make_shared<Target>();
  auto opt = std::make_shared<cluster::StopOption>();
  targetFlags(*cmd, t.get(), T("Stop all clusters"));
  auto& f = cmd->Flags();
  f.DurationVar(&opt->Timeout, "time-out", consts::CmdExecuteTimeout,
                T("Maximum waiting time on stopping"));
  // The mode is passed on as typed; "fast" applies when the flag is not given.
  f.StringVarP(&opt->Mode, "mode", "m", "fast", T("Stop mode, options: [fast, immediate]"));
  cmd->RunE = [t, opt](vipex::Command& c, const Args&) {
    // The host is dropped with --all, as in start, so one address does not narrow the stop in
    // every cluster.
    opt->Host = t->all ? std::string() : t->host;
    opt->ID = t->id;
    runLocked(c, t->all, kStopAllLoop,
              [&c, opt](cluster::Manager& m) { m.Stop(c.Context(), *opt); });
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterRestartCmd() {
  auto cmd = NewCommand("restart", T("Restart db instance or cluster"), "", "0.1");
  cmd->Example =
      T("# Restart all instances of specified cluster\nzuvak cluster -n <CLUSTER_NAME> "
        "restart\n\n# Restart fixed db instance of specified cluster\nzuvak cluster -n "
        "<CLUSTER_NAME> restart -H <IP>\nzuvak cluster -n <CLUSTER_NAME> restart -i <ID>\n\n# "
        "[!DANGER] Restart all clusters\nzuvak cluster restart --all");
  auto t = std::make_shared<Target>();
  auto opt = std::make_shared<cluster::RestartOption>();
  // Must exist before addStartFlags is called, which takes the addresses of its fields. The
  // restart reads the start settings through this same pointer.
  opt->StartOption = std::make_shared<cluster::StartOption>();
  targetFlags(*cmd, t.get(), T("Restart all clusters"));
  addStartFlags(*cmd, opt->StartOption.get(),
                T("Specify db role, affect only when host is specified\nOptions: [primary, "
                  "standby, cascade_standby]"));
  cmd->RunE = [t, opt](vipex::Command& c, const Args&) {
    opt->StartOption->Host = t->all ? std::string() : t->host;
    opt->StartOption->ID = t->id;
    // Comes after host and ID are copied in; any earlier it would look at the defaults instead of
    // the command line.
    if (!t->all) opt->Validate();
    runLocked(c, t->all, kRestartAllLoop,
              [&c, opt](cluster::Manager& m) { m.Restart(c.Context(), *opt); });
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterStatusCmd() {
  auto cmd = NewCommand("status", T("Show status of db instance or cluster"), "", "0.1");
  cmd->Example =
      T("# Print specified cluster's status\nzuvak cluster -n <CLUSTER_NAME> status\n\n# Print "
        "status of fixed db instance of specified cluster\nzuvak cluster -n <CLUSTER_NAME> "
        "status -H <IP>\nzuvak cluster -n <CLUSTER_NAME> status -i <ID>\n\n# Print status of all "
        "clusters\nzuvak cluster status --all");
  auto t = std::make_shared<Target>();
  auto opt = std::make_shared<clusterinfo::StatusOption>();
  targetFlags(*cmd, t.get(), T("Query all clusters status"));
  auto& f = cmd->Flags();
  f.BoolVar(&opt->Detail, "detail", false, T("Show detail status information"));
  f.BoolVarP(&opt->Vertical, "vertical", "G", false,
             T("Show status information with vertical format"));
  cmd->RunE = [t, opt](vipex::Command& c, const Args&) {
    opt->Host = t->all ? std::string() : t->host;
    opt->ID = t->id;
    const base::Context ctx = c.Context();
    std::ostream* out = &c.OutOrStdout();
    // The single-cluster query takes no ClusterLock, unlike start, stop and restart, which go
    // through runLocked.
    if (!t->all) {
      auto m = cluster::NewManager(ctx, &SelectedConfig());
      m->SetOut(out);
      m->Status(ctx, *opt);
      return;
    }
    forAllClusters(*out, kStatusAllLoop, [&](config::Config& cfg) -> std::function<void()> {
      // The type is written out to turn the returned unique pointer into a shared one, which the
      // closure below needs in order to be copyable.
      std::shared_ptr<cluster::Manager> m = cluster::NewManager(ctx, &cfg);
      m->SetOut(out);
      // Captures by value, because m is local to this callback and is gone by the time the
      // returned function runs.
      return [m, ctx, opt] { m->Status(ctx, *opt); };
    });
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterBuildCmd() {
  auto cmd = NewCommand("build", T("Rebuild db data"), "", "0.6");
  cmd->Example =
      T("# Rebuild db with ip\nzuvak cluster -n <CLUSTER_NAME> build -H <IP>\n\n# Rebuild db with "
        "instance id\nzuvak cluster -n <CLUSTER_NAME> build -i <ID>\n\n# Rebuild db from "
        "sepcified upstream instance ip\n# The upstream instance can be any instance in the "
        "cluster\nzuvak cluster -n <CLUSTER_NAME> build -H <IP> --build-from <IP>");
  // The flag fills a vector of int, while the build option holds its own list of IDs, so the
  // values are carried over at run time.
  auto ids = std::make_shared<std::vector<int>>();
  auto opt = std::make_shared<cluster::BuildOption>();
  auto& f = cmd->Flags();
  f.StringArrayVarP(&opt->Hosts, "host", "H", {}, T("IP of db server"));
  f.IntSliceVarP(ids.get(), "id", "i", {}, T("ID of db server"));
  f.StringVar(&opt->BuildFrom, "build-from", "", T("IP of upstream db server for building"));
  cmd->RunE = [ids, opt](vipex::Command& c, const Args&) {
    // Replaces the whole list and keeps the order: -i 1 -i 2 gives {1, 2}, and no -i gives an
    // empty list.
    opt->InstIDs.assign(ids->begin(), ids->end());
    // The time measured includes the wait for the lock, not just the rebuild.
    timer::TimeFunc([&] {
      ClusterLock lock(SelectedConfig().Global->ClusterName);
      // Built after the lock and from a fresh call to SelectedConfig(), so the rebuild uses the
      // topology as stored now.
      auto m = cluster::NewManager(c.Context(), &SelectedConfig());
      m->SetOut(&c.OutOrStdout());
      m->Build(c.Context(), *opt);
    });
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterSwitchoverCmd() {
  auto cmd = NewCommand(
      "switchover", T("Promote a standby server to primary and demote primary server to standby"),
      "", "0.4");
  cmd->Example =
      "zuvak cluster -n <CLUSTER_NAME> switchover -H <IP> [-m fast]\nzuvak cluster -n "
      "<CLUSTER_NAME> switchover -i <ID> [-m fast]";
  auto t = std::make_shared<Target>();
  auto mode = std::make_shared<std::string>();
  auto& f = cmd->Flags();
  f.StringVarP(&t->host, "host", "H", "", T("IP of db server to switchover"));
  f.IntVarP(&t->id, "id", "i", 0, T("ID of db server to switchover"));
  f.StringVarP(mode.get(), "mode", "m", "fast", T("Swithcover mode, options: [fast, f]"));
  cmd->RunE = [t, mode](vipex::Command& c, const Args&) {
    timer::TimeFunc([&] {
      const base::Context ctx = c.Context();
      config::Config& cfg = SelectedConfig();
      // A copy: the lock replaces the configuration with the one stored.
      const std::string name = cfg.Global->ClusterName;
      // Checked before the lock is requested, so a forbidden switchover fails at once instead of
      // waiting behind the running upgrade.
      if (antidep::IsInUpgradeHook(name)) {
        const antidep::UpgradeRecord rec = antidep::UpgradeRecordHook(name);
        const std::string from = rec.OldVerCfg ? rec.OldVerCfg->Number : std::string();
        const std::string to = rec.NewVerCfg ? rec.NewVerCfg->Number : std::string();
        // Only a change of version number blocks the switchover: 5.0.0 to 5.0.1 is refused, while
        // equal numbers pass. A record without one of the two versions gives an empty string for
        // it, so having just one number counts as a change, and having neither does not.
        if (from != to) {
          throw base::Error(
              base::Sprintf("cluster %s is in big upgrading, switchover forbidden", name));
        }
      }
      ClusterLock lock(name);
      // cfg still names the selected configuration, which the lock has refreshed, so the target is
      // looked up in the current topology.
      auto cinfo = clusterinfo::NewClusterInfo(ctx, &cfg);
      const auto target = oneTarget(*cinfo, t->host, t->id, "no db server specified to switchover");
      // The switchover object works through a bare pointer to the cluster info, which therefore
      // has to outlive this statement.
      cluster::Switchover(cinfo.get()).DoSwitch(ctx, target, *mode);
    });
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterFailoverCmd() {
  auto cmd = NewCommand("failover", T("Promote a standby server to primary."), "", "0.4");
  cmd->Example =
      "zuvak cluster -n <CLUSTER_NAME> failover -H <IP>\nzuvak cluster -n <CLUSTER_NAME> "
      "failover -i <ID>";
  auto t = std::make_shared<Target>();
  auto& f = cmd->Flags();
  f.StringVarP(&t->host, "host", "H", "", T("IP of db server to failover"));
  f.IntVarP(&t->id, "id", "i", 0, T("ID of db server to failover"));
  cmd->RunE = [t](vipex::Command& c, const Args&) {
    timer::TimeFunc([&] {
      const base::Context ctx = c.Context();
      config::Config& cfg = SelectedConfig();
      // Taken before the cluster info is built, so the target is searched for in the topology as
      // stored, not in the one loaded at startup.
      ClusterLock lock(cfg.Global->ClusterName);
      auto cinfo = clusterinfo::NewClusterInfo(ctx, &cfg);
      // Resolved before the failover object is made, so a wrong or absent host or ID ends in an
      // error and no promotion begins.
      const auto target = oneTarget(*cinfo, t->host, t->id, "no db server specified to failover");
      cluster::Failover(cinfo.get()).DoFailover(ctx, target);
    });
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterPromoteCmd() {
  auto cmd = NewCommand(
      "promote", T("Promote a datanode from standby to primary or from cascade_standby to standby"),
      "", "0.7");
  cmd->Example =
      "zuvak cluster -n <CLUSTER_NAME> promote -H <IP>\nzuvak cluster -n <CLUSTER_NAME> promote "
      "-i <ID>";
  auto opt = std::make_shared<cluster::PromoteOption>();
  // make_shared<int>() sets the value to 0, the same "not given" value as the flag's default.
  auto id = std::make_shared<int>();
  auto& f = cmd->Flags();
  f.StringVarP(&opt->Host, "host", "H", "", T("Specify IP of the instance to promote"));
  f.IntVarP(id.get(), "id", "i", 0,
            T("Specify ID of the instance to promote\n(prefer to use id if both id and ip given)"));
  cmd->RunE = [opt, id](vipex::Command& c, const Args&) {
    opt->InstID = *id;
    // Fails before changeRole, so a call without a target neither waits for the lock nor is timed.
    // Either value is enough: -i 2 alone passes with an empty host.
    if (opt->Host.empty() && opt->InstID == 0) {
      throw base::Error("one of '--id' and '--host' is required");
    }
    // Capturing by reference works because changeRole calls the closure before it returns. The
    // role controller it receives is valid only during that call.
    changeRole(c, [&](cluster::RoleControl& rc) { rc.Promote(c.Context(), *opt); });
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterDemoteCmd() {
  auto cmd = NewCommand(
      "demote", T("Demote a datanode from primary to standby or from standby to cascade_standby"),
      "", "0.7");
  cmd->Example =
      T("zuvak cluster -n <CLUSTER_NAME> demote -H <IP>\nzuvak cluster -n <CLUSTER_NAME> demote -i "
        "<ID>\n\n# If the specified instance is a standby database,\n# the '--upstream' parameter "
        "must also be used to specify the upstream standby's IP\n# when it is downgraded to "
        "cascade_standby\nzuvak cluster -n <CLUSTER_NAME> demote --upstream "
        "<ANOTHER_STANDBY_IP>");
  auto opt = std::make_shared<cluster::DemoteOption>();
  auto id = std::make_shared<int>();
  auto& f = cmd->Flags();
  f.StringVarP(&opt->Host, "host", "H", "", T("IP of db server to demote"));
  f.IntVarP(id.get(), "id", "i", 0, T("ID of db server to demote"));
  f.StringVar(&opt->Upstream, "upstream", "", T("IP of upstream db server"));
  cmd->RunE = [opt, id](vipex::Command& c, const Args&) {
    // Copied at run time, because the flag has not been parsed while the command is being built. 0
    // here means that -i was not given.
    opt->ID = *id;
    // Host, ID and upstream go to the role controller together, which needs the upstream when a
    // standby becomes a cascade standby.
    changeRole(c, [&](cluster::RoleControl& rc) { rc.Demote(c.Context(), *opt); });
  };
  return cmd;
}

}  // namespace zuvak::commands
