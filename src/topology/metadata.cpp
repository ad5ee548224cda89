/*
 * Manages the stored state of the clusters on the workstation: where their files are, and how
 * topologies and version records are read, saved, listed and removed. InitMetadata resolves the
 * directories into one process-wide record, on which the path functions depend, so it has to run
 * before them. Cluster names are checked before they become paths. A topology is read through a
 * size-limited read, YAML decoding and a comparison of the name inside with its directory; a save
 * goes the other way, under the cluster's lock when its directory exists. The files written here
 * are created private to the user.
 */
#include "topology/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "core/consts.h"
#include "core/env.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/flock.h"
#include "core/homedir.h"
#include "core/logger.h"
#include "core/util.h"
#include "core/validate.h"
#include "core/version.h"
#include "topology/codec.h"
#include "topology/yaml/decode.h"
#include "topology/yaml/emit.h"
#include "topology/yaml/parse.h"

namespace zuvak::metadata {
namespace {

Metadata g_meta;
bool g_initialized = false;

// One directory level, 0700; anything already at the path is accepted.
void MakeDirIfNotExist(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as present even when its target is
  // missing.
  if (lstat(dir.c_str(), &st) == 0) return;
  try {
    // errno still belongs to the lstat above. Only a missing path goes on to mkdir, which makes a
    // single level: the parent must exist.
    if (errno != ENOENT) throw file::PathError("stat", dir, errno);
    if (mkdir(dir.c_str(), 0700) != 0) throw file::PathError("mkdir", dir, errno);
  } catch (...) {
    base::Wrap(base::Sprintf("make dir %q", dir));
  }
}

// The cluster directory with its missing parents; 0700 because it holds scrambled passwords.
void EnsureClusterDir(const std::string& dir) {
  if (file::IsExist(dir)) return;
  try {
    file::MkdirAll(dir, 0700);
  } catch (const std::exception& e) {
    throw errx::ErrCreateDir.WithArgs(dir, e.what());
  }
}

// Replaces a file atomically; a new file is created private (0600), since these files carry
// scrambled passwords and host credentials.
void SavePrivate(const std::string& path, std::string_view data) {
  // O_EXCL makes the open succeed only when the file is new, which gives it mode 0600 before any
  // data is written. EEXIST is the normal case of replacing a file and goes straight on to the
  // save.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
  } else if (errno != EEXIST) {
    throw file::PathError("open", path, errno);
  }
  file::Save(path, data);
}

std::string TopologyPath(const std::string& cluster) {
  return ClusterPath(cluster, {"topology.yml"});
}

// Reading and parsing fail with different errors, so a caller can tell a file that cannot be read,
// or is too large, from one with bad content.
config::Config DecodeConfig(const std::string& path) {
  std::string text;
  try {
    text = file::ReadRegularFile(path, file::kMaxConfigFileSize);
  } catch (const std::exception& e) {
    throw errx::ErrReadConfig.WithArgs(path, e.what());
  }
  try {
    return config::ConfigFromYaml(text);
  } catch (const std::exception& e) {
    throw errx::ErrUnmarshalConfig.WithArgs(path, e.what());
  }
}

std::string EncodeConfig(const config::Config& cfg) {
  try {
    return config::ToYaml(cfg);
  } catch (const std::exception& e) {
    throw errx::ErrMarshalConfig.WithArgs(e.what());
  }
}

void WriteConfig(const std::string& path, const config::Config& cfg) {
  // Encoding is finished before the file is touched, so a topology that cannot be encoded leaves
  // the stored one as it was. It also stays outside the try block, which keeps its own error from
  // being reported as a failed save.
  std::string data = EncodeConfig(cfg);
  try {
    SavePrivate(path, data);
  } catch (const std::exception& e) {
    throw errx::ErrSaveConfig.WithArgs(e.what());
  }
}

}  // namespace

void CheckClusterName(const std::string& cluster) {
  util::ValidateName(cluster);
  // "." would resolve to the data directory itself and ".." to its parent, so a call such as
  // Remove would reach far beyond one cluster.
  if (cluster == "." || cluster == ".." || cluster.starts_with("-")) {
    throw errx::ErrInvalidName.WithArgs(cluster);
  }
}

