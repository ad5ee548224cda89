// The VyxHA daemon added to and removed from a cluster without cluster manager: node.conf and the
// hosts checked, the package and node.conf placed in an install directory of the database user,
// the package's install.sh run as root from that directory while it is root's, to register the
// systemd unit, the unit started, and an install record (vyxha.info) kept in the cluster's
// metadata directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "addons/vyxha_conf.h"
#include "base/context.h"
#include "cluster/clusterinfo.h"
#include "topology/config.h"

namespace zuvak::executor {
class Executor;
}
namespace zuvak::logger {
class Logger;
}
namespace zuvak::task {
class Chain;
}

namespace zuvak::vyxha {

inline constexpr char kDefaultVersion[] = "2.4.20";
inline constexpr char kDefaultServiceName[] = "vyxha";

struct InstallOption {
  std::string ConfigPath;
  std::string PkgPath;  // local file, "http..." address or empty (the repository's)
  std::string VyxHAVersion;
  std::string InstallDir;  // empty: <base_dir>/vyxha
  int AgentPort = 0;       // not read: node.conf has it
  bool SkipCheck = false;
  bool SkipStart = false;
  bool SkipRollback = false;
  std::string SyncStandby;
  std::string ServiceName;
  bool AssumeYes = false;

  void Validate(const config::Config& cfg);
};

// Throws unless `name` is a plain systemd unit name: it goes into root's commands and a path.
void CheckServiceName(const std::string& name);
// Throws unless the install directory, which its removal deletes whole, stays clear of the
// cluster's directories: it may not equal, contain or lie inside one of them, nor equal or
// contain a base directory.
void CheckInstallDir(const std::string& dir, const clusterinfo::ClusterInfo& cinfo);
// For the database user's home directory on one host: the install directory may not equal or
// contain it.
void CheckInstallDirHome(const std::string& dir, const std::string& user, const std::string& home);
// Root's command that makes the install directory `dir` root's before install.sh runs from it
// (the script finds its files through its own path): its tree root-owned and writable by no one
// else, with the package unpacked anew from root's copy `pkg` (also unpacked in `tree`) and
// node.conf copied anew from `conf`. Refuses a `dir` that is a link or no directory; once in it,
// works through "." only, so that a link put in its place later leads nowhere. Notes in root's
// private directory `state` what it took, for HandBackTakenCommand.
std::string TakeInstallDirCommand(const std::string& dir, const std::string& tree,
                                  const std::string& pkg, const std::string& conf,
                                  const std::string& state);
// Root's command that gives the install directory's whole tree to the database user: after a
// failed install.sh or at a second signal, so that the user's rollback can remove it.
std::string HandBackCommand(const std::string& dir, const std::string& user);
// Root's command, after a successful install.sh, that gives the database user back what the
// take noted in `state`: the entries install.sh neither made nor changed, and the directories
// that were there with the owner and mode the take left. The rest stays as install.sh left it
// (a setuid bit or file capability survives); its paths, relative to `dir`, are printed one a
// line, quoted where needed. Refuses a `dir` that is not the directory taken.
std::string HandBackTakenCommand(const std::string& dir, const std::string& user,
                                 const std::string& state);
// Whether a path read from a host may be used in a command: absolute, clean and not "/".
bool IsUsablePath(const std::string& path);

struct HAMetaData {
  std::string InstallDir;
  bool IsInstall = false;
  std::vector<std::string> Hosts;
  std::string ServiceName;

  std::string Yaml() const;
  // Replaces the file atomically.
  void Save(const std::string& path) const;
  // Throws base::Error with the YAML reader's text for a file that does not decode.
  static HAMetaData FromYaml(std::string_view text);
};

class Installer {
 public:
  Installer();
  ~Installer();

  config::Config* Topo = nullptr;
  std::unique_ptr<clusterinfo::ClusterInfo> Cinfo;
  std::shared_ptr<InstallOption> Opt;
  clusterinfo::InstanceList TargetInstances;
  std::vector<std::string> ToBeCreatedDirs;

  void Deploy(const base::Context& ctx);
  void ConfirmTable() const;

  // Steps of Deploy, reachable for tests.
  // Whether a daemon runs on the primary; the record of what was found when it does.
  bool checkIsHAInstalled(const base::Context& ctx, HAMetaData* found);
  // Reads and validates node.conf and sets the targets; the per-host checks unless `skip_hosts`.
  void checkNodeConf(const base::Context& ctx, bool skip_hosts);
  void preparePackage(const base::Context& ctx);
  void run(const base::Context& ctx);

 private:
  void checkInstance(const base::Context& ctx, clusterinfo::Instance& inst);
  void deployToHost(const base::Context& ctx, clusterinfo::Instance& inst);
  void startService(const base::Context& ctx, clusterinfo::Instance& inst);
  // Takes the install directory, runs install.sh from it and gives back what was taken.
  void runInstallScript(const base::Context& ctx, executor::Executor& sudo, const std::string& user,
                        const std::string& data_dir, logger::Logger& lg);
  // Gives the install directory's whole tree, root's while install.sh runs, to the database user.
  void handBack(const base::Context& ctx, executor::Executor& sudo, const std::string& user);
  // Stops, disables and removes the service's unit on the host, once install.sh may have written
  // it.
  void removeUnit(executor::Executor& sudo, logger::Logger& lg);
  // Takes back every host whose deployment finished: its unit, unless one was there before,
  // and its files.
  void undoDeployed();

  // A host whose deployment finished.
  struct Deployed {
    std::shared_ptr<executor::Executor> sudo;
    std::unique_ptr<task::Chain> chain;
    bool had_unit = false;  // the service's unit was there before install.sh ran
    std::string user;
    std::shared_ptr<logger::Logger> lg;
  };

  // The hosts whose install directory is root's now; handed back by the clean-up list when a
  // second signal ends the process before the run does.
  struct Taken;

  HANodeConf conf_;
  std::shared_ptr<Taken> taken_;
  std::mutex dirs_mu_;      // guards ToBeCreatedDirs while the checks run in parallel
  std::mutex deployed_mu_;  // guards deployed_ while the deployments run in parallel
  std::vector<Deployed> deployed_;
};

std::unique_ptr<Installer> NewInstaller(const base::Context& ctx, config::Config* cfg,
                                        std::shared_ptr<InstallOption> opt);
// The same over a model already built (whose nodes may run on executors set by the caller).
std::unique_ptr<Installer> NewInstallerForModel(std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                                                config::Config* cfg,
                                                std::shared_ptr<InstallOption> opt);

class Uninstaller {
 public:
  config::Config* Cfg = nullptr;
  std::unique_ptr<clusterinfo::ClusterInfo> Cinfo;

  void Run(const base::Context& ctx);

 private:
  void exec(const base::Context& ctx, clusterinfo::LogicNode& ln, const std::string& svc,
            const std::string& dir);

  std::atomic<int32_t> isUninstall{0};
};

std::unique_ptr<Uninstaller> NewUninstaller(const base::Context& ctx, config::Config* cfg);
std::unique_ptr<Uninstaller> NewUninstallerForModel(std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                                                    config::Config* cfg);

}  // namespace zuvak::vyxha
