// The plugin installer on the test hosts, against clusters that `zuvak install` puts there from the
// builder's 2.1.1, 3.0.6 and 5.0.6 packages (one instance each) and a 5.0.6 cluster of two users on
// one host. The builder's plugin catalogue stands in for the embedded one and a loopback HTTP
// server serves its archives. The clusters are installed once, so one test walks every case.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "core/archive.h"
#include "core/consts.h"
#include "core/dbversion.h"
#include "core/encrypt.h"
#include "core/file.h"
#include "core/util.h"
#include "plugin/records.h"
#include "remote/executor/connection_cache.h"
#include "remote/executor/ssh.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "sshd.h"
#include "support/error_text.h"
#include "support/loopback_http.h"
#include "support/program_status.h"
#include "support/scripted_prompter.h"
#include "support/test_paths.h"
#include "topology/metadata.h"

namespace zuvak::plugin {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;
using zuvak::testing::LoopbackHttp;
using zuvak::testing::ScriptedPrompter;

// One cluster for InstallClusters to put on a test host. An empty second means a single instance;
// otherwise a standby of that user joins the primary on the same host.
struct ClusterSpec {
  std::string name, version;
  int host;           // host number of the first user
  std::string users;  // first user; a second one on the same host when `second` is set
  std::string second;
};

class PluginInstallerHostsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Each user is tried on each connected host, and the command ends in true, so a user that was
    // not created there does not fail the step. Exceptions are swallowed per user to let the
    // remaining ones be cleaned.
    for (const auto& [host, exec] : roots_) {
      for (const std::string& user : users_) {
        try {
          // The login session should be gone before userdel runs: the loop polls loginctl up to
          // 100 times with 0.1 s between, about 10 seconds. cron.allow is deleted when removing
          // the user's line leaves it empty.
          exec->ExecCommand(
              base::Context::Background(),
              base::Sprintf("pkill -9 -f '[/]data/%[1]s'; crontab -r -u %[1]s 2>/dev/null; "
                            "loginctl terminate-user %[1]s 2>/dev/null; for i in $(seq 100); do "
                            "loginctl show-user %[1]s >/dev/null 2>&1 || break; sleep 0.1; done; "
                            "pkill -9 -u %[1]s; userdel -r -f %[1]s >/dev/null 2>&1; groupdel "
                            "%[1]s 2>/dev/null; rm -rf /data/%[1]s; sed -i '/^%[1]s$/d' "
                            "/etc/cron.allow; [ -s /etc/cron.allow ] || rm -f /etc/cron.allow; "
                            "sed -i '/^%[1]s .*# zuvak added$/d' "
                            "/etc/security/limits.conf; true",
                            user));
        } catch (const std::exception&) {
        }
      }
    }
    // The connection cache, environment and metadata belong to the process, so a later test would
    // inherit them. work_ is empty if the test ended before creating its directory.
    executor::ResetConnectionCacheForTest();
    unsetenv(consts::kEnvHome);
    unsetenv("ZUVAK_INNER_SKIP_REMOVE_PLUGIN_DIR");
    metadata::ResetForTest();
    if (!work_.empty()) fs::remove_all(work_);
  }

  std::shared_ptr<executor::Executor> Root(int host) {
    // One root connection per host, opened on first use and kept for TearDown. The options live in
    // a map node, whose address does not change as hosts are added, so the object behind o
    // outlasts this call.
    auto& exec = roots_[host];
    if (!exec) {
      auto& o = logins_[host];
      o.Host = hosts_->HostAddr(host);
      o.User = "root";
      o.KeyFile = (*hosts_)["ZT_KEY"];
      o.ConnTimeout = std::chrono::seconds(20);
      exec = executor::NewSSH(o);
    }
    return exec;
  }
  std::string OnHost(int host, const std::string& cmd) {
    return Root(host)->ExecCommand(ctx_, cmd).Stdout;
  }
  // "1" when every path exists on the host, else the first missing one.
  std::string Missing(int host, const std::vector<std::string>& paths) {
    // Builds one command of guarded tests ending in echo 1. For paths A and B with B absent, the
    // first test passes and the second prints B and exits 0, so the missing path comes back as a
    // result instead of a failed command. The paths are not quoted and must be plain shell words.
    std::string cmd;
    for (const auto& p : paths)
      cmd += base::Sprintf("[ -e %[1]s ] || { echo %[1]s; exit 0; }; ", p);
    return OnHost(host, cmd + "echo 1");
  }

  // Writes a topology for each spec, starts the installs in parallel and then collects them. A
  // failed one makes ASSERT return from this function only, so the caller has to check
  // HasFatalFailure.
  void InstallClusters(const std::vector<ClusterSpec>& specs) {
    std::vector<std::future<std::string>> runs;
    for (const ClusterSpec& s : specs) {
      // Recorded before the install starts, so that the list is complete even when an install
      // fails.
      users_.push_back(s.users);
      if (!s.second.empty()) users_.push_back(s.second);
      std::string servers =
          base::Sprintf("  - host: %s\n    role: primary\n", hosts_->HostAddr(s.host));
      if (!s.second.empty()) {
        // The global section describes the first user, so the standby overrides user, port and
        // directories to share the host. Its port is the primary's plus 5: 28645 beside 28640 for
        // the fourth spec.
        servers += base::Sprintf(
            "  - host: %[1]s\n    role: standby\n    user: %[2]s\n    group: %[2]s\n    db_port: "
            "%[3]d\n    base_dir: /data/%[2]s\n    app_dir: /data/%[2]s/app\n    data_dir: "
            "/data/%[2]s/data\n    log_dir: "
            "/data/%[2]s/log\n    tool_dir: /data/%[2]s/tool\n    tmp_dir: /data/%[2]s/tmp\n",
            hosts_->HostAddr(s.host), s.second, port_ + 5);
      }
      const std::string topo = base::Sprintf(
          "global:\n  cluster_name: %s\n  user: %s\n  group: %s\n  db_password: %s\n  db_port: "
          "%d\n  base_dir: /data/%s\n  ssh_option:\n    user: %s\n    key_file: "
          "%s\ndb_servers:\n%s",
          s.name, s.users, s.users, password_, port_, s.users, (*hosts_)["ZT_SUDO_NOPASS_USER"],
          (*hosts_)["ZT_KEY"], servers);
      // Clusters are ten ports apart, in spec order: 28610, 28620, 28630, 28640. The confirmation
      // step connects to 28630 by number, so the order of the specs matters.
      port_ += 10;
      const std::string path = work_ + "/" + s.name + ".yml";
      std::ofstream(path) << topo;
      const std::string cmd =
          base::Sprintf("%s install -f %s -y --skip-check-os -p %s/vyxdb-%s.tar.gz%s >%s.out 2>&1",
                        zuvak::testing::ProgramPath(), path, pkgs_, s.version,
                        // The stand-ins build no standby of another user on the primary's host;
                        // the distribution needs the installation only.
                        s.second.empty() ? "" : " --skip-launch-db", path);
      // cmd and path are captured by value because they are gone once the loop moves on. The
      // result is empty on success, else the program's saved output.
      runs.push_back(std::async(std::launch::async, [cmd, path] {
        return zuvak::testing::RunProgram(cmd) == 0 ? std::string()
                                                    : file::ReadContent(path + ".out");
      }));
    }
    // If the ASSERT returns early, the remaining futures come from std::async and their
    // destructors wait, so no install keeps running past this function.
    for (auto& r : runs) {
      const std::string failed = r.get();
      ASSERT_EQ(failed, "") << "install failed";
    }
  }

  // An installer of the stored cluster `name`.
  std::unique_ptr<Installer> Make(const std::string& name, InstallPluginOption opt = {}) {
    // The installer gets a raw pointer to the configuration, so cfgs_ keeps it for the life of the
    // fixture; unique_ptr keeps its address fixed when the vector grows. The stored metadata is
    // read afresh on each call.
    cfgs_.push_back(std::make_unique<config::Config>(metadata::GetClusterConfig(name)));
    return NewInstaller(ctx_, cfgs_.back().get(), opt);
  }
  // Returns the error message, or an empty string on success. A given version replaces the
  // cluster's own before Deploy runs, which lets a test reach other catalogue entries without
  // another cluster.
  std::string Deploy(const std::string& name, InstallPluginOption opt = {},
                     std::optional<dbversion::VersionCfg> version = std::nullopt) {
    auto in = Make(name, std::move(opt));
    if (version) in->SetVersionCfg(*version);
    return ErrorOf([&] { in->Deploy(ctx_); });
  }
  std::string Plugins(const std::string& file) { return pkgs_ + "/plugins/" + file; }
  // The program's exit status and its output (both streams).
  std::pair<int, std::string> Program(const std::string& args) {
    const std::string out = work_ + "/program.out";
    const int rc = zuvak::testing::RunProgram(
        base::Sprintf("LANG=C %s %s >%s 2>&1", zuvak::testing::ProgramPath(), args, out));
    return {rc, file::ReadContent(out)};
  }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
  base::Context ctx_;
  std::string work_, pkgs_, password_;
  int port_ = 28610;
  std::vector<std::string> users_;
  std::map<int, executor::SSHOption> logins_;
  std::map<int, std::shared_ptr<executor::Executor>> roots_;
  std::vector<std::unique_ptr<config::Config>> cfgs_;
};

