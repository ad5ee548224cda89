/*
 * Builds four commands that install or remove the Kerberos server and the database servers'
 * authentication against it. They all end in RunKerberos, which receives an option pair and an
 * operation code. In the pair only the half that fits the operation is set: server options for the
 * two server commands, client options for the other two. The driver works on a configuration read
 * under the lock, not on the one selected at startup.
 */
#include "commands/cluster/kerberos_cmd.h"

#include "addons/kerberos.h"
#include "base/strings.h"
#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "core/file.h"
#include "core/i18n.h"
#include "topology/config.h"
#include "topology/metadata.h"

namespace zuvak::commands {
namespace {

using i18n::T;

// Builds the driver over the selected cluster and runs one operation under the cluster's lock:
// the KDC record is read and saved on what is stored once the lock is held.
void RunKerberos(vipex::Command& c, kerberos::Option opt, kerberos::Operation op) {
  const base::Context ctx = c.Context();
  // A copy, because taking the lock replaces the selected configuration and the name is needed
  // again afterwards to read the stored one.
  const std::string name = SelectedConfig().Global->ClusterName;
  ClusterLock lock(name);
  // Must follow the lock: a topology read earlier could lack a change made while this command
  // waited. The driver gets a pointer to this local, so it is declared before k and outlives it.
  config::Config cfg = metadata::GetClusterConfig(name);
  auto k = kerberos::New(ctx, std::move(opt), &cfg);
  kerberos::Run(ctx, *k, op);
}

// A server operation names one machine, so these are single values; an empty host and ID 0 mean
// not given. The flags keep the addresses of the fields, so opt must live until the run.
void ServerHostFlags(vipex::Command& cmd, kerberos::OptionServer& opt) {
  auto& f = cmd.Flags();
  f.StringVarP(&opt.Host, "host", "H", "", T("IP of db server"));
  f.IntVarP(&opt.NodeID, "id", "i", 0, T("ID of db server"));
}

// The client side takes several machines, so here the same flag names are repeatable and fill
// lists.
void ClientHostFlags(vipex::Command& cmd, kerberos::OptionClient& opt) {
  auto& f = cmd.Flags();
  f.StringArrayVarP(&opt.Hosts, "host", "H", {}, T("IP of db server"));
  f.IntSliceVarP(&opt.NodeIDs, "id", "i", {}, T("ID of db server"));
}

}  // namespace

std::unique_ptr<vipex::Command> newInstallKrb5ServerCmd() {
  auto cmd = NewCommand("install-kerberos-server", T("Install kerberos server"), "", "1.0.0");
  cmd->Example =
      "zuvak cluster -n <CLUSTER_NAME> install-kerberos-server -H <IP> [--kdc-port 8088]\n"
      "zuvak cluster -n <CLUSTER_NAME> install-kerberos-server -i <ID> [--kdc-port 8088]";
  auto opt = std::make_shared<kerberos::OptionServer>();
  // The two install commands have this flag, and the two removing ones do not.
  cmd->Flags().BoolVar(&opt->SkipRollback, "skip-rollback", false,
                       T("Skip rollback when error or process be interrupted"));
  ServerHostFlags(*cmd, *opt);
  cmd->Flags().IntVarP(&opt->KdcPort, "kdc-port", "P", kerberos::kDefaultKdcPort,
                       T("Kerberos server kdc port"));
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    // The first member of the pair is the server half and the second the client half. The half
    // that is set has to match the operation code.
    RunKerberos(c, {opt, nullptr}, kerberos::Operation::kInstallServer);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newUninstallKrb5ServerCmd() {
  auto cmd = NewCommand("uninstall-kerberos-server", T("Uninstall kerberos server"), "", "1.0.0");
  cmd->Example =
      "zuvak cluster -n <CLUSTER_NAME> uninstall-kerberos-server -H <IP>\n"
      "zuvak cluster -n <CLUSTER_NAME> uninstall-kerberos-server -i <ID>";
  auto opt = std::make_shared<kerberos::OptionServer>();
  ServerHostFlags(*cmd, *opt);
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    RunKerberos(c, {opt, nullptr}, kerberos::Operation::kUninstallServer);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newAddKrb5ClientAuthCmd() {
  auto cmd = NewCommand("add-kerberos-auth", T("Add kerberos auth"), "", "1.0.0");
  cmd->Example =
      "zuvak cluster -n <CLUSTER_NAME> add-kerberos-auth --keytab 192.168.1.100:/path/to/keytab "
      "-H <IP1> [-H <IP2>]";
  auto opt = std::make_shared<kerberos::OptionClient>();
  cmd->Flags().BoolVar(&opt->SkipRollback, "skip-rollback", false,
                       T("Skip rollback when error or process be interrupted"));
  ClientHostFlags(*cmd, *opt);
  cmd->Flags().StringVar(
      &opt->Keytab, "keytab", "",
      T("Keytab path, support remote filepath, eg: --keytab 10.0.0.1:/home/omm/keytab"));
  cmd->MarkFlagRequired("keytab");
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    // A local keytab; one named with its host is looked at once the host is known.
    if (!base::Contains(opt->Keytab, ":")) file::RefuseIrregularFile(opt->Keytab);
    RunKerberos(c, {nullptr, opt}, kerberos::Operation::kInstallClient);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newDelKrb5ClientAuthCmd() {
  auto cmd = NewCommand("del-kerberos-auth", T("Delete kerberos auth"), "", "1.0.0");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> del-kerberos-auth -H <IP1> [-H <IP2>]";
  auto opt = std::make_shared<kerberos::OptionClient>();
  ClientHostFlags(*cmd, *opt);
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    RunKerberos(c, {nullptr, opt}, kerberos::Operation::kUninstallClient);
  };
  return cmd;
}

}  // namespace zuvak::commands
