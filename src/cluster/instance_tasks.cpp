/*
 * Turns the steps of preparing, configuring and stopping a database instance into shell commands
 * and file transfers on its host. Each Chain builder creates one task and hands it to the chain,
 * which owns it from then on; the work starts when the task's Execute is called. The tasks read
 * the user and directories from the instance's DBServer or from the cluster model. The gs_guc and
 * dsscmd commands first source the environment file that TaskSetProfile writes, so that task
 * belongs before them. TaskSetProfile and TaskMakeStaticConfig keep what Execute found or wrote in
 * their own fields, and Rollback works from those, so both calls must go to the same object.
 */
#include "cluster/instance_tasks.h"

#include <re2/re2.h>

#include <exception>
#include <map>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/command/db_tools.h"
#include "remote/executor/executor.h"
#include "remote/homedir.h"
#include "remote/task/user_tasks.h"

namespace zuvak::task {

using command::kDBEnvFile;
using i18n::T;
using util::ShellQuote;

namespace {

// Requires an instance whose DBServer is set. The result is a reference into the model, not a
// copy.
const config::DBServer& Server(const clusterinfo::Instance& inst) { return *inst.DBServer; }

// ". ~/<env>; <AppDir>/bin/gs_guc set -D <DataDir>" followed by `options`.
std::string GsGucSet(const clusterinfo::Instance& inst, const std::vector<std::string>& options) {
  // The options are joined as they are, so callers must have quoted each one for the shell.
  // Sourcing and tool share one shell, which is how the variables of the environment file reach
  // gs_guc.
  return base::Sprintf(". ~/%s; %s set -D %s %s", kDBEnvFile,
                       ShellQuote(base::path::Join(Server(inst).AppDir, "bin/gs_guc")),
                       ShellQuote(Server(inst).DataDir), base::Join(options, " "));
}

}  // namespace

// Copies the text between the outer quotes and writes every inner quote as a pair: 'it's' becomes
// 'it''s', and 'it''s' comes out unchanged, so a second pass does no harm.
std::string GUCValue(const std::string& value) {
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return value;
  std::string out = "'";
  // Only inner characters are visited, and the look-ahead below stops short of the closing quote.
  // In 'a'' the quote at index 2 is therefore a lone one, not the first half of a pair, and the
  // result is 'a'''.
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    out += value[i];
    if (value[i] != '\'') continue;
    // An inner quote already doubled stays as it is.
    if (i + 2 < value.size() && value[i + 1] == '\'') {
      // Steps over the second quote of the pair; the append below writes it back.
      ++i;
    }
    out += '\'';
  }
  return out + "'";
}

// --- TaskSetProfile

std::string TaskSetProfile::String() const {
  return base::Sprintf(T("set user %s profiles"), Server(*inst_).User);
}

// Everything is put into one script: it writes the environment file and then refreshes the hook
// line in the start files. With "set -e" a failed write ends it before any start file is changed.
void TaskSetProfile::Execute(const base::Context& ctx, logger::Logger&) {
  std::vector<std::string> lines = inst_->GetDBProfiles(ctx);
  // Custom lines go last, so where both set the same variable the custom value wins when the shell
  // reads the file.
  lines.insert(lines.end(), custom_profiles_.begin(), custom_profiles_.end());
  // Stored before the script runs, so that Rollback also cleans up after a script that failed
  // halfway.
  final_profiles_ = lines;
  home_ = homedir::GetUserHome(ctx, Exec(), Server(*inst_).User);
  const std::string env_file = base::path::Join(home_, kDBEnvFile);
  // The marker at the end of the hook line is what the sed command below searches for.
  const std::string hook = base::Sprintf("[ -f %[1]s ] && . %[1]s  %[2]s", env_file, kZuvakMarker);
  // A quoted here-document writes every line as it is: "$PATH" stays unexpanded.
  std::string script = base::Sprintf(
      "#!/usr/bin/env bash\n\nset -e\n\ncat > %s <<'ZUVAK_PROFILE_EOF'\n%s\nZUVAK_PROFILE_EOF\n",
      ShellQuote(env_file), base::Join(lines, "\n"));
  // Lines with the marker are deleted before the new hook is appended, so repeated runs leave one
  // hook per file. A start file that does not exist is not created.
  for (const char* start : {".bashrc", ".profile"}) {
    const std::string path = ShellQuote(base::path::Join(home_, start));
    script +=
        base::Sprintf("if test -f %[1]s; then sed -i '/.*%[2]s/d' %[1]s; echo %[3]s >> %[1]s; fi\n",
                      path, kZuvakMarker, ShellQuote(hook));
  }
  Exec().ExecAsScript(ctx, script);
}

