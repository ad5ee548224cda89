/*
 * Installs plugins on a cluster's database instances from a single archive, which is either a
 * local file or one fetched for the run. Deploy drives the other methods and their order matters:
 * the version check sets ge310, which decides how the archive is obtained and which generation's
 * table is built. needDownloadPluginNames carries the names between the steps; it starts from the
 * option and may grow while archives are repacked, so Deploy removes repeats before confirm drops
 * what need not be installed. distributePkg then unpacks the archive once per host and tool
 * directory, and installPlugins deploys from there and removes the directory again.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "cluster/instance.h"
#include "core/archive.h"
#include "core/color.h"
#include "core/consts.h"
#include "core/env.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/semver.h"
#include "core/timer.h"
#include "core/util.h"
#include "http/download.h"
#include "http/httpcli.h"
#include "plugin/generations.h"
#include "plugin/records.h"
#include "plugin/viewer.h"
#include "remote/platform/distro.h"
#include "remote/platform/repo.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"
#include "topology/metadata.h"

namespace zuvak::plugin {

using i18n::T;

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool IsURL(const std::string& pkg) { return pkg.starts_with("http"); }

// The host and tool directory an instance's plugins are unpacked to.
std::string DirKey(const clusterinfo::Instance& inst) {
  // The newline keeps the two parts apart, so different pairs of host and directory cannot run
  // together into one key. distributePkg and installPlugins must use the same key, because one
  // unpacks per key and the other counts users per key.
  return inst.DBServer->Host + "\n" + inst.DBServer->ToolDir;
}

std::string PluginDir(const clusterinfo::Instance& inst) {
  return base::path::Join(inst.DBServer->ToolDir, "plugins");
}

// Downloads `url` into `dir`: the server's published ".sha256" companion must match where there
// is one, and a catalogue `md5` (empty: not known) must match before the archive is used.
std::string downloadFile(const base::Context& ctx, const std::string& url, const std::string& dir,
                         const std::string& md5 = "") {
  std::string url_path;
  try {
    url_path = httpcli::URLPath(url);
  } catch (const std::exception&) {
    // Whatever the parser reports, the caller sees the whole URL it passed in, not just a part of
    // it.
    throw errx::ErrInvalidURL.WithArgs(url);
  }
  // Trailing slashes go first so that the last segment is a file name: "/pkg/Plugins-x.tar.gz/"
  // becomes "Plugins-x.tar.gz". The name has to survive the download because uniformPluginPackage
  // decides by it.
  const std::string dest =
      base::path::Join(dir, base::path::Base(std::string(base::TrimRight(url_path, "/"))));
  util::DownloadVerifiedFile(ctx, url, dest, md5);
  return dest;
}

}  // namespace

// A host that matches no instance only causes a warning, so DestInsts can come out empty when
// hosts were given; Deploy refuses that case before it fetches anything. The option is copied into
// the installer, and the download step may later write to that copy.
std::unique_ptr<Installer> NewInstaller(const base::Context& ctx, config::Config* cfg,
                                        const InstallPluginOption& opt) {
  auto in = std::make_unique<Installer>();
  in->lg = logger::Default();
  in->Cinfo = clusterinfo::NewClusterInfo(ctx, cfg);
  if (!opt.Hosts.empty()) {
    for (const std::string& host : opt.Hosts) {
      auto inst = in->Cinfo->GetInstanceByIP(host);
      if (!inst) {
        in->lg->Warnf(T("not found host: %s"), host);
        continue;
      }
      in->DestInsts.push_back(inst);
    }
  } else {
    in->DestInsts = in->Cinfo->DBInsts();
  }
  in->Cfg = cfg;
  in->Opt = opt;
  in->action = ActionInstall;
  return in;
}

void Installer::prepareWithAction() {
  switch (action) {
    case ActionInstall:
      needDownloadPluginNames = Opt.NeedInstallPluginNames;
      return;
    case ActionUpgrade:
      // From 3.1.0 on an empty download list is kept as it is, because download310LaterPlugins
      // takes it to mean that an upgrade uses the local archives alone. Earlier versions have one
      // package for all plugins, so there an empty list falls back to the install names.
      needDownloadPluginNames = (ge310 || !Opt.NeedDownloadPluginNames.empty())
                                    ? Opt.NeedDownloadPluginNames
                                    : Opt.NeedInstallPluginNames;
      return;
  }
  throw base::Error(
      base::Sprintf("not support action '%d' in plugin Installer", static_cast<int>(action)));
}

void Installer::Deploy(const base::Context& ctx) {
  timer::StartTimer("total");
  // A version given through SetVersionCfg wins over the cluster's own. Every later step reads
  // VersionCfg, so it has to be filled before anything else happens.
  if (!VersionCfg) {
    auto v = Cinfo->GetVersionCfg(ctx);
    if (!v) throw base::Error("no db instance in cluster");
    VersionCfg = *v;
  }
  lg->Infof(T("cluster db version: %s"), VersionCfg->Version);
  if (VersionCfg->Vendor != "VyxDB") {
    throw base::Error(base::Sprintf(T("only VyxDB is supported for installing plugin, this "
                                      "cluster is %s"),
                                    VersionCfg->Vendor));
  }
  const auto version = semver::NewVersion(VersionCfg->Version);
  if (version.LessThan(semver::NewVersion("2.1.0"))) throw errx::Errx(errx::ErrPluginsUnsupported);
  // For example, 3.0.3 passes the 2.1.0 check above and leaves ge310 false, while 3.1.0 itself
  // sets it. prepareWithAction reads the flag, so it can only run after this line.
  ge310 = !version.LessThan(semver::NewVersion("3.1.0"));
  prepareWithAction();
  // Nothing is fetched for a run that has nowhere to install.
  if (DestInsts.empty()) {
    throw base::Error(base::Sprintf(T("none of the given hosts %v is in the cluster"), Opt.Hosts));
  }

  // Declared outside the branch so that a downloaded archive stays on disk until distributePkg has
  // uploaded it. Inside the branch the directory would be gone before the existence check below.
  std::unique_ptr<file::RemoveOnExit> remove_tmp;
  if (Opt.PluginPkg.empty() || IsURL(Opt.PluginPkg)) {
    lg->Info(T("prepare missing plugin packages from internet"));
    const std::string tmp = file::TempDir();
    remove_tmp = std::make_unique<file::RemoveOnExit>(tmp);
    localPkgPath = autoDownloadPlugin(ctx, tmp);
  } else {
    lg->Infof(T("use local plugin package: %s"), Opt.PluginPkg);
    try {
      localPkgPath = uniformPluginPackage(Opt.PluginPkg);
    } catch (...) {
      base::Wrap(base::Sprintf("uniform package %s", Opt.PluginPkg));
    }
  }
  if (!file::IsExist(localPkgPath)) throw errx::ErrFileNotExist.WithArgs(localPkgPath);
  // A plugin asked for by name that the package does not hold is a mistake, not one to pass over.
  if (action == ActionInstall && !Opt.NeedInstallPluginNames.empty()) {
    std::vector<std::string> offered;
    // From 3.1.0 on the archive's own directories say what is offered; before that the
    // generation's table does. Either way the check comes before confirm, so a mistyped name ends
    // the run before the user is asked anything or a host is touched.
    if (ge310) {
      offered = BundlePluginNames(localPkgPath);
    } else {
      for (const auto& [name, _] : GetPlugins(Opt.NeedInstallPluginNames)) offered.push_back(name);
    }
    std::vector<std::string> unknown;
    for (const std::string& name : Opt.NeedInstallPluginNames) {
      if (!Contains(offered, name) && !Contains(unknown, name)) unknown.push_back(name);
    }
    if (!unknown.empty()) {
      throw base::Error(base::Sprintf(T("not found plugins [%s] in the plugin package"),
                                      base::Join(unknown, ", ")));
    }
  }

  // Repeats are normal here: a 3.1.0+ download of mysql_fdw has the name once from the request and
  // once from the repacked archive. The first occurrence keeps its place.
  std::vector<std::string> requested;
  for (const std::string& name : needDownloadPluginNames) {
    if (!Contains(requested, name)) requested.push_back(name);
  }
  const std::vector<std::string> confirmed = confirm(ctx, requested);
  const PluginTable plugins = GetPlugins(confirmed);
  // An empty list reaches GetPlugins in two ways: no names were in play at all, or confirm dropped
  // every one of them. The second must stop here, since an empty selection otherwise stands for
  // the whole package and would install what the user just declined.
  if (plugins.empty() || (!requested.empty() && confirmed.empty())) {
    throw base::Error("not found any plugins");
  }
  std::vector<std::string> names;
  for (const auto& [name, _] : plugins) names.push_back(name);
  lg->Infof(T("will install these plugins:\n[%s]"), base::Join(names, ", "));

  distributePkg(ctx);
  installPlugins(ctx, plugins);

  for (const std::string& name : confirmed) {
    if (name != "mysql_fdw" && name != "oracle_fdw") continue;
    // Cutting four characters removes "_fdw", so mysql_fdw is reported as needing the mysql client
    // and oracle_fdw the oracle client.
    std::cout << color::Sprint(33, base::Sprintf(T("plugin [%s] is installed, you should manually "
                                                   "install so library of %s client"),
                                                 name, name.substr(0, name.size() - 4)))
              << "\n"
              << std::flush;
  }
  lg->Info(T("All done"));
  timer::StopTimer("total");
  timer::LogSummary();
}

std::string Installer::autoDownloadPlugin(const base::Context& ctx, const std::string& dir) {
  return ge310 ? download310LaterPlugins(ctx, dir) : downloadAllInOnePlugin(ctx, dir);
}

// The first target's distribution decides the package for all targets. DestInsts must not be
// empty, which Deploy has checked by the time this is called.
platform::Plugin Installer::getPluginObject(const base::Context& ctx) {
  auto distro = DestInsts.front()->GetDistro(ctx);
  return distro->GetAvailableVendor().GetPlugin(VersionCfg->Version);
}

std::string Installer::downloadAllInOnePlugin(const base::Context& ctx, const std::string& dir) {
  std::string md5;
  if (Opt.PluginPkg.empty()) {
    const platform::Plugin found = getPluginObject(ctx);
    if (found.URL.empty()) {
      throw base::Error(
          base::Sprintf("not found plugin url of db version %s", VersionCfg->Version));
    }
    // The repository's URL is stored in the option, and its MD5 goes along with it. A URL supplied
    // by the user has no known MD5, so md5 stays empty for it.
    Opt.PluginPkg = found.URL;
    md5 = found.MD5;
  }
  return downloadFile(ctx, Opt.PluginPkg, dir, md5);
}

// There are three sources, tried in this order: a URL from the user, the local archives alone for
// an upgrade without names, and the repository with its one archive per plugin. Each result is an
// all-in-one package or is turned into one, as distributePkg sends a single file.
std::string Installer::download310LaterPlugins(const base::Context& ctx, const std::string& dir) {
  if (!Opt.PluginPkg.empty()) return uniformPluginPackage(downloadFile(ctx, Opt.PluginPkg, dir));
  if (action == ActionUpgrade && needDownloadPluginNames.empty()) {
    return covertSingleToAllInOne(Opt.LocalPluginPkgs);
  }
  const platform::Plugin found = getPluginObject(ctx);
  if (found.PluginMap.empty()) {
    throw base::Error(base::Sprintf("not found plugin map for %s", VersionCfg->Version));
  }
  // Taken as a copy before the loop, because the loop appends to needDownloadPluginNames when
  // nothing was named. Testing the live list instead would turn "every plugin" into a fixed
  // selection after the first download.
  const std::set<std::string> wanted(needDownloadPluginNames.begin(),
                                     needDownloadPluginNames.end());
  const std::string tmp = file::TempDir();
  file::RemoveOnExit remove(tmp);
  lg->Debugf("create temp dir for store single plugins: %s", tmp);
  // An upgrade's local archives go into the same bundle as the downloaded ones.
  std::vector<std::string> archives = Opt.LocalPluginPkgs;
  for (const auto& [name, url] : found.PluginMap) {
    const auto md5 = found.MD5Map.find(name);
    // A plugin without a digest in the catalogue is passed on with an empty one, which
    // downloadFile takes as not known.
    const std::string digest = md5 == found.MD5Map.end() ? "" : md5->second;
    if (!wanted.empty()) {
      // Names the repository does not have are passed over here; for an install, Deploy reports
      // them once the bundle is built.
      if (!wanted.contains(name)) continue;
      try {
        archives.push_back(downloadFile(ctx, url, tmp, digest));
      } catch (...) {
        base::Wrap(base::Sprintf("download plugin %q", name));
      }
    } else {
      try {
        archives.push_back(downloadFile(ctx, url, tmp, digest));
      } catch (...) {
        base::Wrap(base::Sprintf("download db plugin %q", name));
      }
      needDownloadPluginNames.push_back(name);
    }
  }
  return covertSingleToAllInOne(archives);
}

// From 3.1.0 on the file name alone decides: one beginning with "Plugins", in that case, is used
// as it is, and any other is taken for a single-plugin archive and repacked. Earlier packages are
// returned unchanged.
std::string Installer::uniformPluginPackage(const std::string& path) {
  if (!ge310) return path;
  if (base::path::Base(path).starts_with("Plugins")) {
    lg->Debug("no need to uniform plugin package");
    return path;
  }
  return covertSingleToAllInOne({path});
}

// Unpacks all archives side by side into one "plugins" directory and packs that directory again,
// which gives the "plugins/<name>/..." layout BundlePluginNames reads. As a side effect the names
// found are added to needDownloadPluginNames; that is how a local single-plugin archive given
// without any names still becomes a named request in Deploy.
std::string Installer::covertSingleToAllInOne(const std::vector<std::string>& archives) {
  const std::string tmp = file::TempDir();
  file::RemoveOnExit remove(tmp);
  lg->Debugf("create temp dir: %s", tmp);
  const std::string plugins = base::path::Join(tmp, "plugins");
  file::MkdirAll(plugins, 0700);
  lg->Debugf("create temp plugins dir: %s", plugins);
  for (const std::string& archive : archives) {
    for (std::string& name : parse31xPluginNamesFromPkg(archive)) {
      needDownloadPluginNames.push_back(std::move(name));
    }
    try {
      util::Untar(archive, plugins);
    } catch (...) {
      base::Wrap(base::Sprintf("untar file %s", archive));
    }
    lg->Debugf("untar %s success", archive);
  }
  // The result goes to the cluster's own temporary directory because the working directory above
  // is deleted on return. The file name is fixed, so runs for the same cluster use the same path.
  const std::string tmp_dir = metadata::ClusterTmpPath(Cinfo->Global->ClusterName);
  lg->Debugf("get cluster tmp dir: %s", tmp_dir);
  file::MkdirAll(tmp_dir, 0700);
  const std::string target = base::path::Join(tmp_dir, "All-Plugins.tar.gz");
  util::GzipTar(target, {plugins});
  lg->Debugf("gzip to %s success", target);
  return target;
}

// Sorts the names into new ones, which are kept, ones already created as extensions, which are
// skipped with a warning, and ones whose files exist, which need a yes. With p1 created, p2
// installed and p3 new, the result is p3, followed by p2 if the user agrees. Override keeps every
// name and asks nothing.
std::vector<std::string> Installer::confirm(const base::Context& ctx,
                                            const std::vector<std::string>& names) {
  if (Opt.Override) return names;
  auto primary = Cinfo->GetPrimary();
  if (!primary) throw base::Error("no primary instance in cluster");
  const bool running = primary->Status(ctx) == "running";
  auto viewer = cluster::NewPluginViewer(ctx, cluster::PluginListOption{}, Cfg);
  const auto installed = viewer->GetInstalledPlugin(ctx, {});
  std::vector<std::string> created;
  // Only the primary's "postgres" database is asked, and only while the primary runs. Otherwise no
  // plugin counts as created, and one that is installed leads to a question instead of a skip.
  if (running) created = viewer->GetCreatedPlugins(ctx, *primary, "postgres", installed);
  std::vector<std::string> installed_names;
  for (const auto& p : installed) installed_names.push_back(p.Name);

  std::vector<std::string> out, skipped, ask;
  for (const std::string& name : names) {
    // This test has to come first: created holds only names that are also installed, so with the
    // order reversed no plugin would ever be skipped.
    if (Contains(created, name)) {
      skipped.push_back(name);
    } else if (Contains(installed_names, name)) {
      ask.push_back(name);
    } else {
      out.push_back(name);
    }
  }
  if (!skipped.empty()) {
    lg->Warnf(T("the plugin[%s] has been created extension, skip reinstall stage automatically."),
              base::Join(skipped, ","));
  }
  for (const std::string& name : ask) {
    if (prompter::Current()->PromptForConfirm(
            false,
            base::Sprintf(T("the plugin[%s] has been installed, do you want reinstall it again?"),
                          name))) {
      out.push_back(name);
    }
  }
  return out;
}

// Needs VersionCfg and ge310 to be set. For example, 3.0.3 goes to Get30xPlugins and 2.1.1 to
// Get211Plugins.
PluginTable Installer::GetPlugins(const std::vector<std::string>& names) {
  const auto version = semver::NewVersion(VersionCfg->Version);
  if (ge310) return Get31xLaterPlugins(names);
  if (!version.LessThan(semver::NewVersion("3.0.0"))) return Get30xPlugins(names);
  return Get211Plugins(names);
}

void Installer::distributePkg(const base::Context& ctx) {
  const std::string base_name = base::path::Base(localPkgPath);
  // One task per host and tool directory: two users on one host each get their own copy.
  std::map<std::string, std::shared_ptr<clusterinfo::Instance>> last;
  std::map<std::string, int> per_host;
  for (const auto& inst : DestInsts) {
    // Counts the distinct tool directories of a host, so it must look at the map before the next
    // line adds the key. Two instances in h1:/a and one in h1:/b give a count of 2 and the targets
    // "h1:/a" and "h1:/b".
    if (!last.contains(DirKey(*inst))) per_host[inst->DBServer->Host]++;
    last[DirKey(*inst)] = inst;
  }
  // Named by host, and by host and tool directory where a host has two.
  std::vector<std::pair<std::string, std::shared_ptr<clusterinfo::Instance>>> targets;
  for (const auto& [key, inst] : last) {
    const std::string host = inst->DBServer->Host;
    targets.emplace_back(per_host[host] > 1 ? host + ":" + inst->DBServer->ToolDir : host, inst);
  }
  base::RunEach(
      ctx, targets, base::Failures::kAll,
      [&](const base::Context& c,
          const std::pair<std::string, std::shared_ptr<clusterinfo::Instance>>& target) {
        const auto& [name, inst] = target;
        const std::string remote_file = base::path::Join(inst->DBServer->ToolDir, base_name);
        const std::string remote_dir = PluginDir(*inst);
        const std::string user = inst->DBServer->User;
        // The commands may run through sudo when there is no executor for the database user, which
        // is why the directory and its content are explicitly given to that user below.
        auto exec =
            inst->ExecMixin->DBUserExec ? inst->ExecMixin->DBUserExec : inst->ExecMixin->SudoExec;
        auto chain =
            task::NewChain("distribute plugin package", exec, {task::WithLogger(inst->L())});
        task::UntarOption opt;
        opt.Overwrite = true;
        // Drops the archive's leading "plugins/", since remote_dir already ends in it:
        // "plugins/dblink/Makefile" lands in <tool dir>/plugins/dblink/Makefile.
        opt.SkipComponents = 1;
        // The directory must exist before the archive is unpacked into it, and the recursive
        // change of owner comes last so that it covers the unpacked files.
        chain->Upload(localPkgPath, remote_file)
            .Mkdir(user, "700", {remote_dir})
            .Untar(remote_file, remote_dir, &opt)
            .Chown(user, remote_dir, true);
        try {
          chain->Run(c);
        } catch (...) {
          // The failure is held before the rollback so that an error in the rollback is only
          // logged and the first one is still reported, with the target's name in front.
          const auto err = std::current_exception();
          try {
            chain->Rollback();
          } catch (const std::exception& e) {
            inst->L()->Errorf("rollback error: %s", e.what());
          }
          try {
            std::rethrow_exception(err);
          } catch (...) {
            base::Wrap("[" + name + "]");
          }
        }
      });
}

void Installer::installPlugins(const base::Context& ctx, const PluginTable& plugins) {
  // The unpacked directory goes when the last instance installing from it has finished.
  std::map<std::string, int> users;
  for (const auto& inst : DestInsts) users[DirKey(*inst)]++;
  std::mutex mu;
  const bool keep = !env::Getenv("ZUVAK_INNER_SKIP_REMOVE_PLUGIN_DIR").empty();
  base::RunEach(ctx, DestInsts, base::Failures::kAll,
                [&](const base::Context& c, const std::shared_ptr<clusterinfo::Instance>& inst) {
                  // The destructor also runs when a command or a plugin throws, so a failed
                  // instance still gives up its share and the directory does not stay behind
                  // because of it.
                  struct Done {
                    std::function<void()> fn;
                    ~Done() { fn(); }
                  } done{[&] {
                    bool last_one;
                    {
                      std::lock_guard<std::mutex> lock(mu);
                      // The tasks share the counts, hence the lock. With two instances on one
                      // directory the count goes from 2 to 1 and nothing happens, then to 0 and
                      // that task removes it. The lock is released before the remote command, so
                      // the others need not wait for it.
                      last_one = --users[DirKey(*inst)] == 0;
                    }
                    if (!last_one || keep) return;
                    // An exception leaving a destructor would end the program, so errors stop
                    // here. The command gets a background context instead of the task's, so that
                    // cancelling the task does not cancel the cleanup.
                    try {
                      inst->ExecMixin->ExecCommand(base::Context::Background(),
                                                   "rm -rf " + util::ShellQuote(PluginDir(*inst)));
                    } catch (const std::exception&) {
                      // Its result does not count.
                    }
                  }};
                  // Made before any plugin is deployed, so each of them can count on the contrib
                  // directory being there.
                  inst->ExecMixin->UserExecute(
                      c, base::Sprintf("if [ ! -d %[1]s ];then mkdir -p %[1]s;fi",
                                       util::ShellQuote(base::path::Join(
                                           inst->DBServer->AppDir, "share/postgresql/contrib"))));
                  // The plugins go in name order, one after another on an instance. The same
                  // plugin objects serve all instances, so a Deploy must not keep per-instance
                  // state in its members.
                  for (const auto& [name, plugin] : plugins)
                    plugin->Deploy(c, *inst, PluginDir(*inst), Opt.Override);
                });
}

}  // namespace zuvak::plugin
