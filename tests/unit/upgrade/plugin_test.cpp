// The plugin upgrader without hosts: the shipped rules and which plugins they select, the plugin
// directory's package map, the skip switch, the operator's question, the installer's option, and
// the extension package and hook configuration on this machine.
#include "upgrade/plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "core/archive.h"
#include "core/embed.h"
#include "core/semver.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "topology/metadata.h"
#include "upgrade_testing.h"

namespace zuvak::upgrade {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;
using zuvak::testing::ScriptedPrompter;
using Names = std::vector<std::string>;
using PkgMap = std::map<std::string, std::string>;

PluginUpgrader Selected(const std::string& src, const std::string& to, const Names& installed,
                        const PkgMap& packages = {}) {
  PluginUpgrader u;
  u.opt.SrcVer = src;
  u.opt.ToVer = to;
  u.initWaitUpgradePlugin(installed, packages);
  return u;
}

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "echo " << p.filename().string() << "\n";
}

// The shipped rule file, first matching rule, and what it selects from the installed plugins.
TEST(PluginRulesTest, ShippedRulesSelectThePlugins) {
  InitGlobalUpgradePluginRule(embed::Read("upgrade/plugin.yaml"));
  ASSERT_EQ(AllPluginRules().size(), 9u);
  struct Case {
    std::string src, to;
    Names installed;
    PkgMap packages;
    Names names;
    PkgMap wait;
  };
  const Case cases[] = {
      // 3.0.5+ to 5.0: postgres_fdw and dolphin are part of the target, orafce is in whale.
      {"3.0.5",
       "5.0.6",
       {"orafce", "dolphin", "postgres_fdw", "pg_trgm"},
       {},
       {"orafce", "pg_trgm"},
       {{"whale", ""}, {"pg_trgm", ""}}},
      // Two-digit patch numbers: 3.0.5+ to 3.0.6+ drops postgres_fdw, the rest is the bundle.
      {"3.0.10",
       "3.0.11",
       {"postgres_fdw", "orafce", "dblink"},
       {{"Plugins", "/p/Plugins-3.0.11-x.tar.gz"}},
       {"orafce", "dblink"},
       {{"Plugins", "/p/Plugins-3.0.11-x.tar.gz"}}},
      // Below 3.0.5 within 3.0: everything, postgres_fdw included, from the bundle.
      {"3.0.1",
       "3.0.6",
       {"postgres_fdw", "orafce"},
       {},
       {"postgres_fdw", "orafce"},
       {{"Plugins", ""}}},
      // Below 3.0.5 to 5.1: postgres_fdw is still reinstalled.
      {"3.0.3",
       "5.1.0",
       {"postgres_fdw", "dolphin", "orafce"},
       {},
       {"postgres_fdw", "orafce"},
       {{"postgres_fdw", ""}, {"whale", ""}}},
      // Within 5.0: dblink stays, pg_trgm comes from the plugin directory.
      {"5.0.6",
       "5.0.7",
       {"dblink", "pg_trgm", "whale"},
       {{"pg_trgm", "/p/pg_trgm-1.0-5.0.7-01-x.tar.gz"}},
       {"pg_trgm", "whale"},
       {{"pg_trgm", "/p/pg_trgm-1.0-5.0.7-01-x.tar.gz"}, {"whale", ""}}},
      // No rule for 2.1 to 5.0: every plugin under its own name.
      {"2.1.0",
       "5.0.6",
       {"postgres_fdw", "orafce"},
       {},
       {"postgres_fdw", "orafce"},
       {{"postgres_fdw", ""}, {"orafce", ""}}},
  };
  for (const Case& c : cases) {
    const PluginUpgrader u = Selected(c.src, c.to, c.installed, c.packages);
    EXPECT_EQ(u.waitUpgradePluginNames, c.names) << c.src << " -> " << c.to;
    EXPECT_EQ(u.waitUpgradePlugin, c.wait) << c.src << " -> " << c.to;
  }
}

