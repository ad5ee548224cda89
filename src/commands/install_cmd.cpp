/*
 * Builds the install command and asks the licence question that precedes a deployment. The flag
 * definitions, PreRunE and RunE share one option object and one config slot: parsing fills the
 * options, PreRunE loads the topology file into the slot, and RunE checks the version and block
 * size, has the agreement accepted unless -y was given, and hands both to the installer. RunE
 * dereferences the slot without a test, so it depends on PreRunE having run first. Refusals leave
 * as exceptions before an installer is created.
 */
#include "commands/install_cmd.h"

#include <cstdlib>
#include <iostream>

#include "base/errors.h"
#include "base/format.h"
#include "cli/prompter/prompter.h"
#include "commands/commands.h"
#include "core/consts.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/version.h"
#include "deploy/installer.h"
#include "remote/executor/child.h"
#include "remote/platform/repo.h"
#include "topology/config.h"

namespace zuvak::commands {
namespace {

using i18n::T;

// Shows the embedded agreement through the first viewer that applies: $PAGER if it is set and not
// empty, else less if it is found on the path, else plain output. A viewer that throws is noted in
// the debug log and the text then goes to out, so the operator can still read it. A failing $PAGER
// does not lead to a try with less, which is looked up only when $PAGER is unset or empty.
void showLicense(std::ostream& out) {
  std::string text;
  try {
    text = std::string(embed::Read("static/privacy.txt"));
  } catch (...) {
    base::Wrap("read privacy.txt");
  }
  const char* pager = std::getenv("PAGER");
  if (pager != nullptr && *pager != '\0') {
    logger::Debugf("found $PAGER command: %s", pager);
    try {
      // Whatever out still buffers must reach the terminal before the child writes there, or the
      // two would appear in the wrong order.
      out << std::flush;
      executor::RunAttached(pager, text);
      return;
    } catch (...) {
      logger::Debugf("run pager command %q failed, err: %s", pager,
                     base::ErrorText(std::current_exception()));
    }
  } else if (!executor::LookPath("less").empty()) {
    try {
      out << std::flush;
      executor::RunAttached("less", text);
      return;
    } catch (...) {
      logger::Debugf("run less command failed, err: %s", base::ErrorText(std::current_exception()));
    }
  }
  out << text << "\n";
}

}  // namespace

// Loops until an answer settles the matter. C and unknown words come round to the full question
// again; Y leaves by return and N by an exception, so a caller that gets control back may go on
// installing.
void acceptLicense(std::ostream& out, std::ostream& err) {
  for (;;) {
    out << T("If you continue to install the software,\nyou are accepting the license agreement "
             "of the software.\n\n  [Y]: Accept and continue\n  [C]: Show content of licence "
             "agreement\n  [N]: Abort installation and exit\n")
        << "\n"
        << std::flush;
    const std::string answer = prompter::Current()->Prompt("Please enter (default: Y)");
    // Enter alone gives an empty answer, the default that the prompt names. The comparisons are
    // exact: "yes" is unrecognized and the question is asked again.
    if (answer.empty() || answer == "Y" || answer == "y") return;
    if (answer == "N" || answer == "n") {
      throw base::Error(base::Sprintf(T("operation aborted by user (with answer '%s')"), answer));
    }
    if (answer == "C" || answer == "c") {
      showLicense(out);
      continue;
    }
    err << base::Sprintf("unrecognized input: %q", answer) << "\n" << std::flush;
  }
}

std::unique_ptr<vipex::Command> newInstallCmd(const std::string& group) {
  auto cmd = NewCommand("install", T("Install a VyxDB or Ranqo database cluster"), group, "0.1");
  cmd->Example = i18n::N_(
      "# The simplest way, download the latest VyxDB package from the network and deploy it\n"
      "zuvak install -f <CONFIG.yml>\n\n"
      "# Skip the second OS check after a finished checkos\n"
      "zuvak install -f <CONFIG.yml> --skip-check-os\n\n"
      "# Answer yes to every question\n"
      "zuvak install -f <CONFIG.yml> -y\n\n"
      "# Offline, with a local package\n"
      "zuvak install -f <CONFIG.yml> -p <LOCAL_DB_PACKAGE>\n\n"
      "# With the cluster manager\n"
      "zuvak install -f <CONFIG.yml> --install-cm\n\n"
      "# All together\n"
      "zuvak install -f <CONFIG.yml> -p <LOCAL_DB_PACKAGE> -y --skip-check-os --comment 'greate "
      "db'\n\n"
      "# For more flags, see the list below");
  // The lambdas below outlive this function, so they share ownership of the options by capturing
  // the pointer by value.
  auto opt = std::make_shared<install::Option>();
  opt->LaunchDBTimeout = consts::CmdExecuteTimeout;
  // The config cannot exist before the file name is parsed, yet both hooks need the same one. They
  // share this slot, which starts empty: PreRunE fills the inner pointer and RunE reads it.
  auto cfg = std::make_shared<std::unique_ptr<config::Config>>();
  // Defined when the command is used: a run of another command never needs them.
  cmd->DeferFlags([opt](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringVarP(&opt->ConfigFile, "file", "f", "", T("Specify a configuration file of cluster"));
    f.StringVarP(&opt->PkgPath, "pkg", "p", "", T("Specify the database package path or url"));
    f.StringVar(&opt->PkgVersion, "db-version", "5.0.6",
                T("Specify the database package version if use online package\nType 'zuvak "
                  "candidate db' to show available version\nThis flag only support VyxDB"));
    f.BoolVarP(&opt->AssumeYes, "assumeyes", "y", false,
               T("Automatically answer yes for all questions"));
    f.StringVar(&opt->CPUModel, "cpu", "",
                T("Specify CPU model name\nUse 'zuvak candidate cpu' to see supported cpu list"));
    f.BoolVar(&opt->NoCache, "no-cache", false, T("Do not use local cached package"));
    f.BoolVar(&opt->SkipCheckDistro, "skip-check-distro", false,
              T("Skip check distro, install directly"));
    f.BoolVar(&opt->SkipCheckOS, "skip-check-os", false,
              T("Skip check operating system environment, install directly"));
    f.BoolVar(&opt->SkipCheckPackage, "skip-check-package", false,
              T("Skip check md5 of installation package and sha256 of inner package"));
    f.BoolVar(&opt->SkipCreateUser, "skip-create-user", false, T("Skip creating system user"));
    f.BoolVar(&opt->SkipLaunchDB, "skip-launch-db", false, T("Skip launching db after initdb"));
    f.BoolVar(&opt->SkipRollback, "skip-rollback", false, T("Skip rollback when deploy failure"));
    f.BoolVar(&opt->InstallCm, "install-cm", false, T("Install CM components"));
    f.BoolVar(&opt->EnableDSS, "enable-dss", false, T("Enable DSS component"));
    f.BoolVar(&opt->NotLimitCMNodes, "not-limit-cm-nodes", false,
              T("Not limit the number of CM nodes must be odd"));
    // Same default as the assignment to LaunchDBTimeout above, which holds until the deferred
    // flags are defined. Change the two together.
    f.DurationVar(&opt->LaunchDBTimeout, "launch-db-timeout", consts::CmdExecuteTimeout,
                  T("Timeout for launch db"));
    f.StringSliceVarP(&opt->CustomEnvList, "env", "e", {},
                      T("Environment variable will be append to os user profile"));
    f.StringVar(&opt->PreRunHookScriptPath, "pre-run", "",
                T("The bash script will be run on every node before deploy"));
    f.StringVar(&opt->PostRunHookScriptPath, "post-run", "",
                T("The bash script will be run on every node after deploy"));
    f.BoolVar(&opt->DefaultGuc, "default-guc", false,
              T("Disable optimize guc config, use default value"));
    f.StringVar(&opt->Comment, "comment", "", T("Add a comment for current cluster"));
    f.BoolVar(&opt->SkipDeliverDavido, "skip-gen-davido", false, T("Skip generate zuvakc tool"));
    f.IntVarP(&opt->BlockSize, "blocksize", "b", 8,
              T("File system block size(kB) (Require package support!), options: [8, 16, 32]"));
    // Hidden, not removed: the flag is defined in either case, so the check of its value in RunE
    // applies to both.
    if (!IsZUVAKExperimental()) f.MarkHidden("blocksize");
  });

  // Tests for the file name by hand, so that the hint reaches the operator and the error is the
  // coded ErrMissingParams, before InitFromYaml is given a name to load.
  cmd->PreRunE = [opt, cfg](vipex::Command& c, const std::vector<std::string>&) {
    if (opt->ConfigFile.empty()) {
      c.OutOrStdout() << "Please specify config file with '-f'\n" << std::flush;
      throw errx::Errx(errx::ErrMissingParams);
    }
    LogVersionLine();
    logger::Infof("load config from %s", opt->ConfigFile);
    *cfg = std::make_unique<config::Config>(config::InitFromYaml(opt->ConfigFile, true));
  };
  cmd->RunE = [opt, cfg](vipex::Command& c, const std::vector<std::string>&) {
    // Comes before the licence question, so nobody is asked to accept an agreement for a version
    // that is then refused. It reads --db-version whether or not --pkg is given; left out, that is
    // 5.0.6.
    if (!platform::IsSupportedDBVersion(opt->PkgVersion)) {
      c.OutOrStdout() << base::Sprintf(T("The version '%s' is not supported yet\nType 'zuvak "
                                         "candidate db' to show available versions\n"),
                                       opt->PkgVersion)
                      << std::flush;
      // Nothing was installed: not a success.
      throw base::ExitError(1, "");
    }
    // The value counts kB. The default 8 passes, while 4 or 64 ends here, before the question and
    // before any installer is made.
    if (opt->BlockSize != 8 && opt->BlockSize != 16 && opt->BlockSize != 32) {
      throw base::Error(
          base::Sprintf("invalid block size: %d, only support 8, 16, 32", opt->BlockSize));
    }
    if (!opt->AssumeYes) acceptLicense(c.OutOrStdout(), c.ErrOrStderr());
    // The double dereference goes through the shared slot and then the unique_ptr that PreRunE
    // stored in it. The command's context goes to both calls, so a cancelled run can be noticed in
    // either.
    auto installer = install::NewInstaller(c.Context(), **cfg, opt);
    installer->Install(c.Context());
  };
  return cmd;
}

}  // namespace zuvak::commands
