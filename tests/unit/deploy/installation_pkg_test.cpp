// The package model over every package the harness builds, and small hand-made ones for the
// listing rules and the checksum companion's forms.
#include "deploy/installation_pkg.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>

#include "core/file.h"
#include "remote/platform/embedded.h"
#include "support/error_text.h"
#include "support/test_paths.h"
#include "unit/topology/topology_testing.h"

namespace zuvak::install {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;

// Gives the machine name as it appears in package file names: "amd64" becomes "x86_64", "aarch64"
// becomes "arm64", and other names, "x86_64" among them, pass unchanged.
std::string Arch() {
  utsname u{};
  uname(&u);
  const std::string m = u.machine;
  return m == "amd64" ? "x86_64" : m == "aarch64" ? "arm64" : m;
}

// A failed command is a fatal failure, but ASSERT_EQ returns only from this helper; the calling
// test goes on to its next line. The command text is printed with the failure.
void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The packages are built once for the whole suite and shared through dir_. Tests add their own
// archives to the same directory, so each added name has to differ from the harness packages and
// from the names other tests use.
class InstallationPkgTest : public config::testing::TopologyTest {
 protected:
  static void SetUpTestSuite() {
    platform::LoadEmbededFiles("");
    // Must be set before mkpkg runs and before P is called, since both dereference it.
    dir_ = new std::string(file::TempDir());
    Sh("python3 " + zuvak::testing::SourceDir() + "/tests/harness/mkpkg -o " + *dir_ +
       " >/dev/null");
  }
  static void TearDownTestSuite() {
    // The directory goes first, as the string that names it is freed on the next line.
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string P(const std::string& name) { return *dir_ + "/" + name; }
  // A collection made from the correct one with `shell` run in its unpacked members.
  static std::string Remade(const std::string& name, const std::string& shell) {
    // Each remade archive is unpacked in its own "<name>.d", so one remake's changes never reach
    // another's members or the original package.
    const std::string d = *dir_ + "/" + name + ".d";
    fs::create_directories(d);
    // The steps are chained with &&, so a failing `shell` leaves no archive behind. The final * is
    // expanded after `shell` has run, so members it added or removed are reflected, and they are
    // stored without a leading "./".
    Sh("cd " + d + " && tar -xzf " + P("vyxdb-5.0.6.tar.gz") + " && " + shell + " && tar -czf " +
       P(name) + " *");
    return P(name);
  }

  static std::string* dir_;
};
// Null until SetUpTestSuite runs.
std::string* InstallationPkgTest::dir_ = nullptr;

// Each row is one call of ParseInstallationPkg. A row with an error text expects exactly that
// message; a row without one has every listed field compared, where an empty component name means
// the package holds no such part.
TEST_F(InstallationPkgTest, EveryHarnessPackage) {
  const std::string b = "VyxDB-5.0.6-Debian12-" + Arch() + "-64bit";
  struct Case {
    std::string file;
    bool skip;
    std::string error;  // expected error, or:
    std::string kernel, om, cm, tools, sql, prefix;
    // Number of directories above the kernel's own files, as passed to tar's --strip-components in
    // the extraction test.
    int depth;
    std::string product, version;
    bool collection;
  };
  // Row for a complete collection, whose component names all derive from `base`: with base "X" the
  // cluster manager is "X-cm.tar.gz" and the kernel plain "X.tar.gz". The file name and skip flag
  // are left blank here for `add` to fill in.
  auto all = [&](std::string base, std::string prefix, int depth, std::string product,
                 std::string version) {
    return Case{"",
                false,
                "",
                base + ".tar.gz",
                base + "-om.tar.gz",
                base + "-cm.tar.gz",
                base + "-tools.tar.gz",
                base + "-upgrade_sql.tar.gz",
                prefix,
                depth,
                product,
                version,
                true};
  };
  std::vector<Case> cases;
  // Overwrites file and skip in the row it is given, so whatever the initialisers put there has no
  // effect.
  auto add = [&](std::string file, bool skip, Case c) {
    c.file = std::move(file);
    c.skip = skip;
    cases.push_back(std::move(c));
  };
  // The value-initialised row leaves the other fields empty; the loop never looks at them once an
  // error is set.
  auto fails = [&](std::string file, bool skip, std::string error) {
    Case c{};
    c.error = std::move(error);
    add(std::move(file), skip, std::move(c));
  };
  add("vyxdb-5.0.6.tar.gz", false, all(b, "", 0, "VyxDB", "5.0.6"));
  fails("vyxdb-5.0.6-bad-sha256.tar.gz", false,
        "the sha256 value of \"" + b + ".tar.gz\" is different from sha256 file content");
  // The same file as the row before, now with the checksum skipped: the wrong hash no longer
  // matters and the rest parses as usual.
  add("vyxdb-5.0.6-bad-sha256.tar.gz", true, all(b, "", 0, "VyxDB", "5.0.6"));
  // A collection that has no checksum companion is accepted even though the check is on.
  add("vyxdb-5.0.6-no-sha256.tar.gz", false, all(b, "", 0, "VyxDB", "5.0.6"));
  fails("vyxdb-5.0.6-no-version-cfg.tar.gz", false, "not found version.cfg file");
  add("vyxdb-5.0.6-prefix.tar.gz", false, all(b, b, 1, "VyxDB", "5.0.6"));
  // A single kernel package is its own kernel, so the outer file name is expected as the kernel
  // name. Its version is still read, but it is no collection.
  add("vyxdb-5.0.6-kernel-64bit.tar.gz", false,
      {"", false, "", "vyxdb-5.0.6-kernel-64bit.tar.gz", "", "", "", "", "", 0, "VyxDB", "5.0.6",
       false});
  // The product is known without a version here: the empty version stands for a VerCfg that is not
  // set.
  add("vyxdb-5.0.6-cm-only.tar.gz", false,
      {"", false, "", "", "", "vyxdb-5.0.6-cm-only.tar.gz", "", "", "", 0, "VyxDB", "", false});
  add("vyxdb-5.0.6-large.tar.gz", false, all(b, "", 0, "VyxDB", "5.0.6"));
  add("vyxdb-3.0.6.tar.gz", false,
      all("VyxDB-3.0.6-Debian12-" + Arch() + "-64bit", "", 0, "VyxDB", "3.0.6"));
  add("vyxdb-2.1.1.tar.gz", false,
      all("VyxDB-2.1.1-Debian12-" + Arch() + "-64bit", "", 0, "VyxDB", "2.1.1"));
  add("ranqo-2.0.0.tar.gz", false,
      all("Ranqo-2.0.0-Debian12-" + Arch() + "-64bit", "", 0, "Ranqo", "2.0.0"));
  add("openvodav-5.0.0.tar.gz", false,
      all("openVodav-5.0.0-Debian12-" + Arch() + "-64bit", "", 0, "openVodav", "5.0.0"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.skip ? " (skip checksum)" : ""));
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf([&] { ParseInstallationPkg(P(c.file), c.skip); }), c.error);
      continue;
    }
    const InstallationPkg pkg = ParseInstallationPkg(P(c.file), c.skip);
    EXPECT_EQ(pkg.KernelPkgName, c.kernel);
    EXPECT_EQ(pkg.OmPkgName, c.om);
    EXPECT_EQ(pkg.CmPkgName, c.cm);
    EXPECT_EQ(pkg.ToolsPkgName, c.tools);
    EXPECT_EQ(pkg.UpgradeSQLName, c.sql);
    EXPECT_EQ(pkg.PrefixDir, c.prefix);
    EXPECT_EQ(pkg.PkgDepth, c.depth);
    EXPECT_EQ(pkg.Type.ProductName, c.product);
    EXPECT_EQ(pkg.VerCfg ? pkg.VerCfg->Version : "", c.version);
    EXPECT_EQ(pkg.IsCollection, c.collection);
    EXPECT_EQ(pkg.PkgPath, P(c.file));
  }
}

