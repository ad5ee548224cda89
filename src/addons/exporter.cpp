#include "addons/exporter.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each_host.h"
#include "base/strings.h"
#include "cluster/instance.h"
#include "cluster/systemd.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "deploy/pkg_cache.h"
#include "remote/platform/distro.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"

namespace zuvak::exporter {
namespace {

using i18n::T;

constexpr char kDBProgram[] = "vodav_exporter";
constexpr char kDBConfig[] = "vodav_exporter_default.yaml";
constexpr char kNodeProgram[] = "node_exporter";

std::string UnitName(const std::string& kind) {
  return kind == "db" ? "db_exporter" : "node_exporter";
}

std::string UnitPath(const std::string& kind) {
  return std::string(systemd::kUnitDir) + UnitName(kind) + ".service";
}

// One word of a unit's command line as systemd reads it back: specifiers and variables escaped,
// quoted where it would split or unescape. A control character cannot be written there at all.
std::string SystemdWord(const std::string& word) {
  if (base::HasControlChar(word)) {
    throw base::Error(base::Sprintf(T("%s holds a control character"), base::Quote(word)));
  }
  std::string out;
  bool quote = false;
  for (const char c : word) {
    if (c == '%' || c == '$') {
      out += c;
    } else if (c == '\\' || c == '"') {
      out += '\\';
      quote = true;
    } else if (c == ' ' || c == '\'' || c == ';') {
      quote = true;
    }
    out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

// Where a host runs the exporter already, what the install replaces (the top entries of the
// archive in the install directory, and the unit) stays aside until the install has finished,
// and goes back when it fails.
constexpr char kKeepDir[] = ".exporter-replaced";

// The names the archive puts at the top of the install directory, one a line: "unzip -j" puts
// the zip's files there without their directories; a tarball its top entries.
std::string TopNamesCommand(const std::string& kind, const std::string& pkg) {
  const std::string listing =
      kind == "db" ? "unzip -Z1 " + util::ShellQuote(pkg) + " | sed 's|.*/||'"
                   : "tar -t -f " + util::ShellQuote(pkg) + " | sed 's|^\\./||; s|/.*||'";
  return base::Sprintf(
      "set -o pipefail; %s | awk 'length && $0 != \".\" && $0 != \"..\" && $0 != \"%s\"' | sort -u",
      listing, kKeepDir);
}

// The refusal when an install was interrupted with the replaced files aside: each entry of
// old/ goes back over the one of its name (what the unpack brought, if it got there), or the
// directory goes when what is installed now is to stay.
base::Error LeftFromEarlierInstall(const std::string& dir, const std::string& user,
                                   const std::string& host) {
  const std::string keep = base::path::Join(dir, kKeepDir);
  const std::string restore = base::Sprintf(
      "cd %[1]s && find %[2]s/old -mindepth 1 -maxdepth 1 -exec sh -c 'for p; do n=${p##*/}; "
      "rm -rf -- \"$n\" && mv -- \"$p\" . || exit 1; done' sh {} + && rm -rf %[2]s",
      util::ShellQuote(dir), kKeepDir);
  return base::Error(base::Sprintf(
      T("%[1]s is left from an install that did not finish and holds in %[1]s/old what that "
        "install replaced in %[2]s\nto put the earlier exporter back, run as %[3]s on %[4]s:\n"
        "    %[5]s\nto keep what %[2]s holds now, remove %[1]s; then install again"),
      keep, dir, user, host, restore));
}

}  // namespace

std::string ArchiveStem(const std::string& pkg_path) {
  const std::string name = base::path::Base(pkg_path);
  const auto at = name.find(".t");
  return at == std::string::npos ? name : name.substr(0, at);
}

std::unique_ptr<Installer> NewInstaller(const base::Context& ctx, config::Config* cfg,
                                        std::shared_ptr<InstallOption> opt) {
  return NewInstallerForModel(clusterinfo::NewClusterInfo(ctx, cfg), cfg, std::move(opt));
}

std::unique_ptr<Installer> NewInstallerForModel(std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                                                config::Config* cfg,
                                                std::shared_ptr<InstallOption> opt) {
  auto in = std::make_unique<Installer>();
  in->Topo = cfg;
  in->Cinfo = std::move(cinfo);
  in->Opt = std::move(opt);
  if (!in->Opt->Hosts.empty()) {
    for (const std::string& host : in->Opt->Hosts) {
      auto inst = in->Cinfo->GetInstanceByIP(host);
      if (!inst) {
        logger::Warnf(T("not found host: %s"), host);
        continue;
      }
      in->DestInsts.push_back(inst);
    }
  } else {
    in->DestInsts = in->Cinfo->DBInsts();
  }
  const config::Global& g = *in->Cinfo->Global;
  if (in->Opt->InstallDir.empty()) {
    in->Opt->InstallDir = g.BaseDir.empty() ? base::Sprintf("/home/%s/exporter", g.User)
                                            : base::path::Join(g.BaseDir, "exporter");
  }
  if (in->Opt->Port < 1 || in->Opt->Port > 65535) {
    throw base::Error(base::Sprintf(T("the port %d is illegal"), in->Opt->Port));
  }
  if (base::HasControlChar(in->Opt->InstallDir)) {
    throw base::Error(base::Sprintf(T("the install directory %s holds a control character"),
                                    base::Quote(in->Opt->InstallDir)));
  }
  return in;
}

std::string Installer::GetExporterPath(const base::Context& ctx, const std::string& kind) {
  if (Opt->PkgPath.empty()) {
    auto primary = Cinfo->GetPrimary();
    if (!primary) throw base::Error("no primary instance in cluster");
    const auto distro = primary->GetDistro(ctx);
    const std::string refusal =
        base::Sprintf(T("unable to determine which installation package is suitable for the "
                        "current os (%s), please use '-p' to specify yourself"),
                      base::Sprintf("%s-%s-%s", distro->Vendor, distro->Arch, distro->Version));
    const auto vendor = distro->GetAvailableVendor();
    std::optional<platform::Package> pkg;
    if (kind == "db") {
      pkg = vendor.GetDBExporterPackage();
    } else if (kind == "node") {
      pkg = vendor.GetNodeExporterPackage();
    }
    if ((kind == "db" || kind == "node") && !pkg) throw base::Error(refusal);
    if (pkg) Opt->PkgPath = pkg->URL;
  }
  // The catalogue's MD5 stays unchecked (the database exporter's is empty); the digest the server
  // publishes beside the archive is.
  if (Opt->PkgPath.starts_with("http")) {
    Opt->PkgPath = install::DownloadPkg(ctx, Opt->PkgPath, false);
  }
  return Opt->PkgPath;
}

std::string Installer::StartCommand(const std::string& kind) const {
  const std::string& dir = Opt->InstallDir;
  const std::string listen = base::Sprintf("--web.listen-address=:%d", Opt->Port);
  if (kind == "db") {
    return base::Sprintf("%s %s %s", SystemdWord(base::path::Join(dir, kDBProgram)),
                         SystemdWord("--config=" + base::path::Join(dir, kDBConfig)), listen);
  }
  return base::Sprintf(
      "%s %s", SystemdWord(base::path::Join(dir, ArchiveStem(Opt->PkgPath), kNodeProgram)), listen);
}

std::string Installer::GenServicedFile(const std::string& kind) {
  systemd::ServiceOption so;
  so.ShellCmd = StartCommand(kind);
  so.Description = kind == "db" ? "db exporter service" : "node exporter service";
  so.ServiceName = UnitName(kind);
  so.WithDataSource = kind == "db";
  return systemd::NewServiceTmpl(*Cinfo, &so).GenServiceFile();
}

void Installer::ExporterDeploy(const base::Context& ctx, const std::string& kind) {
  GetExporterPath(ctx, kind);
  const clusterinfo::InstanceList targets = DestInsts.empty() ? Cinfo->DBInsts() : DestInsts;
  Opt->ServiceFile = GenServicedFile(kind);
  // One run per host: the exporter is a service of the host, not of an instance.
  const std::vector<HostRun> runs = clusterinfo::LastInstancePerHost(targets);
  base::RunEachHost(
      ctx, runs, [](const HostRun& r) { return r.first; },
      [&](const base::Context& c, const HostRun& r) {
        if (kind == "db") {
          dbExporterRun(c, *r.second);
        } else if (kind == "node") {
          nodeExporterRun(c, *r.second);
        } else {
          throw base::Error(base::Sprintf("kind %s not exist", kind));
        }
      });
}

void Installer::dbExporterRun(const base::Context& ctx, clusterinfo::Instance& inst) {
  // Checked first: a host where the unit could not be placed as root's is left untouched.
  if (!inst.ExecMixin->GetSudoExecutor(ctx)) throw errx::Errx(errx::ErrNoSudoExecutor);
  if (inst.ExecMixin->ExecCommand(ctx, "command -v unzip || true").Stdout.empty()) {
    throw base::Error("command 'unzip' not found ");
  }
  run(ctx, inst, "db");
}

void Installer::nodeExporterRun(const base::Context& ctx, clusterinfo::Instance& inst) {
  if (!inst.ExecMixin->GetSudoExecutor(ctx)) throw errx::Errx(errx::ErrNoSudoExecutor);
  inst.L()->Infof("%s/%s/%s --web.listen-address=\":%d\" ", Opt->InstallDir,
                  ArchiveStem(Opt->PkgPath), kNodeProgram, Opt->Port);
  run(ctx, inst, "node");
}

void Installer::run(const base::Context& ctx, clusterinfo::Instance& inst,
                    const std::string& kind) {
  const std::string unit = UnitName(kind);
  const std::string unit_path = UnitPath(kind);
  const std::string& dir = Opt->InstallDir;
  const std::string pkg = base::path::Join(dir, base::path::Base(Opt->PkgPath));
  const std::string user = inst.DBServer->User;
  const std::string keep = base::path::Join(dir, kKeepDir);
  // As the database user, made from the sudo login where there is none yet: a sudo login cannot
  // upload into the user's 0700 directory.
  auto exec = inst.ExecMixin->GetUserExecutor(ctx);
  auto chain = task::NewChain("setup " + unit, exec, {task::WithLogger(inst.L())});
  chain->Mkdir(user, "700", {dir}).Upload(Opt->PkgPath, pkg);
  // The unit replaced is copied into a directory of root's; the rollback moves it back.
  std::string unit_kept;
  const auto restore_unit = [&](const base::Context& c) {
    if (unit_kept.empty()) {
      inst.ExecMixin->SudoExecute(c, "rm -f " + util::ShellQuote(unit_path));
      return;
    }
    inst.ExecMixin->SudoExecute(
        c, base::Sprintf("mv -f %s %s && rm -rf %s",
                         util::ShellQuote(base::path::Join(unit_kept, unit + ".service")),
                         util::ShellQuote(unit_path), util::ShellQuote(unit_kept)));
    unit_kept.clear();
  };
  chain->Function(
      "upload " + unit_path,
      [&](const base::Context& c, logger::Logger&) {
        const std::string q = util::ShellQuote(unit_path);
        unit_kept = std::string(base::TrimSpace(
            inst.ExecMixin
                ->SudoExecute(c, base::Sprintf("if [ -e %[1]s ] || [ -L %[1]s ]; then d=$(mktemp "
                                               "-d) && cp -a %[1]s \"$d/\" && echo \"$d\"; fi",
                                               q))
                .Stdout));
        try {
          systemd::InstallUnitFile(c, inst, Opt->ServiceFile, unit_path);
        } catch (...) {
          const auto err = std::current_exception();
          restore_unit(base::Context::Background());
          std::rethrow_exception(err);
        }
      },
      [&](const base::Context& c, logger::Logger&) { restore_unit(c); });
  // What the unpack would replace goes aside: the unpack then overwrites nothing, and the rollback
  // removes what it brought and puts back what was there. One left by an interrupted run may
  // hold the only copy of the exporter: it stops the install, saying how to put it back.
  const std::string in_dir = "cd " + util::ShellQuote(dir) + " && ";
  const std::string put_back = base::Sprintf(
      "if [ -d %[1]s ]; then find %[1]s/old -mindepth 1 -maxdepth 1 -exec mv -t . -- {} + && "
      "rm -rf %[1]s; fi",
      kKeepDir);
  constexpr char kLeft[] = "left from an earlier install";
  chain->Function(
      "keep what " + base::path::Base(Opt->PkgPath) + " replaces",
      [&](const base::Context& c, logger::Logger&) {
        const std::string set_aside = base::Sprintf(
            "if [ -e %[1]s ] || [ -L %[1]s ]; then echo %[2]s; exit 1; fi; mkdir -m 700 %[1]s "
            "%[1]s/old && { %[3]s; } > %[1]s/names && while IFS= read -r n; do if [ -e \"$n\" ] "
            "|| [ -L \"$n\" ]; then mv -- \"$n\" %[1]s/old/ || exit 1; fi; done < %[1]s/names",
            kKeepDir, util::ShellQuote(kLeft), TopNamesCommand(kind, pkg));
        try {
          exec->ExecCommand(c, in_dir + "{ " + set_aside + "; }");
        } catch (const executor::ExecError& e) {
          // A login profile may print before the marker: it is one whole line of the output.
          const auto lines = base::Split(e.Stdout(), "\n");
          if (std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& l) { return base::TrimSpace(l) == kLeft; })) {
            throw LeftFromEarlierInstall(dir, user, inst.DBServer->Host);
          }
          exec->ExecCommand(base::Context::Background(), in_dir + put_back);
          throw;
        } catch (...) {
          const auto err = std::current_exception();
          exec->ExecCommand(base::Context::Background(), in_dir + put_back);
          std::rethrow_exception(err);
        }
      },
      [&](const base::Context& c, logger::Logger&) {
        exec->ExecCommand(
            c, in_dir +
                   base::Sprintf("if [ -d %[1]s ]; then while IFS= read -r n; do rm -rf -- "
                                 "\"$n\"; done < %[1]s/names; fi && ",
                                 kKeepDir) +
                   put_back);
      });
  if (kind == "db") {
    chain->PureCmd(
        base::Sprintf("unzip -j %s  -d %s", util::ShellQuote(pkg), util::ShellQuote(dir)),
        "unzip db exporter pkg", user, "");
  } else {
    task::UntarOption untar;
    untar.Overwrite = true;
    chain->Untar(pkg, dir, &untar);
  }
  chain->RmFile({pkg}).Chown(user, dir, true);
  try {
    chain->Run(ctx);
  } catch (...) {
    const auto err = std::current_exception();
    inst.L()->Errorf(T("host[%s] deploy %s failed"), inst.DBServer->Host, unit);
    chain->Rollback();
    inst.L()->Info(T("rollback success"));
    std::rethrow_exception(err);
  }
  // Installed: what was kept aside is no longer needed.
  try {
    exec->ExecCommand(ctx, "rm -rf " + util::ShellQuote(keep));
    if (!unit_kept.empty())
      inst.ExecMixin->SudoExecute(ctx, "rm -rf " + util::ShellQuote(unit_kept));
  } catch (...) {
    inst.L()->Warn(base::ErrorText(std::current_exception()));
  }
  inst.L()->Info(T("deploy successfully"));
  if (Opt->SkipStart) return;
  inst.L()->Info(T("starting..."));
  inst.ExecMixin->SudoExecute(ctx, "systemctl daemon-reload");
  inst.ExecMixin->SudoExecute(ctx, "systemctl start " + unit);
  const auto status = inst.ExecMixin->SudoExecute(ctx, "systemctl status " + unit);
  inst.L()->Info(status.Stdout);
}

}  // namespace zuvak::exporter
