// Diagnostic collection: read-only facts of every logic node of a cluster (OS, libraries,
// packages, CPU, memory, disks, IPC), written with the cluster's topology and version into one
// YAML data file and packed with the topology file into an archive in the working directory.
// The archive may leave the operator's hands, so no password or passphrase goes into it.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/dbversion.h"
#include "remote/platform/distro.h"
#include "topology/yaml/node.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
class LogicNode;
}  // namespace zuvak::clusterinfo

namespace zuvak::collect {

struct Option {
  std::string ConfigFile;  // the topology file given; empty when the cluster was named
  std::string ClusterName;
};

struct OSData {
  std::string OSRelease;
  std::string GlibcVersion;
  std::string PyVersion;
  std::string SSHVersion;
  std::string KyInfo;
};

struct CPUData {
  std::string Bit;
  std::string Load;
  std::string Profile;
};

struct MemData {
  std::string FreeStatus;
  std::string MemInfo;
};

struct DiskData {
  std::string DfStatus;
  std::string DiskStats;
};

struct IPCData {
  std::string Status;
  std::string Limit;
};

struct LogicNodeData {
  std::string User;
  std::string IP;
  platform::Distro Distro;
  OSData OS;
  std::vector<std::string> SoLibs;
  std::vector<std::string> Thirds;
  CPUData CPU;
  MemData Mem;
  DiskData Disk;
  IPCData IPC;
};

struct Result {
  std::string ZUVAKVersion;
  std::optional<dbversion::VersionCfg> DBVersion;  // none: not stored, or not found
  std::string Config;
  std::vector<LogicNodeData> Nodes;

  // The YAML encoding of the data file.
  void Dump(std::ostream& out) const;
};

// The commands of the blocks, as sent to the hosts.
extern const char* const kThirdsScript;

class Collector {
 public:
  Collector(Option opt, clusterinfo::ClusterInfo& cinfo) : opt_(std::move(opt)), cinfo_(&cinfo) {}

  // Collects from all logic nodes at once; the first failure cancels the others and is thrown
  // before anything is written. Then writes the data file and the archive.
  void Collect(const base::Context& ctx);

  // What the run wrote: the archive's path in the working directory.
  const std::string& ArchivePath() const { return archive_; }

 private:
  void collectNode(const base::Context& ctx, clusterinfo::LogicNode& node);
  Result gatherResults(const base::Context& ctx);
  void dump(const base::Context& ctx);

  Option opt_;
  clusterinfo::ClusterInfo* cinfo_;
  std::mutex mu_;
  std::map<std::string, LogicNodeData> node_results_;  // by "user@host"
  std::string archive_;
};

std::unique_ptr<Collector> NewCollector(Option opt, clusterinfo::ClusterInfo& cinfo);

// Every password and passphrase of a topology tree replaced by "***" (empty ones stay empty).
void RedactSecrets(yaml::Node& node);

}  // namespace zuvak::collect
