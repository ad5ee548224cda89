#include "deploy/gen_davido.h"

#include <sys/utsname.h>

#include <algorithm>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/executor.h"
#include "remote/platform/distro.h"
#include "remote/task/file_tasks.h"
#include "topology/metadata.h"

namespace zuvak::install {

using i18n::T;

std::string DavidoImagePath(std::string_view arch) {
  std::string path = embed::GetDAVIDOPath(arch);
  // A build carries the images it could make: the build machine's and, in release builds, the
  // cross-built ones.
  if (!embed::Exists(path)) {
    throw base::Error(base::Sprintf(T("davido not support arch '%s'"), arch));
  }
  return path;
}

std::string DavidoTarget(const clusterinfo::Instance& inst) {
  return inst.DBServer->ToolDir + "/zuvak_tool/bin/davido";
}

void DeliverDavidoToInstance(const base::Context& ctx, clusterinfo::Instance& inst,
                             const std::string& image_path) {
  const std::string target = DavidoTarget(inst);
  // A copy that is running cannot be overwritten in place; a new file can replace it.
  inst.ExecMixin->UserUpload(ctx, image_path, target, {executor::WithDeleteIfExists(true)});
  inst.ExecMixin->UserExecute(ctx, base::Sprintf("chmod 700 %s", util::ShellQuote(target)));
}

}  // namespace zuvak::install

namespace zuvak::genzuvakc {

using i18n::T;

namespace {

const std::vector<std::string> kArchs = {"x86_64", "arm64"};

}  // namespace

void Option::Validate() const {
  if (!ClusterName.empty()) {
    metadata::CheckClusterName(ClusterName);
    if (!metadata::Exist(ClusterName)) throw errx::ErrClusterNotExist.WithArgs(ClusterName);
  }
  if (!Arch.empty() && std::find(kArchs.begin(), kArchs.end(), Arch) == kArchs.end()) {
    throw base::Error(base::Sprintf(T("arch only support %v"), kArchs));
  }
}

Manager::Manager(Option opt) : opt_(std::move(opt)) {}
Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(Option opt) {
  return std::make_unique<Manager>(std::move(opt));
}

void Manager::Validate(const base::Context& ctx) {
  opt_.Validate();
  if (opt_.ClusterName.empty()) return;
  auto cfg = metadata::GetClusterConfig(opt_.ClusterName);
  cinfo_ = clusterinfo::NewClusterInfo(ctx, &cfg, {clusterinfo::WithSaveConfig(false)});
}

void Manager::Deliver(const base::Context& ctx) {
  Validate(ctx);
  if (opt_.ClusterName.empty()) {
    deliverLocal();
  } else {
    deliverCluster(ctx);
  }
}

void Manager::deliverCluster(const base::Context& ctx) {
  clusterinfo::InstanceList targets;
  for (const auto& host : opt_.Hosts) {
    auto inst = cinfo_->GetInstanceByIP(host);
    if (!inst) throw errx::ErrHostNotInCluster.WithArgs(host);
    targets.push_back(std::move(inst));
  }
  if (opt_.Hosts.empty()) targets = cinfo_->DBInsts();

  base::RunEach(ctx, targets, base::Failures::kAll,
                [this](const base::Context& c, const std::shared_ptr<clusterinfo::Instance>& inst) {
                  const std::string dir = opt_.OutputDir.empty()
                                              ? inst->DBServer->ToolDir + "/zuvak_tool/bin"
                                              : opt_.OutputDir;
                  auto& mixin = *inst->ExecMixin;
                  auto exec = mixin.DBUserExec ? mixin.DBUserExec : mixin.GetSudoExecutor(c);
                  deliverTask(c, std::move(exec), dir, inst->DBServer->User);
                });
}

void Manager::deliverTask(const base::Context& ctx, std::shared_ptr<executor::Executor> exec,
                          const std::string& dir, const std::string& owner) {
  const std::string arch = opt_.Arch.empty() ? platform::GetDistro(ctx, *exec)->Arch : opt_.Arch;
  const std::string_view image = embed::Read(install::DavidoImagePath(arch));
  auto write = task::NewTaskWrite(std::string(image), dir + "/davido", owner, "755", false);
  write->SetExecutor(exec);
  write->Execute(ctx, *logger::Default());
}

void Manager::deliverLocal() {
  std::string arch = opt_.Arch;
  if (arch.empty()) {
    // This machine's own architecture: the image the program carries.
    struct utsname un {};
    ::uname(&un);
    if (base::ToLower(un.sysname) != "linux") {
      throw base::Error(base::Sprintf(T("davido not support os '%s'"), base::ToLower(un.sysname)));
    }
    arch = un.machine;
  }
  const std::string_view image = embed::Read(install::DavidoImagePath(arch));
  const std::string path = opt_.OutputDir.empty() ? "davido" : opt_.OutputDir + "/davido";
  // A new file renamed into place: a link there is not written through, and a copy that is
  // running (or linked elsewhere) is not cut short.
  file::ReplaceWithData(path, image, 0777);
}

}  // namespace zuvak::genzuvakc
