/*
 * Adds the CM component to an existing database cluster. Install derives a second model with CM
 * enabled from the stored one, checks the cluster, ports and package, then places package and
 * certificates, sets up the nodes in parallel, saves the new model and starts CM. Package
 * locations pass from the checks or the upload to the node setup through pkgs_, under pkgs_mu_.
 * What a failed run must take back collects in finished_ and placed_, under undo_mu_. Errors after
 * the node setup, in saving or starting, undo nothing.
 */
#include "addons/cm_install.h"

#include <chrono>
#include <filesystem>

#include "addons/cluster_dirs.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/exec_mixin.h"
#include "cluster/instance.h"
#include "cluster/status.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/semver.h"
#include "core/util.h"
#include "deploy/gen_config.h"
#include "deploy/install_services.h"
#include "deploy/installation_pkg.h"
#include "deploy/logic_node.h"
#include "deploy/pkg_cache.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"
#include "topology/config.h"
#include "topology/metadata.h"

namespace zuvak::cm {

using base::path::Join;
using i18n::T;

namespace {

constexpr const char* kStateNormal = "Normal";
constexpr const char* kStateStopped = "Stopped";
// How long the removal of what a failed run placed may take.
constexpr base::Duration kUndoTimeout = std::chrono::minutes(2);

bool VersionBelow(const std::string& version, const char* min) {
  return semver::NewVersion(version).LessThan(semver::NewVersion(min));
}

// The member path in front of "/bin/cm_ctl" as the listing gives it, as a strip depth.
int DepthOf(std::string prefix) {
  // Counts the directories in front of bin/cm_ctl: "pkg/cm" gives 2, "cm" gives 1, and an empty
  // prefix gives 0, so nothing is stripped when unpacking.
  prefix = std::string(base::TrimSpace(prefix));
  if (prefix.starts_with("./")) prefix = prefix.substr(2);
  if (prefix.empty()) return 0;
  return static_cast<int>(base::Split(prefix, "/").size());
}

}  // namespace

// Splits at the first '=' only, so "a=b=c" sets a to "b=c". When a key comes twice the later item
// wins, and an item without '=' is an error.
KVMap parseKVSlice(const std::vector<std::string>& items) {
  KVMap out;
  for (const auto& item : items) {
    // Each item becomes one line of a CM configuration file.
    if (base::HasControlChar(item)) {
      throw base::Error(
          base::Sprintf("invalid config value %q: control characters are not allowed", item));
    }
    const auto eq = item.find('=');
    if (eq == std::string::npos) throw base::Error(base::Sprintf("invalid config value: %s", item));
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// Besides checking, this fills cmsConf and cmaConf, which genNewCinfo merges into the model, so it
// has to run before Install. An empty address is accepted and means that the stored one, if there
// is one, stays.
void InstallOption::Validate() {
  if (!CMVip.empty() && !util::IsValidIPv4(CMVip)) {
    throw base::Error(base::Sprintf("not a valid IPv4 address: %v", CMVip));
  }
  if (!CmsConfSlice.empty()) cmsConf = parseKVSlice(CmsConfSlice);
  if (!CmaConfSlice.empty()) cmaConf = parseKVSlice(CmaConfSlice);
}

Installer::Installer(InstallOption opt, clusterinfo::ClusterInfo* cinfo)
    : opt_(std::move(opt)), raw_cinfo_(cinfo) {}

Installer::~Installer() = default;

// The constructor takes the options as they are; going through here gets them validated and their
// key=value lists parsed.
std::unique_ptr<Installer> NewInstaller(InstallOption opt, clusterinfo::ClusterInfo* cinfo) {
  opt.Validate();
  return std::make_unique<Installer>(std::move(opt), cinfo);
}

// Hands out a copy made under the lock, so a node's task can go on using it while other tasks
// store theirs. A host without an entry gives nullopt, which installToLn treats as an error.
std::optional<CMPkg> Installer::PkgFor(const std::string& host) const {
  std::lock_guard<std::mutex> lock(pkgs_mu_);
  const auto it = pkgs_.find(host);
  if (it == pkgs_.end()) return std::nullopt;
  return it->second;
}

void Installer::storePkg(const std::string& host, CMPkg pkg) {
  std::lock_guard<std::mutex> lock(pkgs_mu_);
  pkgs_[host] = std::move(pkg);
}

// The order matters: genNewCinfo builds the model whose CM ports precheck tests, and precheck
// settles which package install uses.
void Installer::Install(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  // Kept in a member so that the first node to fail in installToLn can stop the work on the
  // others.
  cancel_ = cancel;
  // Refused before the model is derived: the CM confirmation must not ask about a cluster that
  // already has the component.
  if (raw_cinfo_->Global->EnableCM) throw base::Error("cm component already installed");
  genNewCinfo(ctx);
  precheck(ctx);
  install(ctx);
  finish(ctx);
}

// Runs after install has returned, hence outside its rollback: an error here leaves the nodes set
// up. A failed save is held back until the start has been tried; if the start throws too, its
// error is the one that leaves and the save error is only in the log.
void Installer::finish(const base::Context& ctx) {
  auto& lg = *logger::Default();
  std::exception_ptr save_err;
  try {
    new_cinfo_->SaveConfig();
  } catch (...) {
    save_err = std::current_exception();
    lg.Errorf("save config failed: %s", base::ErrorText(save_err));
  }
  StartCMCluster(ctx);
  lg.Info("install finished");
  // The start still ran, but the stored topology does not say what the hosts hold.
  if (save_err) std::rethrow_exception(save_err);
}

// Each setting comes from the command line if given, else from the CM options stored earlier, else
// stays empty or zero. The model and its config are new objects, so raw_cinfo_ remains available
// for the checks and the comparison of versions.
void Installer::genNewCinfo(const base::Context& ctx) {
  auto cfg = std::make_unique<config::Config>(raw_cinfo_->ToConfig());
  auto& global = *cfg->Global;
  global.EnableCM = true;
  const auto stored = global.CMOption;
  // A fresh object is filled instead of changing the stored one, whose old values are still read
  // below, the directory last of all.
  auto o = std::make_shared<config::CMOption>();
  o->Dir = !opt_.CMDir.empty() ? opt_.CMDir : (stored ? stored->Dir : "");
  o->CmServerPort = opt_.CMServerPort > 0 ? opt_.CMServerPort : (stored ? stored->CmServerPort : 0);
  o->CmServerLevel = 1;
  o->DBServiceVIP = !opt_.CMVip.empty() ? opt_.CMVip : (stored ? stored->DBServiceVIP : "");
  if (stored) {
    o->CmServerConf = stored->CmServerConf;
    o->CmAgentConf = stored->CmAgentConf;
  }
  // Runs after the stored settings are copied so that the command line wins key by key: stored
  // a=1, b=2 with b=3 given ends as a=1, b=3.
  for (const auto& [k, v] : opt_.cmsConf) o->CmServerConf[k] = v;
  for (const auto& [k, v] : opt_.cmaConf) o->CmAgentConf[k] = v;
  global.CMOption = o;
  // The CM directory is removed again by uninstall-cm: it must not hold the cluster's files.
  if (!o->Dir.empty()) {
    // A stored CM directory counts among the cluster's own directories, so without the skip
    // argument choosing it again would be refused as an overlap with itself.
    addons::RefuseOverClusterDirs("cm directory", base::path::Clean(o->Dir), *raw_cinfo_,
                                  stored ? stored->Dir : "");
  }
  cfg->Tidy();
  // All CM servers share one port. It is set before Validate sees the config, and checkCmsPort
  // later reads it back from each server.
  for (const auto& s : cfg->CMServers) s->Port = o->CmServerPort;
  config::ValidateOption vopt;
  vopt.NotLimitCMNodes = opt_.NotLimitCMNodes;
  cfg->Validate(vopt);
  install::ComfirmCMConf(*cfg, opt_.AssumeYes);
  new_cfg_ = std::move(cfg);
  // The logic nodes are those of the stored model (one CM server per database server): they keep
  // its identities and connections.
  new_cinfo_ = clusterinfo::NewClusterInfo(
      ctx, new_cfg_.get(),
      {clusterinfo::WithSaveConfig(false), clusterinfo::WithSkipBuildAuth(true)});
  for (const auto& ln : new_cinfo_->LogicNodes()) {
    const auto raw = raw_cinfo_->GetLN(ln->Host, ln->User);
    // A node that the stored model does not know keeps the connection NewClusterInfo gave it.
    if (!raw) continue;
    ln->ExecMixin = raw->ExecMixin;
    ln->BindExecToInstance();
  }
}

// Throws before install's try block is entered, so a refusal here triggers no removal. It cannot
// be left out for a cluster known to be good, because the package check also fills pkg_info_ or
// pkgs_ for the later steps.
void Installer::precheck(const base::Context& ctx) {
  if (raw_cinfo_->Global->EnableCM) throw base::Error("cm component already installed");
  const size_t nodes = raw_cinfo_->LogicNodes().size();
  const auto ver = raw_cinfo_->GetVersionCfg(ctx);
  if (!ver) throw base::Error("unknown db version");
  if (VersionBelow(ver->Version, "3.0.0")) {
    throw base::Error(T("db version is lower than 3.0.0, not support cm"));
  }
  // Versions from 3.0.0 up to but not including 3.1.0 need three nodes: 3.0.5 on two nodes is
  // refused and on three accepted, while 3.1.0 passes with two.
  if (VersionBelow(ver->Version, "3.1.0") && nodes < 3) {
    throw base::Error(
        base::Sprintf(T("install cm required at least 3 instances for vyxdb %s"), ver->Version));
  }
  checkClusterState(ctx);
  checkCmsPort(ctx);
  checkCMPackage(ctx);
}

// Asks the stored model, as the cluster still runs without CM. Any state text other than the two
// accepted ones ends the install.
void Installer::checkClusterState(const base::Context& ctx) {
  auto& lg = *logger::Default();
  lg.Info("check cluster state");
  const std::string state = clusterinfo::ClusterState(ctx, *raw_cinfo_).ClusterState;
  lg.Infof("current cluster state: %v", state);
  if (state != kStateNormal && state != kStateStopped) {
    throw base::Error(
        base::Sprintf("can't install cm component during cluster state is %v, "
                      "expect %v or %v",
                      state, kStateNormal, kStateStopped));
  }
}

// Works on the new model, the one in which CM is enabled. Nodes with no CM server, or only a fake
// one, have no port to test.
void Installer::checkCmsPort(const base::Context& ctx) {
  new_cinfo_->LogicNodesParallelRun(ctx, [](const base::Context& c, clusterinfo::LogicNode& ln) {
    if (!ln.CMInst || ln.IsFakeCM()) return;
    const int port = static_cast<int>(ln.CMInst->CMServer->Port);
    auto lg = ln.L() ? ln.L() : logger::Default();
    lg->Infof("check cm_server port: %d", port);
    if (!ln.ExecMixin->IsPortFree(c, port)) {
      throw base::Error(base::Sprintf("port %d already in use on host %s", port, ln.Host));
    }
  });
}

// The two branches leave different traces: a package from the command line sets pkg_info_ and is
// uploaded later, while the search in the tool directories leaves pkg_info_ null and records a
// file per host in pkgs_.
void Installer::checkCMPackage(const base::Context& ctx) {
  if (!opt_.CMPackage.empty()) {
    checkCMPackageFromOption(ctx);
    return;
  }
  logger::Default()->Info("not specified CM package path, try to search from tool dir");
  checkCMPkgInToolDir(ctx);
}

void Installer::checkCMPackageFromOption(const base::Context& ctx) {
  auto& lg = *logger::Default();
  lg.Info("check the package from command line");
  if (opt_.CMPackage.starts_with("http")) {
    // The option is overwritten with the result of the download, so parsing below works on that
    // file in either case.
    opt_.CMPackage = install::DownloadPkg(ctx, opt_.CMPackage, true);
  } else if (!std::filesystem::exists(opt_.CMPackage)) {
    throw errx::ErrFileNotExist.WithArgs(opt_.CMPackage);
  }
  lg.Infof("parse package: %q", opt_.CMPackage);
  pkg_info_ = std::make_shared<install::InstallationPkg>(
      install::ParseInstallationPkg(opt_.CMPackage, true));
  // One package serves all nodes here, so its version is tried out on the primary alone.
  const auto primary = raw_cinfo_->GetPrimaryLogicNode();
  if (!primary) throw base::Error("no primary logic node");
  compareVendorAndVersion(ctx, [&](const std::string& cmd) {
    return pkg_info_->validateComponentPkg(ctx, "cm", *primary, cmd);
  });
}

// Every node is searched and its package checked separately, since each will unpack the file found
// on its own host. Exactly one match is required, because nothing here could choose between
// several.
void Installer::checkCMPkgInToolDir(const base::Context& ctx) {
  logger::Default()->Info("check cm package in tool dir");
  raw_cinfo_->LogicNodesParallelRun(ctx, [this](const base::Context& c,
                                                clusterinfo::LogicNode& ln) {
    const std::string tool = ln.DBInst->DBServer->ToolDir;
    // The directory is quoted, the pattern is left to the host's shell.
    const std::string listing =
        ln.ExecMixin
            ->ExecCommand(c, base::Sprintf("ls %s/*-64bit-cm.tar.gz 2>/dev/null|| true",
                                           util::ShellQuote(tool)))
            .Stdout;
    // The "|| true" in the command keeps an ls without matches from failing it, so a missing
    // package shows up as empty output and gets this clearer message.
    if (listing.empty()) throw base::Error(base::Sprintf("not found cm package in %s", tool));
    const auto files = base::Split(listing, "\n");
    if (files.size() > 1) {
      throw base::Error(
          base::Sprintf("found multiple cm packages in %s:\n%s\nplease specify with '-p' parameter",
                        tool, listing));
    }
    const std::string file(base::TrimSpace(files.front()));
    // The pipeline cuts the last 11 characters, the length of "/bin/cm_ctl", from each matching
    // member: "cm/bin/cm_ctl" leaves "cm", and "bin/cm_ctl" leaves an empty line.
    const std::string prefix =
        ln.ExecMixin
            ->ExecCommand(c, base::Sprintf("tar -tf %s | grep bin/cm_ctl | rev | cut -c12- | rev",
                                           util::ShellQuote(file)))
            .Stdout;
    // The pattern can match several members, for instance names that merely begin with cm_ctl, so
    // the first line decides.
    const int depth = DepthOf(base::Split(prefix, "\n").front());
    compareVendorAndVersion(c, [&](const std::string& cmd) {
      return install::ValidateRemotePkg(c, ln, file, depth, cmd);
    });
    // Stored only once the versions agree. The file was there before the run, so it is not passed
    // to notePlaced and outlives a rollback.
    storePkg(ln.Host, {file, depth});
  });
}

// `run` executes the given command against the package, locally parsed or lying on a host, which
// lets both ways of finding a package share this check.
void Installer::compareVendorAndVersion(const base::Context& ctx, const PkgRunner& run) {
  auto& lg = *logger::Default();
  lg.Info("compare cm package version with cluster version");
  const std::string out = run("cm_ctl --version | awk '{print $2,$4}'");
  const auto words = base::Fields(out);
  // Exactly two words must come back; more lines of output or a missing field are refused here,
  // before words[1] is read.
  if (words.size() != 2)
    throw base::Error(base::Sprintf("invalid cm package version output: %v", out));
  std::string vendor = words[0];
  // The vendor may come with the opening parenthesis attached: "(abc 3.1.0" is read as vendor abc
  // and version 3.1.0.
  if (vendor.starts_with("(")) vendor = vendor.substr(1);
  const std::string& version = words[1];
  lg.Infof("got cm version is %s-%s", vendor, version);
  const auto ver = raw_cinfo_->GetVersionCfg(ctx);
  // With no version known for the cluster both strings are empty, and since a word from Fields
  // never is, the comparison then fails.
  const std::string cvendor = ver ? ver->Vendor : "";
  const std::string cversion = ver ? ver->Version : "";
  if (vendor != cvendor || version != cversion) {
    throw base::Error(
        base::Sprintf("vendor or version mismatch with current cluster: '%s-%s' vs '%s-%s'", vendor,
                      version, cvendor, cversion));
  }
}

void Installer::distributeCMPkg(const base::Context& ctx) {
  // Null when the packages were found in the tool directories: pkgs_ is already filled and nothing
  // needs uploading.
  if (!pkg_info_) return;
  logger::Default()->Info("distributing cm package...");
  const std::string tmp = file::TempDir();
  // Deletes the local extraction directory when the function is left, also by an exception, which
  // is after the parallel uploads that read from it have returned.
  file::RemoveOnExit remove(tmp);
  const std::string local = pkg_info_->extractComponetPkg(tmp, "cm");
  const int depth = pkg_info_->PkgDepth;
  raw_cinfo_->LogicNodesParallelRun(ctx, [&](const base::Context& c, clusterinfo::LogicNode& ln) {
    const std::string remote = Join(ln.DBInst->DBServer->TmpDir, base::path::Base(local));
    // Noted before the upload, so that the existence test sees the host as it was and a transfer
    // broken off halfway is removed too.
    notePlaced(c, ln, remote);
    ln.ExecMixin->UserUpload(c, local, remote);
    storePkg(ln.Host, {remote, depth});
  });
}

// The package goes first because setupNodes looks up its path in pkgs_. On failure setupNodes has
// already rolled back the finished chains by the time the catch deletes the placed files, so
// started programs are stopped before their files go. With SkipRollback everything stays for
// inspection.
void Installer::install(const base::Context& ctx) {
  try {
    distributeCMPkg(ctx);
    distributeCerts(ctx);
    setupNodes(ctx);
  } catch (...) {
    if (!opt_.SkipRollback) removePlaced();
    throw;
  }
}

void Installer::distributeCerts(const base::Context& ctx) {
  auto& lg = *logger::Default();
  lg.Info("generate ssl files for cm");
  const std::string ca = metadata::ClusterCAPath(new_cinfo_->Global->ClusterName);
  const auto primary = new_cinfo_->GetPrimary();
  if (!primary) throw base::Error("no primary instance");
  auto note_new = [this](const base::Context& c, clusterinfo::LogicNode& ln) {
    notePlaced(c, ln, Join(ln.DBInst->DBServer->AppDir, "share/sslcert/cm"));
  };
  const auto primary_ln = new_cinfo_->GetPrimaryLogicNode();
  if (!primary_ln) throw base::Error("no primary logic node");
  // The primary creates the files and they are fetched to the local path `ca`, from which the
  // other nodes are served, so this must be complete before the parallel upload starts.
  note_new(ctx, *primary_ln);
  primary->GenCertFilesAndDownload(ctx, "cm", ca);
  lg.Info("distribute ssl files");
  new_cinfo_->LogicNodesParallelRun(ctx, [&](const base::Context& c, clusterinfo::LogicNode& ln) {
    // The primary already holds the files it generated, and a node without a real database
    // instance has no directory to receive them.
    if (!ln.DBInst || ln.IsFakeDB() || ln.DBInst->ID == primary->ID) return;
    note_new(c, ln);
    try {
      ln.DBInst->UploadCertFiles(c, "cm", ca);
    } catch (...) {
      lg.Errorf("failed to upload ca files to %s: %s", ln.UserHost(),
                base::ErrorText(std::current_exception()));
      throw;
    }
  });
}

// A node whose setup chain failed may still have a finished sudo chain in finished_, and
// undoFinished takes that back as well.
void Installer::setupNodes(const base::Context& ctx) {
  try {
    new_cinfo_->LogicNodesParallelRun(
        ctx, [this](const base::Context& c, clusterinfo::LogicNode& ln) { installToLn(c, ln); });
  } catch (...) {
    // Every node has ended here: the failed ones undid their own chains.
    if (!opt_.SkipRollback) undoFinished();
    throw;
  }
}

// Must be called before the path is created. On a second run share/sslcert/cm may already exist;
// it is then not recorded, and a failure leaves it in place. Nodes call this in parallel, so the
// lock covers the list but not the remote command.
void Installer::notePlaced(const base::Context& ctx, const clusterinfo::LogicNode& ln,
                           std::string path) {
  // What was there before stays on failure, even where the run has replaced it.
  const std::string there =
      ln.ExecMixin
          ->UserExecute(ctx, base::Sprintf("if [ -e %s ]; then echo 1; fi", util::ShellQuote(path)))
          .Stdout;
  if (base::TrimSpace(there) == "1") return;
  std::lock_guard<std::mutex> lock(undo_mu_);
  placed_.emplace_back(ln.ExecMixin, std::move(path));
}

void Installer::undoFinished() {
  std::vector<std::unique_ptr<task::Chain>> chains;
  {
    std::lock_guard<std::mutex> lock(undo_mu_);
    // Swapping empties the shared list under the lock, so the slow rollbacks run without holding
    // it and a second call finds nothing left to undo.
    chains.swap(finished_);
  }
  // Newest first: a node's setup chain before its sudo chain.
  for (auto it = chains.rbegin(); it != chains.rend(); ++it) {
    try {
      (*it)->Rollback();
    } catch (...) {
      // One chain's failure is only logged, so the remaining chains still get their rollback and
      // the install's own error is the one reported.
      logger::Default()->Errorf("rollback error: %v", base::ErrorText(std::current_exception()));
    }
  }
}

void Installer::removePlaced() {
  std::vector<std::pair<std::shared_ptr<clusterinfo::ExecMixin>, std::string>> placed;
  {
    std::lock_guard<std::mutex> lock(undo_mu_);
    placed.swap(placed_);
  }
  // Built on the background context because the install's own may already be cancelled by a failed
  // node. The two minutes cover all removals together, not each one.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUndoTimeout);
  for (const auto& [mixin, path] : placed) {
    try {
      mixin->UserExecute(ctx, "rm -rf " + util::ShellQuote(path));
    } catch (...) {
      logger::Default()->Errorf("rollback error: %v", base::ErrorText(std::current_exception()));
    }
  }
}

// Sets up one node: an optional chain with the sudo executor, then the main chain as the cluster's
// user. The chain's steps are lined up first and carried out by Run, in that order.
void Installer::installToLn(const base::Context& ctx, clusterinfo::LogicNode& ln) {
  ln.PatchFakes();
  const auto& global = *new_cinfo_->Global;
  const auto cm_opt = ln.CMInst && ln.CMInst->CMOption ? ln.CMInst->CMOption : global.CMOption;
  install::CMProfile profile = install::NewCMProfile(cm_opt ? cm_opt->Dir : "", ln);
  // As the install's CM deployment writes them: the saved topology must not claim settings that
  // the files lack.
  if (cm_opt) {
    // Later assignments win: a db_service_vip among the agent's own settings replaces the address
    // set here.
    if (!cm_opt->DBServiceVIP.empty()) profile.CmaConfMap["db_service_vip"] = cm_opt->DBServiceVIP;
    for (const auto& [k, v] : cm_opt->CmAgentConf) profile.CmaConfMap[k] = v;
    for (const auto& [k, v] : cm_opt->CmServerConf) profile.CmsConfMap[k] = v;
  }
  const auto& s = *ln.DBInst->DBServer;
  const std::string& user = ln.User;
  const std::string app = s.AppDir;

  // Nodes for which no sudo executor is available skip the cron permission and go on with the
  // setup.
  if (auto sudo = ln.ExecMixin->GetSudoExecutor(ctx)) {
    auto chain = task::NewChain("setup cm with sudo executor", sudo);
    chain->SetCronAllow(sudo, user);
    chain->Run(ctx);
    // Kept apart from the setup chain and ahead of it in finished_, so the reverse walk in
    // undoFinished takes the cron permission back last.
    keepFinished(std::move(chain));
  }

  auto lg = logger::WrapHostUser(logger::Default(), ln.Host, user);
  auto chain = task::NewChain("setup-cm", ln.ExecMixin->GetUserExecutor(ctx),
                              {task::WithLogger(lg), task::WithSkipRollback(opt_.SkipRollback)});
  chain->Touch(user, Join(app, "bin/cluster_manual_start"), "600");
  chain->Mkdir(user, "700", profile.RequireDirs);
  const auto pkg = PkgFor(ln.Host);
  if (!pkg) {
    // Reached only if neither the tool directory search nor the upload stored an entry for this
    // host.
    throw base::Error(base::Sprintf("unexpected: not stored cm pkg info for logic node %d", ln.ID));
  }
  task::UntarOption untar;
  untar.Overwrite = true;
  // Strips the package's leading directories so that cm/bin/cm_ctl, at depth 1, lands in bin
  // directly under the application directory, beside the files already there.
  untar.SkipComponents = pkg->Depth;
  chain->Untar(pkg->Path, app, &untar);
  chain->Chown(user, app, true);
  chain->Copy(user, profile.CmsConfSample, profile.CmsConfPath, true, false);
  chain->Copy(user, profile.CmaConfSample, profile.CmaConfPath, true, false);
  // Copied into the directory: a script kept from an earlier install survives the chain's undo,
  // one this run adds goes with the run's.
  notePlaced(ctx, ln, Join(app, "bin/cm_manage_vip.py"));
  chain->Copy(user, Join(app, "script/cm_manage_vip.py"), Join(app, "bin"), true, true);
  chain->Chown(user, profile.CMDir, true);
  // Edits the files copied from the samples above; placed before those copies, the settings would
  // be overwritten.
  chain->SetCMConf(profile.CmaConfPath, profile.CmaConfMap);
  chain->SetCMConf(profile.CmsConfPath, profile.CmsConfMap);
  // Generated from the new model, since the stored one was taken before CM was enabled.
  chain->MakeStaticConfig(Join(app, "bin/cluster_static_config"), s.NodeID, *new_cinfo_);
  // Undone by stopping what it started: the unpacked programs go away with the rollback.
  chain->PureCmd(profile.StartMonitorCmd, "start om_monitor", user,
                 install::KillOwnProcsCmd({"om_monitor", "cm_agent", "cm_server"}));
  // An entry from an earlier install is dropped before the new one is set, so the monitor is not
  // scheduled twice.
  chain->RmCron("om_monitor");
  chain->SetCron("om_monitor", profile.CronTask, user);
  try {
    chain->Run(ctx);
  } catch (...) {
    const auto err = std::current_exception();
    // A context not yet done means this node failed by itself, so it stops the others; nodes
    // failing because of that cancellation skip the call.
    if (!ctx.Done() && cancel_) cancel_();
    try {
      // The error was saved beforehand and is rethrown whatever happens here; trouble during the
      // rollback only reaches the log.
      chain->Rollback();
      if (!opt_.SkipRollback) lg->Info(T("rollback successfully"));
    } catch (...) {
      lg->Errorf("rollback error: %v", base::ErrorText(std::current_exception()));
    }
    std::rethrow_exception(err);
  }
  // Only a chain that ran to its end is handed over. A failed one was rolled back just above, so
  // no chain is undone twice.
  keepFinished(std::move(chain));
}

// Nodes call this at the same time, so their chains mix in the list, but each node's own chains
// keep their order, which is all the reverse undo relies on.
void Installer::keepFinished(std::unique_ptr<task::Chain> chain) {
  std::lock_guard<std::mutex> lock(undo_mu_);
  finished_.push_back(std::move(chain));
}

// A single cm_ctl start on the primary is issued for the whole cluster, with no loop over the
// nodes. With SkipStart nothing is run, and finish still reports the install as done.
void Installer::StartCMCluster(const base::Context& ctx) {
  if (opt_.SkipStart) return;
  auto& lg = *logger::Default();
  lg.Info("starting cm servers with cm_ctl");
  const auto primary = new_cinfo_->GetPrimaryLogicNode();
  if (!primary) throw base::Error("no primary logic node");
  primary->ExecMixin->UserExecuteWithDBEnv(ctx, "cm_ctl start");
  lg.Info("start successfully");
}

}  // namespace zuvak::cm