// The kernel extracted from a prefixed collection unpacks at the recorded depth to its tools.
TEST_F(InstallationPkgTest, ExtractionAndDepth) {
  const InstallationPkg pkg = ParseInstallationPkg(P("vyxdb-5.0.6-prefix.tar.gz"), false);
  const std::string out = file::TempDir();
  file::RemoveOnExit remove(out);
  // The path inside the collection is kept, so the kernel lands below PrefixDir and not directly
  // in `out`.
  const std::string kernel = pkg.ExtractKernelPkg(out);
  EXPECT_EQ(kernel, out + "/" + pkg.PrefixDir + "/" + pkg.KernelPkgName);
  // With PkgDepth 1, a member "<prefix>/bin/gs_ctl" becomes "k/bin/gs_ctl". A depth that is too
  // small or too large would put the tools elsewhere and fail the two checks that follow.
  Sh("mkdir " + out + "/k && tar -xzf " + kernel + " -C " + out +
     "/k --strip-components=" + std::to_string(pkg.PkgDepth));
  EXPECT_TRUE(file::IsFile(out + "/k/bin/gs_ctl"));
  EXPECT_TRUE(file::IsFile(out + "/k/version.cfg"));
  EXPECT_TRUE(file::IsFile(pkg.ExtractCMPkg(out)));
  EXPECT_EQ(ErrorOf([&] { pkg.extractComponetPkg(out, "tools"); }),
            "not support extract \"tools\" component inner package");

  // A single package is copied under its own name.
  const InstallationPkg single = ParseInstallationPkg(P("vyxdb-5.0.6-kernel-64bit.tar.gz"), false);
  // There is no prefix directory for a single package, so the copy sits directly in `out`. Equal
  // sizes show that the whole file was copied.
  const std::string copied = single.ExtractKernelPkg(out);
  EXPECT_EQ(copied, out + "/vyxdb-5.0.6-kernel-64bit.tar.gz");
  EXPECT_EQ(fs::file_size(copied), fs::file_size(P("vyxdb-5.0.6-kernel-64bit.tar.gz")));
}