TEST_F(PluginInstallerHostsTest, ThreeGenerationsOnInstalledClusters) {
  ZT_NEED_HOSTS(hosts);
  hosts_ = hosts;
  work_ = file::TempDir();
  pkgs_ = work_ + "/pkgs";
  const std::string home = work_ + "/home";
  // Set before InitMetadata, and in the environment so that the zuvak processes started later
  // share this home with the test's own calls.
  setenv(consts::kEnvHome, home.c_str(), 1);
  setenv("ZUVAK_NO_CHECK_VERSION", "true", 1);
  fs::create_directories(home + "/profile/os");
  fs::copy_file(zuvak::testing::SourceDir() + "/tests/fixtures/profile/os/debian12-x86_64.yaml",
                home + "/profile/os/debian12-x86_64.yaml");
  metadata::InitMetadata();
  platform::LoadEmbededFiles(home + "/profile/os");

  const std::string root = pkgs_ + "/plugins";
  // The server starts before the packages exist because the builder is given its URL. The handler
  // reads from disk on each request, so archives created later are found.
  LoopbackHttp http([root](const LoopbackHttp::Request& r) {
    const std::string path = root + "/" + r.path.substr(std::string("/plugins/").size());
    if (!r.path.starts_with("/plugins/") || !file::IsFile(path)) {
      return LoopbackHttp::Text("not found", 404, "Not Found");
    }
    return LoopbackHttp::Text(file::ReadContent(path));
  });
  ASSERT_EQ(std::system(base::Sprintf("python3 %s/tests/harness/mkpkg -o %s --plugin-url %s "
                                      "vyxdb-2.1.1.tar.gz vyxdb-3.0.6.tar.gz vyxdb-5.0.6.tar.gz "
                                      "plugins >/dev/null",
                                      zuvak::testing::SourceDir(), pkgs_, http.URL("/plugins"))
                            .c_str()),
            0);
  // The test hook: the builder's catalogue in place of the embedded one.
  platform::loadPluginRepo(file::ReadContent(root + "/plugin-repo.yaml"));
  // The fixed parts supply an upper and a lower case letter, a symbol and a digit whatever the
  // random middle holds. The topology carries the encrypted form.
  password_ = encrypt::Encrypt("Zt_" + util::RandomString(8, 1) + "9");
  // A random tag keeps the cluster names, users and /data directories of different runs apart.
  const std::string tag = util::RandomString(4, 2);
  const std::string c21 = "ztp21" + tag, c30 = "ztp30" + tag, c50 = "ztp50" + tag,
                    c2u = "ztp2u" + tag;
  InstallClusters({{c21, "2.1.1", 1, "ztq21" + tag, ""},
                   {c30, "3.0.6", 2, "ztq30" + tag, ""},
                   {c50, "5.0.6", 1, "ztq50" + tag, ""},
                   {c2u, "5.0.6", 2, "ztqa" + tag, "ztqb" + tag}});
  if (HasFatalFailure()) return;
  const std::string app21 = "/data/ztq21" + tag + "/app", app30 = "/data/ztq30" + tag + "/app",
                    app50 = "/data/ztq50" + tag + "/app";
  const std::string tool21 = "/data/ztq21" + tag + "/tool", tool50 = "/data/ztq50" + tag + "/tool";

  {
    SCOPED_TRACE("2.1.1 from the repository: the seven plugins of the table, nothing asked");
    // The script has no answers prepared; an empty asked() shows that nothing was put to the user.
    auto script = std::make_shared<ScriptedPrompter>();
    prompter::SetCurrent(script);
    EXPECT_EQ(Deploy(c21), "");
    EXPECT_TRUE(script->asked().empty());
    EXPECT_EQ(
        Missing(
            1, {app21 + "/bin/pg_bulkload", app21 + "/bin/postgresql",
                app21 + "/lib/postgresql/pg_bulkload.so", app21 + "/lib/postgresql/pg_timestamp.so",
                app21 + "/share/postgresql/contrib/pg_timestamp.sql",
                app21 + "/share/postgresql/contrib/uninstall_pg_timestamp.sql",
                app21 + "/share/postgresql/extension/pg_bulkload.control", app21 + "/bin/pg_repack",
                app21 + "/lib/postgresql/orafce.so", app21 + "/lib/postgresql/wal2json.so"}),
        "1");
    // grep -c prints 0 but exits 1 when nothing matches, hence the || true. Zero shows that no .so
    // file stayed behind in the extension directory after the copy.
    EXPECT_EQ(OnHost(1, "ls " + app21 + "/share/postgresql/extension | grep -c '\\.so$' || true"),
              "0");
    EXPECT_EQ(OnHost(1, "[ -e " + tool21 + "/plugins ] && echo kept || echo gone"), "gone");
    prompter::SetCurrent(nullptr);
  }
  {
    SCOPED_TRACE("wrong md5 (bundle and single plugin) and a wrong companion: nothing uploaded");
    // Compared again at the end of the block: a refused download may not leave anything in either
    // tool directory.
    const std::string before = OnHost(1, "ls " + tool21 + " " + tool50);
    const std::string bundle = Deploy(c21, {}, dbversion::VersionCfg{"VyxDB", "3.0.5", "", "", ""});
    EXPECT_TRUE(base::Contains(bundle, http.URL("/plugins/Plugins-3.0.6-CentOS-x86_64.tar.gz")))
        << bundle;
    const std::string single = Deploy(c50, {}, dbversion::VersionCfg{"VyxDB", "5.0.5", "", "", ""});
    EXPECT_TRUE(base::Contains(single, "md5")) << single;
    EXPECT_TRUE(base::Contains(single, "/plugins/dblink-1.0-5.0.6-01-CentOS-x86_64.tar.gz"))
        << single;
    const std::string companion =
        Deploy(c50, {}, dbversion::VersionCfg{"VyxDB", "5.0.4", "", "", ""});
    EXPECT_TRUE(base::Contains(companion, "download plugin") ||
                base::Contains(companion, "download db plugin"))
        << companion;
    EXPECT_EQ(OnHost(1, "ls " + tool21 + " " + tool50), before);
  }
  {
    SCOPED_TRACE("5.0.6 from the repository: merged, make install per instance, whale skipped");
    EXPECT_EQ(Deploy(c50), "");
    EXPECT_EQ(Missing(1, {app50 + "/lib/postgresql/dblink.so",
                          app50 + "/share/postgresql/extension/pg_trgm.control",
                          app50 + "/lib/postgresql/wal2json.so",
                          app50 + "/lib/postgresql/pg_prewarm.so"}),
              "1");
    EXPECT_EQ(OnHost(1, "[ -e " + app50 + "/lib/postgresql/whale.so ] && echo yes || echo no"),
              "no");
    const std::string merged = metadata::ClusterTmpPath(c50) + "/All-Plugins.tar.gz";
    const auto entries = util::ListArchive(merged);
    // An empty listing would let the loop below pass without checking a thing.
    ASSERT_FALSE(entries.empty());
    for (const auto& e : entries) EXPECT_TRUE(e.starts_with("plugins/")) << e;
    EXPECT_EQ(OnHost(1, "[ -f " + tool50 + "/All-Plugins.tar.gz ] && echo yes"), "yes");
  }
  {
    SCOPED_TRACE("-p on 3.0.6: desc.json, version mismatch, --skip-check-version, no desc.json");
    InstallPluginOption opt;
    opt.Override = true;
    // Through the command line: the flags fill the option.
    const auto mismatch =
        Program(base::Sprintf("cluster -n %s install-plugin --override -p %s", c30,
                              Plugins("Plugins-3.0.6-CentOS-x86_64-desc-3.0.1.tar.gz")));
    EXPECT_EQ(mismatch.first, 1);
    EXPECT_TRUE(base::Contains(mismatch.second, "version mismatch: db=3.0.6, plugin=3.0.1"))
        << mismatch.second;
    opt.PluginPkg = Plugins("Plugins-3.0.6-CentOS-x86_64-no-desc.tar.gz");
    EXPECT_EQ(Deploy(c30, opt), "not found desc.json in plugin package");
    EXPECT_EQ(OnHost(2, "ls /data/ztq30" + tag + "/tool | grep -c Plugins || true"), "0")
        << "nothing was distributed yet";
    const auto installed =
        Program(base::Sprintf("cluster -n %s install-plugin --override -P dolphin,oracle_fdw -p %s",
                              c30, Plugins("Plugins-3.0.6-CentOS-x86_64.tar.gz")));
    EXPECT_EQ(installed.first, 0) << installed.second;
    EXPECT_TRUE(base::Contains(installed.second,
                               "plugin [oracle_fdw] is installed, you should manually install so "
                               "library of oracle client"))
        << installed.second;
    EXPECT_EQ(Missing(2, {app30 + "/lib/postgresql/dolphin.so",
                          app30 + "/share/postgresql/extension/oracle_fdw.control"}),
              "1");
    EXPECT_EQ(OnHost(2, "[ -e " + app30 + "/lib/postgresql/dblink.so ] && echo yes || echo no"),
              "no");
    opt.NeedInstallPluginNames = {"whale"};
    // The package again declares 3.0.1 against a 3.0.6 database, this time by URL; with the check
    // skipped it installs, and whale.so is the proof.
    opt.SkipCheckVersion = true;
    opt.PluginPkg = http.URL("/plugins/Plugins-3.0.6-CentOS-x86_64-desc-3.0.1.tar.gz");
    EXPECT_EQ(Deploy(c30, opt), "");
    EXPECT_EQ(Missing(2, {app30 + "/lib/postgresql/whale.so"}), "1");
  }
  {
    SCOPED_TRACE("-p on 5.0.6: all-in-one without -P, single archives by path and URL");
    InstallPluginOption opt;
    opt.Override = true;
    opt.PluginPkg = Plugins("Plugins-5.0.6-CentOS-x86_64.tar.gz");
    // This package needs names. A single archive also works with an empty list, as wal2json does
    // after the clear() below.
    EXPECT_EQ(Deploy(c50, opt), "not found any plugins");
    // The repository step already installed both libraries, so they are removed first; finding
    // them again proves that the new runs put them there.
    OnHost(1,
           "rm -f " + app50 + "/lib/postgresql/dblink.so " + app50 + "/lib/postgresql/wal2json.so");
    opt.PluginPkg = Plugins("dblink-1.0-5.0.6-01-CentOS-x86_64.tar.gz");
    opt.NeedInstallPluginNames = {"dblink"};
    EXPECT_EQ(Deploy(c50, opt), "");
    EXPECT_EQ(Missing(1, {app50 + "/lib/postgresql/dblink.so"}), "1");
    opt.NeedInstallPluginNames.clear();
    opt.PluginPkg = http.URL("/plugins/wal2json-1.0-5.0.6-01-CentOS-x86_64.tar.gz");
    EXPECT_EQ(Deploy(c50, opt), "") << "a missing companion is no refusal";
    EXPECT_EQ(Missing(1, {app50 + "/lib/postgresql/wal2json.so"}), "1");
    opt.PluginPkg = http.URL("/plugins/dblink-1.0-5.0.4-01-CentOS-x86_64.tar.gz");
    const std::string before = OnHost(1, "ls " + tool50);
    EXPECT_NE(Deploy(c50, opt), "");
    EXPECT_EQ(OnHost(1, "ls " + tool50), before);
  }
  {
    SCOPED_TRACE("confirmation: created extension skipped, asked once the primary is stopped");
    const std::string user = "ztq50" + tag;
    // The statement sits in single quotes inside a double-quoted su command, so it can hold
    // neither kind of quote. 28630 is the port that InstallClusters gave to c50, the third spec.
    auto sql = [&](const std::string& stmt) {
      return OnHost(1, base::Sprintf("su - %s -c \". ~/.zuvak_vyxdb_env; gsql -d postgres -p %d "
                                     "-t -A -c '%s'\"",
                                     user, 28630, stmt));
    };
    sql("CREATE EXTENSION IF NOT EXISTS dblink");
    auto script = std::make_shared<ScriptedPrompter>();
    prompter::SetCurrent(script);
    InstallPluginOption opt;
    opt.NeedInstallPluginNames = {"dblink"};
    // The extension exists in the database, so dblink is dropped without a question and nothing
    // remains to install.
    EXPECT_EQ(Deploy(c50, opt), "not found any plugins");
    EXPECT_TRUE(script->asked().empty());
    // pg_trgm has its files in place from the repository step but was not created as an extension
    // here, so the user is asked, and answering no takes it out of the run.
    script->Confirm(false,
                    "the plugin[pg_trgm] has been installed, do you want reinstall it again?");
    opt.NeedInstallPluginNames = {"pg_trgm"};
    EXPECT_EQ(Deploy(c50, opt), "not found any plugins");
    EXPECT_EQ(script->asked().size(), 1u);
    // With the primary stopped the database cannot be asked about its extensions, so dblink is no
    // longer skipped silently but put to the user. The count of two below covers both questions of
    // this script.
    OnHost(1, base::Sprintf("su - %s -c '. ~/.zuvak_vyxdb_env; gs_ctl stop -D /data/%s/data'", user,
                            user));
    script->Confirm(true, "the plugin[dblink] has been installed");
    opt.NeedInstallPluginNames = {"dblink"};
    EXPECT_EQ(Deploy(c50, opt), "");
    EXPECT_EQ(script->asked().size(), 2u);
    prompter::SetCurrent(nullptr);
  }
  {
    SCOPED_TRACE("two users on one host: each tool directory gets the archive");
    const std::string a = "/data/ztqa" + tag, b = "/data/ztqb" + tag;
    InstallPluginOption opt;
    opt.Override = true;
    opt.NeedInstallPluginNames = {"dblink"};
    EXPECT_EQ(Deploy(c2u, opt), "");
    EXPECT_EQ(Missing(2, {a + "/app/lib/postgresql/dblink.so", b + "/app/lib/postgresql/dblink.so",
                          a + "/tool/All-Plugins.tar.gz", b + "/tool/All-Plugins.tar.gz"}),
              "1");
    // ls reports missing paths on the discarded error stream, so wc counts the directories left: 0
    // means both were cleaned up.
    EXPECT_EQ(OnHost(2, "ls -d " + a + "/tool/plugins " + b + "/tool/plugins 2>/dev/null | wc -l"),
              "0");
    // Keeps the unpacked plugins directory, which the run before removed, so that the Makefile
    // under each user's tool directory can be seen.
    setenv("ZUVAK_INNER_SKIP_REMOVE_PLUGIN_DIR", "1", 1);
    EXPECT_EQ(Deploy(c2u, opt), "");
    EXPECT_EQ(
        Missing(2, {a + "/tool/plugins/dblink/Makefile", b + "/tool/plugins/dblink/Makefile"}),
        "1");
  }
}

}  // namespace
}  // namespace zuvak::plugin
