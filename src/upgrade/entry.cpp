#include "upgrade/entry.h"

#include <stdexcept>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "cluster/clusterinfo.h"
#include "core/file.h"
#include "topology/metadata.h"
#include "upgrade/meta.h"
#include "upgrade/rolling.h"
#include "upgrade/upgrader.h"

namespace zuvak::upgrade {
namespace {

// The whole-cluster handler with the model and the state record it works on.
class WholeCluster : public Interface {
 public:
  WholeCluster(const Option& opt, std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
               std::unique_ptr<MetaRecorder> mr)
      : cinfo_(std::move(cinfo)), mr_(std::move(mr)) {
    u_ = newUpgrader(opt, cinfo_.get(), mr_.get());
  }
  void Upgrade(const base::Context& ctx) override { u_->Upgrade(ctx); }
  void Rollback(const base::Context& ctx) override { u_->Rollback(ctx); }
  void Commit(const base::Context& ctx) override { u_->Commit(ctx); }

 private:
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo_;
  std::unique_ptr<MetaRecorder> mr_;
  std::unique_ptr<Upgrader> u_;
};

// The rolling handler with the model and the state record its units share.
class RollingHandler : public Interface {
 public:
  RollingHandler(const Option& opt, std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                 std::unique_ptr<MetaRecorder> mr, InstanceList targets)
      : cinfo_(std::move(cinfo)), mr_(std::move(mr)) {
    r_ = newRolling(opt, cinfo_.get(), mr_.get(), std::move(targets));
  }
  void Upgrade(const base::Context& ctx) override { r_->Upgrade(ctx); }
  void Rollback(const base::Context& ctx) override { r_->Rollback(ctx); }
  void Commit(const base::Context& ctx) override { r_->Commit(ctx); }

 private:
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo_;
  std::unique_ptr<MetaRecorder> mr_;
  std::unique_ptr<Rolling> r_;
};

void initialLocalUpgradeTmpDir(const std::string& cluster) {
  file::MkdirAll(metadata::ClusterUpgradeDir(cluster), 0700);
}

std::unique_ptr<Interface> newUpdadeHandler(const Option& opt,
                                            std::unique_ptr<clusterinfo::ClusterInfo> cinfo) {
  const std::string cluster = cinfo->Global->ClusterName;
  initialLocalUpgradeTmpDir(cluster);
  auto mr = newMetaRecorder(cluster, opt);
  auto targets = mr->deduceUpgradeTargets(*cinfo, opt);
  // A finished whole-cluster upgrade leaves no targets; its own handler reports it finished.
  const bool finished = !mr->IsRolling && !mr->NodeInfos.empty() && mr->isAllFinished();
  if (!finished && (mr->IsRolling || targets.size() != cinfo->DBInsts().size())) {
    mr->setIsRolling(true);
    return std::make_unique<RollingHandler>(opt, std::move(cinfo), std::move(mr),
                                            std::move(targets));
  }
  return std::make_unique<WholeCluster>(opt, std::move(cinfo), std::move(mr));
}

void requireInUpgrade(const std::string& cluster) {
  if (!IsInUpgrade(cluster)) {
    throw base::Error(base::Sprintf("the cluster %q not in upgrading process", cluster));
  }
}

std::unique_ptr<Interface> newRollbackHandler(const Option& opt,
                                              std::unique_ptr<clusterinfo::ClusterInfo> cinfo) {
  const std::string cluster = cinfo->Global->ClusterName;
  requireInUpgrade(cluster);
  auto mr = newMetaRecorder(cluster, opt);
  auto targets = mr->deduceRollbackTargets(*cinfo, opt);
  if (mr->IsRolling || targets.size() != cinfo->DBInsts().size()) {
    return std::make_unique<RollingHandler>(opt, std::move(cinfo), std::move(mr),
                                            std::move(targets));
  }
  return std::make_unique<WholeCluster>(opt, std::move(cinfo), std::move(mr));
}

std::unique_ptr<Interface> newCommitHandler(const Option& opt,
                                            std::unique_ptr<clusterinfo::ClusterInfo> cinfo) {
  const std::string cluster = cinfo->Global->ClusterName;
  requireInUpgrade(cluster);
  auto mr = newMetaRecorder(cluster, opt);
  std::vector<int64_t> pending;
  for (const NodeRecorder& n : mr->NodeInfos) {
    if (n.CurStep != kStepRestartDnFinally) pending.push_back(n.ID);
  }
  if (!pending.empty()) {
    throw base::Error(base::Sprintf("these datanodes have not been upgraded: %v", pending));
  }
  return std::make_unique<WholeCluster>(opt, std::move(cinfo), std::move(mr));
}

}  // namespace

std::unique_ptr<Interface> newWithModel(const Option& opt,
                                        std::unique_ptr<clusterinfo::ClusterInfo> cinfo, int kind) {
  if (cinfo->Global->EnableCM) throw base::Error("not yet support to upgrade cm cluster");
  switch (kind) {
    case kKindUpgrade:
      return newUpdadeHandler(opt, std::move(cinfo));
    case kKindRollback:
      return newRollbackHandler(opt, std::move(cinfo));
    case kKindCommit:
      return newCommitHandler(opt, std::move(cinfo));
    default:
      throw std::logic_error("should never get here");
  }
}

std::unique_ptr<Interface> New(const base::Context& ctx, config::Config& cfg, Option opt,
                               int kind) {
  opt.Validate();
  return newWithModel(opt, clusterinfo::NewClusterInfo(ctx, &cfg), kind);
}

}  // namespace zuvak::upgrade
