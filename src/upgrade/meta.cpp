/*
 * Keeps the progress of an upgrade in an in-memory record and a JSON state file. newMetaRecorder
 * loads or creates the file, callers change the record through setters and step moves, and persist
 * writes it out; the setters themselves do not touch the disk. A shared mutex lets readers run
 * together and gives writers exclusive access, and methods ending in Locked expect the caller to
 * hold it. After remove the record is closed and persist throws. The query functions near the end
 * load a new record from disk on each call, and RegisterHooks makes them reachable through
 * antidep.
 */
#include "upgrade/meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "core/consts.h"
#include "core/dbversion_json.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "deploy/installation_pkg.h"
#include "topology/metadata.h"

namespace zuvak::upgrade {
namespace {

using nlohmann::ordered_json;
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

constexpr char kMetaFileName[] = ".upgrade.meta";

// The zero time gets a fixed text instead of going through the formatter; parseTime turns it back
// into an empty Time.
std::string formatTime(const base::Time& t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  return t.Format(base::kRFC3339Nano);
}

// A null, which FromJSON also passes for a missing key, gives the empty Time. A value that is not
// a string makes get_ref throw, and FromJSON reports that as base::Error.
base::Time parseTime(const ordered_json& j) {
  if (j.is_null()) return base::Time();
  const auto& text = j.get_ref<const std::string&>();
  const base::Time t = base::ParseTime(base::kRFC3339Nano, text);
  return t.IsZero() ? base::Time() : t;
}

// A missing key or a null reads as the empty value, as the file's readers always did.
const ordered_json* field(const ordered_json& j, const char* key) {
  // The returned pointer leads into j, so it is valid only while j lives and is not changed.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string stringField(const ordered_json& j, const char* key) {
  const ordered_json* v = field(j, key);
  return v ? v->get<std::string>() : std::string();
}

bool boolField(const ordered_json& j, const char* key) {
  const ordered_json* v = field(j, key);
  return v ? v->get<bool>() : false;
}

std::optional<dbversion::VersionCfg> versionField(const ordered_json& j, const char* key) {
  const ordered_json* v = field(j, key);
  if (!v) return std::nullopt;
  // Tested by hand so that the error names the key at fault.
  if (!v->is_object()) throw base::Error(base::Sprintf("json: %s is not an object", key));
  return v->get<dbversion::VersionCfg>();
}

// An absent version is written as null, not left out, and versionField reads that null back as no
// version.
ordered_json versionJSON(const std::optional<dbversion::VersionCfg>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Duplicates collapse here, so a node listed twice in a partial move still moves one step.
std::set<int64_t> idSet(const std::vector<int64_t>& ids) { return {ids.begin(), ids.end()}; }

// A move up records that the step at CurStep has succeeded; reaching the last one leaves it
// pending until a move up from there.
void stepUp(NodeRecorder& n) {
  // Example: from exec_post_sql the first call reaches restart_dn_finally with LastStepPending
  // true; the second keeps CurStep and clears the flag. Further calls change nothing.
  if (n.CurStep >= kStepRestartDnFinally) {
    n.LastStepPending = false;
    return;
  }
  n.CurStep++;
  n.LastStepPending = n.CurStep == kStepRestartDnFinally;
  // Set by the first move only, so it marks when the node's upgrade began and later steps keep it.
  if (n.UpgradeTime.IsZero()) n.UpgradeTime = base::Time::Now();
}

void stepDown(NodeRecorder& n) {
  // A node at the start is left alone entirely, so it gets no rollback time either.
  if (n.CurStep <= kStepStart) return;
  n.CurStep--;
  n.LastStepPending = false;
  // Kept from the first move down until clearRollbackTime empties it.
  if (n.RollbackTime.IsZero()) n.RollbackTime = base::Time::Now();
}

}  // namespace

std::string StepString(int step) {
  // The step number is the index, so the names must stay in the order of the step constants, and a
  // new step needs its name at the same position.
  static const char* const kNames[] = {
      "start",         "wait_xlog_sync",    "backup_old_files", "exec_pre_sql",
      "stop_datanode", "replace_binary",    "upgrade_plugin",   "start_dn_with_old_number",
      "exec_post_sql", "restart_dn_finally"};
  // Guards the array access: FromJSON takes cur_step from the file without a range check, and such
  // a number prints as unknown(N).
  if (step < 0 || step > kStepRestartDnFinally) return base::Sprintf("unknown(%d)", step);
  return kNames[step];
}

MetaRecorder::MetaRecorder() = default;
MetaRecorder::~MetaRecorder() = default;

// Takes no lock itself: ToJSON calls it under the shared lock and persist under the exclusive one,
// and locking again on the same thread could deadlock. ordered_json keeps insertion order, so the
// order of the assignments is the layout of the file.
std::string MetaRecorder::toJSONLocked() const {
  ordered_json j;
  j["is_in_upgrade"] = IsInUpgrade;
  j["is_rolling"] = IsRolling;
  j["need_upgrade_plugin"] = NeedUpgradePlugin;
  j["plugin_upgrade_patch"] = PluginUpgradePatch;
  j["old_ver_cfg"] = versionJSON(OldVerCfg);
  j["new_ver_cfg"] = versionJSON(NewVerCfg);
  // Parsed first so that the package nests as an object instead of an escaped string; FromJSON
  // does the reverse with dump().
  j["new_pkg"] = NewPkg ? ordered_json::parse(NewPkg->ToJSON()) : ordered_json(nullptr);
  if (UpgradeSQLData) {
    ordered_json sql;
    sql["sql_dir"] = UpgradeSQLData->SQLDir;
    // No list is written as null and an empty list as {}, so the two stay distinct after reading
    // back.
    if (UpgradeSQLData->DelGuc) {
      sql["del_guc"] = ordered_json::object();
      for (const auto& [kind, names] : *UpgradeSQLData->DelGuc) sql["del_guc"][kind] = names;
    } else {
      sql["del_guc"] = nullptr;
    }
    j["sql_data"] = std::move(sql);
  } else {
    j["sql_data"] = nullptr;
  }
  // Set up before the loop so that an empty map is written as {} and not as null.
  j["postgresql_map"] = ordered_json::object();
  for (const auto& [k, v] : PostgresqlConf) j["postgresql_map"][k] = v;
  if (NodeInfos.empty()) {
    // An empty list is written as null; FromJSON reads that as no nodes.
    j["node_infos"] = nullptr;
  } else {
    ordered_json nodes = ordered_json::array();
    for (const NodeRecorder& n : NodeInfos) {
      ordered_json e;
      e["cur_step"] = n.CurStep;
      e["id"] = n.ID;
      e["role"] = n.Role;
      e["upgrade_time"] = formatTime(n.UpgradeTime);
      e["rollback_time"] = formatTime(n.RollbackTime);
      // Keys of this program's own, written only when set: the file keeps its layout otherwise.
      if (n.LastStepPending) e["last_step_pending"] = true;
      nodes.push_back(std::move(e));
    }
    j["node_infos"] = std::move(nodes);
  }
  if (!HooksRun.empty()) j["hooks_run"] = HooksRun;
  return j.dump();
}

std::string MetaRecorder::ToJSON() const {
  ReadLock guard(lock_);
  return toJSONLocked();
}

// Members are filled while the text is being read, so an exception can leave the record half
// filled. parseMeta never returns such a record: it is destroyed as the exception passes.
void MetaRecorder::FromJSON(const std::string& text) {
  WriteLock guard(lock_);
  try {
    const ordered_json j = ordered_json::parse(text);
    if (!j.is_object()) throw base::Error("json: the state file holds no object");
    IsInUpgrade = boolField(j, "is_in_upgrade");
    IsRolling = boolField(j, "is_rolling");
    NeedUpgradePlugin = boolField(j, "need_upgrade_plugin");
    PluginUpgradePatch = stringField(j, "plugin_upgrade_patch");
    OldVerCfg = versionField(j, "old_ver_cfg");
    NewVerCfg = versionField(j, "new_ver_cfg");
    NewPkg.reset();
    if (const ordered_json* p = field(j, "new_pkg")) {
      NewPkg =
          std::make_shared<install::InstallationPkg>(install::InstallationPkg::FromJSON(p->dump()));
    }
    UpgradeSQLData.reset();
    if (const ordered_json* s = field(j, "sql_data")) {
      SQLData sql;
      sql.SQLDir = stringField(*s, "sql_dir");
      if (const ordered_json* d = field(*s, "del_guc")) {
        sql.DelGuc.emplace();
        // A kind whose names are null is kept with an empty list, where converting the null to a
        // vector would throw.
        for (const auto& [kind, names] : d->items()) {
          (*sql.DelGuc)[kind] =
              names.is_null() ? std::vector<std::string>{} : names.get<std::vector<std::string>>();
        }
      }
      UpgradeSQLData = std::move(sql);
    }
    PostgresqlConf.clear();
    if (const ordered_json* m = field(j, "postgresql_map")) {
      PostgresqlConf = m->get<std::map<std::string, std::string>>();
    }
    NodeInfos.clear();
    if (const ordered_json* nodes = field(j, "node_infos")) {
      for (const ordered_json& e : *nodes) {
        if (e.is_null()) continue;
        NodeRecorder n;
        // Without these keys the node keeps the defaults of NodeRecorder.
        if (const ordered_json* v = field(e, "cur_step")) n.CurStep = v->get<int>();
        if (const ordered_json* v = field(e, "id")) n.ID = v->get<int64_t>();
        n.Role = stringField(e, "role");
        n.UpgradeTime = parseTime(e.value("upgrade_time", ordered_json()));
        n.RollbackTime = parseTime(e.value("rollback_time", ordered_json()));
        n.LastStepPending = boolField(e, "last_step_pending");
        NodeInfos.push_back(std::move(n));
      }
    }
    HooksRun.clear();
    if (const ordered_json* h = field(j, "hooks_run")) {
      HooksRun = h->get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception& e) {
    // Turns the library's parse and type errors into the program's own error type.
    throw base::Error(e.what());
  }
}

int MetaRecorder::GetStep(int64_t id) const {
  ReadLock guard(lock_);
  for (const NodeRecorder& n : NodeInfos) {
    if (n.ID == id) return n.CurStep;
  }
  // An unknown ID looks the same as a node that has not moved yet; GetNode tells the two apart.
  return kStepStart;
}

// Returns a copy, so the caller can go on using it after the lock is released, but does not see
// later moves.
std::optional<NodeRecorder> MetaRecorder::GetNode(int64_t id) const {
  ReadLock guard(lock_);
  for (const NodeRecorder& n : NodeInfos) {
    if (n.ID == id) return n;
  }
  return std::nullopt;
}

std::vector<int64_t> MetaRecorder::getAllIDs() const {
  ReadLock guard(lock_);
  std::vector<int64_t> ids;
  for (const NodeRecorder& n : NodeInfos) ids.push_back(n.ID);
  return ids;
}

// True for every step when there are no nodes, because all_of holds on an empty range.
bool MetaRecorder::isAllInLocked(int step) const {
  return std::all_of(NodeInfos.begin(), NodeInfos.end(),
                     [step](const NodeRecorder& n) { return n.CurStep == step; });
}

bool MetaRecorder::isAllIn(int step) const {
  ReadLock guard(lock_);
  return isAllInLocked(step);
}

// Also true for an empty list, which is why newUpdadeHandler tests NodeInfos.empty() as well
// before it treats an upgrade as finished.
bool MetaRecorder::isAllFinished() const {
  ReadLock guard(lock_);
  return std::all_of(NodeInfos.begin(), NodeInfos.end(),
                     [](const NodeRecorder& n) { return n.Finished(); });
}

void MetaRecorder::addID(int64_t id, const std::string& role) {
  WriteLock guard(lock_);
  for (const NodeRecorder& n : NodeInfos) {
    // A known node keeps its step, role and times, so adding the same nodes again when an upgrade
    // resumes does not reset their progress.
    if (n.ID == id) return;
  }
  NodeInfos.push_back({kStepStart, id, role, {}, {}});
}

void MetaRecorder::allNodesStepIncr() {
  WriteLock guard(lock_);
  for (NodeRecorder& n : NodeInfos) stepUp(n);
  // Hook marks belong to the step in which the hooks ran; once all nodes have moved, the next step
  // starts with none.
  HooksRun.clear();
}

void MetaRecorder::partialNodesStepIncr(const std::vector<int64_t>& ids) {
  // Built before the lock is taken, to hold it for less time. IDs that are not in the record are
  // ignored.
  const std::set<int64_t> wanted = idSet(ids);
  WriteLock guard(lock_);
  for (NodeRecorder& n : NodeInfos) {
    if (wanted.contains(n.ID)) stepUp(n);
  }
}

void MetaRecorder::allNodesStepDecr() {
  WriteLock guard(lock_);
  for (NodeRecorder& n : NodeInfos) stepDown(n);
  // Cleared on the way down too, so that a step reached again after a rollback does not find old
  // marks.
  HooksRun.clear();
}

bool MetaRecorder::hookRun(const std::string& hook) const {
  ReadLock guard(lock_);
  return std::find(HooksRun.begin(), HooksRun.end(), hook) != HooksRun.end();
}

// The mark is in memory only; it outlives the process once persist() has written it.
void MetaRecorder::setHookRun(const std::string& hook) {
  WriteLock guard(lock_);
  HooksRun.push_back(hook);
}

void MetaRecorder::partialNodesStepDecr(const std::vector<int64_t>& ids) {
  const std::set<int64_t> wanted = idSet(ids);
  WriteLock guard(lock_);
  for (NodeRecorder& n : NodeInfos) {
    if (wanted.contains(n.ID)) stepDown(n);
  }
}

void MetaRecorder::setIsInUpgrade(bool v) {
  WriteLock guard(lock_);
  IsInUpgrade = v;
}

void MetaRecorder::setIsRolling(bool v) {
  WriteLock guard(lock_);
  IsRolling = v;
}

// Lets the next move down record a new time, since stepDown fills the field only while it is
// empty.
void MetaRecorder::clearRollbackTime(int64_t id) {
  WriteLock guard(lock_);
  for (NodeRecorder& n : NodeInfos) {
    if (n.ID == id) n.RollbackTime = base::Time();
  }
}

void MetaRecorder::setNeedUpgradePlugin(bool v) {
  WriteLock guard(lock_);
  NeedUpgradePlugin = v;
}

void MetaRecorder::setPluginUpgradePatch(const std::string& path) {
  WriteLock guard(lock_);
  PluginUpgradePatch = path;
}

std::string MetaRecorder::GetPluginUpgradePatch() const {
  ReadLock guard(lock_);
  return PluginUpgradePatch;
}

// Replaces a value stored earlier, unlike SetPostgresqlConfOnce.
void MetaRecorder::SetPostgresqlConf(const std::string& key, const std::string& value) {
  WriteLock guard(lock_);
  PostgresqlConf[key] = value;
}

void MetaRecorder::SetPostgresqlConfOnce(const std::string& key, const std::string& value) {
  WriteLock guard(lock_);
  // emplace leaves an existing entry alone: storing "on" and then "off" under one key keeps "on".
  // A repeated step therefore cannot overwrite the value recorded first.
  PostgresqlConf.emplace(key, value);
}

std::string MetaRecorder::GetPostgresqlConf(const std::string& key) const {
  ReadLock guard(lock_);
  const auto it = PostgresqlConf.find(key);
  // A key that was never stored and one stored with an empty value give the same result.
  return it == PostgresqlConf.end() ? "" : it->second;
}

std::optional<dbversion::VersionCfg> MetaRecorder::GetOldVerCfg() const {
  ReadLock guard(lock_);
  return OldVerCfg;
}

std::optional<dbversion::VersionCfg> MetaRecorder::GetNewVerCfg() const {
  ReadLock guard(lock_);
  return NewVerCfg;
}

bool MetaRecorder::IsBigUpgrade() const {
  ReadLock guard(lock_);
  // Throws when either version is missing, as the comparison would have no basis and a plain false
  // would look like a real answer.
  if (!OldVerCfg || !NewVerCfg) throw base::Error("old or new version record is missing");
  return OldVerCfg->Number != NewVerCfg->Number;
}

void MetaRecorder::persist() {
  // Held exclusively to the end, so remove() on this record cannot delete the file between the
  // checks and the write.
  WriteLock guard(lock_);
  if (closed_) throw base::Error("step recorder is closed");
  // Never recreate a file that commit or rollback removed meanwhile, nor write into a pipe or a
  // device put in its place (opening one for writing could wait for ever).
  const int fd = ::open(meta_file_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw file::PathError("open", meta_file_, errno);
  ::close(fd);
  file::CheckRegularFile(meta_file_);
  // ToJSON would try to take the lock already held here.
  const std::string data = toJSONLocked();
  logger::Debugf("write %s: %s", kMetaFileName, data);
  // Replaced whole, never rewritten in place: a cut write would read as "not in upgrade" while
  // binaries may be half replaced.
  file::Save(meta_file_, data);
}

void MetaRecorder::remove() {
  WriteLock guard(lock_);
  // Set before the file is deleted, so the record stays closed even if unlink fails. A file that
  // is already gone counts as removed, which makes a second call harmless.
  closed_ = true;
  if (::unlink(meta_file_.c_str()) != 0 && errno != ENOENT) {
    throw file::PathError("remove", meta_file_, errno);
  }
}

std::string MetaRecorder::String() const {
  ReadLock guard(lock_);
  std::string nodes = "[";
  for (size_t i = 0; i < NodeInfos.size(); i++) {
    const NodeRecorder& n = NodeInfos[i];
    if (i > 0) nodes += " ";
    nodes += base::Sprintf("{CurStep:%s ID:%d Role:%s UpgradeTime:%s RollbackTime:%s}",
                           StepString(n.CurStep), n.ID, n.Role, formatTime(n.UpgradeTime),
                           formatTime(n.RollbackTime));
  }
  nodes += "]";
  return base::Sprintf(
      "<stepRecorder file=%s old_ver=%s new_ver=%s plugin_upgrade_pkg=%s is_closed=%v "
      "node_infos=%s>",
      meta_file_, OldVerCfg ? OldVerCfg->Version : "", NewVerCfg ? NewVerCfg->Version : "",
      PluginUpgradePatch, closed_, nodes);
}

std::unique_ptr<MetaRecorder> parseMeta(const std::string& path) {
  if (!file::IsExist(path)) throw base::Error(base::Sprintf("metafile %s not found", path));
  const std::string text = file::ReadRegularFile(path, file::kMaxConfigFileSize);
  auto rec = std::make_unique<MetaRecorder>();
  // An empty file is what newMetaRecorder leaves until the first persist(); it gives a fresh
  // record, where parsing it as JSON would fail.
  if (!text.empty()) rec->FromJSON(text);
  // The path is not part of the JSON, and persist() and remove() depend on it.
  rec->meta_file_ = path;
  return rec;
}

std::unique_ptr<MetaRecorder> newMetaRecorder(const std::string& cluster, const Option& opt) {
  const std::string path = base::path::Join(metadata::ClusterUpgradeDir(cluster), kMetaFileName);
  if (file::IsExist(path)) {
    auto rec = parseMeta(path);
    // A patch path already in the record wins over the option, so a resumed run goes on with the
    // one it started with.
    if (rec->PluginUpgradePatch.empty()) rec->PluginUpgradePatch = opt.PluginUpgradePatch;
    return rec;
  }
  auto rec = std::make_unique<MetaRecorder>();
  rec->meta_file_ = path;
  rec->PluginUpgradePatch = opt.PluginUpgradePatch;
  logger::Debugf("new step recoder: %+v", rec->String());
  // Created at once because persist() opens the file without O_CREAT and would fail on a missing
  // one. There is no O_TRUNC, so a file that appeared since the check above keeps its content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw file::PathError("open", path, errno);
  ::close(fd);
  return rec;
}

// Throws when there is no file, unlike newMetaRecorder, so a query never creates state.
std::string getMetaFilePath(const std::string& cluster) {
  const std::string path = base::path::Join(metadata::ClusterUpgradeDir(cluster), kMetaFileName);
  if (!file::IsExist(path)) throw errx::ErrFileNotExist.WithArgs(path);
  return path;
}

std::unique_ptr<MetaRecorder> GetUpgradeMeta(const std::string& cluster) {
  return parseMeta(getMetaFilePath(cluster));
}

// Each failure, whether a missing file, bad JSON or a read error, gives false, so callers need no
// error handling but cannot tell the cases apart.
bool IsInUpgrade(const std::string& cluster) {
  try {
    return GetUpgradeMeta(cluster)->IsInUpgrade;
  } catch (const std::exception&) {
    return false;
  }
}

std::pair<bool, std::optional<dbversion::VersionCfg>> GetUpgradeVersion(
    const std::string& cluster) {
  try {
    auto rec = GetUpgradeMeta(cluster);
    // The first value tells whether the recorded nodes are finished, the second is the version
    // being upgraded to; on failure the result is false and no version.
    return {rec->isAllFinished(), rec->NewVerCfg};
  } catch (const std::exception&) {
    return {false, std::nullopt};
  }
}

// Has to run before code that calls these hooks. The first two turn errors into a negative answer,
// while the record hook lets the exceptions of GetUpgradeMeta through.
void RegisterHooks() {
  antidep::IsInUpgradeHook = IsInUpgrade;
  antidep::UpgradeVersionHook = GetUpgradeVersion;
  antidep::UpgradeRecordHook = [](const std::string& cluster) {
    auto rec = GetUpgradeMeta(cluster);
    antidep::UpgradeRecord out;
    out.OldVerCfg = rec->OldVerCfg;
    out.NewVerCfg = rec->NewVerCfg;
    for (const NodeRecorder& n : rec->NodeInfos)
      out.Steps.emplace(static_cast<int>(n.ID), n.CurStep);
    return out;
  };
}

}  // namespace zuvak::upgrade
