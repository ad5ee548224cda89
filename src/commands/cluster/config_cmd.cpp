/*
 * Builds the subcommands that print or change database parameters, pg_hba.conf rules, the stored
 * topology and the autostart unit. The builders bind flags to heap objects shared with the run
 * closure, and the closure creates the worker for the selected cluster and passes it the parsed
 * values. Printing commands write to the command's own output stream, which the GUC and HBA
 * workers must be given before Show is called. Changing the comment rewrites the stored topology,
 * so that command takes the cluster's lock and fetches the configuration again afterwards.
 */
#include "commands/cluster/config_cmd.h"

#include <ostream>

#include "base/errors.h"
#include "commands/cluster/cluster_cmd.h"
#include "commands/commands.h"
#include "commands/root.h"
#include "core/i18n.h"
#include "ops/autostart.h"
#include "ops/guc.h"
#include "topology/codec.h"
#include "topology/metadata.h"

namespace zuvak::commands {
namespace {

using i18n::T;
using Args = std::vector<std::string>;

// The -H and -i flags of the set subcommands: repeatable, never all instances by default.
struct Targets {
  std::vector<std::string> hosts;
  // Plain int because the flag binds to a vector of int; IDs() converts to the wider type that the
  // set options take.
  std::vector<int> ids;

  // Registers the addresses of the two vectors, so the object must not move or die before the
  // command has run. The callers keep it behind a shared pointer that the run closure holds.
  void AddFlags(vipex::Command& cmd) {
    cmd.Flags().StringArrayVarP(&hosts, "host", "H", {}, T("IP of db server"));
    cmd.Flags().IntSliceVarP(&ids, "id", "i", {}, T("ID of db server"));
  }
  // The braces select the range constructor, since iterators do not convert to int64_t. With -i 1
  // -i 2 the result is {1, 2}, and without -i it is empty.
  std::vector<int64_t> IDs() const { return {ids.begin(), ids.end()}; }
};

// The first database instance of the autostart service's model.
clusterinfo::Instance& firstDBInstance(autostart::Service& svc) {
  // The vector is local, but the returned reference names the instance its first element points
  // to. Callers keep svc alive for as long as they use that instance.
  const auto insts = svc.Cinfo->DBInsts();
  // Calling front() on an empty vector is undefined, so a cluster without database servers has to
  // end here with an error.
  if (insts.empty()) throw base::Error("no db server found in cluster");
  return *insts.front();
}

}  // namespace

std::unique_ptr<vipex::Command> newClusterShowGUCCmd() {
  auto cmd = NewCommand("show-guc", T("Print database parameters"), "", "0.4");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> show-guc -k password_encryption_type";
  auto keys = std::make_shared<std::vector<std::string>>();
  cmd->Flags().StringSliceVarP(keys.get(), "key", "k", {}, T("Database parameters name"));
  cmd->MarkFlagRequired("key");
  cmd->RunE = [keys](vipex::Command& c, const Args&) {
    auto guc = cluster::NewGUC(c.Context(), &SelectedConfig());
    // Has to come before Show, so that the parameters go to the stream of this command.
    guc->SetOut(&c.OutOrStdout());
    guc->Show(c.Context(), *keys);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterSetGUCCmd() {
  auto cmd = NewCommand("set-guc", T("Set and reload database parameters"), "", "1.2.0");
  cmd->Example =
      "zuvak cluster -n <CLUSTER_NAME> set-guc -H <IP> -c \"password_encryption_type=1\"\nzuvak "
      "cluster -n <CLUSTER_NAME> set-guc -i <ID> -c \"password_encryption_type=1\"";
  auto t = std::make_shared<Targets>();
  auto kvs = std::make_shared<std::vector<std::string>>();
  t->AddFlags(*cmd);
  cmd->Flags().StringArrayVarP(kvs.get(), "kv", "c", {},
                               T("The key value pairs to reload for guc"));
  cmd->RunE = [t, kvs](vipex::Command& c, const Args&) {
    auto guc = cluster::NewGUC(c.Context(), &SelectedConfig());
    // Filled by position: the key-value pairs, then the hosts, then the IDs. Pairs and hosts have
    // the same type, so swapping them would still compile. SetHbaOption has another order and
    // starts with the hosts.
    guc->Set(c.Context(), cluster::GucSetOption{*kvs, t->hosts, t->IDs()});
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterShowHBACmd() {
  auto cmd = NewCommand("show-hba", T("Print pg_hba.conf content of database"), "", "0.4");
  cmd->Example =
      "# If not specified any instance, it will print hba content of primary database\nzuvak "
      "cluster -n <CLUSTER_NAME> show-hba\n\n# You can also specify a fixed instance\nzuvak "
      "cluster "
      "-n <CLUSTER_NAME> show-hba -H <IP>\nzuvak cluster -n <CLUSTER_NAME> show-hba -i <ID>";
  auto host = std::make_shared<std::string>();
  // 0 means that no ID was given, as an empty string does for the host. With both left so, the
  // help text promises the file of the primary.
  auto id = std::make_shared<int>(0);
  cmd->Flags().IntVarP(id.get(), "id", "i", 0, T("ID of db server"));
  cmd->Flags().StringVarP(host.get(), "host", "H", "",
                          T("IP of db server\n(Read pg_hba.conf of primary by default)"));
  cmd->RunE = [host, id](vipex::Command& c, const Args&) {
    auto cinfo = clusterinfo::NewClusterInfo(c.Context(), &SelectedConfig());
    // HBA works through a bare pointer to the cluster info, so cinfo must be declared before it
    // and outlive it.
    cluster::HBA hba(cinfo.get());
    hba.SetOut(&c.OutOrStdout());
    hba.Show(c.Context(), *host, *id);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterSetHBACmd() {
  auto cmd =
      NewCommand("set-hba", T("Set and reload pg_hba.conf content of database"), "", "1.2.0");
  cmd->Example =
      "zuvak cluster -n <CLUSTER_NAME> set-hba -H <IP> -v \"host all all 192.168.1.100/32 "
      "sha256\"\nzuvak cluster -n <CLUSTER_NAME> set-hba -i <ID> -v \"host all all "
      "192.168.1.100/32 sha256\"";
  auto t = std::make_shared<Targets>();
  auto value = std::make_shared<std::string>();
  t->AddFlags(*cmd);
  cmd->Flags().StringVarP(value.get(), "value", "v", "", T("Value to set in pg_hba.conf"));
  cmd->MarkFlagRequired("value");
  cmd->RunE = [t, value](vipex::Command& c, const Args&) {
    auto cinfo = clusterinfo::NewClusterInfo(c.Context(), &SelectedConfig());
    // The HBA object is a temporary that lasts until Set returns, and cinfo outlives it. The
    // option is filled by position: hosts, IDs, then the rule text.
    cluster::HBA(cinfo.get()).Set(c.Context(), cluster::SetHbaOption{t->hosts, t->IDs(), *value});
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterShowConfigCmd() {
  auto cmd = NewCommand("show-config", T("Print cluster config yaml"), "", "0.4");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> show-config";
  cmd->RunE = [](vipex::Command& c, const Args&) {
    // Prints the selected configuration as it was loaded. Nothing is changed, so no lock is taken.
    c.OutOrStdout() << config::ToYaml(SelectedConfig()) << "\n" << std::flush;
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterModifyCommentCmd() {
  auto cmd = NewCommand("modify-comment", T("Modify comment of specified cluster"), "", "0.4");
  cmd->Example = "zuvak cluster -n <CLUSTER_NAME> modify-comment --comment \"some comment\"";
  auto comment = std::make_shared<std::string>();
  cmd->Flags().StringVar(comment.get(), "comment", "", T("New comment text"));
  cmd->MarkFlagRequired("comment");
  cmd->RunE = [comment](vipex::Command&, const Args&) {
    // A change of the stored topology: under the lock, which reads it again once held.
    ClusterLock lock(SelectedConfig().Global->ClusterName);
    // Fetched after the lock is held. A reference to older contents could make the save below
    // write back a topology that another command had changed while this one waited.
    config::Config& cfg = SelectedConfig();
    cfg.Comment = *comment;
    // Saves the whole configuration, not just the comment, and does so before the lock is released
    // at the end of the closure.
    metadata::SaveConfig(&cfg);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterEnableAutoStartCmd() {
  auto cmd = NewCommand("enable-autostart", T("Add systemd unit of db and enable it"), "", "");
  // Decided once, when the command is built, not when it runs.
  cmd->Hidden = !IsZUVAKExperimental();
  cmd->RunE = [](vipex::Command& c, const Args&) {
    config::Config& cfg = SelectedConfig();
    // Refuses zero servers as well as two or more. The explanation goes to the output stream, and
    // the error thrown with it has empty text and only marks the run as failed.
    if (cfg.DBServers.size() != 1) {
      c.OutOrStdout() << "enable autostart only support single instance\n" << std::flush;
      // Nothing was done: no success for a script to read.
      throw base::Error("");
    }
    auto svc = autostart::NewService(c.Context(), &cfg);
    // The instance belongs to the service's own model, so svc has to stay alive until Enable
    // returns.
    svc->Enable(c.Context(), firstDBInstance(*svc));
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newClusterDisableAutoStartCmd() {
  auto cmd = NewCommand("disable-autostart", T("Disable systemd unit of db and remove it"), "", "");
  cmd->Hidden = !IsZUVAKExperimental();
  cmd->RunE = [](vipex::Command& c, const Args&) {
    auto svc = autostart::NewService(c.Context(), &SelectedConfig());
    // Acts on the first instance of the model; a model without database instances ends in the
    // error thrown by firstDBInstance.
    svc->ServiceTmpl.Disable(c.Context(), firstDBInstance(*svc));
  };
  return cmd;
}

}  // namespace zuvak::commands
