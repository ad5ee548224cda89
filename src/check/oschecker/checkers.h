// The checker factories of items A1 to A19 and the pieces of them that tests drive directly.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check/oschecker/checker.h"

namespace zuvak::oschecker {

using Inst = std::shared_ptr<clusterinfo::Instance>;

// Host facts (A1-A5, A12, A16, A17).
std::unique_ptr<Checker> newOSVersionChecker(Inst inst);
std::unique_ptr<Checker> newUnameChecker(Inst inst);
std::unique_ptr<Checker> newUnicodeChecker(Inst inst);
std::unique_ptr<Checker> newTimeZoneChecker(Inst inst);
std::unique_ptr<Checker> newMemoryChecker(Inst inst);
std::unique_ptr<Checker> newTimeConsistencyChecker(Inst inst);
std::unique_ptr<Checker> newCPUInstructionSetChecker(Inst inst);
std::unique_ptr<Checker> newPortChecker(Inst inst);
// Host settings (A13, A14, A18, A19).
std::unique_ptr<Checker> newFirewallStatusChecker(Inst inst);
std::unique_ptr<Checker> newTHPChecker(Inst inst);
std::unique_ptr<Checker> newSelinuxChecker(Inst inst);
std::unique_ptr<Checker> newUserUlimitChecker(Inst inst);
// Packages and tools (A15 and the precheck).
std::unique_ptr<Checker> newDependentPkgChecker(Inst inst);
// Kernel parameters (A6).
std::unique_ptr<Checker> newSysctlParamsChecker(Inst inst);
// Storage (A7-A10).
std::unique_ptr<Checker> newFileSystemConfigChecker(Inst inst);
std::unique_ptr<Checker> newDiskConfigChecker(Inst inst);
std::unique_ptr<Checker> newBlockDevConfiguresChecker(Inst inst);
std::unique_ptr<Checker> newLogicalBlockChecker(Inst inst);
std::unique_ptr<Checker> newNrRequestChecker(Inst inst);
std::unique_ptr<Checker> newAsyncIORequestChecker(Inst inst);
std::unique_ptr<Checker> newIoConfigChecker(Inst inst);
// Network (A11).
std::unique_ptr<Checker> newNetworkChecker(Inst inst);

// The platform text of A1's log line.
struct PlatformFacts {
  std::string Vendor;
  std::string Version;
  int64_t CPUBit = 0;
  bool Suse = false;
};
std::string platformString(const PlatformFacts& d);

// Package query output parsers: the installed version and whether the package was found.
using PkgParser = std::pair<std::string, bool> (*)(const std::string& pkg,
                                                   const std::vector<std::string>& lines);
std::pair<std::string, bool> parseRpmOutput(const std::string& pkg,
                                            const std::vector<std::string>& lines);
std::pair<std::string, bool> parseYumOutput(const std::string& pkg,
                                            const std::vector<std::string>& lines);
std::pair<std::string, bool> parseDpkgOutput(const std::string& pkg,
                                             const std::vector<std::string>& lines);
std::pair<std::string, bool> parseAptOutput(const std::string& pkg,
                                            const std::vector<std::string>& lines);
std::pair<std::string, bool> parseZypperOutput(const std::string& pkg,
                                               const std::vector<std::string>& lines);

struct PkgManager {
  std::string Name;
  std::string CmdFmt;
  PkgParser Parser = nullptr;
  std::string SuggestionFmt;
};
const std::map<std::string, PkgManager>& pkgManagers();

// One line of `mount`.
struct GSMount {
  std::string Partition;
  std::string Dir;
  std::string Type;
  std::set<std::string> Options;
};
struct Mounts {
  std::map<std::string, GSMount> Entries;
  std::string ErrorMsg;
};
Mounts parseMountResults(const std::string& output);

}  // namespace zuvak::oschecker

namespace zuvak::oschecker {
// Whether the program itself runs in a container (A13 then checks nothing); tests replace it.
extern bool (*inDockerProbe)();
}  // namespace zuvak::oschecker
