/*
 * Builds the `cluster` command and holds what its subcommands share. The pre-run loads the
 * topology named by --name into selectedConfig, and handlers read it through SelectedConfig().
 * Work that must exclude other processes takes a ClusterLock, which reads the topology again once
 * the lock is held, so the order is pre-run, lock, then work. The --all forms skip the selection
 * and go through forAllClusters, which locks and reloads each cluster by itself.
 */
#include "commands/cluster/cluster_cmd.h"

#include <mutex>
#include <ostream>
#include <set>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "commands/cluster/certs_cmd.h"
#include "commands/cluster/cm_cmd.h"
#include "commands/cluster/config_cmd.h"
#include "commands/cluster/exporter_cmd.h"
#include "commands/cluster/install_plugin_cmd.h"
#include "commands/cluster/kerberos_cmd.h"
#include "commands/cluster/lifecycle_cmd.h"
#include "commands/cluster/list_plugins_cmd.h"
#include "commands/cluster/scale_cmd.h"
#include "commands/cluster/shell_cmd.h"
#include "commands/cluster/upgrade_cmd.h"
#include "commands/cluster/vyxha_cmd.h"
#include "commands/commands.h"
#include "commands/root.h"
#include "core/cleaner.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/signals.h"
#include "topology/metadata.h"