TEST(PluginRulesTest, BadRuleFiles) {
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"plugins: []\n", "must be a list of rules"},
      {"- {src_ver: '3.0.(', dst_ver: 5.0.*}\n", "[0].src_ver: bad pattern"},
      {"- {src_ver: 3.0.*, dst_ver: 5.0.*, rule: [a]}\n", "[0].rule"},
  };
  for (const Case& c : cases) {
    const std::string err = ErrorOf([&] { InitGlobalUpgradePluginRule(c.doc); });
    EXPECT_NE(err.find(c.error), std::string::npos) << c.doc << " -> " << err;
  }
  // A failed decode keeps the list it had.
  InitGlobalUpgradePluginRule("- {src_ver: '^5', dst_ver: '^5', rule: {dblink: ''}}\n");
  EXPECT_NE(ErrorOf([] { InitGlobalUpgradePluginRule("x: 1\n"); }), "");
  ASSERT_EQ(AllPluginRules().size(), 1u);
  EXPECT_EQ(Selected("5.0.6", "5.0.7", {"dblink"}).waitUpgradePluginNames, Names{});
  EXPECT_EQ(Selected("3.0.6", "5.0.7", {"dblink"}).waitUpgradePluginNames, Names{"dblink"});
  InitGlobalUpgradePluginRule(embed::Read("upgrade/plugin.yaml"));
}

// Keys up to the first "-"; a later version of one plugin replaces the earlier one; checksum
// companions are never taken for packages.
TEST(PluginRulesTest, PackageMapOfAPluginDirectory) {
  const fs::path dir = fs::path(::testing::TempDir()) / "plugin-pkgs";
  fs::remove_all(dir);
  for (const char* name :
       {"whale-1.0-5.0.6-01-openEuler-x86_64.tar.gz", "pg_trgm-1.0-5.0.6-01-Debian-x86_64.tar.gz",
        "pg_trgm-1.0-5.0.6-01-Debian-x86_64.tar.gz.sha256",
        "pg_trgm-1.0-5.0.7-01-Debian-x86_64.tar.gz",
        "pg_trgm-1.0-5.0.7-01-Debian-x86_64.tar.gz.sha256", "README"}) {
    Touch(dir / name);
  }
  const std::string d = dir.string();
  EXPECT_EQ(PluginPackageMap(d),
            (PkgMap{{"README", d + "/README"},
                    {"pg_trgm", d + "/pg_trgm-1.0-5.0.7-01-Debian-x86_64.tar.gz"},
                    {"whale", d + "/whale-1.0-5.0.6-01-openEuler-x86_64.tar.gz"}}));
  EXPECT_NE(ErrorOf([&] { PluginPackageMap(d + "/nosuch"); }), "");
  fs::remove_all(dir);
}

TEST(PluginRulesTest, OnlyExactTrueSkipsPluginWork) {
  EXPECT_TRUE(ParseSkipUpgradePlugin("true"));
  for (const char* v : {"TRUE", "1", "True", "", "true "}) {
    EXPECT_FALSE(ParseSkipUpgradePlugin(v)) << v;
  }
  EXPECT_FALSE(ParseSkipUpgradePlugin(nullptr));
}

class PluginHintTest : public ::testing::Test {
 protected:
  void SetUp() override { prompter::SetCurrent(scripted_); }
  void TearDown() override { prompter::SetCurrent(nullptr); }
  std::shared_ptr<ScriptedPrompter> scripted_ = std::make_shared<ScriptedPrompter>();
};

TEST_F(PluginHintTest, QuestionListsTheSortedPlugins) {
  PluginUpgrader all = Selected("3.0.5", "5.0.6", {"pg_trgm", "orafce", "dolphin"});
  PluginUpgrader some = Selected("5.0.6", "5.0.7", {"whale", "pg_trgm"});
  some.opt.Hosts = {"10.0.0.1", "10.0.0.2"};
  scripted_->Confirm(true).Confirm(true).Confirm(false);
  all.Hint(false);
  some.Hint(false);
  EXPECT_EQ(ErrorOf([&] { all.Hint(false); }), "[ZUVAK-4038] abort operation by user");
  ASSERT_EQ(scripted_->asked().size(), 3u);
  EXPECT_EQ(scripted_->asked()[0].label, "Then will upgrade the plugin list: orafce,pg_trgm");
  EXPECT_EQ(scripted_->asked()[0].def, 0);  // default no
  EXPECT_EQ(scripted_->asked()[1].label,
            "Then will upgrade the plugin list in nodes[10.0.0.1,10.0.0.2]: pg_trgm,whale");
  // Nothing asked with assume-yes or with nothing to reinstall.
  all.Hint(true);
  Selected("5.0.6", "5.0.7", {"dblink"}).Hint(false);
  EXPECT_EQ(scripted_->asked().size(), 3u);
}

