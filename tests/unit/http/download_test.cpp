/*
 * Runs DownloadFile() against a loopback HTTP server and checks the file it leaves, the bar it
 * draws on a pseudo terminal and the code and text of its errors. Body() builds the server's
 * replies, cut into pieces with pauses where a transfer must last long enough to time out or be
 * cancelled. Failure() turns the expected exception into a value, after which ExpectNothingLeft()
 * looks for the destination and its ".part" file. The command timeout and the bar's console are
 * process-wide, so the fixture puts them back after each test.
 */
#include "http/download.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cli/progress/progressbar.h"
#include "cli/progress/termutil.h"
#include "core/color.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/file.h"
#include "support/loopback_http.h"
#include "support/pty.h"

namespace zuvak::util {
namespace {

using testing::LoopbackHttp;
using namespace std::chrono_literals;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zuvak_download_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dest_ = dir_ + "/pkg.tar.gz";
    saved_timeout_ = consts::CmdExecuteTimeout;
    progressbar::SetConsoleFdForTest(pty_.slave());
    color::SetEnabled(false);
  }
  void TearDown() override {
    consts::CmdExecuteTimeout = saved_timeout_;
    progressbar::ResetForTest();
    // pty_ goes away with the fixture, so its descriptor must not stay behind as the console.
    progressbar::SetConsoleFdForTest(-1);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  static bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  // Neither the destination nor its partial file.
  void ExpectNothingLeft() const {
    EXPECT_FALSE(Exists(dest_));
    EXPECT_FALSE(Exists(dest_ + ".part"));
  }
  // Any exception other than Errx passes through and fails the test. When the download succeeds,
  // the failure is recorded and a plain error returned, so the caller's code checks fail as well.
  errx::Errx Failure(const base::Context& ctx, const std::string& url) const {
    try {
      DownloadFile(ctx, url, dest_);
    } catch (const errx::Errx& e) {
      return e;
    }
    ADD_FAILURE() << "no coded error for " << url;
    return errx::ErrPlainMessage;
  }

  std::string dir_, dest_;
  base::Duration saved_timeout_;
  testing::PtyPair pty_{100, 24};
};

LoopbackHttp::Reply Body(std::string body, size_t piece = 0,
                         std::chrono::milliseconds pause = 0ms) {
  LoopbackHttp::Reply r;
  r.body = std::move(body);
  r.piece = piece;
  r.pause = pause;
  return r;
}

TEST_F(DownloadTest, DownloadsThroughAProgressBar) {
  const std::string payload(100 * 1024, 'p');
  // 100 KiB in pieces of 16 KiB makes seven, the last of 4 KiB, so the body has to be put together
  // from several reads.
  LoopbackHttp server([&](const LoopbackHttp::Request&) { return Body(payload, 16 * 1024); });
  std::ofstream(dest_) << "an older file";
  DownloadFile(base::Context::Background(), server.URL("/v1.4.5/pkg.tar.gz"), dest_);
  EXPECT_EQ(file::ReadContent(dest_), payload);
  EXPECT_FALSE(Exists(dest_ + ".part"));
  const std::string out = pty_.Drain();
  EXPECT_NE(out.find("> pkg.tar.gz: 100.00 KiB / 100.00 KiB"), std::string::npos) << out;
}

TEST_F(DownloadTest, NoBarWhenBarsAreOff) {
  progressbar::DisableProgressBar();
  LoopbackHttp server([](const LoopbackHttp::Request&) { return Body("tiny"); });
  DownloadFile(base::Context::Background(), server.URL("/tiny"), dest_);
  EXPECT_EQ(file::ReadContent(dest_), "tiny");
  EXPECT_EQ(pty_.Drain(), "");
}

TEST_F(DownloadTest, FailuresAreCodedAndLeaveNoFile) {
  LoopbackHttp server([](const LoopbackHttp::Request& req) {
    if (req.path == "/missing") {
      auto r = Body("nope");
      r.status = 404;
      r.reason = "Not Found";
      return r;
    }
    auto r = Body("short");  // announces more than it sends
    // Suppresses the server's own length so that the false one below stands alone. The client is
    // promised 1000 bytes and gets 5, which fails while reading the body (50602) and not at the
    // request (50601).
    r.send_length = false;
    r.headers.emplace_back("Content-Length", "1000");
    return r;
  });
  struct Case {
    std::string url;
    int64_t code;
    std::string text;  // the whole text, or its start when it ends with "..."
  };
  const std::string missing = server.URL("/missing");
  const std::string refused = "http://127.0.0.1:1/x";
  const Case cases[] = {
      {"http://[::1/x", 4008, "[ZUVAK-4008] invalid url: http://[::1/x"},
      {missing, 50601,
       "[ZUVAK-50601] failed to request url '" + missing + "', because 404 Not Found"},
      {refused, 50601,
       "[ZUVAK-50601] failed to request url '" + refused + "', because Get \"" + refused +
           "\": ..."},
      {server.URL("/short"), 50602, "[ZUVAK-50602] failed to read http body, because ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Written anew for each case, since the previous round ended with the destination gone.
    std::ofstream(dest_) << "an older file";
    const errx::Errx e = Failure(base::Context::Background(), c.url);
    EXPECT_EQ(e.Code(), c.code);
    if (c.text.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix, as the tail depends on the
      // system's own wording.
      EXPECT_TRUE(e.Error().starts_with(c.text.substr(0, c.text.size() - 3))) << e.Error();
    } else {
      EXPECT_EQ(e.Error(), c.text);
    }
    // Refused before anything was written, the older file stays; otherwise it is gone.
    if (c.code == 4008) {
      EXPECT_TRUE(Exists(dest_));
      ::unlink(dest_.c_str());
    }
    // For the invalid URL the older file was just unlinked by the test, so what this still proves
    // there is that no partial file was made.
    ExpectNothingLeft();
  }

  const std::string nowhere = dir_ + "/no/such/dir/pkg";
  try {
    // The URL would answer 404, yet the wanted code is 50203: the partial file is opened before
    // the response status is judged.
    DownloadFile(base::Context::Background(), server.URL("/missing"), nowhere);
    FAIL();
  } catch (const errx::Errx& e) {
    EXPECT_EQ(e.Code(), 50203);
    EXPECT_EQ(e.Error(), "[ZUVAK-50203] failed to create file '" + nowhere + "', because open " +
                             nowhere + ".part: no such file or directory");
  }
}

TEST_F(DownloadTest, CommandTimeOutCoversTheBody) {
  // The body needs about 30 s, 100 single bytes 300 ms apart, so the limit strikes after the
  // headers, and the error is one of reading the body.
  consts::CmdExecuteTimeout = 500ms;
  LoopbackHttp server(
      [](const LoopbackHttp::Request&) { return Body(std::string(100, 'x'), 1, 300ms); });
  const errx::Errx e = Failure(base::Context::Background(), server.URL("/slow"));
  EXPECT_EQ(e.Code(), 50602);
  EXPECT_NE(e.Error().find("timed out"), std::string::npos) << e.Error();
  ExpectNothingLeft();
}

TEST_F(DownloadTest, CancellationMidTransfer) {
  // Half a minute in all unless the cancellation stops it.
  LoopbackHttp server([](const LoopbackHttp::Request&) {
    // 52 pieces with 300 ms pauses take about 15 s, ample time for the cancellation to land inside
    // the transfer.
    return Body(std::string(2 * 1024 * 1024, 'c'), 40 * 1024, 300ms);
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init capture gives the thread its own copy of cancel, which is a structured binding.
  std::thread canceller([&, cancel = cancel] {
    struct stat st;
    // Waits for bytes in the partial file, so the cancellation hits the body and not the
    // connection. The size is read only once stat() has succeeded and filled st.
    while (::stat((dest_ + ".part").c_str(), &st) != 0 || st.st_size == 0) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  const errx::Errx e = Failure(ctx, server.URL("/big"));
  // Destroying a thread that is still joinable would terminate the process, so the join comes
  // before the checks.
  canceller.join();
  EXPECT_EQ(e.Code(), 50602);
  EXPECT_EQ(e.Error(), "[ZUVAK-50602] failed to read http body, because context canceled");
  ExpectNothingLeft();
}

}  // namespace
}  // namespace zuvak::util