// The order matters: the home comes first because the default data, cache and log directories lie
// below it and each is made one level at a time. The user's home directory is looked up even when
// the environment sets the path, so a failure there stops the start in either case.
void InitMetadata() {
  std::string user_home;
  try {
    user_home = homedir::HomeDir();
  } catch (...) {
    base::Wrap("get current user");
  }
  Metadata m;
  m.Home = env::Getenv(consts::kEnvHome);
  if (m.Home.empty()) m.Home = base::path::Join(user_home, ".zuvak");
  // The resolved path is published, not just the environment's value, so a default such as
  // /home/u/.zuvak shows up here too.
  consts::EnvValues[consts::kEnvHome] = m.Home;
  MakeDirIfNotExist(m.Home);

  m.DataDir = env::Getenv(consts::kEnvDataDir);
  if (m.DataDir.empty()) m.DataDir = base::path::Join(m.Home, "data");
  consts::EnvValues[consts::kEnvDataDir] = m.DataDir;
  MakeDirIfNotExist(m.DataDir);

  m.CacheDir = base::path::Join(m.Home, "cache");
  m.LogDir = base::path::Join(m.Home, "log");
  MakeDirIfNotExist(m.CacheDir);
  MakeDirIfNotExist(m.LogDir);

  g_meta = m;
  // Passes a function instead of a list: each call reads the stored clusters again and so sees
  // later saves and removals.
  config::InjectAllClustersFunc([] { return GetAllClusters(); });
  g_meta.Flush();
  // Set last, so a first start that fails at an earlier step still counts as not initialized.
  g_initialized = true;
}

void Metadata::Flush() const {
  yaml::Node root = yaml::Node::Mapping();
  root.Add("home", yaml::Node::Text(Home));
  root.Add("data_dir", yaml::Node::Text(DataDir));
  root.Add("log_dir", yaml::Node::Text(LogDir));
  root.Add("cache_dir", yaml::Node::Text(CacheDir));
  std::string path = base::path::Join(Home, "metadata.yml");
  std::string text = yaml::Emit(root);
  // Rewritten at every start; an unchanged record is left alone, which spares each start a sync.
  try {
    // A missing or unreadable record throws here, and the empty handler lets control go on to the
    // write below.
    if (file::ReadRegularFile(path, file::kMaxConfigFileSize) == text) return;
  } catch (const std::exception&) {
  }
  SavePrivate(path, text);
}

const Metadata& Get() { return g_meta; }
bool Initialized() { return g_initialized; }

// Joins the elements below the home; without elements it gives the home itself. Unlike
// ClusterPath, it does not check them.
std::string Path(std::initializer_list<std::string> elems) {
  std::vector<std::string> parts{g_meta.Home};
  parts.insert(parts.end(), elems.begin(), elems.end());
  // The views point into parts, which must not change or go away before the join.
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return base::path::JoinAll(views);
}

// Builds on the data directory, which the environment may place outside the home:
// ClusterPath("c1", {"ca"}) gives <data>/c1/ca. The other functions that take a cluster name rely
// on the check made here.
std::string ClusterPath(const std::string& cluster, std::initializer_list<std::string> elems) {
  CheckClusterName(cluster);
  std::vector<std::string> parts{g_meta.DataDir, cluster};
  parts.insert(parts.end(), elems.begin(), elems.end());
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return base::path::JoinAll(views);
}

std::string LogDir() { return g_meta.LogDir; }
std::string BinaryDir() { return Path({"bin"}); }
std::string GetProfilePath() { return Path({"profile"}); }
std::string ClusterCAPath(const std::string& cluster) { return ClusterPath(cluster, {"ca"}); }
std::string GetAuthDBPath(const std::string& cluster) { return ClusterPath(cluster, {"auth.db"}); }
std::string GetVyxHAMetaPath(const std::string& cluster) {
  return ClusterPath(cluster, {"vyxha.info"});
}

std::string ClusterTmpPath(const std::string& cluster) {
  std::string dir = ClusterPath(cluster, {"tmp"});
  // Holds key files of the credential store while a command runs: private like its parent.
  if (!file::IsExist(dir)) file::MkdirAll(dir, 0700);
  return dir;
}

// Calling this creates the tmp directory as a side effect.
std::string ClusterUpgradeDir(const std::string& cluster) {
  return base::path::Join(ClusterTmpPath(cluster), "upgrade");
}

std::pair<std::string, bool> GetCache(const std::string& name) {
  std::string p = base::path::Join(g_meta.CacheDir, name);
  return {p, file::IsExist(p)};
}

// A cluster exists when its topology file does: a directory holding just a version record does not
// count.
bool Exist(const std::string& cluster) {
  std::string p = TopologyPath(cluster);
  struct stat st {};
  if (stat(p.c_str(), &st) == 0) return true;
  // ENOTDIR means that a part of the path is a file, so no topology can be there. Other failures,
  // such as denied access, are thrown, since they do not show that the cluster is absent.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw file::PathError("stat", p, errno);
}

