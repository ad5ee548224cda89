#include "commands/distribute.h"

#include "cluster/clusterinfo.h"
#include "commands/commands.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "topology/config.h"

namespace zuvak::commands {

using i18n::T;

std::unique_ptr<vipex::Command> newDistributeCmd(const std::string& group) {
  auto cmd = NewCommand(
      "gen-static-config",
      T("Generate and distribute a new cluster_static_config with specified YAML config"), group,
      "0.2");
  cmd->Aliases = {"distribute"};
  cmd->Example = "zuvak gen-static-config -f <CONFIG.yml>\nzuvak distribute -f <CONFIG.yml>";
  auto args = std::make_shared<distributeArgs>();
  // Defined when the command is used: a run of another command never needs them.
  cmd->DeferFlags([args](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringVarP(&args->ConfigFile, "file", "f", "", T("Specify a configuration file of cluster"));
    f.StringVarP(&args->Host, "host", "H", "", T("Distribute to a fixed datanode"));
  });
  cmd->RunE = [args](vipex::Command& c, const std::vector<std::string>&) {
    if (args->ConfigFile.empty()) throw errx::Errx(errx::ErrConfigRequired);
    config::Config cfg = config::InitFromYaml(args->ConfigFile, true);
    cfg.Validate();
    const auto& ctx = c.Context();
    // The file may name a managed cluster without being its topology: the metadata stays as is.
    auto model = clusterinfo::NewClusterInfo(
        ctx, &cfg, {clusterinfo::WithSkipBuildAuth(true), clusterinfo::WithSaveConfig(false)});
    if (args->Host.empty()) {
      model->DistributeStatic(ctx, model->DBInsts());
      return;
    }
    auto inst = model->GetInstanceByIP(args->Host);
    if (!inst) throw errx::ErrHostNotInCluster.WithArgs(args->Host);
    model->DistributeStatic(ctx, {inst});
  };
  return cmd;
}

}  // namespace zuvak::commands
