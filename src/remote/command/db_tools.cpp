/*
 * Turns a configuration struct into one shell line for cm_ctl, gs_ctl or gs_initdb; nothing is run
 * here. Each builder gathers the options first and leaves what concerns the whole line, such as
 * discarding output or running as another user, to the end. The configuration is moved into the
 * result only once the line is built, so Config() returns the values the line was made from.
 */
#include "remote/command/db_tools.h"

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/encrypt.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/executor.h"

namespace zuvak::command {

namespace {

using util::ShellQuote;

std::string LongOp(std::string_view name) { return "--" + std::string(name); }
std::string LongOp(std::string_view name, std::string_view value) {
  return LongOp(name) + " " + ShellQuote(value);
}

// Whole seconds without a unit: a timeout of 90 seconds gives "-t 90". The callers leave the
// option out for a zero duration.
std::string TimeoutPart(base::Duration timeout) {
  return base::Sprintf("-t %.0f", timeout.Seconds());
}

// Options the gs_initdb line sets itself.
bool IsIgnoreOption(std::string_view option) {
  // Compared as prefixes after trimming, so "--pgdata=/x" and " -D /x" are both caught, and so is
  // a longer option that merely begins like one of these.
  static const char* const kOwn[] = {"--nodename", "-D", "--pgdata",  "-X",
                                     "--xlogdir",  "-w", "--pwpasswd"};
  auto trimmed = base::TrimSpace(option);
  for (const char* own : kOwn) {
    if (trimmed.starts_with(own)) return true;
  }
  return false;
}

}  // namespace

std::string CmResAttrs::String() const {
  std::vector<std::string> pairs;
  // The map iterates in key order, so equal attributes give the same text whatever order they were
  // set in: b=2 and a=1 become "a=1,b=2".
  for (const auto& [k, v] : *this) pairs.push_back(k + "=" + v);
  return base::Join(pairs, ",");
}

CmCtlCmd NewCmCtlCmd(CmCtlCmdConfig cfg) {
  std::vector<std::string> parts = {base::Sprintf(
      ". ~/%s; %s %s", kDBEnvFile, ShellQuote(cfg.AppDir + "/bin/cm_ctl"), cfg.Action)};
  if (cfg.Action == "res") {
    // Written back into cfg rather than a local, because the tests below and the returned
    // configuration both rely on the filled-in action.
    if (cfg.ResAction.empty()) cfg.ResAction = "add";
    parts.push_back(LongOp(cfg.ResAction));
    parts.push_back(LongOp("res_name", cfg.ResName));
    if (cfg.ResAction == "add") parts.push_back(LongOp("res_attr", cfg.ResAttr.String()));
    // The same attributes travel under another option here: "add" passes them as --res_attr,
    // "edit" as --add_inst. With another resource action they are left out and just the name is
    // sent.
    if (cfg.ResAction == "edit") parts.push_back(LongOp("add_inst", cfg.ResAttr.String()));
  }
  if (!cfg.DataDir.empty()) parts.push_back("-D " + ShellQuote(cfg.DataDir));
  if (cfg.NodeID > 0) parts.push_back(base::Sprintf("-n %d", cfg.NodeID));
  if (cfg.Timeout > base::Duration()) parts.push_back(TimeoutPart(cfg.Timeout));
  if (!cfg.AzName.empty()) parts.push_back("-z " + ShellQuote(cfg.AzName));
  CmCtlCmd out;
  out.cmd_ = base::Join(parts, " ");
  // "|| true" makes the line end with status 0 whatever cm_ctl returned, so the caller can't learn
  // of a failure from the status or the output.
  if (cfg.IgnoreErr) out.cmd_ += "  > /dev/null 2>&1 || true";
  out.cfg_ = std::move(cfg);
  return out;
}

GsctlCmd NewGsctlCmd(GsctlCmdConfig cfg) {
  // Without an application directory the bare name is looked up on PATH, after the environment
  // file has been sourced.
  std::string tool =
      cfg.AppDir.empty() ? "gs_ctl" : ShellQuote(base::path::Join(cfg.AppDir, "bin/gs_ctl"));
  std::vector<std::string> parts = {
      base::Sprintf(". ~/%s; %s %s -w", kDBEnvFile, tool, cfg.Action)};
  if (!cfg.DataDir.empty()) parts.push_back("-D " + ShellQuote(cfg.DataDir));
  if (cfg.Timeout > base::Duration()) parts.push_back(TimeoutPart(cfg.Timeout));
  // Both lambdas read cfg by reference, so they have to run before cfg is moved into the result.
  // An empty role or mode adds nothing.
  auto role = [&] {
    if (!cfg.Role.empty()) parts.push_back("-M " + ShellQuote(base::ToLower(cfg.Role)));
  };
  auto shutdown = [&] {
    if (!cfg.ShutdownMode.empty()) parts.push_back("-m " + ShellQuote(cfg.ShutdownMode));
  };
  if (cfg.Action == "stop") {
    shutdown();
  } else if (cfg.Action == "start") {
    role();
  } else if (cfg.Action == "restart") {
    role();
    shutdown();
  } else if (cfg.Action == "build") {
    role();
    parts.push_back("-b " + ShellQuote(cfg.BuildMode.empty() ? "full" : cfg.BuildMode));
    parts.push_back("-r 300");
  } else if (cfg.Action == "failover") {
    if (!cfg.Term.empty()) parts.push_back("-T " + ShellQuote(cfg.Term));
  } else if (cfg.Action == "switchover") {
    // Two spellings, two different options: "f" gives -f and "fast" gives -m fast. Another value
    // adds no option.
    if (cfg.SwitchoverMode == "f") parts.push_back("-f");
    if (cfg.SwitchoverMode == "fast") parts.push_back("-m fast");
  }
  GsctlCmd out;
  out.cmd_ = base::Join(parts, " ");
  if (cfg.IgnoreOutput) out.cmd_ += "  > /dev/null 2>&1 || true";
  // Wrapped last, so that sourcing the environment file, the tool and the redirection all belong
  // to the command handed to the other user.
  if (!cfg.User.empty()) out.cmd_ = executor::WrapRunUser(cfg.User, out.cmd_);
  out.cfg_ = std::move(cfg);
  return out;
}

GsInitDBCmd NewGsInitDBCmd(GsInitDBCmdCfg cfg) {
  // Checked before anything else, so no options are processed and no password is decrypted for a
  // configuration that can't be used.
  if (cfg.NodeName.empty()) throw base::Error("nodename cannot be empty");
  std::vector<std::string> opts;
  bool locale = false;
  bool encoding = false;
  for (const auto& opt : cfg.Opts) {
    if (IsIgnoreOption(opt)) {
      logger::Warnf(i18n::T("initdb: ignore option (%s) in config file"), opt);
      continue;
    }
    auto trimmed = base::TrimSpace(opt);
    locale = locale || trimmed.starts_with("--locale");
    // "-E" is the short form: adding --encoding after it would override the user's choice.
    encoding = encoding || trimmed.starts_with("--encoding") || trimmed.starts_with("-E");
    // "-E UTF8" is a flag and its value: each word quoted alone, so none reaches the shell as
    // syntax and gs_initdb still sees two arguments.
    for (const auto& word : base::Fields(trimmed)) opts.push_back(ShellQuote(word));
  }
  // Defaults apply only where the configuration made no choice. Options "-E UTF8" and "-D /x" end
  // up as -E, UTF8 and --no-locale: the second is dropped with a warning, and -E keeps the default
  // encoding out.
  if (!locale) opts.push_back("--no-locale");
  if (!encoding) opts.push_back("--encoding=UTF-8");
  GsInitDBCmd out;
  // "&&" here, unlike the ";" in the other two builders: gs_initdb doesn't start when sourcing the
  // environment file fails.
  std::string line = base::Sprintf(". ~/%[1]s && %[2]s --nodename %[3]s %[4]s", kDBEnvFile,
                                   ShellQuote(cfg.AppDir + "/bin/gs_initdb"),
                                   ShellQuote(cfg.NodeName), base::Join(opts, " "));
  if (!cfg.DataDir.empty()) line += " -D " + ShellQuote(cfg.DataDir);
  if (!cfg.XlogDir.empty()) line += " -X " + ShellQuote(cfg.XlogDir);
  if (!cfg.DBPassword.empty()) {
    // A failed decryption is logged and the line goes on without --pwpasswd. The exception leaves
    // before anything is appended, and the flag is set after the append, so CarriesPassword() is
    // true just when the password is in the line.
    try {
      // gs_initdb takes the password only as this argument: it has no form that reads a file or
      // standard input, so while it runs the host's other users can read the password in its
      // process list. The line must not be logged either.
      line += " --pwpasswd " + ShellQuote(encrypt::Decrypt(cfg.DBPassword));
      out.carries_password_ = true;
    } catch (const std::exception& e) {
      logger::Warnf(i18n::T("decrypt password failed:\nerror: %s"), e.what());
    }
  }
  if (!cfg.OSUser.empty()) line = executor::WrapRunUser(cfg.OSUser, line);
  out.cmd_ = std::move(line);
  out.cfg_ = std::move(cfg);
  return out;
}

}  // namespace zuvak::command
