#include "addons/vyxha_install.h"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include "addons/cluster_dirs.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each_host.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cli/tui/tui.h"
#include "cluster/instance.h"
#include "cluster/status.h"
#include "core/cleaner.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "deploy/pkg_cache.h"
#include "remote/executor/options.h"
#include "remote/platform/distro.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"
#include "topology/metadata.h"
#include "topology/yaml/decode.h"
#include "topology/yaml/emit.h"

namespace zuvak::vyxha {
namespace {

using i18n::T;
using util::ShellQuote;

constexpr char kUnitDir[] = "/usr/lib/systemd/system/";
// How long the removal of what a failed run placed may take.
constexpr base::Duration kCleanupTimeout = std::chrono::minutes(1);
// How long the clean-up list may spend giving install directories back: a second signal ends
// the process five seconds after it comes, and the list's other entries need some of them.
constexpr base::Duration kExitHandBackTimeout = std::chrono::seconds(3);

std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// The directory part of a path up to its last "/", "" without one.
std::string ParentOf(const std::string& path) {
  const auto at = path.rfind('/');
  return at == std::string::npos ? "" : path.substr(0, at);
}

void AddOnce(std::vector<std::string>& list, const std::string& item) {
  for (const auto& x : list) {
    if (x == item) return;
  }
  list.push_back(item);
}

// Runs fn once per host of `insts` (the last instance of a host), all at once; the failures come
// back as "[host]: error" lines.
void EachHost(const base::Context& ctx, const clusterinfo::InstanceList& insts,
              const std::function<void(const base::Context&, clusterinfo::Instance&)>& fn) {
  using HostRun = clusterinfo::HostInstance;
  base::RunEachHost(
      ctx, clusterinfo::LastInstancePerHost(insts), [](const HostRun& r) { return r.first; },
      [&](const base::Context& c, const HostRun& r) { fn(c, *r.second); });
}

std::shared_ptr<clusterinfo::Instance> Primary(const clusterinfo::ClusterInfo& cinfo) {
  auto primary = cinfo.GetPrimary();
  if (!primary) throw base::Error("no primary instance in cluster");
  return primary;
}

void PreChecks(const config::Config* cfg, const InstallOption& opt) {
  if (cfg == nullptr) throw errx::Errx(errx::ErrNilConfig);
  if (cfg->DBServers.size() < 2) {
    throw base::Error("can not install vyxha, cluster should contain at least 2 instances");
  }
  if (!file::IsExist(opt.ConfigPath)) throw errx::ErrFileNotExist.WithArgs(opt.ConfigPath);
}

// The addresses of the hosts that the zones of the daemon's node.conf name, one per line of
// output; none without a usable path.
std::vector<std::string> DaemonAddresses(const base::Context& ctx, clusterinfo::Instance& primary,
                                         const std::string& conf) {
  std::vector<std::string> addrs;
  if (!IsUsablePath(conf)) return addrs;
  const std::string script = base::Sprintf(
      "#!/bin/bash\n"
      "conf=%s\n"
      "for key in $(grep '^hosts=' \"$conf\" | cut -d= -f2- | tr ',' ' '); do\n"
      "  echo $(grep -F -A2 -- \"[$key]\" \"$conf\" | grep -E '^[[:blank:]]*ip[[:blank:]]*=' | cut "
      "-d= -f2-)\n"
      "done\n",
      ShellQuote(conf));
  // Read as the database user: the file lies in that user's private directory, and what its
  // process line names is read with no more rights than that user has.
  const auto listed = primary.ExecMixin->UserExecAsScript(ctx, script).Stdout;
  for (const auto& line : base::Split(listed, "\n")) {
    if (!Trimmed(line).empty()) addrs.push_back(Trimmed(line));
  }
  return addrs;
}

}  // namespace

void CheckInstallDir(const std::string& dir, const clusterinfo::ClusterInfo& cinfo) {
  addons::RefuseOverClusterDirs("install directory", dir, cinfo);
}

void CheckInstallDirHome(const std::string& dir, const std::string& user, const std::string& home) {
  // Only a removal that would take the home with it: a directory inside it is the user's own.
  if (home.empty() || (base::path::Clean(dir) != "/" && !file::IsSub(dir, home))) return;
  throw base::Error(base::Sprintf("install directory %q overlaps the home directory %q of user %s",
                                  dir, home, user));
}

void CheckServiceName(const std::string& name) {
  static const re2::RE2 kUnit("[A-Za-z0-9_.@-]+");
  if (!re2::RE2::FullMatch(name, kUnit)) {
    throw base::Error(base::Sprintf(
        "invalid service name %q: only letters, digits, '-', '_', '.' and '@' are allowed", name));
  }
}

std::string TakeInstallDirCommand(const std::string& dir, const std::string& tree,
                                  const std::string& pkg, const std::string& conf,
                                  const std::string& state) {
  // The user owns the directory's parent and may swap the directory for a link at any time:
  // root enters it once, goes on only if that is the very directory that was there and no link,
  // and from then on works through "." alone. The user's files and directories become root's
  // and nobody else may write there; a link where the package has a directory goes, so that
  // root's unpacking writes through none; every file of the package and node.conf are then new
  // files of root's, which no descriptor that the user opened before reaches. They are made
  // without group or other write bits, so that not even an inherited access list lets the user
  // open one before the last chmod.
  // Last, what was taken: the directory itself, every other file with its change time (what
  // install.sh makes or changes gets a newer one) and every directory with its mode and owner
  // (its change time moves with each file install.sh adds). The wait puts install.sh past the
  // clock's tick, which some file systems keep in whole seconds.
  return base::Sprintf(
      "umask 022\n"
      "d=%[1]s s=%[5]s\n"
      "cd -P -- \"$d\" && [ \"$(stat -c %%d:%%i -- \"$d\")\" = \"$(stat -c %%d:%%i .)\" ] || "
      "{ echo \"$d is not a directory\" >&2; exit 1; }\n"
      "chown -R -h 0:0 . && chmod -R go-w . || exit 1\n"
      "while IFS= read -r -d '' p; do\n"
      "  if [ -L \"./$p\" ]; then rm -f \"./$p\" || exit 1; fi\n"
      "done < <(find %[2]s -mindepth 1 -type d -printf '%%P\\0')\n"
      "tar -xzf %[3]s -C . --strip-components=1 --no-same-owner --no-same-permissions && "
      "rm -f ./node.conf && cp %[4]s ./node.conf && chmod -R go-w . || exit 1\n"
      "stat -c %%d:%%i . >\"$s/top\" && find -P . \\( -type d -printf 'd %%D:%%i %%m %%U:%%G\\n' "
      "\\) -o -printf 'f %%D:%%i %%C@\\n' >\"$s/took\" && sleep 1",
      ShellQuote(dir), ShellQuote(tree), ShellQuote(pkg), ShellQuote(conf), ShellQuote(state));
}

std::string HandBackCommand(const std::string& dir, const std::string& user) {
  // -h and no -L: a link in the tree, or in its place, is changed itself and never followed.
  // By path, not through a "cd": entering a directory swapped for a link would give the user
  // whatever it points to.
  return base::Sprintf("chown -R -h %s: %s", ShellQuote(user), ShellQuote(dir));
}

std::string HandBackTakenCommand(const std::string& dir, const std::string& user,
                                 const std::string& state) {
  // Entered once and checked like the take; what the take noted decides, read before anything
  // changes hands. Deepest first, so that every directory above an entry is still root's while
  // it is given back and no name on its path can be swapped. Below a directory that install.sh
  // left to someone else, or open to others' writes without the sticky bit, a name could be
  // swapped: nothing there is given back by a path through it.
  return base::Sprintf(
      "d=%[1]s u=%[2]s s=%[3]s\n"
      "cd -P -- \"$d\" && [ \"$(stat -c %%d:%%i .)\" = \"$(cat -- \"$s/top\")\" ] || "
      "{ echo \"$d is not the directory taken\" >&2; exit 1; }\n"
      "declare -A took\n"
      "while IFS= read -r k; do took[$k]=1; done <\"$s/took\" || exit 1\n"
      "find -P . -depth \\( -type d -printf 'd %%D:%%i %%m %%U:%%G\\0%%p\\0' \\) "
      "-o -printf 'f %%D:%%i %%C@\\0%%p\\0' >\"$s/now\" || exit 1\n"
      "open=()\n"
      "while IFS= read -r -d '' k && IFS= read -r -d '' p; do\n"
      "  read -r t _ m o <<<\"$k\"\n"
      "  if [ \"$t\" = d ] && { [ \"${o%%%%:*}\" != 0 ] || (( (8#$m & 8#022) && !(8#$m & "
      "8#1000) )); }; then open+=(\"$p/\"); fi\n"
      "done <\"$s/now\"\n"
      "while IFS= read -r -d '' k && IFS= read -r -d '' p; do\n"
      "  back=${took[$k]+1}\n"
      "  for o in \"${open[@]}\"; do [[ $p == \"$o\"* ]] && back=; done\n"
      "  if [ -n \"$back\" ]; then chown -h -- \"$u\": \"$p\" || exit 1\n"
      "  else printf '%%q\\n' \"${p#./}\"; fi\n"
      "done <\"$s/now\"",
      ShellQuote(dir), ShellQuote(user), ShellQuote(state));
}

bool IsUsablePath(const std::string& path) {
  return path.starts_with("/") && path != "/" && base::path::Clean(path) == path;
}

void InstallOption::Validate(const config::Config& cfg) {
  if (!file::IsExist(ConfigPath)) throw errx::ErrFileNotExist.WithArgs(ConfigPath);
  file::CheckRegularFile(ConfigPath);
  if (!PkgPath.empty() && !PkgPath.starts_with("http") && !file::IsExist(PkgPath)) {
    throw errx::ErrFileNotExist.WithArgs(PkgPath);
  }
  if (InstallDir.empty()) {
    if (cfg.Global->BaseDir.empty()) {
      throw base::Error("please specify vyxha install dir with '-d'");
    }
    InstallDir = base::path::Join(cfg.Global->BaseDir, "vyxha");
    logger::Warnf(T("not specify install_dir, install to global.base_dir: %s"), InstallDir);
  }
  // Stored cleaned: the uninstaller takes from the record only a clean absolute path.
  InstallDir = base::path::Clean(InstallDir);
  if (!IsUsablePath(InstallDir)) {
    throw base::Error(base::Sprintf(
        "invalid install_dir %q: it must be an absolute path other than /", InstallDir));
  }
  if (!SyncStandby.empty()) {
    bool found = false;
    for (const auto& s : cfg.DBServers) found = found || s->Host == SyncStandby;
    if (!found) throw base::Error(base::Sprintf("ip %s is not in cluster", SyncStandby));
  }
  if (ServiceName.ends_with(".service")) {
    ServiceName.resize(ServiceName.size() - std::string_view(".service").size());
  }
  CheckServiceName(ServiceName);
}

std::string HAMetaData::Yaml() const {
  yaml::Node root = yaml::Node::Mapping();
  root.Add("install_dir", yaml::Node::Text(InstallDir));
  root.Add("is_install", yaml::Node::Raw(IsInstall ? "true" : "false"));
  yaml::Node hosts = yaml::Node::Sequence();
  for (const auto& h : Hosts) hosts.Push(yaml::Node::Text(h));
  root.Add("hosts", std::move(hosts));
  root.Add("service_name", yaml::Node::Text(ServiceName));
  return yaml::Emit(root);
}

void HAMetaData::Save(const std::string& path) const { file::Save(path, Yaml()); }

HAMetaData HAMetaData::FromYaml(std::string_view text) {
  const yaml::Node root = yaml::Parse(text);
  HAMetaData m;
  if (root.IsNull()) return m;
  const auto entries = yaml::MappingEntries(root, "");
  if (auto it = entries.find("install_dir"); it != entries.end()) {
    m.InstallDir = yaml::DecodeText(*it->second, "install_dir");
  }
  if (auto it = entries.find("is_install"); it != entries.end()) {
    m.IsInstall = yaml::DecodeBool(*it->second, "is_install");
  }
  if (auto it = entries.find("hosts"); it != entries.end() && !it->second->IsNull()) {
    m.Hosts = yaml::DecodeTextList(*it->second, "hosts");
  }
  if (auto it = entries.find("service_name"); it != entries.end()) {
    m.ServiceName = yaml::DecodeText(*it->second, "service_name");
  }
  return m;
}

struct Installer::Taken {
  struct Host {
    std::weak_ptr<executor::Executor> sudo;
    std::string user;
  };
  std::string dir;
  std::mutex mu;
  std::map<std::string, Host> hosts;  // by address