config::Config ReadStoredConfig(const std::string& dir, const std::string& cluster) {
  CheckClusterName(cluster);
  const std::string path = base::path::Join(dir, cluster, "topology.yml");
  config::Config cfg = DecodeConfig(path);
  // A save goes to the directory of the name inside: loaded under another name, the topology
  // would overwrite that cluster's.
  const std::string inside = cfg.Global ? cfg.Global->ClusterName : std::string();
  if (inside != cluster) {
    throw base::Error(base::Sprintf("topology %s names cluster %q, not %q of its directory", path,
                                    inside, cluster));
  }
  return cfg;
}

config::Config GetClusterConfig(const std::string& cluster) {
  // Tested first so that an unknown cluster gives its own error and not a failed read.
  if (!Exist(cluster)) throw errx::ErrClusterNotFound.WithArgs(cluster);
  return ReadStoredConfig(g_meta.DataDir, cluster);
}

std::string LockPath(const std::string& cluster) { return ClusterPath(cluster, {".pid.lock"}); }

void SaveConfig(config::Config* cfg) {
  if (version::IsDAVIDO()) return;
  if (cfg == nullptr) throw base::Error("nil config when save");
  if (!cfg->Global || cfg->Global->ClusterName.empty()) throw base::Error("empty cluster name");
  const std::string& cluster = cfg->Global->ClusterName;
  // Building the path also checks the name, before any lock is taken.
  std::string target = TopologyPath(cluster);
  std::optional<flock::Flock> taken;
  // The lock file lies inside the cluster directory, so there is nothing to lock while that
  // directory is missing.
  if (file::IsDir(ClusterPath(cluster))) {
    flock::Flock lock = flock::New(LockPath(cluster));
    // When this run already holds the lock, taken stays empty, and the guard below does not
    // release a lock that the surrounding command still needs.
    if (!lock.HeldByMe()) {
      try {
        lock.Lock();
      } catch (const flock::ErrLockBusy&) {
        logger::Debugf("cluster %s is locked by another run: its topology is not saved", cluster);
        return;
      }
      taken = std::move(lock);
    }
  }
  // Releases the lock on each way out, exceptions included, but only if this call took it. Errors
  // are caught because an exception leaving a destructor would end the program.
  struct Release {
    std::optional<flock::Flock>& lock;
    ~Release() {
      if (!lock) return;
      try {
        lock->Unlock();
      } catch (const std::exception& e) {
        logger::Debugf("unlock %s: %s", lock->Path(), e.what());
      }
    }
  } release{taken};
  bool stored = false;
  try {
    stored = Exist(cluster);
  } catch (const std::exception&) {
    stored = false;
  }
  // A stored topology that cannot be read fails the save: starting it over would lose its
  // creation time without anyone noticing.
  cfg->CreateTime = stored ? GetClusterConfig(cluster).CreateTime : base::Time::Now();
  // The update time is new at each save, while the creation time carries over from the stored
  // topology. Both are set in the caller's object as well.
  cfg->UpdateTime = base::Time::Now();
  WriteConfig(target, *cfg);
}

// The cluster must have a topology; if it has one but no version.yml, the error of the failed read
// comes through instead.
dbversion::VersionCfg GetDBVersion(const std::string& cluster) {
  if (!Exist(cluster)) throw errx::ErrClusterNotFound.WithArgs(cluster);
  std::string text =
      file::ReadRegularFile(ClusterPath(cluster, {"version.yml"}), file::kMaxConfigFileSize);
  try {
    return VersionCfgFromYaml(text);
  } catch (...) {
    base::Wrap("unmarshal version cfg");
  }
}

// Turns each standard exception from the lookup, an unknown cluster included, into "none" with a
// debug line, for callers that can do without the record.
std::optional<dbversion::VersionCfg> StoredDBVersion(const std::string& cluster) {
  try {
    auto stored = GetDBVersion(cluster);
    if (!(stored == dbversion::VersionCfg{})) return stored;
  } catch (const std::exception& e) {
    logger::Debugf("no stored db version of %s: %s", cluster, e.what());
  }
  return std::nullopt;
}

void SaveVersion(const std::string& cluster, const dbversion::VersionCfg& record) {
  if (version::IsDAVIDO()) return;
  // Creates the cluster directory, so the version can be stored before there is a topology.
  EnsureClusterDir(ClusterPath(cluster));
  std::string data;
  try {
    data = VersionCfgToYaml(record);
  } catch (...) {
    base::Wrap("marshal version cfg");
  }
  SavePrivate(ClusterPath(cluster, {"version.yml"}), data);
}

void Remove(const std::string& cluster) {
  std::error_code ec;
  // Deletes the whole cluster directory, with its credentials and lock file. A directory that is
  // already gone counts as success.
  std::filesystem::remove_all(ClusterPath(cluster), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw base::Error("remove " + ClusterPath(cluster) + ": " + ec.message());
  }
}