void TaskSetProfile::Rollback(const base::Context& ctx, logger::Logger&) {
  // An empty list means Execute did not get as far as building the profile, and there is no home
  // to clean.
  if (final_profiles_.empty()) return;
  ExecCmd(ctx, RmProfileCmd(home_));
}

// --- TaskInitDB

std::string TaskInitDB::String() const {
  return T("the database is initializing, please wait a few minutes");
}

void TaskInitDB::Execute(const base::Context& ctx, logger::Logger&) {
  const auto& s = Server(*inst_);
  // OSUser is left empty when the executor is already logged in as the database user, and names
  // that user otherwise.
  auto cmd = command::NewGsInitDBCmd({.AppDir = s.AppDir,
                                      .DataDir = s.DataDir,
                                      .NodeName = node_name_,
                                      .XlogDir = s.XLogDir,
                                      .OSUser = Exec().User() == s.User ? "" : s.User,
                                      .DBPassword = inst_->DBPassword,
                                      .Opts = opts_});
  // The command text carries the database password, so it must stay out of the log.
  ExecCmd(ctx, cmd.String(), {executor::WithDontLogCmd(true)});
}

std::vector<std::string> TaskInitDB::Dirs() const {
  const auto& s = Server(*inst_);
  std::vector<std::string> out = {s.DataDir};
  if (!s.XLogDir.empty()) out.push_back(s.XLogDir);
  return out;
}

// --- TaskSetGUC

std::string TaskSetGUC::String() const { return T("config postgresql.conf"); }

void TaskSetGUC::Execute(const base::Context& ctx, logger::Logger&) {
  // With no parameters gs_guc is not started at all.
  if (conf_.empty()) return;
  // All parameters go into a single gs_guc call, in the name order of the map.
  std::vector<std::string> options;
  for (const auto& [name, value] : conf_) {
    // One word each: "$libdir", backquotes and double quotes reach gs_guc as they are.
    options.push_back("-c " + ShellQuote(name + "=" + GUCValue(value)));
  }
  try {
    ExecCmd(ctx, GsGucSet(*inst_, options));
  } catch (const executor::ExecError& e) {
    const auto out = base::TrimSpace(e.Stdout());
    // Without any standard output the original error goes on unchanged, as its text is then the
    // only explanation.
    if (out.empty()) throw;
    throw base::Error(std::string(out));
  }
}

// --- TaskSetHBA

std::string TaskSetHBA::String() const { return T("config pg_hba.conf"); }

void TaskSetHBA::Execute(const base::Context& ctx, logger::Logger&) {
  if (auths_.empty()) return;
  std::vector<std::string> options;
  // Each rule contains blanks and is quoted into one word after its own "-h"; the order of auths_
  // is kept.
  for (const auto& rule : auths_) options.push_back("-h " + ShellQuote(rule));
  ExecCmd(ctx, GsGucSet(*inst_, options));
}

// --- TaskKillDB

std::string TaskKillDB::String() const {
  return base::Sprintf(T("stop user %q db process"), Server(*inst_).User);
}

