/*
 * Carries the installed plugins across a database upgrade and runs the extension hook scripts on
 * the primary. Validate records which plugins wait for reinstallation, Hint shows that list to the
 * operator and Install hands it to the plugin installer. HandleUpgradeExtension reads the same
 * list, so it belongs after Validate; it also fills in the hook paths, without which Exec does
 * nothing. The rule list and the mutexes are process-wide and shared by all upgraders, while the
 * waiting lists and the hook paths belong to one upgrader.
 */
#include "upgrade/plugin.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/archive.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/semver.h"
#include "core/util.h"
#include "plugin/viewer.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"
#include "topology/metadata.h"
#include "topology/yaml/decode.h"
#include "upgrade/steps.h"

namespace zuvak::upgrade {
namespace {

using util::ShellQuote;

// Names both the local directory that gets packed and the directory expected on the primary after
// unpacking, so the two uses have to stay equal.
constexpr const char* kExtDirName = "upgrade_extensions";

// Guards the rule list and its loaded flag together.
std::mutex g_rules_mu;
// Kept apart from the list's size, because a rule file holding an empty list counts as loaded too.
bool g_rules_loaded = false;

std::vector<UpgradePluginRule>& globalRules() {
  static std::vector<UpgradePluginRule> rules;
  return rules;
}

// Rolling units each have an upgrader; these keep their shared resources apart: the operator's
// answers, the one local tarball and remote directory, and the installer's process-wide state.
std::mutex g_question_mu;
std::mutex g_extension_mu;
std::mutex g_install_mu;

// Turns a bad pattern into an error that names its place in the rule file, such as [2].src_ver;
// Quiet keeps RE2 from also logging it. The shared pointer lets copies of a rule use one compiled
// pattern.
std::shared_ptr<const re2::RE2> compile(const std::string& pattern, const std::string& path) {
  auto re = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) {
    throw base::Error(base::Sprintf("%s: bad pattern %q: %s", path, pattern, re->error()));
  }
  return re;
}

std::vector<UpgradePluginRule> decodeRules(std::string_view doc) {
  const yaml::Node root = yaml::Parse(doc);
  // An empty document parses to null and is refused; a file without rules has to say so with an
  // empty list.
  if (root.IsNull()) throw yaml::DecodeError("EOF");
  if (root.kind != yaml::Kind::kSequence) {
    yaml::Fail(root, "", "the plugin rule file must be a list of rules");
  }
  std::vector<UpgradePluginRule> out;
  for (size_t i = 0; i < root.children.size(); i++) {
    const std::string p = base::Sprintf("[%d]", i);
    const auto e = yaml::MappingEntries(root.children[i], p);
    UpgradePluginRule r;
    // A missing key and an explicit null read the same, so a rule may leave out either version.
    auto text = [&](const char* key) -> std::string {
      auto it = e.find(key);
      if (it == e.end() || it->second->IsNull()) return "";
      return yaml::DecodeText(*it->second, yaml::JoinPath(p, key));
    };
    r.SrcVer = text("src_ver");
    r.DstVer = text("dst_ver");
    if (auto it = e.find("rule"); it != e.end() && !it->second->IsNull()) {
      r.Rule = yaml::DecodeTextMap(*it->second, yaml::JoinPath(p, "rule"));
    }
    // Compiled while decoding, so a bad pattern fails the whole file at load time instead of at
    // the first match.
    r.src = compile(r.SrcVer, yaml::JoinPath(p, "src_ver"));
    r.dst = compile(r.DstVer, yaml::JoinPath(p, "dst_ver"));
    out.push_back(std::move(r));
  }
  return out;
}

// Throws instead of returning null, so the callers can dereference the result directly.
std::shared_ptr<clusterinfo::Instance> primaryOf(clusterinfo::ClusterInfo& cinfo) {
  auto inst = cinfo.GetPrimary();
  if (!inst) throw base::Error("the cluster has no data node");
  return inst;
}

}  // namespace

