/*
 * Turns the messages of a check into what gets reported: one overall level, one text and a list of
 * repair commands, the last two filtered by a minimum level. The builders at the end make
 * one-message results for a normal outcome or an exception, so a failed check has the same shape
 * as a finding. An empty message list counts as OK, with an empty text and no commands.
 */
#include <algorithm>

#include "base/errors.h"
#include "base/format.h"
#include "check/oschecker/checker.h"
#include "core/util.h"

namespace zuvak::oschecker {

MsgLevel CheckResult::Level() const {
  MsgLevel level = consts::kMsgLevelOK;
  for (const auto& m : Messages) level = std::max(level, m.MsgLevel);
  return level;
}

// A single message is returned bare, without level prefix and whatever its level; the filter
// applies from two messages on.
std::string CheckResult::getMessage(MsgLevel level) const {
  if (Messages.size() == 1) return Messages[0].Msg;
  std::string out;
  for (const auto& m : Messages) {
    if (m.MsgLevel < level) continue;
    if (!out.empty()) out += "\n";
    out += base::Sprintf("%s: %s", consts::MsgLevelString(m.MsgLevel), m.Msg);
  }
  return out;
}

// The command runs in a subshell, so a multi-line command is judged by the status of its last
// line.
std::string WrapFixCmd(const std::string& cmd) {
  // The echoed copy is one shell word, so quotes inside the command cannot end it early.
  return "if ! (" + cmd + "); then echo " +
         util::ShellQuote("[ERROR] Execute failed. Command: " + cmd) + "; fi;";
}

std::vector<std::string> CheckResult::getFixCmds(MsgLevel level) const {
  std::vector<std::string> out;
  for (const auto& m : Messages) {
    if (m.MsgLevel < level || m.FixCmd.empty()) continue;
    // A comment entry is advice for the operator; wrapped, it would comment out the rest.
    out.push_back(m.FixCmd.starts_with("#") ? m.FixCmd : WrapFixCmd(m.FixCmd));
  }
  // Edits to the configuration file take effect once loaded, so the load comes after the collected
  // edits.
  if (Item == "Check_SysCtl_Parameter" && !out.empty()) out.push_back("sysctl -p");
  return out;
}

CheckResult ErrResult(const std::string& item, const std::exception_ptr& err) {
  if (!err) return NormalResult(item);
  return CheckResult{item, {{consts::kMsgLevelExecuteError, base::ErrorText(err), ""}}};
}

CheckResult ErrResult(const std::string& item, const std::exception& err) {
  return CheckResult{item, {{consts::kMsgLevelExecuteError, err.what(), ""}}};
}

CheckResult NormalResult(const std::string& item) {
  return CheckResult{item, {{consts::kMsgLevelOK, "Normal", ""}}};
}

}  // namespace zuvak::oschecker
