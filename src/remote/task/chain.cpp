/*
 * Runs an ordered list of tasks against one executor and can undo the finished ones afterwards.
 * The builder methods each wrap their arguments in a task and pass it to SetNext, which queues it
 * as pending; nothing touches the host until Run. Run records a status per task, and Rollback
 * later reads those statuses to decide what to undo, so the two share state through the node list.
 * Run and Rollback walk that list without taking the lock, so the chain must be fully built before
 * either starts, and a task must not append to its own chain.
 */
#include "remote/task/chain.h"

#include <algorithm>
#include <exception>

#include "base/errors.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "remote/executor/executor.h"
#include "remote/task/cron_tasks.h"
#include "remote/task/db_tasks.h"
#include "remote/task/file_tasks.h"
#include "remote/task/generic.h"
#include "remote/task/lib_tasks.h"
#include "remote/task/user_tasks.h"

namespace zuvak::task {

using i18n::T;

// The logger replaces the default one and is dereferenced unchecked by Run and Rollback, so it
// must not be null. The lambda copies its captured pointer on each call, so one option can serve
// several chains.
OptionFunc WithLogger(std::shared_ptr<logger::Logger> lg) {
  return [lg = std::move(lg)](Options& o) { o.lg = lg; };
}
OptionFunc WithSkipRollback(bool skip) {
  return [skip](Options& o) { o.SkipRollback = skip; };
}
OptionFunc WithIgnoreError(bool ignore) {
  return [ignore](Options& o) { o.IgnoreErr = ignore; };
}

Chain::Chain(std::string name, std::shared_ptr<executor::Executor> exec,
             const std::vector<OptionFunc>& opts)
    : Name(std::move(name)), Exec(std::move(exec)) {
  // The default is set before the options run, so WithLogger can override it. Options apply in
  // order, and a later one wins over an earlier one that sets the same field.
  Opt.lg = logger::Default();
  for (const auto& o : opts) o(Opt);
}

std::unique_ptr<Chain> NewChain(std::string name, std::shared_ptr<executor::Executor> exec,
                                const std::vector<OptionFunc>& opts) {
  return std::make_unique<Chain>(std::move(name), std::move(exec), opts);
}

// Takes ownership of the task. It must not be null, because Run calls through the pointer without
// a check.
void Chain::SetNext(std::unique_ptr<Task> task) {
  std::lock_guard<std::mutex> lock(lock_);
  nodes_.push_back({std::move(task), Status::kPending});
}

size_t Chain::Len() const {
  std::lock_guard<std::mutex> lock(lock_);
  return nodes_.size();
}

std::vector<Status> Chain::Statuses() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<Status> out;
  for (const auto& n : nodes_) out.push_back(n.status);
  return out;
}

// Asks each ignored task for its text at call time, so the result is a snapshot; while nothing has
// run, or nothing was ignored, it is empty.
std::vector<std::string> Chain::IgnoredFailures() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::string> out;
  for (const auto& n : nodes_) {
    if (n.status == Status::kFailedIgnored) out.push_back(n.task->String());
  }
  return out;
}

// An index past the end throws std::out_of_range. The returned reference outlives the lock and
// stays valid when more tasks are appended, since the list holds pointers and growing it does not
// move the tasks themselves.
const Task& Chain::At(size_t i) const {
  std::lock_guard<std::mutex> lock(lock_);
  return *nodes_.at(i).task;
}