  // Every host's at once, within a bound: the process is about to end.
  void HandBack() {
    std::vector<std::pair<std::string, Host>> now;
    {
      std::lock_guard<std::mutex> lock(mu);
      now.assign(hosts.begin(), hosts.end());
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kExitHandBackTimeout);
    try {
      base::RunEachHostIndex(
          ctx, now.size(), [&](size_t i) { return now[i].first; },
          [&](const base::Context& c, size_t i) {
            if (auto sudo = now[i].second.sudo.lock()) {
              sudo->ExecCommand(c, HandBackCommand(dir, now[i].second.user),
                                {executor::WithSudo(true)});
            }
          });
    } catch (const std::exception& e) {
      logger::Errorf("give %s back to the database user: %s", dir, e.what());
    }
  }
};

Installer::Installer() = default;
Installer::~Installer() = default;

std::unique_ptr<Installer> NewInstaller(const base::Context& ctx, config::Config* cfg,
                                        std::shared_ptr<InstallOption> opt) {
  PreChecks(cfg, *opt);
  return NewInstallerForModel(clusterinfo::NewClusterInfo(ctx, cfg), cfg, std::move(opt));
}

std::unique_ptr<Installer> NewInstallerForModel(std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                                                config::Config* cfg,
                                                std::shared_ptr<InstallOption> opt) {
  PreChecks(cfg, *opt);
  if (cinfo->Global->EnableCM) {
    throw base::Error("current cluster is cm-enabled, not support to install vyxha");
  }
  auto in = std::make_unique<Installer>();
  in->Topo = cfg;
  in->Cinfo = std::move(cinfo);
  in->Opt = std::move(opt);
  // The model's global settings: what the command's tidied topology holds.
  config::Config view;
  view.Global = in->Cinfo->Global;
  view.DBServers = cfg->DBServers;
  in->Opt->Validate(view);
  CheckInstallDir(in->Opt->InstallDir, *in->Cinfo);
  return in;
}

void Installer::Deploy(const base::Context& ctx) {
  const auto state = clusterinfo::QueryClusterState(ctx, *Cinfo, {});
  if (state.ClusterState != "Normal") throw base::Error("cluster state is not Normal");
  if (!Opt->SkipCheck) {
    HAMetaData found;
    if (checkIsHAInstalled(ctx, &found)) {
      logger::Info(T("VyxHA has been installed on primary instance"));
      found.Save(metadata::GetVyxHAMetaPath(Cinfo->Global->ClusterName));
      return;
    }
    logger::Info(T("start verifying config file"));
  }
  // With the checks skipped, node.conf still decides the targets by its own rule.
  checkNodeConf(ctx, Opt->SkipCheck);
  if (!Opt->AssumeYes) {
    ConfirmTable();
    if (!prompter::Current()->PromptForConfirm(
            false, T("Please confirm the node that needs to install vyxha"))) {
      throw errx::Errx(errx::ErrAbortedByUser);
    }
  }
  preparePackage(ctx);
  run(ctx);
}

bool Installer::checkIsHAInstalled(const base::Context& ctx, HAMetaData* found) {
  logger::Info(T("check if VyxHA is installed"));
  auto primary = Primary(*Cinfo);
  auto sudo = primary->ExecMixin->GetSudoExecutor(ctx);
  if (!sudo) {
    logger::Error(errx::ErrNoSudoExecutor.Error());
    throw errx::Errx(errx::ErrNoSudoExecutor);
  }
  const auto proc = primary->GetHAProcess(ctx);
  if (!proc.HasProcess) return false;
  // The database user writes its own process lines: what they name is quoted, and used only
  // as a clean absolute path.
  const std::string not_found_dir =
      "VyxHA is running, but not found ha install dir, please clean it before install by zuvak";
  if (!IsUsablePath(proc.InstallDir)) throw base::Error(not_found_dir);
  auto run = [&](const std::string& cmd) { return Trimmed(sudo->ExecCommand(ctx, cmd).Stdout); };
  if (run(base::Sprintf("if [ -d %s ]; then echo 1; else echo 0; fi",
                        ShellQuote(proc.InstallDir))) == "0") {
    throw base::Error(not_found_dir);
  }
  const std::vector<std::string> addrs = DaemonAddresses(ctx, *primary, proc.ConfPath);
  static const re2::RE2 kPID("[0-9]+");
  if (!re2::RE2::FullMatch(proc.PID, kPID)) {
    throw base::Error(base::Sprintf("bad process id of VyxHA: %q", proc.PID));
  }
  const std::string loaded =
      run(base::Sprintf("systemctl status %s | grep Loaded || echo 1", proc.PID));
  if (loaded == "1") {
    throw base::Error(
        "VyxHA is running, but not found in systemd service, please clean it before install by "
        "zuvak");
  }
  static const re2::RE2 kLoaded(R"(Loaded: (.*) \((.*?)\))");
  std::string state, detail;
  if (!re2::RE2::PartialMatch(loaded, kLoaded, &state, &detail)) {
    logger::Errorf("invalid result of systemctl status:\n%s", loaded);
    throw base::Error("detected systemd service name failed");
  }
  if (state == "not-found") return false;
  const std::string unit_file = detail.substr(0, detail.find(';'));
  const std::string base = base::path::Base(unit_file);
  const std::string service = base.substr(0, base.find('.'));
  if (!IsUsablePath(unit_file) ||
      run(base::Sprintf("[ -f %s ] && echo 1 || echo 0", ShellQuote(unit_file))) == "0") {
    throw base::Error(
        "VyxHA is running,  but not found in systemd service, please clean it before install by "
        "zuvak");
  }
  found->InstallDir = proc.InstallDir;
  found->IsInstall = true;
  found->ServiceName = service;
  for (const auto& addr : addrs) {
    auto inst = Cinfo->GetInstanceByIP(addr);
    if (!inst) {
      logger::Warnf(T("address %s of the running VyxHA's configuration is not in the cluster, "
                      "skipped"),
                    addr);
      continue;
    }
    const auto out = inst->ExecMixin->ExecCommand(
        ctx, base::Sprintf("if [ -d %s ]; then echo 1; fi", ShellQuote(proc.InstallDir)));
    if (Trimmed(out.Stdout) == "1") AddOnce(found->Hosts, addr);
  }
  return true;
}

void Installer::checkNodeConf(const base::Context& ctx, bool skip_hosts) {
  conf_ = ParseHANodeConf(Opt->ConfigPath);
  conf_.Validate(ctx, *Cinfo, Opt->SyncStandby);
  TargetInstances.clear();
  auto add = [&](const std::string& host) {
    auto inst = Cinfo->GetInstanceByIP(host);
    if (!inst) throw base::Error(base::Sprintf("ip %s is not in cluster", host));
    TargetInstances.push_back(inst);
  };
  if (conf_.Config.LiteMode) {
    logger::Info(T("deploy with lite mode"));
    TargetInstances.push_back(Primary(*Cinfo));
    add(conf_.SpecifiedSync);
  } else {
    logger::Info(T("deploy with full mode"));
    for (const auto& host : conf_.installHosts) add(host);
  }
  if (skip_hosts) return;
  EachHost(ctx, TargetInstances,
           [this](const base::Context& c, clusterinfo::Instance& inst) { checkInstance(c, inst); });
  logger::Info(T("end verifying config file"));
}

void Installer::checkInstance(const base::Context& ctx, clusterinfo::Instance& inst) {
  auto& mixin = *inst.ExecMixin;
  const int port = static_cast<int>(conf_.Config.AgentPort);
  if (!mixin.IsPortFree(ctx, port)) {
    throw base::Error(base::Sprintf("agent port %d already in use", port));
  }
  if (!mixin.GetSudoExecutor(ctx)) {
    inst.L()->Error(errx::ErrNoSudoExecutor.Error());
    throw errx::Errx(errx::ErrNoSudoExecutor);
  }
  const std::string& user = inst.DBServer->User;
  CheckInstallDirHome(Opt->InstallDir, user, mixin.GetUserHome(ctx, user));
  std::vector<std::string> dirs;
  for (const auto* p :
       {&conf_.Config.PrimaryInfo, &conf_.Config.StandbyInfo, &conf_.Config.LogDir}) {
    AddOnce(dirs, ParentOf(*p));
  }
  for (const auto& dir : dirs) {
    if (!dir.starts_with("/")) continue;
    std::string out;
    try {
      out = Trimmed(mixin
                        .UserExecute(ctx, base::Sprintf("if [ -d %[1]s ]; then if [ -r %[1]s ];"
                                                        "then echo 0; else echo 1; fi; else "
                                                        "echo -1; fi",
                                                        ShellQuote(dir)))
                        .Stdout);
    } catch (const std::exception& e) {
      inst.L()->Error(e.what());
      throw;
    }
    if (out == "1") {
      throw base::Error(base::Sprintf("user %s can not access to dir %s", user, dir));
    }
    if (out == "-1") {
      std::lock_guard<std::mutex> lock(dirs_mu_);
      AddOnce(ToBeCreatedDirs, dir);
    }
  }
  const auto& zone = conf_.GetHostZone(inst.DBServer->Host);
  for (const auto& ip : base::Split(zone.PingList, ",")) {
    const auto out = mixin.UserExecute(
        ctx,
        base::Sprintf("if ping -c 1 %s >/dev/null; then echo ping_success; fi", ShellQuote(ip)));
    if (!base::Contains(out.Stdout, "ping_success")) {
      throw base::Error(
          base::Sprintf("ip %s in ping_list cannot be pinged from %s", ip, inst.DBServer->Host));
    }
  }
}

void Installer::ConfirmTable() const {
  std::vector<std::vector<std::string>> rows;
  for (const auto& inst : TargetInstances) {
    const config::DBServer& s = *inst->DBServer;
    rows.push_back({base::Sprintf("%s(%d)", s.AzName, s.AzPriority), s.Host,
                    base::Sprintf("%s(%s)", s.User, s.Group), std::to_string(s.DBPort), s.Role,
                    "db:" + s.DataDir,
                    base::ToLower(s.Role) == "cascade_standby" ? s.UpstreamHost : "-"});
  }
  tui::PrintTable({"az(priority)", "ip", "user(group)", "port", "role", "data dir", "upstream"},
                  rows);
}

void Installer::preparePackage(const base::Context& ctx) {
  if (Opt->PkgPath.empty()) {
    const auto distro = Primary(*Cinfo)->GetDistro(ctx);
    const auto pkg = distro->GetAvailableVendor().GetVyxHAPackage();
    if (!pkg) {
      throw base::Error(base::Sprintf(
          "unable to determine which installation package is suitable for the current os (%s), "
          "please use '-p' to specify by yourself",
          base::Sprintf("%s-%s-%s on %s", distro->Vendor, distro->Arch, distro->Version,
                        distro->CPUModel)));
    }
    if (Opt->VyxHAVersion.empty()) Opt->VyxHAVersion = kDefaultVersion;
    Opt->PkgPath = base::ReplaceAll(pkg->URL, "VYXHAVERSION", Opt->VyxHAVersion);
    const auto& servers = platform::PackageEndpoints();
    if (platform::IsNexusSourceServer() && !servers.mirror.empty() &&
        Opt->PkgPath.starts_with(servers.download)) {
      Opt->PkgPath = servers.mirror + Opt->PkgPath.substr(servers.download.size());
    }
  }
  if (Opt->PkgPath.starts_with("http")) {
    logger::Infof(T("using url package: %s"), Opt->PkgPath);
    // Always fetched again; a published checksum must match before anything is uploaded.
    Opt->PkgPath = install::DownloadPkg(ctx, Opt->PkgPath, true);
  } else {
    logger::Infof(T("using local package: %s"), Opt->PkgPath);
  }
}

void Installer::run(const base::Context& ctx) {
  taken_ = std::make_shared<Taken>();
  taken_->dir = Opt->InstallDir;
  // Gone with the installer; it runs before the connections close.
  cleaner::Prepend([taken = std::weak_ptr<Taken>(taken_)] {
    if (auto t = taken.lock()) t->HandBack();
  });
  try {
    EachHost(ctx, TargetInstances, [this](const base::Context& c, clusterinfo::Instance& inst) {
      deployToHost(c, inst);
    });
  } catch (...) {
    // No record is written for a failed run: nothing may stay behind that a removal would miss.
    if (!Opt->SkipRollback) undoDeployed();
    throw;
  }
  HAMetaData record{Opt->InstallDir, true, {}, Opt->ServiceName};
  for (const auto& inst : TargetInstances) AddOnce(record.Hosts, inst->DBServer->Host);
  std::exception_ptr save_err;
  try {
    record.Save(metadata::GetVyxHAMetaPath(Cinfo->Global->ClusterName));
  } catch (const std::exception& e) {
    save_err = std::current_exception();
    logger::Warn(T("save vyxha metadata failed: ") + e.what());
  }
  if (!Opt->SkipStart) {
    EachHost(ctx, TargetInstances, [this](const base::Context& c, clusterinfo::Instance& inst) {
      startService(c, inst);
    });
  }
  // The daemon runs, but without its record the run is not a success.
  if (save_err) std::rethrow_exception(save_err);
}

void Installer::deployToHost(const base::Context& ctx, clusterinfo::Instance& inst) {
  const std::string& dir = Opt->InstallDir;
  const std::string pkg = base::path::Join(dir, base::path::Base(Opt->PkgPath));
  std::vector<std::string> dirs = {dir};
  for (const auto& d : ToBeCreatedDirs) dirs.push_back(d);
  const std::string& user = inst.DBServer->User;
  auto lg = inst.L();
  // Checked here too: the host checks may have been skipped.
  CheckInstallDirHome(dir, user, inst.ExecMixin->GetUserHome(ctx, user));
  auto exec = inst.ExecMixin->GetUserExecutor(ctx);
  const std::vector<task::OptionFunc> opts = {task::WithLogger(lg),
                                              task::WithSkipRollback(Opt->SkipRollback)};
  auto chain = task::NewChain("install vyxha", exec, opts);
  task::UntarOption untar;
  untar.SkipComponents = 1;
  untar.Overwrite = true;
  chain->Mkdir(user, "700", dirs)
      .Upload(Opt->PkgPath, pkg)
      .Untar(pkg, dir, &untar)
      .Upload(Opt->ConfigPath, base::path::Join(dir, "node.conf"));
  auto undo = [&](const std::exception_ptr& err) {
    lg->Errorf("deploy failed: %s", base::ErrorText(err));
    try {
      chain->Rollback();
    } catch (const std::exception& e) {
      lg->Errorf("rollback: %s", e.what());
    }
    std::rethrow_exception(err);
  };
  try {
    chain->Run(ctx);
  } catch (...) {
    undo(std::current_exception());
  }
  lg->Debug("use sudo executor to do following steps");
  auto sudo = inst.ExecMixin->GetSudoExecutor(ctx);
  if (!sudo) {
    undo(std::make_exception_ptr(base::Error("sudo executor is required to install vyxha")));
  }
  const std::string unit = std::string(kUnitDir) + Opt->ServiceName + ".service";
  bool had_unit = false;
  // From the take until the hand-back after install.sh, the tree is root's: the user's rollback
  // or removal could not delete it, were the process killed in between.
  const std::string& host = inst.DBServer->Host;
  {
    std::lock_guard<std::mutex> lock(taken_->mu);
    taken_->hosts[host] = {sudo, user};
  }
  struct Untake {
    Taken& t;
    const std::string& host;
    ~Untake() {
      std::lock_guard<std::mutex> lock(t.mu);
      t.hosts.erase(host);
    }
  } untake{*taken_, host};
  try {
    had_unit = Trimmed(sudo->ExecCommand(ctx, base::Sprintf("if [ -e %s ]; then echo 1; fi",
                                                            ShellQuote(unit)))
                           .Stdout) == "1";
    lg->Info(T("run install.sh"));
    runInstallScript(ctx, *sudo, user, inst.DBServer->DataDir, *lg);
  } catch (...) {
    // A unit the script may have written before it failed goes with the rest; the whole tree
    // goes back to the user in any case, so that the user's rollback can remove it.
    if (!had_unit && !Opt->SkipRollback) removeUnit(*sudo, *lg);
    try {
      auto [c, cancel] = base::WithTimeout(base::Context::Background(), kCleanupTimeout);
      handBack(c, *sudo, user);
    } catch (const std::exception& e) {
      lg->Errorf("rollback: %s", e.what());
    }
    undo(std::current_exception());
  }
  lg->Info(T("deploy successfully"));
  std::lock_guard<std::mutex> lock(deployed_mu_);
  deployed_.push_back({sudo, std::move(chain), had_unit, user, lg});
}

void Installer::runInstallScript(const base::Context& ctx, executor::Executor& sudo,
                                 const std::string& user, const std::string& data_dir,
                                 logger::Logger& lg) {
  // Root's copies of the package and node.conf wait in a private directory of the sudo login.
  const std::string priv = Trimmed(sudo.ExecCommand(ctx, "mktemp -d").Stdout);
  if (!IsUsablePath(priv))
    throw base::Error(base::Sprintf("unexpected temporary directory %q", priv));
  struct Remove {
    executor::Executor& e;
    const std::string& dir;
    ~Remove() {
      try {
        auto [c, cancel] = base::WithTimeout(base::Context::Background(), kCleanupTimeout);
        e.ExecCommand(c, "rm -rf " + ShellQuote(dir));
      } catch (...) {
        // A private directory left in the temporary directory harms no one.
      }
    }
  } remove{sudo, priv};
  const std::string pkg = base::path::Join(priv, "pkg.tar.gz");
  const std::string conf = base::path::Join(priv, "node.conf");
  sudo.Upload(ctx, Opt->PkgPath, pkg);
  sudo.Upload(ctx, Opt->ConfigPath, conf);
  const std::string tree = base::path::Join(priv, "tree");
  sudo.ExecCommand(ctx, base::Sprintf("mkdir -m 700 %[1]s && tar -xzf %[2]s -C %[1]s "
                                      "--strip-components=1 --no-same-owner",
                                      ShellQuote(tree), ShellQuote(pkg)));
  // install.sh runs from the install directory, which is root's until it is given back: the
  // script reads what it finds through its own path there.
  const std::string& dir = Opt->InstallDir;
  sudo.ExecCommand(ctx, TakeInstallDirCommand(dir, tree, pkg, conf, priv),
                   {executor::WithSudo(true)});
  sudo.ExecCommand(
      ctx,
      base::Sprintf("bash %s %s %s %s", ShellQuote(base::path::Join(dir, "install.sh")),
                    ShellQuote(user), ShellQuote(data_dir), ShellQuote(Opt->ServiceName)),
      {executor::WithSudo(true)});
  // The user gets back only what was taken: a file install.sh made, or gave a setuid bit or a
  // capability, keeps them, as when root ran it in the user's own tree.
  const std::string kept = Trimmed(
      sudo.ExecCommand(ctx, HandBackTakenCommand(dir, user, priv), {executor::WithSudo(true)})
          .Stdout);
  if (!kept.empty()) {
    lg.Infof("not given back to %s, as install.sh left them, in %s:\n%s", user, dir, kept);
  }
}

void Installer::handBack(const base::Context& ctx, executor::Executor& sudo,
                         const std::string& user) {
  sudo.ExecCommand(ctx, HandBackCommand(Opt->InstallDir, user), {executor::WithSudo(true)});
}

void Installer::removeUnit(executor::Executor& sudo, logger::Logger& lg) {
  const std::string svc = ShellQuote(Opt->ServiceName);
  const std::string unit = ShellQuote(std::string(kUnitDir) + Opt->ServiceName + ".service");
  try {
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), kCleanupTimeout);
    sudo.ExecCommand(
        c,
        base::Sprintf("if [ -f %[1]s ]; then systemctl stop %[2]s; systemctl disable %[2]s; "
                      "rm -f %[1]s; systemctl daemon-reload; systemctl reset-failed %[2]s; fi; "
                      "true",
                      unit, svc),
        {executor::WithSudo(true)});
  } catch (const std::exception& e) {
    lg.Errorf("rollback: %s", e.what());
  }
}