namespace zuvak::commands {

// Empty means that no cluster is selected, which SelectedConfig() turns into an error.
std::optional<config::Config> selectedConfig;

namespace {

using i18n::N_;
using i18n::T;
using Args = std::vector<std::string>;

// Bound to the --name flag, so parsing fills it before the pre-run reads it.
std::string g_cluster_name;

constexpr char kBorder[] = "====================";

// Refused while the cluster is being upgraded.
const std::set<std::string>& GuardedDuringUpgrade() {
  // The names are compared with a command's Use string and must be spelled exactly like it. The
  // three upgrade commands are absent, so an upgrade under way can still be committed or rolled
  // back.
  static const std::set<std::string> names = {"build",
                                              "failover",
                                              "install-vyxha",
                                              "uninstall-vyxha",
                                              "install-plugin",
                                              "list-plugins",
                                              "modify-comment",
                                              "shell",
                                              "refresh",
                                              "scale-in",
                                              "scale-out",
                                              "promote",
                                              "demote",
                                              "install-kerberos-server",
                                              "uninstall-kerberos-server",
                                              "add-kerberos-auth",
                                              "del-kerberos-auth",
                                              "load-cm-vip",
                                              "install-cm"};
  return names;
}

void clusterPreRun(vipex::Command& cmd, const Args& args) {
  // Cleared before any early return, so that an --all form, or a failure below, cannot leave the
  // topology of an earlier run selected.
  selectedConfig.reset();
  // Only the nearest persistent pre-run runs: the root's comes first by hand.
  vipex::Command& root = cmd.Root();
  if (root.PersistentPreRunE) {
    root.PersistentPreRunE(cmd, args);
  } else if (root.PersistentPreRun) {
    root.PersistentPreRun(cmd, args);
  }
  static const std::set<std::string> all_forms = {"start", "stop", "status", "restart"};
  // With --all these commands need no name, and both the selection and the upgrade guard are
  // skipped. The flag is looked up by name and may be absent, hence the null test.
  if (all_forms.contains(cmd.Use)) {
    const vipex::Flag* all = cmd.Flags().Lookup("all");
    if (all != nullptr && all->Value->String() == "true") return;
  }
  if (g_cluster_name.empty()) {
    cmd.OutOrStdout() << "Please specify cluster name with '-n'\n" << std::flush;
    throw errx::Errx(errx::ErrEmptyClusterName);
  }
  // Loaded before the guard, so a topology that cannot be read is reported as such and not as an
  // upgrade in progress.
  selectedConfig = metadata::GetClusterConfig(g_cluster_name);
  // A refusal is no success: a script must not read it as done.
  if (GuardedDuringUpgrade().contains(cmd.Use) && antidep::IsInUpgradeHook(g_cluster_name)) {
    throw base::Error(base::Sprintf(T("the cluster %q is in upgrade process"), g_cluster_name));
  }
}

// One row of the subcommand table. `short_text` is a message id, translated only when a command is
// made from it; `hidden` is consulted only for rows without a builder.
struct Subcommand {
  const char* use;
  const char* short_text;
  const char* since;
  bool hidden;
  std::unique_ptr<vipex::Command> (*build)() = nullptr;  // none: not in this build
};

// A subcommand whose operation comes with later work.
std::unique_ptr<vipex::Command> unavailableSubcommand(const Subcommand& s) {
  auto cmd = NewCommand(s.use, T(s.short_text), "", s.since);
  // A hidden command becomes visible in experimental mode; the others are always listed.
  if (s.hidden) cmd->Hidden = !IsZUVAKExperimental();
  MarkNotAvailable(*cmd);
  return cmd;
}

// The order of the rows is the order in which the subcommands are registered. A row with a builder
// takes its name, text and version from that builder, so a change to them belongs there too. The
// texts are only marked with N_ because the list is built once, while T translates at the time of
// use.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> list = {
      {"start", N_("Start db instance or cluster"), "0.1", false, newClusterStartCmd},
      {"stop", N_("Stop db instance or cluster"), "0.1", false, newClusterStopCmd},
      {"restart", N_("Restart db instance or cluster"), "0.1", false, newClusterRestartCmd},
      {"status", N_("Show status of db instance or cluster"), "0.1", false, newClusterStatusCmd},
      {"build", N_("Rebuild db data"), "0.6", false, newClusterBuildCmd},
      {"switchover", N_("Promote a standby server to primary and demote primary server to standby"),
       "0.4", false, newClusterSwitchoverCmd},
      {"failover", N_("Promote a standby server to primary."), "0.4", false, newClusterFailoverCmd},
      {"inspect", N_("Return low-level information on cluster"), "0.8", false,
       newClusterInspectCmd},
      {"install-plugin", N_("Install plugins for VyxDB"), "0.3", false, newClusterInstallPluginCmd},
      {"list-plugins", N_("List plugins in cluster"), "1.0.1", false, newClusterPluginListCmd},
      {"install-vyxha", N_("Install VyxHA for VyxDB"), "0.4", false, newClusterInstallVyxHACmd},
      {"uninstall-vyxha", N_("Uninstall VyxHA for VyxDB"), "0.4", false,
       newClusterUnInstallVyxHACmd},
      {"enable-autostart", N_("Add systemd unit of db and enable it"), "", true,
       newClusterEnableAutoStartCmd},
      {"disable-autostart", N_("Disable systemd unit of db and remove it"), "", true,
       newClusterDisableAutoStartCmd},
      {"scale-in", N_("Scale in a VyxDB cluster"), "0.3", false, newClusterScaleInCmd},
      {"scale-out", N_("Scale out a VyxDB cluster"), "0.3", false, newClusterScaleOutCmd},
      {"show-hba", N_("Print pg_hba.conf content of database"), "0.4", false, newClusterShowHBACmd},
      {"set-hba", N_("Set and reload pg_hba.conf content of database"), "1.2.0", false,
       newClusterSetHBACmd},
      {"show-guc", N_("Print database parameters"), "0.4", false, newClusterShowGUCCmd},
      {"set-guc", N_("Set and reload database parameters"), "1.2.0", false, newClusterSetGUCCmd},
      {"show-config", N_("Print cluster config yaml"), "0.4", false, newClusterShowConfigCmd},
      {"modify-comment", N_("Modify comment of specified cluster"), "0.4", false,
       newClusterModifyCommentCmd},
      {"shell", N_("Execute shell command or script"), "0.4", false, newClusterShellCmd},
      {"refresh", N_("Refresh cluster configs"), "0.4", false, newClusterRefreshCmd},
      {"install-db-exporter", N_("Install db-exporter for VyxDB"), "", true,
       newClusterInstallDBExporterCmd},
      {"install-node-exporter", N_("Install node-exporter for host"), "", true,
       newClusterInstallNodeExporterCmd},
      {"promote",
       N_("Promote a datanode from standby to primary or from cascade_standby to standby"), "0.7",
       false, newClusterPromoteCmd},
      {"demote", N_("Demote a datanode from primary to standby or from standby to cascade_standby"),
       "0.7", false, newClusterDemoteCmd},
      {"upgrade", N_("Upgrade cluster to higher version"), "0.7", false, newClusterUpgradeCmd},
      {"upgrade-commit", N_("Confirm to commit upgrade operation (!can not rollback if done)"),
       "0.7", false, newClusterUpgradeCommitCmd},
      {"upgrade-rollback", N_("Rollback upgrade process"), "0.7", false,
       newClusterUpgradeRollbackCmd},
      {"is-in-upgrade", N_("Whether cluster is in the process of upgrade"), "", false,
       newClusterIsInUpgradeCmd},
      {"install-kerberos-server", N_("Install kerberos server"), "1.0.0", false,
       newInstallKrb5ServerCmd},
      {"uninstall-kerberos-server", N_("Uninstall kerberos server"), "1.0.0", false,
       newUninstallKrb5ServerCmd},
      {"add-kerberos-auth", N_("Add kerberos auth"), "1.0.0", false, newAddKrb5ClientAuthCmd},
      {"del-kerberos-auth", N_("Delete kerberos auth"), "1.0.0", false, newDelKrb5ClientAuthCmd},
      {"load-cm-vip", N_("Manage cm vip (only support VyxDB v5.0.4+)"), "1.2.1", false,
       newLoadCMVIP},
      {"gen-cert-files", N_("Generate ssl certification file"), "1.3.0", false,
       newClusterGenCertFileCmd},
      {"install-cm", N_("Install CM component"), "1.4.0", false, newClusterInstallCMCmd},
      {"uninstall-cm", N_("Uninstall CM component"), "1.4.0", false, newClusterUninstallCMCmd},
  };
  return list;
}

}  // namespace

