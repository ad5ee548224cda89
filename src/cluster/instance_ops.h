// The records of the instance operations: the observed state of one instance, one replication
// peer of a primary, the options of running a SQL file, and the gs_ctl query parser.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cluster/instance.h"

namespace zuvak::clusterinfo {

struct DBState {
  bool IsRunning = false;
  std::string Role;
  std::string State;
  std::string Detail;
  std::string Upstream;
};

struct Follower {
  std::string Host;
  std::string Role;
  std::string DnState;
  std::string SyncPercent;
  std::string SyncState;
};

struct ExecSQLFileConfig {
  std::string DBName;  // "" means "postgres"
  std::string Filepath;
  bool IsRemoteFile = false;
  std::map<std::string, std::string> KVs;
};

// The library-path probe of GetDBProfiles failed; the lines that do not depend on it are kept.
class DBProfilesError : public base::WrappedError {
 public:
  DBProfilesError(std::vector<std::string> lines, std::exception_ptr cause)
      : base::WrappedError("check rpath", std::move(cause)), lines_(std::move(lines)) {}
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

using SenderMap = std::map<std::string, std::string>;

// One map per sender block of "gs_ctl query", with the derived key "peer_ip".
std::vector<SenderMap> ParseSendersOfQuery(const std::string& text);
// The model's role for a role text of gs_ctl.
std::string ConvertRole(const std::string& role);

}  // namespace zuvak::clusterinfo
