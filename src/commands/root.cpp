/*
 * Builds the command tree and runs it. InitCmds prepares translations and metadata, fills g_root
 * and binds the root's flags to g_flags; Execute then runs the command chosen by the arguments
 * under a context that signals cancel. Before the command's own work, RootPreRun turns the flag
 * values into process-wide settings such as profiles and loggers. InitCmds has to come before
 * RootCmd and Execute, since both dereference g_root, which is empty until then.
 */
#include "commands/root.h"

#include <cstdlib>
#include <iostream>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/progress/progressbar.h"
#include "commands/commands.h"
#include "commands/profiling.h"
#include "core/color.h"
#include "core/consts.h"
#include "core/env.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/signals.h"
#include "core/version.h"
#include "remote/executor/ssh.h"
#include "remote/gorlin/client.h"
#include "remote/platform/embedded.h"
#include "remote/platform/profile.h"
#include "topology/metadata.h"

namespace zuvak::commands {
namespace {

using i18n::T;

// Never destroyed: taking the tree down at exit would only add to every run's time.
std::unique_ptr<vipex::Command>& g_root = *new std::unique_ptr<vipex::Command>();

// Annotation key that MarkNotAvailable sets and IsNotAvailable looks for. Only its presence is
// tested, not its value.
constexpr char kNotAvailable[] = "zuvak_not_available";

}  // namespace

// The catalogues carry no translation of it, so it prints in English in every language while the
// titles and short texts inside are translated.
const char* const kRootUsageTemplate = (
    R"(Usage:{{if .Runnable}}
  {{.UseLine}}{{end}}{{if gt (len .Aliases) 0}}

Aliases:
  {{.NameAndAliases}}{{end}}{{if .HasAvailableSubCommands}}{{$cmds := .Commands}}

Available Commands:{{range $cmds}}{{if (and (eq .Group "") (or .IsAvailableCommand (eq .Name "help")))}}
  {{rpad .Name .NamePadding }} {{.Short}}{{end}}{{end}}{{range $group := .Groups}}

{{.Title}}{{range $cmds}}{{if (and (eq .Group $group.Group) (or .IsAvailableCommand (eq .Name "help")))}}
  {{rpad .Name .NamePadding }} {{.Short}}{{end}}{{end}}{{end}}{{end}}{{if .HasAvailableLocalFlags}}

Flags:
{{.LocalFlags.FlagUsages | trimTrailingWhitespaces}}{{end}}{{if .HasAvailableInheritedFlags}}

Global Flags:
{{.InheritedFlags.FlagUsages | trimTrailingWhitespaces}}{{end}}{{if .HasHelpSubCommands}}

Additional help topics:{{range .Commands}}{{if .IsAdditionalHelpTopicCommand}}
  {{rpad .CommandPath .CommandPathPadding}} {{.Short}}{{end}}{{end}}{{end}}{{if .HasExample}}

Examples:
{{.Example}}{{end}}{{if .HasSupportFrom}}

Support from: v{{.SupportFrom}}{{end}}{{if .HasAvailableSubCommands}}

Use "{{.CommandPath}} [command] --help" for more information about a command.{{end}}
)");

// examples_last matches the template above, where Examples follow the flag sections. A change to
// the order there needs the same change here.
const vipex::UsageLayout kRootUsageLayout{.command_line = false, .examples_last = true};

namespace {

// Targets of the root's flags. The definitions hold pointers into the one global instance, so that
// object has to stay in place as long as the tree is used.
struct RootFlags {
  bool version = false;
  bool help = false;
  std::string log_file;
  std::string log_level = "info";
  std::string log_format = "text";
  bool prof_cpu = false;
  bool prof_mem = false;
  bool disable_progressbar = false;
  bool skip_fix_ssh = false;
  bool silence = false;
  bool disable_color = false;
  bool disable_debug_log = false;
};
RootFlags g_flags;
// One stop function for each profile that RootPreRun started; the root's post-run calls them and
// clears the list.
std::vector<std::function<void()>> g_profile_stops;

// Persistent hook of the root, run once the flags are parsed into g_flags. The stdout logger is
// set up before the debug and file logs are hooked on, and the command line is logged last, when
// those logs are there to receive it.
void RootPreRun(vipex::Command& cmd, const std::vector<std::string>&) {
  (void)cmd;
  signal::Listen();
  // Here, on the main thread before any thread that connects: OpenSSL's exit handler is then
  // registered before whatever joins those threads at exit, so it runs after them. Left until a
  // command begins its work, as it costs more than the whole start-up of help.
  gorlin::Init();
  // Profiling starts ahead of the logger set-up, which is therefore part of the profile.
  if (g_flags.prof_cpu) g_profile_stops.push_back(EnableCPUProfile());
  if (g_flags.prof_mem) g_profile_stops.push_back(EnableMemProfile());
  if (g_flags.disable_progressbar) progressbar::DisableProgressBar();
  executor::SkipSSHFix = g_flags.skip_fix_ssh;
  try {
    logger::InitStdoutLogger(g_flags.log_level, g_flags.log_format, g_flags.silence,
                             !g_flags.disable_color);
  } catch (...) {
    base::Wrap(T("initialize stdout logger"));
  }
  // Writes below the metadata home, which InitCmds has set up by now. This log has a switch of its
  // own: --silence is passed only to the stdout logger above.
  if (!g_flags.disable_debug_log) {
    try {
      logger::HookDebugLog(metadata::LogDir());
    } catch (...) {
      base::Wrap(T("initialize debug log"));
    }
  }
  // The path comes from --log-file or, as that flag's default, from the environment. Empty means
  // that no file log is wanted.
  if (!g_flags.log_file.empty()) {
    try {
      logger::HookFileLogger(g_flags.log_file, g_flags.log_level, g_flags.log_format);
    } catch (...) {
      base::Wrap(T("initialize file log"));
    }
  }
  logger::Debugf("cmd: %s", CommandLineForLog());
}

}  // namespace

void MarkNotAvailable(vipex::Command& cmd) {
  // Whatever the words and flags, the answer is the same refusal: no argument rule or required
  // flag speaks first. It comes after the root's pre-run, so the run leaves its debug log.
  const vipex::CommandHook refuse = [](vipex::Command& c, const std::vector<std::string>&) {
    throw base::Error(base::Sprintf("command %q is not available in this build", c.CommandPath()));
  };
  // The steps below close each way in: the annotation marks the command, the argument rule is
  // dropped, both hooks are overwritten, and a flag error is exchanged for the refusal.
  cmd.Annotations[kNotAvailable] = "true";
  cmd.Args = nullptr;
  cmd.PreRunE = refuse;
  cmd.RunE = refuse;
  // This hook has to return an exception object instead of throwing, so the refusal is thrown and
  // caught on the spot. refuse throws on each call, which means the empty pointer at the end is
  // never returned.
  cmd.SetFlagErrorFunc([refuse](vipex::Command& c, std::exception_ptr) {
    try {
      refuse(c, {});
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  });
}

bool IsNotAvailable(const vipex::Command& cmd) { return cmd.Annotations.contains(kNotAvailable); }

vipex::Command& RootCmd() { return *g_root; }

// The order of the steps matters. Translations are loaded first because T() is called for the
// texts below, and the metadata home is set up before the known_hosts path is taken from it.
void InitCmds(const std::function<void(bool)>& on_metadata) {
  i18n::LoadTranslations("zuvak");
  try {
    metadata::InitMetadata();
  } catch (...) {
    // The caller hears of the failure before the exception goes on. The callback is optional,
    // hence the test.
    if (on_metadata) on_metadata(false);
    throw;
  }
  if (on_metadata) on_metadata(true);
  executor::SetKnownHostsPath(metadata::Path({"known_hosts"}));
  platform::LoadEmbededFilesOnFirstUse(platform::UserProfileDir());

  // The first member of each pair is the key a command names as its group, the second the title.
  // The usage template prints the groups in the order held by the root.
  std::vector<vipex::Group> groups = {{"pre", T("Pre Install Commands:")},
                                      {"install", T("Install Commands:")},
                                      {"post", T("Post Install Commands:")},
                                      {"experimental", T("Experimental Commands:")}};
  vipex::CommandSortingEnabled = false;

  // Assigned in place, so values left by an earlier call are reset while the object keeps its
  // address. The log path has to be read after this reset and before the flags are defined.
  g_flags = RootFlags{};
  g_flags.log_file = env::Getenv(consts::kEnvLogPath);
  g_root = std::make_unique<vipex::Command>();
  auto& root = *g_root;
  root.Use = "zuvak [flags] <command> [args...]";
  root.Short = "Zuvakworks for VyxDB";
  root.Long =
      T("zuvak is a command-line management tool that can help you to\ndeploy or manage "
        "VyxDB clusters.");
  root.SilenceErrors = true;
  root.SilenceUsage = true;
  root.PersistentPreRunE = RootPreRun;
  // Runs when no subcommand is chosen: --version prints the version, and otherwise the help is
  // shown.
  root.RunE = [](vipex::Command& cmd, const std::vector<std::string>&) {
    if (g_flags.version) {
      cmd.OutOrStdout() << version::Current().String() << "\n";
      return;
    }
    cmd.Help();
  };
  // Stops the profiles in the order they were started, CPU before heap, and empties the list so
  // that none is stopped twice.
  root.PersistentPostRun = [](vipex::Command&, const std::vector<std::string>&) {
    for (auto& stop : g_profile_stops) stop();
    g_profile_stops.clear();
  };

  auto& f = root.Flags();
  auto& pf = root.PersistentFlags();
  f.BoolVarP(&g_flags.version, "version", "v", false, T("Print version of zuvak"));
  pf.BoolVarP(&g_flags.help, "help", "h", false, T("Print help information"));
  // The default is the field's own current value, the path from the environment. A literal empty
  // default would discard that path.
  pf.StringVar(&g_flags.log_file, "log-file", g_flags.log_file, T("Specify a log output file"));
  pf.StringVar(&g_flags.log_level, "log-level", "info",
               T("Specify the log level. Options: [debug, info, warning, error, panic]"));
  pf.StringVar(&g_flags.log_format, "log-format", "text",
               T("Specify the log message format. Options: [text, json]"));
  pf.BoolVar(&g_flags.prof_cpu, "prof-cpu", false,
             T("Profiling cpu with pprof, generate cpu.pprof file"));
  pf.BoolVar(&g_flags.prof_mem, "prof-mem", false,
             T("Profiling memory with pprof, generate mem.pprof file"));
  pf.BoolVar(&g_flags.disable_progressbar, "disable-progressbar", false,
             T("Disable show progress bar globally"));
  pf.BoolVar(&g_flags.skip_fix_ssh, "skip-fix-ssh", false,
             T("Skip fix ssh connection by interaction"));
  pf.BoolVar(&g_flags.silence, "silence", false, T("Do not print logs to stdout"));
  pf.BoolVar(&g_flags.disable_color, "disable-color", false, T("Force disabling colors"));
  pf.BoolVar(&g_flags.disable_debug_log, "disable-debug-log", false,
             T("Do not write debug log file"));
  if (!IsZUVAKExperimental()) {
    pf.MarkHidden("prof-cpu");
    pf.MarkHidden("prof-mem");
  }
  root.AddGroup(groups);
  AddTopLevelCommands(root);

  // A hidden command without a name takes the place of the default help command. The usage
  // template lists a command called "help" even when it is not available, so leaving the name out
  // matters as much as hiding it.
  auto help = std::make_unique<vipex::Command>();
  help->Hidden = true;
  root.SetHelpCommand(std::move(help));
  root.SetUsageTemplate(kRootUsageTemplate, kRootUsageLayout);
}

void Execute(const std::vector<std::string>& args) {
  // A signal taken while the program started had no command to cancel yet.
  if (const int sig = signal::HandledSignal(); sig != 0) throw errx::Interrupted(sig);
  auto [ctx, cancel] = signal::Context();
  g_root->SetContext(ctx);
  g_root->SetArgs(args);
  std::exception_ptr err;
  // The exception is held back so that cancel() runs on both paths and RunOutcome can choose how
  // the run ends. After a signal it may yield an error even though err is empty, so the null test
  // is on its result and not on err.
  try {
    g_root->ExecuteC();
  } catch (...) {
    err = std::current_exception();
  }
  cancel();
  // An interrupted run never reports success, nor a bare "context canceled".
  if (auto outcome = signal::RunOutcome(err)) std::rethrow_exception(outcome);
}

}  // namespace zuvak::commands
