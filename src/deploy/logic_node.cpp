// The logic-node deployer: construction, result rows, and the per-node steps of the install:
// software, directories and profile, cluster-manager files and monitor, shared-storage server,
// database initialisation, and the rollback of every chain it ran.
#include "deploy/logic_node.h"

#include <chrono>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/consts.h"
#include "core/embed.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/semver.h"
#include "core/util.h"
#include "deploy/gen_config.h"
#include "deploy/install_services.h"
#include "deploy/installation_pkg.h"
#include "deploy/installer.h"
#include "remote/command/db_tools.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"

namespace zuvak::install {

namespace {

using base::path::Join;

constexpr std::string_view kPsshDir = "hack/pssh";
constexpr std::string_view kPstreeScript = "hack/py_pstree.py";
constexpr std::string_view kTransferScript = "hack/transfer.py";
// The packages from this version carry the CM service VIP script.
constexpr const char* kCMVIPVersion = "5.0.4";

// Chains made here log under the node's own host and user, and take the run's SkipRollback switch
// with them, so callers needn't test it before undoing.
std::shared_ptr<task::Chain> NewNodeChain(const LogicNodeInstaller& lni, const std::string& name,
                                          std::shared_ptr<executor::Executor> exec) {
  return task::NewChain(name, std::move(exec),
                        {task::WithLogger(lni.lg), task::WithSkipRollback(lni.Opt->SkipRollback)});
}

// Registered first, so that a chain failing half-way is undone too.
void RegisterAndRun(LogicNodeInstaller& lni, const std::shared_ptr<task::Chain>& chain,
                    const base::Context& ctx) {
  lni.task_chains.push_back(chain);
  chain->Run(ctx);
}

bool IsRealDB(const clusterinfo::LogicNode& node) { return !node.IsFakeDB(); }

// Empty when the package or its version record is absent. A non-empty answer therefore also proves
// that `db_pkg_info` and `VerCfg` can be dereferenced, which InitDB relies on.
std::string Vendor(const LogicNodeInstaller& lni) {
  return lni.db_pkg_info && lni.db_pkg_info->VerCfg ? lni.db_pkg_info->VerCfg->Vendor : "";
}

// A missing or unparsable version counts as too old, so an optional feature is left out rather
// than failing the install. With a minimum of 5.0.4, 5.0.6 answers true and 5.0.3 false.
bool VersionAtLeast(const LogicNodeInstaller& lni, const char* min) {
  if (!lni.db_pkg_info || !lni.db_pkg_info->VerCfg) return false;
  try {
    return !semver::NewVersion(lni.db_pkg_info->VerCfg->Version).LessThan(semver::NewVersion(min));
  } catch (const std::exception&) {
    return false;
  }
}

// The parsed depth is skipped on unpacking, so the files land directly in the target directory
// however deep the tarball nests them.
task::UntarOption PkgUntar(const InstallationPkg& pkg, bool check_empty = false) {
  task::UntarOption o;
  o.Overwrite = true;
  o.CheckEmpty = check_empty;
  o.SkipComponents = pkg.PkgDepth;
  return o;
}

// Mostly queues tasks: nothing in a chain touches the host until RegisterAndRun, and the tasks
// then run in the order they were added. That order matters, since later tasks read files that
// earlier ones unpack.
void deployDB(LogicNodeInstaller& lni, const base::Context& ctx) {
  auto& node = *lni.Node;
  const auto inst = node.DBInst;
  auto& s = *inst->DBServer;
  const InstallationPkg& pkg = *lni.db_pkg_info;
  const std::string& user = s.User;
  const std::string tool = s.ToolDir;
  const std::string app = s.AppDir;

  // Checked before the host is changed. A lone tarball must be the kernel package itself, because
  // the kernel untar below looks for it under that name in the tool directory.
  if (!pkg.IsCollection &&
      (pkg.KernelPkgName.empty() || !lni.pkg_path.ends_with(pkg.KernelPkgName))) {
    throw base::Error("not a kernel package");
  }

  if (!s.BaseDir.empty()) {
    std::shared_ptr<executor::Executor> sudo;
    // Sudo is optional here: without it the base directory is not created separately and the
    // user's chain goes on alone.
    try {
      sudo = node.ExecMixin->GetSudoExecutor(ctx);
    } catch (const std::exception& e) {
      lni.lg->Debugf("no sudo executor: %s", e.what());
    }
    if (sudo) {
      // A chain is bound to one executor, so the step needing root gets its own chain, registered
      // before the user's chain and thus undone after it.
      auto chain = NewNodeChain(lni, "setup_db_with_sudo", sudo);
      chain->Mkdir(user, "755", {s.BaseDir});
      RegisterAndRun(lni, chain, ctx);
    }
  }

  auto chain = NewNodeChain(lni, "setup_db", node.ExecMixin->GetUserExecutor(ctx));
  chain->Ipcrm(user);
  chain->Mkdir(user, "700", {tool, Join(tool, "zuvak_tool/bin")});
  const auto untar = PkgUntar(pkg);
  // Both branches leave the kernel tarball in the tool directory: a collection is unpacked into
  // its component tarballs, while a single package is copied under its own file name.
  if (pkg.IsCollection) {
    chain->Untar(lni.pkg_path, tool, &untar);
  } else {
    chain->Copy(user, lni.pkg_path, Join(tool, base::path::Base(lni.pkg_path)), true, false);
  }
  // The component comes out of the collection unpacked just above, and is skipped when the package
  // has none. The SQL files copied further down come from its script directory.
  if (!pkg.OmPkgName.empty()) {
    chain->Untar(Join(tool, pkg.OmPkgName), tool, &untar);
    chain->FixPsutil(Join(tool, "lib/psutil"));
    chain->Write(std::string(embed::Read(kPstreeScript)), Join(tool, "script/py_pstree.py"), user,
                 "755", false);
  }
  for (const auto& name : embed::List(kPsshDir)) {
    // A dot in the name decides the mode: a file called "tool.conf" would get 600, one called
    // "tool" 700 and so be executable.
    const std::string mode = base::Contains(name, ".") ? "600" : "700";
    chain->Write(std::string(embed::Read(std::string(kPsshDir) + "/" + name)),
                 Join(tool, "zuvak_tool/bin/" + name), user, mode, true);
  }
  chain->Mkdir(user, "700", {app});
  // The only untar here that asks for the empty check; the tool directory already holds files by
  // the time the others unpack into it.
  const auto kernel_untar = PkgUntar(pkg, true);
  chain->Untar(Join(tool, pkg.KernelPkgName), app, &kernel_untar);
  // Follows the kernel untar so that the recursive mode change also reaches the unpacked files.
  chain->Chmod("700", true, {app});
  if (!pkg.OmPkgName.empty()) {
    const std::string share = Join(app, "share/postgresql");
    chain->Mkdir(user, "700", {share});
    for (const char* sql : {"pmk_schema.sql", "pmk_schema_single_inst.sql"}) {
      chain->Copy(user, Join(tool, std::string("script/gspylib/etc/sql/") + sql), Join(share, sql),
                  true, true);
    }
  }
  chain->Write(std::string(embed::Read(kTransferScript)), Join(app, "bin/transfer.py"), user, "700",
               false);
  chain->SetProfile(inst, GetCustomProfiles(*lni.Cinfo, *inst, lni.Opt->CustomEnvList));
  chain->FixLdLib(Join(app, "bin/gs_initdb"), Join(app, "lib"));
  const auto types = platform::GetSupportDBTypes();
  // The server binary's name depends on the vendor; when the vendor is not in the table, only
  // gs_initdb is treated.
  if (const auto it = types.find(Vendor(lni)); it != types.end()) {
    chain->FixLdLib(Join(app, "bin/" + it->second.BinaryName), Join(app, "lib"));
  }
  const std::string dn = inst->DnName();
  chain->Mkdir(
      user, "700",
      {Join(s.LogDir, "gs_profile"), Join(s.LogDir, "pg_log"), Join(s.LogDir, "pg_audit"),
       Join(s.LogDir, "bin"), Join(s.LogDir, "pg_log/" + dn), Join(s.LogDir, "pg_audit/" + dn)});
  // The shared /tmp already exists, and giving it mode 700 for one user would shut out the others
  // on the host.
  if (s.TmpDir != "/tmp") chain->Mkdir(user, "700", {s.TmpDir});
  // Needs version.cfg in the application directory, so it must stay behind the kernel untar.
  chain->SaveUpgradeVersion(user, Join(app, "version.cfg"), Join(app, "bin/upgrade_version"));
  chain->Touch(user, Join(app, "bin/cluster_manual_start"), "600");
  chain->MakeStaticConfig(Join(app, "bin/cluster_static_config"), s.NodeID, *lni.Cinfo);
  chain->Mkdir(user, "700", {s.DataDir});
  // This file is informative only: if its content can't be made, it is left out and the deployment
  // continues.
  std::string deployer;
  try {
    deployer = util::GenDeployerContent();
  } catch (const std::exception&) {
    deployer.clear();
  }
  if (!deployer.empty()) chain->Write(deployer, Join(tool, ".zuvak_deployer"), user, "700", false);
  RegisterAndRun(lni, chain, ctx);
}

// {DSS dir}/cfg.
std::string DSSCfgDir(const config::DSSOption& dss) { return Join(dss.Dir, "cfg"); }

// Runs two chains, one with sudo for directories and capabilities and one as the user for the
// configuration and the server. It returns only once the server answers, or throws when the time
// is up.
void initDSS(LogicNodeInstaller& lni, const base::Context& ctx, bool is_first) {
  auto& node = *lni.Node;
  const auto inst = node.DBInst;
  const auto& s = *inst->DBServer;
  const config::DSSOption& dss = *lni.Cinfo->Global->DSSOption;
  const std::string cfg_dir = DSSCfgDir(dss);
  const std::string log_dir = Join(dss.Dir, "log");
  std::string ock_log_dir;
  // The database settings win over the environment map, and the log directory is the fallback:
  // with neither set and LogDir "/var/log/db", the path is "/var/log/db/ock_log".
  if (s.DBConf && s.DBConf->count("ss_ock_log_path") != 0) {
    ock_log_dir = s.DBConf->at("ss_ock_log_path");
  } else if (s.EnvMap.count("ss_ock_log_path") != 0) {
    ock_log_dir = s.EnvMap.at("ss_ock_log_path");
  } else {
    ock_log_dir = Join(s.LogDir, "ock_log");
  }

  auto sudo = node.ExecMixin->GetSudoExecutor(ctx);
  // Unlike the base directory in deployDB, this can't be skipped: setting file capabilities takes
  // root.
  if (!sudo) throw base::Error("installing dss require sudo privilege");
  auto dirs = NewNodeChain(lni, "create_dss_dirs", sudo);
  dirs->Mkdir(node.User, "700", {dss.Dir, cfg_dir, log_dir, ock_log_dir});
  // Capabilities are attached to the files themselves, so both binaries must already be unpacked
  // in the application directory.
  dirs->SetCap(Join(s.AppDir, "bin/cm_persist"), {"CAP_SYS_RAWIO"});
  dirs->SetCap(Join(s.AppDir, "bin/perctrl"), {"CAP_SYS_ADMIN", "CAP_SYS_RAWIO"});
  RegisterAndRun(lni, dirs, ctx);

  const std::string vg_conf = lni.Cinfo->GetDSSVGConf().Bytes();
  // Passes true for this first form of the file; InitDB later generates it again with false and
  // overwrites it.
  const std::string inst_ini = lni.Cinfo->GetDSSInstIni(ctx, *inst, true).Bytes();

  auto start = NewNodeChain(lni, "start_dss_server", node.ExecMixin->GetUserExecutor(ctx));
  start->Write(inst_ini, Join(cfg_dir, "dss_inst.ini"), node.User, "600", false);
  start->Write(vg_conf, Join(cfg_dir, "dss_vg_conf.ini"), node.User, "600", false);
  // Run for the first node only, as the disks are shared between the nodes: repeating this
  // elsewhere would act on the same volumes again. Both commands come before the server starts.
  if (is_first) {
    start->Dsscmd("unreghl", lni.Node, *lni.Cinfo);
    start->Dsscmd("cv", lni.Node, *lni.Cinfo);
  }
  // The server is detached with its output discarded, so the command succeeds even if the server
  // dies at once; the polling below is what proves the start. The undo stops the process by name.
  start->PureCmd(
      base::Sprintf(". ~/%s; nohup %s/bin/dssserver -D %s >/dev/null 2>&1 &", command::kDBEnvFile,
                    util::ShellQuote(s.AppDir), util::ShellQuote(dss.Dir)),
      "start dss server", node.User, KillOwnProcsCmd({"dssserver"}));
  RegisterAndRun(lni, start, ctx);

  const base::Duration timeout = consts::CmdExecuteTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  // Measured on the steady clock, so a change of the host time can't stretch or cut the wait.
  // `first` keeps the waiting message to a single line.
  for (bool first = true; std::chrono::steady_clock::now() < deadline; first = false) {
    // The `if` turns a failing probe into exit status 0 with no output, so "not ready yet" isn't
    // mistaken for a failed command.
    const auto out = node.ExecMixin->UserExecuteWithDBEnv(
        ctx, "if dsscmd lsvg >/dev/null 2>&1; then echo dss_ready; fi");
    if (base::Contains(out.Stdout, "dss_ready")) {
      lni.lg->Info("dssserver start success");
      return;
    }
    if (first) lni.lg->Infof("dssserver is starting ... (Timeout: %s)", timeout.String());
    base::Sleep(ctx, std::chrono::seconds(1));
  }
  throw base::Error("dssserver start timeout");
}

}  // namespace

// Matches exact process names of the calling user only. {"cm_agent", "cm_server"} gives two pkill
// commands joined by "; " and a closing "; true", because pkill returns non-zero when nothing
// matched and an already stopped process must not fail an undo.
std::string KillOwnProcsCmd(const std::vector<std::string>& names) {
  std::vector<std::string> kills;
  for (const auto& n : names) kills.push_back("pkill -u \"$(id -u)\" -x " + n);
  return base::Join(kills, "; ") + "; true";
}

std::shared_ptr<LogicNodeInstaller> NewLogicNodeInstaller(
    std::shared_ptr<Option> opt, std::shared_ptr<clusterinfo::ClusterInfo> cinfo,
    std::shared_ptr<clusterinfo::LogicNode> node) {
  auto lni = std::make_shared<LogicNodeInstaller>();
  lni->lg = logger::WrapHostUser(logger::Default(), node->Host, node->User);
  if (!node->DBInst) {
    if (!cinfo->Global->EnableCM) throw base::Error("nil db instance");
    try {
      node->DBInst = node->MakeFakeDB();
    } catch (...) {
      base::Wrap(base::Sprintf("make fake db for %s@%s", node->User, node->Host));
    }
  }
  lni->Opt = std::move(opt);
  lni->Cinfo = std::move(cinfo);
  lni->Node = std::move(node);
  return lni;
}

void LogicNodeInstaller::sendResult(ResultChan& ch, std::string_view status,
                                    std::exception_ptr err) {
  // A row arriving after the close is dropped quietly. The channel can still close between this
  // test and the send, and only that case is logged.
  if (ch.IsClosed()) return;
  auto r = std::make_shared<Result>();
  r->Host = Node->Host;
  r->User = Node->User;
  r->Port = Node->IsFakeDB() ? "cm-only" : std::to_string(Node->DBInst->DBServer->DBPort);
  r->Status = std::string(status);
  r->Error = std::move(err);
  if (!ch.Send(std::move(r))) lg->Errorf("send result: %s", ErrResultChanClosed().what());
}

// Sends the failure row before rethrowing: the row informs the table, the exception informs the
// parallel run. The success row is outside the try block, so a node can't report both.
void LogicNodeInstaller::DeployDB(const base::Context& ctx, ResultChan& ch) {
  try {
    deployDB(*this, ctx);
  } catch (...) {
    sendResult(ch, kSetupDBFailed, std::current_exception());
    throw;
  }
  sendResult(ch, kSetupDBSuccess, nullptr);
}

void LogicNodeInstaller::InitDSS(const base::Context& ctx, ResultChan& ch, bool is_first) {
  // Sends no row when there is nothing to do, so the node keeps the status of its previous step.
  if (!Cinfo->Global->EnableDSS || !IsRealDB(*Node)) {
    lg->Debug("no need to init dss");
    return;
  }
  try {
    initDSS(*this, ctx, is_first);
  } catch (...) {
    sendResult(ch, kInitDSSFailed, std::current_exception());
    throw;
  }
  sendResult(ch, kInitDSSSuccess, nullptr);
}

// Gathers the options and server settings first, then queues initdb, settings, access rules and
// certificates in one chain, so that a failure on the way undoes them together.
void LogicNodeInstaller::InitDB(const base::Context& ctx, ResultChan& ch,
                                const std::string& node_name) {
  if (!IsRealDB(*Node)) {
    lg->Info("no need to init db");
    return;
  }
  const auto inst = Node->DBInst;
  const auto& s = *inst->DBServer;
  const auto& global = *Cinfo->Global;
  auto chain = NewNodeChain(*this, "initdb", Node->ExecMixin->GetUserExecutor(ctx));

  // A copy, because the options added below belong to this node while `global` is shared by all
  // installers running in parallel.
  std::vector<std::string> opts = global.GsInitdbOpts;
  if (global.EnableDSS) {
    const config::DSSOption& dss = *global.DSSOption;
    opts.push_back("-n");
    // Names the shared volume group and this instance's private one: DataVGName "data" and DssID 1
    // give "--vgname=+data,+p1".
    opts.push_back(base::Sprintf("--vgname=+%s,+p%d", dss.DataVGName, s.DssID));
    opts.push_back("--enable-dss");
    opts.push_back(base::Sprintf("--dms_url=%s", Cinfo->GetDmsURL()));
    opts.push_back("-I");
    opts.push_back(std::to_string(s.DssID));
    opts.push_back(base::Sprintf("--socketpath=UDS:%s/.dss_unix_d_socket", dss.Dir));
    opts.push_back("-C");
    opts.push_back(Join(s.AppDir, "share/sslcert/dss"));
  }
  chain->InitDB(std::move(opts), inst, node_name);

  // The settings are layered in one map, each later assignment replacing an earlier one: defaults,
  // vendor values, the single-instance value, replication links and last the instance's own
  // DBConf. A value in DBConf therefore beats everything computed here.
  GucMap gucs = GetDefaultDNConfig(*inst);
  const std::string vendor = base::ToLower(Vendor(*this));
  if (!Opt->DefaultGuc && (vendor == "vyxdb" || vendor == "ranqo")) {
    const GucMap fixed = {{"remote_read_mode", "non_authentication"},
                          {"password_encryption_type", "1"},
                          {"password_reuse_time", "0"},
                          {"password_lock_time", "0"},
                          {"password_effect_time", "0"},
                          {"session_timeout", "0"},
                          {"modify_initial_password", "off"}};
    for (const auto& [k, v] : fixed) gucs[k] = v;
    // Reads the host to tune the values, so it can fail before the chain exists as a registered
    // one; the row has to be sent from here.
    try {
      for (const auto& [k, v] : GetOptimizeGuc(ctx, *inst, *db_pkg_info->VerCfg)) gucs[k] = v;
    } catch (...) {
      sendResult(ch, kSetupDBFailed, std::current_exception());
      throw;
    }
  }
  // Applies only to a cluster with exactly one database instance, and DBConf can still turn it
  // off.
  if (Cinfo->DBInsts().size() == 1) gucs["most_available_sync"] = "on";
  for (const auto& [k, v] : GetReplConnInfoConfig(*inst, *Cinfo)) gucs[k] = v;
  if (s.DBConf) {
    for (const auto& [k, v] : *s.DBConf) gucs[k] = v;
  }
  chain->SetGUC(inst, std::move(gucs));
  chain->SetHBA(inst, GetInitialHbaConfig(*Cinfo));
  // Runs as a task of the chain, after initdb has made the data directory. If a wait is set, it
  // blocks here until the certificates are there, so the earlier tasks needn't wait for them.
  chain->Function("copy ssl files to data dir",
                  [this, inst](const base::Context& c, logger::Logger&) {
                    if (wait_for_certs) wait_for_certs(c);
                    inst->CopySSLFilesToDataDir(c, true);
                  });
  // Placed after initdb, which still needs the running server and the first form of the file.
  if (global.EnableDSS) {
    std::string ini;
    try {
      ini = Cinfo->GetDSSInstIni(ctx, *inst, false).Bytes();
    } catch (...) {
      sendResult(ch, kInitDBFailed, std::current_exception());
      throw;
    }
    chain->Write(ini, Join(DSSCfgDir(*global.DSSOption), "dss_inst.ini"), Node->User, "600", false);
    // From here on the cluster manager starts the server.
    chain->KillUserProc(Node->User, {"dssserver"});
  }
  try {
    RegisterAndRun(*this, chain, ctx);
  } catch (...) {
    const auto err = std::current_exception();
    // The row gets the converted error for the table, while the rethrow below passes on the
    // original.
    sendResult(ch, kInitDBFailed, ConvertSetupDBError(err));
    throw;
  }
  sendResult(ch, kInitDBSuccess, nullptr);
}

// Merges the settings into a profile, allows cron through sudo where possible, then unpacks,
// configures and starts the monitor as the user. Does nothing when the cluster manager is off.
void LogicNodeInstaller::DeployCM(const base::Context& ctx, ResultChan& ch) {
  const auto& global = *Cinfo->Global;
  if (!global.EnableCM) return;
  if (db_pkg_info->CmPkgName.empty()) throw base::Error("not found cm package in tarball");
  auto& node = *Node;
  std::shared_ptr<clusterinfo::CMInstance> cm = node.CMInst;
  if (!cm) {
    try {
      cm = node.MakeFakeCM();
    } catch (...) {
      base::Wrap(base::Sprintf("make fake cm for (%s,%s)", node.Host, node.User));
    }
  }
  const bool vip_version = VersionAtLeast(*this, kCMVIPVersion);
  const auto& s = *node.DBInst->DBServer;
  const std::string& user = s.User;
  // The instance's own option replaces the global one as a whole; the two are not merged. Both may
  // be null, and then the profile gets an empty directory and no overrides.
  const auto cm_opt = cm->CMOption ? cm->CMOption : global.CMOption;
  CMProfile profile = NewCMProfile(cm_opt ? cm_opt->Dir : "", node);
  if (cm_opt) {
    // Set before the agent's own settings, so an entry of the same name in CmAgentConf wins.
    if (!cm_opt->DBServiceVIP.empty()) profile.CmaConfMap["db_service_vip"] = cm_opt->DBServiceVIP;
    for (const auto& [k, v] : cm_opt->CmAgentConf) profile.CmaConfMap[k] = v;
    for (const auto& [k, v] : cm_opt->CmServerConf) profile.CmsConfMap[k] = v;
  }
  // Applied last, so with shared storage these disk paths and the arbitration mode replace
  // whatever the user's settings gave for the same keys.
  if (global.EnableDSS) {
    const config::DSSOption& dss = *global.DSSOption;
    profile.CmaConfMap["voting_disk_path"] = dss.CMVotingVGPath;
    profile.CmsConfMap["share_disk_path"] = dss.CMShareVGPath;
    profile.CmsConfMap["voting_disk_path"] = dss.CMVotingVGPath;
    profile.CmsConfMap["dn_arbitrate_mode"] = "share_disk";
    profile.CmsConfMap["ddb_type"] = "2";
  }

  // Without a sudo executor the cron permission is left as it is and the setup goes on.
  if (auto sudo = node.ExecMixin->GetSudoExecutor(ctx)) {
    auto chain = NewNodeChain(*this, "setup cm with sudo executor", sudo);
    chain->SetCronAllow(sudo, user);
    try {
      chain->Run(ctx);
    } catch (...) {
      sendResult(ch, kSetupCMFailed, std::current_exception());
      throw base::Error("setup cm failed");
    }
    // Only a chain that ran through is undone: its one task added the user or nothing.
    task_chains.push_back(chain);
  }

  auto chain = NewNodeChain(*this, "setup cm", node.ExecMixin->GetUserExecutor(ctx));
  const std::string app = s.AppDir;
  chain->Mkdir(user, "700", profile.RequireDirs);
  const auto untar = PkgUntar(*db_pkg_info);
  chain->Untar(Join(s.ToolDir, db_pkg_info->CmPkgName), app, &untar);
  // Follows the untar, so the unpacked files change owner as well.
  chain->Chown(user, app, true);
  if (global.EnableDSS) {
    chain->Chmod("700", false,
                 {Join(app, "bin/dms_contrl.sh"), Join(app, "bin/dss_clear.sh"),
                  Join(app, "bin/dss_contrl.sh")});
  }
  // The samples come from the package just unpacked. They are copied first, because the SetCMConf
  // tasks below edit the copies and leave the samples untouched.
  chain->Copy(user, profile.CmsConfSample, profile.CmsConfPath, true, false);
  chain->Copy(user, profile.CmaConfSample, profile.CmaConfPath, true, false);
  if (vip_version && Vendor(*this) == "VyxDB") {
    chain->Copy(user, Join(app, "script/cm_manage_vip.py"), Join(app, "bin/cm_manage_vip.py"), true,
                true);
  }
  chain->Chown(user, profile.CMDir, true);
  chain->SetCMConf(profile.CmaConfPath, profile.CmaConfMap);
  chain->SetCMConf(profile.CmsConfPath, profile.CmsConfMap);
  // The monitor keeps the agent (and on CM server nodes the server) running: its undo stops all
  // three, after the cron line that would restart it is gone.
  chain->PureCmd(profile.StartMonitorCmd, "start om_monitor", user,
                 KillOwnProcsCmd({"om_monitor", "cm_agent", "cm_server"}));
  // Removes an existing monitor line before adding the new one, so that repeating the setup
  // doesn't leave two.
  chain->RmCron("om_monitor");
  chain->SetCron("om_monitor", profile.CronTask, cm->CMServer->User);
  if (global.EnableDSS && IsRealDB(node)) {
    const std::string dss_dir = global.DSSOption->Dir;
    auto res = [&](std::string action, std::string name, command::CmResAttrs attrs) {
      command::CmCtlCmdConfig c;
      c.Action = "res";
      c.AppDir = app;
      c.ResAction = std::move(action);
      c.ResName = std::move(name);
      c.ResAttr = std::move(attrs);
      return command::NewCmCtlCmd(std::move(c)).String();
    };
    auto attrs = [&](std::string type, std::string script) {
      return command::CmResAttrs{{"resources_type", std::move(type)},
                                 {"check_interval", "1"},
                                 {"time_out", "120"},
                                 {"restart_times", "10"},
                                 {"restart_delay", "1"},
                                 {"restart_period", "1"},
                                 {"script", std::move(script)}};
    };
    // Both resources are added before the loop appends its edits, because an edit of "dss" needs
    // the resource to exist.
    std::vector<std::string> lines = {
        res("add", "dms_res", attrs("DN", Join(app, "bin/dms_contrl.sh"))),
        res("add", "dss", attrs("APP", Join(app, "bin/dss_contrl.sh")))};
    // Each node describes every peer, not just itself. A peer with NodeID 2, DssID 1 and data
    // directory "/data/dn", with "/dss" as the storage directory, gives node_id 2, res_instance_id
    // 1 and res_args "/dss /data/dn".
    for (const auto& peer : Cinfo->DBInsts()) {
      const auto& p = *peer->DBServer;
      command::CmCtlCmdConfig c;
      c.Action = "res";
      c.AppDir = p.AppDir;
      c.ResAction = "edit";
      c.ResName = "dss";
      c.ResAttr = {{"node_id", std::to_string(p.NodeID)},
                   {"res_instance_id", std::to_string(p.DssID)},
                   {"res_args", dss_dir + " " + p.DataDir}};
      lines.push_back(command::NewCmCtlCmd(std::move(c)).String());
    }
    chain->PureCmd(base::Join(lines, ";"), "generate cm resource.json", user, "");
  }
  try {
    RegisterAndRun(*this, chain, ctx);
  } catch (...) {
    // The cause travels in the row; the exception thrown next carries only a general message.
    sendResult(ch, kSetupCMFailed, std::current_exception());
    throw base::Error("setup cm failed");
  }
  sendResult(ch, kSetupCMSuccess, nullptr);
}

// Undoes the chains from the last to the first, as later ones build on what earlier ones created.
// A node that ran no chain sends no row, and a second call does nothing, even after a failed first
// one.
void LogicNodeInstaller::Rollback(ResultChan& ch) {
  if (task_chains.empty() || has_rollbacked) return;
  has_rollbacked = true;
  for (auto it = task_chains.rbegin(); it != task_chains.rend(); ++it) {
    try {
      (*it)->Rollback();
    } catch (...) {
      const auto err = std::current_exception();
      lg->Warnf("rollback failed: %s", base::ErrorText(err));
      // The first failure ends the loop, leaving the older chains in place, and the row tells the
      // operator to finish by hand.
      sendResult(ch, kNeedRollbackManually, err);
      throw;
    }
  }
  sendResult(ch, kRollbackSuccess, nullptr);
}

}  // namespace zuvak::install
