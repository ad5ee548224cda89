/*
 * Chooses and builds the handler behind an upgrade, rollback or commit. New checks the options and
 * builds the cluster model, and newWithModel branches on the kind; the branch opens the state
 * record and compares it with the model to pick a whole-cluster or a rolling handler, while commit
 * uses the whole-cluster one. The chosen handler is wrapped together with the model and record it
 * points into, so the caller holds a single object. Rollback and commit need a state file already
 * marked as in upgrade, whereas upgrade creates one if it is absent.
 */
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

// A handler with the model and the state record it works on, which outlive it here.
template <typename Handler>
class Owning : public Interface {
 public:
  // Make gets pointers taken from the members, because the parameters have been moved from by
  // then. This relies on h_ being declared last, since members are initialised in declaration
  // order.
  template <typename Make>
  Owning(std::unique_ptr<clusterinfo::ClusterInfo> cinfo, std::unique_ptr<MetaRecorder> mr,
         Make make)
      : cinfo_(std::move(cinfo)), mr_(std::move(mr)), h_(make(cinfo_.get(), mr_.get())) {}
  void Upgrade(const base::Context& ctx) override { h_->Upgrade(ctx); }
  void Rollback(const base::Context& ctx) override { h_->Rollback(ctx); }
  void Commit(const base::Context& ctx) override { h_->Commit(ctx); }

 private:
  // Declared before h_ so that destruction, which runs in reverse, ends the handler while the
  // model and the record still exist.
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo_;
  std::unique_ptr<MetaRecorder> mr_;
  std::unique_ptr<Handler> h_;
};

std::unique_ptr<Interface> wholeCluster(const Option& opt,
                                        std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                                        std::unique_ptr<MetaRecorder> mr) {
  return std::make_unique<Owning<Upgrader>>(
      std::move(cinfo), std::move(mr),
      [&](clusterinfo::ClusterInfo* c, MetaRecorder* m) { return newUpgrader(opt, c, m); });
}

std::unique_ptr<Interface> rolling(const Option& opt,
                                   std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                                   std::unique_ptr<MetaRecorder> mr, InstanceList targets) {
  return std::make_unique<Owning<Rolling>>(std::move(cinfo), std::move(mr),
                                           [&](clusterinfo::ClusterInfo* c, MetaRecorder* m) {
                                             // Moving out of the captured parameter works because
                                             // Owning's constructor calls this lambda once, before
                                             // rolling returns.
                                             return newRolling(opt, c, m, std::move(targets));
                                           });
}

void initialLocalUpgradeTmpDir(const std::string& cluster) {
  file::MkdirAll(metadata::ClusterUpgradeDir(cluster), 0700);
}

std::unique_ptr<Interface> newUpdadeHandler(const Option& opt,
                                            std::unique_ptr<clusterinfo::ClusterInfo> cinfo) {
  const std::string cluster = cinfo->Global->ClusterName;
  // Must come before newMetaRecorder, which creates the state file but not its directory.
  initialLocalUpgradeTmpDir(cluster);
  auto mr = newMetaRecorder(cluster, opt);
  auto targets = mr->deduceUpgradeTargets(*cinfo, opt);
  // A finished whole-cluster upgrade leaves no targets; its own handler reports it finished.
  const bool finished = !mr->IsRolling && !mr->NodeInfos.empty() && mr->isAllFinished();
  // A record once marked as rolling stays so, even if the targets now cover the whole cluster.
  // With 3 datanodes and 1 target, 1 != 3 selects rolling; with 3 targets and no mark, the whole
  // cluster goes at once.
  if (!finished && (mr->IsRolling || targets.size() != cinfo->DBInsts().size())) {
    // Changes the record in memory only; the flag reaches the file with the next persist().
    mr->setIsRolling(true);
    return rolling(opt, std::move(cinfo), std::move(mr), std::move(targets));
  }
  return wholeCluster(opt, std::move(cinfo), std::move(mr));
}

void requireInUpgrade(const std::string& cluster) {
  // IsInUpgrade also gives false for a state file that cannot be read or parsed, so those cases
  // end in this error too.
  if (!IsInUpgrade(cluster)) {
    throw base::Error(base::Sprintf("the cluster %q not in upgrading process", cluster));
  }
}

std::unique_ptr<Interface> newRollbackHandler(const Option& opt,
                                              std::unique_ptr<clusterinfo::ClusterInfo> cinfo) {
  const std::string cluster = cinfo->Global->ClusterName;
  // Checked before newMetaRecorder, which would otherwise create an empty state file for a cluster
  // that has none.
  requireInUpgrade(cluster);
  auto mr = newMetaRecorder(cluster, opt);
  auto targets = mr->deduceRollbackTargets(*cinfo, opt);
  if (mr->IsRolling || targets.size() != cinfo->DBInsts().size()) {
    return rolling(opt, std::move(cinfo), std::move(mr), std::move(targets));
  }
  return wholeCluster(opt, std::move(cinfo), std::move(mr));
}

std::unique_ptr<Interface> newCommitHandler(const Option& opt,
                                            std::unique_ptr<clusterinfo::ClusterInfo> cinfo) {
  const std::string cluster = cinfo->Global->ClusterName;
  requireInUpgrade(cluster);
  auto mr = newMetaRecorder(cluster, opt);
  std::vector<int64_t> pending;
  for (const NodeRecorder& n : mr->NodeInfos) {
    if (!n.Finished()) pending.push_back(n.ID);
  }
  if (!pending.empty()) {
    throw base::Error(base::Sprintf("these datanodes have not been upgraded: %v", pending));
  }
  // A rolling record is committed here as well: by now no recorded node is unfinished, so the
  // per-node choice no longer matters.
  return wholeCluster(opt, std::move(cinfo), std::move(mr));
}

}  // namespace

std::unique_ptr<Interface> newWithModel(const Option& opt,
                                        std::unique_ptr<clusterinfo::ClusterInfo> cinfo, int kind) {
  // Refused before a branch runs, so no state directory or file is created for such a cluster.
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
  // newWithModel does not repeat this check, so it has to happen here, before the model is built.
  opt.Validate();
  return newWithModel(opt, clusterinfo::NewClusterInfo(ctx, &cfg), kind);
}

}  // namespace zuvak::upgrade
