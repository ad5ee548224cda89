/*
 * Builds the commands that prune, dump and merge cluster metadata, each a thin layer that turns
 * flags into arguments for the meta functions. Prune and dump keep their options in a shared
 * object captured by both the flag definitions and RunE, so the run sees what the parser stored.
 * Merge defines its single flag at once and keeps the pointer it gets back.
 */
#include "commands/meta_cmd.h"

#include "commands/commands.h"
#include "core/i18n.h"
#include "ops/meta.h"

namespace zuvak::commands {

using i18n::T;
using Args = std::vector<std::string>;

std::unique_ptr<vipex::Command> newMetaPruneCmd() {
  auto cmd = NewCommand("prune", T("Remove outdated cluster metadata"), "", "0.6");
  cmd->Example = "zuvak meta prune -n <CLUSTER_NAME> [--force]";
  auto opt = std::make_shared<meta::PruneOption>();
  // Defined when the command is used: a run of another command never needs them.
  cmd->DeferFlags([opt](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringVarP(&opt->ClusterName, "name", "n", "", T("Cluster name"));
    f.BoolVar(&opt->Force, "force", false,
              T("Prune matadata without check redundant cluster data"));
    f.BoolVar(&opt->AssumeYes, "assumeyes", false, T("Automatically answer yes for all questions"));
    // Refers to the flag by name, so it has to follow the definition of "name" above.
    c.MarkFlagRequired("name");
  });
  cmd->RunE = [opt](vipex::Command& c, const Args&) {
    meta::Prune(c.Context(), *opt, c.OutOrStdout());
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newMetaDumpCmd() {
  auto cmd = NewCommand("dump", T("Dump cluster metadata"), "", "0.8");
  cmd->Example =
      T("# Dump one cluster metadata\nzuvak meta dump -n <CLUSTER_NAME> [-o OUTPUT_DIR]\n\n# Dump "
        "all cluster metadata\nzuvak meta dump --all [-o OUTPUT_DIR]");
  auto opt = std::make_shared<meta::DumpOption>();
  // Defined when the command is used: a run of another command never needs them.
  cmd->DeferFlags([opt](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringArrayVarP(&opt->ClusterNames, "name", "n", {}, T("Cluster name"));
    f.StringVarP(&opt->OutputDirectory, "output", "o", "", T("Specify an output directory"));
    f.BoolVar(&opt->IsAll, "all", false, T("Dump metadata for all clusters"));
  });
  cmd->RunE = [opt](vipex::Command& c, const Args&) {
    // Neither --name nor --all is marked as required, so the options are checked here, before the
    // dump starts.
    opt->Validate();
    meta::DumpMeta(c.Context(), *opt);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newMetaMergeCmd() {
  auto cmd = NewCommand("merge", T("Merge cluster metadata"), "", "0.8");
  cmd->Example = "zuvak meta merge -p <METADATA_PACKAGE>";
  // RunE captures this plain pointer and reads it only when the command runs, after parsing. It is
  // valid only as long as the flag's value lives.
  auto* package =
      cmd->Flags().StringP("package", "p", "", T("Specify a metadata package which dump by zuvak"));
  cmd->RunE = [package](vipex::Command& c, const Args&) {
    meta::MergeMeta(c.Context(), *package, c.OutOrStdout(), c.ErrOrStderr());
  };
  return cmd;
}

}  // namespace zuvak::commands