// Starts at the first task whatever the statuses say, so a second call executes tasks already done
// once more.
void Chain::Run(const base::Context& ctx) {
  auto& lg = *Opt.lg;
  lg.Debugf("start task chain: %q", Name);
  lg.Debugf("execute with user: %s@%s", Exec->User(), Exec->Host());
  for (auto& node : nodes_) {
    // An ended context is no failure to go past: every task behind it would fail the same way.
    ctx.ThrowIfDone();
    if (!Opt.HideLog) lg.Info(node.task->String());
    // The executor is handed over here rather than in the builders, so a task has none from the
    // chain until its turn comes. Rollback relies on this having happened, which holds because it
    // visits only done tasks.
    node.task->SetExecutor(Exec);
    try {
      node.task->Execute(ctx, lg);
      node.status = Status::kDone;
    } catch (...) {
      auto err = std::current_exception();
      // The context is checked again because it may have ended while the task was running; the
      // failure then stops the chain even with IgnoreErr set.
      if (!Opt.IgnoreErr || ctx.Done()) {
        lg.Errorf(T("task execute failed\nAddress: %s@%s\nTask: %s\nError: %s"), Exec->User(),
                  Exec->Host(), node.task->String(), base::ErrorText(err));
        // The status must be set before the rethrow, which leaves the loop. HideLog does not
        // silence the error logged above, only the progress and ignored-error lines.
        node.status = Status::kFailed;
        throw;
      }
      if (!Opt.HideLog) lg.Warnf(T("ignore error: %s"), base::ErrorText(err));
      node.status = Status::kFailedIgnored;
    }
  }
}

void Chain::Rollback() {
  auto& lg = *Opt.lg;
  if (Opt.SkipRollback) {
    lg.Info(T("skip rollback"));
    return;
  }
  // Rollback must still run after the operation's own context was cancelled.
  auto ctx = base::Context::Background();
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    // Failed and ignored tasks are skipped, so whatever they changed before failing stays. With
    // statuses done, ignored, done, failed, pending, the third task is undone first, then the
    // first. Statuses are not reset, so a second call would undo the same tasks again.
    if (it->status == Status::kDone) it->task->Rollback(ctx, lg);
  }
}

Chain& Chain::Mkdir(std::string owner, std::string mode, std::vector<std::string> dirs) {
  std::vector<std::string> unique;
  for (auto& d : dirs) {
    // Compares exact text: "/a", "/b", "/a" becomes "/a", "/b", while "/a" and "/a/" both stay.
    // The string is moved only after the search, which still needs its value.
    if (std::find(unique.begin(), unique.end(), d) == unique.end()) unique.push_back(std::move(d));
  }
  SetNext(NewTaskMkdir(std::move(owner), std::move(mode), std::move(unique)));
  return *this;
}

Chain& Chain::Chmod(std::string mode, bool recursive, std::vector<std::string> paths) {
  // An empty list leaves the chain's length unchanged, so positions passed to At depend on which
  // builders really appended.
  if (!paths.empty()) SetNext(NewTaskChmod(std::move(mode), recursive, std::move(paths)));
  return *this;
}

Chain& Chain::Chown(std::string user, std::string path, bool recursive) {
  SetNext(NewTaskChown(std::move(user), std::move(path), recursive));
  return *this;
}

Chain& Chain::Copy(std::string user, std::string from, std::string to, bool override_files,
                   bool skip_if_not_exist) {
  SetNext(NewTaskCopy(std::move(user), std::move(from), std::move(to), override_files,
                      skip_if_not_exist));
  return *this;
}

Chain& Chain::Touch(std::string user, std::string filepath, std::string mode) {
  SetNext(NewTaskTouch(std::move(user), std::move(filepath), std::move(mode)));
  return *this;
}

Chain& Chain::RmDir(std::string dir, std::string owner) {
  SetNext(NewTaskRmDir(std::move(dir), std::move(owner)));
  return *this;
}

Chain& Chain::RmFile(std::vector<std::string> files) {
  SetNext(NewTaskRmFile(std::move(files)));
  return *this;
}

Chain& Chain::Write(std::string bs, std::string target_filepath, std::string owner,
                    std::string mode, bool check_exist) {
  SetNext(NewTaskWrite(std::move(bs), std::move(target_filepath), std::move(owner), std::move(mode),
                       check_exist));
  return *this;
}

Chain& Chain::Upload(std::string local_file, std::string remote_file) {
  SetNext(NewTaskUpload(std::move(local_file), std::move(remote_file)));
  return *this;
}

Chain& Chain::Untar(std::string tarball, std::string dir, const UntarOption* option) {
  // The option is copied during this call, so the caller's object need not live until Run.
  SetNext(NewTaskUntar(std::move(tarball), std::move(dir), option ? *option : UntarOption{}));
  return *this;
}

