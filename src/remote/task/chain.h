// A task chain: tasks bound to one executor, run in order up to the first failure, and undone
// in reverse on request. Builders append one task each and return the chain for stringing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/task/task.h"

namespace zuvak::task {

struct UntarOption;
struct UlimitForm;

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
  // Throws the first failure that is not ignored; the tasks behind it stay pending.
  void Run(const base::Context& ctx);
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
