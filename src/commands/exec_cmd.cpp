/*
 * Builds two commands that turn flags into a call on the operations code. The exec command first
 * settles on a cluster configuration, either stored or read from a file, and then runs the given
 * command or script against it. The manage command hands its options over directly and needs no
 * configuration. In both, the option object is shared between the flag definitions and the run
 * function, and the command's output stream is set before the work starts.
 */
#include "commands/exec_cmd.h"

#include "commands/commands.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "ops/exec.h"
#include "ops/manage.h"
#include "topology/metadata.h"

namespace zuvak::commands {
namespace {

using i18n::T;
using Args = std::vector<std::string>;

// What the exec flags fill: opt goes to the executor as it is, while file and name serve only to
// find the configuration.
struct ExecArgs {
  exec::Option opt;
  std::string file;
  std::string name;
};

}  // namespace

std::unique_ptr<vipex::Command> newExecCmd(const std::string& group) {
  auto cmd = NewCommand("exec", T("Execute shell command or script"), group, "0.5");
  // Always English, like the other texts fixed when the program starts.
  cmd->Example = i18n::N_(
      "# Run a command through specifying a config file\n"
      "# (This generally used in the scenario where the cluster has not been installed)\n"
      "zuvak exec -f <CONFIG.yml> -c 'pwd'\n"
      "\n"
      "# Run a command through specifying the cluster name\n"
      "zuvak exec -n <CLUSTER_NAME> -c 'pwd'\n"
      "\n"
      "# If both '-f' and '-n' are specified, only '-n' will be used.\n"
      "\n"
      "# Run a local shell script on all hosts in the cluster\n"
      "zuvak exec -n <CLUSTER_NAME> -s <SCRIPT.sh>\n"
      "\n"
      "# You can specify the command and the script at the same time,\n"
      "# ZUVAK will execute the command first, the script will be executed if the command "
      "executed successfully,\n"
      "# otherwise the script will not be executed.\n"
      "zuvak exec -n <CLUSTER_NAME> -c 'pwd' -s <SCRIPT.sh>");
  auto a = std::make_shared<ExecArgs>();
  // Defined when the command is used: a run of another command never needs them.
  cmd->DeferFlags([a](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringArrayVarP(&a->opt.Hosts, "host", "H", {}, T("IP of host to be operated"));
    f.StringVarP(&a->opt.Command, "command", "c", "", T("Command to execute"));
    f.StringVarP(&a->opt.Script, "script", "s", "", T("Script path to execute"));
    f.StringVarP(&a->file, "file", "f", "", T("Specify a configuration file of cluster"));
    f.StringVarP(&a->name, "name", "n", "", T("Cluster name"));
  });
  cmd->RunE = [a](vipex::Command& c, const Args&) {
    // One source is enough. With neither, the hint goes to the command's output and the thrown
    // error ends the run before any configuration is loaded.
    if (a->file.empty() && a->name.empty()) {
      c.OutOrStdout() << "Please specify config file with '-f' or cluster name with '-n'\n"
                      << std::flush;
      throw errx::Errx(errx::ErrMissingParams);
    }
    config::Config cfg;
    // The name wins: with both -n c1 and -f a.yml, the stored configuration of c1 is used and
    // a.yml is never read.
    if (!a->name.empty()) {
      cfg = metadata::GetClusterConfig(a->name);
    } else {
      cfg = config::InitFromYaml(a->file, true);
      // Only a configuration read from a file is validated here; one loaded by name is taken as
      // stored.
      cfg.Validate();
    }
    // Receives the address of the local cfg, which therefore has to outlive e; being declared
    // earlier, it is destroyed after it.
    auto e = exec::NewExec(c.Context(), &cfg, a->opt);
    e->SetOut(&c.OutOrStdout());
    e->Run(c.Context());
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newManageCmd(const std::string& group) {
  auto cmd = NewCommand(
      "manage",
      T("Manage an exist cluster\n(File $GAUSSHOME/bin/cluster_static_config is required)"), group,
      "0.7");
  cmd->Example = "zuvak manage --clustername <NEW_CLUSTER_NAME> -H <IP> -U <OS_USER>";
  auto opt = std::make_shared<manage::Option>();
  // Defined when the command is used: a run of another command never needs them.
  cmd->DeferFlags([opt](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringVarP(&opt->Host, "host", "H", "", T("One host ip in target cluster"));
    f.StringVarP(&opt->Username, "username", "U", "", T("OS user who runs the database"));
    f.StringVar(&opt->ClusterName, "clustername", "", T("Specify a new cluster name"));
    // Marked here because the flags exist only once this deferred function has defined them. The
    // new cluster name stays optional and is empty when not given.
    c.MarkFlagRequired("host");
    c.MarkFlagRequired("username");
  });
  // The options are read when the command runs, not when it is built, so the manager sees the
  // parsed flag values.
  cmd->RunE = [opt](vipex::Command& c, const Args&) {
    auto m = manage::New(*opt);
    m->SetOut(&c.OutOrStdout());
    m->Exec(c.Context());
  };
  return cmd;
}

}  // namespace zuvak::commands
