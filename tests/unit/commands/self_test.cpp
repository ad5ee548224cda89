/*
 * Checks the lookup of the latest release with its one-day cache, the package URLs, the
 * replacement of an installed program and the warning about a newer release. A loopback server
 * plays the release site, and its count of requests shows whether an answer came from the cache.
 * The endpoints and the executable path are process-wide, so the fixture saves them before a test
 * overwrites them and puts them back afterwards. The upgrade tests add an installed program and a
 * package to that fixture. The entry tests start this test binary again as a child, hand it
 * endpoint and arguments through the environment and read its standard error.
 */
#include "commands/self/self.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/errors.h"
#include "base/strings.h"
#include "base/time.h"
#include "commands/entry.h"
#include "core/archive.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "support/error_text.h"
#include "support/loopback_http.h"
#include "topology/metadata.h"

namespace zuvak::self {
namespace {

using testing::LoopbackHttp;
using namespace std::chrono_literals;

using zuvak::testing::ErrorOf;

// With lstat a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class SelfTest : public ::testing::Test {
 protected:
  // The environment is set before the metadata is initialised, so that the paths derived from it
  // lie under this test's directory. TMPDIR points there as well, which lets a test look for
  // temporary files left behind.
  void SetUp() override {
    ::umask(022);  // so that a mode the copy does not set explicitly would show
    // mkdtemp writes the final name into its argument, hence an array and not a string literal.
    char tmpl[] = "/tmp/zuvak_self_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    ::setenv("ZUVAK_HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    ::unsetenv("ZUVAK_DATA_DIR");
    ::unsetenv("ZUVAK_SOURCE_SERVER");
    ASSERT_EQ(::mkdir((dir_ + "/tmp").c_str(), 0700), 0);
    // Has to come before the mkdir below, which makes a single level and needs the home to exist
    // already.
    metadata::InitMetadata();
    ASSERT_EQ(::mkdir(metadata::BinaryDir().c_str(), 0755), 0);
    saved_endpoints_ = ReleaseEndpoints();
    saved_exe_ = ExecutablePath;
  }
  // Undoes the process-wide settings as well as the files, since the next test runs in the same
  // process.
  void TearDown() override {
    ReleaseEndpoints() = saved_endpoints_;
    ExecutablePath = saved_exe_;
    metadata::ResetForTest();
    ::unsetenv("ZUVAK_HOME");
    ::unsetenv("TMPDIR");
    ::unsetenv("ZUVAK_SOURCE_SERVER");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string CachePath() const { return metadata::BinaryDir() + "/latest_version"; }
  // The cache is two lines: the version, or the text of a failure, then the time of the lookup.
  // The negated age moves that time back, so 25h writes a stamp 25 hours old.
  void WriteCache(const std::string& first, std::chrono::hours age) const {
    const auto when = base::Time::Now().Add(base::Duration(-age));
    std::ofstream(CachePath()) << first << "\n" << when.Format(base::kDateTimeT);
  }
  std::string CacheFirstLine() const {
    std::ifstream in(CachePath());
    std::string line;
    std::getline(in, line);
    return line;
  }

  std::string dir_, home_;
  Endpoints saved_endpoints_;
  std::function<std::string()> saved_exe_;
};

TEST_F(SelfTest, LatestVersionFromAFreshCacheOrTheEndpoint) {
  // The server's version differs from the 1.4.9 put in the cache, so the version returned tells
  // where it came from.
  LoopbackHttp server([](const LoopbackHttp::Request&) { return LoopbackHttp::Text("1.5.0\n"); });
  ReleaseEndpoints().download = server.URL("");

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string want;
    size_t requests;  // made by this case
  };
  // The limit of a day lies between the first two rows. The others are caches that cannot be used,
  // by the number of lines, the time or their absence, and lead to a request instead of an error.
  const Case cases[] = {
      {"23 hours old", [&] { WriteCache("1.4.9", 23h); }, "1.4.9", 0},
      {"25 hours old", [&] { WriteCache("1.4.9", 25h); }, "1.5.0", 1},
      {"three lines", [&] { std::ofstream(CachePath()) << "1.4.9\nx\ny"; }, "1.5.0", 1},
      {"no time", [&] { std::ofstream(CachePath()) << "1.4.9\nyesterday"; }, "1.5.0", 1},
      {"no file", [&] { ::unlink(CachePath().c_str()); }, "1.5.0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // The server's list grows over the whole loop, so a row is judged by the difference.
    const size_t before = server.Requests().size();
    const auto got = GetLatestVersion();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->RawVersion(), c.want);
    EXPECT_EQ(server.Requests().size() - before, c.requests);
    // Whatever was returned is also what the cache holds afterwards: a stale 1.4.9 has been
    // replaced by 1.5.0.
    EXPECT_EQ(CacheFirstLine(), c.want);
  }
  const auto reqs = server.Requests();
  EXPECT_EQ(reqs.back().path, "/zuvak/latest/version");
  EXPECT_EQ(reqs.back().headers.at("user-agent"), "1.4.5-release");