// Stops the instance in an orderly way first, then, with CM enabled, kills the CM processes that
// are left. If the stop command fails, its error leaves the method and nothing is killed.
void TaskKillDB::Execute(const base::Context& ctx, logger::Logger& lg) {
  const auto& s = Server(*inst_);
  // Switches user only when the executor is logged in as someone else.
  const auto as_user = [&](const std::string& cmd) {
    return Exec().User() == s.User ? cmd : executor::WrapRunUser(s.User, cmd);
  };
  // An instance with ID 0 gets no stop command, but the CM processes below are still dealt with.
  if (inst_->ID != 0) {
    std::string stop;
    if (cm_enabled_) {
      command::CmCtlCmdConfig cfg;
      cfg.Action = "stop";
      cfg.AppDir = s.AppDir;
      cfg.DataDir = s.DataDir;
      cfg.NodeID = static_cast<int>(s.NodeID);
      stop = command::NewCmCtlCmd(cfg).String();
    } else {
      command::GsctlCmdConfig cfg;
      cfg.Action = "stop";
      cfg.AppDir = s.AppDir;
      cfg.DataDir = s.DataDir;
      // In fast mode the server does not wait for clients to disconnect: open transactions are
      // rolled back and the sessions closed.
      cfg.ShutdownMode = "fast";
      stop = command::NewGsctlCmd(cfg).String();
    }
    ExecCmd(ctx, as_user(stop));
  }
  if (!cm_enabled_) return;
  // Each keeper before the process it keeps alive, so that nothing is started again.
  for (const char* name : {"om_monitor", "cm_agent", "cm_server"}) {
    try {
      // Without -f, ps prints the bare command name, so the grep process does not match itself.
      // The first column is the process ID, and "xargs -r" runs no kill when nothing was found.
      ExecCmd(ctx, as_user(base::Sprintf("ps -u %s | grep %s | awk '{print $1}' | xargs -r kill -9",
                                         ShellQuote(s.User), name)));
    } catch (...) {
      // A failure is logged and the loop goes on, so one process that cannot be killed does not
      // spare the others.
      lg.Error(
          base::Sprintf("kill %s process: %s", name, base::ErrorText(std::current_exception())));
    }
  }
}

// --- TaskMakeStaticConfig

std::string TaskMakeStaticConfig::String() const {
  return T("generate cluster_static_config file");
}

// The order matters: build the new content, look at both files, keep copies of them, and only then
// remove the dynamic file and upload the static one. An error before the removal leaves the host
// untouched.
void TaskMakeStaticConfig::Execute(const base::Context& ctx, logger::Logger& lg) {
  executor::internal::TempScriptFile local;
  // Built before anything on the host changes, so that a failure leaves the host as it was.
  std::string bytes;
  try {
    bytes = cinfo_->GenerateStaticConfig(ctx, local_node_id_);
  } catch (...) {
    base::Wrap("failed to generate static config");
  }
  const std::string dynamic =
      base::path::Join(cinfo_->Global->AppDir, "bin", "cluster_dynamic_config");
  // One look at both files: "<mode> <path>" for each that is there.
  std::map<std::string, std::string> modes;
  // A file with mode 600 is reported as "600 <path>", and a missing one gives no line. The doubled
  // percent sign reaches stat as "%a".
  const std::string found = ExecCmd(
      ctx, base::Sprintf("for f in %s %s; do if [ -f \"$f\" ]; then echo \"$(stat -c %%a \"$f\") "
                         "$f\"; fi; done",
                         ShellQuote(target_path_), ShellQuote(dynamic)));
  for (const auto& line : base::Split(found, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    // The cut is at the first blank only, so a path that contains blanks stays whole. Any line
    // that does not name one of the two files stops the task before it changes the host.
    const auto blank = line.find(' ');
    const std::string path = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (path != target_path_ && path != dynamic) {
      throw base::Error(base::Sprintf("unexpected answer of the static config probe: %q", line));
    }
    modes[path] = line.substr(0, blank);
  }
  // Drops the copies of an earlier run, so that Rollback restores the state found by this one.
  kept_.clear();
  // A file the probe did not report has no entry, and operator[] then yields an empty mode, which
  // Keep takes as "not there".
  kept_.push_back(Keep(ctx, target_path_, modes[target_path_]));
  kept_.push_back(Keep(ctx, dynamic, modes[dynamic]));
  try {
    Exec().ExecCommand(ctx,
                       base::Sprintf("if [ -f %[1]s ];then rm -f %[1]s;fi", ShellQuote(dynamic)));
    local.Write(bytes);
    Exec().Upload(ctx, local.Path(), target_path_);
  } catch (...) {
    // At this point the dynamic file may be gone while the static one is not yet in place, so the
    // undo comes before the error is passed on.
    UndoAfterFailure(lg);
    throw;
  }
}

// Fetches the content of one file into memory, so that Rollback can write it back without a copy
// on the host.
TaskMakeStaticConfig::Kept TaskMakeStaticConfig::Keep(const base::Context& ctx,
                                                      const std::string& path,
                                                      const std::string& mode) {
  Kept k{path, std::string(base::TrimSpace(mode)), ""};
  // No mode means no file, so there is nothing to download.
  if (k.mode.empty()) return k;
  // Rollback puts the mode unquoted into a chmod command, so only three or four octal digits are
  // accepted, such as "600" or "0644".
  static const re2::RE2 kMode("[0-7]{3,4}");
  if (!re2::RE2::FullMatch(k.mode, kMode)) {
    throw base::Error(base::Sprintf("unexpected mode %q of %s", k.mode, path));
  }
  const std::string dir = file::TempDir();
  file::RemoveOnExit remove(dir);
  const std::string local = base::path::Join(dir, "kept");
  Exec().Download(ctx, path, local);
  // The bytes are read before the guard on the temporary directory goes out of scope, and from
  // then on the Kept record holds the only copy.
  k.bytes = file::ReadRegularFile(local, file::kMaxConfigFileSize);
  return k;
}

void TaskMakeStaticConfig::Rollback(const base::Context& ctx, logger::Logger&) {
  // Runs in reverse order of Execute's list: the dynamic file first, then the static one.
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->mode.empty()) {
      // Only the file this task placed goes; the dynamic file was not there to begin with.
      if (it->path == target_path_) ExecCmd(ctx, "rm -f " + ShellQuote(it->path));
      continue;
    }
    executor::internal::TempScriptFile local;
    local.Write(it->bytes);
    Exec().Upload(ctx, local.Path(), it->path);
    // The upload is given only content and path, so the kept mode is set separately afterwards.
    ExecCmd(ctx, base::Sprintf("chmod %s %s", it->mode, ShellQuote(it->path)));
  }
  // Reached only when both files were handled; a second call then does nothing. After an error the
  // list stays complete, and the rollback can be repeated.
  kept_.clear();
}

