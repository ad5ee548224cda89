// The three plugin generations without hosts: the names a 3.1.0+ archive carries, the names in
// play per action, the selections of each generation, and the exact command lines of the 2.1.x
// and 3.0.x copies.
#include "plugin/generations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "core/file.h"
#include "core/util.h"
#include "support/error_text.h"
#include "support/recording_logger.h"

namespace zuvak::plugin {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;

class PluginGenerationsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = file::TempDir(); }
  void TearDown() override { fs::remove_all(dir_); }

  // A gzip tar of `files` (path -> content) named `name`, built with the system's tar so that the
  // member names are exactly as given.
  std::string Archive(const std::string& name, const std::map<std::string, std::string>& files) {
    // The source tree sits next to the archive under its name plus .d, so archives built in one
    // test do not mix their members.
    const fs::path src = fs::path(dir_) / (name + ".d");
    std::string members;
    for (const auto& [path, content] : files) {
      fs::create_directories((src / path).parent_path());
      std::ofstream(src / path) << content;
      members += " " + util::ShellQuote(path);
    }
    const std::string out = dir_ + "/" + name;
    // Listing the files by name, relative to -C, keeps directory entries and a ./ prefix out of
    // the archive: the first case below passes the members 'Makefile' 'README'. Name parsing
    // depends on the exact number of path segments.
    const std::string cmd =
        "tar -C " + util::ShellQuote(src.string()) + " -czf " + util::ShellQuote(out) + members;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }

  std::string dir_;
};