void Installer::undoDeployed() {
  std::vector<Deployed> done;
  {
    std::lock_guard<std::mutex> lock(deployed_mu_);
    done.swap(deployed_);
  }
  for (auto& d : done) {
    if (!d.had_unit) removeUnit(*d.sudo, *d.lg);
    try {
      // What install.sh left root's too, so that the user's rollback can remove it.
      auto [c, cancel] = base::WithTimeout(base::Context::Background(), kCleanupTimeout);
      handBack(c, *d.sudo, d.user);
    } catch (const std::exception& e) {
      d.lg->Errorf("rollback: %s", e.what());
    }
    try {
      d.chain->Rollback();
    } catch (const std::exception& e) {
      d.lg->Errorf("rollback: %s", e.what());
    }
  }
}

void Installer::startService(const base::Context& ctx, clusterinfo::Instance& inst) {
  auto lg = inst.L();
  lg->Info(T("starting..."));
  base::Sleep(ctx, std::chrono::seconds(2));
  auto systemctl = [&](const std::string& op) {
    lg->Debugf("systemctl %s %s on host %s", op, Opt->ServiceName, inst.DBServer->Host);
    return inst.ExecMixin
        ->SudoExecute(ctx, base::Sprintf("systemctl %s %s", op, ShellQuote(Opt->ServiceName)))
        .Stdout;
  };
  systemctl("start");
  lg->Info(systemctl("status"));
}