// --- TaskDsscmd

std::string TaskDsscmd::String() const {
  if (Action == "cv") {
    return base::Sprintf("create vg path: %v", CInfo->GetDSSVGConf().StrList());
  }
  return base::Sprintf("dsscmd: action %q", Action);
}

void TaskDsscmd::Execute(const base::Context& ctx, logger::Logger& lg) {
  // A logic node without a database instance, or with one whose ID is 0, is skipped. An action
  // other than "cv" and "unreghl" does nothing either.
  if (!LN->DBInst || LN->DBInst->ID == 0) return;
  if (Action == "cv") CreateVolumes(ctx, lg);
  if (Action == "unreghl") Unregister(ctx);
}

// Can be repeated: each group's header is read first, and only groups that do not show up there
// are created. If creating one fails, the error ends the loop, and a later run skips the groups
// already made.
void TaskDsscmd::CreateVolumes(const base::Context& ctx, logger::Logger& lg) {
  const std::string tool = ShellQuote(base::path::Join(Server(*LN->DBInst).AppDir, "bin/dsscmd"));
  const auto& dss = *CInfo->Global->DSSOption;
  for (const auto& vg : CInfo->GetDSSVGConf().Items) {
    const auto header =
        LN->ExecMixin
            ->UserExecute(ctx, base::Sprintf(". ~/%s;%s showdisk -g %s -s vg_header", kDBEnvFile,
                                             tool, ShellQuote(vg.VGName)))
            .Stdout;
    bool created = false;
    for (const auto& line : base::Split(header, "\n")) {
      // The whole trimmed line must match, so a header with "vg_name = data2" does not count for a
      // group called "data".
      created = created || base::TrimSpace(line) == "vg_name = " + vg.VGName;
    }
    if (created) {
      lg.Debugf("volume group %s already created", vg.VGName);
      continue;
    }
    // The group named by DataVGName is created with "-s 4096", every other one with "-s 65536".
    const int size = vg.VGName == dss.DataVGName ? 4096 : 65536;
    lg.Debugf("start create dss volume group: %s:%s", vg.VGName, vg.VGPath);
    LN->ExecMixin->UserExecute(ctx,
                               base::Sprintf(". ~/%s;%s cv -g %s -v %s -s %d", kDBEnvFile, tool,
                                             ShellQuote(vg.VGName), ShellQuote(vg.VGPath), size));
  }
}

void TaskDsscmd::Unregister(const base::Context& ctx) {
  const std::string tool = ShellQuote(base::path::Join(Server(*LN->DBInst).AppDir, "bin/dsscmd"));
  // "|| true" makes the command succeed even when unreghl fails, so a host without a registration
  // does not stop the chain.
  LN->ExecMixin->UserExecute(ctx, base::Sprintf(". ~/%s;%s unreghl -t 0 -D %s || true", kDBEnvFile,
                                                tool, ShellQuote(CInfo->Global->DSSOption->Dir)));
}