// The order is a contract: GetFiles and the field array in initPluginHookConfig pair with these
// entries by index. A new action has to go in at the same position in all three, or scripts run
// under the wrong action.
const std::vector<std::pair<std::string, std::string>>& HookScriptFiles() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {kBeforePreUpgradeScript, "before_pre_upgrade_extensions.sh"},
      {kAfterPreUpgradeScript, "after_pre_upgrade_extensions.sh"},
      {kBeforePreRollbackScript, "before_pre_rollback_extensions.sh"},
      {kAfterPreRollbackScript, "after_pre_rollback_extensions.sh"},
      {kBeforePostUpgradeScript, "before_post_upgrade_extensions.sh"},
      {kAfterPostUpgradeScript, "after_post_upgrade_extensions.sh"},
      {kBeforePostRollbackScript, "before_post_rollback_extensions.sh"},
      {kAfterPostRollbackScript, "after_post_rollback_extensions.sh"},
      {kOnCommitScript, "on_commit_extensions.sh"},
  };
  return files;
}

std::vector<std::string> PluginHookConfig::GetFiles() const {
  return {BeforePreUpgradeScript,   AfterPreUpgradeScript,   BeforePreRollbackScript,
          AfterPreRollbackScript,   BeforePostUpgradeScript, AfterPostUpgradeScript,
          BeforePostRollbackScript, AfterPostRollbackScript, OnCommitScript};
}

// Looks up the action's index in HookScriptFiles and returns the path at that index:
// kOnCommitScript is at index 8, which in GetFiles is OnCommitScript.
std::string PluginHookConfig::GetScript(std::string_view action) const {
  const auto& files = HookScriptFiles();
  const std::vector<std::string> paths = GetFiles();
  for (size_t i = 0; i < files.size(); i++) {
    if (files[i].first == action) return paths[i];
  }
  return "";
}

// A default-built rule has no compiled patterns and matches nothing. The match is unanchored, so
// the pattern 5.0 also accepts 15.0.1 unless it starts with ^.
bool UpgradePluginRule::Match(const std::string& src_ver, const std::string& dst_ver) const {
  return src && dst && re2::RE2::PartialMatch(src_ver, *src) &&
         re2::RE2::PartialMatch(dst_ver, *dst);
}

void InitGlobalUpgradePluginRule(std::string_view text) {
  // Decoded before the lock is taken and before anything is replaced, so a bad text leaves the
  // current list in force.
  std::vector<UpgradePluginRule> rules = decodeRules(text);
  std::lock_guard<std::mutex> guard(g_rules_mu);
  globalRules() = std::move(rules);
  g_rules_loaded = true;
}

const std::vector<UpgradePluginRule>& AllPluginRules() {
  // Loaded when an upgrade first needs it rather than at every start; a test keeps the embedded
  // file valid.
  {
    // The guard's scope ends before the load below, which locks the same non-recursive mutex and
    // would otherwise deadlock.
    std::lock_guard<std::mutex> guard(g_rules_mu);
    if (g_rules_loaded) return globalRules();
  }
  InitGlobalUpgradePluginRule(embed::Read("upgrade/plugin.yaml"));
  return globalRules();
}

UpgradePluginRule FindPluginRule(const std::string& src_ver, const std::string& dst_ver) {
  for (const UpgradePluginRule& r : AllPluginRules()) {
    // The first match wins, so a narrow rule has to stand before a broader one in the file. The
    // rule is returned by value, its compiled patterns shared with the list.
    if (r.Match(src_ver, dst_ver)) return r;
  }
  return {};
}

bool ParseSkipUpgradePlugin(const char* value) {
  return value != nullptr && std::string_view(value) == "true";
}

bool SkipUpgradePlugin() {
  static const bool skip = ParseSkipUpgradePlugin(std::getenv("ZUVAK_SKIP_UPGRADE_PLUGIN"));
  return skip;
}

std::map<std::string, std::string> PluginPackageMap(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : file::ListDir(dir)) {
    // A checksum companion sorts after its archive and would replace it.
    if (name.ends_with(".sha256")) continue;
    const size_t dash = name.find('-');
    // foo-1.2-x86.tar.gz is filed under foo, while foo.tar.gz, having no dash, is filed under its
    // full name and will not be found as foo.
    out[dash == std::string::npos ? name : name.substr(0, dash)] = dir + "/" + name;
  }
  return out;
}

