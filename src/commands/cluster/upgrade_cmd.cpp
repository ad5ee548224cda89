/*
 * Builds the subcommands that start an upgrade, commit it, roll it back and tell whether one is in
 * progress. The first three resolve the selected configuration, take the cluster lock, log the
 * program version and run a handler from `upgrade::New` inside a timer; commit and rollback share
 * `runUpgradeAction` for this. The handler is chosen by a kind constant, which has to match the
 * method called on it. The progress query goes straight to the upgrade state and takes no lock.
 */
#include "commands/cluster/upgrade_cmd.h"

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/timer.h"
#include "topology/config.h"
#include "upgrade/entry.h"
#include "upgrade/option.h"
#include "upgrade/probes.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newClusterUpgradeCmd() {
  auto cmd = NewCommand("upgrade", T("Upgrade cluster to higher version"), "", "0.7");
  cmd->Example =
      T("# Use the local installation package to upgrade\nzuvak cluster -n <CLUSTER_NAME> upgrade "
        "-p <LOCAL_DB_PACKAGE>\n\n# Specifies the db version to upgrade (require network)\n# "
        "When the zuvak version is 1.2.0 or newer, it supports the direct upgrade of the database "
        "which contains plugins,\n# and zuvak will download the plugin installation package of "
        "the new version from the network\nzuvak cluster -n <CLUSTER_NAME> upgrade -t 5.0.6\n\n# "
        "If current database contains plugins and no network available,\n# you can download "
        "plugin installation packages to a fixed directory,\n# and specified with "
        "'--plugin-dir'\nzuvak cluster -n <CLUSTER_NAME> upgrade -p <LOCAL_DB_PACKAGE> "
        "--plugin-dir <PLUGIN_DIR>");
  auto opt = std::make_shared<upgrade::Option>();
  auto ids = std::make_shared<std::vector<int>>();
  auto& f = cmd->Flags();
  f.BoolVarP(&opt->AssumeYes, "assumeyes", "y", false,
             T("Automatically answer yes for all questions"));
  f.StringVarP(&opt->NewPackagePath, "package", "p", "", T("Target package path"));
  f.StringVarP(&opt->ToVersion, "to-version", "t", "",
               T("Target package version (Require network)"));
  f.StringVar(&opt->PluginDir, "plugin-dir", "", T("Upgrade plugin dir"));
  f.StringVar(&opt->PluginUpgradePatch, "plugin-upgrade-patch", "",
              T("The path of the plugin upgrade patch"));
  f.StringVarP(&opt->Mode, "mode", "m", "replace", T("Upgrade mode, options: [replace, cover]"));
  f.BoolVar(&opt->SkipCheckVersion, "skip-check-version", false,
            "Skip check the old db version or new db version is PREVIEW");
  // The flag is registered in both cases; only the hidden mark depends on experimental mode, so
  // `opt->SkipCheckVersion` has its default either way.
  if (!IsZUVAKExperimental()) f.MarkHidden("skip-check-version");
  f.UintVar(&opt->Parallel, "parallel", 10,
            T("Max number of databases to upgrade same time\nUsually less than the value of "
              "MaxSessions in sshd_config"));
  f.StringArrayVarP(&opt->Hosts, "host", "H", {}, T("IP of db server"));
  f.IntSliceVarP(ids.get(), "id", "i", {}, T("ID of db server"));
  f.BoolVarP(&opt->Remain, "remain", "R", false, T("Upgrade the remain nodes"));
  cmd->RunE = [opt, ids](vipex::Command& c, const std::vector<std::string>&) {
    // Both local paths are screened first, before the cluster is looked up or locked, so a refused
    // path ends the run with nothing begun. Either is empty when its flag was left out.
    file::RefuseIrregularFile(opt->NewPackagePath);
    file::RefuseIrregularFile(opt->PluginUpgradePatch);
    opt->IDs.assign(ids->begin(), ids->end());
    // Five minutes, fixed here and not offered as a flag. Rollback sets the same value, so a
    // change here probably belongs there too.
    opt->WaitXlogSyncTimeout = std::chrono::seconds(300);
    config::Config& cfg = SelectedConfig();
    // Held from before the state file is opened to every way out: two runs would both move it.
    ClusterLock lock(cfg.Global->ClusterName);
    LogVersionLine();
    // The lambda captures by reference, so it must finish before this closure returns. Being
    // inside the scope of `lock`, the whole timed run is covered by it.
    timer::TimeFunc([&] {
      const base::Context ctx = c.Context();
      // The kind and the method form a pair: `kKindUpgrade` goes with `Upgrade`, as the other
      // kinds go with `Commit` and `Rollback` in `runUpgradeAction`.
      auto handler = upgrade::New(ctx, cfg, *opt, upgrade::kKindUpgrade);
      handler->Upgrade(ctx);
    });
  };
  return cmd;
}

