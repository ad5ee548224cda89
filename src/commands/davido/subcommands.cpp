/*
 * Builds the davido subcommands, binding their flags to option objects that the run callbacks
 * share. The callbacks hold a reference to the cluster configuration, which is still empty while
 * the tree is built and is filled by the root's pre-run; only code inside a callback may read it.
 * A run settles its target where it has one, builds a manager, parameter or cluster model object
 * over that configuration, and lets it do the work. Failures leave the callbacks as exceptions.
 */
#include "commands/davido/subcommands.h"

#include "base/errors.h"
#include "base/format.h"
#include "cluster/clusterinfo.h"
#include "commands/davido/cluster_config.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/logger.h"
#include "ops/guc.h"
#include "ops/manager.h"
#include "ops/switchover.h"

namespace zuvak::davido {
namespace {

using Args = std::vector<std::string>;

// No database-user keys and no credential store: davido logs in with the user's own key.
std::vector<clusterinfo::ClusterOption> ModelOptions() {
  return {clusterinfo::WithSkipBuildAuth(true)};
}

// Made anew for each run, because the context and the topology are ready only then. The manager is
// given a pointer to cc.Config, so cc has to stay alive while it works.
std::unique_ptr<cluster::Manager> Manager(vipex::Command& c, ClusterConfig& cc) {
  auto m = cluster::NewManager(c.Context(), &cc.Config, ModelOptions());
  m->SetOut(&c.OutOrStdout());
  return m;
}

// For the subcommands that use the cluster model directly instead of a manager. The caller owns
// the result and must keep it until the helpers built on its raw pointer are done.
std::unique_ptr<clusterinfo::ClusterInfo> Model(vipex::Command& c, ClusterConfig& cc) {
  return clusterinfo::NewClusterInfo(c.Context(), &cc.Config, ModelOptions());
}

// Turns a missing instance into an error that names the host, so callers do not pass a null
// instance on to a role change.
std::shared_ptr<clusterinfo::Instance> InstanceOf(const clusterinfo::ClusterInfo& cinfo,
                                                  const std::string& host) {
  auto inst = cinfo.GetInstanceByIP(host);
  if (!inst) throw errx::ErrHostNotInCluster.WithArgs(host);
  return inst;
}

// The first word of the use text becomes the command's name, which CMFilter compares with its
// list; renaming a subcommand here means changing that list too.
std::unique_ptr<vipex::Command> New(std::string use, std::string short_text) {
  auto cmd = std::make_unique<vipex::Command>();
  cmd->Use = std::move(use);
  cmd->Short = std::move(short_text);
  return cmd;
}

// The --local and --host values as typed; LocalTarget turns them into one address when the command
// runs.
struct Target {
  bool local = false;
  std::string host;
};

// The flags keep raw pointers into t and opt, so the caller must keep both alive as long as the
// command; start and restart do this by capturing the shared pointers in RunE. The host goes to t,
// not to opt->Host, because it is settled only at run time.
void AddStartFlags(vipex::Command& cmd, Target* t, cluster::StartOption* opt,
                   const std::string& local_help) {
  auto& f = cmd.Flags();
  f.BoolVarP(&t->local, "local", "l", false, local_help);
  f.StringVarP(&t->host, "host", "H", "", ("IP of host to be operated"));
  f.StringVarP(&opt->Role, "role", "r", "",
               ("Specify db role, only active when host is specified\noptions: [primary, "
                "standby, cascade_standby]"));
  f.DurationVar(&opt->Timeout, "time-out", consts::CmdExecuteTimeout,
                ("Maximum waiting time on starting"));
  f.BoolVar(&opt->WithSecurityMode, "security-mode", false,
            ("Whether start database with security mode"));
}

// --local is off by default here, so with neither flag Host is empty and Start is given no single
// host.
std::unique_ptr<vipex::Command> NewStartCmd(ClusterConfig& cc) {
  auto cmd = New("start", ("Start db instance or cluster"));
  auto t = std::make_shared<Target>();
  auto opt = std::make_shared<cluster::StartOption>();
  AddStartFlags(*cmd, t.get(), opt.get(), ("Start local db"));
  cmd->RunE = [&cc, t, opt](vipex::Command& c, const Args&) {
    // Comes first, so that a refused start ends before a target is looked up or a manager is
    // built.
    CMFilter(cc.Config, c.Name());
    opt->Host = LocalTarget(cc, t->local, t->host);
    // Validated after Host is set, so that the check sees the settled address beside the role and
    // the other options.
    opt->Validate();
    Manager(c, cc)->Start(c.Context(), *opt);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> NewStopCmd(ClusterConfig& cc) {
  auto cmd = New("stop", ("Stop db instance or cluster"));
  auto t = std::make_shared<Target>();
  auto opt = std::make_shared<cluster::StopOption>();
  auto& f = cmd->Flags();
  f.BoolVarP(&t->local, "local", "l", false, ("Stop local db"));
  f.StringVarP(&t->host, "host", "H", "", ("IP of host to be operated"));
  f.DurationVar(&opt->Timeout, "time-out", consts::CmdExecuteTimeout,
                ("Maximum waiting time on stopping"));
  f.StringVarP(&opt->Mode, "mode", "m", "fast", ("Stop mode, options: [fast, immediate]"));
  cmd->RunE = [&cc, t, opt](vipex::Command& c, const Args&) {
    CMFilter(cc.Config, c.Name());
    opt->Host = LocalTarget(cc, t->local, t->host);
    // The comparison is exact: "fast" passes, while "f" and "FAST" are refused before a manager
    // exists.
    if (opt->Mode != "fast" && opt->Mode != "immediate") {
      throw base::Error(base::Sprintf("stop mode must be one of %v",
                                      std::vector<std::string>{"immediate", "fast"}));
    }
    Manager(c, cc)->Stop(c.Context(), *opt);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> NewRestartCmd(ClusterConfig& cc) {
  auto cmd = New("restart", ("Restart db instance or cluster"));
  auto t = std::make_shared<Target>();
  auto opt = std::make_shared<cluster::RestartOption>();
  // Has to exist before AddStartFlags, which binds the flags to fields inside it.
  opt->StartOption = std::make_shared<cluster::StartOption>();
  AddStartFlags(*cmd, t.get(), opt->StartOption.get(), ("Restart local db"));
  cmd->RunE = [&cc, t, opt](vipex::Command& c, const Args&) {
    CMFilter(cc.Config, c.Name());
    opt->StartOption->Host = LocalTarget(cc, t->local, t->host);
    opt->Validate();
    Manager(c, cc)->Restart(c.Context(), *opt);
  };
  return cmd;
}

// --local starts out true, so a plain "build" takes this host's own server, while hosts given with
// -H replace that choice.
std::unique_ptr<vipex::Command> NewBuildCmd(ClusterConfig& cc) {
  auto cmd = New("build", ("Build db instance"));
  auto local = std::make_shared<bool>(true);
  auto opt = std::make_shared<cluster::BuildOption>();
  auto& f = cmd->Flags();
  f.BoolVarP(local.get(), "local", "l", true,
             ("Build local db. It will be ingored when set -H value"));
  f.StringArrayVarP(&opt->Hosts, "host", "H", {}, ("IP of host to be operated"));
  cmd->RunE = [&cc, local, opt](vipex::Command& c, const Args&) {
    CMFilter(cc.Config, c.Name());
    // Without --local no host is named, and the build refuses for want of one.
    if (opt->Hosts.empty()) opt->Hosts = {LocalTarget(cc, *local, "")};
    Manager(c, cc)->Build(c.Context(), *opt);
  };
  return cmd;
}

// There is no --local here: the host goes to Status as typed, empty when the flag is absent.
std::unique_ptr<vipex::Command> NewStatusCmd(ClusterConfig& cc) {
  auto cmd = New("status", ("Show status of db instance or cluster"));
  auto opt = std::make_shared<clusterinfo::StatusOption>();
  auto& f = cmd->Flags();
  f.StringVarP(&opt->Host, "host", "H", "", ("IP of host to be operated"));
  f.BoolVar(&opt->Detail, "detail", false, ("Show detail status information"));
  cmd->RunE = [&cc, opt](vipex::Command& c, const Args&) {
    Manager(c, cc)->Status(c.Context(), *opt);
  };
  return cmd;
}

std::unique_ptr<vipex::Command> NewShowGUCCmd(ClusterConfig& cc) {
  auto cmd = New("show-guc", ("Print database parameters"));
  auto keys = std::make_shared<std::vector<std::string>>();
  cmd->Flags().StringSliceVarP(keys.get(), "key", "k", {}, ("Database parameters name"));
  // Makes the key flag mandatory, so the command does not run without a parameter name.
  cmd->MarkFlagRequired("key");
  cmd->RunE = [&cc, keys](vipex::Command& c, const Args&) {
    auto guc = cluster::NewGUC(c.Context(), &cc.Config, ModelOptions());
    guc->SetOut(&c.OutOrStdout());
    guc->Show(c.Context(), *keys);
  };
  return cmd;
}

// With no flags, --local is true and LocalTarget yields this host's own server; an address given
// with -H wins over it.
std::unique_ptr<vipex::Command> NewShowHBACmd(ClusterConfig& cc) {
  auto cmd = New("show-hba", ("Print pg_hba.conf content of database"));
  auto t = std::make_shared<Target>();
  auto& f = cmd->Flags();
  f.BoolVarP(&t->local, "local", "l", true,
             ("Show hba info of local datanode\n(It will be ingored if '-H' given)"));
  f.StringVarP(&t->host, "host", "H", "",
               ("IP of db server\n(Read pg_hba.conf of local datanode by default)"));
  cmd->RunE = [&cc, t](vipex::Command& c, const Args&) {
    const std::string host = LocalTarget(cc, t->local, t->host);
    // Declared before hba, which holds a raw pointer to it, so that it is destroyed after hba.
    auto cinfo = Model(c, cc);
    cluster::HBA hba(cinfo.get());
    hba.SetOut(&c.OutOrStdout());
    hba.Show(c.Context(), host, 0);
  };
  return cmd;
}

// The target is the standby to promote, by default this host's own server. InstanceOf runs as an
// argument, so an unknown address throws before DoFailover begins.
std::unique_ptr<vipex::Command> NewFailoverCmd(ClusterConfig& cc) {
  auto cmd = New("failover", ("Promote a standby server to primary."));
  auto t = std::make_shared<Target>();
  auto& f = cmd->Flags();
  f.BoolVarP(&t->local, "local", "l", true,
             ("Failover to local db. It will be ingored when set -H value"));
  f.StringVarP(&t->host, "host", "H", "", ("Specify the instance IP to failover"));
  cmd->RunE = [&cc, t](vipex::Command& c, const Args&) {
    CMFilter(cc.Config, c.Name());
    const std::string host = LocalTarget(cc, t->local, t->host);
    auto cinfo = Model(c, cc);
    cluster::Failover(cinfo.get()).DoFailover(c.Context(), InstanceOf(*cinfo, host));
  };
  return cmd;
}

// Names the standby that is to become primary, by default this host's own. The mode reaches
// DoSwitch as typed, without the check that stop makes on its own mode.
std::unique_ptr<vipex::Command> NewSwitchoverCmd(ClusterConfig& cc) {
  auto cmd = New("switchover",
                 ("Promote a standby server to primary and demote primary server to standby"));
  auto t = std::make_shared<Target>();
  auto mode = std::make_shared<std::string>();
  auto& f = cmd->Flags();
  f.BoolVarP(&t->local, "local", "l", true,
             ("Switchover to local db. It will be ingored when set -H value"));
  f.StringVarP(&t->host, "host", "H", "", ("Specify the instance IP to switchover"));
  f.StringVarP(mode.get(), "mode", "m", "fast", ("Swithcover mode, options: [fast, f]"));
  cmd->RunE = [&cc, t, mode](vipex::Command& c, const Args&) {
    const std::string host = LocalTarget(cc, t->local, t->host);
    auto cinfo = Model(c, cc);
    cluster::Switchover(cinfo.get()).DoSwitch(c.Context(), InstanceOf(*cinfo, host), *mode);
  };
  return cmd;
}

}  // namespace

// The order of these calls is the order of the help listing, since NewRootCmd turns command
// sorting off.
void AddSubcommands(vipex::Command& root, ClusterConfig& cc) {
  root.AddCommand(NewStartCmd(cc));
  root.AddCommand(NewStopCmd(cc));
  root.AddCommand(NewRestartCmd(cc));
  root.AddCommand(NewBuildCmd(cc));
  root.AddCommand(NewStatusCmd(cc));
  root.AddCommand(NewShowGUCCmd(cc));
  root.AddCommand(NewShowHBACmd(cc));
  root.AddCommand(NewFailoverCmd(cc));
  root.AddCommand(NewSwitchoverCmd(cc));
}

}  // namespace zuvak::davido