// For /t/upgrade_extensions the archive is /t/upgrade_extensions.tar.gz. The target is the same on
// each call, which is why HandleUpgradeExtension holds a lock around packing and upload.
std::string PackUpgradeExtension(const std::string& dir) {
  const std::string target =
      base::path::Join(base::path::Dir(dir), base::path::Base(dir) + ".tar.gz");
  util::GzipTar(target, {dir});
  return target;
}

// These are defaulted here because the header only forward-declares ClusterInfo and PluginViewer,
// and their unique_ptr members need the complete types to be destroyed.
PluginUpgrader::PluginUpgrader() = default;
PluginUpgrader::~PluginUpgrader() = default;
PluginUpgrader::PluginUpgrader(PluginUpgrader&&) noexcept = default;

std::unique_ptr<PluginUpgrader> NewPluginUpgrader(const base::Context& ctx, config::Config* cfg,
                                                  const PluginUpgraderOption& opt) {
  auto u = std::make_unique<PluginUpgrader>();
  u->opt = opt;
  u->cfg = cfg;
  // True from 5.0.2 itself upwards; 5.0.1 is below it. deduceExtPath uses this to decide where the
  // extension package comes from.
  u->ge502 = semver::NewVersion(opt.ToVer).Compare(semver::NewVersion("5.0.2")) >= 0;
  u->pluginViewer = cluster::NewPluginViewer(ctx, {opt.Hosts, {}}, cfg);
  u->cinfo = clusterinfo::NewClusterInfo(ctx, cfg);
  return u;
}

// With no plugin installed the waiting lists stay empty, and Hint and Install then return at once.
// The lists are appended to and never cleared, so call this once per upgrader.
void PluginUpgrader::Validate(const base::Context& ctx,
                              const std::map<int64_t, std::string>& app_dirs) {
  const auto installed = pluginViewer->GetInstalledPlugin(ctx, app_dirs);
  if (installed.empty()) return;
  std::map<std::string, std::string> packages;
  // Without a plugin directory the map stays empty, so each selected plugin gets an empty path and
  // is left to be downloaded.
  if (!opt.PluginDir.empty()) packages = PluginPackageMap(opt.PluginDir);
  std::vector<std::string> names;
  for (const auto& p : installed) names.push_back(p.Name);
  initWaitUpgradePlugin(names, packages);
}

// The name list keeps installed names while the map is keyed by package name. If the rule maps a
// to b and packages holds b at /p/b-2.tar.gz, the names gain a and the map gains b with that path.
// Two plugins mapped to one package give two names but a single map entry.
void PluginUpgrader::initWaitUpgradePlugin(const std::vector<std::string>& installed,
                                           const std::map<std::string, std::string>& packages) {
  const UpgradePluginRule rule = FindPluginRule(opt.SrcVer, opt.ToVer);
  for (const std::string& name : installed) {
    std::string key = name;
    if (auto it = rule.Rule.find(name); it != rule.Rule.end()) {
      // A rule entry with an empty package drops the plugin from both lists. A plugin the rule
      // doesn't mention keeps its own name as the key.
      if (it->second.empty()) continue;
      key = it->second;
    }
    waitUpgradePluginNames.push_back(name);
    auto pkg = packages.find(key);
    waitUpgradePlugin[key] = pkg == packages.end() ? "" : pkg->second;
  }
}

void PluginUpgrader::Hint(bool assume_yes) {
  if (assume_yes || waitUpgradePluginNames.empty()) return;
  // Sorted on a copy, so the order handed to the installer doesn't change.
  std::vector<std::string> names = waitUpgradePluginNames;
  std::sort(names.begin(), names.end());
  const std::string label =
      opt.Hosts.empty()
          ? base::Sprintf("Then will upgrade the plugin list: %s", base::Join(names, ","))
          : base::Sprintf("Then will upgrade the plugin list in nodes[%s]: %s",
                          base::Join(opt.Hosts, ","), base::Join(names, ","));
  // Held until the answer is in, so questions from units running in parallel don't mix on the
  // terminal.
  std::lock_guard<std::mutex> guard(g_question_mu);
  if (!prompter::Current()->PromptForConfirm(false, label)) {
    throw errx::Errx(errx::ErrAbortedByUser);
  }
}

