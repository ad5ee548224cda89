// Host platform: detection from canned probe answers and on the test hosts, OS profile loading,
// the package-family lookups and the catalogues.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "core/file.h"
#include "core/logger.h"
#include "remote/executor/ssh.h"
#include "remote/platform/distro.h"
#include "remote/platform/embedded.h"
#include "remote/platform/profile.h"
#include "remote/platform/repo.h"
#include "sshd.h"
#include "support/error_text.h"
#include "support/fake_executor.h"

namespace zuvak::platform {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::FakeExecutor;

// Sets an environment variable for the length of a scope, or removes it when `value` is null, and
// puts the earlier state back on destruction. Declared inside a loop body, it restores the
// variable before the next iteration starts.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from `getenv` may stop being valid
    // once `setenv` or `unsetenv` changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // The optional keeps "was not set" apart from "was set to an empty string": the first is
    // restored by unsetting, the second by setting the empty value again.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied, and read again in the destructor, so the name must outlive the object.
  // The callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Gives each test its own temporary directory, a log file to search, an empty detection cache and
// fixed download servers. The logger, cache and server list are reached through free functions and
// outlive a test, which is why SetUp and TearDown have to reset them.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(file::TempDir());
    log_path_ = (dir_ / "test.log").string();
    logger::HookFileLogger(log_path_, "debug", "text");
    // `GetDistro` remembers its results, and most tests build their host with the same default
    // address. Without this reset a record detected by an earlier test could answer in place of
    // the canned probes.
    ResetDistroCacheForTest();
    // The list must be saved before the next line overwrites it in place. TearDown assigns it
    // back, so the example servers don't leak into later tests.
    saved_servers_ = PackageEndpoints();
    // The two entries differ so that a URL shows which one it was built from: ordinary package
    // URLs start with the first, the rewritten ones in MirrorRewriting with the second.
    PackageEndpoints() = {"https://dl.example.test", "https://mirror.example.test"};
  }
  void TearDown() override {
    PackageEndpoints() = saved_servers_;
    // The log file lives in `dir_`, so the logger lets go of it before the directory is removed.
    logger::ResetForTest();
    fs::remove_all(dir_);
  }
  // Loads the embedded set with the profiles of `user_dir` (none when empty).
  void Load(const std::string& user_dir = "") {
    // Profiles loaded by an earlier test must be dropped first, or its user profiles would still
    // be there and their sequence numbers would count as taken.
    ResetProfilesForTest();
    LoadEmbededFiles(user_dir);
  }
  std::string Logged() const { return file::ReadContent(log_path_); }
  std::string UserDir() const { return (dir_ / "profile" / "os").string(); }
  // Creates the profile directory on first use. The stream is a temporary, so the file is flushed
  // and closed when the statement ends and a following `Load` sees the whole text.
  void WriteUser(const std::string& name, const std::string& text) {
    fs::create_directories(UserDir());
    std::ofstream(fs::path(UserDir()) / name) << text;
  }

  fs::path dir_;
  std::string log_path_;
  PackageServers saved_servers_;
  base::Context ctx_;
};

// ---- detection

struct Probes {
  // DetectionTable fills these members by position, so their order is part of its table. A test
  // that sets only some of them gets an ordinary 64-bit x86_64 Intel host with rpm for the rest.
  std::string os_release;
  std::string os_version;  // UOS edition probe
  std::string bits = "64";
  std::string machine = "x86_64";
  std::string pkg = "rpm";
  std::string cpu = "GenuineIntel\nIntel(R) Xeon(R) Gold 6248";
  // The first line is the name of the release file and the remaining lines are its content, as in
  // "centos-release" followed by "CentOS Linux release 7.6.1810 (Core)". Empty stands for a host
  // without one.
  std::string release_file;
};

FakeExecutor::Reply Out(std::string text) { return {std::move(text), "", nullptr}; }

Probes OSRelease(std::string text) {
  Probes p;
  p.os_release = std::move(text);
  return p;
}

// Registers one canned reply per field of `Probes`. The executor is returned so that a test can
// replace a reply later or count the commands that were run.
std::shared_ptr<FakeExecutor> Host(const Probes& p, const std::string& addr = "192.0.2.10") {
  auto e = std::make_shared<FakeExecutor>(addr);
  e->On("cat /etc/os-release", Out(p.os_release));
  e->On("/etc/os-version", Out(p.os_version));
  e->On("getconf LONG_BIT", Out(p.bits));
  e->On("uname -m", Out(p.machine));
  e->On("command -v $item", Out(p.pkg));
  e->On("/proc/cpuinfo", Out(p.cpu));
  e->On("ls /etc/", Out(p.release_file));
  return e;
}

