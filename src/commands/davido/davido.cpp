#include "commands/davido/davido.h"

#include <iostream>

#include "base/context.h"
#include "base/errors.h"
#include "base/wait_group.h"
#include "commands/davido/cluster_config.h"
#include "commands/davido/subcommands.h"
#include "core/cleaner.h"
#include "core/color.h"
#include "core/consts.h"
#include "core/env.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/pwfile.h"
#include "core/signals.h"
#include "core/version.h"
#include "remote/gorlin/client.h"

namespace zuvak::davido {
namespace {

using Args = std::vector<std::string>;

// What the root's flags and pre-run hand to the subcommands; lives as long as the tree.
struct State {
  bool version = false;
  std::string log_file;
  std::string log_level = "info";
  std::string log_format = "text";
  ClusterConfig cc;
};

void PreRun(State& s, vipex::Command& cmd) {
  // `davido --version` reads nothing of the host.
  if (cmd.Name() == "davido") return;
  signal::Listen();
  // Before any thread that connects, so that the libraries' exit handlers run after whatever joins
  // those threads.
  gorlin::Init();
  try {
    logger::InitStdoutLogger(s.log_level, s.log_format, false, true);
  } catch (...) {
    base::Wrap("initialize stdout logger");
  }
  try {
    logger::HookDavidoDebugLog();
  } catch (...) {
    base::Wrap("initialize debug log");
  }
  if (!s.log_file.empty()) {
    try {
      logger::HookFileLogger(s.log_file, s.log_level, s.log_format);
    } catch (...) {
      base::Wrap("initialize file log");
    }
  }
  s.cc = InitCfg();
}

}  // namespace

std::unique_ptr<vipex::Command> NewRootCmd() {
  // The listing keeps the order below.
  vipex::CommandSortingEnabled = false;
  auto state = std::make_shared<State>();
  state->log_file = env::Getenv(consts::kEnvLogPath);
  auto root = std::make_unique<vipex::Command>();
  root->Use = "davido [flags] <command> [args...]";
  root->Short = "Sub CLI of ZUVAK for managing single VyxDB cluster";
  root->SilenceErrors = true;
  root->SilenceUsage = true;
  root->CompletionOptions.DisableDefaultCmd = true;
  root->PersistentPreRunE = [state](vipex::Command& c, const Args&) { PreRun(*state, c); };
  root->RunE = [state](vipex::Command& c, const Args&) {
    if (state->version) {
      c.OutOrStdout() << version::Current().String() << "\n";
      return;
    }
    c.Help();
  };
  auto& f = root->Flags();
  auto& pf = root->PersistentFlags();
  f.BoolVarP(&state->version, "version", "v", false, "Print version of zuvakc");
  pf.StringVar(&state->log_file, "log-file", state->log_file, "Specify a log output file");
  pf.StringVar(&state->log_level, "log-level", "info",
               "Specify the log level. Options: [debug, info, warning, error, panic]");
  pf.StringVar(&state->log_format, "log-format", "text",
               "Specify the log message format. Options: [text, json]");
  auto help = std::make_unique<vipex::Command>();
  help->Hidden = true;
  root->SetHelpCommand(std::move(help));
  AddSubcommands(*root, state->cc);
  return root;
}

void Execute(const std::vector<std::string>& args, std::ostream* out) {
  auto root = NewRootCmd();
  if (out != nullptr) root->SetOut(out);
  auto [ctx, cancel] = signal::Context();
  root->SetContext(ctx);
  root->SetArgs(args);
  std::exception_ptr err;
  try {
    root->ExecuteC();
  } catch (...) {
    err = std::current_exception();
  }
  cancel();
  if (auto outcome = signal::RunOutcome(err)) std::rethrow_exception(outcome);
}

int Main(int argc, char** argv) {
  // Before any thread exists, so that only the listener ever takes these signals.
  signal::BlockExitSignals();
  version::SetProgramName("DAVIDO");
  pwfile::UseFileOnly();
  consts::InitEnvValues();

  base::WaitGroup wg;
  wg.Add(1);
  auto [done, close_done] = base::WithCancel(base::Context::Background());
  signal::StartNotify(wg, done, {}, true);
  std::exception_ptr result;
  try {
    Execute(std::vector<std::string>(argv + 1, argv + argc));
  } catch (...) {
    result = errx::HumanizeError(std::current_exception());
  }
  close_done();
  wg.Wait();
  cleaner::Clean();

  // Output that did not reach its reader is a failure too.
  if (!result) result = file::FlushStdout();
  if (!result) {
    cleaner::SetExitStatus(0);
    logger::RemoveDebugLog();
    return 0;
  }
  // Scripts and monitoring must see a failure: never status 0 after one.
  const std::string text = base::ErrorText(result);
  std::cout << color::Sprint(31, text) << (text.ends_with('\n') ? "" : "\n");
  // Where standard output takes nothing, the reason still shows.
  if (file::FlushStdout()) std::cerr << text << (text.ends_with('\n') ? "" : "\n");
  logger::Debugf("exit with error: %s", base::ErrorText(result));
  const int code = signal::ExitStatus(result) == 130 ? 130 : 1;
  cleaner::SetExitStatus(code);
  return code;
}

}  // namespace zuvak::davido
