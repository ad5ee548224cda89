// The OS check engine: runs the selected items A1 to A19 on every database host of a topology
// (after a precheck of the tools they need), prints the results table and writes the fix script.
#pragma once

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "check/oschecker/checker.h"
#include "core/consts.h"
#include "core/timer.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
}
namespace zuvak::logger {
class Logger;
}

namespace zuvak::oschecker {

using consts::CheckItemNumber;

struct CmdOption {
  std::string ConfigFile;
  std::vector<CheckItemNumber> ItemNumbers;
  config::Config* Config = nullptr;  // owned by the caller; outlives the engine
  bool Detail = false;
  bool OnlyAbnormalDetail = false;
  std::string OutputPath;
  bool GenerateWarningFix = false;
  bool SkipGenerateFix = false;
  bool SkipPrintResults = false;
};

// Item numbers 1 to 19.
std::vector<CheckItemNumber> AllItemNumbers();

class OSChecker {
 public:
  using HostResults = std::map<std::string, CheckResult>;

  OSChecker(const OSChecker&) = delete;
  OSChecker& operator=(const OSChecker&) = delete;
  // Waits for host tasks a cancellation left running.
  ~OSChecker();

  // Precheck, items, fix script; prints the results on every way out. Throws error 4010 when a
  // required tool is missing, or the context's error when cancelled.
  void Run(const base::Context& ctx);

  // One row per item and checker: name, level text, message.
  std::vector<std::vector<std::string>> GetResults();
  void PrintResults(std::ostream& out, bool with_msg, bool no_color);
  // Writes the fix script into the working directory; no file without fix commands.
  void DumpFixCmdsToFile();
  void DumpFixCmds(std::ostream& out) const;

  // Where Run prints the results (standard output by default).
  void SetOutput(std::ostream& out) { out_ = &out; }
  clusterinfo::ClusterInfo& Cluster() { return *cinfo_; }
  const std::string& FixScript() const { return fix_script_; }

 private:
  friend std::unique_ptr<OSChecker> NewOSChecker(const base::Context& ctx, CmdOption opt);
  OSChecker() = default;

  void Precheck(const base::Context& ctx);
  void Check(const base::Context& ctx);
  // The results of one checker by host; empty once the engine's error is set.
  HostResults RunChecker(const base::Context& ctx, const factory& make);
  void AddFixCmds(const HostResults& results, MsgLevel level);
  void PrintAtEnd();
  void PrintToFile(const std::string& path);

  std::unique_ptr<config::Config> local_cfg_;  // the topology of a local check
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo_;
  CmdOption cmd_opt_;
  CheckOption check_opt_;
  std::string fix_script_;
  std::map<std::string, std::vector<std::string>> fix_cmds_map_;
  MsgLevel detail_lvl_ = consts::kMsgLevelWarning;
  MsgLevel fix_cmd_lvl_ = consts::kMsgLevelAbnormal;
  std::map<CheckItemNumber, std::map<std::string, factory>> item_map_;
  std::map<CheckItemNumber, std::map<std::string, HostResults>> result_map_;
  std::shared_ptr<logger::Logger> lg_;
  timer::Timer timer_;
  std::exception_ptr err_;
  std::ostream* out_ = &std::cout;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

// Without a topology, the local host is checked. Throws the topology's and the model's errors.
std::unique_ptr<OSChecker> NewOSChecker(const base::Context& ctx, CmdOption opt);

}  // namespace zuvak::oschecker