// A record with the fields the lookups read.
Distro D(std::string vendor, std::string arch, std::string version, std::string minor = "",
         std::string cpu = "common", std::vector<std::string> likes = {}) {
  // Release, code name and package manager keep their defaults, so a record made here suits the
  // profile and package lookups but not checks that depend on the package manager, such as the
  // series of a uos host.
  Distro d;
  d.CPUBit = 64;
  d.Vendor = std::move(vendor);
  d.Arch = std::move(arch);
  d.Version = std::move(version);
  d.MinorVersion = std::move(minor);
  d.CPUModel = std::move(cpu);
  d.IDLikes = std::move(likes);
  return d;
}

// The expected detection result.
Distro Want(int64_t bits, std::string arch, std::string vendor, std::vector<std::string> likes,
            std::string pretty, std::string version, std::string minor, std::string release,
            std::string code, std::string cpu, std::string pkg) {
  Distro d;
  d.CPUBit = bits;
  d.Arch = std::move(arch);
  d.Vendor = std::move(vendor);
  d.IDLikes = std::move(likes);
  d.PrettyName = std::move(pretty);
  d.Version = std::move(version);
  d.MinorVersion = std::move(minor);
  d.Release = std::move(release);
  d.CodeName = std::move(code);
  d.CPUModel = std::move(cpu);
  d.PackageManger = std::move(pkg);
  return d;
}