// --- constructors and the chain's builders

std::unique_ptr<TaskSetProfile> NewTaskSetProfile(std::shared_ptr<clusterinfo::Instance> inst,
                                                  std::vector<std::string> custom_profiles) {
  return std::make_unique<TaskSetProfile>(std::move(inst), std::move(custom_profiles));
}
std::unique_ptr<TaskInitDB> NewTaskInitDB(std::vector<std::string> opts,
                                          std::shared_ptr<clusterinfo::Instance> inst,
                                          std::string node_name) {
  return std::make_unique<TaskInitDB>(std::move(opts), std::move(inst), std::move(node_name));
}
std::unique_ptr<TaskSetGUC> NewTaskSetGUC(std::shared_ptr<clusterinfo::Instance> inst,
                                          std::map<std::string, std::string> conf) {
  return std::make_unique<TaskSetGUC>(std::move(inst), std::move(conf));
}
std::unique_ptr<TaskSetHBA> NewTaskSetHBA(std::shared_ptr<clusterinfo::Instance> inst,
                                          std::vector<std::string> auths) {
  return std::make_unique<TaskSetHBA>(std::move(inst), std::move(auths));
}
std::unique_ptr<TaskKillDB> NewTaskKillDB(std::shared_ptr<clusterinfo::Instance> inst,
                                          bool cm_enabled) {
  return std::make_unique<TaskKillDB>(std::move(inst), cm_enabled);
}
std::unique_ptr<TaskMakeStaticConfig> NewTaskMakeStaticConfig(std::string target_path,
                                                              int64_t local_node_id,
                                                              clusterinfo::ClusterInfo& cinfo) {
  return std::make_unique<TaskMakeStaticConfig>(std::move(target_path), local_node_id, cinfo);
}
std::unique_ptr<TaskDsscmd> NewTaskDsscmd(std::string action,
                                          std::shared_ptr<clusterinfo::LogicNode> ln,
                                          clusterinfo::ClusterInfo& cinfo) {
  return std::make_unique<TaskDsscmd>(std::move(action), std::move(ln), cinfo);
}

Chain& Chain::SetProfile(std::shared_ptr<clusterinfo::Instance> inst,
                         std::vector<std::string> custom_profiles) {
  SetNext(NewTaskSetProfile(std::move(inst), std::move(custom_profiles)));
  return *this;
}

Chain& Chain::InitDB(std::vector<std::string> opts, std::shared_ptr<clusterinfo::Instance> inst,
                     std::string node_name) {
  SetNext(NewTaskInitDB(std::move(opts), std::move(inst), std::move(node_name)));
  return *this;
}

Chain& Chain::SetGUC(std::shared_ptr<clusterinfo::Instance> inst,
                     std::map<std::string, std::string> conf) {
  // An empty conf still adds a task; its Execute returns without a command. The same holds for
  // SetHBA with an empty list.
  SetNext(NewTaskSetGUC(std::move(inst), std::move(conf)));
  return *this;
}

Chain& Chain::SetHBA(std::shared_ptr<clusterinfo::Instance> inst, std::vector<std::string> auths) {
  SetNext(NewTaskSetHBA(std::move(inst), std::move(auths)));
  return *this;
}

Chain& Chain::KillDB(std::shared_ptr<clusterinfo::Instance> inst, bool cm_enabled) {
  SetNext(NewTaskKillDB(std::move(inst), cm_enabled));
  return *this;
}

Chain& Chain::MakeStaticConfig(std::string target_path, int64_t local_node_id,
                               clusterinfo::ClusterInfo& cinfo) {
  // The task stores the address of cinfo, while an instance passed as shared_ptr is kept alive by
  // the task itself.
  SetNext(NewTaskMakeStaticConfig(std::move(target_path), local_node_id, cinfo));
  return *this;
}

Chain& Chain::Dsscmd(std::string action, std::shared_ptr<clusterinfo::LogicNode> ln,
                     clusterinfo::ClusterInfo& cinfo, const std::vector<DsscmdOption>& opts) {
  auto task = NewTaskDsscmd(std::move(action), std::move(ln), cinfo);
  // The options must run before SetNext, because the move leaves task empty. They can change the
  // public fields of TaskDsscmd, even the action.
  for (const auto& o : opts) o(*task);
  SetNext(std::move(task));
  return *this;
}

}  // namespace zuvak::task
