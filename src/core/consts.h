// Process-wide settings read by many subsystems: time-outs and the environment table, host-check
// levels and items, and the cluster names reserved for command words.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "core/dbversion.h"

namespace zuvak::consts {

// Written only while the program initialises (InitEnvValues), read afterwards.
extern base::Duration SSHConnectTimeout;
extern base::Duration CmdExecuteTimeout;

inline constexpr const char* kEnvHome = "ZUVAK_HOME";
inline constexpr const char* kEnvDataDir = "ZUVAK_DATA_DIR";
inline constexpr const char* kEnvSSHConnectTimeout = "ZUVAK_SSH_CONNECT_TIMEOUT";
inline constexpr const char* kEnvCmdExecuteTimeout = "ZUVAK_CMD_EXECUTE_TIMEOUT";
inline constexpr const char* kEnvLogPath = "ZUVAK_LOG_PATH";
inline constexpr const char* kEnvNoCheckVersion = "ZUVAK_NO_CHECK_VERSION";
inline constexpr const char* kEnvNotLimitCMNodes = "ZUVAK_NOT_LIMIT_CM_NODES";
inline constexpr const char* kEnvEnableTimeoutWhenBuildDB = "ZUVAK_ENABLE_TIMEOUT_WHEN_BUILD_DB";
inline constexpr const char* kEnvExperimental = "ZUVAK_EXPERIMENTAL";
inline constexpr const char* kEnvSourceServer = "ZUVAK_SOURCE_SERVER";
inline constexpr const char* kEnvSkipDeleteDebugLog = "ZUVAK_SKIP_DELETE_DEBUG_LOG";

// The environment table in its fixed order, and each variable's effective value.
const std::vector<std::string>& EnvNames();
extern std::map<std::string, std::string> EnvValues;

// 0 when the variable is unset or empty or does not parse (the last with a warning).
base::Duration parseEnvDuration(const std::string& name);
// Fills EnvValues and applies the time-out variables.
void InitEnvValues();

// The result level of a host check.
using MsgLevel = int;
inline constexpr MsgLevel kMsgLevelOK = 1;
inline constexpr MsgLevel kMsgLevelWarning = 2;
inline constexpr MsgLevel kMsgLevelAbnormal = 3;
inline constexpr MsgLevel kMsgLevelExecuteError = 4;
// Coloured name ("OK", "Warning", "Abnormal", "ExecuteError"); empty for other values.
std::string MsgLevelString(MsgLevel level);

// A host-check item, printed "A%d".
using CheckItemNumber = int;
std::string CheckItemString(CheckItemNumber item);
struct CheckItem {
  CheckItemNumber number;
  std::vector<std::string> checkers;
  std::string description;
};
// A1 to A19 in order.
const std::vector<CheckItem>& CheckItems();

const std::set<std::string>& ReservedClusterNames();

}  // namespace zuvak::consts

namespace zuvak::antidep {

// Answers set by the upgrade subsystem while the program initialises.
// IsInUpgradeHook: whether an upgrade of the cluster is under way (default false).
// UpgradeVersionHook: whether every instance finished the upgrade, and the target version record
// when known (default false and none).
extern std::function<bool(const std::string& cluster)> IsInUpgradeHook;
extern std::function<std::pair<bool, std::optional<dbversion::VersionCfg>>(
    const std::string& cluster)>
    UpgradeVersionHook;

// The recorded upgrade of a cluster: the old and new version records and each instance's step.
struct UpgradeRecord {
  std::optional<dbversion::VersionCfg> OldVerCfg;
  std::optional<dbversion::VersionCfg> NewVerCfg;
  std::map<int, int> Steps;  // instance ID -> current step

  // The instance's step; 0 when it is not recorded.
  int GetStep(int id) const;
};
// UpgradeRecordHook: the record of the cluster's upgrade state file; throws what reading it
// throws. Default: an empty record (not in upgrade).
extern std::function<UpgradeRecord(const std::string& cluster)> UpgradeRecordHook;

}  // namespace zuvak::antidep
