/*
 * Holds the process-wide time-outs, the table of environment values, fixed lists for host checks
 * and cluster names, and the hooks through which code asks about an upgrade. InitEnvValues goes
 * through EnvNames, lets parseEnvDuration read the two time-outs, and stores a value for each
 * name. The fixed lists are built on the first call and handed out by reference, so callers share
 * one copy. The hooks start with answers that mean no upgrade and are replaced by assignment.
 */
#include "core/consts.h"


#include "base/format.h"
#include "core/color.h"
#include "core/env.h"
#include "core/logger.h"

namespace zuvak::consts {

using namespace std::chrono_literals;

// One minute to connect and ten for a command, unless InitEnvValues finds a positive duration in
// the environment.
base::Duration SSHConnectTimeout = base::Duration(60s);
base::Duration CmdExecuteTimeout = base::Duration(600s);
std::map<std::string, std::string> EnvValues;

// Only names listed here reach EnvValues; kEnvExperimental, kEnvSourceServer and
// kEnvSkipDeleteDebugLog are declared in the header but are not in the table.
const std::vector<std::string>& EnvNames() {
  static const std::vector<std::string> names = {
      kEnvHome,    kEnvDataDir,        kEnvSSHConnectTimeout, kEnvCmdExecuteTimeout,
      kEnvLogPath, kEnvNoCheckVersion, kEnvNotLimitCMNodes,   kEnvEnableTimeoutWhenBuildDB};
  return names;
}

// Zero stands for "no usable value", which InitEnvValues takes as "keep the present setting", so a
// mistyped time-out costs a warning and does not stop the start-up.
base::Duration parseEnvDuration(const std::string& name) {
  std::string value = env::Getenv(name.c_str());
  if (value.empty()) return base::Duration();
  try {
    return base::ParseDuration(value);
  } catch (const std::exception&) {
    // Runs before the catalogues and the console logger exist: English, initial form.
    logger::Warn(base::Sprintf("ignore invalid env %q=%q", name, value));
    return base::Duration();
  }
}

void InitEnvValues() {
  EnvValues.clear();
  for (const auto& name : EnvNames()) {
    if (name == kEnvCmdExecuteTimeout) {
      // Zero and negative durations fail the test and leave the time-out as it is. The table then
      // gets the setting in use, not the raw text: with the variable unset at the first call, it
      // shows the default of 600 seconds in the form String gives.
      if (auto d = parseEnvDuration(name); d > base::Duration()) CmdExecuteTimeout = d;
      EnvValues[name] = CmdExecuteTimeout.String();
    } else if (name == kEnvSSHConnectTimeout) {
      if (auto d = parseEnvDuration(name); d > base::Duration()) SSHConnectTimeout = d;
      EnvValues[name] = SSHConnectTimeout.String();
    } else {
      // The other variables are stored as read, without a check; an unset one still gets an entry
      // under its name.
      EnvValues[name] = env::Getenv(name.c_str());
    }
  }
}

std::string MsgLevelString(MsgLevel level) {
  switch (level) {
    case kMsgLevelOK:
      return color::Sprint(32, "OK");
    case kMsgLevelWarning:
      return color::Sprint(33, "Warning");
    case kMsgLevelAbnormal:
      return color::Sprint(31, "Abnormal");
    case kMsgLevelExecuteError:
      return color::Sprint(31, "ExecuteError");
    // Takes 0 as well, so a level left at zero prints as nothing.
    default:
      return "";
  }
}

std::string CheckItemString(CheckItemNumber item) { return "A" + std::to_string(item); }

// Each number is written out, not derived from the position; with the list in order, item 9 stands
// at index 8. Items 9 and 10 group several checkers under one number.
const std::vector<CheckItem>& CheckItems() {
  static const std::vector<CheckItem> items = {
      {1, {"Check_OS_Version"}, "OS version status"},
      {2, {"Check_Kernel_Version"}, "Kernel version status"},
      {3, {"Check_Unicode"}, "Unicode status"},
      {4, {"Check_TimeZone"}, "Time zone status"},
      {5, {"Check_Swap_Memory_Configure"}, "Swap memory status"},
      {6, {"Check_SysCtl_Parameter"}, "System control parameters"},
      {7, {"Check_FileSystem_Configure"}, "File system configuration status"},
      {8, {"Check_Disk_Configure"}, "Disk configuration status"},
      {9, {"Check_BlockDev_Configure", "Check_Logical_Block"}, "Pre-read block size status"},
      {10,
       {"Check_NR_Request", "Check_Asynchronous_IO_Request", "Check_IO_Configure"},
       "IO scheduler status"},
      {11, {"Check_Network_Configure"}, "Network card status"},
      {12, {"Check_Time_Consistency"}, "Time consistency status"},
      {13, {"Check_Firewall_Status"}, "Firewall service status"},
      {14, {"Check_THP_Status"}, "THP service status"},
      {15, {"Check_Dependent_Package"}, "System dependency packages"},
      {16, {"Check_CPU_Instruction_Set"}, "CPU Instruction Set"},
      {17, {"Check_Port"}, "Port status"},
      {18, {"Check_Selinux"}, "Selinux status"},
      {19, {"Check_User_Ulimit"}, "User ulimit config"},
  };
  return items;
}

// Lookup in the set is exact and case-sensitive: "install" is in it, "Install" is not.
const std::set<std::string>& ReservedClusterNames() {
  // "faliover" is spelt this way among the command words, so "failover" stays usable.
  static const std::set<std::string> names = {"checkos",
                                              "install",
                                              "ls",
                                              "download",
                                              "encrypt",
                                              "env",
                                              "exec",
                                              "register",
                                              "self",
                                              "upgrade",
                                              "template",
                                              "uninstall",
                                              "docs",
                                              "distribute",
                                              "candidate",
                                              "faliover",
                                              "switchover",
                                              "disable-autostart",
                                              "enable-autostart",
                                              "install-vyxha",
                                              "install-plugin",
                                              "refresh",
                                              "start",
                                              "stop",
                                              "status",
                                              "restart",
                                              "scale-out",
                                              "scale-in",
                                              "shell",
                                              "show-config",
                                              "show-guc",
                                              "show-hba",
                                              "modify-comment",
                                              "set-guc",
                                              "set-hba",
                                              "rm-hba"};
  return names;
}

}  // namespace zuvak::consts

namespace zuvak::antidep {

// The default lambda lets code ask before the upgrade subsystem has assigned its own; calling an
// empty std::function would throw std::bad_function_call.
std::function<bool(const std::string&)> IsInUpgradeHook = [](const std::string&) { return false; };
std::function<std::pair<bool, std::optional<dbversion::VersionCfg>>(const std::string&)>
    UpgradeVersionHook = [](const std::string&) {
      return std::pair<bool, std::optional<dbversion::VersionCfg>>{false, std::nullopt};
    };
// The default record has no versions and no steps, so its GetStep gives 0 for any ID.
std::function<UpgradeRecord(const std::string&)> UpgradeRecordHook = [](const std::string&) {
  return UpgradeRecord{};
};

// With Steps holding 1 -> 3, GetStep(1) gives 3 and GetStep(2) gives 0. A recorded step of 0 looks
// the same as a missing instance, so a caller that must tell them apart has to look in Steps
// itself.
int UpgradeRecord::GetStep(int id) const {
  auto it = Steps.find(id);
  return it == Steps.end() ? 0 : it->second;
}

}  // namespace zuvak::antidep
