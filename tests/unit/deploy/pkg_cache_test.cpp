// The package cache against the loopback HTTP server: reuse of whole cached files, fresh
// downloads, the published checksum, and refused URLs and answers.
#include "deploy/pkg_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/errx.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "support/error_text.h"
#include "support/loopback_http.h"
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
        return LoopbackHttp::Text(body_, status_, status_ == 200 ? "OK" : "Forbidden");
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

TEST_F(PkgCacheTest, RefusedURLsAndAnswers) {
  try {
    DownloadPkg(ctx_, "http://[bad", false);
    FAIL() << "no error";
  } catch (const errx::Errx& e) {
    EXPECT_EQ(e.Code(), 4008);
  }
  status_ = 403;
  EXPECT_NE(ErrorOf([&] { DownloadPkg(ctx_, server_->URL("/pkgs/p.tar.gz"), false); }), "");
  EXPECT_FALSE(fs::exists(Cache("p.tar.gz")));
  EXPECT_FALSE(fs::exists(Cache("p.tar.gz") + ".part"));
}

}  // namespace
}  // namespace zuvak::install