// The reference points into the global, so it lasts until the next pre-run or NewClusterCmd clears
// the selection.
config::Config& SelectedConfig() {
  if (!selectedConfig) throw base::Error("no cluster selected");
  return *selectedConfig;
}

// Only the busy case gets a message of its own; other locking errors pass through as they are.
flock::Flock lockCluster(const std::string& name) {
  flock::Flock lock = flock::New(metadata::LockPath(name));
  try {
    lock.Lock();
  } catch (const flock::ErrLockBusy&) {
    throw base::Error("cluster locked by other process");
  }
  // The pre-run read the topology before the lock: a run that held it since may have saved a
  // newer one, which this run must work on and not overwrite.
  if (selectedConfig && selectedConfig->Global && selectedConfig->Global->ClusterName == name) {
    try {
      *selectedConfig = metadata::GetClusterConfig(name);
    } catch (...) {
      // The caller has not received the lock yet and could not release it, so it is released here
      // before the error goes on.
      unlockCluster(&lock);
      throw;
    }
  }
  return lock;
}

// Null is accepted and does nothing. Failures are logged and not thrown because this also runs
// from the ClusterLock destructor, where an escaping exception would end the process.
void unlockCluster(flock::Flock* lock) {
  if (lock == nullptr) return;
  try {
    lock->Unlock();
  } catch (const std::exception& e) {
    logger::Warnf(T("unlock cluster: %s"), e.what());
  }
}

// The lock's state, reachable both from the ClusterLock and from the clean-up list. The mutex
// makes the test, the unlock and the reset one step, so two releases at the same time cannot both
// unlock; the later one finds the optional empty.
struct ClusterLock::Held {
  std::mutex mu;
  std::optional<flock::Flock> lock;
  // Once: by the scope's end or by the clean-up list, whichever comes first.
  void Release() {
    std::lock_guard guard(mu);
    if (lock) unlockCluster(&*lock);
    lock.reset();
  }
};

ClusterLock::ClusterLock(const std::string& name) : held_(std::make_shared<Held>()) {
  // If this throws, construction fails before anything is added to the clean-up list, and the
  // destructor does not run.
  held_->lock.emplace(lockCluster(name));
  // The list gets only a weak reference. Once the ClusterLock is gone the entry finds nothing and
  // does nothing, so the entries that a loop over many clusters leaves behind are harmless.
  cleaner::Append([weak = std::weak_ptr<Held>(held_)] {
    if (const auto held = weak.lock()) held->Release();
  });
}

// Released explicitly, not by dropping the pointer: Held has no destructor that unlocks, and the
// clean-up list may hold a temporary share at that moment.
ClusterLock::~ClusterLock() { held_->Release(); }

// The texts are message ids that forAllClusters translates when it prints them. They are
// positional: banner, build failure, run failure, summary, then whether to lock.
const AllClustersLoop kStartAllLoop = {
    N_("%s start cluster: %q %s"), N_("initial cluster %q failed: %v\n"),
    N_("start cluster %q failed: %v\n"), N_("Failed to start these clusters: %v"), true};
const AllClustersLoop kStopAllLoop = {
    N_("%s stop cluster: %q %s"), N_("initial cluster %q failed: %v\n"),
    N_("stop cluster %q failed: %v\n"), N_("Failed to stop these clusters: %v"), true};
const AllClustersLoop kRestartAllLoop = {
    N_("%s restart cluster: %q %s"), N_("initial cluster %q failed: %v\n"),
    N_("restart cluster %q failed: %v\n"), N_("Failed to restart these clusters: %v"), true};
// Status takes no lock, so it can report on a cluster that another process is working on; it
// therefore also uses the topology from the listing without a second read.
const AllClustersLoop kStatusAllLoop = {
    N_("%s cluster: %q status %s"), N_("cluster %q status error: %v\n"),
    N_("cluster %q status error: %v\n"), N_("Failed to query status of these clusters: %v"), false};

