// A task chain: tasks bound to one executor, run in order up to the first failure, and undone
// in reverse on request. Builders append one task each and return the chain for stringing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/task/task.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
class Instance;
class LogicNode;
}  // namespace zuvak::clusterinfo

namespace zuvak::task {

struct UntarOption;
struct UlimitForm;
class TaskDsscmd;
using DsscmdOption = std::function<void(TaskDsscmd&)>;

enum class Status { kPending = 1, kDone = 2, kFailedIgnored = 3, kFailed = 4 };

struct Options {
  std::shared_ptr<logger::Logger> lg;  // default: the process logger
  bool SkipRollback = false;
  bool HideLog = false;
  bool IgnoreErr = false;
};
using OptionFunc = std::function<void(Options&)>;

OptionFunc WithLogger(std::shared_ptr<logger::Logger> lg);
OptionFunc WithSkipRollback(bool skip);
OptionFunc WithIgnoreError(bool ignore);

// Code on the workstation as a step; `reverse` may be empty.
using TaskFuncBody = std::function<void(const base::Context&, logger::Logger&)>;

class Chain {
 public:
  Chain(std::string name, std::shared_ptr<executor::Executor> exec,
        const std::vector<OptionFunc>& opts = {});
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  void SetNext(std::unique_ptr<Task> task);
  // Throws the first failure that is not ignored; the tasks behind it stay pending. A failure
  // once the context has ended is never ignored.
  void Run(const base::Context& ctx);
  // The names of the tasks whose failure was ignored, in order.
  std::vector<std::string> IgnoredFailures() const;
  // Undoes the done tasks, last first, each on a context nothing cancels; throws the first
  // rollback failure and leaves the earlier tasks as they are.
  void Rollback();

  size_t Len() const;
  std::vector<Status> Statuses() const;
  const Task& At(size_t i) const;

  // Repeated directories are dropped, the first of each kept in place.
  Chain& Mkdir(std::string owner, std::string mode, std::vector<std::string> dirs);
  // Nothing is appended for an empty list.
  Chain& Chmod(std::string mode, bool recursive, std::vector<std::string> paths);
  Chain& Chown(std::string user, std::string path, bool recursive);
  Chain& Copy(std::string user, std::string from, std::string to, bool override_files,
              bool skip_if_not_exist);
  Chain& Touch(std::string user, std::string filepath, std::string mode);
  Chain& RmDir(std::string dir, std::string owner);
  Chain& RmFile(std::vector<std::string> files);
  Chain& Write(std::string bs, std::string target_filepath, std::string owner, std::string mode,
               bool check_exist);
  Chain& Upload(std::string local_file, std::string remote_file);
  // No option: every option off.
  Chain& Untar(std::string tarball, std::string dir, const UntarOption* option = nullptr);
  Chain& SetCron(std::string cron_name, std::string cron_task, std::string user);
  Chain& RmCron(std::string cron_key_word);
  Chain& SetCronAllow(std::shared_ptr<executor::Executor> sudoexec, std::string user);
  Chain& RmCronAllow(std::string user);
  Chain& AddUser(std::string username, std::string group, std::string password, bool sudoer);
  Chain& RmUser(std::string user);
  Chain& RmUserFilesInDir(std::string user, std::string dir);
  Chain& RmProfile(std::string user);
  Chain& SetUlimits(std::vector<UlimitForm> forms);
  Chain& RmUlimits(std::string user);
  Chain& KillUserProc(std::string user, std::vector<std::string> proc_names);
  Chain& Ipcrm(std::string user);
  Chain& RmHBA(std::string hba_path, std::vector<std::string> rm_hosts);
  Chain& SetCMConf(std::string filepath, std::map<std::string, std::string> kv_map);
  Chain& SaveUpgradeVersion(std::string user, std::string version_cfg_path,
                            std::string upgrade_version_path);
  // Nothing is appended for an empty list.
  Chain& SetCap(std::string file_path, std::vector<std::string> caps);
  Chain& FixLdLib(std::string binary, std::string libdir);
  Chain& FixPsutil(std::string pylibdir);
  // Builders of the tasks over the cluster model, defined beside those tasks in cluster/.
  Chain& SetProfile(std::shared_ptr<clusterinfo::Instance> inst,
                    std::vector<std::string> custom_profiles);
  Chain& InitDB(std::vector<std::string> opts, std::shared_ptr<clusterinfo::Instance> inst,
                std::string node_name);
  Chain& SetGUC(std::shared_ptr<clusterinfo::Instance> inst,
                std::map<std::string, std::string> conf);
  Chain& SetHBA(std::shared_ptr<clusterinfo::Instance> inst, std::vector<std::string> auths);
  Chain& KillDB(std::shared_ptr<clusterinfo::Instance> inst, bool cm_enabled);
  Chain& MakeStaticConfig(std::string target_path, int64_t local_node_id,
                          clusterinfo::ClusterInfo& cinfo);
  // Each option changes the new task before it is appended.
  Chain& Dsscmd(std::string action, std::shared_ptr<clusterinfo::LogicNode> ln,
                clusterinfo::ClusterInfo& cinfo, const std::vector<DsscmdOption>& opts = {});
  Chain& Function(std::string desc, TaskFuncBody func, TaskFuncBody reverse = nullptr);
  Chain& PureCmd(std::string cmd, std::string desc, std::string user, std::string rollback_cmd,
                 executor::ExecOpts opts = {});

  std::string Name;
  Options Opt;
  std::shared_ptr<executor::Executor> Exec;

 private:
  struct Node {
    std::unique_ptr<Task> task;
    Status status = Status::kPending;
  };
  mutable std::mutex lock_;
  std::vector<Node> nodes_;
};

std::unique_ptr<Chain> NewChain(std::string name, std::shared_ptr<executor::Executor> exec,
                                const std::vector<OptionFunc>& opts = {});

}  // namespace zuvak::task