std::unique_ptr<Uninstaller> NewUninstaller(const base::Context& ctx, config::Config* cfg) {
  return NewUninstallerForModel(clusterinfo::NewClusterInfo(ctx, cfg), cfg);
}

std::unique_ptr<Uninstaller> NewUninstallerForModel(std::unique_ptr<clusterinfo::ClusterInfo> cinfo,
                                                    config::Config* cfg) {
  auto un = std::make_unique<Uninstaller>();
  un->Cfg = cfg;
  un->Cinfo = std::move(cinfo);
  return un;
}

void Uninstaller::Run(const base::Context& ctx) {
  const std::string path = metadata::GetVyxHAMetaPath(Cinfo->Global->ClusterName);
  const bool has_record = file::IsExist(path);
  HAMetaData record;
  if (has_record) {
    const std::string text = file::ReadRegularFile(path, file::kMaxConfigFileSize);
    try {
      record = HAMetaData::FromYaml(text);
    } catch (const std::exception& e) {
      logger::Errorf("load vyxha metadata failed, err: %v", e.what());
      throw;
    }
  } else {
    for (const auto& inst : Cinfo->DBInsts()) record.Hosts.push_back(inst->DBServer->Host);
    record.ServiceName = kDefaultServiceName;
  }
  // The record is a local file, but its values go into root's commands all the same.
  CheckServiceName(record.ServiceName);
  if (!record.InstallDir.empty() && !IsUsablePath(record.InstallDir)) {
    throw base::Error(base::Sprintf("invalid install_dir %q in %s", record.InstallDir, path));
  }
  isUninstall = 0;
  Cinfo->LogicNodesParallelRun(ctx, [&](const base::Context& c, clusterinfo::LogicNode& ln) {
    exec(c, ln, record.ServiceName, record.InstallDir);
  });
  if (has_record && isUninstall.load() == static_cast<int32_t>(Cinfo->LogicNodes().size())) {
    logger::Info(T("uninstall VyxHA successfully"));
    if (::unlink(path.c_str()) != 0) throw file::PathError("remove", path, errno);
  }
}