namespace {

// Runs the handler of `kind` under the cluster lock, as upgrade does: a rollback or commit beside
// a running upgrade would move the same state file.
void runUpgradeAction(vipex::Command& c, const upgrade::Option& opt, int kind) {
  config::Config& cfg = SelectedConfig();
  ClusterLock lock(cfg.Global->ClusterName);
  LogVersionLine();
  timer::TimeFunc([&] {
    const base::Context ctx = c.Context();
    auto handler = upgrade::New(ctx, cfg, opt, kind);
    // Only commit is tested for; whatever else is passed ends in `Rollback`. A further kind would
    // need its own branch here, or it would undo the upgrade.
    if (kind == upgrade::kKindCommit) {
      handler->Commit(ctx);
    } else {
      handler->Rollback(ctx);
    }
  });
}

}  // namespace

std::unique_ptr<vipex::Command> newClusterUpgradeCommitCmd() {
  auto cmd =
      NewCommand("upgrade-commit",
                 T("Confirm to commit upgrade operation (!can not rollback if done)"), "", "0.7");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> upgrade-commit";
  // There are no flags, so nothing is captured and a fresh option is made for each run.
  cmd->RunE = [](vipex::Command& c, const std::vector<std::string>&) {
    upgrade::Option opt;
    // This command takes no package path or target version, so the option is marked to skip
    // validation.
    opt.SkipValidateOption = true;
    runUpgradeAction(c, opt, upgrade::kKindCommit);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterUpgradeRollbackCmd() {
  auto cmd = NewCommand("upgrade-rollback", T("Rollback upgrade process"), "", "0.7");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> upgrade-rollback [-i ID] [-H IP]";
  auto opt = std::make_shared<upgrade::Option>();
  auto ids = std::make_shared<std::vector<int>>();
  auto& f = cmd->Flags();
  f.StringArrayVarP(&opt->Hosts, "host", "H", {}, T("IP of db server"));
  f.IntSliceVarP(ids.get(), "id", "i", {}, T("ID of db server"));
  f.UintVar(&opt->Parallel, "parallel", 10,
            T("Max number of databases to upgrade same time\nUsually less than the value of "
              "MaxSessions in sshd_config"));
  cmd->RunE = [opt, ids](vipex::Command& c, const std::vector<std::string>&) {
    // Works on a copy, so `*opt` keeps just what the flags put there and the values fixed below do
    // not leak into it.
    upgrade::Option o = *opt;
    o.IDs.assign(ids->begin(), ids->end());
    o.WaitXlogSyncTimeout = std::chrono::seconds(300);
    // As for commit, there is no package or version flag whose value could be validated.
    o.SkipValidateOption = true;
    runUpgradeAction(c, o, upgrade::kKindRollback);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterIsInUpgradeCmd() {
  auto cmd = NewCommand("is-in-upgrade", T("Whether cluster is in the process of upgrade"), "", "");
  // The answer is the printed word, not the exit status: the closure ends normally for both true
  // and false, so a script has to read the output.
  cmd->RunE = [](vipex::Command& c, const std::vector<std::string>&) {
    // A missing or unreadable state file reads as false: the answer, not an error.
    const bool in_upgrade = upgrade::IsInUpgrade(SelectedConfig().Global->ClusterName);
    c.OutOrStdout() << (in_upgrade ? "true" : "false") << "\n" << std::flush;
  };
  return cmd;
}

}  // namespace zuvak::commands
