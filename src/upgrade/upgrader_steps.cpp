// The nine steps of the whole-cluster upgrade and the node work only they use, and the commands
// both handlers send for backup and replacement.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "core/archive.h"
#include "core/embed.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/util.h"
#include "deploy/installation_pkg.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"
#include "remote/task/pattern.h"
#include "topology/metadata.h"
#include "upgrade/kvrules.h"
#include "upgrade/node_ops.h"
#include "upgrade/plugin.h"
#include "upgrade/steps.h"
#include "upgrade/upgrader.h"
#include "upgrade/wrap.h"

namespace zuvak::upgrade {
namespace {

using base::path::Join;
using util::ShellQuote;

// Compared with the app directory less its pg_plugin part, in megabytes. With 2300 for the whole
// and 400 for pg_plugin the difference is 1900 and passes; 2500 and 400 leave 2100, and the node
// is refused.
constexpr int64_t kMaxAppSizeMB = 2000;
// A node with exactly 2048 passes, since the test is a plain less-than. The error text in
// checkDiskSize spells the number out, so the two have to change together.
constexpr int64_t kMinFreeMB = 2048;

// A whole number of megabytes from `du`/`df` output; `what` names it in the error.
int64_t parseSize(const std::string& out, const char* what, logger::Logger& lg) {
  const std::string text(base::TrimSpace(out));
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so an old value would make a
  // good number look bad.
  errno = 0;
  const long long n = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  // The end pointer has to reach the terminator: "512" passes, while "512M" or two lines of output
  // are refused. Empty text is tested first, so the null pointer is never read through. A negative
  // number does pass, and limits are left to the caller.
  if (text.empty() || errno != 0 || end == nullptr || *end != '\0') {
    lg.Errorf("parse %s failed, output: %s", what, out);
    throw base::Error(base::Sprintf("parse %s: invalid output %q", what, out));
  }
  return n;
}

// Runs `cmd` as the database user; a failure is logged and wrapped for the node with `what`.
std::string nodeOutput(const base::Context& ctx, clusterinfo::Instance& inst,
                       const std::string& cmd, const std::string& what) {
  // The error is logged on the node's own logger and rethrown through wrapInstErr, so a failure
  // among many nodes still tells which node and which measurement it came from.
  try {
    return inst.ExecMixin->UserExecute(ctx, cmd).Stdout;
  } catch (const std::exception& e) {
    inst.L()->Errorf("%s: %s", what, e.what());
    std::rethrow_exception(wrapInstErr(std::current_exception(), inst, what));
  }
}

// A directory below `parent` removed with everything in it when the scope ends.
class TempDir {
 public:
  explicit TempDir(const std::string& parent) {
    // mkdtemp writes the name it chose over the six X characters, so the template has to be a
    // writable string and is kept as the path afterwards.
    std::string tmpl = Join(parent, ".extract.XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) throw file::PathError("mkdtemp", tmpl, errno);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload is needed here: a destructor that threw while an extraction error
    // was unwinding would end the program. A directory that cannot be removed is left behind
    // silently.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, perhaps while the first owner still uses
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Paths relative to the app directory. BackupOldConfigsCmd puts them into its command unquoted,
// after a cd to that directory, so that the shell expands the patterns there. A new entry must
// therefore hold no spaces or other characters special to the shell. A node need not have them
// all, as tar is told to go on past names it cannot read.
const std::vector<std::string>& ConfigPaths() {
  static const std::vector<std::string> paths = {
      "bin/*cluster_static_config*",
      "bin/cluster_dynamic_config",
      "bin/logic_cluster_name.txt",
      "etc/*.cfg",
      "etc/searchletConfig.yaml",
      "etc/searchServer.ini",
      "lib/libsimsearch",
      "lib/postgresql/pg_plugin",
      "bin/total_database_size",
      "kerberos",
      "var/krb5kdc",
      "bin/obsserver.key.cipher",
      "bin/obsserver.key.rand",
      "bin/trans_encrypt.key.cipher",
      "bin/trans_encrypt.key.rand",
      "bin/trans_encrypt_ak_sk.key",
      "bin/server.key.cipher",
      "bin/server.key.rand",
      "bin/datasource.key.cipher",
      "bin/datasource.key.rand",
      "bin/usermapping.key.cipher",
      "bin/usermapping.key.rand",
      "bin/subscription.key.cipher",
      "bin/subscription.key.rand",
      "bin/gs_tde_keys.cipher",
      "utilslib",
      "share/sslcert/etcd/ca.key",
      "share/sslcert/etcd/etcdca.crt",
      "share/sslcert/etcd/client.key",
      "share/sslcert/etcd/client.crt",
      "share/sslcert/etcd/client.key.cipher",
      "share/sslcert/etcd/client.key.rand",
      "share/sslcert/etcd/etcd.key.cipher",
      "share/sslcert/etcd/etcd.key.rand",
      "lib/postgresql/java",
      "lib/postgresql/hadoop_odbc_connector.so",
      "share/postgresql/extension/hadoop_odbc_connector--1.0.sql",
      "share/postgresql/extension/hadoop_odbc_connector.control",
      "share/postgresql/extension/hadoop_odbc_connector--unpackaged--1.0.sql",
      "share/postgresql/tsearch_data",
      "share/sslcert/grpc",
      "share/sslcert/cm",
      "share/sslcert/om",
  };
  return paths;
}

// The final names are made only by the closing mv, so their presence means a complete copy and a
// rerun makes just the one that is lacking. For commit "abc" they are backup_app_abc and
// backup_tool_abc.tar.gz. If the app half fails, the && between the two halves skips the tool half
// and the command fails. With pipefail a failing find fails the tool step even when tar itself
// succeeds.
std::string BackupOldFilesCmd(const NodeDirs& d, const std::string& commit) {
  const std::string app = Join(d.Upgrade, "backup_app_" + commit);
  const std::string tool = Join(d.Upgrade, "backup_tool_" + commit + ".tar.gz");
  // Each run copies under a name of its own (the remote shell's pid): the commands of an
  // interrupted run may still be going on the host, and their final mv must never move a later
  // run's half-made copy into place. Their leftovers are removed where they can be.
  const std::string app_part = ShellQuote(app + ".part.") + "$$";
  // The $$ stands outside the quoted part because the remote shell has to expand it; the quoted
  // text is taken literally.
  const std::string tool_part = ShellQuote(tool + ".part.") + "$$";
  // The app directory and the two configuration files are gathered in one directory, so a single
  // rename puts all three in place together. The clean-up ends in "|| true" because a run still
  // copying can make rm fail, and that must not stop this one.
  const std::vector<std::string> app_steps = {
      "{ rm -rf " + ShellQuote(app + ".part") + " " + ShellQuote(app + ".part.") + "* || true; }",
      "mkdir -m 700 -p " + app_part,
      "cp -rfp " + ShellQuote(d.App) + " " + app_part + "/app",
      "cp -fp " + ShellQuote(Join(d.Data, "postgresql.conf")) + " " + app_part + "/postgresql.conf",
      "cp -fp " + ShellQuote(Join(d.Data, "pg_hba.conf")) + " " + app_part + "/pg_hba.conf",
      // -T: a copy another run finished meanwhile is not overwritten, nor this one put inside it.
      "mv -T " + app_part + " " + ShellQuote(app),
  };
  // One tar reads every name: -exec ... {} + would start one per batch, each rewriting the file.
  const std::vector<std::string> tool_steps = {
      "rm -f " + ShellQuote(tool + ".part") + " " + ShellQuote(tool + ".part.") + "*",
      "(cd " + ShellQuote(d.Tool) + " && find . -type f -readable -print0 | tar --null -T - -zcf " +
          tool_part + ")",
      "mv -f " + tool_part + " " + ShellQuote(tool),
  };
  // umask: the archives hold key files; the shell's own mask would leave them readable by others.
  return base::Sprintf(
      "umask 077; set -o pipefail; if [ ! -d %s ]; then %s; fi && if [ ! -f %s ]; then %s; fi",
      ShellQuote(app), base::Join(app_steps, " && "), ShellQuote(tool),
      base::Join(tool_steps, " && "));
}

std::string BackupOldConfigsCmd(const NodeDirs& d) {
  // A rerun after the old files were removed must not archive the new ones over the kept copy.
  const std::string archive = Join(d.Upgrade, "backup_configs.tar.gz");
  // tar writes to this name and the mv follows only if it succeeds. An archive cut short thus
  // never gets the final name, which the test at the start of the command takes as proof that the
  // backup is done.
  const std::string part = archive + ".part";
  return base::Sprintf(
      "if [ ! -f %s ]; then umask 077 && cd %s && tar --ignore-failed-read -czf %s %s && mv -f %s "
      "%s; fi",
      ShellQuote(archive), ShellQuote(d.App), ShellQuote(part), base::Join(ConfigPaths(), " "),
      ShellQuote(part), ShellQuote(archive));
}

// The archive holds names relative to the app directory, hence the cd. Unpacking replaces files of
// the same name, so this has to run after the new package is in place, or the package's own files
// would win.
std::string RestoreOldConfigsCmd(const NodeDirs& d) {
  return base::Sprintf("cd %s && tar -zxf %s", ShellQuote(d.App),
                       ShellQuote(Join(d.Upgrade, "backup_configs.tar.gz")));
}

std::string ReplaceCmd(const NodeDirs& d, const std::string& mode, const std::string& kernel_file,
                       const std::string& om_file, int depth) {
  // The leading directories to drop from member names: with depth 1 "pkg/bin/x" is written as
  // bin/x. At depth 0 the option is left out and names are kept as they are.
  const std::string strip = depth > 0 ? base::Sprintf(" --strip-components %d", depth) : "";
  std::vector<std::string> cmds;
  if (mode == "replace") {
    // The star stays outside the quotes so that the shell expands it. The app directory itself
    // stays, as do entries whose names begin with a dot. In any mode other than "replace" nothing
    // is removed and the new files are laid over the old ones.
    cmds.push_back("rm -rf " + ShellQuote(d.App) + "/*");
    // Without an OM component nothing would refill them.
    if (!om_file.empty()) {
      cmds.push_back("rm -rf " + ShellQuote(Join(d.Tool, "lib")) + " " +
                     ShellQuote(Join(d.Tool, "script")));
    }
  }
  cmds.push_back(base::Sprintf("tar -xpf %s -C %s%s --overwrite",
                               ShellQuote(Join(d.Upgrade, kernel_file)), ShellQuote(d.App), strip));
  if (!om_file.empty()) {
    cmds.push_back(base::Sprintf("tar -xpf %s -C %s%s --overwrite",
                                 ShellQuote(Join(d.Upgrade, om_file)), ShellQuote(d.Tool), strip));
  }
  // Joined with && so that a failed removal or a failed kernel archive stops the rest. Unpacking
  // overwrites, so the whole command can be sent again after a failure.
  return base::Join(cmds, " && ");
}

std::string UpdateUpgradeVersionCmd(const std::string& app_dir, const std::string& version,
                                    const std::string& number, const std::string& commit) {
  // The three values on their lines and an empty one, each passed as data.
  return base::Sprintf("printf '%%s\\n%%s\\n%%s\\n\\n' %s %s %s > %s", ShellQuote(version),
                       ShellQuote(number), ShellQuote(commit),
                       ShellQuote(Join(app_dir, "bin/upgrade_version")));
}

// The pattern is tied to the start of the line and wants a space or an equals sign after the name.
// Deleting "work" thus leaves "work_mem = 4MB" alone, and a commented-out "#work" line stays too.
// An empty list gives an empty command, which deleteDeprecatedGuc avoids by returning before it
// gets here.
std::string DeleteGucCmd(const std::string& data_dir, const std::vector<std::string>& names) {
  const std::string conf = ShellQuote(Join(data_dir, "postgresql.conf"));
  std::vector<std::string> cmds;
  for (const std::string& name : names) {
    cmds.push_back("sed -i " + ShellQuote("/^" + task::RegexLiteral(name) + "[ =]/d") + " " + conf);
  }
  return base::Join(cmds, " && ");
}

// Returns where the kernel, OM and CM archives belong below local_dir and extracts just those that
// are absent or differ in size from their member. A second call with everything in place unpacks
// nothing. Om and Cm stay empty when the package names no such component, and ReplaceCmd relies on
// an empty OM name to leave the tool directory alone.
LocalPkgs untarNewPkgFiles(const std::string& pkg_path, const install::InstallationPkg& pkg,
                           const std::string& local_dir) {
  // One lock for the whole process: two callers at once would both find the same files missing and
  // rename over each other.
  static std::mutex mu;
  std::lock_guard<std::mutex> guard(mu);
  std::vector<std::string> entries = {pkg.JoinPrefixDir(pkg.KernelPkgName)};
  LocalPkgs out{Join(local_dir, entries[0]), "", ""};
  if (!pkg.OmPkgName.empty()) {
    entries.push_back(pkg.JoinPrefixDir(pkg.OmPkgName));
    out.Om = Join(local_dir, entries.back());
  }
  if (!pkg.CmPkgName.empty()) {
    entries.push_back(pkg.JoinPrefixDir(pkg.CmPkgName));
    out.Cm = Join(local_dir, entries.back());
  }
  try {
    // A file cut by an interrupted run has another size than its member.
    const auto sizes = util::MemberSizes(pkg_path, entries);
    std::vector<std::string> missing;
    for (const std::string& entry : entries) {
      // An entry the package does not list has no size to compare with, so it counts as missing
      // even when a local file exists.
      struct stat st;
      const std::string local = Join(local_dir, entry);
      const auto it = sizes.find(entry);
      const bool same = ::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        it != sizes.end() && static_cast<uint64_t>(st.st_size) == it->second;
      if (!same) missing.push_back(entry);
    }
    if (missing.empty()) return out;
    logger::Infof("extract new package locally");
    // Made inside local_dir so that the renames below stay on one file system. Members are
    // unpacked here first, and a file takes its final name only once the whole extraction has
    // succeeded.
    TempDir tmp(local_dir);
    util::Untar(pkg_path, tmp.path(), missing);
    for (const std::string& entry : missing) {
      const std::string from = Join(tmp.path(), entry);
      // A member that did not come out is passed over without an error, so a returned path does
      // not prove that the file exists. installNewPackageFiles tests the kernel archive for that
      // reason.
      if (!file::IsExist(from)) continue;
      const std::string to = Join(local_dir, entry);
      // The entry may carry the package's prefix directory, which has to exist below local_dir
      // before the rename.
      file::MkdirAll(base::path::Dir(to), 0700);
      if (std::rename(from.c_str(), to.c_str()) != 0) throw file::PathError("rename", to, errno);
    }
  } catch (const std::exception& e) {
    logger::Errorf("extract new package failed: %s", e.what());
    throw;
  }
  return out;
}

void checkDiskSize(const base::Context& ctx, clusterinfo::Instance& inst) {
  const auto lg = inst.L();
  const std::string app = inst.DBServer->AppDir;
  // The -m after -h wins in du, so the output is a plain number of megabytes, as parseSize
  // requires.
  const std::string app_out = nodeOutput(
      ctx, inst, "du -hms " + ShellQuote(app) + " | awk '{print $1}'", "calculate app dir size");
  const std::string plugin_out = nodeOutput(
      ctx, inst,
      "du -hms " + ShellQuote(Join(app, "lib/postgresql/pg_plugin")) + " | awk '{print $1}'",
      "calculate pg_plugin dir size");
  const int64_t app_size = parseSize(app_out, "app dir size", *lg);
  if (app_size <= 0)
    throw base::Error("miss app dir info, please rollback first and upgrade again");
  const int64_t plugin_size = parseSize(plugin_out, "pg_plugin dir size", *lg);
  if (app_size - plugin_size > kMaxAppSizeMB) {
    std::rethrow_exception(wrapInstErr(
        std::make_exception_ptr(base::Error(base::Sprintf(
            "there may be personal data in path %s, please move them to other directory", app))),
        inst, ""));
  }
  lg->Debugf("check app size success");
  std::string free_out = nodeOutput(
      ctx, inst, "df -BM " + ShellQuote(inst.DBServer->TmpDir) + " | tail -1 | awk '{print $4}'",
      "calculate free space");
  free_out = std::string(base::TrimSpace(free_out));
  // With -BM df prints values such as "5120M", and parseSize refuses trailing letters.
  if (free_out.ends_with("M")) free_out.pop_back();
  if (parseSize(free_out, "free space size", *lg) < kMinFreeMB) {
    std::rethrow_exception(wrapInstErr(
        std::make_exception_ptr(base::Error("at least 2048MB of free disk must be reserved")), inst,
        ""));
  }
  lg->Debugf("check free space size success");
}

NodeDirs Upgrader::nodeDirs(const clusterinfo::Instance& inst) const {
  // The values are positional and must follow the field order of NodeDirs. at() throws for a node
  // without a recorded upgrade directory, so the map has to be filled before any step asks for
  // these paths.
  return {inst.DBServer->AppDir, inst.DBServer->DataDir, inst.DBServer->ToolDir,
          remoteUpgradeDirMap.at(inst.ID)};
}

void Upgrader::runOnAllDn(const base::Context& ctx,
                          const std::function<std::string(const clusterinfo::Instance&)>& cmd) {
  // The jobs hold cmd by reference, so they must all have ended before this function returns. cmd
  // is called inside each node's job and should only read what the nodes share. The command's
  // output is dropped.
  execOnAllDn(ctx, [&cmd](clusterinfo::Instance& inst) -> JobFunc {
    return
        [&inst, &cmd](const base::Context& jctx) { inst.ExecMixin->UserExecute(jctx, cmd(inst)); };
  });
}

void Upgrader::checkDiskSize(const base::Context& ctx) {
  logger::Infof("check disk size");
  execOnAllDn(ctx, [](clusterinfo::Instance& inst) -> JobFunc {
    // The qualifier is needed: without it the name would find this member function instead of the
    // free function that checks one node.
    return [&inst](const base::Context& jctx) { upgrade::checkDiskSize(jctx, inst); };
  });
}

void Upgrader::backupOldFiles(const base::Context& ctx) {
  // The backup names contain the old commit, and the rollback builds its restore and remove
  // commands from the same recorded field. The two sides have to keep using one value, or the
  // rollback would look for a backup that is not there.
  const std::string commit = mr->OldVerCfg->CommitID;
  runOnAllDn(ctx, [&](const clusterinfo::Instance& inst) {
    return BackupOldFilesCmd(nodeDirs(inst), commit);
  });
}

void Upgrader::backupOldConfigs(const base::Context& ctx) {
  runOnAllDn(
      ctx, [&](const clusterinfo::Instance& inst) { return BackupOldConfigsCmd(nodeDirs(inst)); });
}

void Upgrader::restoreOldConfigs(const base::Context& ctx) {
  runOnAllDn(
      ctx, [&](const clusterinfo::Instance& inst) { return RestoreOldConfigsCmd(nodeDirs(inst)); });
}

void Upgrader::installNewPackageFiles(const base::Context& ctx) {
  const install::InstallationPkg pkg = *mr->NewPkg;
  const LocalPkgs local = untarNewPkgFiles(opt.NewPackagePath, pkg, localUpgradeDir);
  if (!file::IsExist(local.Kernel)) {
    throw base::Error(base::Sprintf("not found kernel package after extracted: %s", local.Kernel));
  }
  const std::string vendor = mr->NewVerCfg ? mr->NewVerCfg->Vendor : "";
  const auto types = platform::GetSupportDBTypes();
  // A vendor that is not recorded or not in the table gives an empty server name, which is handed
  // on to installPackageOnNode as it is.
  const auto type = types.find(vendor);
  const std::string server = type != types.end() ? type->second.BinaryName : "";
  logger::Infof("distribute new package files to all datanodes");
  // The jobs refer to pkg, local and server on this stack frame, so they have to finish before the
  // function returns.
  execOnAllDn(ctx, [&](clusterinfo::Instance& inst) -> JobFunc {
    return [&, this](const base::Context& jctx) {
      installPackageOnNode(jctx, inst, nodeDirs(inst), local, opt.Mode, pkg.PkgDepth, server);
    };
  });
}

void Upgrader::deleteDeprecatedGuc(const base::Context& ctx) {
  // The list exists only for a big upgrade whose SQL data names parameters to drop; without a
  // non-empty "datanode" entry no node is contacted.
  if (!isBigUpgrade() || !mr->UpgradeSQLData || !mr->UpgradeSQLData->DelGuc) return;
  const auto it = mr->UpgradeSQLData->DelGuc->find("datanode");
  if (it == mr->UpgradeSQLData->DelGuc->end() || it->second.empty()) return;
  const std::vector<std::string> names = it->second;
  runOnAllDn(ctx, [&names](const clusterinfo::Instance& inst) {
    return DeleteGucCmd(inst.DBServer->DataDir, names);
  });
}

void Upgrader::updateUpgradeVersion(const base::Context& ctx) {
  const dbversion::VersionCfg v = *mr->NewVerCfg;
  runOnAllDn(ctx, [&v](const clusterinfo::Instance& inst) {
    return UpdateUpgradeVersionCmd(inst.DBServer->AppDir, v.Version, v.Number, v.CommitID);
  });
}

namespace {

// Space is checked before the wait, so a node that is too full fails early and not after the log
// has caught up.
void waitXlogSync(const base::Context& ctx, Upgrader& u) {
  u.checkDiskSize(ctx);
  u.checkAndWaitXlogSync(ctx);
}

void backupOldFiles(const base::Context& ctx, Upgrader& u) {
  logger::Infof("backup old app and tool");
  u.backupOldFiles(ctx);
}

void execPreSQL(const base::Context& ctx, Upgrader& u) {
  // This check runs for every upgrade; all that follows is catalogue work for a big one. runStep
  // lifts the read-only switch before this function and, when no hook scripts are in use, sets it
  // again after.
  u.retryCheckClusterStatus(ctx);
  if (!u.isBigUpgrade()) return;
  logger::Infof("set upgrade_mode to 2");
  wrapped(base::Sprintf("set upgrade_mode to %d", 2), [&] { u.setUpgradeMode(ctx, 2); });
  logger::Infof("check and turn on support_extended_features");
  wrapped("check and turn on support_extended_features",
          [&] { u.checkAndTurnOnSupportExtendedFeatures(ctx); });
  logger::Infof("execute rollback sql");
  // The rollback script goes first so that a rerun, after an upgrade script that failed part-way,
  // begins by undoing what that attempt did.
  wrapped("execute rollback sql", [&] { u.execUpgradeSQL(ctx, "rollback"); });
  logger::Infof("execute upgrade sql");
  wrapped("execute upgrade sql", [&] { u.execUpgradeSQL(ctx, "upgrade"); });
  logger::Infof("execute checkpoint");
  // Writes the catalogue changes out to the data files before the next step stops the datanodes.
  wrapped("checkpoint after pre sql executed", [&] { u.primary->Gsql(ctx, "CHECKPOINT;"); });
}

// The datanodes stay down from here through the replacement and plugin steps, until
// startDNWithOldNumber brings them up again.
void stopDN(const base::Context& ctx, Upgrader& u) {
  u.clearPatchInfos(ctx);
  logger::Infof("stop all datanodes");
  u.stopAllDatanode(ctx);
}

// The order matters. The old configuration is archived while the old app directory is still whole,
// since installing in "replace" mode empties it, and it is unpacked again only over the new files.
// The parameter rules are checked before anything is replaced and applied last, once deprecated
// parameters are gone.
void replaceBin(const base::Context& ctx, Upgrader& u) {
  const dbversion::VersionCfg old_v = *u.mr->OldVerCfg;
  const dbversion::VersionCfg new_v = *u.mr->NewVerCfg;
  const bool vyxdb = old_v.Vendor == "VyxDB";
  if (vyxdb) {
    logger::Infof("check need update config in postgresql.conf");
    AllKVRules().Check(ctx, old_v.Version, new_v.Version, *u.primary);
  }
  logger::Infof("backup old configs");
  u.backupOldConfigs(ctx);
  logger::Infof("install new package files");
  u.installNewPackageFiles(ctx);
  try {
    metadata::SaveVersion(u.cinfo->Global->ClusterName, new_v);
  } catch (const std::exception& e) {
    // The saved version is local bookkeeping, so a failure is only logged and the upgrade goes on.
    logger::Debugf("save version: %s", e.what());
  }
  logger::Infof("restore old configs to new app");
  u.restoreOldConfigs(ctx);
  if (u.isBigUpgrade()) {
    logger::Infof("delete deprecated guc");
    u.deleteDeprecatedGuc(ctx);
  }
  if (vyxdb) {
    logger::Infof("update config in postgresql.conf");
    AllKVRules().SetNewV(ctx, *u.primary);
  }
}

void upgradePlugin(const base::Context& ctx, Upgrader& u) {
  // Without a plugin upgrader the step does nothing but still counts as done, so the recorded step
  // number moves on the same way in both cases.
  if (u.pluginUpgrader) u.pluginUpgrader->Install(ctx);
}

// The true asks for the old version number: the new binaries run under it while the post SQL is
// executed, and in a big upgrade the last step restarts the nodes with false.
void startDNWithOldNumber(const base::Context& ctx, Upgrader& u) { u.startAllDatanode(ctx, true); }

void execPostSQL(const base::Context& ctx, Upgrader& u) {
  u.retryCheckClusterStatus(ctx);
  logger::Infof("update upgrade_version");
  // Done before the big-upgrade test because a small upgrade has to record its new version too.
  wrapped("update upgrade_version", [&] { u.updateUpgradeVersion(ctx); });
  if (!u.isBigUpgrade()) return;
  // Taken before the post SQL runs, so that the rollback of this step has a relation map from
  // before those changes to put back.
  wrapped("backup global relmap file", [&] { u.backupGlobalRelmapFile(ctx); });
  logger::Infof("execute rollback-post sql");
  wrapped("execute rollback-post sql", [&] { u.execUpgradeSQL(ctx, "rollback-post"); });
  logger::Infof("execute upgrade-post sql");
  wrapped("execute upgrade-post sql", [&] { u.execUpgradeSQL(ctx, "upgrade-post"); });
}

void restartAllDatanodes(const base::Context& ctx, Upgrader& u) {
  // A small upgrade ends without a second restart, as it has no post SQL that had to run under the
  // old number.
  if (!u.isBigUpgrade()) return;
  logger::Infof("restart all datanodes");
  u.restartAllDatanodes(ctx, false);
}

}  // namespace

// runSteps counts from the recorded step up to kStepRestartDnFinally, and runStep throws for a
// number without an entry here, so the numbers must have no gap. A step added here also needs an
// entry in rollbackFuncs, or a rollback that reaches it stops with the same kind of error.
const std::map<int, StepFunc>& UpgradeSteps() {
  static const std::map<int, StepFunc> steps = {
      {kStepWaitXlogSync, waitXlogSync},
      {kStepBackupOldFiles, backupOldFiles},
      {kStepExecPreSQL, execPreSQL},
      {kStepStopDatanode, stopDN},
      {kStepReplaceBinary, replaceBin},
      {kStepUpgradePlugin, upgradePlugin},
      {kStepStartDnWithOldNumber, startDNWithOldNumber},
      {kStepExecPostSQL, execPostSQL},
      {kStepRestartDnFinally, restartAllDatanodes},
  };
  return steps;
}

}  // namespace zuvak::upgrade
