// The primary's software copied to the new hosts: temporary directories on both sides, the archives
// packed on the primary and fetched with its postgresql.conf, the upload to each new node, and the
// removal of every temporary file at the end of the run.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/timer.h"
#include "core/util.h"
#include "scale/scale_out_option.h"

namespace zuvak::scaleout {

using base::path::Join;
using i18n::T;

namespace {

// The archives carry the cluster's keys: owner only, on the workstation as on the new hosts.
constexpr const char* kPrivateMode = "600";

void MakePrivate(const std::string& path) {
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    throw base::Error(base::Sprintf("chmod %s: %s", path, std::strerror(errno)));
  }
}

// Packs `dir` into `name` beside it on the primary's host, fetches it to `local` and removes it
// there again, also when tar fails or is interrupted half-way: a partial archive left in the
// application directory would go into the next pack and into the upgrade's backup.
void PackDir(const base::Context& ctx, logger::Logger& lg, executor::Executor& exec,
             const std::string& name, const std::string& dir, const std::string& local) {
  const std::string remote = Join(dir, name);
  struct RemoveRemote {
    executor::Executor& exec;
    const std::string& path;
    ~RemoveRemote() {
      try {
        exec.ExecCommand(base::Context::Background(), "rm -f " + util::ShellQuote(path));
      } catch (const std::exception&) {
      }
    }
  } remove{exec, remote};
  try {
    exec.ExecCommand(ctx, PackCommand(name, dir));
  } catch (const std::exception& e) {
    // A file that shrank while tar read it: the archive is still whole.
    if (!base::Contains(e.what(), "padding with zeros")) throw;
    lg.Warn(e.what());
  }
  exec.Download(ctx, remote, local);
  MakePrivate(local);
}

}  // namespace

std::string PackCommand(const std::string& name, const std::string& dir) {
  const std::string members = name == kCMPkgName ? " cm_agent  cm_server" : " *";
  return base::Sprintf("cd %[2]s && tar -czhf %[1]s -C %[2]s --exclude logs --exclude log",
                       util::ShellQuote(name), util::ShellQuote(dir)) +
         members;
}

void OutScaler::InitTempDirs(const base::Context& ctx) {
  if (err) return;
  try {
    localTmpDir_ = file::TempDir();
    for (const auto& lns : WaitLNScalers) {
      const std::string label = NodeLabel(*lns->Node);
      auto exec = lns->Node->ExecMixin->GetExecutor();
      setTmp(label, exec, std::nullopt);
      setTmp(label, nullptr, exec->MakeTempDir(ctx));
    }
  } catch (...) {
    err = std::current_exception();
  }
  if (err) lg->Error(base::ErrorText(err));
}

void OutScaler::PackExistNode(const base::Context& ctx) {
  if (err) return;
  {
    timer::Stage stage(*timer, "PackExistNode");
    try {
      const auto primary = CurCinfo->GetPrimary();
      const auto& s = *primary->DBServer;
      lg->Infof(T("packaging existing datanode from %s ..."), s.Host);
      auto exec = primary->ExecMixin->GetExecutor();
      TarPkg pkg = NewTarPkg(localTmpDir_, primary);
      auto pack = [&](const std::string& name, const std::string& dir, const std::string& local,
                      const char* what, const char* done) {
        try {
          PackDir(ctx, *lg, *exec, name, dir, local);
        } catch (...) {
          base::Wrap(what);
        }
        lg->Info(T(done));
      };
      pack(kAppPkgName, s.AppDir, pkg.AppPkg, "download app dir", "package app dir success");
      pack(kToolPkgName, s.ToolDir, pkg.ToolPkg, "download tool dir", "package tool dir success");
      if (CurCinfo->Global->EnableCM) {
        const auto cms = CurCinfo->CMInsts();
        const auto& cm = cms.at(0);
        const auto cm_opt =
            cm->CMServer->CMOption ? cm->CMServer->CMOption : CurCinfo->Global->CMOption;
        pack(kCMPkgName, cm_opt ? cm_opt->Dir : "", pkg.CMPkg, "download cm dir",
             "package cm dir success");
      }
      try {
        exec->Download(ctx, Join(s.DataDir, kPgConfName), pkg.PgConf);
      } catch (...) {
        base::Wrap("download postgresql.conf");
      }
      MakePrivate(pkg.PgConf);
      lg->Info(T("download postgresql.conf success"));
      {
        std::lock_guard<std::mutex> lock(mu_);
        localPkg_ = pkg;
      }
      lg->Info(T("package exist node success"));
    } catch (...) {
      err = std::current_exception();
    }
  }
  if (err) lg->Error(base::ErrorText(err));
}

void OutScaler::UploadPkgToNode(const base::Context& ctx, LogicNodeScaler& lns) {
  const auto& ln = *lns.Node;
  const std::string label = NodeLabel(ln);
  lg->Infof(T("upload package to %s"), label);
  auto exec = ln.ExecMixin->GetExecutor();
  const auto dir = TmpDirOf(label);
  const auto local = LocalPkg();
  if (!dir || !local) throw base::Error(base::Sprintf("no package prepared for %s", label));
  const TarPkg remote = NewTarPkg(*dir, local->UseInst);
  auto upload = [&](const std::string& from, const std::string& to, const char* what) {
    try {
      exec->Upload(ctx, from, to, {executor::WithMode(kPrivateMode)});
    } catch (...) {
      base::Wrap(base::Sprintf(what, ln.Host));
    }
  };
  upload(local->AppPkg, remote.AppPkg, "upload app dir to %s");
  upload(local->ToolPkg, remote.ToolPkg, "upload tool dir to %s");
  if (CurCinfo->Global->EnableCM) upload(local->CMPkg, remote.CMPkg, "upload cm dir to %s");
  upload(local->PgConf, remote.PgConf, "upload postgresql.conf to %s");
  {
    std::lock_guard<std::mutex> lock(mu_);
    nodePkgMap_[label] = remote;
  }
  lg->Info(T("upload success"));
}

void OutScaler::ClearTempDir() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (isClear_) return;
    isClear_ = true;
  }
  if (!localTmpDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(localTmpDir_, ec);
  }
  lg->Info(T("start clear temp files ..."));
  // Every removal runs to its end: one host that fails must not leave the others' archives.
  try {
    base::RunEach(base::Context::Background(), WaitLNScalers, base::Failures::kAll,
                  [this](const base::Context& c, const std::shared_ptr<LogicNodeScaler>& lns) {
                    const std::string label = NodeLabel(*lns->Node);
                    auto exec = tmpExecOf(label);
                    if (!exec) {
                      lg->Debugf("not found temp executor for node: %d", lns->Node->ID);
                      return;
                    }
                    const auto dir = takeTmpDir(label);
                    if (dir && !dir->empty())
                      exec->ExecCommand(c, "rm -rf " + util::ShellQuote(*dir));
                  });
  } catch (const std::exception& e) {
    lg->Warnf(T("clear temp files: %s"), e.what());
  }
  lg->Info(T("clear success"));
}

}  // namespace zuvak::scaleout
