/*
 * Runs the per-node work of an upgrade and its rollback: SQL checks through the instance, uploads
 * and shell commands through its ExecMixin. The checks refuse by throwing and otherwise just
 * return, so the caller's order of calls is the only control flow between them. NodeDirs and the
 * old commit tie the backup commands together: checking, restoring and removing build the same two
 * backup paths from them. Nothing is remembered here between calls; what a rollback needs later
 * comes from those backups on the node and from the MetaRecorder.
 */
#include "upgrade/node_ops.h"

#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "core/embed.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/semver.h"
#include "core/util.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"
#include "upgrade/meta.h"
#include "upgrade/upgrader.h"

namespace zuvak::upgrade {
namespace {

using base::path::Join;
using util::ShellQuote;

// One row per WAL sender, leaving out peers whose role is 'Secondary'. waitXlogSync compares the
// two columns by position, so a column added here must come after them.
constexpr const char* kXlogQuery =
    "SELECT sender_flush_location,receiver_replay_location FROM "
    "pg_catalog.pg_stat_get_wal_senders() WHERE peer_role != 'Secondary'";
// The timeout is in milliseconds, so a checkpoint may take up to 5 minutes before the server
// cancels it.
constexpr const char* kCheckpointQuery = "set statement_timeout=300000; CHECKPOINT;";
constexpr std::string_view kPstreeScript = "hack/py_pstree.py";
constexpr size_t kMaxListedTables = 12;

// Seconds of a "year-month-day hour:minute:second" clock time, no zone applied; `rest` must follow.
int64_t parseClockTime(const std::string& text, const std::string& rest) {
  // get_time fills only the fields its format names, so the rest must start at zero.
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  const bool parsed = !in.fail();
  // The iterator reads the remainder without skipping blanks, so the match with `rest` is exact:
  // "2024-03-05 10:20:30+08" passes with rest "+08" and throws with rest "".
  const std::string tail = parsed ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
  if (!parsed || tail != rest) {
    throw base::Error(
        base::Sprintf("parsing time %q: not of the form 2006-01-02 15:04:05%s", text, rest));
  }
  // timegm ignores the time zone of the host running this, so two parsed times compare purely as
  // clock readings.
  return static_cast<int64_t>(timegm(&tm));
}

// The commit in the name ties a backup to one old version; a restore given another commit does not
// find it.
std::string appBackup(const NodeDirs& d, const std::string& commit) {
  return Join(d.Upgrade, "backup_app_" + commit);
}

std::string toolBackup(const NodeDirs& d, const std::string& commit) {
  return Join(d.Upgrade, "backup_tool_" + commit + ".tar.gz");
}

}  // namespace

// Locations are compared as text, and no rows at all counts as synced, so a primary without
// standbys returns on the first pass. The position is queried before the clock is looked at, so
// even a zero timeout gets one full check.
void waitXlogSync(const base::Context& ctx, clusterinfo::Instance& primary, base::Duration timeout,
                  const WaitSeams& seams, logger::Logger& lg) {
  lg.Infof("check and wait xlog sync");
  const base::Duration start = seams.monotonic();
  bool checkpoint = false;
  for (;;) {
    clusterinfo::Rows rows;
    try {
      rows = primary.Gsql(ctx, kXlogQuery);
    } catch (...) {
      base::Wrap("query xlog location");
    }
    bool synced = true;
    for (const auto& row : rows) {
      // A row without both locations cannot show the standby caught up.
      if (row.size() < 2 || row[0] != row[1]) synced = false;
    }
    if (synced) return;
    const base::Duration elapsed = seams.monotonic() - start;
    // Tested before the checkpoint branch: with a timeout of 180 s or less the wait throws without
    // ever issuing a CHECKPOINT.
    if (elapsed > timeout) {
      throw base::Error(base::Sprintf("timeout: xlog still not sync after %s", timeout.String()));
    }
    // The comparison is strict: if queries took no time, passes would fall at 0, 5, 10 s and so
    // on, and the first checkpoint would come at 185 s. From then on the flag keeps later passes
    // checkpointing.
    if (checkpoint || elapsed > base::Duration(std::chrono::seconds(180))) {
      checkpoint = true;
      lg.Warnf("execute CHECKPOINT to refresh xlog position");
      try {
        primary.Gsql(ctx, kCheckpointQuery);
      } catch (...) {
        base::Wrap("execute checkpoint");
      }
    }
    lg.Infof("sleep 5 seconds to wait xlog catchup...");
    seams.sleep(ctx, std::chrono::seconds(5));
  }
}

void checkPatchInfo(const base::Context& ctx, clusterinfo::Instance& primary,
                    const std::string& column,
                    const std::function<std::string(const base::Context&)>& newKernelVersion) {
  const std::string stat_file = Join(primary.DBServer->AppDir, ".vyxdb_patch_stat_file");
  // The shell prints 1 instead of using its exit status, so an absent file is a successful command
  // with empty output and not an execution error.
  const auto out = primary.ExecMixin->UserExecute(
      ctx, base::Sprintf("if [[ -e %s ]];then echo 1;fi", ShellQuote(stat_file)));
  if (base::TrimSpace(out.Stdout) == "1") {
    throw base::Error(base::Sprintf("found %s exist, can not upgrade", stat_file));
  }
  if (!checkHasPatchTable(ctx, primary)) return;
  // The newest row is enough: if it is not later than the new build, no older one is. An empty
  // table ends the check without a dump.
  const auto rows = primary.Gsql(
      ctx, base::Sprintf("select %s from pg_catalog.patch_information_table order by %s desc "
                         "limit 1",
                         column, column));
  if (rows.empty() || rows.front().empty()) return;
  // The server must show the time with a "+08" offset and whole seconds; any other form throws.
  // The offset is then dropped, so the build time below is compared as a clock time of the same
  // zone.
  const int64_t patch_time = parseClockTime(rows.front().front(), "+08");
  const std::string dump = Join(primary.DBServer->TmpDir, "patch_information_table.sql");
  // Dumps the rows only (-a), on the node itself. It comes before the comparison, so the file is
  // there even when the upgrade is then refused.
  primary.ExecMixin->UserExecuteWithDBEnv(
      ctx, "gs_dump -t patch_information_table -a -f " + ShellQuote(dump));
  // Without a version callback the comparison is skipped, as it is when the version text has no
  // "at ... commit" part.
  if (!newKernelVersion) return;
  const std::string version = newKernelVersion(ctx);
  std::string built;
  // The lazy group takes the text between the two words: "compiled at 2024-01-02 03:04:05 commit
  // 0" yields the time with a blank on each side, which must be trimmed because the parser accepts
  // no tail here.
  if (!RE2::PartialMatch(version, R"(at(.*?)commit)", &built)) return;
  const int64_t build_time = parseClockTime(std::string(base::TrimSpace(built)), "");
  if (patch_time > build_time) {
    throw base::Error(
        "can't upgrade cluster cause old version db has patch new than new version db");
  }
}

// Compares the setting as text, so `expected` must be spelled the way the server reports it: "on"
// does not match "true".
void checkGucValue(const base::Context& ctx, clusterinfo::Instance& inst, const std::string& name,
                   const std::string& expected, logger::Logger& lg) {
  lg.Infof("check db config: %s", name);
  const std::string actual = inst.GetPgSetting(ctx, name);
  if (actual != expected) {
    throw base::Error(base::Sprintf("db config %q: expect %q, actual %q", name, expected, actual));
  }
  lg.Infof("config is ok: %s=%s", name, actual);
}

// Accepts whatever value the server shows, unlike checkGucValue. The text is returned unchanged,
// and needToggleGlobalSyscache later looks for exactly "off" in the record.
std::string showEnableGlobalSyscache(const base::Context& ctx, clusterinfo::Instance& inst,
                                     logger::Logger& lg) {
  lg.Infof("check db config: %s", "enable_global_syscache");
  const auto rows = inst.Gsql(ctx, "show enable_global_syscache;");
  // Rollback reads the recorded value; without one it could not tell what to restore.
  if (rows.empty() || rows.front().empty()) {
    throw base::Error("show enable_global_syscache: no value returned");
  }
  const std::string value = rows.front().front();
  lg.Infof("config is ok: %s=%s", "enable_global_syscache", value);
  return value;
}

void checkSegmentCompressedTable(const base::Context& ctx, clusterinfo::Instance& primary,
                                 const std::string& old_version, logger::Logger& lg) {
  // A textual prefix test: "3.0.3" is checked, while "3.1.0" and "2.0.0" return at once.
  if (old_version.size() <= 2 || !old_version.starts_with("3.0")) return;
  lg.Infof("check segment-compressed table due to upgrade from %s", old_version);
  std::vector<SegmentTable> tables;
  const auto dbs = primary.Gsql(ctx,
                                "SELECT datname FROM pg_catalog.pg_database where datname not in "
                                "('template0', 'template1')");
  // pg_class lists only the tables of the connected database, so each one needs its own query. The
  // @> operator asks for both options together; a table with segment=on alone is not collected.
  for (const auto& db : dbs) {
    if (db.empty()) continue;
    const auto rows =
        primary.GsqlWithDB(ctx, db.front(), "", "",
                           "select b.nspname,a.relname from pg_class a left join pg_namespace b on "
                           "a.relnamespace=b.oid where a.reloptions @> array['segment=on', "
                           "'compression=yes']::text[];");
    for (const auto& row : rows) {
      if (row.size() < 2) continue;
      tables.push_back({db.front(), row[0], row[1]});
    }
  }
  if (tables.empty()) return;
  lg.Errorf("found %d segment-compressed tables, can not upgrade", tables.size());
  // The line above gives the full count while the names are capped: of 30 tables, 12 are listed,
  // then "and so on...".
  for (size_t i = 0; i < tables.size(); ++i) {
    lg.Errorf("database: %s \ttable: %s.%s", tables[i].DB, tables[i].Schema, tables[i].Table);
    if (i + 1 == kMaxListedTables) {
      lg.Errorf("and so on...");
      break;
    }
  }
  throw base::Error("can not upgrade segment-compressed table from 3.0.X to higher version");
}

// The order matters: the replace command is given the base names of the packages, so the uploads
// come first, and the library fixes work on the files it has put in place.
void installPackageOnNode(const base::Context& ctx, clusterinfo::Instance& inst, const NodeDirs& d,
                          const LocalPkgs& local, const std::string& mode, int depth,
                          const std::string& server) {
  const auto lg = inst.L();
  auto& exec = *inst.ExecMixin;
  lg->Infof("upload kernel package...");
  exec.UserUpload(ctx, local.Kernel, Join(d.Upgrade, base::path::Base(local.Kernel)));
  if (!local.Om.empty() && file::IsExist(local.Om)) {
    lg->Infof("upload om package...");
    exec.UserUpload(ctx, local.Om, Join(d.Upgrade, base::path::Base(local.Om)));
  }
  if (!local.Cm.empty() && file::IsExist(local.Cm)) {
    try {
      // The glob stays outside the quotes so that the shell expands it. This must run before the
      // upload, since a new package of the same name pattern would be deleted too. A failure here
      // is only logged.
      exec.UserExecute(ctx, "rm -f " + ShellQuote(d.Tool) + "/*-64bit-cm.tar.gz || true");
    } catch (const std::exception& e) {
      lg->Debugf("remove raw cm package filed: %v", e.what());
    }
    lg->Infof("upload cm package...");
    exec.UserUpload(ctx, local.Cm, Join(d.Tool, base::path::Base(local.Cm)));
  }
  // An empty name means no om package was given, and the psutil and script steps below are then
  // skipped.
  const std::string om_file = local.Om.empty() ? "" : base::path::Base(local.Om);
  exec.UserExecute(ctx, ReplaceCmd(d, mode, base::path::Base(local.Kernel), om_file, depth));
  auto chain = task::NewChain("fix_binary", exec.GetUserExecutor(ctx), {task::WithLogger(lg)});
  chain->FixLdLib(Join(d.App, "bin/gs_initdb"), Join(d.App, "lib"));
  if (!server.empty()) chain->FixLdLib(Join(d.App, "bin/" + server), Join(d.App, "lib"));
  if (!om_file.empty()) {
    chain->FixPsutil(Join(d.Tool, "lib/psutil"));
    chain->Write(std::string(embed::Read(kPstreeScript)), Join(d.Tool, "script/py_pstree.py"),
                 inst.DBServer->User, "755", false);
  }
  chain->Run(ctx);
}

void restoreOldFilesOnNode(const base::Context& ctx, clusterinfo::Instance& inst, const NodeDirs& d,
                           const std::string& commit) {
  // Checked before anything is touched, because the restore command moves the current application
  // away before it copies the backup in.
  const auto out = inst.ExecMixin->UserExecute(ctx, CheckBackupCmd(d, commit));
  if (base::TrimSpace(out.Stdout) == "1") {
    throw base::Error(
        base::Sprintf("old app backup directory %q or old tool directory %q not found",
                      appBackup(d, commit), toolBackup(d, commit)));
  }
  auto exec = inst.ExecMixin->GetUserExecutor(ctx);
  auto chain = task::NewChain("restore old app and tool", exec, {task::WithLogger(inst.L())});
  task::UntarOption untar;
  untar.Overwrite = true;
  // This library is not unpacked, so the copy now in the tool directory stays, while other files
  // are overwritten from the archive.
  untar.Exclude = {"libpython3.7m.so.1.0"};
  chain
      ->PureCmd(RestoreOldAppCmd(d, commit, inst.DBServer->User), "restore old app and config",
                inst.ExecMixin->DBUser(), "")
      .Untar(toolBackup(d, commit), d.Tool, &untar);
  chain->Run(ctx);
}

bool needToggleGlobalSyscache(const MetaRecorder& mr) {
  // A key that was never recorded reads as "" and not "off", so the old version then decides:
  // "3.0.3" gives true, "5.0.0" and "5.0.1" give false. A missing or unparsable version also gives
  // false.
  if (mr.GetPostgresqlConf("enable_global_syscache") == "off") return false;
  const auto old = mr.GetOldVerCfg();
  if (!old) return false;
  try {
    if (old->Version == "5.0.0") return false;
    return semver::NewVersion(old->Version).LessThan(semver::NewVersion("5.0.0"));
  } catch (const std::exception&) {
    return false;
  }
}

// Works in three parts: create if absent, tighten if owned, then verify. -e follows links and
// reports a dangling one as absent, hence the extra -L before mkdir. The leading 0 makes the shell
// read the mode as octal, and the mask drops the setgid digit: 2700 becomes 0700 and passes. A
// refusal goes to stderr with exit status 1.
std::string MakeUpgradeDirCmd(const std::string& dir) {
  const std::string d = ShellQuote(dir);
  // Under a setgid parent mkdir gives 2700, and an earlier build made it 0755: the user's own
  // directory is closed to 0700 (setgid kept, it grants nothing here), anything else refused.
  return base::Sprintf(
      "if [ ! -e %s ] && [ ! -L %s ]; then mkdir -m 700 -p %s; fi; if [ ! -L %s ] && [ -d %s ] "
      "&& [ -O %s ]; then chmod u=rwx,go= %s; fi; if [ -L %s ] || [ ! -d %s ] || [ ! -O %s ] || "
      "[ $(( 0$(stat -c %%a %s) & 0777 )) -ne $((0700)) ]; then echo %s >&2; exit 1; fi",
      d, d, d, d, d, d, d, d, d, d, d,
      ShellQuote(dir + " is not a directory of mode 0700 owned by the connecting user"));
}

// Prints 1 if either backup is missing and nothing if both exist; restoreOldFilesOnNode reads that
// output.
std::string CheckBackupCmd(const NodeDirs& d, const std::string& commit) {
  return base::Sprintf(" if [[ ! -d %s ]] || [[ ! -e %s ]]; then echo 1; fi",
                       ShellQuote(appBackup(d, commit)), ShellQuote(toolBackup(d, commit)));
}

std::string RestoreOldAppCmd(const NodeDirs& d, const std::string& commit,
                             const std::string& user) {
  const std::string app = ShellQuote(d.App);
  const std::string moved = ShellQuote(d.App + ".bak");
  const std::string backup = appBackup(d, commit);
  // A rerun after an interrupted restore keeps what the first run moved aside and copies again.
  const std::vector<std::string> cmds = {
      base::Sprintf("if [ -d %s ]; then rm -rf %s; else mv %s %s; fi", moved, app, app, moved),
      base::Sprintf("mkdir -m 700 -p %s && chown %s:$(id -g -n %s) %s", app, ShellQuote(user),
                    ShellQuote(user), app),
      // "/." and not "/*": the glob leaves out the top-level dot-files.
      base::Sprintf("cp -rfp %s/. %s", ShellQuote(Join(backup, "app")), app),
      base::Sprintf("cp -fp  %s %s", ShellQuote(Join(backup, "postgresql.conf")),
                    ShellQuote(Join(d.Data, "postgresql.conf"))),
      base::Sprintf("cp -fp  %s %s", ShellQuote(Join(backup, "pg_hba.conf")),
                    ShellQuote(Join(d.Data, "pg_hba.conf"))),
  };
  // Joined with && so that a failed step stops the later ones and fails the whole command.
  return base::Join(cmds, " && ");
}

// Each path is tested first, so a missing one does not stop the others and a rerun succeeds. Once
// this has run, CheckBackupCmd reports the backups missing and a restore for this commit is
// refused, so call it only when no rollback will follow.
std::string RemoveBackupsCmd(const NodeDirs& d, const std::string& commit) {
  const std::string moved = ShellQuote(d.App + ".bak");
  const std::string app = ShellQuote(appBackup(d, commit));
  const std::string tool = ShellQuote(toolBackup(d, commit));
  return base::Sprintf(
      "if test -d %s; then rm -rf %s; fi && if test -d %s; then rm -rf %s; fi && if test -e %s; "
      "then rm -rf %s; fi",
      moved, moved, app, app, tool, tool);
}

}  // namespace zuvak::upgrade