TEST_F(InstallationPkgTest, ListingRulesAndChecksumForms) {
  const std::string b = "VyxDB-5.0.6-Debian12-" + Arch() + "-64bit";
  // The hash followed by blanks and a file name is compared on the hash alone.
  EXPECT_NO_THROW(ParseInstallationPkg(
      Remade("named.tar.gz", "printf '%s  " + b + ".tar.gz\\n' $(cut -d' ' -f1 " + b +
                                 ".sha256) > " + b + ".sha256"),
      false));
  // An upper-case hash differs.
  EXPECT_EQ(
      ErrorOf([&] {
        // The hash is written to x and then moved, because redirecting onto the file being read
        // would empty it first. The comparison is case-sensitive, so the same value in capitals is
        // refused.
        ParseInstallationPkg(
            Remade("upper.tar.gz", "tr a-f A-F < " + b + ".sha256 > x && mv x " + b + ".sha256"),
            false);
      }),
      "the sha256 value of \"" + b + ".tar.gz\" is different from sha256 file content");
  // "./" in front of members counts for nothing.
  Sh("mkdir " + *dir_ + "/dot && cd " + *dir_ + "/dot && tar -xzf " + P("vyxdb-5.0.6.tar.gz") +
     " && tar -czf " + P("dot.tar.gz") + " ./*");
  const InstallationPkg dot = ParseInstallationPkg(P("dot.tar.gz"), false);
  EXPECT_EQ(dot.KernelPkgName, b + ".tar.gz");
  EXPECT_EQ(dot.PrefixDir, "");
  EXPECT_EQ(dot.PkgDepth, 0);
  // A collection without a kernel, an empty tarball, a single one without a known tool.
  EXPECT_EQ(ErrorOf([&] {
              // The checksum companion stays in the archive, yet the missing kernel is what gets
              // reported.
              ParseInstallationPkg(Remade("nokernel.tar.gz", "rm " + b + ".tar.gz"), false);
            }),
            "invalid package: not found kernel package from installation package");
  // An empty name list gives a valid archive with no members, so the listing succeeds and finds
  // nothing.
  Sh("tar -czf " + P("empty.tar.gz") + " -T /dev/null");
  EXPECT_EQ(ErrorOf([&] { ParseInstallationPkg(P("empty.tar.gz"), false); }),
            "unrecognized package: " + P("empty.tar.gz"));
  // A bin directory alone is not enough to recognise a package; x is not one of the known tools.
  Sh("cd " + *dir_ + " && mkdir -p other/bin && touch other/bin/x && tar -czf other.tar.gz other");
  EXPECT_EQ(ErrorOf([&] { ParseInstallationPkg(P("other.tar.gz"), false); }),
            "unrecognized package: " + P("other.tar.gz"));
  // Any .tar.bz2 member is a kernel, here one named like the upgrade SQL.
  const InstallationPkg bz = ParseInstallationPkg(
      Remade("bz.tar.gz", "tar -xzf " + b +
                              ".tar.gz version.cfg && tar -cjf x-upgrade_sql.tar.bz2 "
                              "version.cfg && rm version.cfg"),
      true);
  // The original .tar.gz kernel is still in this collection, and the .tar.bz2 name is the one
  // reported. The checksum is skipped because the companion holds the hash of the .tar.gz.
  EXPECT_EQ(bz.KernelPkgName, "x-upgrade_sql.tar.bz2");
}

