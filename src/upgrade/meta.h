// The upgrade state file <data>/<cluster>/tmp/upgrade/.upgrade.meta: the only memory of an
// upgrade between runs, its in-memory record and the probes other commands ask.
//
// Concurrency: every field of a MetaRecorder is read under its lock held shared and written under
// it held exclusively; persist holds it exclusively too, so the rolling handlers' tasks, each
// moving its own entry, write whole records one after another. Nothing guards the file between
// processes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "core/dbversion.h"
#include "upgrade/option.h"
#include "upgrade/probes.h"

namespace zuvak::install {
struct InstallationPkg;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
class Instance;
}  // namespace zuvak::clusterinfo

namespace zuvak::upgrade {

enum Step : int {
  kStepStart = 0,
  kStepWaitXlogSync,
  kStepBackupOldFiles,
  kStepExecPreSQL,
  kStepStopDatanode,
  kStepReplaceBinary,
  kStepUpgradePlugin,
  kStepStartDnWithOldNumber,
  kStepExecPostSQL,
  kStepRestartDnFinally,  // the last step, and the value after it
};
std::string StepString(int step);

struct NodeRecorder {
  int CurStep = kStepStart;
  int64_t ID = 0;
  std::string Role;
  base::Time UpgradeTime;
  base::Time RollbackTime;
  // At the last step whose work has not yet succeeded once: 9 alone also means "finished", so a
  // failed final restart would read as done. Written as a key of its own that other readers skip.
  bool LastStepPending = false;

  bool Finished() const { return CurStep == kStepRestartDnFinally && !LastStepPending; }
};

struct SQLData {
  std::string SQLDir;
  // Parameter kind -> names; none when the package lists nothing to delete.
  std::optional<std::map<std::string, std::vector<std::string>>> DelGuc;
};

using InstanceList = std::vector<std::shared_ptr<clusterinfo::Instance>>;

class MetaRecorder {
 public:
  MetaRecorder();
  ~MetaRecorder();
  MetaRecorder(const MetaRecorder&) = delete;
  MetaRecorder& operator=(const MetaRecorder&) = delete;

  // The record as the file holds it (compact JSON), and back; decoding errors are thrown as
  // base::Error with the decoder's text.
  std::string ToJSON() const;
  void FromJSON(const std::string& text);

  const std::string& MetaFile() const { return meta_file_; }

  int GetStep(int64_t id) const;
  // A copy of the entry of `id`; none when the file does not list it.
  std::optional<NodeRecorder> GetNode(int64_t id) const;
  std::vector<int64_t> getAllIDs() const;
  bool isAllIn(int step) const;
  bool isAllFinished() const;
  void addID(int64_t id, const std::string& role);
  void allNodesStepIncr();
  void partialNodesStepIncr(const std::vector<int64_t>& ids);
  void allNodesStepDecr();
  void partialNodesStepDecr(const std::vector<int64_t>& ids);
  // A node upgraded again after its rollback back to step 0: that rollback's stamp no longer
  // tells whether a step back of this upgrade happened.
  void clearRollbackTime(int64_t id);
  // Plugin hook scripts already run in the current step; a rerun of a failed step skips them.
  bool hookRun(const std::string& hook) const;
  void setHookRun(const std::string& hook);
  void setIsInUpgrade(bool v);
  void setIsRolling(bool v);
  void setNeedUpgradePlugin(bool v);
  void setPluginUpgradePatch(const std::string& path);
  std::string GetPluginUpgradePatch() const;
  void SetPostgresqlConf(const std::string& key, const std::string& value);
  // Sets the key unless it is recorded already.
  void SetPostgresqlConfOnce(const std::string& key, const std::string& value);
  // "" when the key is not recorded.
  std::string GetPostgresqlConf(const std::string& key) const;
  std::optional<dbversion::VersionCfg> GetOldVerCfg() const;
  std::optional<dbversion::VersionCfg> GetNewVerCfg() const;
  // Old and new catalogue numbers differ; both records must be present.
  bool IsBigUpgrade() const;
  // Rewrites the whole file; "step recorder is closed" after remove.
  void persist();
  void remove();
  std::string String() const;

  InstanceList deduceUpgradeTargets(const clusterinfo::ClusterInfo& cluster,
                                    const Option& opt) const;
  InstanceList deduceRollbackTargets(const clusterinfo::ClusterInfo& cluster,
                                     const Option& opt) const;

  // Package, versions and catalogue SQL (prepare.cpp).
  void prepareNewPackage(const base::Context& ctx, clusterinfo::Instance& primary, Option& opt);
  void parsePackage(const base::Context& ctx, const Option& opt);
  void checkVersion(const base::Context& ctx, const std::string& cluster,
                    clusterinfo::Instance& primary, const Option& opt);
  void prepareSQLAll(const base::Context& ctx, const std::string& upgrade_dir, const Option& opt);
  void prepareSQL(const std::string& root, const std::string& action, const std::string& kind,
                  const std::string& folder) const;

  // Fields; read and write them through the operations above while tasks share the recorder.
  bool IsInUpgrade = false;
  bool IsRolling = false;
  bool NeedUpgradePlugin = false;
  std::string PluginUpgradePatch;
  std::optional<dbversion::VersionCfg> OldVerCfg;
  std::optional<dbversion::VersionCfg> NewVerCfg;
  std::shared_ptr<install::InstallationPkg> NewPkg;
  std::optional<SQLData> UpgradeSQLData;
  std::map<std::string, std::string> PostgresqlConf;
  std::vector<NodeRecorder> NodeInfos;
  std::vector<std::string> HooksRun;

 private:
  friend std::unique_ptr<MetaRecorder> parseMeta(const std::string& path);
  friend std::unique_ptr<MetaRecorder> newMetaRecorder(const std::string& cluster,
                                                       const Option& opt);
  std::string toJSONLocked() const;
  bool isAllInLocked(int step) const;

  std::string meta_file_;
  bool closed_ = false;
  mutable std::shared_mutex lock_;
};

std::unique_ptr<MetaRecorder> newMetaRecorder(const std::string& cluster, const Option& opt);
std::unique_ptr<MetaRecorder> parseMeta(const std::string& path);
std::string getMetaFilePath(const std::string& cluster);
std::unique_ptr<MetaRecorder> GetUpgradeMeta(const std::string& cluster);
std::pair<bool, std::optional<dbversion::VersionCfg>> GetUpgradeVersion(const std::string& cluster);

}  // namespace zuvak::upgrade
