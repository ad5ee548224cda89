// The preparation of an upgrade's target without hosts: packages given by path or URL and parsed
// with their checksums, the version rules, and the catalogue SQL scripts built from the test
// packages and from small archives.
#include "upgrade/prepare.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "cluster/instance.h"
#include "core/dbversion.h"
#include "core/fsutil.h"
#include "deploy/installation_pkg.h"
#include "support/error_text.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"
#include "topology/metadata.h"
#include "upgrade/meta.h"
#include "upgrade_testing.h"

namespace zuvak::upgrade {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;
using zuvak::testing::LoopbackHttp;

// Drives a MetaRecorder through the steps that ready an upgrade: prepareNewPackage settles the
// package path in the Option, parsePackage reads that package into NewVerCfg and NewPkg,
// checkVersion compares old and new version, and prepareSQLAll writes the SQL scripts to temp_sql.
// The steps build on each other, so a test that needs scripts from a package parses it first. The
// packages are built once and shared by the suite, while recorders and options are made per test
// or per table row. Separate tests cover the file order inside one script and the cancellation of
// package work by runWithCtx.
const std::string kGoldenDir =
    zuvak::testing::SourceDir() + "/tests/fixtures/upgrade/sql-3.0.6-5.0.6";

// The number stays text, so that rows can pass malformed ones such as "x" or "9x.1". The last
// field is derived from the version, which lets whole configurations be compared with ==.
dbversion::VersionCfg Ver(const std::string& version, const std::string& number,
                          const std::string& commit) {
  return {"VyxDB", version, number, commit, "VyxDB " + version};
}

class PrepareTest : public testing::UpgradeTest {
 protected:
  // Runs once before the first test of the suite, so the tests share these files and must not
  // change them. One of the three packages carries a wrong inner checksum on purpose.
  static void SetUpTestSuite() {
    pkgs_ = new std::string(file::TempDir());
    const std::string cmd = "python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " +
                            *pkgs_ +
                            " vyxdb-5.0.6.tar.gz vyxdb-5.0.6-bad-sha256.tar.gz "
                            "vyxdb-5.0.7.tar.gz >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The directory goes first, because its path is read from the string that is deleted next.
  static void TearDownTestSuite() {
    fs::remove_all(*pkgs_);
    delete pkgs_;
  }
  static std::string Pkg(const std::string& name) { return *pkgs_ + "/" + name; }

  // A recorder of the stored cluster "trio" whose running version is `old_v`.
  std::unique_ptr<MetaRecorder> Recorder(const dbversion::VersionCfg& old_v) {
    // The old version is set by hand here, so no test that uses this recorder depends on a version
    // stored for the cluster.
    UpgradeDir();
    auto rec = newMetaRecorder("trio", Option{});
    rec->OldVerCfg = old_v;
    return rec;
  }
  static std::string Read(const std::string& path) { return file::ReadContent(path); }
  // The offline model with scripted hosts that answer nothing: no platform is known there.
  std::unique_ptr<clusterinfo::ClusterInfo> Model() {
    // Hides the base fixture's Model, which has to be called by its qualified name or this would
    // recurse. The fakes are kept in execs_, a member of the fixture.
    auto m = UpgradeTest::Model();
    clusterinfo::testing::BindFakeExecutors(*m, execs_);
    return m;
  }

  std::map<std::string, std::shared_ptr<zuvak::testing::FakeExecutor>> execs_;

  static std::string* pkgs_;
};

// Null until SetUpTestSuite fills it, so Pkg() must not be called earlier, for instance from a
// static initializer.
std::string* PrepareTest::pkgs_ = nullptr;

// One recorder passes through all the steps up to the bad checksum, and their order matters: the
// first parsePackage leaves the record that the resumed run and the refusal of another build
// depend on.
TEST_F(PrepareTest, LocalAndRecordedPackages) {
  auto m = Model();
  auto primary = m->GetPrimary();
  auto rec = Recorder(Ver("3.0.6", "92.623", "a"));
  Option opt;
  opt.NewPackagePath = Pkg("vyxdb-5.0.6.tar.gz");
  rec->prepareNewPackage(ctx_, *primary, opt);
  EXPECT_EQ(opt.NewPackagePath, Pkg("vyxdb-5.0.6.tar.gz"));
  rec->parsePackage(ctx_, opt);
  ASSERT_TRUE(rec->NewVerCfg);
  EXPECT_EQ(rec->NewVerCfg->Version, "5.0.6");
  EXPECT_EQ(rec->NewPkg->PkgPath, Pkg("vyxdb-5.0.6.tar.gz"));

  // A resumed run without -p or -t takes the recorded package while it exists.
  Option resumed;
  rec->prepareNewPackage(ctx_, *primary, resumed);
  EXPECT_EQ(resumed.NewPackagePath, Pkg("vyxdb-5.0.6.tar.gz"));

  // Another build on a resumed upgrade is refused; the record keeps its target.
  Option other;
  other.NewPackagePath = Pkg("vyxdb-5.0.7.tar.gz");
  EXPECT_EQ(ErrorOf([&] { rec->parsePackage(ctx_, other); }),
            "package you specified is changed, please rollback first and upgrade again");
  EXPECT_EQ(rec->NewVerCfg->Version, "5.0.6");

  Option missing;
  // Nothing creates this file below root_, and the expected message repeats the path just as it
  // was given.
  missing.NewPackagePath = (root_ / "nothing.tar.gz").string();
  EXPECT_EQ(ErrorOf([&] { rec->prepareNewPackage(ctx_, *primary, missing); }),
            "file not found: " + missing.NewPackagePath);
  // Only prepareNewPackage falls back to the recorded package. An empty path fails here although
  // rec already holds one.
  EXPECT_EQ(ErrorOf([&] { rec->parsePackage(ctx_, Option{}); }),
            "parse package: empty package path");

  // The inner checksum is checked as the install checks it.
  auto fresh = Recorder(Ver("3.0.6", "92.623", "a"));
  Option bad;
  bad.NewPackagePath = Pkg("vyxdb-5.0.6-bad-sha256.tar.gz");
  EXPECT_TRUE(base::Contains(ErrorOf([&] { fresh->parsePackage(ctx_, bad); }),
                             "is different from sha256 file content"));
  // A package that fails its checksum leaves no target behind in the recorder.
  EXPECT_FALSE(fresh->NewVerCfg);
}

TEST_F(PrepareTest, URLsAreDownloadedAndCheckedAgainstTheirCompanion) {
  const std::string body = Read(Pkg("vyxdb-5.0.6.tar.gz"));
  const std::string good = util::CalcFileSha256(Pkg("vyxdb-5.0.6.tar.gz"));
  // Both archive paths serve the same bytes, so only the checksum companion decides which download
  // is accepted.
  LoopbackHttp server([&](const LoopbackHttp::Request& r) {
    if (r.path == "/p/vyxdb-5.0.6.tar.gz" || r.path == "/p/other.tar.gz") {
      return LoopbackHttp::Text(body);
    }
    // The trailing newline has to be tolerated when the digests are compared, as checksum files
    // commonly end with one.
    if (r.path == "/p/vyxdb-5.0.6.tar.gz.sha256") return LoopbackHttp::Text(good + "\n");
    // As long as a hex SHA-256 digest, but different from that of the body.
    if (r.path == "/p/other.tar.gz.sha256") return LoopbackHttp::Text(std::string(64, '0'));
    return LoopbackHttp::Text("not found", 404, "Not Found");
  });
  auto m = Model();
  auto rec = Recorder(Ver("3.0.6", "92.623", "a"));
  Option opt;
  opt.NewPackagePath = server.URL("/p/vyxdb-5.0.6.tar.gz");
  rec->prepareNewPackage(ctx_, *m->GetPrimary(), opt);
  // The URL in the option is replaced by the path of the cached file, which is what parsePackage
  // then opens.
  EXPECT_EQ(opt.NewPackagePath, metadata::GetCache("vyxdb-5.0.6.tar.gz").first);
  rec->parsePackage(ctx_, opt);
  EXPECT_EQ(rec->NewVerCfg->Version, "5.0.6");

  // A published checksum that differs: refused before anything is parsed or cached.
  auto other = Recorder(Ver("3.0.6", "92.623", "a"));
  Option wrong;
  wrong.NewPackagePath = server.URL("/p/other.tar.gz");
  // Only the refusal is checked, not its wording. The next two checks show that neither the cache
  // nor the recorder keeps anything of it.
  EXPECT_NE(ErrorOf([&] { other->prepareNewPackage(ctx_, *m->GetPrimary(), wrong); }), "");
  EXPECT_FALSE(file::IsExist(metadata::GetCache("other.tar.gz").first));
  EXPECT_FALSE(other->NewPkg);
}

TEST_F(PrepareTest, VersionRules) {
  auto m = Model();
  struct Case {
    const char* name;
    dbversion::VersionCfg old_v, new_v;
    bool rolling, skip;
    std::string error;
  };
  const auto v306 = Ver("3.0.6", "92.623", "aaa"), v506 = Ver("5.0.6", "92.920", "bbb");
  // With skip set, the last row goes from 5.1.0 down to 3.0.6 without an error, so the preview and
  // downgrade checks are both dropped. The rolling rule is not: 92.623 to 92.920 is refused with
  // skip and without it. An equal commit is refused even when the version rises, as from 3.0.6 to
  // 5.0.6 with "aaa" on both sides.
  const Case cases[] = {
      {"ok", v306, v506, false, false, ""},
      {"same commit", v306, Ver("5.0.6", "92.920", "aaa"), false, false,
       "target package commit id is same as current db: aaa"},
      {"downgrade", v506, v306, false, false,
       R"(can not upgrade to lower version: current "5.0.6", target: "3.0.6")"},
      {"lower number", v306, Ver("5.0.6", "92.600", "bbb"), false, false,
       "target kernel number should greater or equal to current: current 92.623000, target "
       "92.600000"},
      {"bad number", v306, Ver("5.0.6", "x", "bbb"), false, false,
       R"(parse float with target kernel number: "x")"},
      {"old preview", Ver("3.1.0", "92.700", "aaa"), v506, false, false,
       R"(current version "3.1.0" is a PREVIEW version, only support upgrade between LTS versions)"},
      {"new preview", v306, Ver("5.1.0", "92.950", "bbb"), false, false,
       R"(target version "5.1.0" is a PREVIEW version, only support to upgrade to LTS versions)"},
      {"below 2.0.0", Ver("1.1.0", "92.100", "aaa"), v506, false, true, ""},
      {"below 2.0.0 checked", Ver("1.0.1", "92.100", "aaa"), v506, false, false,
       R"(not support upgrade from version "1.0.1" which less than 2.0.0)"},
      {"rolling number change", v306, v506, true, false,
       "not support upgrade to different number[92.623->92.920] in rolling upgrade"},
      {"rolling number change skipped", v306, v506, true, true,
       "not support upgrade to different number[92.623->92.920] in rolling upgrade"},
      {"rolling same number", Ver("5.0.6", "92.920", "aaa"), Ver("5.0.7", "92.920", "bbb"), true,
       false, ""},
      {"skip: old preview and downgrade", Ver("5.1.0", "92.950", "aaa"), v306, false, true, ""},
  };
  for (const Case& c : cases) {
    UpgradeDir();
    MetaRecorder rec;
    rec.OldVerCfg = c.old_v;
    rec.NewVerCfg = c.new_v;
    rec.IsRolling = c.rolling;
    Option opt;
    opt.SkipCheckVersion = c.skip;
    const std::string err = ErrorOf([&] { rec.checkVersion(ctx_, "trio", *m->GetPrimary(), opt); });
    // Success needs its own branch: every string starts with "", so starts_with would let a row
    // that expects no error pass on any error.
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      // A prefix is enough, since a message may go on after the listed text, for example with the
      // cause of a failed parse.
      EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
    }
    // Refused or not, the check leaves the recorded old version as it was.
    EXPECT_EQ(rec.OldVerCfg, c.old_v) << c.name;
  }
  // Without a recorded old version the cluster's stored one is read; its error passes through.
  MetaRecorder unknown;
  unknown.NewVerCfg = v506;
  EXPECT_NE(ErrorOf([&] { unknown.checkVersion(ctx_, "trio", *m->GetPrimary(), Option{}); }), "");
  EXPECT_FALSE(unknown.OldVerCfg);
}

TEST_F(PrepareTest, CatalogueScriptsOfABigUpgrade) {
  const std::string dir = UpgradeDir();
  auto rec = Recorder(Ver("3.0.6", "92.623", "a"));
  Option opt;
  opt.NewPackagePath = Pkg("vyxdb-5.0.6.tar.gz");
  // Has to precede prepareSQLAll, which works from the package and the target version recorded
  // here. The kernel number rises from 92.623 to 92.920, which makes this a big upgrade.
  rec->parsePackage(ctx_, opt);
  ASSERT_TRUE(rec->IsBigUpgrade());
  rec->prepareSQLAll(ctx_, dir, opt);
  ASSERT_TRUE(rec->UpgradeSQLData);
  EXPECT_EQ(rec->UpgradeSQLData->SQLDir, dir + "/temp_sql");
  EXPECT_EQ(
      rec->UpgradeSQLData->DelGuc,
      (std::map<std::string, std::vector<std::string>>{{"datanode", {"zt.retired_setting"}}}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir + "/temp_sql")) {
    names.push_back(e.path().filename());
    // Equality with perms::all asks for read, write and execute for owner, group and others. A
    // file left with its usual creation mode would fail, as that has no execute bits.
    EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms::all) << e.path();
  }
  // Directory iteration has no defined order, so sorting keeps failures in the same order on every
  // run.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 8u);
  for (const std::string& n : names) {
    const std::string got = Read(dir + "/temp_sql/" + n);
    const std::string golden = std::string(kGoldenDir) + "/" + n;
    // With the variable set, the fixture is rewritten before it is read back, so the comparison
    // below passes whatever was generated. Such a run updates the fixtures and proves nothing
    // about them. The temporary stream closes at the end of the statement, so the read sees the
    // whole file.
    if (std::getenv("ZUVAK_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << got;
    EXPECT_EQ(got, Read(golden)) << n;
  }
  // A second run starts from an empty script folder.
  std::ofstream(dir + "/temp_sql/stale.sql") << "x";
  rec->prepareSQLAll(ctx_, dir, opt);
  EXPECT_FALSE(file::IsExist(dir + "/temp_sql/stale.sql"));
}

TEST_F(PrepareTest, EqualNumbersGiveHeadersOnly) {
  const std::string dir = UpgradeDir();
  auto rec = Recorder(Ver("5.0.6", "92.920", "a"));
  Option opt;
  opt.NewPackagePath = Pkg("vyxdb-5.0.7.tar.gz");
  rec->parsePackage(ctx_, opt);
  EXPECT_FALSE(rec->IsBigUpgrade());
  rec->prepareSQLAll(ctx_, dir, opt);
  // The header is cut from a fixture of the other test: everything up to and including the first
  // blank line, hence the + 2 for both newlines. One header serves for all the scripts, so it must
  // not differ by action or database.
  const std::string header = Read(std::string(kGoldenDir) + "/temp_upgrade_maindb.sql");
  int scripts = 0;
  for (const auto& e : fs::directory_iterator(dir + "/temp_sql")) {
    EXPECT_EQ(Read(e.path()), header.substr(0, header.find("\n\n") + 2)) << e.path();
    scripts++;
  }
  EXPECT_EQ(scripts, 8);
  const std::string log = Log();
  int warnings = 0;
  // The search resumes one character after each match, so a message is counted once. The loop ends
  // on npos before at is incremented.
  for (size_t at = 0; (at = log.find("no sql file found for ", at)) != std::string::npos; at++) {
    warnings++;
  }
  EXPECT_EQ(warnings, 8);
  EXPECT_TRUE(base::Contains(log, "no sql file found for rollback-post otherdb"));

  // A package without an upgrade SQL archive cannot be prepared.
  rec->NewPkg->UpgradeSQLName.clear();
  EXPECT_EQ(ErrorOf([&] { rec->prepareSQLAll(ctx_, dir, opt); }), "not found upgrade_sql package");
}

// The backward scripts hold the 92506 file back to the end; forward scripts stay ascending.
TEST_F(PrepareTest, HeldBackCatalogueFile) {
  const fs::path root = root_ / "upgrade_sql";
  // Each file contains just its own name, so the body of a generated script reads as the list of
  // files in the order they were joined.
  auto put = [&](const std::string& action, const std::string& dir, int hi, int lo) {
    const std::string name = base::Sprintf("%s_catalog_maindb_%d_%d.sql", action, hi, lo);
    fs::create_directories(root / dir);
    std::ofstream(root / dir / name) << name << "\n";
  };
  for (int lo : {400, 506, 600, 700}) {
    put("upgrade", "upgrade_catalog_maindb", 92, lo);
    put("rollback", "rollback_catalog_maindb", 92, lo);
  }
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  struct Case {
    const char *old_n, *new_n, *action;
    std::string body;  // between the header and COMMIT
  };
  // The old number is excluded and the new one included: 92.506 to 92.700 takes 600 and 700 but
  // not 506, and 92.505 to 92.506 takes 506 alone. Rollback runs downwards, so 92.300 to 92.700
  // gives 700, 600, 400 and then the held back 506.
  const Case cases[] = {
      {"92.300", "92.700", "rollback",
       "rollback_catalog_maindb_92_700.sql\nrollback_catalog_maindb_92_600.sql\n"
       "rollback_catalog_maindb_92_400.sql\nrollback_catalog_maindb_92_506.sql\n"},
      {"92.506", "92.700", "rollback",
       "rollback_catalog_maindb_92_700.sql\nrollback_catalog_maindb_92_600.sql\n"},
      {"92.506", "92.700", "upgrade",
       "upgrade_catalog_maindb_92_600.sql\nupgrade_catalog_maindb_92_700.sql\n"},
      {"92.505", "92.506", "rollback", "rollback_catalog_maindb_92_506.sql\n"},
  };
  for (const Case& c : cases) {
    MetaRecorder rec;
    rec.OldVerCfg = Ver("3.0.0", c.old_n, "a");
    rec.NewVerCfg = Ver("5.0.0", c.new_n, "b");
    rec.prepareSQL(root.string(), c.action, "maindb", out.string());
    const std::string got =
        Read((out / (std::string("temp_") + c.action + "_maindb.sql")).string());
    // Skips the header, which ends at the first blank line, so the rows need to list only the
    // joined files.
    const auto body_at = got.find("\n\n") + 2;
    EXPECT_EQ(got.substr(body_at), c.body + "\nCOMMIT;\n") << c.old_n << " " << c.action;
  }
  MetaRecorder bad;
  // This text begins with a digit, so a parser that stopped at the first bad character would
  // wrongly take it as 9.
  bad.OldVerCfg = Ver("3.0.0", "9x.1", "a");
  bad.NewVerCfg = Ver("5.0.0", "92.700", "b");
  EXPECT_TRUE(base::Contains(
      ErrorOf([&] { bad.prepareSQL(root.string(), "upgrade", "maindb", out.string()); }),
      "invalid number in old version.cfg: 9x.1"));
  // The first number after the old one is 2, a single digit, while the file names above need two
  // parts, such as 92 and 506.
  bad.OldVerCfg = Ver("3.0.0", "0.1", "a");
  bad.NewVerCfg = Ver("5.0.0", "0.3", "b");
  EXPECT_EQ(ErrorOf([&] { bad.prepareSQL(root.string(), "upgrade", "maindb", out.string()); }),
            "catalogue number 2 has fewer than two digits");
}

// Package work cancelled while it runs has ended when the call returns: nothing goes on writing
// while the process exits.
TEST(RunWithCtxTest, CancelledWorkHasEndedWhenTheCallReturns) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Atomic because the work may run on a thread other than the one that checks the flag.
  std::atomic<bool> ended{false};
  const std::string err = ErrorOf([&] {
    runWithCtx<int>(ctx, [&, cancel = cancel] {
      // Cancelling from inside the work makes the order certain: the context is live when the work
      // starts and ended while it still runs.
      cancel();
      // Gives a call that returned at once on cancellation time to be caught, as ended would then
      // still be false at the check below.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended = true;
      return 1;
    });
  });
  // The cancellation wins over the result: the work returns 1, yet the caller gets the error.
  EXPECT_EQ(err, "context canceled");
  EXPECT_TRUE(ended);
  // An ended context starts nothing.
  bool ran = false;
  // Uses the context cancelled above, so this check must stay after the first one.
  EXPECT_EQ(ErrorOf([&] {
              runWithCtx<int>(ctx, [&] {
                ran = true;
                return 1;
              });
            }),
            "context canceled");
  EXPECT_FALSE(ran);
  EXPECT_EQ(runWithCtx<int>(base::Context::Background(), [] { return 7; }), 7);
  // An exception thrown by the work reaches the caller with its own text.
  EXPECT_EQ(ErrorOf([] {
              runWithCtx<int>(base::Context::Background(),
                              []() -> int { throw base::Error("failed inside"); });
            }),
            "failed inside");
}

}  // namespace
}  // namespace zuvak::upgrade
