// The host checks' contract: a finding (message) with its level and fix command, the result of
// one checker on one host, what every check receives, and the registry of checkers by name.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/consts.h"

namespace zuvak::config {
class Config;
}
namespace zuvak::clusterinfo {
class Instance;
}

namespace zuvak::oschecker {

using consts::MsgLevel;

struct message {
  consts::MsgLevel MsgLevel = consts::kMsgLevelOK;
  std::string Msg;
  std::string FixCmd;
};

struct CheckResult {
  std::string Item;
  std::vector<message> Messages;

  void Append(message m) { Messages.push_back(std::move(m)); }
  // The highest level of the messages; 1 without any.
  MsgLevel Level() const;
  // The one message's text; else "<level>: <text>" of each message from `level` up, one a line.
  std::string getMessage(MsgLevel level) const;
  // The fix commands of the messages from `level` up, wrapped for the fix script; comment entries
  // stay bare lines. Kernel parameter fixes end with "sysctl -p".
  std::vector<std::string> getFixCmds(MsgLevel level) const;
};

// Level 4 with the error's text, or the normal result when `err` is null.
CheckResult ErrResult(const std::string& item, const std::exception_ptr& err);
CheckResult ErrResult(const std::string& item, const std::exception& err);
CheckResult NormalResult(const std::string& item);

// The wrapper around one fix command in the fix script; it reports the command when it fails.
std::string WrapFixCmd(const std::string& cmd);

struct CheckOption {
  config::Config* cfg = nullptr;
  bool precheck = false;
};

class Checker {
 public:
  virtual ~Checker() = default;
  // Never throws: a failure is a level 4 result.
  virtual CheckResult Check(const base::Context& ctx, const CheckOption& option) = 0;
  virtual std::string Name() const = 0;
};

using factory = std::function<std::unique_ptr<Checker>(std::shared_ptr<clusterinfo::Instance>)>;

// Every checker by name, filled once (registerAllCheckers). Tests may swap entries.
std::map<std::string, factory>& checkerFactories();

}  // namespace zuvak::oschecker
