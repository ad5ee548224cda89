// The package cache against the loopback HTTP server: reuse of whole cached files, fresh
// downloads, the published checksum, and refused URLs and answers.
#include "deploy/pkg_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/errx.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/signals.h"
#include "support/error_text.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;
using zuvak::testing::LoopbackHttp;

class PkgCacheTest : public clusterinfo::testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    body_ = std::string(12345, 'p');
    server_ = std::make_unique<LoopbackHttp>([this](const LoopbackHttp::Request& r) {
      std::lock_guard<std::mutex> lock(mu_);
      if (r.path == "/pkgs/p.tar.gz" || r.path == "/pkgs/dir/") {
        auto reply = LoopbackHttp::Text(body_, status_, status_ == 200 ? "OK" : "Forbidden");
        if (slow_) {
          reply.piece = 1024;
          reply.pause = std::chrono::milliseconds(100);
        }
        return reply;
      }
      if (r.path == "/pkgs/p.tar.gz.sha256" && !digest_.empty()) {
        return LoopbackHttp::Text(digest_ + "  p.tar.gz\n");
      }
      return LoopbackHttp::Text("not found", 404, "Not Found");
    });
  }
  void TearDown() override {
    server_.reset();
    ClusterTest::TearDown();
  }
  std::string Cache(const std::string& name) { return metadata::GetCache(name).first; }
  void Cached(const std::string& name, size_t size) {
    fs::create_directories(fs::path(Cache(name)).parent_path());
    file::WriteFile(Cache(name), std::string(size, 'c'), 0644);
  }
  std::string Md5(const std::string& text) {
    const std::string p = root_ / "md5";
    file::WriteFile(p, text, 0600);
    return file::CalcMD5(p);
  }
  std::string Sha(const std::string& text) {
    const std::string p = root_ / "sha";
    file::WriteFile(p, text, 0600);
    return util::CalcFileSha256(p);
  }
  size_t Downloads() {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.path == "/pkgs/p.tar.gz";
    return n;
  }

  std::mutex mu_;
  std::string body_;
  std::string digest_;
  int status_ = 200;
  bool slow_ = false;
  std::unique_ptr<LoopbackHttp> server_;
};

TEST_F(PkgCacheTest, CachedFilesBySize) {
  const std::string url = server_->URL("/pkgs/p.tar.gz");
  // Just below ten million bytes: downloaded again.
  Cached("p.tar.gz", 9999999);
  EXPECT_EQ(DownloadPkg(ctx_, url, false), Cache("p.tar.gz"));
  EXPECT_EQ(file::ReadContent(Cache("p.tar.gz")), body_);
  EXPECT_EQ(Downloads(), 1U);
  EXPECT_NE(Logged().find("bad local cache, try download again"), std::string::npos);
  // Exactly ten million: used as it is.
  Cached("p.tar.gz", 10000000);
  EXPECT_EQ(DownloadPkg(ctx_, url, false), Cache("p.tar.gz"));
  EXPECT_EQ(fs::file_size(Cache("p.tar.gz")), 10000000U);
  EXPECT_EQ(Downloads(), 1U);
  EXPECT_NE(Logged().find("use cache " + Cache("p.tar.gz")), std::string::npos);
  // Without the cache: always fetched, the old file replaced.
  EXPECT_EQ(DownloadPkg(ctx_, url, true), Cache("p.tar.gz"));
  EXPECT_EQ(file::ReadContent(Cache("p.tar.gz")), body_);
  EXPECT_EQ(Downloads(), 2U);
  // A URL ending in "/" is cached under its last non-empty element.
  EXPECT_EQ(DownloadPkg(ctx_, server_->URL("/pkgs/dir/"), false), Cache("dir"));
}

TEST_F(PkgCacheTest, PublishedChecksum) {
  const std::string url = server_->URL("/pkgs/p.tar.gz");
  digest_ = Sha(body_);
  EXPECT_EQ(file::ReadContent(DownloadPkg(ctx_, url, true)), body_);
  digest_ = Sha("something else");
  const std::string err = ErrorOf([&] { DownloadPkg(ctx_, url, true); });
  EXPECT_NE(err.find(url), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(Cache("p.tar.gz")));
  EXPECT_FALSE(fs::exists(Cache("p.tar.gz") + ".part"));
  digest_.clear();
  EXPECT_EQ(file::ReadContent(DownloadPkg(ctx_, url, true)), body_);
}

