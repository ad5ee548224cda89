/*
 * Prints or writes configuration samples. The parent command renders one of two embedded topology
 * templates from a TemplateOpt, while its subcommands collect their own flags and pass them to the
 * templates module. A TemplateOpt takes its defaults from the operating system's user, is
 * overwritten by flags, then goes through Tidy and Validate before ToValue turns it into template
 * data. Flags with looked-up defaults, and the subcommands, are registered through deferred
 * callbacks.
 */
#include "commands/template_cmd.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "base/format.h"
#include "base/path.h"
#include "commands/commands.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/randname.h"
#include "core/signals.h"
#include "core/tmpl/template.h"
#include "ops/templates.h"
#include "topology/metadata.h"
#include "topology/wizard.h"

namespace zuvak::commands {

using i18n::T;
using Args = std::vector<std::string>;

// Fills what the flags left open and must run before Validate, so that a generated cluster name is
// checked too. The group falls back to the user name only when it is empty; as the flag's default
// is the looked-up group, giving -u alone does not change it.
void TemplateOpt::Tidy() {
  if (ClusterName.empty()) ClusterName = randname::GetRandomName();
  if (Group.empty()) Group = UserName;
  // Derived on each call, never taken from a flag: the default DBPort 26000 gives 26001.
  HAPort = DBPort + 1;
}

void TemplateOpt::Validate() const {
  if (metadata::Exist(ClusterName)) throw errx::ErrClusterExists.WithArgs(ClusterName);
  // The upper bound is 65534 and not 65535 because HAPort is one higher and must still be a valid
  // port; the lower bound keeps out the privileged ports below 1024.
  if (DBPort < 1024 || DBPort > 65534) throw errx::ErrInvalidDBPort.WithArgs(DBPort);
}

std::shared_ptr<TemplateOpt> NewTemplageOpt() {
  auto opt = std::make_shared<TemplateOpt>();
  const uid_t uid = ::getuid();
  errno = 0;
  const passwd* pw = ::getpwuid(uid);
  if (pw == nullptr) throw base::Error(base::Sprintf("user: unknown userid %d", uid));
  // Root gets a fixed dedicated account instead of its own. The early return means that omm is not
  // looked up, so it need not exist yet on this machine.
  if (std::string(pw->pw_name) == "root") {
    opt->UserName = "omm";
    opt->Group = "omm";
    opt->BaseDir = "/opt/vyxdb";
    return opt;
  }
  opt->UserName = pw->pw_name;
  opt->BaseDir = base::path::Join(pw->pw_dir, "vyxdb");
  const group* gr = ::getgrgid(pw->pw_gid);
  if (gr == nullptr) throw base::Error(base::Sprintf("group: unknown groupid %d", pw->pw_gid));
  opt->Group = gr->gr_name;
  return opt;
}

namespace {

// The keys are the names by which a template can refer to the values; renaming one here means
// renaming it in the template text as well.
tmpl::Value ToValue(const TemplateOpt& o) {
  return tmpl::Map{{"Local", o.Local},     {"UserName", o.UserName},
                   {"Group", o.Group},     {"ClusterName", o.ClusterName},
                   {"BaseDir", o.BaseDir}, {"DBPort", o.DBPort},
                   {"HAPort", o.HAPort}};
}

std::unique_ptr<vipex::Command> newTemplateCreateCmd() {
  auto cmd = NewCommand("create", T("Create config file by interaction"), "", "0.2");
  cmd->Example = "zuvak template create [-o config.yml]";
  // The default names the current time: read only for this command.
  auto output = std::make_shared<std::string>();
  cmd->DeferFlags([output](vipex::Command& c) {
    c.Flags().StringVarP(output.get(), "output", "o", templates::DefaultConfigName(),
                         T("Specify an output filename"));
  });
  cmd->RunE = [output](vipex::Command& c, const Args&) {
    const std::string path = *output;
    // An interrupted run leaves no file of its own; a file that was there before stays.
    const bool existed = file::IsExist(path);
    // The trigger runs on an exit signal, so it holds its own copies of the path and of the
    // earlier check. Looking for the file at that moment would not tell a half-written new file
    // from one the user already had. The error_code overload keeps a file that was never created
    // from raising an exception there.
    auto trigger = signal::NewTrigger([path, existed] {
      if (existed) return;
      std::error_code ec;
      std::filesystem::remove(path, ec);
    });
    for (int sig : signal::ExitSignals) signal::RegisterSignalTrigger(sig, trigger);
    templates::CreateConfig(path, c.OutOrStdout(), c.ErrOrStderr());
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newTemplateVyxHACmd() {
  auto cmd = NewCommand("vyxha", T("Generate vyxha config"), "", "0.4");
  cmd->Example = "zuvak template vyxha -n <CLUSTER_NAME> [--port 8081] > node.conf";
  auto opt = std::make_shared<templates::VyxHAOption>();
  auto& f = cmd->Flags();
  f.Int64Var(&opt->AgentPort, "port", 8081, T("Specify vyxha server port to listening"));
  f.StringVarP(&opt->ClusterName, "cluster-name", "n", "", T("Cluster name"));
  f.StringVarP(&opt->OutputPath, "output", "o", "", T("Specify an output filename"));
  cmd->RunE = [opt](vipex::Command& c, const Args&) {
    templates::CreateVyxHAConf(c.Context(), *opt, c.OutOrStdout());
  };
  return cmd;
}

std::unique_ptr<vipex::Command> newTemplateScaleOutCmd() {
  auto cmd = NewCommand("scale-out", T("Generate scale-out config"), "", "0.4");
  cmd->Example = "zuvak template scale-out > scaleout.yml";
  auto* output = cmd->Flags().StringP("output", "o", "", T("Specify an output filename"));
  cmd->RunE = [output](vipex::Command& c, const Args&) {
    templates::GenScaleOutTemplate(*output, c.OutOrStdout());
  };
  return cmd;
}

}  // namespace

std::unique_ptr<vipex::Command> newTemplateCmd(const std::string& group) {
  auto cmd = NewCommand("template", T("Generate template of configuration"), group, "0.2");
  cmd->Example =
      T("# Generate local single instance configuration\nzuvak template -l > config.yml\n\n# "
        "Generate multi-instance configuration\nzuvak template > config.yml\n\n# Customize the "
        "values of some config fields\nzuvak template -n <CLUSTER_NAME> -u <OS_USER> -g "
        "<OS_USERGROUP> -d <BASE_DIR> -p <DB_PORT> > config.yml");
  auto opt = std::make_shared<TemplateOpt>();
  // The defaults come from the user and group databases: looked up only for this command.
  cmd->DeferFlags([opt](vipex::Command& c) {
    *opt = *NewTemplageOpt();
    // The looked-up defaults were copied into the object RunE already shares, rather than
    // replacing the pointer, so the flags bound here write to the same fields that the run reads.
    auto& f = c.Flags();
    f.BoolVarP(&opt->Local, "local", "l", false,
               T("Generate config for installing local database"));
    f.StringVarP(&opt->ClusterName, "cluster-name", "n", "",
                 T("Specify cluster name, generated randomly by default"));
    f.StringVarP(&opt->UserName, "user", "u", opt->UserName, T("Specify system user name"));
    f.StringVarP(&opt->Group, "group", "g", opt->Group, T("Specify system user group"));
    f.StringVarP(&opt->BaseDir, "base-dir", "d", opt->BaseDir,
                 T("Specify base dir of database to install"));
    f.IntVarP(&opt->DBPort, "port", "p", 26000, T("Specify database port"));
  });
  cmd->RunE = [opt](vipex::Command& c, const Args&) {
    // Everything that can reject the input comes before Execute: standard output is usually
    // redirected to a config file, and a bad port or a taken cluster name should not leave a
    // partial one there.
    opt->Tidy();
    opt->Validate();
    tmpl::Template t("config.tpl");
    t.Parse(embed::Read(opt->Local ? "templates/local.yaml" : "templates/demo.yaml"));
    t.Execute(c.OutOrStdout(), ToValue(*opt));
  };
  cmd->DeferCommands([](vipex::Command& c) {
    c.AddCommand(newTemplateCreateCmd());
    c.AddCommand(newTemplateVyxHACmd());
    c.AddCommand(newTemplateScaleOutCmd());
  });
  return cmd;
}

}  // namespace zuvak::commands