// Calls `retrieveDistro` directly and not the caching `GetDistro`, since all the cases share one
// host address and each has to be probed afresh.
TEST_F(PlatformTest, DetectionTable) {
  struct Case {
    const char* name;
    Probes probes;
    Distro want;
  };
  // The code name "Ootpa" is expected from the parentheses in VERSION. The openEuler case has no
  // VERSION line, and its "(LTS-SP1)" in the release file gives no code name.
  const std::string rhel_os_release =
      "NAME=\"Red Hat Enterprise Linux\"\nID=\"rhel\"\nID_LIKE=\"fedora\"\nVERSION_ID=\"8.5\"\n"
      "VERSION=\"8.5 (Ootpa)\"\nPRETTY_NAME=\"Red Hat Enterprise Linux 8.5 (Ootpa)\"";
  // For uos the first line of the edition probe picks the vendor spelling and the second becomes
  // the minor version: "e\n1050" gives UOS with 1050, "a\n1010" gives uos with 1010, and edition b
  // leaves the ID as written. With centos, Version stays "7" from os-release while Release takes
  // "7.6.1810" from the release file. With sles, VERSION 12 and PATCHLEVEL 5 are joined to "12.5".
  // Phytium and FT-2000 processors map to Phytium, the Intel ones and an empty answer to common.
  Case cases[] = {
      {"rhel with release file",
       {rhel_os_release, "", "64", "x86_64", "rpm", "GenuineIntel\nIntel(R) Xeon(R)",
        "redhat-release\nRed Hat Enterprise Linux release 8.5 (Ootpa)"},
       Want(64, "x86_64", "rhel", {"fedora"}, "Red Hat Enterprise Linux 8.5 (Ootpa)", "8.5", "",
            "8.5", "Ootpa", "common", "rpm")},
      {"centos",
       {"ID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"7\"\nVERSION=\"7 (Core)\"", "", "64",
        "x86_64", "rpm", "", "centos-release\nCentOS Linux release 7.6.1810 (Core)"},
       Want(64, "x86_64", "centos", {"rhel", "fedora"}, "", "7", "", "7.6.1810", "Core", "common",
            "rpm")},
      {"openEuler on arm",
       {"ID=\"openEuler\"\nVERSION_ID=\"20.03\"", "", "64", "aarch64", "rpm", "Phytium,FT-2000+/64",
        "openEuler-release\nopenEuler release 20.03 (LTS-SP1)"},
       Want(64, "arm64", "openEuler", {}, "", "20.03", "", "20.03", "", "Phytium", "rpm")},
      {"UOS edition e",
       {"ID=uos\nVERSION_ID=20", "e\n1050", "64", "x86_64", "dpkg", "FT-2000", ""},
       Want(64, "x86_64", "UOS", {}, "", "20", "1050", "", "", "Phytium", "dpkg")},
      {"uos edition a",
       {"ID=uos\nVERSION_ID=20", "a\n1010", "64", "x86_64", "rpm", "", ""},
       Want(64, "x86_64", "uos", {}, "", "20", "1010", "", "", "common", "rpm")},
      {"uos edition b keeps the ID",
       {"ID=Uos\nVERSION_ID=20", "b\n1010", "64", "x86_64", "rpm", "", ""},
       Want(64, "x86_64", "Uos", {}, "", "20", "1010", "", "", "common", "rpm")},
      {"uos one-line answer",
       {"ID=uos\nVERSION_ID=20", "e", "64", "x86_64", "rpm", "", ""},
       Want(64, "x86_64", "uos", {}, "", "20", "", "", "", "common", "rpm")},
      {"sles patch level",
       {"ID=\"sles\"\nVERSION_ID=\"12.5\"", "", "64", "x86_64", "zypper", "",
        "SuSE-release\nSUSE Linux Enterprise Server 12 (x86_64)\nVERSION = 12\nPATCHLEVEL = 5"},
       Want(64, "x86_64", "sles", {}, "", "12.5", "", "12.5", "", "common", "zypper")},
      {"opensuse without patch level",
       {"ID=\"opensuse\"", "", "64", "x86_64", "zypper", "",
        "SuSE-release\nVERSION = 15\nPATCHLEVEL"},
       Want(64, "x86_64", "opensuse", {}, "", "", "", "15.", "", "common", "zypper")},
      {"ubuntu from the pretty name",
       {"ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"20.04\"\nPRETTY_NAME=\"Ubuntu 20.04.6 LTS\"", "",
        "64", "ppc64le", "dpkg", "", "lsb-release\nDISTRIB_ID=Ubuntu"},
       Want(64, "ppc64le", "ubuntu", {"debian"}, "Ubuntu 20.04.6 LTS", "20.04", "", "20.04.6", "",
            "common", "dpkg")},
      {"kylin release file without os-release",
       {"", "", "64", "aarch64", "rpm", "",
        "kylin-release\nKylin Linux Advanced Server release V10"},
       Want(64, "arm64", "kylin", {}, "", "", "", "", "", "common", "rpm")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = Host(c.probes);
    Distro got = retrieveDistro(ctx_, *host);
    // Compares the text forms, so one check covers the whole printed record and a failure shows
    // both sides.
    EXPECT_EQ(got.String(), c.want.String());
  }
  // Comes from the one-line uos case: with no second line there is no version to read, so
  // detection logs the answer, keeps the ID and leaves the minor version empty.
  EXPECT_NE(Logged().find("invalid uos edition and version: [e]"), std::string::npos);
}

TEST_F(PlatformTest, CPUBitNotANumberFailsAndIsNotCached) {
  Probes p = OSRelease("ID=centos\nVERSION_ID=7");
  p.bits = "sixty-four";
  auto host = Host(p);
  EXPECT_TRUE(ErrorOf([&] { GetDistro(ctx_, *host); }).starts_with("convert cpu bit to int: "));
  // Replaces the bad reply on the same host. Had the failed attempt been remembered, the call
  // below could not return 64.
  host->On("getconf LONG_BIT", Out("64"));
  EXPECT_EQ(GetDistro(ctx_, *host)->CPUBit, 64);
  // The fake records each command it is given, so an unchanged count after another `GetDistro`
  // proves that no probe was repeated.
  const size_t probes = host->Commands().size();
  EXPECT_EQ(GetDistro(ctx_, *host)->Vendor, "centos");
  EXPECT_EQ(host->Commands().size(), probes);  // the second answer comes from the cache
}

// SetUp has emptied the cache, so both threads may find no record and start detecting the same
// host together. Each must still get a complete record, and a later call must work as well.
TEST_F(PlatformTest, ConcurrentFirstDetectionsBothComplete) {
  Probes p = OSRelease("ID=\"rhel\"\nVERSION_ID=\"8.5\"");
  auto host = Host(p, "192.0.2.77");
  std::shared_ptr<Distro> a, b;
  // Each thread writes only its own pointer, and the main thread reads them after both joins, so
  // the results need no lock.
  std::thread t1([&] { a = GetDistro(ctx_, *host); });
  std::thread t2([&] { b = GetDistro(ctx_, *host); });
  t1.join();
  t2.join();
  for (const auto& d : {a, b}) {
    // An assertion and not an expectation, because the lines below dereference the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Vendor, "rhel");
    EXPECT_EQ(d->CPUBit, 64);
    EXPECT_EQ(d->PackageManger, "rpm");
  }
  EXPECT_EQ(GetDistro(ctx_, *host)->Vendor, "rhel");
}

TEST_F(PlatformTest, SeriesNamesAndSimilarity) {
  Distro uos;
  uos.Vendor = "uos";
  uos.PackageManger = "dpkg";
  // The name uos does not settle the series; the package manager does. With dpkg it is Debian, and
  // with an empty one it belongs to neither series.
  EXPECT_FALSE(uos.IsRHELSeries());
  EXPECT_TRUE(uos.IsDebianSeries());
  uos.PackageManger = "";
  EXPECT_FALSE(uos.IsRHELSeries());
  EXPECT_FALSE(uos.IsDebianSeries());
  // With neither series recognised, the directory is still the sysconfig one.
  EXPECT_EQ(uos.GetNetWorkConfDir(), "/etc/sysconfig/network");

  Distro anolis;
  anolis.Vendor = "anolis";
  anolis.IDLikes = {"rhel", "centos", "fedora"};
  // A vendor such as anolis is resolved through its `IDLikes`; a list without a known name gives
  // an empty result, as checked below.
  EXPECT_EQ(anolis.GetOSName(), "rhel");
  EXPECT_TRUE(anolis.IsRHELSeries());
  anolis.IDLikes = {"something"};
  EXPECT_EQ(anolis.GetOSName(), "");

  Distro a;
  a.CPUBit = 64;
  a.Arch = "x86_64";
  a.Vendor = "centos";
  a.Version = "7";
  a.CPUModel = "common";
  Distro b = a;
  b.Release = "7.9";
  b.PrettyName = "other";
  // Release and PrettyName don't count for similarity, so 7.9 against an empty release still
  // matches, while a different CPU model does not.
  EXPECT_TRUE(a.SimilarTo(b));
  b.CPUModel = "Phytium";
  EXPECT_FALSE(a.SimilarTo(b));
  EXPECT_EQ(a.RequiredInstructionSet(), std::vector<std::string>{"rdtscp"});
  EXPECT_EQ(UniformArch("amd64"), "x86_64");
  EXPECT_EQ(UniformArch("aarch64"), "arm64");
  // Only the exact lower-case spelling is translated; other text comes back unchanged.
  EXPECT_EQ(UniformArch("AARCH64"), "AARCH64");
}

// The test hosts run Debian 12 on this machine's architecture.
TEST_F(PlatformTest, DetectsTheTestHosts) {
  ZT_NEED_HOSTS(hosts);
  // Host keys recorded during the test go to the temporary directory. The path is process-wide, so
  // it is set back at the end.
  executor::SetKnownHostsPath((dir_ / "known_hosts").string());
  // The containers share this machine's processor.
  const std::string arch = UniformArch(std::string(base::TrimSpace(testing::Shell("uname -m"))));
  // The expected values are computed on this machine and put through the same normalising
  // functions as above, for example aarch64 to arm64, so the test is not tied to one architecture.
  const std::string cpu = UniformCPU(testing::Shell(
      "grep -E 'model name|vendor_id' /proc/cpuinfo | awk -F: '{print $2}' | sort | uniq"));
  const int count = std::stoi((*hosts)["ZT_COUNT"]);
  for (int i = 1; i <= count; ++i) {
    SCOPED_TRACE(hosts->HostAddr(i));
    executor::SSHOption o;
    o.Host = hosts->HostAddr(i);
    o.User = "root";
    o.KeyFile = (*hosts)["ZT_KEY"];
    const std::string jump = (*hosts)["ZT_HOST" + std::to_string(i) + "_JUMP"];
    // Without a jump entry the host is reached directly; otherwise the connection goes through a
    // proxy with the same user and key.
    if (!jump.empty()) {
      o.Proxy = std::make_shared<executor::SSHOption>();
      o.Proxy->Host = jump;
      o.Proxy->User = "root";
      o.Proxy->KeyFile = (*hosts)["ZT_KEY"];
    }
    auto d = GetDistro(ctx_, *executor::NewSSH(o));
    EXPECT_EQ(d->Vendor, "debian");
    EXPECT_EQ(d->Version, "12");
    EXPECT_EQ(d->CodeName, "bookworm");
    EXPECT_EQ(d->CPUBit, 64);
    EXPECT_EQ(d->Arch, arch);
    EXPECT_EQ(d->PackageManger, "dpkg");
    EXPECT_EQ(d->CPUModel, cpu);
    EXPECT_TRUE(d->IsDebianSeries());
  }
  executor::ResetConnectionCacheForTest();
  executor::SetKnownHostsPath("");
}

// ---- OS profiles

TEST_F(PlatformTest, EmbeddedProfilesLoad) {
  // At start-up the loading waits for the first lookup.
  ResetProfilesForTest();
  LoadEmbededFilesOnFirstUse("");
  // This first lookup triggers the loading. The number is the size of the embedded set, so adding
  // or removing a profile has to change it.
  EXPECT_EQ(OSProfileRegistry().size(), 41u);
  // Keys are built as os_id-arch-major_version, with the architecture in its uniform spelling.
  const auto& centos = OSProfileRegistry().at("centos-x86_64-7");
  EXPECT_EQ(centos.SeqID, 1007010);
  ASSERT_TRUE(centos.AV);
  EXPECT_EQ(centos.AV->OS, "CentOS");
  // Profiles without lists of their own carry the defaults.
  EXPECT_EQ(centos.RequiredSoftwares.size(), 7u);
  EXPECT_EQ(centos.RequiredTools.back().PkgName, "iproute2");
  EXPECT_EQ(OSProfileRegistry().at("sles-x86_64-15").RequiredTools.back().PkgName,
            "net-tools-deprecated");
  EXPECT_EQ(OSProfileRegistry().at("UOS-arm64-20").PkgManager, "dpkg");
}

// Covers a new profile, one that replaces an embedded profile, and three that are refused. A
// refused file is logged with its reason and does not keep the other files from loading.
TEST_F(PlatformTest, UserProfiles) {
  WriteUser("a-new.yaml",
            "seq_id: 3012010\nos_id: myos\nmajor_version: \"12\"\narch: amd64\npkg_manager: rpm\n"
            "available_vendor:\n    os: CentOS\n    arch: x86_64\n");
  // Has the key of an embedded profile, centos-x86_64-7, but a sequence number of its own. It
  // replaces the whole entry and is not merged: it names no package family, so `AV` ends up empty.
  WriteUser("b-replace.yaml",
            "seq_id: 3007010\nos_id: centos\nmajor_version: \"7\"\narch: x86_64\npkg_manager: "
            "yum\npretty_name: Mine\n");
  // The key is new but the sequence number is already taken by an embedded profile, so the file is
  // refused and nothing is registered under its key.
  WriteUser("c-dup.yaml",
            "seq_id: 1008010\nos_id: dup\nmajor_version: \"1\"\narch: x86_64\npkg_manager: rpm\n");
  WriteUser(
      "d-arm.yaml",
      "seq_id: 3001020\nos_id: armos\nmajor_version: \"1\"\narch: aarch64\npkg_manager: rpm\n");
  WriteUser("e-nopm.yaml", "seq_id: 3002010\nos_id: x\nmajor_version: \"1\"\narch: x86_64\n");
  WriteUser("f-noid.yaml", "seq_id: 3003010\nmajor_version: \"1\"\npkg_manager: rpm\n");
  WriteUser("README.md", "# not a profile\n");
  Load(UserDir());
  const auto& reg = OSProfileRegistry();
  // The file says amd64, but the key and the field carry x86_64, so lookups by uniform
  // architecture find it.
  EXPECT_EQ(reg.at("myos-x86_64-12").Arch, "x86_64");
  EXPECT_EQ(reg.at("armos-arm64-1").Arch, "arm64");
  EXPECT_EQ(reg.at("centos-x86_64-7").PkgManager, "yum");
  EXPECT_FALSE(reg.at("centos-x86_64-7").AV);
  EXPECT_EQ(reg.count("dup-x86_64-1"), 0u);
  const std::string log = Logged();
  EXPECT_NE(log.find("c-dup.yaml failed: seqID '1008010' duplicated"), std::string::npos);
  EXPECT_NE(log.find("e-nopm.yaml failed: the 'pkg_manager' should not empty"), std::string::npos);
  EXPECT_NE(log.find("f-noid.yaml failed: the 'os_id' should not empty"), std::string::npos);
  // Files that are not profiles are passed over silently and not reported as failures.
  EXPECT_EQ(log.find("README.md"), std::string::npos);

  // The written form reads back as the same profile, with or without a package family.
  OSProfile bare = reg.at("centos-x86_64-7");
  // Works on a copy, so the registry is untouched. The copy takes an unused number because a
  // repeated one is refused on loading.
  bare.SeqID = 3999010;
  EXPECT_FALSE(parseOS(bare.ToYaml()).AV);
  OSProfile full = reg.at("myos-x86_64-12");
  full.SeqID = 3999020;
  EXPECT_EQ(parseOS(full.ToYaml()).ToYaml(), full.ToYaml());

  auto [headings, rows] = Candidate("");
  bool listed = false;
  // Column 0 holds the sequence number and column 1 the description, which contains the
  // architecture in parentheses.
  for (const auto& r : rows) listed = listed || r[0] == "3012010";
  EXPECT_TRUE(listed);
  auto arm = Candidate("arm64").second;
  for (size_t i = 0; i < arm.size(); ++i) {
    EXPECT_TRUE(base::Contains(arm[i][1], "(arm64)")) << arm[i][1];
    if (i > 0) {
      // Rows are compared as numbers and must rise strictly, which also rules out a repeated
      // sequence number.
      EXPECT_LT(std::stoll(arm[i - 1][0]), std::stoll(arm[i][0]));
    }
  }
}

TEST_F(PlatformTest, AvailableVendorAndInstallPackage) {
  // The uos 20 profile gets a family of its own here, so that the two UOS lookups differ.
  WriteUser("uos.yaml",
            "seq_id: 3320010\nos_id: uos\nmajor_version: \"20\"\narch: x86_64\npkg_manager: rpm\n"
            "available_vendor:\n    os: kylin\n    arch: x86_64\n");
  Load(UserDir());
  struct Case {
    const char* name;
    Distro d;
    std::string want_os;  // "" for the "-p" refusal
  };
  // Shows how a host is led to a package family. uos 20 is split by minor version: 1050 goes to
  // the openEuler 20 profile, 1010 to its own. For centos 7.9 the profile for 7 is enough, and
  // anolis 8.6 has no name of its own, so its likes lead to rhel 8.
  Case cases[] = {
      {"uos 1050 uses openEuler 20", D("uos", "x86_64", "20", "1050"), "openEuler"},
      {"uos 1010 uses uos 20", D("uos", "x86_64", "20", "1010"), "kylin"},
      {"UOS", D("UOS", "arm64", "20"), "openEuler"},
      {"neokylin V7Update6", D("neokylin", "x86_64", "V7Update6"), "CentOS"},
      {"centos 7.9", D("centos", "x86_64", "7.9"), "CentOS"},
      {"anolis like rhel 8", D("anolis", "x86_64", "8.6", "", "common", {"rhel", "centos"}),
       "openEuler"},
      {"debian 12 unknown", D("debian", "x86_64", "12"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want_os.empty()) {
      EXPECT_EQ(ErrorOf([&] { c.d.GetAvailableVendor(); }),
                "unable to determine which installation package is suitable for the current os "
                "(debian-x86_64-12 on common), please use '-p' to specify by yourself");
      continue;
    }
    EXPECT_EQ(c.d.GetAvailableVendor().OS, c.want_os);
  }
  // Vendor names are case-sensitive: UOS finds the embedded profile 1420010 and not the user's uos
  // profile 3320010 for the same architecture and version.
  EXPECT_EQ(D("UOS", "x86_64", "20").GetOSProfile()->SeqID, 1420010);

  Distro centos = D("centos", "x86_64", "7");
  const Package a = centos.GetInstallPkg("v5.0.6");
  // A leading "v" is dropped, and an empty version means the default one. This pins the default to
  // 5.0.6, so a new default has to change the test.
  EXPECT_EQ(a.URL, centos.GetInstallPkg("").URL);
  EXPECT_EQ(a.URL,
            "https://dl.example.test/vyxdb-media/5.0.6/VyxDB-5.0.6-CentOS-x86_64-all.tar.gz");
  EXPECT_TRUE(base::Contains(ErrorOf([&] { centos.GetInstallPkg("9.9.9"); }),
                             "(centos-x86_64-7 on common), please use '-p'"));

  // Two CPU models at once: each caller gets its own copy.
  Distro kylin = D("kylin", "arm64", "V10", "", "Phytium");
  Distro kylin_common = kylin;
  kylin_common.CPUModel = "common";
  AvailableVendor v1, v2;
  std::thread t1([&] { v1 = kylin.GetAvailableVendor(); });
  std::thread t2([&] { v2 = kylin_common.GetAvailableVendor(); });
  t1.join();
  t2.join();
  EXPECT_EQ(v1.CPU, "Phytium");
  EXPECT_EQ(v2.CPU, "common");
  // The CPU model is filled into the caller's copy. Writing it into the shared registry entry
  // would let one host's model leak into another's package choice.
  EXPECT_FALSE(OSProfileRegistry().at("kylin-arm64-V10").AV->CPU == "Phytium");
  EXPECT_TRUE(base::Contains(v1.GetDBPackage("5.0.6")->URL, "Phytium/VyxDB-5.0.6-Kylin-arm64"));
  EXPECT_TRUE(base::Contains(v2.GetDBPackage("5.0.6")->URL, "/VyxDB-5.0.6-Kylin-arm64-all"));
}

// ---- catalogues

TEST_F(PlatformTest, VersionRangeGrammar) {
  // Parses the entries into ranges and asks a plugin holding nothing else whether it matches the
  // version.
  auto covers = [](const std::vector<std::string>& entries, const std::string& v) {
    DBPlugin p;
    p.Ranges = newDBPluginVersionPair("x", entries);
    return p.match(semver::NewVersion(v));
  };
  EXPECT_TRUE(covers({"3.0.5,*"}, "3.0.5"));
  // The star leaves the patch number open but stays within the same major and minor version:
  // 3.0.9999 is covered, 3.1.0 is not. Closed ranges include both ends, and a single version
  // covers only itself.
  EXPECT_TRUE(covers({"3.0.5,*"}, "3.0.9999"));
  EXPECT_FALSE(covers({"3.0.5,*"}, "3.1.0"));
  EXPECT_TRUE(covers({"2.1.1"}, "2.1.1"));
  EXPECT_FALSE(covers({"2.1.1"}, "2.1.2"));
  EXPECT_TRUE(covers({"3.0.0,3.0.6"}, "3.0.0"));
  EXPECT_TRUE(covers({"3.0.0,3.0.6"}, "3.0.6"));

  struct Bad {
    std::vector<std::string> entries;
    std::string error;
  };
  // The last entry overlaps because "3.0.0,*" already covers 3.0.5 and everything after it in 3.0.
  Bad bad[] = {
      {{"3.0.0,3.1.0"}, "3.0.0,3.1.0 must has same major and minor version in plugin 'x'"},
      {{"3.0.6,3.0.1"}, "3.0.6,3.0.1's start version must less or equal end version in plugin 'x'"},
      {{",3.0.1"}, "start version can't be * or empty in plugin 'x'"},
      {{"*,3.0.1"}, "start version can't be * or empty in plugin 'x'"},
      {{"3.0.0,*", "3.0.5,*"}, "the db version ranges overlap in plugin 'x'"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(ErrorOf([&] { newDBPluginVersionPair("x", b.entries); }), b.error);
  }
  EXPECT_NE(ErrorOf([&] { newDBPluginVersionPair("x", {"3.0.0,"}); }), "");
}

TEST_F(PlatformTest, FindPlugins) {
  Load();
  const auto& descs = PluginFileDescs();
  auto names = [](const std::vector<DBPluginDetail>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.Name);
    return out;
  };
  // The vectors are compared element by element, so the order of the result is checked along with
  // its content.
  EXPECT_EQ(names(descs.Find("3.0.5", "")),
            (std::vector<std::string>{"mysql_fdw", "oracle_fdw", "postgres_fdw", "dblink",
                                      "pg_bulkload", "pg_prewarm", "pg_repack", "pg_trgm",
                                      "postgis", "wal2json", "whale", "orafce", "dolphin"}));
  EXPECT_EQ(names(descs.Find("3.0.5", "dolphin")), std::vector<std::string>{"dolphin"});
  // A well-formed version that no plugin supports gives an empty list and a log line, and an empty
  // version also gives an empty list. Only text that is not a version is an error.
  EXPECT_TRUE(descs.Find("6.0.0", "").empty());
  EXPECT_NE(Logged().find("not matched the support plugins of db version 6.0.0"),
            std::string::npos);
  EXPECT_TRUE(descs.Find("", "").empty());
  EXPECT_NE(ErrorOf([&] { descs.Find("not-a-version", ""); }), "");
}

TEST_F(PlatformTest, PluginsByVersion) {
  Load();
  // Plugins come in two shapes. For 3.0.7 there is one bundle, so `URL` is set and the map is
  // empty; for 5.0.6 each plugin has its own package and checksum, so `URL` is empty and both maps
  // are filled.
  const Plugin bundle = GetPluginsByVersion("3.0.7", "CentOS", "x86_64", "common");
  EXPECT_EQ(bundle.URL,
            "https://dl.example.test/vyxdb-media/3.0.7/Plugins-3.0.7-CentOS-x86_64.tar.gz");
  EXPECT_TRUE(bundle.PluginMap.empty());
  const Plugin each = GetPluginsByVersion("5.0.6", "CentOS", "x86_64", "common");
  EXPECT_EQ(each.URL, "");
  EXPECT_EQ(each.PluginMap.size(), 11u);
  EXPECT_EQ(each.MD5Map.size(), 11u);
  EXPECT_EQ(each.PluginMap.count("dolphin"), 0u);
  EXPECT_EQ(each.PluginMap.at("dblink"),
            "https://dl.example.test/vyxdb-media/5.0.6/plugins/"
            "dblink-1.0-5.0.6-01-CentOS-x86_64.tar.gz");
  EXPECT_TRUE(GetPluginsByVersion("9.9.9", "CentOS", "x86_64", "common").PluginMap.empty());
  EXPECT_EQ(GetPluginsByVersion("5.0.6", "kylin", "arm64", "Phytium").PluginMap.size(), 11u);
}

TEST_F(PlatformTest, MirrorRewriting) {
  Load();
  // The switch is read without regard to case. It is set after loading, and the URLs below still
  // follow it, so the rewriting happens at lookup time.
  ScopedEnv nexus("ZUVAK_SOURCE_SERVER", "NeXuS");
  const std::string base = "https://mirror.example.test/repository/VyxDB/online-release/";
  AvailableVendor oe;
  oe.OS = "openEuler";
  oe.Arch = "arm64";
  // The directory and the file name can disagree: for 5.0.6 the openEuler arm64 package sits under
  // Kylin_arm64 while the file keeps its openEuler name. For 3.0.6 the directory is
  // openEuler_arm64.
  EXPECT_EQ(oe.GetDBPackage("5.0.6")->URL,
            base + "VyxDB_v5.0.6/Kylin_arm64/VyxDB-5.0.6-openEuler-arm64-all.tar.gz");
  EXPECT_EQ(oe.GetDBPackage("3.0.6")->URL,
            base + "VyxDB_v3.0.6/openEuler_arm64/VyxDB-3.0.6-openEuler-arm64-all.tar.gz");
  oe.CPU = "Phytium";
  // The CPU model changes both parts, the directory to Phytium_arm64 and the file name by an added
  // "-Phytium".
  EXPECT_EQ(oe.GetDBPackage("5.0.6")->URL,
            base + "VyxDB_v5.0.6/Phytium_arm64/VyxDB-5.0.6-openEuler-arm64-Phytium-all.tar.gz");
  AvailableVendor centos;
  centos.OS = "CentOS";
  centos.Arch = "x86_64";
  EXPECT_EQ(centos.GetPlugin("5.0.6").PluginMap.at("dblink"),
            base + "VyxDB_v5.0.6/CentOS_x86_64/plugins/dblink-1.0-5.0.6-01-CentOS-x86_64.tar.gz");
  EXPECT_EQ(centos.GetPlugin("3.0.7").URL,
            base + "VyxDB_v3.0.7/CentOS_x86_64/Plugins-3.0.7-CentOS-x86_64.tar.gz");
  // The add-on packages are never rewritten.
  EXPECT_TRUE(centos.GetVyxHAPackage()->URL.starts_with("https://dl.example.test/vyxha/"));
  centos.OS = "nowhere";
  EXPECT_FALSE(centos.GetVyxHAPackage());
}

TEST_F(PlatformTest, Switches) {
  // The accepted values are matched without regard to case. "yes" is not among them, as the second
  // loop shows.
  for (const char* on : {"True", "ON", "1", "open"}) {
    ScopedEnv env("ZUVAK_EXPERIMENTAL", on);
    EXPECT_TRUE(IsZUVAKExperimental()) << on;
  }
  for (const char* off : {"yes", "2", ""}) {
    ScopedEnv env("ZUVAK_EXPERIMENTAL", off);
    EXPECT_FALSE(IsZUVAKExperimental()) << off;
  }
  // Null removes the variable, so a value set in the environment of the test run can't change the
  // result.
  ScopedEnv unset("ZUVAK_SOURCE_SERVER", nullptr);
  EXPECT_FALSE(IsNexusSourceServer());
  EXPECT_TRUE(IsKorvProduct("ranqo"));
  EXPECT_FALSE(IsKorvProduct("openVodav"));
}

TEST_F(PlatformTest, CatalogueShapes) {
  Load();
  auto types = GetSupportDBTypes();
  // These counts pin the embedded catalogue and have to be changed together with it.
  EXPECT_EQ(types.at("VyxDB").Versions.size(), 22u);
  EXPECT_EQ(types.at("Ranqo").Versions.size(), 3u);
  EXPECT_EQ(types.at("openVodav").BinaryName, "gaussdb");
  EXPECT_EQ(PluginPackageRepo().size(), 91u);
  // Every supported version has a package on the first platform; the list is the catalogue's.
  EXPECT_EQ(types.at("VyxDB").GetVersions().size(), SupportedDBVersions().size());
  AvailableVendor v;
  v.OS = "CentOS";
  v.Arch = "x86_64";
  // The version is printed on failure, since the loop would otherwise not tell which one lacks a
  // package.
  for (const auto& version : SupportedDBVersions()) EXPECT_TRUE(v.GetDBPackage(version)) << version;
  EXPECT_FALSE(IsSupportedDBVersion("2.0.2"));
}

}  // namespace
}  // namespace zuvak::platform