  // The internal repository when the source server says so.
  ::unlink(CachePath().c_str());
  // Both endpoints are the same server, so the path of the request shows which one was chosen. The
  // cache had to go first, or the fresh 1.5.0 would have answered without a request.
  ReleaseEndpoints().repository = server.URL("");
  ::setenv("ZUVAK_SOURCE_SERVER", "NEXUS", 1);
  GetLatestVersion();
  EXPECT_EQ(server.Requests().back().path, "/repository/tools/zuvak/latest/version");
}

TEST_F(SelfTest, FailedLookupsAreRememberedForADay) {
  LoopbackHttp server([](const LoopbackHttp::Request& req) {
    if (req.path.starts_with("/missing"))
      return LoopbackHttp::Text("<html>no</html>", 404, "Not Found");
    if (req.path.starts_with("/slow")) {
      auto r = LoopbackHttp::Text("1.5.0");
      // Longer than the lookup waits, so the client's timeout ends the request.
      r.delay = 10s;
      return r;
    }
    return LoopbackHttp::Text("");
  });
  struct Case {
    std::string base;
    // A trailing "..." means that the line only has to start with the text before it, because the
    // rest of a timeout message is not fixed.
    std::string cached;  // first line of the cache afterwards
  };
  const Case cases[] = {
      {server.URL("/missing"), "network-error:404 Not Found"},
      {server.URL("/slow"), "network-error:Operation timed out..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ::unlink(CachePath().c_str());
    ReleaseEndpoints().download = c.base;
    const std::string first = ErrorOf([] { GetLatestVersion(); });
    EXPECT_FALSE(first.empty());
    const std::string line = CacheFirstLine();
    if (c.cached.ends_with("...")) {
      EXPECT_TRUE(line.starts_with(c.cached.substr(0, c.cached.size() - 3))) << line;
    } else {
      EXPECT_EQ(line, c.cached);
    }
    // The next run within the day fails with the remembered text and asks nobody.
    const size_t before = server.Requests().size();
    // The second error is the cached line word for word, including its network-error prefix.
    EXPECT_EQ(ErrorOf([] { GetLatestVersion(); }), line);
    EXPECT_EQ(server.Requests().size(), before);
  }

  // An empty answer is no version and is not remembered.
  ::unlink(CachePath().c_str());
  ReleaseEndpoints().download = server.URL("/empty");
  // No exception here, unlike the failures above: the caller gets an empty optional, and the next
  // run will ask again.
  EXPECT_FALSE(GetLatestVersion().has_value());
  EXPECT_FALSE(Exists(CachePath()));
}

TEST_F(SelfTest, NoCacheWithoutTheBinDirectoryAndNoRequestWithoutEndpoint) {
  LoopbackHttp server([](const LoopbackHttp::Request&) { return LoopbackHttp::Text("1.5.0"); });
  ReleaseEndpoints().download = server.URL("");
  // The directory of the cache is gone and the lookup does not create it, so two lookups make two
  // requests.
  ASSERT_EQ(::rmdir(metadata::BinaryDir().c_str()), 0);
  GetLatestVersion();
  GetLatestVersion();
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_FALSE(Exists(metadata::BinaryDir()));

  // Without an endpoint the result is empty and the count stays at 2.
  ReleaseEndpoints().download = "";
  EXPECT_FALSE(GetLatestVersion().has_value());
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(SelfTest, PackageURLs) {
  ReleaseEndpoints() = {"https://dl.example.test", "https://oss.example.test",
                        "https://repo.example.test/"};
  struct Case {
    UpgradeOption option;
    std::string want;
  };
  // The fields are the dev flag, the source server, a local package and a version. The dev flag
  // without a server leads to the repository, and "oss" has an effect only together with that
  // flag. A version is accepted with or without its v: the directory carries it, the file name
  // does not. The repository's trailing slash is not doubled.
  const Case cases[] = {
      {{}, "https://dl.example.test/zuvak/latest/zuvak_linux_x86_64.tar.gz"},
      {{true, "", "", ""},
       "https://repo.example.test/repository/tools/zuvak/dev/zuvak_linux_x86_64.tar.gz"},
      {{true, "oss", "", ""}, "https://oss.example.test/zuvak/dev/zuvak_linux_x86_64.tar.gz"},
      {{false, "oss", "", ""}, "https://dl.example.test/zuvak/latest/zuvak_linux_x86_64.tar.gz"},
      {{false, "nexus", "", "v1.2.0"},
       "https://repo.example.test/repository/tools/zuvak/v1.2.0/zuvak_1.2.0_linux_x86_64.tar.gz"},
      {{false, "", "", "1.2.0"},
       "https://dl.example.test/zuvak/v1.2.0/zuvak_1.2.0_linux_x86_64.tar.gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetPackageURL(c.option), c.want);
}

// A release package whose member zuvak is a script printing `text`.
void MakePackage(const std::string& dir, const std::string& path, const std::string& text) {
  const std::string member = dir + "/pkgsrc/zuvak";
  ASSERT_EQ(::mkdir((dir + "/pkgsrc").c_str(), 0755), 0);
  std::ofstream(member) << "#!/bin/sh\necho " << text << "\n";
  // Differs on purpose from the 0775 of the installed program, so that the mode after an upgrade
  // shows whose bits were kept.
  ASSERT_EQ(::chmod(member.c_str(), 0700), 0);
  util::GzipTar(path, {member});
  // Removed so that the mkdir above succeeds if another package is made in the same directory.
  std::system(("rm -rf '" + dir + "/pkgsrc'").c_str());
}

class UpgradeTest : public SelfTest {
 protected:
  void SetUp() override {
    SelfTest::SetUp();
    // The "installed" program: a copy of a real binary in a directory of its own.
    install_ = dir_ + "/opt";
    target_ = install_ + "/zuvak";
    ASSERT_EQ(::mkdir(install_.c_str(), 0755), 0);
    file::CopyFile("/bin/true", target_, 0775);
    // Under the umask of 022 a file created with 0775 ends up as 0755; chmod is not subject to the
    // umask and settles the mode.
    ASSERT_EQ(::chmod(target_.c_str(), 0775), 0);
    original_ = file::ReadContent(target_);
    // Points the upgrade at the copy; otherwise its target would be the running test binary.
    ExecutablePath = [this] { return install_ + "/zuvak"; };
    MakePackage(dir_, dir_ + "/zuvak_linux_x86_64.tar.gz", "upgraded");
  }

  // /bin/true prints nothing and the package's script prints its text, so the output tells which
  // program is installed.
  std::string Run() const {
    std::string out;
    if (FILE* p = ::popen(target_.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out;
  }
  unsigned Mode() const {
    struct stat st;
    EXPECT_EQ(::stat(target_.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  // Nothing beside the target, and no temporary directory left.
  void ExpectClean() const {
    // The full listing is compared, so a staged file left beside the target fails the test.
    EXPECT_EQ(file::ListDir(install_), std::vector<std::string>{"zuvak"});
    EXPECT_TRUE(file::ListDir(dir_ + "/tmp").empty());
  }

  std::string install_, target_, original_;
};

TEST_F(UpgradeTest, FromALocalPackage) {
  Upgrade(base::Context::Background(), {false, "", dir_ + "/zuvak_linux_x86_64.tar.gz", ""});
  EXPECT_EQ(Run(), "upgraded\n");
  EXPECT_EQ(Mode(), 0775u);  // the installed file's bits, not the package's
  ExpectClean();
}

// The new program is staged under a name of its own: whatever lies at a guessable name beside
// the target (here a link to another file) is neither followed nor removed.
TEST_F(UpgradeTest, StagingLeavesGuessableNamesAlone) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), (target_ + ".tmp").c_str()), 0);
  Upgrade(base::Context::Background(), {false, "", dir_ + "/zuvak_linux_x86_64.tar.gz", ""});
  EXPECT_EQ(Run(), "upgraded\n");
  EXPECT_EQ(file::ReadContent(victim), "keep");
  // `ExpectClean` does not fit here, because the link has to be still there.
  EXPECT_EQ(file::ListDir(install_), (std::vector<std::string>{"zuvak", "zuvak.tmp"}));
}

TEST_F(UpgradeTest, FromTheEndpointWithItsDigest) {
  const std::string pkg = dir_ + "/zuvak_linux_x86_64.tar.gz";
  const std::string data = file::ReadContent(pkg);
  std::string digest = util::CalcFileSha256(pkg) + "  zuvak_linux_x86_64.tar.gz\n";
  // `digest` is captured by reference: assigning to it between two upgrades changes what the
  // server publishes. The package itself is served for any version, but a digest only for the
  // latest one.
  LoopbackHttp server([&](const LoopbackHttp::Request& req) {
    if (req.path.ends_with(".tar.gz")) return LoopbackHttp::Text(data);
    if (req.path == "/zuvak/latest/zuvak_linux_x86_64.tar.gz.sha256")
      return LoopbackHttp::Text(digest);
    return LoopbackHttp::Text("", 404, "Not Found");
  });
  ReleaseEndpoints().download = server.URL("");

  // A digest that does not match leaves the installed program as it was.
  const std::string good = digest;
  // The digest may stand alone on its line or be followed by two spaces and the file name, as in
  // the good one.
  digest = std::string(64, '0') + "\n";
  const std::string err = ErrorOf([] { Upgrade(base::Context::Background(), {}); });
  EXPECT_NE(err.find("publishes \"" + std::string(64, '0') + "\""), std::string::npos) << err;
  EXPECT_EQ(file::ReadContent(target_), original_);
  ExpectClean();

  digest = good;
  Upgrade(base::Context::Background(), {});
  EXPECT_EQ(Run(), "upgraded\n");
  EXPECT_EQ(Mode(), 0775u);
  ExpectClean();

  // No published digest: no upgrade.
  ::unlink(target_.c_str());
  // Puts the first program back, so that the comparison with `original_` means something after the
  // successful upgrade.
  file::CopyFile("/bin/true", target_, 0775);
  const std::string url = server.URL("/zuvak/v1.2.0/zuvak_1.2.0_linux_x86_64.tar.gz.sha256");
  // The package of v1.2.0 would be served, so the 404 can only come from its digest.
  EXPECT_EQ(ErrorOf([] {
              Upgrade(base::Context::Background(), {false, "", "", "v1.2.0"});
            }),
            "[ZUVAK-50601] failed to request url '" + url + "', because 404 Not Found");
  EXPECT_EQ(file::ReadContent(target_), original_);
  ExpectClean();
}

TEST_F(UpgradeTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    UpgradeOption option;
    std::string error;
  };
  const Case cases[] = {
      {"unknown server", {false, "ftp", "", ""}, "unknown source server: \"ftp\""},
      {"missing package",
       {false, "", dir_ + "/nope.tar.gz", ""},
       "[ZUVAK-50205] file '" + dir_ + "/nope.tar.gz' not exist"},
      {"no endpoint", {}, "this build names no release endpoint: upgrade from a local package"},
  };
  // The row without options needs this. It also shows the order of the checks: "ftp" is refused as
  // a server although no endpoint is set either.
  ReleaseEndpoints() = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { Upgrade(base::Context::Background(), c.option); }), c.error);
    EXPECT_EQ(file::ReadContent(target_), original_);
    ExpectClean();
  }

  // A package without the member zuvak replaces nothing.
  ASSERT_EQ(::mkdir((dir_ + "/other").c_str(), 0755), 0);
  std::ofstream(dir_ + "/other/readme") << "x";
  util::GzipTar(dir_ + "/other.tar.gz", {dir_ + "/other/readme"});
  EXPECT_NE(ErrorOf([&] {
              Upgrade(base::Context::Background(), {false, "", dir_ + "/other.tar.gz", ""});
            }),
            "");
  EXPECT_EQ(file::ReadContent(target_), original_);
  ExpectClean();

  // A package whose zuvak is empty, or a directory, replaces nothing.
  for (const bool dir : {false, true}) {
    SCOPED_TRACE(dir ? "directory" : "empty");
    const std::string src = dir_ + "/hollow", member = src + "/zuvak";
    // The second round needs `zuvak` as a directory where the first left a file, and mkdir fails
    // on an existing path.
    std::system(("rm -rf '" + src + "'").c_str());
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    if (dir) {
      ASSERT_EQ(::mkdir(member.c_str(), 0755), 0);
      std::ofstream(member + "/x") << "x";
    } else {
      // Opening the stream creates the file, and nothing is written to it.
      std::ofstream(member).flush();
    }
    util::GzipTar(dir_ + "/hollow.tar.gz", {member});
    EXPECT_EQ(
        ErrorOf([&] {
          Upgrade(base::Context::Background(), {false, "", dir_ + "/hollow.tar.gz", ""});
        }),
        "package " + dir_ + "/hollow.tar.gz holds no zuvak program (empty or not a regular file)");
    EXPECT_EQ(file::ReadContent(target_), original_);
    ExpectClean();
  }

  // Without an installed file there is nothing to replace, and nothing is written.
  ::unlink(target_.c_str());
  EXPECT_NE(
      ErrorOf([&] {
        Upgrade(base::Context::Background(), {false, "", dir_ + "/zuvak_linux_x86_64.tar.gz", ""});
      }),
      "");
  // The failed run may not leave a staged file in the empty directory either.
  EXPECT_TRUE(file::ListDir(install_).empty());
}

// The entry, run as a child process of this test program (see NewerReleaseWarning), with the
// release endpoint and the words given; it tells on standard error how many threads are left.
TEST(EntryChild, Run) {
  const char* endpoint = std::getenv("ZUVAK_TEST_ENTRY_ENDPOINT");
  // In an ordinary run of the tests the variable is absent. An endpoint that is set but empty does
  // not skip: it stands for a build without one.
  if (endpoint == nullptr) GTEST_SKIP() << "only as the child of the SelfEntry tests";
  ReleaseEndpoints().download = endpoint;
  commands::GetLatestVersionHook = GetLatestVersion;
  const char* words = std::getenv("ZUVAK_TEST_ENTRY_ARGS");
  std::vector<std::string> args = {"zuvak"};
  // The words are split at single spaces, so an argument cannot contain one.
  for (const auto& w : base::Split(words != nullptr ? words : "version", " ")) args.push_back(w);
  // The pointers lead into the strings of `args`, which may not change from here on. The null at
  // the end is what a real argv has.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  const int code = commands::Main(static_cast<int>(args.size()), argv.data());
  // /proc/self/task holds one entry per thread, the main thread included, so 1 means that no other
  // is running.
  int threads = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++threads;
  }
  std::fprintf(stderr, "threads=%d\n", threads);
  std::fflush(stderr);
  // Ends the child with the entry's own status, before the test framework can report or
  // destructors run. Buffers are not flushed by this call, hence the fflush before it.
  std::_Exit(code);
}

class SelfEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvak_entry_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    self_.resize(4096);
    // readlink returns the length and writes no terminating null, so the buffer is cut to that
    // length.
    self_.resize(static_cast<size_t>(::readlink("/proc/self/exe", self_.data(), self_.size())));
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Standard error of a run of the entry with `args` against `endpoint` ("": none).
  std::string StderrOf(const std::string& endpoint, const std::string& args = "version") {
    // The check is switched on even if the caller's environment turns it off. The framework's own
    // output goes to /dev/null, which leaves standard error to the entry.
    const std::string cmd = "env -u ZUVAK_NO_CHECK_VERSION ZUVAK_HOME='" + dir_ +
                            "/home' LANG=C ZUVAK_TEST_ENTRY_ENDPOINT='" + endpoint +
                            "' ZUVAK_TEST_ENTRY_ARGS='" + args + "' '" + self_ +
                            "' --gtest_filter=EntryChild.Run >/dev/null 2>'" + dir_ + "/err'";
    std::system(cmd.c_str());
    return file::ReadContent(dir_ + "/err");
  }

