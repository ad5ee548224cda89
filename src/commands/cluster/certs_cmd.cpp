/*
 * Builds two `cluster` subcommands whose handlers act on the topology that the cluster pre-run has
 * loaded, reached through SelectedConfig(), which throws when there is none.
 */
#include "commands/cluster/certs_cmd.h"

#include <ostream>

#include "cluster/clusterinfo.h"
#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "core/i18n.h"
#include "ops/certs.h"
#include "ops/inspect.h"

namespace zuvak::commands {

using i18n::T;
using Args = std::vector<std::string>;

std::unique_ptr<vipex::Command> newClusterInspectCmd() {
  auto cmd = NewCommand("inspect", T("Return low-level information on cluster"), "", "0.8");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> inspect";
  cmd->RunE = [](vipex::Command& c, const Args&) {
    // The whole response is collected before anything is written, so a failed inspection leaves no
    // partial JSON on the output.
    const cluster::InspectResponse r = cluster::Inspect(c.Context(), SelectedConfig());
    c.OutOrStdout() << r.JSON() << "\n" << std::flush;
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterGenCertFileCmd() {
  auto cmd = NewCommand("gen-cert-files", T("Generate ssl certification file"), "", "1.3.0");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> gen-cert-files";
  cmd->RunE = [](vipex::Command& c, const Args&) {
    // The model has to outlive the call below, which works through a reference to it.
    auto model = clusterinfo::NewClusterInfo(c.Context(), &SelectedConfig());
    cluster::GenCertFiles(c.Context(), *model);
  };
  return cmd;
}

}  // namespace zuvak::commands
