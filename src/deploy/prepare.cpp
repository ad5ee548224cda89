// Users, the installation package and its distribution to the hosts.
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "core/dbversion.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/mapped_file.h"
#include "core/semver.h"
#include "core/timer.h"
#include "deploy/installation_pkg.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "deploy/pkg_cache.h"
#include "remote/executor/executor.h"
#include "remote/platform/distro.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"
#include "remote/task/user_tasks.h"
#include "topology/metadata.h"

namespace zuvak::install {
namespace {

// Whether the cluster manager can be installed with this VyxDB version and instance count; the
// warning says why not.
bool CMSupported(const std::string& version, size_t db_insts, logger::Logger& lg) {
  const semver::Version v = semver::NewVersion(version);
  if (v.LessThan(semver::NewVersion("3.0.0"))) {
    lg.Warn("db version is lower than 3.0.0, not support cm");
    return false;
  }
  // Versions from 3.0.0 up to but not including 3.1.0 need three database instances, later ones
  // two: 3.0.5 with two instances is turned down, 3.1.0 with two is accepted.
  const bool below_31 = v.LessThan(semver::NewVersion("3.1.0"));
  const size_t need = below_31 ? 3 : 2;
  if (db_insts >= need) return true;
  // The numbers in these two texts are written out, so they have to change together with `need`.
  lg.Warnf(below_31 ? "install cm required at least 3 instances for vyxdb %s, skip"
                    : "install cm required at least 2 instances for vyxdb %s, skip",
           version);
  return false;
}

}  // namespace

// Builds one task chain for each logic node that IsLackUser reports and runs the chains through
// base::RunEach. No host is touched when user creation is skipped or no user is lacking.
void Installer::PrepareUser(const base::Context& ctx) {
  if (Opt->SkipCreateUser) return;
  std::vector<std::shared_ptr<clusterinfo::LogicNode>> nodes;
  for (const auto& lni : logic_node_installers) {
    if (IsLackUser(lni->Node->UserHost())) nodes.push_back(lni->Node);
  }
  if (nodes.empty()) return;

  base::RunEach(ctx, nodes, base::Failures::kAll,
                [this](const base::Context& c, const std::shared_ptr<clusterinfo::LogicNode>& ln) {
                  // Adding a user needs root rights, so a node without a sudo executor stops here,
                  // before a chain is built or registered.
                  auto sudo = ln->ExecMixin->GetSudoExecutor(c);
                  if (!sudo) throw base::Error("no sudo executor provided to create user");
                  const bool in_container = ln->ExecMixin->IsInContainer(c);
                  std::shared_ptr<task::Chain> chain = task::NewChain(
                      "create_user", sudo,
                      {task::WithLogger(ln->L()), task::WithSkipRollback(Opt->SkipRollback)});
                  chain->AddUser(ln->User, ln->Group, ln->UserPassword, false)
                      .SetUlimits(task::MakeUlimitsForms(ln->User, in_container));
                  // Registered before it runs, so that a chain failing half-way is undone too.
                  appendTaskChain(chain);
                  chain->Run(c);
                });
}

// Leaves Opt->PkgPath naming an existing local file: an empty path becomes the online URL, a URL
// becomes the downloaded file, and a local path stays as it is. ValidatePackage and
// DistributePackage read that path, so this has to run before them.
void Installer::PreparePackage(const base::Context& ctx) {
  timer::Stage stage(*timer, "PreparePackage");
  lg->Info("start prepare installation package ...");
  if (Opt->PkgPath.empty()) {
    if (Opt->SkipCheckDistro) throw errx::Errx(errx::ErrPackageRequiredWithoutDistroCheck);
    auto distro = Cinfo->GetPrimary()->GetDistro(ctx);
    auto online = std::make_unique<platform::Package>(distro->GetInstallPkg(Opt->PkgVersion));
    lg->Infof("no package specified, use online package: %s", online->URL);
    // Storing the URL in PkgPath lets the download branch below treat it like a URL set by the
    // user, while pkg keeps the expected checksum for ValidatePackage.
    Opt->PkgPath = online->URL;
    pkg = std::move(online);
  }
  if (Opt->PkgPath.starts_with("http")) {
    // Only a package picked online brings a checksum to compare with; a URL set by the user is
    // downloaded without one.
    const std::string md5 = pkg && !Opt->SkipCheckPackage ? pkg->MD5 : "";
    Opt->PkgPath = DownloadPkg(ctx, Opt->PkgPath, Opt->NoCache, md5);
  }
  if (!file::IsExist(Opt->PkgPath)) throw errx::ErrFileNotExist.WithArgs(Opt->PkgPath);
  lg->Info("installation package is ready");
}

// Fills db_pkg_info, which CompleteConfig reads when the cluster manager is requested and
// DistributePackage hands to the node installers, so it runs before both. The checksum comes
// first: a file with the wrong content is rejected before it is parsed.
void Installer::ValidatePackage(const base::Context& ctx) {
  timer::Stage stage(*timer, "ValidatePackage");
  lg->Info("parse installation package ...");
  if (pkg && !pkg->MD5.empty() && !Opt->SkipCheckPackage) {
    std::string md5;
    try {
      md5 = file::CalcMD5(Opt->PkgPath);
    } catch (...) {
      base::Wrap(base::Sprintf("calculate md5 value of %s", Opt->PkgPath));
    }
    if (md5 != pkg->MD5) throw base::Error("bad package, wrong md5 value");
  }
  db_pkg_info =
      std::make_shared<InstallationPkg>(ParseInstallationPkg(Opt->PkgPath, Opt->SkipCheckPackage));
  // The reference below and the one in CompleteConfig dereference VerCfg without another test, so
  // a null has to stop here.
  if (!db_pkg_info->VerCfg) throw base::Error("parsed version.cfg, but got nil");
  const dbversion::VersionCfg& ver = *db_pkg_info->VerCfg;
  try {
    metadata::SaveVersion(Cinfo->Global->ClusterName, ver);
  } catch (...) {
    // The install goes on without it; the record is written again when the cluster is saved.
    lg->Debugf("save version: %s", base::ErrorText(std::current_exception()));
  }

  // Sizes up to 8 keep the kernel package name found by the parser. 16 and 32 switch to their own
  // package; another larger size, say 64, matches neither line, leaves the name empty and throws,
  // as does a package lacking the wanted kernel.
  if (Opt->BlockSize > 8) {
    lg->Infof("pick up kernel package for block size %dkB", Opt->BlockSize);
    std::string kernel;
    if (Opt->BlockSize == 16) kernel = db_pkg_info->Bs16KernelPkgName;
    if (Opt->BlockSize == 32) kernel = db_pkg_info->Bs32KernelPkgName;
    if (kernel.empty()) {
      throw base::Error(
          base::Sprintf("not found kernel package for block size %d", Opt->BlockSize));
    }
    // Replaced before validateComponentPkg is called on this object and before DistributePackage
    // shares it with the node installers.
    db_pkg_info->KernelPkgName = kernel;
  }

  lg->Infof("db product: %s, version: %s, number: %s, commit_id: %s", ver.Vendor, ver.Version,
            ver.Number, ver.CommitID);
  if (dbversion::IsPreviewVersion(ver.Version)) {
    lg->Warnf("WARNING: %s is PREVIEW version. It should NOT be used in a production environment.",
              ver.Version);
  }
  // This check involves the primary logic node, not just the local file. SkipCheckPackage turns it
  // off together with the checksum test above.
  if (!Opt->SkipCheckPackage) {
    db_pkg_info->validateComponentPkg(ctx, "kernel", *Cinfo->GetPrimaryLogicNode(),
                                      base::Sprintf("%s --version", db_pkg_info->Type.BinaryName));
  }
  lg->Info("parse installation package success");
}

void Installer::CompleteConfig(const base::Context&) {
  timer::Stage stage(*timer, "CompleteConfig");
  lg->Info("start complete the configuration ...");
  bool enable_cm = false;
  if (Opt->InstallCm) {
    const dbversion::VersionCfg& ver = *db_pkg_info->VerCfg;
    if (ver.Vendor != "VyxDB") {
      lg->Warn("Not VyxDB, skip check db version for installing CM");
      enable_cm = true;
    } else {
      enable_cm = CMSupported(ver.Version, Cinfo->DBInsts().size(), *lg);
    }
    // Asked only when the cluster manager was requested and turned down. With VyxDB 3.0.2 and two
    // instances, CMSupported warns and returns false; a yes goes on with EnableCM false, a no ends
    // the install, and AssumeYes goes on without asking.
    if (!enable_cm && !Opt->AssumeYes &&
        !prompter::Current()->PromptForConfirm(
            false, "Do you want to continue install db cluster without cm")) {
      throw errx::Errx(errx::ErrAbortedByUser);
    }
  }
  Cinfo->Global->EnableCM = enable_cm;
  // A password already present in the configuration is kept and nobody is prompted.
  if (Cinfo->Global->DBPassword.empty()) {
    Cinfo->UpdateDBPassword(prompter::Current()->AskDBPassword());
  }
  lg->Info("complete the configuration success");
}

// Uploads the package once per logic node, so a host with two database users receives it twice,
// each copy in a temporary directory of its own.
void Installer::DistributePackage(const base::Context& ctx) {
  timer::Stage stage(*timer, "DistributePackage");
  lg->Info("start distribute installation package ...");
  const std::string name = base::path::Base(Opt->PkgPath);
  std::vector<std::shared_ptr<clusterinfo::LogicNode>> nodes;
  for (const auto& [host, node] : Cinfo->NodeMap) {
    for (const auto& [user, ln] : node->LogicNodeMap) nodes.push_back(ln);
  }
  try {
    if (!file::IsExist(Opt->PkgPath)) throw errx::ErrFileNotExist.WithArgs(Opt->PkgPath);
    // Read once for all the uploads, which run at once: each sends from the one mapping.
    const auto content = std::make_shared<const file::MappedFile>(Opt->PkgPath);
    // The callback holds `name` and `content` by reference, so RunEach must not return while an
    // upload is still running.
    base::RunEach(ctx, nodes, base::Failures::kFirst,
                  [this, &name, &content](const base::Context& c,
                                          const std::shared_ptr<clusterinfo::LogicNode>& ln) {
                    auto exec = ln->ExecMixin->GetExecutor();
                    const std::string dir = exec->MakeTempDir(c);
                    // Recorded before the upload starts, so the directory is known even if the
                    // upload throws.
                    SetTmpDir(ln->UserHost(), tmpDir{dir, exec});
                    const std::string remote = base::path::Join(dir, name);
                    exec->Upload(
                        c, Opt->PkgPath, remote,
                        {executor::WithShowProgress(true), executor::WithContent(content)});
                    // Host and user must both match, because several users can share a host. The
                    // path is set only after Upload has returned, so a throwing upload leaves the
                    // installer's pkg_path as it was.
                    for (const auto& lni : logic_node_installers) {
                      if (lni->Node->Host != ln->Host || lni->Node->User != ln->User) continue;
                      lni->pkg_path = remote;
                      lni->db_pkg_info = db_pkg_info;
                    }
                  });
  } catch (...) {
    base::Wrap("distribute package");
  }
  lg->Info("distrubite packages success");
}

}  // namespace zuvak::install