// The catalogue's MD5: a download that differs is refused and leaves no cache; a whole cached
// file that differs is fetched again.
TEST_F(PkgCacheTest, CatalogueMD5) {
  const std::string url = server_->URL("/pkgs/p.tar.gz");
  const std::string good = Md5(body_);
  const std::string err = ErrorOf([&] { DownloadPkg(ctx_, url, true, std::string(32, 'f')); });
  EXPECT_EQ(err, "md5 of package " + url + " is " + good + ", the repository lists " +
                     std::string(32, 'f'));
  EXPECT_FALSE(fs::exists(Cache("p.tar.gz")));
  EXPECT_FALSE(fs::exists(Cache("p.tar.gz") + ".part"));

  Cached("p.tar.gz", 10000000);
  EXPECT_EQ(DownloadPkg(ctx_, url, false, good), Cache("p.tar.gz"));
  EXPECT_EQ(file::ReadContent(Cache("p.tar.gz")), body_);
  EXPECT_EQ(Downloads(), 2U);
  // A whole cached file of the catalogue's MD5: used as it is.
  Cached("p.tar.gz", 10000000);
  EXPECT_EQ(DownloadPkg(ctx_, url, false, Md5(std::string(10000000, 'c'))), Cache("p.tar.gz"));
  EXPECT_EQ(Downloads(), 2U);
}

TEST_F(PkgCacheTest, RefusedURLsAndAnswers) {
  try {
    DownloadPkg(ctx_, "http://[bad", false);
    FAIL() << "no error";
  } catch (const errx::Errx& e) {
    EXPECT_EQ(e.Code(), 4008);
  }
  const size_t base_int = signal::getSignalTriggers(SIGINT).size();
  const size_t base_term = signal::getSignalTriggers(SIGTERM).size();
  status_ = 403;
  EXPECT_NE(ErrorOf([&] { DownloadPkg(ctx_, server_->URL("/pkgs/p.tar.gz"), false); }), "");
  EXPECT_FALSE(fs::exists(Cache("p.tar.gz")));
  EXPECT_FALSE(fs::exists(Cache("p.tar.gz") + ".part"));
  // A failed download takes its clean-up triggers away too.
  EXPECT_EQ(signal::getSignalTriggers(SIGINT).size(), base_int);
  EXPECT_EQ(signal::getSignalTriggers(SIGTERM).size(), base_term);
}

// An exit signal during a slow download runs the cache's triggers and cancels the command: no
// cache file and no partial file stay; a finished download takes its triggers away again.
TEST_F(PkgCacheTest, ExitSignalDuringDownload) {
  const size_t base_triggers = signal::getSignalTriggers(SIGINT).size();
  DownloadPkg(ctx_, server_->URL("/pkgs/p.tar.gz"), true);
  EXPECT_EQ(signal::getSignalTriggers(SIGINT).size(), base_triggers);

  {
    std::lock_guard<std::mutex> lock(mu_);
    slow_ = true;
    body_ = std::string(200000, 'p');  // twenty seconds at the throttled rate
  }
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::exception_ptr err;
  std::thread t([&, c = ctx] {
    try {
      DownloadPkg(c, server_->URL("/pkgs/p.tar.gz"), true);
    } catch (...) {
      err = std::current_exception();
    }
  });
  const std::string part = Cache("p.tar.gz") + ".part";
  for (int i = 0; i < 250 && !(fs::exists(part) && fs::file_size(part) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(part));
  const auto triggers = signal::getSignalTriggers(SIGINT);
  EXPECT_EQ(triggers.size(), base_triggers + 1);
  for (const auto& trig : triggers) (*trig)();
  cancel();
  t.join();
  EXPECT_NE(err, nullptr);
  EXPECT_FALSE(fs::exists(Cache("p.tar.gz")));
  EXPECT_FALSE(fs::exists(part));
  // The failed download's trigger stays until the program ends; the test takes it away.
  for (int sig : signal::ExitSignals) signal::RemoveSignalTrigger(sig, triggers.back());
  EXPECT_EQ(signal::getSignalTriggers(SIGINT).size(), base_triggers);
}

// SIGINT to a process that fetches a throttled package: it fails, and neither the cache file nor
// its partial file stays.
TEST_F(PkgCacheTest, InterruptedProcessLeavesNoFile) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    slow_ = true;
    body_ = std::string(200000, 'p');
  }
  const std::string url = server_->URL("/pkgs/p.tar.gz");
  const pid_t pid = fork();
  if (pid == 0) {
    execl(zuvak::testing::PkgFetchPath().c_str(), "pkg-fetch", url.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::string part = Cache("p.tar.gz") + ".part";
  for (int i = 0; i < 500 && !(fs::exists(part) && fs::file_size(part) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(part));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_FALSE(fs::exists(Cache("p.tar.gz")));
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
}  // namespace zuvak::install
