// The metadata home: the directory tree on the workstation that keeps one directory per managed
// cluster (stored topology, database version record, credentials, lock) and the shared cache,
// log, scratch and profile directories.
#pragma once

#include <exception>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dbversion.h"
#include "topology/config.h"

namespace zuvak::metadata {

struct Metadata {
  std::string Home;
  std::string DataDir;
  std::string LogDir;
  std::string CacheDir;

  // Writes <home>/metadata.yml.
  void Flush() const;
};

// Sets up the home and the record, and hands the stored clusters to topology validation.
void InitMetadata();
// The record; empty until InitMetadata has run.
const Metadata& Get();
// Whether InitMetadata has finished successfully.
bool Initialized();

// Paths; nothing is created unless said. A cluster name that cannot be a directory name of its
// own (see CheckClusterName) is refused before it becomes a path.
std::string Path(std::initializer_list<std::string> elems = {});
std::string ClusterPath(const std::string& cluster, std::initializer_list<std::string> elems = {});
std::string LogDir();
std::string BinaryDir();
std::string GetProfilePath();
std::string ClusterCAPath(const std::string& cluster);
std::string GetAuthDBPath(const std::string& cluster);
std::string GetVyxHAMetaPath(const std::string& cluster);
// <data>/<cluster>/tmp, created (with the cluster directory) when missing.
std::string ClusterTmpPath(const std::string& cluster);
// ClusterTmpPath joined with "upgrade"; the upgrade directory itself is not created.
std::string ClusterUpgradeDir(const std::string& cluster);
// <home>/cache/<name> and whether it exists.
std::pair<std::string, bool> GetCache(const std::string& name);

// Throws errx 4017 unless the name passes ValidateName and is not ".", ".." or led by "-".
void CheckClusterName(const std::string& cluster);

bool Exist(const std::string& cluster);
// The stored topology; refused when its cluster_name is not the name of its directory, and when
// the file is not a regular file of at most file::kMaxConfigFileSize bytes.
config::Config GetClusterConfig(const std::string& cluster);
// The same for <dir>/<cluster>/topology.yml, a cluster directory outside the home.
config::Config ReadStoredConfig(const std::string& dir, const std::string& cluster);
// The cluster's lock file (core/flock.h), which runs that change the cluster hold.
std::string LockPath(const std::string& cluster);
// Stores the topology (sets its create and update times); nothing is written in davido. A run
// that does not hold the cluster's lock takes it for the save, and saves nothing (debug log)
// while another run holds it: that run is changing the cluster and stores it itself.
void SaveConfig(config::Config* cfg);
dbversion::VersionCfg GetDBVersion(const std::string& cluster);
// The stored version record; none when missing, unreadable or empty (the hosts then know it).
std::optional<dbversion::VersionCfg> StoredDBVersion(const std::string& cluster);
void SaveVersion(const std::string& cluster, const dbversion::VersionCfg& record);
void Remove(const std::string& cluster);
std::vector<std::string> List();
std::map<std::string, config::Config> GetAllClusters();
// The clusters whose stored topology could not be read, each with its error.
using ReadFailures = std::vector<std::pair<std::string, std::exception_ptr>>;
// Newest first by create time. With `failed`, a cluster whose topology cannot be read is left out
// and noted there; without it, the first such failure fails the call.
std::vector<config::Config> GetAllClusterList(ReadFailures* failed = nullptr);
bool IsVyxHAInstalled(const std::string& cluster);
void RenameClusterConfig(const std::string& dir, const std::string& cluster,
                         const std::string& new_name);
std::string SuffixedClusterName(const std::string& cluster);
std::vector<std::string> ListCaches();
void RemoveAllCaches();

// YAML forms of the version record (keys vendor, version, number, commit_id, raw_version).
std::string VersionCfgToYaml(const dbversion::VersionCfg& v);
dbversion::VersionCfg VersionCfgFromYaml(std::string_view text);

// Forgets the record. Tests only.
void ResetForTest();

}  // namespace zuvak::metadata
