// The rolling upgrade and rollback: chosen data nodes each upgraded or rolled back on their own by
// a unit, all units at once, each resuming at the step the state file records for its node. Only
// upgrades that keep the catalogue number run this way; no catalogue SQL, no read-only switch.
//
// Concurrency: one task per unit. The units share the state record (its lock keeps every change
// and every rewrite of the file whole), the cluster model (each unit works on its own instance and
// executor) and the handler's seams, which they only read. Their plugin questions are asked one at
// a time in unit order; the plugin upgrader keeps its shared files and reinstalls apart itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "upgrade/meta.h"
#include "upgrade/node_ops.h"
#include "upgrade/option.h"
#include "upgrade/steps.h"

namespace zuvak::config {
class Config;
}
namespace zuvak::logger {
class Logger;
}
namespace zuvak::clusterinfo {
class ClusterInfo;
class Instance;
class LogicNode;
}  // namespace zuvak::clusterinfo

namespace zuvak::upgrade {

class PluginUpgrader;
struct PluginUpgraderOption;
class Rolling;

// Turns taken in order by tasks that run at once: a task waits until every turn before its own is
// over, whether that task used it or gave it up.
class Turns {
 public:
  void Wait(const base::Context& ctx, size_t turn);
  void Done(size_t turn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
  std::set<size_t> done_;
};

// One target data node of a rolling run.
class Unit {
 public:
  std::shared_ptr<clusterinfo::Instance> Instance;
  Option opt;
  std::string localUpgradeTmpDir;
  MetaRecorder* mr = nullptr;
  std::shared_ptr<clusterinfo::LogicNode> ln;  // none when the model has no such logic node
  std::string cname;
  // The unit's own copy of the topology: building a plugin upgrader tidies and saves the
  // topology it is given, which would rewrite the records other units read while they run.
  std::unique_ptr<config::Config> cfg;
  std::string remoteUpgradeDir;
  std::unique_ptr<PluginUpgrader> pluginUpgrader;  // none when plugin work is switched off
  Rolling* r = nullptr;                            // the handler: its seams and question turns
  size_t turn = 0;                                 // the unit's place in the run

  Unit();
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // From the recorded step to the last, the state file rewritten after each.
  void Upgrade(const base::Context& ctx);
  // From the recorded step back to 0 through the unit rollback table.
  void Rollback(const base::Context& ctx);

  void initUpgradPluginUpgrader(const base::Context& ctx);
  void initRollbackPluginUpgrader(const base::Context& ctx);
  // The plugin question in the unit's turn.
  void askPluginQuestion(const base::Context& ctx);
  // Gives the unit's question turn up; later calls do nothing.
  void endTurn();

  bool isPrimary() const;
  NodeDirs dirs() const;
  logger::Logger& lg() const;
  dbversion::VersionCfg oldVer() const;
  dbversion::VersionCfg newVer() const;

 private:
  bool turn_over_ = false;
};

// One unit step; the tables hold every step of the upgrade, and the rollback's entries 1 to 9.
using UnitStepFunc = void (*)(const base::Context& ctx, Unit& u);
const std::map<int, UnitStepFunc>& UnitSteps();
const std::map<int, std::vector<UnitStepFunc>>& UnitRollbackFuncs();

// The unit steps and rollback functions that tests reach one by one.
void unitPrepare(const base::Context& ctx, Unit& u);
void unitStopDN(const base::Context& ctx, Unit& u);
void unitRestoreOldFiles(const base::Context& ctx, Unit& u);
void restoreDBConfig(const base::Context& ctx, Unit& u);
void unitRestorePatchTable(const base::Context& ctx, Unit& u);
void unitRollbackFinally(const base::Context& ctx, Unit& u);

using UnitJob = std::function<void(const base::Context& ctx, Unit& u)>;

class Rolling : public Interface {
 public:
  Option opt;
  std::string localUpgradeDir;
  MetaRecorder* mr = nullptr;                 // the command's, outlives the handler
  clusterinfo::ClusterInfo* cinfo = nullptr;  // the command's, outlives the handler
  InstanceList targets;
  std::map<int64_t, std::string> remoteUpgradeDirMap;
  std::vector<std::unique_ptr<Unit>> targetUnits;

  // Seams of the waits, the cluster state, the new kernel's version text on a unit's node and
  // the plugin upgrader of a unit; the defaults are the real ones.
  WaitSeams waits;
  std::function<std::string(const base::Context&)> clusterState;
  std::function<std::string(const base::Context&, Unit&)> newKernelVersion;
  bool skipPlugin = false;
  std::function<std::unique_ptr<PluginUpgrader>(const base::Context&, config::Config*,
                                                const PluginUpgraderOption&)>
      newPluginUpgrader;
  std::ostream* out = nullptr;  // the tips; standard output when none
  Turns turns;

  Rolling();
  ~Rolling() override;

  void Upgrade(const base::Context& ctx) override;
  void Rollback(const base::Context& ctx) override;
  void Commit(const base::Context& ctx) override;

  void prepare(const base::Context& ctx);
  void initTargetUnits();
  void confirm();
  std::vector<int64_t> getTargetIDs() const;
  // Every unit's job at once; a failing unit stops no other. All failures come back combined,
  // each as "[<host>]: <cause>".
  void parallel(const base::Context& ctx, const UnitJob& job);
  std::unique_ptr<Unit> newUnit(const std::shared_ptr<clusterinfo::Instance>& target);
};

// `cinfo` and `mr` must outlive the handler.
std::unique_ptr<Rolling> newRolling(const Option& opt, clusterinfo::ClusterInfo* cinfo,
                                    MetaRecorder* mr, InstanceList targets);

}  // namespace zuvak::upgrade
