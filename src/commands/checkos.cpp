/*
 * Builds the checkos command. The item list is turned into numbers and an optional topology file
 * is loaded and validated before the checker is created, so bad input fails before any check runs.
 * The options live in shared objects, because the flag definitions and the run are separate
 * closures that outlast the factory. After the run the result rows are scanned, and rows that
 * report an execution error make the command itself fail.
 */
#include "commands/checkos.h"

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "check/oschecker/oschecker.h"
#include "commands/commands.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "topology/config.h"

namespace zuvak::commands {
namespace {

using i18n::T;

// Searches the catalogue itself, so an item added there is accepted without a change here.
bool IsItem(int64_t n) {
  for (const auto& item : consts::CheckItems()) {
    if (item.number == n) return true;
  }
  return false;
}

}  // namespace

std::vector<consts::CheckItemNumber> parseItems(const std::string& text) {
  if (text.empty()) return oschecker::AllItemNumbers();
  // Upper-casing first makes "a1" and "A1" the same. A piece equal to "A" then wins before the
  // others are looked at: "A1,X,A" selects every item although "X" alone would be refused.
  const auto pieces = base::Split(base::ToUpper(text), ",");
  for (const auto& p : pieces) {
    if (p == "A") return oschecker::AllItemNumbers();
  }
  std::vector<consts::CheckItemNumber> out;
  for (const auto& p : pieces) {
    // Blanks around a piece are dropped and empty pieces skipped, so "A1, a3," yields 1 and 3 when
    // both are in the catalogue.
    const std::string piece(base::Trim(p, " "));
    if (piece.empty()) continue;
    int64_t n = 0;
    try {
      // The prefix is optional: "A3" and "3" both give 3. A piece that is no number is reported as
      // an invalid item, not as a parsing failure.
      n = base::Atoi(base::TrimPrefix(piece, "A"));
    } catch (const base::Error&) {
      throw errx::ErrInvalidCheckItem.WithArgs(piece);
    }
    // Membership is tested before the cast, so no number outside the catalogue becomes a
    // CheckItemNumber.
    if (!IsItem(n)) throw errx::ErrInvalidCheckItem.WithArgs(piece);
    out.push_back(static_cast<consts::CheckItemNumber>(n));
  }
  return out;
}

std::string checkOSLong() {
  // Fixed when the program starts, so always English.
  std::string out =
      "Check cluster servers os dependencies.\nTo check all items, enter \"-i A\".\nTo check "
      "multiple status, enter the items in the following format: \"-i A1,A2,A3\".\nItem number "
      "description:\n";
  // The descriptions come from the same catalogue that parseItems accepts, so the help and the
  // accepted items stay in step.
  for (const auto& item : consts::CheckItems()) {
    out += "  '" + consts::CheckItemString(item.number) + "':[ " + item.description + " ]\n";
  }
  return out;
}

std::unique_ptr<vipex::Command> newCheckOSCmd(const std::string& group) {
  auto cmd = NewCommand("checkos", T("Check cluster servers os dependencies"), group, "0.1");
  cmd->Long = checkOSLong();
  cmd->Example = i18n::N_(
      "# Check local host\nzuvak checkos\n\n# Check fixed items in detail mode\nzuvak checkos -i "
      "A1,A2,A3 --detail\n\n# Check cluster with config.yaml, and just show abnormal "
      "detail\nzuvak checkos -f config.yaml --only-abnormal-detail\n\n# Check cluster with "
      "config.yaml and generate warning-level fix commands\nzuvak checkos -f config.yaml "
      "--gen-warning-fix");
  // The flags write into these objects through raw pointers; RunE holds a share of both, which
  // keeps them alive as long as the command.
  auto opt = std::make_shared<oschecker::CmdOption>();
  auto items = std::make_shared<std::string>();
  // Defined when the command is used: a run of another command never needs them.
  cmd->DeferFlags([items, opt](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringVarP(&opt->ConfigFile, "file", "f", "", T("Specify a configuration file of cluster"));
    f.StringVarP(items.get(), "item", "i", "A",
                 T("Specify item number, multiple items are separated by commas"));
    f.StringVarP(&opt->OutputPath, "output", "o", "", T("Specify an output filename"));
    f.BoolVar(&opt->Detail, "detail", false, T("Print detail message of every check item"));
    f.BoolVar(&opt->OnlyAbnormalDetail, "only-abnormal-detail", false,
              T("Only show abnormal messages in detail"));
    f.BoolVar(&opt->GenerateWarningFix, "gen-warning-fix", false,
              T("Output fix script for abnormal and warning items,\ndefault only include abnormal "
                "level"));
  });
  cmd->RunE = [opt, items](vipex::Command& c, const std::vector<std::string>&) {
    opt->ItemNumbers = parseItems(*items);
    // Declared outside the block because the options take only a raw pointer to it: the topology
    // has to live until the checker has finished.
    std::unique_ptr<config::Config> cfg;
    if (!opt->ConfigFile.empty()) {
      cfg = std::make_unique<config::Config>(config::InitFromYaml(opt->ConfigFile, true));
      cfg->Validate();
      opt->Config = cfg.get();
    }
    const auto ctx = c.Context();
    auto checker = oschecker::NewOSChecker(ctx, *opt);
    checker->SetOutput(c.OutOrStdout());
    checker->Run(ctx);
    // An item that could not run on a host is work not done.
    const std::string exec_error = consts::MsgLevelString(consts::kMsgLevelExecuteError);
    int failed = 0;
    // The second column of a result row holds the level as text, so it is compared with the text
    // the same level function produces. Two such rows give "2 check items could not be executed".
    for (const auto& row : checker->GetResults()) failed += row[1] == exec_error ? 1 : 0;
    if (failed > 0) {
      throw base::Error(base::Sprintf(T("%d check items could not be executed"), failed));
    }
  };
  return cmd;
}

}  // namespace zuvak::commands
