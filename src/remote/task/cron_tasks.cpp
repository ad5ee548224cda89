#include "remote/task/cron_tasks.h"

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/executor.h"
#include "remote/task/host_lock.h"

namespace zuvak::task {

using i18n::T;
using util::ShellQuote;

namespace {

// Drops every line of `file` that is exactly `line`, keeping the file's mode and owner. grep
// says 1 when no line is left, which is a result; above that its output is no copy of the file.
std::string RemoveExactLineCmd(const std::string& file, const std::string& line) {
  return base::Sprintf(
      "if [ -f %[1]s ]; then t=$(mktemp) && { grep -vxF -- %[2]s %[1]s > \"$t\"; [ $? -le 1 ] && "
      "cat \"$t\" > %[1]s; s=$?; rm -f \"$t\"; [ $s -eq 0 ]; }; fi",
      ShellQuote(file), ShellQuote(line));
}

// Installs for the executor user the crontab that `edit` writes to "$c/new" from the current one
// in "$c/old". The current one is read whole first: a crontab that cannot be read (none at all is
// empty) or a failed edit leaves it as it is, where a pipe would install an empty one.
std::string RewriteCrontabCmd(const std::string& edit) {
  return base::Sprintf(
      "c=$(mktemp -d) && { if crontab -l > \"$c/old\" 2> \"$c/err\" || grep -q 'no crontab for' "
      "\"$c/err\"; then %s && crontab - < \"$c/new\"; else cat \"$c/err\" >&2; false; fi; s=$?; "
      "rm -rf \"$c\"; [ $s -eq 0 ]; }",
      edit);
}

// The crontab with the lines that grep keeps with `grep_args` (an inverted match).
std::string DropCronLinesCmd(const std::string& grep_args) {
  return RewriteCrontabCmd(
      base::Sprintf("{ grep %s \"$c/old\" > \"$c/new\"; [ $? -le 1 ]; }", grep_args));
}

// The crontab with `lines` appended.
std::string AppendCronLinesCmd(const std::string& lines) {
  return RewriteCrontabCmd(
      base::Sprintf("{ cat \"$c/old\" && echo %s; } > \"$c/new\"", ShellQuote(lines)));
}

// Drops the copies of `line` after the first `keep`, which were there before an append that
// failed; the crontab is left alone when there are none, and removed when it empties one that
// the user did not have before.
std::string DropLandedLineCmd(const std::string& line, size_t keep, bool had_crontab) {
  return base::Sprintf(
      "c=$(mktemp -d) && { if crontab -l > \"$c/old\" 2> \"$c/err\"; then L=%[1]s awk -v n=%[2]d "
      "'$0 == ENVIRON[\"L\"] && ++k > n { next } { print }' \"$c/old\" > \"$c/new\" && if cmp "
      "-s \"$c/old\" \"$c/new\"; then :; elif %[3]s && [ ! -s \"$c/new\" ]; then crontab -r; "
      "else crontab - < \"$c/new\"; fi; elif grep -q 'no crontab for' \"$c/err\"; then :; else "
      "cat \"$c/err\" >&2; false; fi; s=$?; rm -rf \"$c\"; [ $s -eq 0 ]; }",
      ShellQuote(line), keep, had_crontab ? "false" : "true");
}

// Cron's own answers when it will not serve the user: the allow and deny lists, PAM, SELinux, a
// crontab program the user may not run. Anything else is a failure of the host.
bool CronRefusesUser(std::string_view out) {
  const std::string text = base::ToLower(out);
  for (const char* marker :
       {"not allowed to use", "not allowed to access", "crontab: permission denied"}) {
    if (base::Contains(text, marker)) return true;
  }
  return false;
}

size_t CountLine(std::string_view text, std::string_view line) {
  size_t n = 0;
  for (const auto& l : base::Split(text, "\n")) n += l == line ? 1 : 0;
  return n;
}

}  // namespace

// --- TaskSetCron

std::string TaskSetCron::String() const {
  return base::Sprintf(T("set %s cron task: %s"), user_, cron_name_);
}

void TaskSetCron::Execute(const base::Context& ctx, logger::Logger& lg) {
  // Cron speaks on standard error; standard output is the user's own table, whose comments may
  // say anything.
  const executor::ExecOutput listing = ExecCmdOutput(ctx, "crontab -l || true");
  had_crontab_ = !base::Contains(listing.Stderr, "no crontab for");
  // A user whom cron refuses is skipped with the command to run once it may; any other failure
  // would leave the job missing after a run that says it was set.
  const auto skip = [&](std::string_view answer) {
    const std::string manual =
        base::Sprintf("cat <(crontab -l) <(echo %s) | crontab -", ShellQuote(cron_task_));
    if (base::Contains(answer, "not allowed to use this program")) {
      lg.Warnf(T("user %s on %s is not allowed to use crontab, skip set\nyou can add user to "
                 "'/etc/cron.allow' first, then set cron task manually with following "
                 "command:\n    %s"),
               Exec().User(), Exec().Host(), manual);
      return;
    }
    // Not the allow list (PAM, SELinux, the program's mode): cron's own words say what to change.
    lg.Warnf(T("user %s on %s is refused by cron, skip set: %s\nset cron task manually with "
               "following command once cron allows the user:\n    %s"),
             Exec().User(), Exec().Host(), base::TrimSpace(answer), manual);
  };
  if (CronRefusesUser(listing.Stderr)) return skip(listing.Stderr);
  try {
    ExecCmd(ctx, AppendCronLinesCmd(cron_task_));
  } catch (const executor::ExecError& e) {
    if (CronRefusesUser(e.Stderr())) return skip(e.Stderr());
    DropIfLanded(CountLine(listing.Stdout, cron_task_), lg);
    throw;
  } catch (...) {
    DropIfLanded(CountLine(listing.Stdout, cron_task_), lg);
    throw;
  }
  updated_ = true;
}

// The append may have been installed before its command failed (a lost connection, a signal):
// the chain does not roll back a failed task.
void TaskSetCron::DropIfLanded(size_t copies_before, logger::Logger& lg) {
  try {
    ExecCmd(base::Context::Background(),
            DropLandedLineCmd(cron_task_, copies_before, had_crontab_));
  } catch (...) {
    lg.Warnf(T("the cron task may be left in the crontab of %s on %s, remove the line %s by "
               "hand: %s"),
             Exec().User(), Exec().Host(), ShellQuote(cron_task_),
             base::ErrorText(std::current_exception()));
  }
}

void TaskSetCron::Rollback(const base::Context& ctx, logger::Logger&) {
  if (!updated_) return;
  // The whole line, literally: a pattern would miss "*/1 * * * *" and expand "$HOME".
  std::string cmd = DropCronLinesCmd("-vxF -- " + ShellQuote(cron_task_));
  // A user who had no crontab gets none back, not an empty one.
  if (!had_crontab_) cmd += " && if [ -z \"$(crontab -l 2>/dev/null)\" ]; then crontab -r; fi";
  ExecCmd(ctx, cmd);
  updated_ = false;
}

// --- TaskRmCron

std::string TaskRmCron::String() const {
  return base::Sprintf(T("remove cron task: %s"), cron_key_word_);
}

void TaskRmCron::Execute(const base::Context& ctx, logger::Logger&) {
  const std::string key = ShellQuote(cron_key_word_);
  std::string lines = ExecCmd(ctx, base::Sprintf("crontab -l | grep -F -- %s || true", key));
  if (base::TrimSpace(lines).empty()) return;
  backup_ = lines;
  ExecCmd(ctx, DropCronLinesCmd("-vF -- " + key));
}

void TaskRmCron::Rollback(const base::Context& ctx, logger::Logger&) {
  if (backup_.empty()) return;
  // Single-quoted, so the restored lines keep their "$" texts.
  ExecCmd(ctx, AppendCronLinesCmd(backup_));
  backup_.clear();
}

// --- TaskSetCronAllow, TaskRmCronAllow

std::string TaskSetCronAllow::String() const {
  return base::Sprintf(T("add user %s to cron.allow"), user_);
}

void TaskSetCronAllow::Execute(const base::Context& ctx, logger::Logger& lg) {
  if (user_.empty()) return;
  std::string cmd = base::Sprintf(
      "[ ! -f %[2]s ] && touch %[2]s && echo created; if grep -qxF -- %[1]s %[2]s; then echo "
      "existed; else echo %[1]s >> %[2]s; fi",
      ShellQuote(user_), kCronAllowFile);
  if (!sudoexec_) {
    lg.Warnf(T("no sudo executor, please run this command manually:\n  %s"), cmd);
    return;
  }
  const std::string out =
      sudoexec_->ExecCommand(ctx, HostLockedCmd(kCronAllowFile, cmd), {executor::WithSudo(true)})
          .Stdout;
  added_ = out != "existed";
  created_ = out == "created";
}

void TaskSetCronAllow::Rollback(const base::Context& ctx, logger::Logger&) {
  if (user_.empty() || !sudoexec_ || !added_) return;
  std::string cmd = RemoveExactLineCmd(kCronAllowFile, user_);
  // An allow list that exists denies cron to everyone not on it: one this task made goes again.
  if (created_) {
    cmd += base::Sprintf(" && if [ -f %[1]s ] && [ ! -s %[1]s ]; then rm -f %[1]s; fi",
                         kCronAllowFile);
  }
  sudoexec_->ExecCommand(ctx, HostLockedCmd(kCronAllowFile, cmd), {executor::WithSudo(true)});
  added_ = false;
  created_ = false;
}

std::string TaskRmCronAllow::String() const {
  return base::Sprintf(T("remove user %q from cron.allow"), user_);
}

void TaskRmCronAllow::Execute(const base::Context& ctx, logger::Logger&) {
  ExecCmd(ctx, HostLockedCmd(kCronAllowFile, RemoveExactLineCmd(kCronAllowFile, user_)),
          {executor::WithSudo(true)});
}

// --- constructors

std::unique_ptr<TaskSetCron> NewTaskSetCron(std::string cron_name, std::string cron_task,
                                            std::string user) {
  return std::make_unique<TaskSetCron>(std::move(cron_name), std::move(cron_task), std::move(user));
}
std::unique_ptr<TaskRmCron> NewTaskRmCron(std::string cron_key_word) {
  return std::make_unique<TaskRmCron>(std::move(cron_key_word));
}
std::unique_ptr<TaskSetCronAllow> NewTaskSetCronAllow(std::shared_ptr<executor::Executor> sudoexec,
                                                      std::string user) {
  return std::make_unique<TaskSetCronAllow>(std::move(sudoexec), std::move(user));
}
std::unique_ptr<TaskRmCronAllow> NewTaskRmCronAllow(std::string user) {
  return std::make_unique<TaskRmCronAllow>(std::move(user));
}

}  // namespace zuvak::task