plugin::InstallPluginOption PluginUpgrader::getInstallPluginOption(
    const semver::Version& to) const {
  plugin::InstallPluginOption o;
  // Below 3.1.0 one bundle path is passed in PluginPkg and the two per-plugin lists stay empty.
  // From 3.1.0 on, each package goes to exactly one list: a local path, or a name to download.
  if (to.LessThan(semver::NewVersion("3.1.0"))) {
    // A 3.0 target: every entry names the one bundle.
    for (const auto& [name, path] : waitUpgradePlugin) {
      if (!path.empty()) {
        o.PluginPkg = path;
        break;
      }
    }
  } else {
    for (const auto& [name, path] : waitUpgradePlugin) {
      if (path.empty()) {
        o.NeedDownloadPluginNames.push_back(name);
      } else {
        o.LocalPluginPkgs.push_back(path);
      }
    }
  }
  o.Hosts = opt.Hosts;
  o.Override = true;
  // These are the installed names, whereas the download list above holds package names; the two
  // differ where a rule renames a plugin.
  o.NeedInstallPluginNames = waitUpgradePluginNames;
  return o;
}

void PluginUpgrader::Install(const base::Context& ctx) {
  if (waitUpgradePlugin.empty()) {
    logger::Debugf("no wait upgrade plugins");
    return;
  }
  const auto current = cinfo->GetVersionCfg(ctx);
  if (!current) throw base::Error("the cluster has no version record");
  const semver::Version to = semver::NewVersion(opt.ToVer);
  const plugin::InstallPluginOption o = getInstallPluginOption(to);
  // Taken before the installer is built and held through Deploy, so that no second upgrader's
  // installer is created or run in between.
  std::lock_guard<std::mutex> guard(g_install_mu);
  auto installer = plugin::NewInstaller(ctx, cfg, o);
  dbversion::VersionCfg target;
  // Only the vendor comes from the running cluster. The version is the upgrade target, so the
  // installer works for the new database rather than the recorded one.
  target.Vendor = current->Vendor;
  target.Version = opt.ToVer;
  installer->SetVersionCfg(target);
  installer->SetAction(plugin::ActionUpgrade);
  installer->Deploy(ctx);
}

// From 5.0.2 on, the package is built from the directory unpacked under the cluster's temporary
// path, and a given patch counts only when IsZUVAKExperimental holds. Below 5.0.2 the patch itself
// is the package, and it is required once plugins are waiting, unless the skip option is set.
std::string PluginUpgrader::deduceExtPath(const std::string& patch, const ExtensionCallback& cb) {
  if (ge502) {
    if (platform::IsZUVAKExperimental() && !patch.empty()) return patch;
    const std::string dir = base::path::Join(metadata::ClusterTmpPath(cinfo->Global->ClusterName),
                                             "upgrade", "upgrade_sql", kExtDirName);
    if (!file::IsExist(dir)) return "";
    const std::string packed = PackUpgradeExtension(dir);
    // Called only for a package packed here; a patch given by the operator is returned without it.
    if (cb) cb(packed);
    return packed;
  }
  if (!patch.empty()) return patch;
  if (waitUpgradePluginNames.empty() || opt.SkipCheckPluginUpgradePatchLT502) return "";
  throw base::Error("plugin-upgrade-patch is required when db version is less then 5.0.2");
}

void PluginUpgrader::HandleUpgradeExtension(const base::Context& ctx, const std::string& patch,
                                            const std::string& remote_dir,
                                            const ExtensionCallback& cb) {
  std::lock_guard<std::mutex> guard(g_extension_mu);
  const std::string pkg = deduceExtPath(patch, cb);
  // Reached with an empty package mainly from 5.0.2 on, when the unpacked directory is absent;
  // below that version deduceExtPath has already thrown.
  if (!waitUpgradePluginNames.empty() && pkg.empty() && !opt.SkipCheckPluginUpgradePatchLT502) {
    throw base::Error(
        "plugins wait for upgrade but the new package has no upgrade extensions: give them with "
        "--plugin-upgrade-patch");
  }
  if (pkg.empty()) return;
  auto primary = primaryOf(*cinfo);
  auto exec = primary->ExecMixin->GetUserExecutor(ctx);
  const std::string remote_pkg = base::path::Join(remote_dir, base::path::Base(pkg));
  task::UntarOption untar;
  // Lets a repeated run unpack over the files of an earlier one.
  untar.Overwrite = true;
  auto chain = task::NewChain("upgrade_extension task", exec);
  chain->PureCmd(MakeUpgradeDirCmd(remote_dir), "create temp dir", primary->ExecMixin->DBUser(), "")
      .Upload(pkg, remote_pkg)
      .Untar(remote_pkg, remote_dir, &untar);
  chain->Run(ctx);
  // The hook paths are built under upgrade_extensions in the remote directory, so a package given
  // by the operator has to unpack to a directory of that name.
  initPluginHookConfig(
      ctx, primary->DBServer->Host + ":" + base::path::Join(remote_dir, kExtDirName), true);
}

