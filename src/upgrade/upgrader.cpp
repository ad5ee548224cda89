#include "upgrade/upgrader.h"

#include <chrono>
#include <mutex>
#include <ostream>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "cluster/instance_ops.h"
#include "cluster/status.h"
#include "core/color.h"
#include "core/consts.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/semver.h"
#include "core/util.h"
#include "deploy/installation_pkg.h"
#include "ops/manager.h"
#include "topology/metadata.h"
#include "upgrade/node_ops.h"
#include "upgrade/plugin.h"

namespace zuvak::upgrade {
namespace {

using util::ShellQuote;

constexpr const char* kPatchTableQuery =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname='pg_catalog' and "
    "tablename='patch_information_table');";

std::string firstCell(const clusterinfo::Rows& rows) {
  if (rows.empty() || rows.front().empty()) return "";
  return rows.front().front();
}

std::string globalFile(const clusterinfo::Instance& inst, const char* name) {
  return ShellQuote(base::path::Join(inst.DBServer->DataDir, "global", name));
}

// A job running `cmd(inst)` as the database user on each node.
JobMaker userCommand(std::function<std::string(const clusterinfo::Instance&)> cmd) {
  return [cmd = std::move(cmd)](clusterinfo::Instance& inst) -> JobFunc {
    return [&inst, cmd](const base::Context& ctx) { inst.ExecMixin->UserExecute(ctx, cmd(inst)); };
  };
}

std::string boldWhite(const std::string& text) {
  if (!color::Enabled()) return text;
  return "\x1b[1;37m" + text + "\x1b[0m";
}

}  // namespace

std::exception_ptr wrapInstErr(std::exception_ptr err, const clusterinfo::Instance& inst,
                               const std::string& text) {
  const std::string prefix = base::Sprintf("[%s][%s]", inst.DBServer->Host, inst.DBServer->User);
  return base::WrapPtr(text.empty() ? prefix : prefix + " " + text, std::move(err));
}

bool checkHasPatchTable(const base::Context& ctx, clusterinfo::Instance& inst) {
  if (base::ToLower(inst.DBServer->Role) != "primary") return false;
  const auto rows = inst.Gsql(ctx, kPatchTableQuery);
  return rows.size() == 1 && rows.front().size() == 1 && rows.front().front() == "t";
}

void printCommitOrRollbackTip(std::ostream& out, const std::string& cluster) {
  out << "\nIf you confirm that the upgrade is correct, you can run this command to finish the "
         "upgrade:\n    "
      << boldWhite(base::Sprintf("zuvak cluster -n %s upgrade-commit", cluster))
      << "\nIf you want to rollback the upgrade, you can run:\n    "
      << boldWhite(base::Sprintf("zuvak cluster -n %s upgrade-rollback [-H|--host HOST] "
                                 "[-i|--id ID]",
                                 cluster))
      << "\n";
}

void printUpgradeOrRollbackTip(std::ostream& out, const std::string& cluster) {
  out << "\nThere are still some datanodes not upgraded, you can run this command to upgrade "
         "them:\n    "
      << boldWhite(base::Sprintf("zuvak cluster -n %s upgrade [-H|--host HOST] [-i|--id ID] "
                                 "[-R|--remain]",
                                 cluster))
      << "\nIf you want to rollback previous upgraded datanodes, you can run:\n    "
      << boldWhite(base::Sprintf("zuvak cluster -n %s upgrade-rollback [-H|--host HOST] "
                                 "[-i|--id ID]",
                                 cluster))
      << "\n";
}

Upgrader::Upgrader() {
  monotonic = [] { return base::Duration(std::chrono::steady_clock::now().time_since_epoch()); };
  sleep = [](const base::Context& ctx, base::Duration d) { base::Sleep(ctx, d); };
  newKernelVersion = [this](const base::Context& ctx) {
    if (!mr->NewPkg) throw base::Error("new package is not prepared");
    return mr->NewPkg->ValidateKernelPkg(ctx, *cinfo->GetPrimaryLogicNode(), "gs_ctl --version");
  };
  clusterState = [this](const base::Context& ctx) {
    return clusterinfo::ClusterState(ctx, *cinfo).ClusterState;
  };
  skipPlugin = SkipUpgradePlugin();
  newPluginUpgrader = [this](const base::Context& ctx) {
    PluginUpgraderOption popt;
    popt.SrcVer = mr->OldVerCfg->Version;
    popt.ToVer = mr->NewVerCfg->Version;
    auto pu = NewPluginUpgrader(ctx, cinfo->Cfg, popt);
    pu->HandleUpgradeExtension(ctx, mr->PluginUpgradePatch, remoteUpgradeDirMap.at(primary->ID),
                               {});
    return pu;
  };
}

Upgrader::~Upgrader() = default;

bool Upgrader::isBigUpgrade() const { return mr->IsBigUpgrade(); }

std::unique_ptr<Upgrader> newUpgrader(const Option& opt, clusterinfo::ClusterInfo* cinfo,
                                      MetaRecorder* mr) {
  auto u = std::make_unique<Upgrader>();
  u->cinfo = cinfo;
  u->opt = opt;
  u->mr = mr;
  const auto insts = cinfo->DBInsts();
  for (const auto& inst : insts) {
    u->remoteUpgradeDirMap[inst->ID] = base::path::Join(inst->DBServer->TmpDir, "upgrade");
  }
  u->localUpgradeDir = metadata::ClusterUpgradeDir(cinfo->Global->ClusterName);
  u->manager = std::make_unique<cluster::Manager>();
  // The manager's model shares the executors; only its records are its own.
  u->manager->Cinfo = cinfo->DeepCopy();
  u->primary = cinfo->GetPrimary();
  for (const auto& inst : insts) mr->addID(inst->ID, inst->DBServer->Role);
  if (!insts.empty()) {
    logger::Infof("new step recorder, current step: %q", StepString(mr->GetStep(insts[0]->ID)));
  }
  return u;
}

void Upgrader::execOnAllDn(const base::Context& ctx, const JobMaker& maker) {
  base::RunEach(
      ctx, cinfo->DBInsts(), base::Failures::kAllCancelRest,
      [&maker](const base::Context& c, const std::shared_ptr<clusterinfo::Instance>& inst) {
        try {
          maker (*inst)(c);
        } catch (...) {
          std::rethrow_exception(wrapInstErr(std::current_exception(), *inst, ""));
        }
      });
}

void Upgrader::setReadOnly(const base::Context& ctx) {
  logger::Infof("set cluster to read-only");
  primary->GsGucReload(ctx, "default_transaction_read_only", "on");
}

void Upgrader::unsetReadOnly(const base::Context& ctx) {
  logger::Infof("set cluster to read-write");
  primary->GsGucReload(ctx, "default_transaction_read_only", "off");
  std::string value;
  try {
    value = firstCell(primary->Gsql(ctx, "show default_transaction_read_only"));
  } catch (const std::exception& e) {
    logger::Warnf("failed query default_transaction_read_only value: %s", e.what());
    return;
  }
  // No row reads as not yet off: one more reload costs nothing.
  if (value == "off") return;
  try {
    primary->Reload(ctx);
  } catch (const std::exception& e) {
    logger::Warnf("gs_ctl reload failed: %s", e.what());
  }
}

void Upgrader::setUpgradeMode(const base::Context& ctx, int n) {
  if (n < 0 || n > 2) throw base::Error(base::Sprintf("invalid upgrade_mode value: %d", n));
  primary->GsGucReload(ctx, "upgrade_mode", std::to_string(n));
}

void Upgrader::checkAndTurnOnSupportExtendedFeatures(const base::Context& ctx) {
  const auto rows = primary->Gsql(ctx, "show support_extended_features;");
  if (rows.empty() || rows.front().empty()) {
    throw base::Error("show support_extended_features: no value returned");
  }
  if (rows.front().front() == "on") return;
  mr->SetPostgresqlConf("support_extended_features", "off");
  // Kept before the switch: a step that fails after it would otherwise leave a rerun finding
  // "on" and nothing to restore at commit or rollback.
  mr->persist();
  primary->GsGucReload(ctx, "support_extended_features", "on");
}

void Upgrader::restoreSupportExtendedFeatures(const base::Context& ctx) {
  const auto it = mr->PostgresqlConf.find("support_extended_features");
  if (it == mr->PostgresqlConf.end()) return;
  primary->GsGucReload(ctx, "support_extended_features", it->second);
}

void Upgrader::execUpgradeSQL(const base::Context& ctx, const std::string& action) {
  const std::string sql_dir = mr->UpgradeSQLData ? mr->UpgradeSQLData->SQLDir : "";
  const std::map<std::string, std::string> kv = {{"ON_ERROR_STOP", "on"},
                                                 {"GAUSSHOME", primary->DBServer->AppDir}};
  logger::Infof("execute %s sql on maindb", action);
  try {
    const std::string main_file =
        base::path::Join(sql_dir, base::Sprintf("temp_%s_maindb.sql", action));
    if (!file::IsExist(main_file)) {
      throw base::Error(base::Sprintf("file not found: %s", main_file));
    }
    clusterinfo::ExecSQLFileConfig cfg{"postgres", main_file, false, kv};
    primary->ExecSQLFile(ctx, &cfg);
  } catch (...) {
    base::Wrap(base::Sprintf("execute main db %s sql", action));
  }
  try {
    execOtherDBSQL(ctx, action,
                   base::path::Join(sql_dir, base::Sprintf("temp_%s_otherdb.sql", action)), kv);
  } catch (...) {
    base::Wrap(base::Sprintf("execute other db %s sql", action));
  }
}

void Upgrader::execOtherDBSQL(const base::Context& ctx, const std::string& action,
                              const std::string& local_file,
                              const std::map<std::string, std::string>& kv) {
  std::vector<std::string> dbs;
  for (const auto& row : primary->Gsql(
           ctx, "SELECT datname FROM pg_catalog.pg_database WHERE datname != 'postgres'")) {
    if (!row.empty()) dbs.push_back(row.front());
  }
  const std::string remote =
      base::path::Join(remoteUpgradeDirMap.at(primary->ID), base::path::Base(local_file));
  primary->ExecMixin->UserUpload(ctx, local_file, remote);
  if (opt.Parallel > 0) {
    logger::Infof("execute %s sql on otherdb: %s, parallel num: %d", action, base::Join(dbs, ","),
                  opt.Parallel);
  } else {
    logger::Infof("execute %s sql on otherdb: %s", action, base::Join(dbs, ","));
  }
  std::exception_ptr err;
  try {
    base::RunEach(
        ctx, dbs, base::Failures::kAll,
        [&](const base::Context& c, const std::string& db) {
          try {
            clusterinfo::ExecSQLFileConfig cfg{db, remote, true, kv};
            primary->ExecSQLFile(c, &cfg);
          } catch (...) {
            base::Wrap(base::Sprintf("execute %s sql for database %s", action, db));
          }
        },
        opt.Parallel);
  } catch (...) {
    err = std::current_exception();
  }
  try {
    primary->ExecMixin->UserExecute(base::Context::Background(), "rm -f " + ShellQuote(remote));
  } catch (...) {
  }
  if (err) std::rethrow_exception(err);
}

void Upgrader::checkAndWaitXlogSync(const base::Context& ctx) {
  waitXlogSync(ctx, *primary, opt.WaitXlogSyncTimeout, {monotonic, sleep}, *logger::Default());
}

bool Upgrader::relmapApplies() const {
  // A plain text comparison, as the numbers are always written "NN.NNN".
  return mr->OldVerCfg && mr->OldVerCfg->Number < "92.420";
}

void Upgrader::checkpointAndWait(const base::Context& ctx) {
  logger::Infof("checkpoint");
  primary->Checkpoint(ctx);
  checkAndWaitXlogSync(ctx);
}

void Upgrader::backupGlobalRelmapFile(const base::Context& ctx) {
  if (!relmapApplies()) return;
  checkpointAndWait(ctx);
  logger::Infof("backup global relmap file");
  execOnAllDn(ctx, userCommand([](const clusterinfo::Instance& inst) {
                const std::string live = globalFile(inst, "pg_filenode.map");
                return base::Sprintf("if [ -f %s ]; then cp -p %s %s; fi", live, live,
                                     globalFile(inst, "pg_filenode.old.map"));
              }));
}

void Upgrader::restoreGlobalRelmapFile(const base::Context& ctx) {
  if (!relmapApplies()) return;
  checkpointAndWait(ctx);
  logger::Infof("restore global relmap file");
  execOnAllDn(ctx, userCommand([](const clusterinfo::Instance& inst) {
                const std::string old = globalFile(inst, "pg_filenode.old.map");
                return base::Sprintf("cp -p %s %s && cp -p %s %s", old,
                                     globalFile(inst, "pg_filenode.map"), old,
                                     globalFile(inst, "pg_filenode.map.backup"));
              }));
}

void Upgrader::clearOldGlobalRelmapFile(const base::Context& ctx) {
  if (!relmapApplies()) return;
  logger::Infof("clear old global relmap file");
  execOnAllDn(ctx, userCommand([](const clusterinfo::Instance& inst) {
                const std::string old = globalFile(inst, "pg_filenode.old.map");
                return base::Sprintf("if [ -f %s ];then rm -f %s;fi", old, old);
              }));
}

void Upgrader::retryCheckClusterStatus(const base::Context& ctx) {
  const base::Duration deadline = monotonic() + consts::CmdExecuteTimeout;
  std::string state;
  while (monotonic() < deadline) {
    logger::Infof("checking cluster status");
    state = clusterState(ctx);
    if (state == "Normal") {
      logger::Infof("cluster status is normal");
      return;
    }
    logger::Infof("cluster current status: %s", state);
    if (state == "Stopped") {
      logger::Infof("try to start all datanodes");
      startAllDatanode(ctx, false);
      continue;
    }
    logger::Infof("retry after 3 seconds ...");
    sleep(ctx, std::chrono::seconds(3));
  }
  throw base::Error(base::Sprintf("timeout: cluster status is not Normal: %s", state));
}

void Upgrader::stopAllDatanode(const base::Context& ctx) {
  const auto insts = cinfo->DBInsts();
  for (auto it = insts.rbegin(); it != insts.rend(); ++it) {
    auto& inst = **it;
    const std::string gs_ctl = ShellQuote(base::path::Join(inst.DBServer->AppDir, "bin", "gs_ctl"));
    const auto out = inst.ExecMixin->UserExecute(
        ctx, base::Sprintf("if [ -f %s ];then echo 1;else echo 0;fi", gs_ctl));
    if (base::TrimSpace(out.Stdout) != "1") continue;
    cluster::StopOption so;
    so.Host = inst.DBServer->Host;
    so.Mode = "fast";
    manager->Stop(ctx, so);
  }
}

void Upgrader::startAllDatanode(const base::Context& ctx, bool withOldNumber) {
  cluster::StartOption so;
  if (withOldNumber && isBigUpgrade()) {
    logger::Infof("start with old number");
    const std::string number = base::ReplaceAll(mr->OldVerCfg->Number, ".", "");
    so.Opts.push_back(base::Sprintf(" -o '-u %s'", number));
  }
  manager->Start(ctx, so);
}

void Upgrader::restartAllDatanodes(const base::Context& ctx, bool withOldNumber) {
  stopAllDatanode(ctx);
  startAllDatanode(ctx, withOldNumber);
}

void Upgrader::clearPatchInfos(const base::Context& ctx) {
  execOnAllDn(ctx, userCommand([](const clusterinfo::Instance& inst) {
                return "rm -f " + ShellQuote(base::path::Join(inst.DBServer->AppDir, "share")) +
                       "/{vyxdb_patch_info,ItemVersionMap}";
              }));
  if (checkHasPatchTable(ctx, *primary)) {
    primary->Gsql(ctx, "delete from pg_catalog.patch_information_table");
  }
}

int Upgrader::compareVersion(const std::string& version, bool useOld) const {
  const semver::Version given = semver::NewVersion(version);
  const auto& rec = useOld ? mr->OldVerCfg : mr->NewVerCfg;
  if (!rec)
    throw base::Error(useOld ? "old version is not recorded" : "new version is not recorded");
  if (rec->Version == version) return 0;
  return semver::NewVersion(rec->Version).Compare(given);
}

bool Upgrader::needToggleGlobalSyscache() const { return upgrade::needToggleGlobalSyscache(*mr); }

void Upgrader::setClusterEnableGlobalSyscache(const base::Context& ctx, bool on) {
  execOnAllDn(ctx, [on](clusterinfo::Instance& inst) -> JobFunc {
    return [&inst, on](const base::Context& jctx) {
      inst.GsGuc(jctx, "set", "enable_global_syscache", on ? "on" : "off");
    };
  });
}

}  // namespace zuvak::upgrade