// Every way to fail adds the name to one list and moves on, and the error is thrown only after the
// last cluster. Clusters skipped after a signal are kept in a separate list, so that they are not
// reported as failed.
void forAllClusters(std::ostream& out, const AllClustersLoop& loop, const ClusterOperation& op) {
  std::vector<config::Config> configs;
  // A cluster whose topology cannot be read is one that failed; the others are still handled.
  metadata::ReadFailures unreadable;
  try {
    configs = metadata::GetAllClusterList(&unreadable);
  } catch (...) {
    base::Wrap("get metadata configs");
  }
  // After an exit signal a cluster's error says which signal ended it, not "context canceled".
  const auto said = [] { return base::ErrorText(signal::RunOutcome(std::current_exception())); };
  std::vector<std::string> failed;
  for (const auto& [name, err] : unreadable) {
    // These clusters have no topology to work on, so they count as failed before the loop starts
    // and get no banner.
    logger::Errorf(T(loop.build_failed), name, base::ErrorText(err));
    failed.push_back(name);
  }
  std::vector<std::string> untried;
  for (config::Config& cfg : configs) {
    // Copied because `cfg` is overwritten after locking. A topology without a global section gets
    // an empty name.
    const std::string name = cfg.Global ? cfg.Global->ClusterName : std::string();
    // The signal ends the loop: a cluster after it is not tried, so it neither fails at once
    // nor has its topology saved again.
    if (signal::HandledSignal() != 0) {
      untried.push_back(name);
      continue;
    }
    // Declared outside the block so that the lock covers both building and running the operation.
    // It ends with each pass, also through `continue`, so at most one cluster is locked at a time.
    std::optional<ClusterLock> lock;
    if (loop.lock) {
      try {
        lock.emplace(name);
      } catch (const std::exception& e) {
        logger::Errorf(T("lock cluster %q: %s"), name, e.what());
        failed.push_back(name);
        continue;
      }
      // Another run may have saved it between the listing and the lock.
      try {
        // The reload in lockCluster covers only the selected cluster, and the --all forms select
        // none, so it has to be done here.
        cfg = metadata::GetClusterConfig(name);
      } catch (const std::exception& e) {
        logger::Errorf(T(loop.build_failed), name, e.what());
        failed.push_back(name);
        continue;
      }
    }
    out << base::Sprintf(T(loop.banner), kBorder, name, kBorder) << "\n" << std::flush;
    // Stays empty when building fails, which skips the run below; a cluster is thus listed as
    // failed only once.
    std::function<void()> run;
    try {
      // Building and running are caught separately so that each failure is logged with its own
      // text.
      run = op(cfg);
    } catch (const std::exception&) {
      logger::Errorf(T(loop.build_failed), name, said());
      failed.push_back(name);
    }
    if (run) {
      try {
        run();
      } catch (const std::exception&) {
        logger::Errorf(T(loop.run_failed), name, said());
        failed.push_back(name);
      }
    }
    out << "\n" << std::flush;
  }
  std::vector<std::string> lines;
  // The signal is named only if it cost something: one that arrives during the last cluster, which
  // still succeeds, adds no line and the loop ends normally. If it makes the second of three
  // clusters fail, the error has three lines: the signal, the second cluster as failed, the third
  // as not tried.
  if (const int sig = signal::HandledSignal(); sig != 0 && !(failed.empty() && untried.empty())) {
    lines.push_back(errx::Interrupted(sig).what());
  }
  // A cluster that failed still fails the run.
  if (!failed.empty()) lines.push_back(base::Sprintf(T(loop.some_failed), failed));
  if (!untried.empty()) {
    lines.push_back(base::Sprintf(T("These clusters were not tried: %v"), untried));
  }
  if (!lines.empty()) throw base::Error(base::Join(lines, "\n"));
}

std::unique_ptr<vipex::Command> NewClusterCmd(const std::string& group) {
  // Both globals outlive a command tree, so building a new one starts without a name or selection
  // from the previous one.
  g_cluster_name.clear();
  selectedConfig.reset();
  auto cmd = NewCommand("cluster", T("Manage clusters"), group, "0.1");
  cmd->PersistentFlags().StringVarP(&g_cluster_name, "name", "n", "", T("Cluster name"));
  // Persistent, so it runs ahead of the subcommands as well and they find their topology loaded.
  cmd->PersistentPreRunE = clusterPreRun;
  cmd->RunE = [](vipex::Command& c, const Args&) { c.Help(); };
  // Built when first needed: most runs are of another command.
  cmd->DeferCommands([](vipex::Command& c) {
    for (const Subcommand& s : Subcommands()) {
      // A row without a builder still gets a command, so its name stays known and is marked as not
      // available.
      c.AddCommand(s.build != nullptr ? s.build() : unavailableSubcommand(s));
    }
  });
  return cmd;
}

}  // namespace zuvak::commands