void PluginUpgrader::initPluginHookConfig(const base::Context& ctx, const std::string& location,
                                          bool check) {
  std::shared_ptr<clusterinfo::Instance> inst;
  std::string dir = location;
  // With a colon, the part before it selects the data node where the files are checked; without
  // one, inst stays null and the check looks at local files.
  if (const size_t colon = location.find(':'); colon != std::string::npos) {
    const std::string addr = location.substr(0, colon);
    dir = location.substr(colon + 1);
    inst = cinfo->GetInstanceByIP(addr);
    if (!inst) throw base::Error(base::Sprintf("not found datanode with ip %s", addr));
  }
  const auto& files = HookScriptFiles();
  auto h = std::make_unique<PluginHookConfig>();
  std::string* fields[] = {
      &h->BeforePreUpgradeScript,   &h->AfterPreUpgradeScript,   &h->BeforePreRollbackScript,
      &h->AfterPreRollbackScript,   &h->BeforePostUpgradeScript, &h->AfterPostUpgradeScript,
      &h->BeforePostRollbackScript, &h->AfterPostRollbackScript, &h->OnCommitScript};
  for (size_t i = 0; i < files.size(); i++) *fields[i] = base::path::Join(dir, files[i].second);
  // Stored before the check, so the paths are in place even when files are missing; those only
  // cause a warning.
  hook = std::move(h);
  if (!check) return;
  std::vector<std::string> missing;
  for (const std::string& path : hook->GetFiles()) {
    if (inst) {
      // Prints 0 only for a missing file, so any other output counts as present.
      const auto out = inst->ExecMixin->UserExecute(
          ctx, base::Sprintf("if [ ! -f %s ];then echo 0;fi", ShellQuote(path)));
      if (out.Stdout == "0") missing.push_back(path);
    } else if (!file::IsExist(path)) {
      missing.push_back(path);
    }
  }
  if (!missing.empty()) logger::Warnf("miss hook files:\n%s", base::Join(missing, "\n"));
}

void PluginUpgrader::Exec(const base::Context& ctx, std::string_view action) {
  // Reached when no extension package was handled, for instance because none was needed; that is
  // not an error.
  if (!hook) {
    logger::Debugf("nil hook config, do nothing");
    return;
  }
  const std::string script = hook->GetScript(action);
  if (script.empty()) {
    logger::Debugf("not config script for %s", std::string(action));
    return;
  }
  logger::Infof("call hook script: %s", std::string(action));
  auto primary = primaryOf(*cinfo);
  const std::string dir = ShellQuote(base::path::Dir(script));
  const std::string base_name = ShellQuote(base::path::Base(script));
  // A missing directory or script makes the command do nothing, in line with the mere warning in
  // initPluginHookConfig. The cd lets a script use paths relative to its own directory, and export
  // makes both versions visible to it.
  const std::string cmd = base::Sprintf(
      "export PRE_VERSION=%s TAR_VERSION=%s; if [ -d %s ]; then cd %s && if [ -f %s ]; then bash "
      "%s; fi; fi",
      ShellQuote(opt.SrcVer), ShellQuote(opt.ToVer), dir, dir, base_name, base_name);
  const auto out = primary->ExecMixin->UserExecuteWithDBEnv(ctx, cmd);
  if (!out.Stdout.empty()) {
    logger::Infof("call hook script %s end, stdout:\n%s", std::string(action), out.Stdout);
  }
}

}  // namespace zuvak::upgrade
