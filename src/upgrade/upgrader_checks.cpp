// The preparation every upgrade run makes and the checks of a fresh upgrade; a check changes
// nothing before it refuses.
#include <re2/re2.h>

#include <ctime>
#include <iomanip>
#include <iterator>
#include <ostream>
#include <sstream>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/errx.h"
#include "core/logger.h"
#include "core/net.h"
#include "core/util.h"
#include "upgrade/plugin.h"
#include "upgrade/upgrader.h"

namespace zuvak::upgrade {
namespace {

using util::ShellQuote;

constexpr size_t kMaxListedTables = 12;

// Seconds of a "year-month-day hour:minute:second" clock time, no zone applied; `rest` must follow.
int64_t parseClockTime(const std::string& text, const std::string& rest) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  const bool parsed = !in.fail();
  const std::string tail = parsed ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
  if (!parsed || tail != rest) {
    throw base::Error(
        base::Sprintf("parsing time %q: not of the form 2006-01-02 15:04:05%s", text, rest));
  }
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

void Upgrader::printPreTips(std::ostream& out) const {
  const auto insts = cinfo->DBInsts();
  if (insts.size() == 1) {
    bool local = false;
    try {
      local = util::IsLocalIP(insts.front()->DBServer->Host);
    } catch (const std::exception&) {
    }
    if (local) return;
  }
  out << "Tip:\n\tThe upgrade process relies on SSH.\n\tPlease ensure that the network is always "
         "worked\n\tduring the upgrade process.\n";
}

void Upgrader::prepare(const base::Context& ctx) {
  mr->prepareNewPackage(ctx, *primary, opt);
  try {
    mr->parsePackage(ctx, opt);
  } catch (...) {
    base::Wrap("parse package");
  }
  try {
    mr->checkVersion(ctx, cinfo->Global->ClusterName, *primary, opt);
  } catch (...) {
    base::Wrap("check version");
  }
  const std::string to = opt.ToVersion.empty() ? mr->NewVerCfg->Version : opt.ToVersion;
  std::map<int64_t, std::string> backup_apps;
  if (mr->IsInUpgrade) {
    for (const auto& [id, dir] : remoteUpgradeDirMap) {
      backup_apps[id] = base::path::Join(dir, "backup_app_" + mr->OldVerCfg->CommitID, "app");
    }
  }
  const bool ge502 = util::CompareVersion(to, "5.0.2") >= 0;
  if (isBigUpgrade() || (!SkipUpgradePlugin() && ge502)) {
    logger::Infof("prepare all upgrade sql");
    mr->prepareSQLAll(ctx, localUpgradeDir, opt);
  }
  if (SkipUpgradePlugin()) return;
  PluginUpgraderOption popt;
  popt.SrcVer = mr->OldVerCfg->Version;
  popt.ToVer = to;
  popt.PluginDir = opt.PluginDir;
  pluginUpgrader = NewPluginUpgrader(ctx, cinfo->Cfg, popt);
  pluginUpgrader->Validate(ctx, backup_apps);
  pluginUpgrader->HandleUpgradeExtension(
      ctx, opt.PluginUpgradePatch, remoteUpgradeDirMap.at(primary->ID),
      [this](const std::string& path) { mr->setPluginUpgradePatch(path); });
}

void Upgrader::checkClusterState(const base::Context& ctx) {
  logger::Infof("check cluster status");
  const std::string state = clusterState(ctx);
  if (state != "Normal") {
    throw base::Error(base::Sprintf("cluster status should be %s, current is %s", "Normal", state));
  }
  logger::Infof("cluster state is ok");
}

void Upgrader::checkPatchInfo(const base::Context& ctx) {
  const std::string stat_file =
      base::path::Join(primary->DBServer->AppDir, ".vyxdb_patch_stat_file");
  const auto out = primary->ExecMixin->UserExecute(
      ctx, base::Sprintf("if [[ -e %s ]];then echo 1;fi", ShellQuote(stat_file)));
  if (base::TrimSpace(out.Stdout) == "1") {
    throw base::Error(base::Sprintf("found %s exist, can not upgrade", stat_file));
  }
  if (!checkHasPatchTable(ctx, *primary)) return;
  const auto rows = primary->Gsql(ctx,
                                  "select patch_build_time from pg_catalog.patch_information_table "
                                  "order by patch_build_time desc limit 1");
  if (rows.empty() || rows.front().empty()) return;
  const int64_t patch_time = parseClockTime(rows.front().front(), "+08");
  const std::string dump =
      base::path::Join(primary->DBServer->TmpDir, "patch_information_table.sql");
  primary->ExecMixin->UserExecuteWithDBEnv(
      ctx, "gs_dump -t patch_information_table -a -f " + ShellQuote(dump));
  const std::string version = newKernelVersion(ctx);
  std::string built;
  if (!RE2::PartialMatch(version, R"(at(.*?)commit)", &built)) return;
  const int64_t build_time = parseClockTime(std::string(base::TrimSpace(built)), "");
  if (patch_time > build_time) {
    throw base::Error(
        "can't upgrade cluster cause old version db has patch new than new version db");
  }
}

void Upgrader::checkGucValue(const base::Context& ctx, const std::string& name,
                             const std::string& expected) {
  logger::Infof("check db config: %s", name);
  const std::string actual = primary->GetPgSetting(ctx, name);
  if (actual != expected) {
    throw base::Error(base::Sprintf("db config %q: expect %q, actual %q", name, expected, actual));
  }
  logger::Infof("config is ok: %s=%s", name, actual);
}

void Upgrader::checkEnableGlobalSyscache(const base::Context& ctx) {
  logger::Infof("check db config: %s", "enable_global_syscache");
  const auto rows = primary->Gsql(ctx, "show enable_global_syscache;");
  // Rollback reads the recorded value; without one it could not tell what to restore.
  if (rows.empty() || rows.front().empty()) {
    throw base::Error("show enable_global_syscache: no value returned");
  }
  const std::string value = rows.front().front();
  logger::Infof("config is ok: %s=%s", "enable_global_syscache", value);
  mr->SetPostgresqlConf("enable_global_syscache", value);
}

void Upgrader::checkSegmentCompressedTable(const base::Context& ctx) {
  const std::string old = mr->OldVerCfg ? mr->OldVerCfg->Version : "";
  if (old.size() <= 2 || !old.starts_with("3.0")) return;
  logger::Infof("check segment-compressed table due to upgrade from %s", old);
  std::vector<SegmentTable> tables;
  const auto dbs = primary->Gsql(ctx,
                                 "SELECT datname FROM pg_catalog.pg_database where datname not in "
                                 "('template0', 'template1')");
  for (const auto& db : dbs) {
    if (db.empty()) continue;
    const auto rows = primary->GsqlWithDB(
        ctx, db.front(), "", "",
        "select b.nspname,a.relname from pg_class a left join pg_namespace b on "
        "a.relnamespace=b.oid where a.reloptions @> array['segment=on', "
        "'compression=yes']::text[];");
    for (const auto& row : rows) {
      if (row.size() < 2) continue;
      tables.push_back({db.front(), row[0], row[1]});
    }
  }
  if (tables.empty()) return;
  logger::Errorf("found %d segment-compressed tables, can not upgrade", tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    logger::Errorf("database: %s \ttable: %s.%s", tables[i].DB, tables[i].Schema, tables[i].Table);
    if (i + 1 == kMaxListedTables) {
      logger::Errorf("and so on...");
      break;
    }
  }
  throw base::Error("can not upgrade segment-compressed table from 3.0.X to higher version");
}

void Upgrader::createRemoteTmpDir(const base::Context& ctx) {
  logger::Infof("create remote temporary upgrade directory");
  execOnAllDn(ctx, [this](clusterinfo::Instance& inst) -> JobFunc {
    return [this, &inst](const base::Context& jctx) {
      const auto it = remoteUpgradeDirMap.find(inst.ID);
      if (it == remoteUpgradeDirMap.end()) {
        throw base::Error(
            base::Sprintf("unexpected, not initialize temp dir path for datanode %d ", inst.ID));
      }
      const std::string dir = ShellQuote(it->second);
      inst.ExecMixin->UserExecute(
          jctx, base::Sprintf("if [ ! -d %s ];then mkdir -m 700 -p %s;fi", dir, dir));
    };
  });
}

void Upgrader::warnReadOnly() const {
  if (opt.AssumeYes) return;
  if (!prompter::Current()->PromptForConfirm(
          false, "ZUVAK will set cluster to readonly during upgrade, are you ready")) {
    throw errx::ErrAbortedByUser;
  }
}

}  // namespace zuvak::upgrade
