/*
 * Turns a cluster's settings into a systemd unit and manages that unit on an instance's host.
 * NewServiceTmpl fills the fields, GenServiceFile renders them into a local temporary file,
 * InstallUnitFile puts a local file in place as root, and Enable or Disable switches the unit. The
 * unit's name and path are derived from ServiceName and ClusterName on every call, so those two
 * fields must stay the same between installing and switching. Queries go through the instance's
 * plain runner, while changes on the host go through sudo.
 */
#include "cluster/systemd.h"

#include <stdlib.h>

#include <cerrno>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/consts.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/tmpl/template.h"
#include "core/util.h"

namespace zuvak::systemd {

using i18n::T;

namespace {

constexpr const char* kTemplatePath = "static/public_service.tmpl";

// The keys are the names the template can refer to, so a field added to ServiceTmpl stays
// invisible to the template until it is listed here too.
tmpl::Value ToValue(const ServiceTmpl& s) {
  return tmpl::Map{
      {"ClusterName", s.ClusterName},
      {"ServiceName", s.ServiceName},
      {"Description", s.Description},
      {"User", s.User},
      {"Group", s.Group},
      {"DataDir", s.DataDir},
      {"DBEnvFile", s.DBEnvFile},
      {"ShellCmd", s.ShellCmd},
  };
}

// Standard output of `cmd` on the instance's host, through the instance's runner.
std::string Run(const base::Context& ctx, clusterinfo::Instance& inst, const std::string& cmd) {
  // Callers compare this text whole, with "1" or "enabled" for example, so any extra output from a
  // command changes their answer.
  return inst.ExecMixin->ExecCommand(ctx, cmd).Stdout;
}

}  // namespace

// With a null option ClusterName and ServiceName stay empty, and GetServiceName would give
// "_.service"; such a value serves for rendering, not for switching a unit.
ServiceTmpl NewServiceTmpl(const clusterinfo::ClusterInfo& cluster, const ServiceOption* opt) {
  const config::Global& g = *cluster.Global;
  ServiceTmpl s;
  s.User = g.User;
  s.Group = g.Group;
  s.DataDir = g.DataDir;
  if (opt == nullptr) {
    // DBEnvFile is a bare file name here, whereas the data source branch below stores a whole
    // environment assignment in the same field.
    s.DBEnvFile = ".zuvak_vyxdb_env";
    return s;
  }
  s.ClusterName = g.ClusterName;
  s.ServiceName = opt->ServiceName;
  s.Description = opt->Description;
  s.ShellCmd = opt->ShellCmd;
  // Root replaces both the user and the group set above; DataDir stays the cluster's.
  if (opt->AsRoot) {
    s.User = "root";
    s.Group = "root";
  }
  // The connection keeps the cluster's user even when the service runs as root. With TmpDir
  // /tmp/db, port 5432 and user omm the line is DATA_SOURCE_NAME="host=/tmp/db port=5432 user=omm
  // dbname=postgres".
  if (opt->WithDataSource) {
    s.DBEnvFile = base::Sprintf("DATA_SOURCE_NAME=\"host=%s port=%d user=%s dbname=postgres\"",
                                g.TmpDir, g.DBPort, g.User);
  }
  return s;
}

// A unit file is run by root: it goes in as root's own, never as a file of the database user
// (who could rewrite it), and never through a directory others may write.
void InstallUnitFile(const base::Context& ctx, clusterinfo::Instance& inst,
                     const std::string& local, const std::string& unit_path,
                     const std::string& then) {
  // Checked before anything is created, so a host without a sudo login is left untouched.
  auto exec = inst.ExecMixin->GetSudoExecutor(ctx);
  if (!exec) throw errx::Errx(errx::ErrNoSudoExecutor);
  const std::string tmp = exec->MakeTempDir(ctx);
  const std::string staged = tmp + "/" + base::path::Base(unit_path);
  try {
    exec->Upload(ctx, local, staged);
    // One install command copies the file and sets owner, group and mode, so no separate chown or
    // chmod has to follow.
    std::string cmd = base::Sprintf("install -o root -g root -m 0644 %s %s",
                                    util::ShellQuote(staged), util::ShellQuote(unit_path));
    // The text is appended unquoted and joined by "&&", so it runs only after a successful
    // install. The caller must quote its own arguments and pass a command that still reads
    // correctly after "&&".
    if (!then.empty()) cmd += " && " + then;
    inst.ExecMixin->SudoExecute(ctx, cmd);
  } catch (...) {
    try {
      // A fresh context lets the cleanup run even when ctx was cancelled. Its own exception is
      // dropped so that the original one reaches the caller.
      exec->ExecCommand(base::Context(), "rm -rf " + util::ShellQuote(tmp));
    } catch (const std::exception&) {
    }
    throw;
  }
  exec->ExecCommand(ctx, "rm -rf " + util::ShellQuote(tmp));
}

std::string ServiceTmpl::GetServiceName() const {
  return base::Sprintf("%s_%s.service", ServiceName, ClusterName);
}

std::string ServiceTmpl::GetUnitPath() const { return kUnitDir + GetServiceName(); }

std::string ServiceTmpl::GenServiceFile() const {
  logger::Info(T("generate service file..."));
  std::string_view text;
  try {
    text = embed::Read(kTemplatePath);
  } catch (const std::exception& e) {
    logger::Errorf(T("read exporter_service.tmpl error: %s"), e.what());
    throw;
  }
  tmpl::Template t("tmpl");
  try {
    t.Parse(text);
  } catch (const std::exception& e) {
    logger::Errorf(T("parse exporter_service.tmpl error: %s"), e.what());
    throw;
  }
  // mkstemp overwrites the six X characters in place, so they must end the string and path must
  // stay modifiable; afterwards it holds the real file name that is returned.
  std::string path =
      base::Sprintf("%s/%s/XXXXXX", consts::EnvValues[consts::kEnvDataDir], ClusterName);
  const UniqueFd out(mkstemp(path.data()));
  if (!out) {
    // The error object takes errno before the logger runs, since logging may change it.
    const file::PathError err("open", path, errno);
    logger::Errorf(T("create temp file error: %s"), err.what());
    throw err;
  }
  try {
    file::WriteFd(out.get(), t.ExecuteToString(ToValue(*this)), path);
  } catch (const std::exception& e) {
    logger::Errorf(T("template execute error: %s"), e.what());
    throw;
  }
  logger::Info(T("generate service file successfully"));
  return path;
}

// "command -v" prints nothing for a missing command, and "|| true" keeps the exit status at zero,
// so absence shows as empty output and not as a failed command.
void ServiceTmpl::CheckSystemctl(const base::Context& ctx, clusterinfo::Instance& inst) const {
  if (Run(ctx, inst, "command -v systemctl 2>/dev/null || true").empty()) {
    throw base::Error("not found systemctl command");
  }
}

bool ServiceTmpl::IsUnitExist(const base::Context& ctx, clusterinfo::Instance& inst) const {
  return Run(ctx, inst,
             base::Sprintf("if test -f %s; then echo 1; else echo 0; fi",
                           util::ShellQuote(GetUnitPath()))) == "1";
}

// A missing unit file counts as not enabled. States other than "enabled" and "disabled", such as
// "static" or "masked", throw, because neither Enable nor Disable would know how to treat them.
bool ServiceTmpl::IsEnabled(const base::Context& ctx, clusterinfo::Instance& inst) const {
  CheckSystemctl(ctx, inst);
  if (!IsUnitExist(ctx, inst)) return false;
  // systemctl is-enabled exits non-zero for a disabled unit, so "|| true" is needed for that
  // normal answer to arrive as text.
  const std::string out = Run(ctx, inst,
                              base::Sprintf("systemctl is-enabled %s 2>/dev/null || true",
                                            util::ShellQuote(GetServiceName())));
  if (out == "enabled") return true;
  if (out == "disabled") return false;
  throw base::Error(base::Sprintf("invalid is-enabled value: %s", out));
}

// Switching a unit and removing its file are root's work: through the sudo identity, as the
// database user's login could never do it.
void ServiceTmpl::Enable(const base::Context& ctx, clusterinfo::Instance& inst) const {
  const auto& server = *inst.DBServer;
  if (IsEnabled(ctx, inst)) {
    inst.L()->Infof(T("instance %s:%d is already enabled"), server.Host, server.DBPort);
    return;
  }
  try {
    inst.ExecMixin->SudoExecute(
        ctx, base::Sprintf("systemctl enable %s", util::ShellQuote(GetServiceName())));
  } catch (const std::exception& e) {
    inst.L()->Errorf(T("enable instance error: %s"), e.what());
    throw;
  }
  inst.L()->Infof(T("enable instance %s:%d successfully"), server.Host, server.DBPort);
}

// The order matters: systemctl disable needs the unit file to find the unit, so the file is
// removed only afterwards. A unit whose file is missing takes the early return, as IsEnabled
// reports false for it.
void ServiceTmpl::Disable(const base::Context& ctx, clusterinfo::Instance& inst) const {
  const auto& server = *inst.DBServer;
  if (!IsEnabled(ctx, inst)) {
    inst.L()->Infof(T("instance %s:%d is already disabled"), server.Host, server.DBPort);
    return;
  }
  inst.ExecMixin->SudoExecute(
      ctx, base::Sprintf("systemctl disable %s", util::ShellQuote(GetServiceName())));
  try {
    inst.ExecMixin->SudoExecute(ctx, base::Sprintf("rm -f %s", util::ShellQuote(GetUnitPath())));
  } catch (const std::exception& e) {
    inst.L()->Errorf(T("remove unit file error: %s"), e.what());
    throw;
  }
  inst.L()->Info(T("remove unit file successfully"));
  inst.L()->Infof(T("disable instance %s:%d successfully"), server.Host, server.DBPort);
}

}  // namespace zuvak::systemd
