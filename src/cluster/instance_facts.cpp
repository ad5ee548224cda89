// Facts of an instance's host and installation: the running server's pid, the environment file's
// lines, the installed version, the platform, memory, disks and the network interface. The host
// facts are fetched once per instance; a failed fetch leaves its cache empty.
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/auth.h"
#include "cluster/instance_ops.h"
#include "core/dbversion.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/util.h"
#include "remote/platform/distro.h"
#include "remote/platform/profile.h"
#include "remote/platform/repo.h"

namespace zuvak::clusterinfo {
namespace {

using util::ShellQuote;

// Client settings that libpq would take from the environment. The profile unsets them first, so
// values inherited from the login do not alter connections made under it.
constexpr const char* kUnsetNames =
    "PGPASSWORD PGPASSFILE PGCHANNELBINDING PGSERVICE PGSERVICEFILE PGOPTIONS PGAPPNAME PGSSLMODE "
    "PGREQUIRESSL PGSSLCOMPRESSION PGSSLCERT PGSSLKEY PGSSLROOTCERT PGSSLCRL PGSSLCRLDIR PGSSLSNI "
    "PGREQUIREPEER PGSSLMINPROTOCOLVERSION PGSSLMAXPROTOCOLVERSION PGGSSENCMODE PGKRBSRVNAME "
    "PGGSSLIB PGCONNECT_TIMEOUT PGCLIENTENCODING PGTARGETSESSIONATTRS PGDATESTYLE PGTZ PGGEQO "
    "PGSYSCONFDIR PGLOCALEDIR";

}  // namespace

void Instance::DeleteDBUserAuth() { DeleteAuth(ClusterName, DBServer->Host, DBServer->User); }

bool Instance::IsLocalhost() const { return util::IsLocalIP(DBServer->Host); }

int64_t Instance::GetPID(const base::Context& ctx) {
  // The awk step keeps the pid, the command name and the first word of the command line, which is
  // the program's path; the grep drops the header line.
  const auto out = ExecMixin->ExecCommand(
      ctx, base::Sprintf(
               "ps -f -U %s -o pid,comm,cmd 2>/dev/null | grep -v PID | awk '{print $1,$2,$3}'",
               ShellQuote(DBServer->User)));
  if (out.Stdout.empty()) return 0;
  for (const auto& line : base::Split(out.Stdout, "\n")) {
    const auto fields = base::Fields(line);
    if (fields.size() < 3) {
      L()->Warnf(i18n::T("bad process line: %s, skip"), line);
      continue;
    }
    // The name alone is not enough to accept a process: the path check that follows still has to
    // match. The first process passing both gives the result, and no match falls through to 0.
    if (fields[1] != "vyxdb" && fields[1] != "gaussdb" && fields[1] != "ranqo") continue;
    // A server of another installation of the same user is not this instance.
    if (!base::Contains(fields[2], DBServer->AppDir)) continue;
    try {
      return base::Atoi(fields[0]);
    } catch (const base::Error&) {
      throw base::Error(base::Sprintf("get a non-numeric pid: %s", fields[0]));
    }
  }
  return 0;
}

std::vector<std::string> Instance::GetDBProfiles(const base::Context& ctx) {
  const auto& s = *DBServer;
  // The order matters: PATH and PYTHONPATH refer to $GPHOME and $GAUSSHOME, which the shell
  // expands when it reads the file, so both must be exported earlier.
  std::vector<std::string> lines = {
      std::string("unset ") + kUnsetNames,
      base::Sprintf("export PGDATA=%s", s.DataDir),
      base::Sprintf("export PGHOST=%s", s.TmpDir),
      base::Sprintf("export PGUSER=%s", s.User),
      base::Sprintf("export PGPORT=%d", s.DBPort),
      "export PGDATABASE=postgres",
      base::Sprintf("export GAUSSHOME=%s", s.AppDir),
      base::Sprintf("export GPHOME=%s", s.ToolDir),
      base::Sprintf("export GAUSSLOG=%s", s.LogDir),
      base::Sprintf("export GS_CLUSTER_NAME=%s", ClusterName),
      base::Sprintf("export PATH=$GPHOME/%s/bin:$GAUSSHOME/bin:$GPHOME/script:$PATH", "zuvak_tool"),
      "export PYTHONPATH=$GPHOME/lib:$PYTHONPATH",
      "export VODAV_ENV=2",
      "umask 077",
  };
  // The command prints the script's exit status, or 1 when there is no script, so a failed check
  // arrives as text and not as an error. Only "0" means that the check ran and passed.
  std::string answer;
  try {
    // The database user owns the script and may rewrite it: it runs as that user, never root.
    answer = ExecMixin
                 ->ExecAsDBUser(ctx, base::Sprintf("if [ -f %[1]s ]; then bash %[1]s >/dev/null "
                                                   "2>&1; echo $?; else echo 1; fi",
                                                   ShellQuote(BinPath("check_rpath.sh"))))
                 .Stdout;
  } catch (...) {
    // The lines built so far travel with the error, so a caller can still use them without the
    // library path.
    throw DBProfilesError(lines, std::current_exception());
  }
  // Binaries that pass their own library-path check need no LD_LIBRARY_PATH.
  if (answer != "0") {
    lines.push_back(
        "export "
        "LD_LIBRARY_PATH=$GAUSSHOME/lib:$GPHOME/lib:$GPHOME/script/gspylib/clib:$LD_LIBRARY_PATH");
  }
  return lines;
}

dbversion::VersionCfg Instance::GetDBVersionCfg(const base::Context& ctx) {
  if (db_version_) return *db_version_;
  const std::string path = ShellQuote(base::path::Join(DBServer->AppDir, "version.cfg"));
  const auto out = ExecMixin->UserExecute(
      ctx, base::Sprintf("if [ -f %[1]s ]; then cat %[1]s; else echo 1; fi", path));
  // The shell prints a lone 1 in place of a missing file, which keeps that case apart from a
  // failed command. Throwing before the cache is set means the next call looks again.
  if (out.Stdout == "1") {
    throw base::Error(base::Sprintf("not found version.cfg on instance %s", DBServer->Host));
  }
  auto cfg = dbversion::ParseFromVersionCfg(out.Stdout);
  db_version_ = std::make_shared<dbversion::VersionCfg>(cfg);
  return cfg;
}

std::shared_ptr<platform::Distro> Instance::GetDistro(const base::Context& ctx) {
  if (distro_) return distro_;
  // The database user's executor is preferred; the sudo one serves when no database user login is
  // set up.
  auto exec = ExecMixin->DBUserExec ? ExecMixin->DBUserExec : ExecMixin->SudoExec;
  if (!exec) throw base::Error("failed to get distro info");
  auto d = platform::GetDistro(ctx, *exec);
  if (!d) throw base::Error("failed to get distro info");
  distro_ = std::move(d);
  return distro_;
}

std::optional<platform::Package> Instance::GetDBPkg(const base::Context& ctx,
                                                    const std::string& key) {
  const auto d = GetDistro(ctx);
  // Without a profile for the operating system there is no vendor to ask, so the answer is empty
  // and not an error.
  if (d->GetOSProfile() == nullptr) return std::nullopt;
  return d->GetAvailableVendor().GetDBPackage(key);
}

void Instance::SetCPUModel(const base::Context& ctx, const std::string& name) {
  const std::string model = name.empty() ? "Intel-x64" : name;
  const auto& aliases = platform::CPUAliasMap();
  const auto it = aliases.find(model);
  // The name is checked before GetDistro, so an unknown one fails without contacting the host.
  if (it == aliases.end()) throw base::Error(base::Sprintf("unknow cpu model name: %s", model));
  // GetDistro returns the cached object, so the model set here is seen by later users of this
  // instance's distro, GetDBPkg among them.
  GetDistro(ctx)->CPUModel = it->second;
}

std::string Instance::GetNIC(const base::Context& ctx) {
  if (!nic_.empty()) return nic_;
  // The address field compared whole, and one interface: 10.0.0.1 is not 10.0.0.10.
  const auto out = ExecMixin->ExecCommand(
      ctx, base::Sprintf("ip -o addr | awk -v a=%s '{split($4, p, \"/\"); if (p[1] == a) "
                         "{print $2; exit}}'",
                         ShellQuote(DBServer->Host)));
  // No output means that no interface carries the record's host as its address, for example when
  // the host is given by name. Nothing is cached then, and any standard error text goes into the
  // message.
  if (out.Stdout.empty()) {
    std::string arg = DBServer->Host;
    if (!out.Stderr.empty()) arg += ", stderr: " + out.Stderr;
    throw errx::ErrDetectNIC.WithArgs(arg);
  }
  nic_ = out.Stdout;
  return nic_;
}

std::string Instance::GetNetworkConfFile(const base::Context& ctx, const std::string& nic) {
  const std::string dir = GetDistro(ctx)->GetNetWorkConfDir();
  // For eth0 the pattern is "ifcfg-*eth0", which matches ifcfg-eth0 without regard to case. The
  // "|| true" turns a missing directory into empty output, reported below as a file not found.
  const auto out =
      ExecMixin->ExecCommand(ctx, base::Sprintf("find %s -iname %s -print || true", ShellQuote(dir),
                                                ShellQuote("ifcfg-*" + nic)));
  // Only the first match is used when find prints several.
  const std::string first = base::Split(out.Stdout, "\n").front();
  if (first.empty()) {
    throw base::Error(base::Sprintf("not found network conf file for %s in dir %s", nic, dir));
  }
  return first;
}

int64_t Instance::GetKBMemory(const base::Context& ctx) {
  if (physic_memory_ != 0) return physic_memory_;
  const auto out =
      ExecMixin->ExecCommand(ctx, "cat /proc/meminfo | grep 'MemTotal' | awk '{print $2}'");
  physic_memory_ = 0;
  // MemTotal is given in kB, so "MemTotal: 16384000 kB" yields 16384000. If the text is not a
  // number, the throw leaves the cache at 0 and the next call tries again.
  physic_memory_ = base::Atoi(out.Stdout);
  return physic_memory_;
}

std::vector<std::string> Instance::GetBlockDevices(const base::Context& ctx) {
  if (!block_devs_.empty()) return block_devs_;
  // With -d partitions are left out and with -n the header; the sixth column is the type. A line
  // "sda 8:0 0 50G 0 disk" yields sda, while a rom or loop device is skipped.
  const auto out = ExecMixin->ExecCommand(ctx, "lsblk -dn | awk '{if ($6==\"disk\") {print $1}}'");
  block_devs_ = base::Split(out.Stdout, "\n");
  return block_devs_;
}

}  // namespace zuvak::clusterinfo