Chain& Chain::SetCron(std::string cron_name, std::string cron_task, std::string user) {
  SetNext(NewTaskSetCron(std::move(cron_name), std::move(cron_task), std::move(user)));
  return *this;
}

Chain& Chain::RmCron(std::string cron_key_word) {
  SetNext(NewTaskRmCron(std::move(cron_key_word)));
  return *this;
}

// The task carries this second executor in addition to the chain's own, which Run still sets on it
// as on every other task.
Chain& Chain::SetCronAllow(std::shared_ptr<executor::Executor> sudoexec, std::string user) {
  SetNext(NewTaskSetCronAllow(std::move(sudoexec), std::move(user)));
  return *this;
}

Chain& Chain::RmCronAllow(std::string user) {
  SetNext(NewTaskRmCronAllow(std::move(user)));
  return *this;
}

Chain& Chain::AddUser(std::string username, std::string group, std::string password, bool sudoer) {
  SetNext(NewTaskAddUser(std::move(username), std::move(group), std::move(password), sudoer));
  return *this;
}

Chain& Chain::RmUser(std::string user) {
  SetNext(NewTaskRmUser(std::move(user)));
  return *this;
}

Chain& Chain::RmUserFilesInDir(std::string user, std::string dir) {
  SetNext(NewTaskRmUserFiles(std::move(user), std::move(dir)));
  return *this;
}

Chain& Chain::RmProfile(std::string user) {
  SetNext(NewTaskRmProfile(std::move(user)));
  return *this;
}

Chain& Chain::SetUlimits(std::vector<UlimitForm> forms) {
  SetNext(NewTaskSetUlimits(std::move(forms)));
  return *this;
}

Chain& Chain::RmUlimits(std::string user) {
  SetNext(NewTaskRmUlimits(std::move(user)));
  return *this;
}

Chain& Chain::KillUserProc(std::string user, std::vector<std::string> proc_names) {
  SetNext(NewTaskKillUserProcess(std::move(user), std::move(proc_names)));
  return *this;
}

Chain& Chain::Ipcrm(std::string user) {
  SetNext(NewTaskIpcrm(std::move(user)));
  return *this;
}

Chain& Chain::RmHBA(std::string hba_path, std::vector<std::string> rm_hosts) {
  SetNext(NewTaskRmHBA(std::move(hba_path), std::move(rm_hosts)));
  return *this;
}

Chain& Chain::SetCMConf(std::string filepath, std::map<std::string, std::string> kv_map) {
  SetNext(NewTaskSetCMConf(std::move(filepath), std::move(kv_map)));
  return *this;
}

Chain& Chain::SaveUpgradeVersion(std::string user, std::string version_cfg_path,
                                 std::string upgrade_version_path) {
  SetNext(NewTaskSaveUpgradeVersion(std::move(user), std::move(version_cfg_path),
                                    std::move(upgrade_version_path)));
  return *this;
}

Chain& Chain::SetCap(std::string file_path, std::vector<std::string> caps) {
  if (!caps.empty()) SetNext(NewTaskSetCap(std::move(file_path), std::move(caps)));
  return *this;
}

Chain& Chain::FixLdLib(std::string binary, std::string libdir) {
  SetNext(NewTaskFixLdLib(std::move(binary), std::move(libdir)));
  return *this;
}

Chain& Chain::FixPsutil(std::string pylibdir) {
  SetNext(NewTaskFixPsutil(std::move(pylibdir)));
  return *this;
}

// Both callables are kept until the chain is run or rolled back, so anything they capture by
// reference must live that long.
Chain& Chain::Function(std::string desc, TaskFuncBody func, TaskFuncBody reverse) {
  SetNext(NewTaskFunc(std::move(desc), std::move(func), std::move(reverse)));
  return *this;
}

Chain& Chain::PureCmd(std::string cmd, std::string desc, std::string user, std::string rollback_cmd,
                      executor::ExecOpts opts) {
  SetNext(NewTaskPureCmd(std::move(cmd), std::move(desc), std::move(user), std::move(rollback_cmd),
                         std::move(opts)));
  return *this;
}

}  // namespace zuvak::task
