// The database tools of one instance, run on its host as the database user: gs_ctl for the server's
// life cycle, gsql for statements and SQL files, gs_guc for parameters and access rules.
#include "cluster/instance_ops.h"

#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/executor.h"

namespace zuvak::clusterinfo {
namespace {

using util::ShellQuote;

// The words are joined without quoting, so a caller must quote any that hold spaces or shell
// characters.
std::string WithExtra(std::string sub, const Instance::Words& extra) {
  if (!extra.empty()) sub += " " + base::Join(extra, " ");
  return sub;
}

// Rows split on "\n" and columns on "|"; nothing for an empty output.
Rows ToRows(const std::string& out) {
  Rows rows;
  if (out.empty()) return rows;
  // "a|b\nc|d" becomes two rows of two columns. A value that itself holds "|" or a line break is
  // split as well, so queries should not select such values.
  for (const auto& line : base::Split(out, "\n")) rows.push_back(base::Split(line, "|"));
  return rows;
}

// The database as a "dbname=" connection string: gsql, like libpq, reads a plain -d value holding
// "=" or a URI prefix as connection settings, so a database name could redirect the connection.
std::string DBNameConnArg(const std::string& db) {
  std::string value;
  // An empty name selects the postgres database.
  for (const char c : db.empty() ? std::string("postgres") : db) {
    // Inside a quoted connection value a backslash or single quote needs a backslash before it:
    // it's becomes dbname='it\'s'. ShellQuote then protects the whole string from the shell, a
    // separate layer.
    if (c == '\\' || c == '\'') value += '\\';
    value += c;
  }
  return ShellQuote("dbname='" + value + "'");
}

// The comparison is exact, whereas IsPrimary and its siblings ignore case, so a role has to be
// spelled as the constants are.
bool IsValidStartRole(const std::string& role) {
  return role == config::kRolePrimary || role == config::kRoleStandby ||
         role == config::kRoleCascadeStandby;
}

// Common path of the gs_guc calls. A failure is logged with both output streams, then passed on
// with "gs_guc" added; when the chain holds no ExecError, the streams are logged as empty.
std::string RunGsGuc(const base::Context& ctx, Instance& inst, const std::string& cmd) {
  try {
    return inst.ExecMixin->UserExecuteWithDBEnv(ctx, cmd).Stdout;
  } catch (...) {
    const auto err = std::current_exception();
    const auto* exec_err = base::FindInChain<executor::ExecError>(err);
    inst.L()->Errorf("gs_guc execute failed.\nstdout:\n%s\nstderr:\n%s\nerror:\n%s",
                     exec_err ? exec_err->Stdout() : "", exec_err ? exec_err->Stderr() : "",
                     base::ErrorText(err));
    base::Wrap("gs_guc");
  }
}

// A leftover copy of a SQL file costs nothing but space: a failure is only logged.
void RemoveRemoteDir(const base::Context& ctx, Instance& inst, const std::string& dir) {
  try {
    inst.ExecMixin->UserExecute(ctx, "rm -rf " + ShellQuote(dir));
  } catch (const std::exception& e) {
    inst.L()->Debugf("rm temp sql file failed: %s", e.what());
  }
}

}  // namespace

// Gives, for example, gs_ctl -D <data> stop -m fast. The subcommand and its extra words come last,
// which Status needs because it passes shell redirections as part of `sub`. Without a data
// directory the -D option is left out.
std::string Instance::GsCtlCommand(const std::string& sub, const Words& extra) const {
  const std::string& data = DBServer->DataDir;
  return base::Sprintf("%s %s %s", ShellQuote(BinPath("gs_ctl")),
                       data.empty() ? "" : "-D " + ShellQuote(data), WithExtra(sub, extra));
}

// The gs_ctl operations of this class all run through here, in the database user's environment.
// Errors are wrapped and not replaced, so Stop can still recognise the tool's message and find the
// ExecError in the chain.
std::string Instance::GsCtl(const base::Context& ctx, const std::string& sub, const Words& extra,
                            const executor::ExecOpts& opts) {
  try {
    return ExecMixin->UserExecuteWithDBEnv(ctx, GsCtlCommand(sub, extra), opts).Stdout;
  } catch (...) {
    base::Wrap("gs_ctl");
  }
}

std::string Instance::Start(const base::Context& ctx, const std::string& role, const Words& extra,
                            const executor::ExecOpts& opts) {
  // Checked before anything runs, because the role is pasted into the command line unquoted.
  if (!IsValidStartRole(role)) throw errx::ErrInvalidDBRole.WithArgs(role);
  return GsCtl(ctx, "start -M " + role, extra, opts);
}

std::string Instance::Stop(const base::Context& ctx, const std::string& mode, const Words& extra,
                           const executor::ExecOpts& opts) {
  std::string m = mode;
  // Any other mode, an empty one included, becomes immediate, which ends the server without a
  // clean shutdown, so its next start goes through recovery.
  if (m != "fast" && m != "immediate") {
    logger::Debugf("unrecognized stop mode %q, use default 'immediate'", mode);
    m = "immediate";
  }
  try {
    return GsCtl(ctx, "stop -m " + m, extra, opts);
  } catch (const base::Error& e) {
    // A server that was not running is stopped.
    if (!base::Contains(e.what(), "Is server running")) throw;
    // The caller gets the tool's standard output just as after a successful stop, or an empty
    // string when the chain holds no ExecError.
    const auto* exec_err = base::FindInChain<executor::ExecError>(std::current_exception());
    return exec_err ? exec_err->Stdout() : std::string();
  }
}

std::string Instance::Restart(const base::Context& ctx, const Words& extra,
                              const executor::ExecOpts& opts) {
  return GsCtl(ctx, "restart", extra, opts);
}

std::string Instance::RestartWithRole(const base::Context& ctx, const std::string& role,
                                      const Words& extra, const executor::ExecOpts& opts) {
  return GsCtl(ctx, "restart -M " + role, extra, opts);
}

std::string Instance::Build(const base::Context& ctx, const std::string& mode,
                            const std::string& role, const Words& extra,
                            const executor::ExecOpts& opts) {
  // An empty mode means a full build, and the role is added only when given: mode "" with role
  // standby yields "build -b full -M standby".
  std::string sub = "build -b " + (mode.empty() ? std::string("full") : mode);
  if (!role.empty()) sub += " -M " + role;
  executor::ExecOpts all = opts;
  // Any non-empty value of the variable keeps the timeout, not just the "on" that the message
  // suggests.
  const char* enable = std::getenv(consts::kEnvEnableTimeoutWhenBuildDB);
  if (enable == nullptr || *enable == '\0') {
    L()->Infof(i18n::T("building database without timeout default,\nyou can set env '%s=on' to "
                       "enable timeout (timeout can be set with env '%s')"),
               consts::kEnvEnableTimeoutWhenBuildDB, consts::kEnvCmdExecuteTimeout);
    // The default duration stands for no limit. It is appended to a copy, so the caller's options
    // stay as they were.
    all.push_back(executor::WithTimeout(base::Duration()));
  }
  return GsCtl(ctx, sub, extra, all);
}

std::string Instance::Reload(const base::Context& ctx, const Words& extra,
                             const executor::ExecOpts& opts) {
  return GsCtl(ctx, "reload", extra, opts);
}

std::string Instance::Failover(const base::Context& ctx, const Words& extra,
                               const executor::ExecOpts& opts) {
  return GsCtl(ctx, "failover", extra, opts);
}

std::string Instance::Switchover(const base::Context& ctx, const Words& extra,
                                 const executor::ExecOpts& opts) {
  return GsCtl(ctx, "switchover", extra, opts);
}

std::string Instance::Query(const base::Context& ctx) { return GsCtl(ctx, "query", {}, {}); }

std::string Instance::Status(const base::Context& ctx) {
  // The echo makes the whole command succeed whatever gs_ctl returns, so a stopped server arrives
  // as the text 3 and not as an exception from GsCtl. Nothing may follow the echo, hence the empty
  // extra words.
  const std::string out = GsCtl(ctx, "status >/dev/null 2>&1; echo $?", {}, {});
  const auto lines = base::Split(out, "\n");
  // Only the last line counts, so text printed earlier, for instance by the environment file, does
  // no harm.
  const std::string& last = lines.back();
  const auto code = base::TrimSpace(last);
  if (code == "0") return "running";
  if (code == "3") return "stopped";
  // Any other code is an error, so IsRunning throws in an unclear state and does not answer false.
  throw base::Error(base::Sprintf("cannot determine db status: %s", last));
}

bool Instance::IsRunning(const base::Context& ctx) { return Status(ctx) == "running"; }

Rows Instance::Gsql(const base::Context& ctx, const std::string& sql, bool dont_log) {
  const auto& s = *DBServer;
  // The -t and -A options print bare rows with "|" between columns, the form ToRows expects. A
  // directory given to -h selects the Unix socket in it, so the connection stays on the host.
  const std::string cmd =
      base::Sprintf("%s -U %s -d postgres -p %d -h %s -t -A -c %s", ShellQuote(BinPath("gsql")),
                    ShellQuote(s.User), s.DBPort, ShellQuote(s.TmpDir), ShellQuote(sql));
  executor::ExecOpts opts;
  if (dont_log) opts.push_back(executor::WithDontLogCmd(true));
  return ToRows(ExecMixin->UserExecuteWithDBEnv(ctx, cmd, opts).Stdout);
}

Rows Instance::GsqlSecret(const base::Context& ctx, const std::string& sql) {
  const auto& s = *DBServer;
  // When reading statements from standard input the client would otherwise go on after a failed
  // one and still exit with 0; ON_ERROR_STOP turns the failure into an error here.
  const std::string cmd = base::Sprintf("%s -U %s -d postgres -p %d -h %s -t -A -v ON_ERROR_STOP=1",
                                        ShellQuote(BinPath("gsql")), ShellQuote(s.User), s.DBPort,
                                        ShellQuote(s.TmpDir));
  return ToRows(
      ExecMixin->UserExecuteWithDBEnv(ctx, cmd, {executor::WithStdin(sql + "\n")}).Stdout);
}

Rows Instance::GsqlWithDB(const base::Context& ctx, const std::string& db,
                          const std::string& pre_cmd, const std::string& file,
                          const std::string& sql) {
  const auto& s = *DBServer;
  std::string cmd =
      base::Sprintf("%s -U %s -d %s -p %d -h %s -t -A ", ShellQuote(BinPath("gsql")),
                    ShellQuote(s.User), DBNameConnArg(db), s.DBPort, ShellQuote(s.TmpDir));
  // gsql runs only if `pre_cmd` succeeds. The prefix is inserted as shell text, and whatever it
  // prints to standard output ends up in the returned rows.
  if (!pre_cmd.empty()) cmd = pre_cmd + " && " + cmd;
  // The statement stands between double quotes here, so it needs EscapeCmd, which fits that
  // context, and not ShellQuote.
  if (!sql.empty()) cmd += base::Sprintf(" -c \"%s\"", executor::EscapeCmd(sql));
  if (!file.empty()) cmd += " -f " + ShellQuote(file);
  return ToRows(ExecMixin->UserExecuteWithDBEnv(ctx, cmd).Stdout);
}

// A local file is copied to the host, run there and removed again; a remote one is run where it
// lies. The config is written to: an empty DBName becomes postgres, and Filepath takes the path of
// the copy.
Rows Instance::ExecSQLFile(const base::Context& ctx, ExecSQLFileConfig* cfg) {
  if (cfg == nullptr) throw base::Error("nil config for executing sql file");
  if (cfg->Filepath.empty()) {
    throw base::Error("field 'Filepath' of ExecSQLFileConfig is required");
  }
  if (cfg->DBName.empty()) cfg->DBName = "postgres";
  // Stays empty for a remote file, which is how the steps below know to skip both the upload and
  // the removal, leaving the caller's file in place.
  std::string remote_dir;
  if (!cfg->IsRemoteFile) {
    if (!file::IsExist(cfg->Filepath)) {
      throw base::Error(base::Sprintf("sql file %s not found", cfg->Filepath));
    }
    if (file::IsDir(cfg->Filepath)) {
      throw base::Error(
          base::Sprintf("file %s is a directory, should be a SQL file", cfg->Filepath));
    }
    // A directory of its own: a fixed name in a shared one could be taken or linked beforehand.
    auto exec = ExecMixin->GetUserExecutor(ctx);
    remote_dir = exec->MakeTempDir(ctx);
  }
  auto remove_copy = [&] {
    // A background context lets the removal run even when `ctx` has been cancelled or has expired.
    if (!remote_dir.empty()) RemoveRemoteDir(base::Context::Background(), *this, remote_dir);
  };
  try {
    if (!remote_dir.empty()) {
      const std::string remote = base::path::Join(remote_dir, base::path::Base(cfg->Filepath));
      // Mode 600 keeps the copy readable by its owner alone, as SQL files may hold passwords.
      ExecMixin->GetUserExecutor(ctx)->Upload(ctx, cfg->Filepath, remote,
                                              {executor::WithMode("600")});
      cfg->Filepath = remote;
    }
    std::string sets;
    // Quoting name and value together keeps each pair one shell word, even when the value has
    // spaces.
    for (const auto& [name, value] : cfg->KVs) sets += " --set " + ShellQuote(name + "=" + value);
    const auto& s = *DBServer;
    const std::string cmd =
        base::Sprintf("%s -U %s -d %s -p %d -h %s -t -A %s -f %s", ShellQuote(BinPath("gsql")),
                      ShellQuote(s.User), DBNameConnArg(cfg->DBName), s.DBPort,
                      ShellQuote(s.TmpDir), base::TrimSpace(sets), ShellQuote(cfg->Filepath));
    Rows rows = ToRows(ExecMixin->UserExecuteWithDBEnv(ctx, cmd).Stdout);
    remove_copy();
    return rows;
  } catch (...) {
    // RemoveRemoteDir logs its own errors, so the one rethrown here is the original failure.
    remove_copy();
    throw;
  }
}

void Instance::Checkpoint(const base::Context& ctx) { Gsql(ctx, "CHECKPOINT;"); }

std::string Instance::GetPgSetting(const base::Context& ctx, const std::string& name) {
  // A quote in the name must not end the literal and select another parameter.
  const auto rows =
      Gsql(ctx, "select setting from pg_settings where name=" + util::SQLQuoteLiteral(name));
  // An unknown parameter selects no row, and ToRows turns the empty output into no rows at all.
  if (rows.empty() || rows.front().empty()) return "";
  return rows.front().front();
}

std::string Instance::GsGuc(const base::Context& ctx, const std::string& action,
                            const std::string& key, const std::string& value) {
  std::string setting = key;
  // Quotes around the value are stripped before new ones are added, so both 200 and '200' give
  // max_connections='200'. With an empty value only the key is passed.
  if (!value.empty()) setting += "='" + std::string(base::Trim(value, "'")) + "'";
  const std::string cmd = base::Sprintf("%s %s -D %s -c %s", ShellQuote(BinPath("gs_guc")), action,
                                        ShellQuote(DBServer->DataDir), ShellQuote(setting));
  return RunGsGuc(ctx, *this, cmd);
}

std::string Instance::GsGucReload(const base::Context& ctx, const std::string& key,
                                  const std::string& value) {
  return GsGuc(ctx, "reload", key, value);
}

std::string Instance::GsGucAuthPolicy(const base::Context& ctx, const std::string& action,
                                      const std::string& rule) {
  // Access rules go through -h, where GsGuc uses -c for parameters; the rule is quoted as one word
  // because its fields are separated by spaces.
  const std::string cmd = base::Sprintf("%s %s -D %s -h %s", ShellQuote(BinPath("gs_guc")), action,
                                        ShellQuote(DBServer->DataDir), ShellQuote(rule));
  return RunGsGuc(ctx, *this, cmd);
}

}  // namespace zuvak::clusterinfo