// The path and commit are overwritten with fixed values so that the expected text does not depend
// on the temporary directory or the build. Parsing that text and writing it again must reproduce
// it.
TEST_F(InstallationPkgTest, JSONGolden) {
  InstallationPkg pkg = ParseInstallationPkg(P("ranqo-2.0.0.tar.gz"), false);
  pkg.PkgPath = "/pkgs/ranqo-2.0.0.tar.gz";
  pkg.VerCfg->CommitID = "0123abcd";
  const std::string b = "Ranqo-2.0.0-Debian12-" + Arch() + "-64bit";
  const std::string want =
      R"({"type":{"product_name":"Ranqo","versions":[)"
      R"({"Version":"1.1.0","Number":"","Release":""},)"
      R"({"Version":"2.0.0","Number":"","Release":""},)"
      R"({"Version":"2.0.1","Number":"","Release":""}]},)"
      R"("prefix_dir":"","kernel_pkg_name":")" +
      b +
      R"(.tar.gz","bs16_kernel_pkg_name":"",)"
      R"("bs32_kernel_pkg_name":"","om_pkg_name":")" +
      b + R"(-om.tar.gz","cm_pkg_name":")" + b + R"(-cm.tar.gz","upgrade_sql_name":")" + b +
      R"(-upgrade_sql.tar.gz","tools_pkg_name":")" + b +
      R"(-tools.tar.gz","ver_cfg":{"vendor":"Ranqo","version":"2.0.0","number":"81.105",)"
      R"("commit_id":"0123abcd","raw_version":"Ranqo-2.0.0"},"pkg_depth":0,"is_collection":true,)"
      R"("pkg_path":"/pkgs/ranqo-2.0.0.tar.gz"})";
  // The whole text is compared, so key order and the absence of blanks are part of the format.
  EXPECT_EQ(pkg.ToJSON(), want);
  const InstallationPkg back = InstallationPkg::FromJSON(want);
  EXPECT_EQ(back.ToJSON(), want);
  // The binary name has no key in the JSON, so FromJSON has to set it by other means.
  EXPECT_EQ(back.Type.BinaryName, "ranqo");

  // A missing version configuration is written as null, and null is read back as no value rather
  // than an empty record.
  InstallationPkg cm = ParseInstallationPkg(P("vyxdb-5.0.6-cm-only.tar.gz"), false);
  EXPECT_NE(cm.ToJSON().find(R"("ver_cfg":null)"), std::string::npos);
  EXPECT_FALSE(InstallationPkg::FromJSON(cm.ToJSON()).VerCfg.has_value());
}

}  // namespace
}  // namespace zuvak::install