TEST(PluginInstallOptionTest, BundleOrSinglePackages) {
  PluginUpgrader old =
      Selected("3.0.1", "3.0.6", {"orafce", "dblink"}, {{"Plugins", "/p/Plugins-3.0.6-x.tar.gz"}});
  old.opt.Hosts = {"10.0.0.2"};
  const auto o30 = old.getInstallPluginOption(semver::NewVersion("3.0.6"));
  EXPECT_EQ(o30.PluginPkg, "/p/Plugins-3.0.6-x.tar.gz");
  EXPECT_TRUE(o30.LocalPluginPkgs.empty());
  EXPECT_TRUE(o30.NeedDownloadPluginNames.empty());
  EXPECT_EQ(o30.NeedInstallPluginNames, (Names{"orafce", "dblink"}));
  EXPECT_EQ(o30.Hosts, Names{"10.0.0.2"});
  EXPECT_TRUE(o30.Override);

  const PluginUpgrader now = Selected("5.0.6", "5.0.7", {"pg_trgm", "whale", "orafce"},
                                      {{"pg_trgm", "/p/pg_trgm-1.0-5.0.7-01-x.tar.gz"}});
  const auto o50 = now.getInstallPluginOption(semver::NewVersion("5.0.7"));
  EXPECT_EQ(o50.PluginPkg, "");
  EXPECT_EQ(o50.LocalPluginPkgs, Names{"/p/pg_trgm-1.0-5.0.7-01-x.tar.gz"});
  EXPECT_EQ(o50.NeedDownloadPluginNames, (Names{"orafce", "whale"}));
  EXPECT_EQ(o50.NeedInstallPluginNames, (Names{"pg_trgm", "whale", "orafce"}));
  EXPECT_TRUE(o50.Hosts.empty());
  EXPECT_TRUE(o50.Override);
}

TEST(PluginHookConfigTest, ScriptsByAction) {
  PluginHookConfig h;
  h.AfterPreUpgradeScript = "/u/after_pre";
  h.OnCommitScript = "/u/commit";
  EXPECT_EQ(h.GetScript(kAfterPreUpgradeScript), "/u/after_pre");
  EXPECT_EQ(h.GetScript(kOnCommitScript), "/u/commit");
  EXPECT_EQ(h.GetScript(kBeforePreUpgradeScript), "");
  EXPECT_EQ(h.GetScript("OnCommitScript"), "");
  EXPECT_EQ(h.GetFiles(), (Names{"", "/u/after_pre", "", "", "", "", "", "", "/u/commit"}));
}

// The extension package on this machine: where it is looked for and packed, what a target below
// 5.0.2 needs, and the hook files of a local directory.
class PluginExtensionTest : public testing::UpgradeTest {
 protected:
  PluginUpgrader& Make(const std::string& to, const Names& waiting = {}) {
    u_ = std::make_unique<PluginUpgrader>();
    u_->cinfo = Model();
    u_->opt.SrcVer = "5.0.1";
    u_->opt.ToVer = to;
    u_->ge502 = semver::NewVersion(to).Compare(semver::NewVersion("5.0.2")) >= 0;
    u_->waitUpgradePluginNames = waiting;
    for (const auto& n : waiting) u_->waitUpgradePlugin[n] = "";
    return *u_;
  }
  fs::path ExtDir() {
    return fs::path(metadata::ClusterTmpPath("trio")) / "upgrade/upgrade_sql/upgrade_extensions";
  }
  std::unique_ptr<PluginUpgrader> u_;
};

