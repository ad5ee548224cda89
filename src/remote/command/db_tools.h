// Command lines of the database tools on the hosts (cm_ctl, gs_ctl, gs_initdb). Each line first
// sources the database user's environment file; every value from a configuration is quoted.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/duration.h"

namespace zuvak::command {

inline constexpr const char* kDBEnvFile = ".zuvak_vyxdb_env";

// Resource attributes: "name=value" pairs joined by ",".
struct CmResAttrs : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  std::string String() const;
};

struct CmCtlCmdConfig {
  std::string Action;
  std::string User;  // not used by the line
  std::string AppDir;
  std::string DataDir;
  base::Duration Timeout;
  int NodeID = 0;
  std::string AzName;
  bool IgnoreErr = false;
  std::string ResAction;
  std::string ResName;
  CmResAttrs ResAttr;
};

class CmCtlCmd {
 public:
  const std::string& String() const { return cmd_; }
  const CmCtlCmdConfig& Config() const { return cfg_; }

 private:
  friend CmCtlCmd NewCmCtlCmd(CmCtlCmdConfig cfg);
  std::string cmd_;
  CmCtlCmdConfig cfg_;
};
// An empty resource action of "res" becomes "add" in the returned configuration.
CmCtlCmd NewCmCtlCmd(CmCtlCmdConfig cfg);

struct GsctlCmdConfig {
  std::string Action;
  std::string User;  // empty: the executor's user
  std::string AppDir;
  std::string DataDir;
  base::Duration Timeout;
  std::string Role;
  std::string ShutdownMode;
  std::string BuildMode;
  bool IgnoreOutput = false;
  std::string SwitchoverMode;
  std::string Term;
};

class GsctlCmd {
 public:
  const std::string& String() const { return cmd_; }
  const GsctlCmdConfig& Config() const { return cfg_; }

 private:
  friend GsctlCmd NewGsctlCmd(GsctlCmdConfig cfg);
  std::string cmd_;
  GsctlCmdConfig cfg_;
};
GsctlCmd NewGsctlCmd(GsctlCmdConfig cfg);

struct GsInitDBCmdCfg {
  std::string AppDir;
  std::string DataDir;
  std::string NodeName;
  std::string XlogDir;
  std::string OSUser;
  std::string DBPassword;  // scrambled or plain
  std::vector<std::string> Opts;
};

class GsInitDBCmd {
 public:
  const std::string& String() const { return cmd_; }
  const GsInitDBCmdCfg& Config() const { return cfg_; }
  // The line holds the password: run it with WithDontLogCmd(true).
  bool CarriesPassword() const { return carries_password_; }

 private:
  friend GsInitDBCmd NewGsInitDBCmd(GsInitDBCmdCfg cfg);
  std::string cmd_;
  GsInitDBCmdCfg cfg_;
  bool carries_password_ = false;
};
// Throws base::Error "nodename cannot be empty".
GsInitDBCmd NewGsInitDBCmd(GsInitDBCmdCfg cfg);

}  // namespace zuvak::command
