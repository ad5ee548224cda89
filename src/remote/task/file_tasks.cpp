/*
 * Creates, copies, writes, unpacks and removes files on a host by shell commands and uploads
 * through the task's executor. Tasks that can be undone precisely record in Execute what they
 * changed: the directories made, the path of a saved file, the entries a tarball added. Rollback
 * works from these records, so they have to be filled before UndoAfterFailure is called on a
 * failed run. Several commands print markers or indexes on standard output, which the C++ side
 * parses, also from the output that an ExecError carries.
 */
#include "remote/task/file_tasks.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/executor.h"
#include "remote/homedir.h"

namespace zuvak::task {

using i18n::T;
using util::ShellQuote;
using util::ShellQuoteJoin;

namespace {

// Rethrows the current failure wrapped under `msg`, its cause kept.
[[noreturn]] void RethrowWrapped(std::string_view msg) {
  // Call this only inside a catch block: elsewhere there is no current exception to wrap.
  std::rethrow_exception(errx::Wrapf(std::current_exception(), msg));
}

// Printed once a directory was found empty and before tar starts to fill it.
constexpr const char* kExtracting = "extracting";

// Empty lines are dropped, so the line break that ends a command's output adds no entry.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : base::Split(text, "\n")) {
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

// --- TaskMkdir

std::string TaskMkdir::String() const {
  return base::Sprintf(T("make user %s's dir(s): %s"), owner_, base::Join(dirs_, ","));
}

// Runs in three steps: check and split the paths, run one script, then read from its output what
// was made. A bad path throws in the first step, before the host is touched.
void TaskMkdir::Execute(const base::Context& ctx, logger::Logger& lg) {
  // Every level of every directory in one command: a round trip per level cost more than the
  // work. Each level made says so, before its chown, and a failed one names its directory.
  std::vector<std::string> dirs;
  std::vector<std::vector<std::string>> levels;
  for (const auto& raw : dirs_) {
    // Surrounding quotes are stripped because the path is quoted again for the script; left in,
    // they would become part of the name and fail the check for a leading slash.
    std::string dir(raw);
    while (!dir.empty() && (dir.front() == '"' || dir.front() == '\'')) dir.erase(0, 1);
    while (!dir.empty() && (dir.back() == '"' || dir.back() == '\'')) dir.pop_back();
    if (dir.empty() || dir.front() != '/') throw errx::ErrRelativeDir.WithArgs(dir);
    if (base::Contains(dir, ",")) throw errx::ErrInvalidDirChars.WithArgs(dir);
    dirs.push_back(dir);
    // "/data/a/b" gives the levels "/data", "/data/a" and "/data/a/b". `levels` and `dirs` grow
    // together, so one index names the same directory in both.
    auto& of_dir = levels.emplace_back();
    std::string level;
    for (const auto& elem : base::Split(dir, "/")) {
      if (elem.empty()) continue;
      level += "/" + elem;
      of_dir.push_back(level);
    }
  }
  std::string script;
  for (size_t i = 0; i < levels.size(); ++i) {
    for (size_t j = 0; j < levels[i].size(); ++j) {
      if (!script.empty()) script += "\n";
      // The script prints indexes instead of paths, so a blank in a path cannot upset the parsing
      // below. As "created" comes before chown, a level whose chown fails is still recorded and
      // removed. The exit stops the script at the first failure, and a level that already exists
      // keeps its mode and owner.
      script += base::Sprintf(
          "if ! test -d %[1]s; then mkdir -p -m %[3]s %[1]s && echo created %[4]d %[5]d && "
          "chown %[2]s: %[1]s || { echo failed %[4]d; exit 1; }; fi",
          ShellQuote(levels[i][j]), ShellQuote(owner_), ShellQuote(mode_), i, j);
    }
  }
  std::string out;
  std::exception_ptr err;
  try {
    out = ExecCmd(ctx, script, {executor::WithSudo(Exec().HasSudoPrivilege(ctx))});
  } catch (const executor::ExecError& e) {
    // The failure is held back until the output is read: the "created" lines printed before it
    // tell what has to be undone.
    out = e.Stdout();
    err = std::current_exception();
  } catch (...) {
    err = std::current_exception();
  }
  const auto index = [](const std::string& text) {
    // from_chars leaves the value alone when it cannot parse, so bad text yields SIZE_MAX, which
    // every bounds check below turns down.
    size_t v = SIZE_MAX;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  };
  std::vector<bool> recorded(levels.size(), false);
  size_t failed = levels.size();
  for (const auto& line : Lines(out)) {
    const auto f = base::Fields(line);
    if (f.size() == 2 && f[0] == "failed") failed = index(f[1]);
    if (f.size() != 3 || f[0] != "created") continue;
    const size_t i = index(f[1]);
    const size_t j = index(f[2]);
    // Only the topmost new level of each directory is kept, as removing it takes the lower ones
    // along. If "/data" exists and "/data/a/b" is asked for, the script prints "created 0 1" and
    // "created 0 2", and just "/data/a" is recorded.
    if (i >= levels.size() || j >= levels[i].size() || recorded[i]) continue;
    recorded[i] = true;
    actual_dirs_.push_back(levels[i][j]);
    lg.Debugf(T("create dir (1st level): %s"), levels[i][j]);
  }
  if (err) {
    // The directories made before the failure go again.
    UndoAfterFailure(lg);
    // Thrown again only to make it the current exception, which RethrowWrapped needs. The message
    // names the directory from the "failed" line, or all of them when no such line arrived.
    try {
      std::rethrow_exception(err);
    } catch (...) {
      RethrowWrapped("mkdir " + (failed < dirs.size() ? dirs[failed] : base::Join(dirs, ",")));
    }
  }
}

void TaskMkdir::Rollback(const base::Context& ctx, logger::Logger&) {
  if (actual_dirs_.empty()) return;
  // This removes the recorded directories with everything put into them since, not only what the
  // task made.
  std::string cmd = "rm -rf " + ShellQuoteJoin(actual_dirs_);
  try {
    ExecCmd(ctx, cmd, {executor::WithSudo(Exec().User() != owner_)});
  } catch (...) {
    RethrowWrapped(cmd);
  }
  // Cleared only after the removal succeeded: a failed one keeps the list for another try, and a
  // repeated rollback does nothing.
  actual_dirs_.clear();
}

// --- TaskChmod, TaskChown

std::string TaskChmod::String() const {
  return base::Sprintf(T("change mode of %s to %s"), base::Join(paths_, ","), mode_);
}

void TaskChmod::Execute(const base::Context& ctx, logger::Logger&) {
  ExecCmd(ctx, base::Sprintf("chmod %s %s %s", recursive_ ? "-R" : "", ShellQuote(mode_),
                             ShellQuoteJoin(paths_)));
}

std::string TaskChown::String() const {
  return base::Sprintf(T("change %s owner to %s"), path_, user_);
}

void TaskChown::Execute(const base::Context& ctx, logger::Logger& lg) {
  // Only the names are compared; the path's present owner is not looked up.
  if (Exec().User() == user_) {
    lg.Debug("executor user is same as target user, skip chown");
    return;
  }
  // The colon after the user with no group behind it makes chown also set the group to that user's
  // login group.
  ExecCmd(ctx,
          base::Sprintf("chown %s %s: %s", recursive_ ? "-R" : "", ShellQuote(user_),
                        ShellQuote(path_)),
          {executor::WithSudo(Exec().User() != "root")});
}

// --- TaskCopy, TaskTouch, TaskUpload

std::string TaskCopy::String() const { return base::Sprintf(T("copy %s to %s"), from_, to_); }

void TaskCopy::Execute(const base::Context& ctx, logger::Logger&) {
  std::string cmd = base::Sprintf("cp %s %s", ShellQuote(from_), ShellQuote(to_));
  // `yes` answers the question an interactive cp would ask before it overwrites. The pipeline's
  // status is that of cp, its last command, so a failed copy is still seen.
  if (override_) cmd = "yes | " + cmd;
  // Wrapped last, so the test guards the whole pipeline. A source that is missing or no regular
  // file then counts as success with nothing copied.
  if (skip_if_not_exist_) cmd = base::Sprintf("if [ -f %s ]; then %s; fi", ShellQuote(from_), cmd);
  // cp runs as `user_` in both branches, so that user must be able to read the source and write
  // the target, and a new file belongs to it.
  if (user_ == Exec().User()) {
    ExecCmd(ctx, cmd, {executor::WithSudo(false)});
  } else {
    ExecCmd(ctx, executor::WrapRunUser(user_, cmd), {executor::WithSudo(true)});
  }
}

void TaskCopy::Rollback(const base::Context& ctx, logger::Logger&) {
  ExecCmd(ctx, base::Sprintf("if [ -f %[1]s ]; then rm -f %[1]s;fi", ShellQuote(to_)));
}

std::string TaskTouch::String() const {
  return base::Sprintf(T("create file %s"), base::Split(filepath_, "/").back());
}

void TaskTouch::Execute(const base::Context& ctx, logger::Logger&) {
  ExecCmd(ctx, base::Sprintf("touch %[1]s && chmod %[2]s %[1]s", ShellQuote(filepath_),
                             ShellQuote(mode_)));
}

void TaskTouch::Rollback(const base::Context& ctx, logger::Logger&) {
  ExecCmd(ctx, "rm -f " + ShellQuote(filepath_));
}

std::string TaskUpload::String() const {
  return base::Sprintf(T("upload %s"), base::Split(local_file_, "/").back());
}

void TaskUpload::Execute(const base::Context& ctx, logger::Logger&) {
  Exec().Upload(ctx, local_file_, remote_file_);
}

void TaskUpload::Rollback(const base::Context& ctx, logger::Logger&) {
  // Only a regular file is removed, and an upload that never arrived is no error.
  ExecCmd(ctx, base::Sprintf("if [ -f %[1]s ];then rm -f %[1]s; fi", ShellQuote(remote_file_)));
}

// --- TaskRmDir, TaskRmFile

std::string TaskRmDir::String() const { return base::Sprintf(T("remove dir %q if empty"), dir_); }

void TaskRmDir::Execute(const base::Context& ctx, logger::Logger& lg) {
  std::string home;
  try {
    home = homedir::GetUserHome(ctx, Exec(), owner_);
  } catch (const std::exception&) {
    // An unknown owner has no home to protect.
  }
  // With an unknown owner `home` stays empty, and the root directory is still refused.
  if (dir_ == "/" || dir_ == home) {
    lg.Warnf(T("dir %q can not be deleted, skip"), dir_);
    return;
  }
  bool sudo = Exec().HasSudoPrivilege(ctx);
  // ls -A also lists hidden entries, so a directory holding just a dotfile counts as filled. One
  // that is missing or not empty is left alone and the task succeeds.
  ExecCmd(ctx,
          base::Sprintf("if [ -d %[1]s ] && [ 0 == $(ls -A %[1]s|wc -w) ]; then rm -rf %[1]s; fi",
                        ShellQuote(dir_)),
          {executor::WithSudo(sudo)});
}

std::string TaskRmFile::String() const {
  return base::Sprintf(T("remove files: %s"), base::Join(files_, ","));
}

void TaskRmFile::Execute(const base::Context& ctx, logger::Logger&) {
  if (files_.empty()) return;
  // A single "/" refuses the whole list before anything is removed. The other entries may be
  // directories, which rm -rf takes with their contents, or missing paths, which it ignores.
  if (std::find(files_.begin(), files_.end(), "/") != files_.end()) {
    throw base::Error("cannot delete root dir '/'");
  }
  bool sudo = Exec().HasSudoPrivilege(ctx);
  ExecCmd(ctx, "rm -rf " + ShellQuoteJoin(files_), {executor::WithSudo(sudo)});
}

// --- TaskWrite

std::string TaskWrite::String() const {
  return base::Sprintf(T("write file %s"), target_filepath_);
}

// A file for another owner is written as that owner (the executor's login stages it privately and
// the owner moves it into place): a link the owner planted at the target, or at a directory on the
// way, never has the login write, rename or change the owner of what it points to.
executor::ExecOpts TaskWrite::OwnerOpts() const {
  // Empty options mean the executor's own user. Every command on the target has to use these
  // options, since the saved copy lies in a directory private to the user that made it.
  if (!ForOtherOwner()) return {};
  return {executor::WithSudo(true), executor::WithRunUser(owner_)};
}

// An empty owner stands for the executor's user.
bool TaskWrite::ForOtherOwner() const { return !owner_.empty() && owner_ != Exec().User(); }

void TaskWrite::Execute(const base::Context& ctx, logger::Logger& lg) {
  if (target_filepath_.empty()) return;
  const std::string target = ShellQuote(target_filepath_);
  const executor::ExecOpts as_owner = OwnerOpts();
  if (check_exist_) {
    // Nothing there, so nothing to keep for the rollback.
    if (ExecCmd(ctx, base::Sprintf("if [ -f %s ]; then echo 1; fi", target), as_owner) == "1") {
      // This has to be thrown outside the try below: the undo there would find `saved_` empty and
      // delete the very file the check protects.
      throw errx::ErrFileExists.WithArgs(target_filepath_);
    }
  } else {
    // A replaced file goes to a private directory, with its mode and owner, for the rollback; a
    // link stays a link.
    saved_ = ExecCmd(
        ctx,
        base::Sprintf("if [ -f %[1]s ] || [ -L %[1]s ]; then d=$(mktemp -d) && cp -P -p %[1]s "
                      "\"$d/saved\" && echo \"$d/saved\"; fi",
                      target),
        as_owner);
  }
  // From here on the target may have changed, so any failure is undone. A failed backup above
  // leaves the target untouched and needs no undo.
  try {
    executor::internal::TempScriptFile local;
    local.Write(bs_);
    const bool other_owner = ForOtherOwner();
    // An octal mode travels with the upload, a round trip less; not one with set-id bits before a
    // change of owner, which would clear them.
    const bool mode_on_upload =
        executor::ParseOctalMode(mode_, other_owner ? 0777 : 07777).has_value();
    executor::TransferOpts upload;
    if (mode_on_upload) upload.push_back(executor::WithMode(mode_));
    if (other_owner) {
      executor::UploadAsUser(ctx, Exec(), local.Path(), target_filepath_, owner_, upload);
    } else {
      Exec().Upload(ctx, local.Path(), target_filepath_, upload);
    }
    if (!mode_.empty() && !mode_on_upload) {
      ExecCmd(ctx, base::Sprintf("chmod %s %s", ShellQuote(mode_), target), as_owner);
    }
  } catch (...) {
    // A failed task is not rolled back by its chain: put the old file back now.
    UndoAfterFailure(lg);
    throw;
  }
}

void TaskWrite::Rollback(const base::Context& ctx, logger::Logger&) {
  if (target_filepath_.empty()) return;
  const std::string target = ShellQuote(target_filepath_);
  // No saved path means that no file was there before, so undoing the write means deleting it.
  if (saved_.empty()) {
    ExecCmd(ctx, base::Sprintf("if [ -f %[1]s ]; then rm -f %[1]s; fi", target), OwnerOpts());
    return;
  }
  // The move brings back the file with its old mode and owner. Then rmdir can remove the private
  // directory, as the saved file was all it held: for "/tmp/x/saved" that is "/tmp/x".
  ExecCmd(ctx,
          base::Sprintf("mv -f %s %s && rmdir %s", ShellQuote(saved_), target,
                        ShellQuote(base::path::Dir(saved_))),
          OwnerOpts());
  // With the path cleared, a further call would take the delete branch above, so roll back at most
  // once for each Execute.
  saved_.clear();
}

// --- TaskUntar

std::string TaskUntar::String() const {
  return base::Sprintf(T("extract %s to dir %s"), base::path::Base(tarball_), todir_);
}

// Two ways to know what to undo: with CheckEmpty the directory has to be empty at the start, so
// all of its contents are new; otherwise listings taken before and after the extraction are
// compared.
void TaskUntar::Execute(const base::Context& ctx, logger::Logger& lg) {
  const std::string dir = ShellQuote(todir_);
  std::string cmd = base::Sprintf("tar -x -p -f %s -C %s", ShellQuote(tarball_), dir);
  cmd += opt_.Overwrite ? " --overwrite" : " --skip-old-files";
  // With 1, the entry "app/bin/x" is extracted as "bin/x".
  if (opt_.SkipComponents > 0) cmd += base::Sprintf(" --strip-components %d", opt_.SkipComponents);
  for (const auto& pattern : opt_.Exclude) cmd += " --exclude " + ShellQuote(pattern);
  if (opt_.CheckEmpty) {
    cmd = base::Sprintf(
        "if test $(ls -A %s | wc -w) -eq 0; then echo %s && %s; else echo -n \"dirty\"; fi", dir,
        kExtracting, cmd);
    try {
      if (ExecCmd(ctx, cmd) == "dirty") {
        found_not_empty_ = true;
        throw errx::ErrDirNotEmpty.WithArgs(todir_);
      }
    } catch (const executor::ExecError& e) {
      // Found empty, so all that is in it now came from the tarball; the directory stays.
      if (base::Contains(e.Stdout(), kExtracting)) {
        try {
          // The background context lets the cleanup run even if `ctx` was cancelled, and -mindepth
          // 1 spares the directory itself. A failure here is only logged, so that the extraction's
          // own error is the one reported.
          ExecCmd(base::Context::Background(),
                  base::Sprintf("if [ -d %[1]s ]; then find %[1]s -mindepth 1 -delete; fi", dir));
        } catch (...) {
          lg.Warn(base::ErrorText(std::current_exception()));
        }
      }
      throw;
    }
    return;
  }
  // The listings before and after the extraction in the same command, apart by a line "/" that
  // no relative path printed by find can be. The second one also after a failed extraction, so
  // that what it left can go.
  const std::string list = "find . -mindepth 1 -printf '%P\\n'";
  // tar's status is kept in `s` because the second listing overwrites $?, and the last test hands
  // it back as the script's result. tar runs after the cd, so the tarball and the directory have
  // to be absolute paths.
  const std::string script =
      base::Sprintf("cd %[1]s && %[2]s && echo / && { %[3]s; s=$?; echo /; %[2]s; [ $s -eq 0 ]; }",
                    dir, list, cmd);
  try {
    RecordAdded(ExecCmd(ctx, script));
  } catch (const executor::ExecError& e) {
    // Record first, then undo: Rollback removes only what is in `added_`.
    RecordAdded(e.Stdout());
    UndoAfterFailure(lg);
    throw;
  }
}

void TaskUntar::RecordAdded(std::string_view listings) {
  const auto lines = Lines(listings);
  const auto first = std::find(lines.begin(), lines.end(), "/");
  // If the output broke off before the second "/", nothing counts as added and a rollback removes
  // nothing, rather than guessing from half a listing.
  const auto second = first == lines.end() ? lines.end() : std::find(first + 1, lines.end(), "/");
  old_files_.assign(lines.begin(), first);
  // The new entries whose directory was there before: removing them removes all that is new.
  std::set<std::string> old(old_files_.begin(), old_files_.end());
  std::set<std::string> added;
  for (auto it = second == lines.end() ? second : second + 1; it != lines.end(); ++it) {
    if (!old.contains(*it)) added.insert(*it);
  }
  added_.clear();
  // With "bin" there before and "bin/x", "lib" and "lib/a" new, `added_` becomes "bin/x" and
  // "lib". Checking the direct parent is enough: a new parent is in the set itself and is covered
  // in the same way.
  for (const auto& name : added) {
    auto slash = name.rfind('/');
    if (slash == std::string::npos || !added.contains(name.substr(0, slash))) {
      added_.push_back(name);
    }
  }
}

void TaskUntar::Rollback(const base::Context& ctx, logger::Logger&) {
  if (opt_.CheckEmpty) {
    // The directory goes too, not just its contents. This relies on a successful Execute, which
    // found it empty.
    ExecCmd(ctx, "rm -rf " + ShellQuote(todir_));
    return;
  }
  if (added_.empty()) return;
  // The names are relative to the directory, so the && matters: if cd fails, nothing is removed
  // from wherever the shell stands. The -- keeps a name that starts with a dash from being read as
  // an option.
  ExecCmd(ctx, base::Sprintf("cd %s && rm -rf -- %s", ShellQuote(todir_), ShellQuoteJoin(added_)));
  added_.clear();
}

// --- constructors

std::unique_ptr<TaskMkdir> NewTaskMkdir(std::string owner, std::string mode,
                                        std::vector<std::string> dirs) {
  return std::make_unique<TaskMkdir>(std::move(owner), std::move(mode), std::move(dirs));
}
std::unique_ptr<TaskChmod> NewTaskChmod(std::string mode, bool recursive,
                                        std::vector<std::string> paths) {
  return std::make_unique<TaskChmod>(std::move(mode), recursive, std::move(paths));
}
std::unique_ptr<TaskChown> NewTaskChown(std::string user, std::string path, bool recursive) {
  return std::make_unique<TaskChown>(std::move(user), std::move(path), recursive);
}
std::unique_ptr<TaskCopy> NewTaskCopy(std::string user, std::string from, std::string to,
                                      bool override_files, bool skip_if_not_exist) {
  return std::make_unique<TaskCopy>(std::move(user), std::move(from), std::move(to), override_files,
                                    skip_if_not_exist);
}
std::unique_ptr<TaskTouch> NewTaskTouch(std::string user, std::string filepath, std::string mode) {
  return std::make_unique<TaskTouch>(std::move(user), std::move(filepath), std::move(mode));
}
// The owner serves only to look up the home directory that must not be removed.
std::unique_ptr<TaskRmDir> NewTaskRmDir(std::string dir, std::string owner) {
  return std::make_unique<TaskRmDir>(std::move(dir), std::move(owner));
}
std::unique_ptr<TaskRmFile> NewTaskRmFile(std::vector<std::string> files) {
  return std::make_unique<TaskRmFile>(std::move(files));
}
// `bs` is the content itself, not a path; Execute puts it in a local temporary file for the
// upload.
std::unique_ptr<TaskWrite> NewTaskWrite(std::string bs, std::string target_filepath,
                                        std::string owner, std::string mode, bool check_exist) {
  return std::make_unique<TaskWrite>(std::move(bs), std::move(target_filepath), std::move(owner),
                                     std::move(mode), check_exist);
}
std::unique_ptr<TaskUpload> NewTaskUpload(std::string local_file, std::string remote_file) {
  return std::make_unique<TaskUpload>(std::move(local_file), std::move(remote_file));
}
std::unique_ptr<TaskUntar> NewTaskUntar(std::string tarball, std::string todir, UntarOption opt) {
  return std::make_unique<TaskUntar>(std::move(tarball), std::move(todir), std::move(opt));
}

}  // namespace zuvak::task