void Uninstaller::exec(const base::Context& ctx, clusterinfo::LogicNode& ln, const std::string& svc,
                       const std::string& dir) {
  auto& mixin = *ln.ExecMixin;
  auto lg = ln.L() ? ln.L() : logger::Default();
  const std::string unit = std::string(kUnitDir) + svc + ".service";
  std::vector<std::string> log;
  auto keep = [&](const executor::ExecOutput& out) {
    if (!Trimmed(out.Stdout).empty()) log.push_back(Trimmed(out.Stdout));
  };
  const std::string found =
      Trimmed(mixin
                  .ExecCommand(ctx, base::Sprintf("if [ -d %s ]; then echo 1; else echo 0; fi",
                                                  ShellQuote(dir)))
                  .Stdout);
  std::string remove_dir = dir;
  bool stop = false;
  if (found == "0" || dir.empty()) {
    auto inst = ln.DBInst ? ln.DBInst : ln.MakeFakeDB();
    const auto proc = inst->GetHAProcess(ctx);
    if (!proc.HasProcess) {
      lg->Error("not installed vyxha");
      ++isUninstall;
      return;
    }
    remove_dir = proc.InstallDir;
    stop = true;
  } else {
    stop =
        Trimmed(
            mixin.ExecCommand(ctx, base::Sprintf("if [ -f %s ]; then echo 1; fi", ShellQuote(unit)))
                .Stdout) == "1";
  }
  // Each step fails the node on its own: a unit left running keeps the record. The service
  // goes also where its directory may not be removed.
  if (stop) {
    keep(mixin.SudoExecute(ctx, "systemctl stop " + ShellQuote(svc)));
    keep(mixin.SudoExecute(ctx, "systemctl disable " + ShellQuote(svc)));
    keep(mixin.SudoExecute(ctx, "rm -f " + ShellQuote(unit)));
    keep(mixin.SudoExecute(ctx, "systemctl daemon-reload"));
  }
  std::exception_ptr refused;
  try {
    // A directory read from a process line is written by the database user: removed only as a
    // clean absolute path, and as that user.
    if (!IsUsablePath(remove_dir)) {
      throw base::Error(
          base::Sprintf("install directory %q of the running vyxha is not usable", remove_dir));
    }
    CheckInstallDir(remove_dir, *Cinfo);
    CheckInstallDirHome(remove_dir, ln.User, mixin.GetUserHome(ctx, ln.User));
  } catch (...) {
    refused = std::current_exception();
  }
  if (!refused) keep(mixin.ExecAsDBUser(ctx, "rm -rf " + ShellQuote(remove_dir)));
  if (stop) keep(mixin.SudoExecute(ctx, "systemctl reset-failed"));
  if (!log.empty()) lg->Infof(T("uninstall log:\n %s"), base::Join(log, "\n"));
  if (refused) std::rethrow_exception(refused);
  ++isUninstall;
}

}  // namespace zuvak::vyxha