  std::string dir_, self_;
};

TEST_F(SelfEntry, NewerReleaseWarning) {
  std::string latest;
  // `latest` is captured by reference, so the later assignment changes the server's answer.
  LoopbackHttp server([&](const LoopbackHttp::Request&) { return LoopbackHttp::Text(latest); });
  latest = "1.5.0";
  // The answer is cached where an installed program lies (bin/ of the home).
  std::filesystem::create_directories(dir_ + "/home/bin");
  const std::string warned = StderrOf(server.URL(""));
  EXPECT_NE(warned.find("Warning: New version '1.5.0' is available, you are using zuvak version "
                        "'1.4.5'.\nYou can upgrade zuvak via command: 'zuvak self upgrade'\n"),
            std::string::npos)
      << warned;
  // A build without an endpoint still reads the answer cached for a day.
  const std::string cached = StderrOf("");
  EXPECT_NE(cached.find("Warning: New version '1.5.0' is available"), std::string::npos) << cached;
  // The cached 1.5.0 goes with the home; otherwise it would answer the next run and warn again.
  std::system(("rm -rf '" + dir_ + "/home'").c_str());
  latest = "1.4.5";
  EXPECT_EQ(StderrOf(server.URL("")).find("Warning"), std::string::npos);
  // The first and the last run asked; the one without an endpoint read the cache.
  EXPECT_EQ(server.Requests().size(), 2u);
}

// Help and a refused flag end before any command work: no thread is left behind
// (the signal listener starts with the command's work, the version check without an endpoint
// reads its cache on the main thread).
TEST_F(SelfEntry, RunsThatDoNoWorkStartNoThread) {
  for (const std::string args : {"-h", "--help", "install -h", "--no-such-flag"}) {
    // The newline belongs to the text searched for: without it, threads=12 would match too.
    EXPECT_NE(StderrOf("", args).find("threads=1\n"), std::string::npos) << args;
  }
}

}  // namespace
}  // namespace zuvak::self