TEST_F(PluginExtensionTest, LocalExtensionsArePackedBesideTheirDirectory) {
  for (const auto& [action, file] : HookScriptFiles()) Touch(ExtDir() / file);
  PluginUpgrader& u = Make("5.0.7", {"pg_trgm"});
  std::vector<std::string> recorded;
  const std::string packed = u.deduceExtPath("/ignored/patch.tar.gz",
                                             [&](const std::string& p) { recorded.push_back(p); });
  EXPECT_EQ(packed, ExtDir().string() + ".tar.gz");
  EXPECT_EQ(recorded, Names{packed});
  const auto entries = util::ListArchive(packed);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "upgrade_extensions/on_commit_extensions.sh"),
            entries.end())
      << base::Join(entries, ",");
  // No callback is no failure.
  EXPECT_EQ(u.deduceExtPath("", nullptr), packed);

  // The hook files of a local directory; a missing one is only a warning.
  fs::remove(ExtDir() / "on_commit_extensions.sh");
  u.initPluginHookConfig(ctx_, ExtDir().string(), true);
  ASSERT_TRUE(u.hook);
  EXPECT_EQ(u.hook->GetScript(kOnCommitScript), (ExtDir() / "on_commit_extensions.sh").string());
  EXPECT_EQ(u.hook->GetScript(kBeforePreUpgradeScript),
            (ExtDir() / "before_pre_upgrade_extensions.sh").string());
  EXPECT_NE(Log().find("miss hook files:\n" + (ExtDir() / "on_commit_extensions.sh").string()),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("before_pre_upgrade_extensions.sh\n"), std::string::npos) << Log();
}

TEST_F(PluginExtensionTest, WhatAnUpgradeWithoutExtensionsNeeds) {
  // 5.0.2 or later without the local directory: no package, refused while plugins wait.
  EXPECT_EQ(Make("5.0.7").deduceExtPath("", nullptr), "");
  Make("5.0.7").HandleUpgradeExtension(ctx_, "", "/r", nullptr);
  EXPECT_FALSE(u_->hook);
  EXPECT_NE(ErrorOf([&] {
              Make("5.0.7", {"pg_trgm"}).HandleUpgradeExtension(ctx_, "", "/r", {});
            }).find("--plugin-upgrade-patch"),
            std::string::npos);
  // Below 5.0.2: the given patch, else refused while plugins wait unless told to go on.
  EXPECT_EQ(Make("5.0.1", {"pg_trgm"}).deduceExtPath("/p/patch.tar.gz", nullptr),
            "/p/patch.tar.gz");
  EXPECT_EQ(Make("5.0.1").deduceExtPath("", nullptr), "");
  EXPECT_EQ(ErrorOf([&] { Make("5.0.1", {"pg_trgm"}).deduceExtPath("", nullptr); }),
            "plugin-upgrade-patch is required when db version is less then 5.0.2");
  Make("5.0.1", {"pg_trgm"}).opt.SkipCheckPluginUpgradePatchLT502 = true;
  EXPECT_EQ(u_->deduceExtPath("", nullptr), "");
  u_->HandleUpgradeExtension(ctx_, "", "/r", nullptr);
  EXPECT_FALSE(u_->hook);
}

TEST_F(PluginExtensionTest, LocationAndHooklessRuns) {
  PluginUpgrader& u = Make("5.0.7");
  EXPECT_EQ(ErrorOf([&] { u.initPluginHookConfig(ctx_, "10.0.0.9:/r/upgrade_extensions", true); }),
            "not found datanode with ip 10.0.0.9");
  // Without a hook configuration or a script for the action, nothing runs and nothing connects.
  u.Exec(ctx_, kOnCommitScript);
  EXPECT_NE(Log().find("nil hook config, do nothing"), std::string::npos) << Log();
  u.hook = std::make_unique<PluginHookConfig>();
  u.Exec(ctx_, kOnCommitScript);
  EXPECT_NE(Log().find("not config script for on_commit_script"), std::string::npos) << Log();
}

}  // namespace
}  // namespace zuvak::upgrade