// Lists the entries that have a valid cluster name and hold a topology.yml file; others are passed
// over silently. A missing data directory gives an empty list.
std::vector<std::string> List() {
  std::vector<std::string> names;
  if (file::IsExist(g_meta.DataDir)) {
    for (const auto& entry : file::ListDir(g_meta.DataDir)) {
      try {
        CheckClusterName(entry);
      } catch (const std::exception&) {
        continue;  // not a directory name this program makes
      }
      if (file::IsFile(base::path::Join(g_meta.DataDir, entry, "topology.yml"))) {
        names.push_back(entry);
      }
    }
  }
  logger::Debugf("found clusters: %v", names);
  return names;
}

// One topology that cannot be read fails the whole call; GetAllClusterList can collect such
// failures instead.
std::map<std::string, config::Config> GetAllClusters() {
  std::map<std::string, config::Config> out;
  for (const auto& name : List()) out.emplace(name, GetClusterConfig(name));
  return out;
}

std::vector<config::Config> GetAllClusterList(ReadFailures* failed) {
  std::vector<config::Config> out;
  for (const auto& name : List()) {
    try {
      out.push_back(GetClusterConfig(name));
    } catch (...) {
      if (failed == nullptr) throw;
      // Keeps the exception itself, so the caller can rethrow it later with its type intact.
      failed->emplace_back(name, std::current_exception());
    }
  }
  // The sort is stable: clusters with equal creation times keep the order of List.
  std::stable_sort(out.begin(), out.end(), [](const config::Config& a, const config::Config& b) {
    return a.CreateTime.After(b.CreateTime);
  });
  return out;
}

bool IsVyxHAInstalled(const std::string& cluster) {
  return file::IsExist(GetVyxHAMetaPath(cluster));
}

// Changes only the name inside the file; the directory keeps its old name. Until the directory is
// renamed to match, ReadStoredConfig refuses the topology, which is also why this reads with
// DecodeConfig directly. The create and update times stay as stored.
void RenameClusterConfig(const std::string& dir, const std::string& cluster,
                         const std::string& new_name) {
  CheckClusterName(cluster);
  CheckClusterName(new_name);
  std::string path = base::path::Join(dir, cluster, "topology.yml");
  config::Config cfg = DecodeConfig(path);
  if (!cfg.Global) throw base::Error(base::Sprintf("no global section in %s", path));
  cfg.Global->ClusterName = new_name;
  WriteConfig(path, cfg);
}

// Tries up to ten random suffixes and returns the first name without a stored topology. Nothing is
// created for the name, so it is free only as of the check.
std::string SuffixedClusterName(const std::string& cluster) {
  for (int i = 0; i < 10; ++i) {
    std::string candidate = base::Sprintf("%s_%s", cluster, util::RandomString(3, 2));
    if (!Exist(candidate)) return candidate;
  }
  throw base::Error(base::Sprintf("failed to generate new cluster name for %q", cluster));
}

std::vector<std::string> ListCaches() { return file::ListDir(g_meta.CacheDir); }

void RemoveAllCaches() {
  std::error_code ec;
  // The cache directory itself goes too; InitMetadata makes it again at the next start.
  std::filesystem::remove_all(g_meta.CacheDir, ec);
  if (ec) throw base::Error("remove " + g_meta.CacheDir + ": " + ec.message());
}

// Writes the five keys even when their values are empty, always in the same order.
std::string VersionCfgToYaml(const dbversion::VersionCfg& v) {
  yaml::Node root = yaml::Node::Mapping();
  root.Add("vendor", yaml::Node::Text(v.Vendor));
  root.Add("version", yaml::Node::Text(v.Version));
  root.Add("number", yaml::Node::Text(v.Number));
  root.Add("commit_id", yaml::Node::Text(v.CommitID));
  root.Add("raw_version", yaml::Node::Text(v.RawVersion));
  return yaml::Emit(root);
}

dbversion::VersionCfg VersionCfgFromYaml(std::string_view text) {
  yaml::Node root = yaml::Parse(text);
  dbversion::VersionCfg v;
  // An empty document gives a default record, which StoredDBVersion then treats as none. In a
  // mapping, absent keys leave their members empty and unknown keys are not looked at.
  if (root.IsNull()) return v;
  auto entries = yaml::MappingEntries(root, "");
  auto get = [&](const char* key, std::string* out) {
    if (auto it = entries.find(key); it != entries.end()) *out = yaml::DecodeText(*it->second, key);
  };
  get("vendor", &v.Vendor);
  get("version", &v.Version);
  get("number", &v.Number);
  get("commit_id", &v.CommitID);
  get("raw_version", &v.RawVersion);
  return v;
}

void ResetForTest() {
  // Only the state in memory is cleared: the files stay, and so does the function handed to
  // topology validation.
  g_meta = Metadata{};
  g_initialized = false;
}

}  // namespace zuvak::metadata