TEST_F(PluginGenerationsTest, NamesOfASinglePluginArchive) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::vector<std::string> want;
  };
  // A name is the first segment of a two-segment member. dblink/Makefile.in counts along with
  // dblink/Makefile, so dblink is reported twice. a/b/Makefile has three segments and the
  // top-level Makefile one, and both give nothing. Duplicates are left in here; Get31xLaterPlugins
  // drops them.
  const std::vector<Case> cases = {
      {"top-level Makefile only", {{"Makefile", "install:\n"}, {"README", "x"}}, {}},
      {"a plugin directory", {{"dblink/Makefile", ""}, {"dblink/dblink.so", ""}}, {"dblink"}},
      {"a name found twice",
       {{"dblink/Makefile", ""}, {"dblink/Makefile.in", ""}},
       {"dblink", "dblink"}},
      {"deeper than two segments", {{"a/b/Makefile", ""}}, {}},
      {"no Makefile at all", {{"whale/whale.so", ""}}, {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string archive = Archive("a" + std::to_string(i++) + ".tar.gz", c.files);
    EXPECT_EQ(parse31xPluginNamesFromPkg(archive), c.want) << c.what;
  }
  // An archive that cannot be opened has to raise an error, not pass as one without plugins; its
  // wording is left open.
  EXPECT_NE(ErrorOf([&] { parse31xPluginNamesFromPkg(dir_ + "/missing.tar.gz"); }), "");
}

TEST(PluginInstallerTest, NamesInPlayPerAction) {
  struct Case {
    Action action;
    bool ge310;
    std::vector<std::string> install, download, want;
  };
  // Install takes the install list and ignores the download list. Upgrade prefers the download
  // list and falls back to the install list, as in the last two rows, but with ge310 set the
  // fallback does not apply and dblink gives nothing.
  const std::vector<Case> cases = {
      {ActionInstall, false, {"dblink"}, {"wal2json"}, {"dblink"}},
      {ActionInstall, true, {}, {"wal2json"}, {}},
      {ActionUpgrade, true, {"dblink"}, {}, {}},
      {ActionUpgrade, false, {"dblink"}, {"wal2json"}, {"wal2json"}},
      {ActionUpgrade, false, {"dblink"}, {}, {"dblink"}},
  };
  for (const Case& c : cases) {
    Installer in;
    in.SetAction(c.action);
    in.ge310 = c.ge310;
    in.Opt.NeedInstallPluginNames = c.install;
    in.Opt.NeedDownloadPluginNames = c.download;
    // The action, ge310 and both option lists are inputs and have to be set before this call; the
    // result lands in needDownloadPluginNames, not in the similarly named option.
    in.prepareWithAction();
    EXPECT_EQ(in.needDownloadPluginNames, c.want) << c.action << " ge310=" << c.ge310;
  }
  Installer bad;
  bad.SetAction(static_cast<Action>(7));
  EXPECT_EQ(ErrorOf([&] { bad.prepareWithAction(); }),
            "not support action '7' in plugin Installer");
}

std::vector<std::string> Names(const PluginTable& t) {
  std::vector<std::string> out;
  for (const auto& [name, _] : t) out.push_back(name);
  return out;
}

TEST_F(PluginGenerationsTest, Selections) {
  Installer in;
  // For 2.1.x an empty selection means the whole table of seven, and a name the table lacks, such
  // as postgis below, is dropped without an error.
  EXPECT_EQ(Names(in.Get211Plugins({})),
            (std::vector<std::string>{"dblink", "orafce", "pg_bulkload", "pg_prewarm", "pg_repack",
                                      "pg_trgm", "wal2json"}));
  EXPECT_EQ(Names(in.Get211Plugins({"pg_repack", "postgis"})),
            std::vector<std::string>{"pg_repack"});
  auto repack =
      std::dynamic_pointer_cast<DB211Plugin>(in.Get211Plugins({"pg_repack"})["pg_repack"]);
  ASSERT_TRUE(repack);
  EXPECT_EQ(repack->SpecialFileMap, (std::map<std::string, std::string>{{"pg_repack", "bin"}}));

  // For 3.1.x and later there is no table to check against: whale is taken as given, the repeated
  // dblink is merged, and an empty selection stays empty.
  EXPECT_EQ(Names(in.Get31xLaterPlugins({"dblink", "whale", "dblink"})),
            (std::vector<std::string>{"dblink", "whale"}));
  EXPECT_TRUE(in.Get31xLaterPlugins({}).empty());

  auto lg = std::make_shared<zuvak::testing::RecordingLogger>();
  in.lg = lg;
  // The database is 3.0.2 while the package's desc.json says 3.0.1, which drives both the refusal
  // and, with SkipCheckVersion, the log line.
  in.VersionCfg = dbversion::VersionCfg{"VyxDB", "3.0.2", "", "", ""};
  in.localPkgPath =
      Archive("Plugins-3.0.2.tar.gz",
              {{"plugins/desc.json",
                R"({"version": "3.0.1", "plugins": [{"name": "dblink", "files": {"dblink.so": )"
                R"("lib/postgresql"}}, {"name": "whale", "files": {}}]})"},
               {"plugins/dblink/dblink.so", "so"}});
  EXPECT_EQ(ErrorOf([&] { in.Get30xPlugins({}); }), "version mismatch: db=3.0.2, plugin=3.0.1");
  in.Opt.SkipCheckVersion = true;
  EXPECT_EQ(Names(in.Get30xPlugins({})), (std::vector<std::string>{"dblink", "whale"}));
  // Checked before the further Get30xPlugins calls, which read the same mismatched package and
  // could add to the count. The refused call added nothing.
  EXPECT_EQ(lg->Count("db version(3.0.2) and plugin version(3.0.1) mismatch, ignore"), 1);
  EXPECT_EQ(Names(in.Get30xPlugins({"dblink", "postgis"})), std::vector<std::string>{"dblink"});
  auto dblink = std::dynamic_pointer_cast<DB30xPlugin>(in.Get30xPlugins({"dblink"})["dblink"]);
  ASSERT_TRUE(dblink);
  EXPECT_EQ(dblink->Files, (std::map<std::string, std::string>{{"dblink.so", "lib/postgresql"}}));

  // SkipCheckVersion is still on, and it does not excuse a missing or unreadable desc.json.
  in.localPkgPath = Archive("no-desc.tar.gz", {{"plugins/dblink/dblink.so", ""}});
  EXPECT_EQ(ErrorOf([&] { in.Get30xPlugins({}); }), "not found desc.json in plugin package");
  in.localPkgPath = Archive("bad-desc.tar.gz", {{"plugins/desc.json", "{not json"}});
  EXPECT_TRUE(ErrorOf([&] { in.Get30xPlugins({}); }).starts_with("unmarshal desc.json: "));
}

TEST(PluginCommandLinesTest, CopiesOf211And30x) {
  const std::string app = "/opt/app", src = "/opt/tool/plugins";
  DB211Plugin bulkload("pg_bulkload",
                       {{"pg_bulkload", "bin"}, {"pg_timestamp.sql", "share/postgresql/contrib"}});
  EXPECT_EQ(bulkload.InstallCmd(app, src, true),
            "mkdir -m 700 -p '/opt/app/share/postgresql/extension' && cp -f -r "
            "'/opt/tool/plugins/pg_bulkload'/* '/opt/app/share/postgresql/extension' && mkdir -m "
            "700 -p '/opt/app/lib/postgresql' && mv -f '/opt/app/share/postgresql/extension'/*.so "
            "'/opt/app/lib/postgresql' && mkdir -m 700 -p '/opt/app/bin' && mv -f "
            "'/opt/app/share/postgresql/extension'/'pg_bulkload' '/opt/app/bin' && mkdir -m 700 "
            "-p '/opt/app/share/postgresql/contrib' && mv -f "
            "'/opt/app/share/postgresql/extension'/'pg_timestamp.sql' "
            "'/opt/app/share/postgresql/contrib'");
  DB211Plugin dblink("dblink", {});
  // Without override cp and mv get -n and leave existing files in place; with it they get -f. An
  // empty special map ends the command after the .so move.
  EXPECT_EQ(dblink.InstallCmd(app, src, false),
            "mkdir -m 700 -p '/opt/app/share/postgresql/extension' && cp -n -r "
            "'/opt/tool/plugins/dblink'/* '/opt/app/share/postgresql/extension' && mkdir -m 700 "
            "-p '/opt/app/lib/postgresql' && mv -n '/opt/app/share/postgresql/extension'/*.so "
            "'/opt/app/lib/postgresql'");

  DB30xPlugin p30;
  p30.Name = "dblink";
  p30.Files = {{"dblink.control", "share/postgresql/extension"}, {"dblink.so", "lib/postgresql"}};
  // A 3.0.x plugin has no catch-all copy: each entry of Files gets its own mkdir and cp, in map
  // order, and keeps its file name under the target directory.
  EXPECT_EQ(p30.InstallCmd(app, src, false),
            "mkdir -m 700 -p '/opt/app/share/postgresql/extension' && cp -r -n "
            "'/opt/tool/plugins/dblink/dblink.control' "
            "'/opt/app/share/postgresql/extension/dblink.control' && mkdir -m 700 -p "
            "'/opt/app/lib/postgresql' && cp -r -n '/opt/tool/plugins/dblink/dblink.so' "
            "'/opt/app/lib/postgresql/dblink.so'");
  EXPECT_TRUE(base::Contains(p30.InstallCmd(app, src, true), "cp -r -f "));
  // A name from a package is one word on the host.
  DB30xPlugin odd;
  odd.Name = "x'$(touch /tmp/p)";
  odd.Files = {{"a b.so", "lib"}};
  // The quote in the name closes the quoting, is escaped and opens it again, so x'$( becomes
  // 'x'\''$( and the command substitution stays literal text. The line is compared here, not run.
  EXPECT_EQ(odd.InstallCmd(app, src, true),
            "mkdir -m 700 -p '/opt/app/lib' && cp -r -f '/opt/tool/plugins/x'\\''$(touch "
            "/tmp/p)/a b.so' '/opt/app/lib/a b.so'");
  // Without a Makefile the script prints no-makefile and still ends with status 0, because echo is
  // its last command, so the printed word is what tells the cases apart.
  EXPECT_EQ(DB31xLaterPlugin::InstallScript("/opt/tool/plugins/dblink"),
            "\nsource ~/.zuvak_vyxdb_env;\nif [ -f '/opt/tool/plugins/dblink'/Makefile ];\nthen \n"
            "  cd '/opt/tool/plugins/dblink';make install;\nelse \n  echo \"no-makefile\";\nfi;\n");
}

}  // namespace
}  // namespace zuvak::plugin
