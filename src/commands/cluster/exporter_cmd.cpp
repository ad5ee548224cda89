/*
 * Builds two install commands for metrics exporters that differ in their flag names, default port
 * and exporter kind. Both fill the same option type and leave the run to setRun, which checks the
 * package path, takes the cluster's lock and deploys the given kind. A change to the order of
 * these steps therefore affects both commands.
 */
#include "commands/cluster/exporter_cmd.h"

#include "addons/exporter.h"
#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "commands/root.h"
#include "core/file.h"
#include "core/i18n.h"

namespace zuvak::commands {
namespace {

using i18n::T;

// Kept as the untranslated text; T is applied to it where a flag is registered.
const char* const kHostHelp =
    "Specify host ip to be installed, default will install to all hosts in cluster";

// Takes the shared pointer by value so that the closure owns a share of the options the flags
// write to. The kind is captured as a bare pointer and must outlive the command, which the string
// literals "db" and "node" do.
void setRun(vipex::Command& cmd, std::shared_ptr<exporter::InstallOption> opt, const char* kind) {
  cmd.Hidden = !IsZUVAKExperimental();
  cmd.RunE = [opt, kind](vipex::Command& c, const std::vector<std::string>&) {
    // Checked before the lock is requested, so a refused package costs no waiting.
    file::RefuseIrregularFile(opt->PkgPath);
    config::Config& cfg = SelectedConfig();
    ClusterLock lock(cfg.Global->ClusterName);
    const base::Context ctx = c.Context();
    auto installer = exporter::NewInstaller(ctx, &cfg, opt);
    installer->ExporterDeploy(ctx, kind);
  };
}

}  // namespace

std::unique_ptr<vipex::Command> newClusterInstallDBExporterCmd() {
  auto cmd = NewCommand("install-db-exporter", T("Install db-exporter for VyxDB"), "", "");
  auto opt = std::make_shared<exporter::InstallOption>();
  auto& f = cmd->Flags();
  f.StringVarP(&opt->PkgPath, "db-exporter-pkg", "p", "", T("Specify db-exporter package"));
  f.StringSliceVarP(&opt->Hosts, "host", "H", {}, T(kHostHelp));
  f.StringVarP(&opt->InstallDir, "install-dir", "d", "", T("Specify db-exporter install dir"));
  // The default differs from the node exporter's 9100, so both can listen on one host without a
  // port clash.
  f.IntVarP(&opt->Port, "db-exporter-port", "P", 9090, T("Specify db-exporter listen port"));
  f.BoolVar(&opt->SkipStart, "skip-start", false, T("Skip start db-exporter service"));
  setRun(*cmd, opt, "db");
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterInstallNodeExporterCmd() {
  auto cmd = NewCommand("install-node-exporter", T("Install node-exporter for host"), "", "");
  auto opt = std::make_shared<exporter::InstallOption>();
  auto& f = cmd->Flags();
  f.StringSliceVarP(&opt->Hosts, "host", "H", {}, T(kHostHelp));
  f.StringVarP(&opt->InstallDir, "install-dir", "d", "",
               T("Specify the node-exporter install dir"));
  f.StringVarP(&opt->PkgPath, "node-exporter-pkg", "p", "", T("Specify node-exporter package"));
  f.IntVarP(&opt->Port, "node-exporter-port", "P", 9100, T("Specify node-exporter listen port"));
  f.BoolVar(&opt->SkipStart, "skip-start", false, T("Skip start node-exporter service"));
  setRun(*cmd, opt, "node");
  return cmd;
}

}  // namespace zuvak::commands
