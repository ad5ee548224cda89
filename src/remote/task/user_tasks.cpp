/*
 * Builds the shell commands that manage a database's OS user on a host and runs them through the
 * tasks' ExecCmd. User creation and limit setting read back from the command's output what they
 * really changed, and keep it in members so that Rollback takes back that much and no more. When
 * such a command fails half-way, the partial output is read first, then the undo runs, then the
 * error goes on to the caller. Edits of the limits file go through HostLockedCmd with the same
 * path. Values that reach a shell are quoted with ShellQuote, and those that reach a sed pattern
 * as text go through RegexLiteral first.
 */
#include "remote/task/user_tasks.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "core/encrypt.h"
#include "core/i18n.h"
#include "core/util.h"
#include "remote/command/db_tools.h"
#include "remote/command/user.h"
#include "remote/executor/executor.h"
#include "remote/homedir.h"
#include "remote/task/host_lock.h"
#include "remote/task/pattern.h"

namespace zuvak::task {

using i18n::T;
using util::ShellQuote;

namespace {

struct LimitItem {
  const char* item;
  const char* value;
};
constexpr LimitItem kDefaultLimits[] = {
    {"as", "unlimited"}, {"nproc", "unlimited"}, {"nofile", "1000000"}, {"stack", "unlimited"}};

// Removes the user's own marked lines: anchored on the user field, so "omm" never touches "omm2".
std::string RemoveLimitsCmd(const std::string& user) {
  // For "omm" the sed script is /^omm[[:space:]].*# zuvak added$/d, so a line someone wrote by
  // hand without the marker stays. The -f test makes a missing file a success instead of a sed
  // error.
  return HostLockedCmd(
      kLimitsFile,
      base::Sprintf("if [ -f %[2]s ]; then sed -i %[1]s %[2]s; fi",
                    ShellQuote("/^" + RegexLiteral(user) + "[[:space:]].*" + kZuvakMarker + "$/d"),
                    kLimitsFile));
}

// Shared by TaskRmUser and the rollback of TaskAddUser, so both delete a user in the same way.
std::string DelUserCmd(const std::string& user) {
  command::UserCmdConfig cfg;
  cfg.Action = "del";
  cfg.Username = user;
  return command::NewUserCmd(cfg).String();
}

}  // namespace

std::string RmProfileCmd(const std::string& home) {
  std::vector<std::string> cmds = {"rm -f " + ShellQuote(home + "/" + command::kDBEnvFile)};
  for (const char* start : {"/.bashrc", "/.profile"}) {
    // The marker goes into the sed pattern as it is, so it must hold no slash, single quote or
    // regex character. A missing start file makes the `if` succeed, which keeps the && chain
    // going.
    cmds.push_back(base::Sprintf("if test -f %[1]s; then sed -i '/.*%[2]s/d' %[1]s; fi",
                                 ShellQuote(home + start), kZuvakMarker));
  }
  return base::Join(cmds, " && ");
}

std::string UlimitForm::String() const {
  // RemoveLimitsCmd relies on white space right after the user name; the tab provides it.
  return base::Sprintf("%s\t%s\t%s\t%s", Domain, Type, Item, Value);
}

std::vector<UlimitForm> MakeUlimitsForms(const std::string& user, bool in_container) {
  std::vector<UlimitForm> out;
  for (const auto& [item, value] : kDefaultLimits) {
    // The string_view makes this a comparison of text; two const char* would compare addresses. In
    // a container nproc becomes 65535, elsewhere it stays "unlimited".
    std::string v = in_container && std::string_view(item) == "nproc" ? "65535" : value;
    out.push_back({user, "soft", item, v});
    out.push_back({user, "hard", item, v});
  }
  return out;
}

std::string GetUlimitsFormLines(const std::string& user, bool in_container) {
  std::vector<std::string> lines;
  for (const auto& f : MakeUlimitsForms(user, in_container)) lines.push_back(f.String());
  // Sorting makes the text independent of the table's order: for "omm" the hard "as" line comes
  // first and the soft "stack" line last.
  std::sort(lines.begin(), lines.end());
  return base::Join(lines, "\n");
}

// --- users

std::string TaskAddUser::String() const {
  return base::Sprintf(T("create os user %s, group %s"), username_, group_);
}

void TaskAddUser::Execute(const base::Context& ctx, logger::Logger& lg) {
  // The password is decrypted only here. It travels on standard input, and the command is kept out
  // of the log.
  auto cmd = command::NewUserCmd({.Action = "add",
                                  .Username = username_,
                                  .Group = group_,
                                  .Home = "",
                                  .Password = encrypt::Decrypt(password_),
                                  .Shell = "",
                                  .Sudoer = sudoer_});
  // Compares whole output lines with the two marker texts. It only ever sets flags, so output
  // without markers leaves the task owning nothing to delete.
  const auto record = [this](std::string_view out) {
    for (const auto& line : base::Split(out, "\n")) {
      if (line == command::kUserCreated) created_user_ = true;
      if (line == command::kGroupCreated) created_group_ = true;
    }
  };
  try {
    record(ExecCmd(ctx, cmd.String(),
                   {executor::WithSudo(true), executor::WithDontLogCmd(true),
                    executor::WithStdin(cmd.Stdin())}));
  } catch (const executor::ExecError& e) {
    // The user may exist already although a later step failed. The flags must be set before the
    // undo, because Rollback looks at nothing else.
    record(e.Stdout());
    UndoAfterFailure(lg);
    throw;
  }
}

void TaskAddUser::Rollback(const base::Context& ctx, logger::Logger&) {
  // A user or group that was there before is not ours to delete.
  if (created_user_) {
    // The user goes before the group, since groupdel refuses a group that is still some user's
    // primary one. Each flag is cleared after its command succeeded, so a rollback that throws can
    // be repeated and one that worked does nothing the second time.
    ExecCmd(ctx, DelUserCmd(username_), {executor::WithSudo(true)});
    created_user_ = false;
  }
  if (created_group_) {
    // userdel takes a group named after the user along: 6 says it is gone.
    ExecCmd(ctx,
            base::Sprintf("groupdel %s || [ $? -eq 6 ]",
                          ShellQuote(group_.empty() ? username_ : group_)),
            {executor::WithSudo(true)});
    created_group_ = false;
  }
}

std::string TaskRmUser::String() const { return base::Sprintf(T("delete user %q"), user_); }

void TaskRmUser::Execute(const base::Context& ctx, logger::Logger&) {
  ExecCmd(ctx, DelUserCmd(user_), {executor::WithSudo(true)});
}

std::string TaskRmUserFiles::String() const {
  return base::Sprintf(T("remove %s's files in %s"), user_, dir_);
}

void TaskRmUserFiles::Execute(const base::Context& ctx, logger::Logger&) {
  // rm gets one path per call and no -r, so directories the user owns stay. The escaped semicolon
  // reaches find instead of ending the shell command.
  ExecCmd(ctx, base::Sprintf("find %s -user %s -exec rm -f {} \\;", ShellQuote(dir_),
                             ShellQuote(user_)));
}

std::string TaskRmProfile::String() const {
  return base::Sprintf(T("clear user %q profile"), user_);
}

void TaskRmProfile::Execute(const base::Context& ctx, logger::Logger&) {
  ExecCmd(ctx, RmProfileCmd(homedir::GetUserHome(ctx, Exec(), user_)));
}

// --- limits

void TaskSetUlimits::Execute(const base::Context& ctx, logger::Logger& lg) {
  std::vector<std::string> lines;
  // The marker at the end of the line is what RemoveLimitsCmd later searches for.
  for (const auto& f : forms_) lines.push_back(f.String() + "  " + kZuvakMarker);
  std::sort(lines.begin(), lines.end());
  // Only the lines the file lacks are appended, and each one added is named, so that the undo
  // leaves what was there before.
  const std::string file = ShellQuote(kLimitsFile);
  // IFS= and -r keep tabs and backslashes as they are, and grep -xF compares the whole line as
  // plain text. A missing file counts as lacking the line, and >> then creates it. "added" is
  // printed only after the append worked, so the output never names a line that was not written.
  // The doubled percent signs survive Sprintf as %s for the shell's printf.
  const std::string cmd = HostLockedCmd(
      kLimitsFile, base::Sprintf("echo %s | while IFS= read -r l; do if ! grep -qxF -e \"$l\" "
                                 "%s 2>/dev/null; then printf '%%s\\n' \"$l\" >>%s && "
                                 "printf 'added %%s\\n' \"$l\" || exit 1; fi; done",
                                 ShellQuote(base::Join(lines, "\n")), file, file));
  const auto take = [this](const std::string& out) {
    added_.clear();
    for (const auto& line : base::Split(out, "\n")) {
      // Cuts the six characters of "added ", leaving the line exactly as it stands in the file,
      // marker included.
      if (line.starts_with("added ")) added_.push_back(line.substr(6));
    }
  };
  try {
    take(ExecCmd(ctx, cmd, {executor::WithSudo(true)}));
  } catch (const executor::ExecError& e) {
    // The lines appended before the failure go again.
    take(e.Stdout());
    UndoAfterFailure(lg);
    throw;
  }
}

void TaskSetUlimits::Rollback(const base::Context& ctx, logger::Logger&) {
  // Without a single -e, sed would take the file name for its script.
  if (added_.empty()) return;
  std::string script;
  for (const auto& line : added_) {
    // The leading blank separates -e from sed's -i, which would otherwise read the text as a
    // backup suffix. Each pattern covers a whole line, so other limits of the same user stay.
    script += " -e " + ShellQuote("/^" + RegexLiteral(line) + "$/d");
  }
  ExecCmd(ctx,
          HostLockedCmd(kLimitsFile, base::Sprintf("if [ -f %[2]s ]; then sed -i%[1]s %[2]s; fi",
                                                   script, ShellQuote(kLimitsFile))),
          {executor::WithSudo(true)});
  added_.clear();
}

std::string TaskRmUlimits::String() const {
  return base::Sprintf(T("remove user %q ulimits"), user_);
}

void TaskRmUlimits::Execute(const base::Context& ctx, logger::Logger&) {
  ExecCmd(ctx, RemoveLimitsCmd(user_), {executor::WithSudo(true)});
}

// --- processes and IPC

std::string TaskKillUserProcess::String() const {
  if (proc_names_.empty()) return base::Sprintf(T("kill user %q all processes"), user_);
  return base::Sprintf(T("kill user %q processes if exist: %v"), user_, proc_names_);
}

void TaskKillUserProcess::Execute(const base::Context& ctx, logger::Logger&) {
  const std::string user = ShellQuote(user_);
  std::vector<std::string> cmds;
  if (!proc_names_.empty()) {
    // The names form one extended regex, for example a|b for two names, matched against the pid
    // and full command line of the user's processes. With no match, xargs -r runs no kill.
    cmds.push_back(base::Sprintf(
        "ps -U %s -o pid,command -h | grep -E %s | grep -v grep | awk '{print $1}' | xargs -r -t "
        "kill -9",
        user, ShellQuote(base::Join(proc_names_, "|"))));
  } else {
    cmds.push_back("pkill -u " + user);
    // The owner column, compared whole.
    for (const char* kind : {"s", "m", "q"}) {
      // Runs once each for semaphores, shared memory and message queues. In the ipcs table the
      // third column is the owner and the second the id, which ipcrm receives one at a time.
      cmds.push_back(base::Sprintf(
          "ipcs -%[2]s|awk -v u=%[1]s '$3 == u {print $2}'| xargs -r -n1 ipcrm -%[2]s", user,
          kind));
    }
  }
  // An unknown user makes this a no-op. The semicolons let the IPC cleanup run even when pkill
  // found no process and returned an error status.
  ExecCmd(ctx, base::Sprintf("if id %s >/dev/null; then %s; fi", user, base::Join(cmds, ";")),
          {executor::WithSudo(Exec().User() != user_)});
}

std::string TaskIpcrm::String() const {
  return base::Sprintf(T("clean user %s's ipc resource"), user_);
}

void TaskIpcrm::Execute(const base::Context& ctx, logger::Logger&) {
  executor::ExecOpts opts;
  // ipcrm -a tries every IPC resource on the host, so it has to run as the user itself: the kernel
  // then refuses those of other owners.
  if (Exec().User() != user_) opts.push_back(executor::WithRunUser(user_));
  ExecCmd(ctx, "ipcrm -a || true", opts);
}

// --- constructors

std::unique_ptr<TaskAddUser> NewTaskAddUser(std::string username, std::string group,
                                            std::string password, bool sudoer) {
  // The password is still encrypted here; Execute decrypts it.
  return std::make_unique<TaskAddUser>(std::move(username), std::move(group), std::move(password),
                                       sudoer);
}
std::unique_ptr<TaskRmUser> NewTaskRmUser(std::string user) {
  return std::make_unique<TaskRmUser>(std::move(user));
}
std::unique_ptr<TaskRmUserFiles> NewTaskRmUserFiles(std::string user, std::string dir) {
  return std::make_unique<TaskRmUserFiles>(std::move(user), std::move(dir));
}
std::unique_ptr<TaskRmProfile> NewTaskRmProfile(std::string user) {
  return std::make_unique<TaskRmProfile>(std::move(user));
}
std::unique_ptr<TaskSetUlimits> NewTaskSetUlimits(std::vector<UlimitForm> forms) {
  return std::make_unique<TaskSetUlimits>(std::move(forms));
}
std::unique_ptr<TaskRmUlimits> NewTaskRmUlimits(std::string user) {
  return std::make_unique<TaskRmUlimits>(std::move(user));
}
std::unique_ptr<TaskKillUserProcess> NewTaskKillUserProcess(std::string user,
                                                            std::vector<std::string> proc_names) {
  return std::make_unique<TaskKillUserProcess>(std::move(user), std::move(proc_names));
}
std::unique_ptr<TaskIpcrm> NewTaskIpcrm(std::string user) {
  return std::make_unique<TaskIpcrm>(std::move(user));
}

}  // namespace zuvak::task
