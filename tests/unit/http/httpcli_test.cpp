/*
 * Checks the HTTP client against a small server on the loopback address. Each test that needs a
 * server gives LoopbackHttp a handler that shapes the reply (status, redirect, delay, body in
 * pieces), calls Get, then looks at the response and, where it matters, at the requests the server
 * recorded. Failures go through GetFailure, which splits the thrown wrapper into its text and its
 * cause. Get can return while the body is still under way, so time-outs and cancellation are
 * tested both before the response and during the reading of its body.
 */
#include "http/httpcli.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/errors.h"
#include "support/loopback_http.h"

namespace zuvak::httpcli {
namespace {

using testing::LoopbackHttp;
using namespace std::chrono_literals;

// A port nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets bind pick a free one, getsockname reads it back, and close leaves it
  // without a listener, so a connection to it is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The wrapper Get throws and the cause inside it.
std::pair<std::string, std::exception_ptr> GetFailure(const base::Context& ctx,
                                                      const std::string& url,
                                                      base::Duration timeout) {
  try {
    Get(ctx, url, timeout);
  } catch (const base::WrappedError& e) {
    return {e.Context(), e.Cause()};
  }
  // ADD_FAILURE marks the test as failed without returning; FAIL would not compile here, as it
  // needs a void function. The empty pair lets the caller carry on.
  ADD_FAILURE() << "Get did not fail";
  return {};
}

// The literal is pinned here and in the header checks below, so a new program version means
// changing them together.
TEST(VersionMark, IsTheProgramVersionWithDashes) { EXPECT_EQ(VersionMark(), "1.4.5-release"); }

TEST(URLPath, DecodesThePathAndRefusesBadURLs) {
  EXPECT_EQ(URLPath("http://h:8080/a/zuvak_1.4.5.tar.gz?x=1"), "/a/zuvak_1.4.5.tar.gz");
  EXPECT_EQ(URLPath("https://h/a%20b"), "/a b");
  // In turn: nothing at all, no scheme, an IPv6 bracket that is never closed, and a port above
  // 65535.
  for (const char* bad : {"", "no scheme", "http://[::1/x", "http://h:99999999/"}) {
    EXPECT_THROW(URLPath(bad), base::Error) << bad;
  }
}

TEST(Get, SendsTheVersionMarkAndReturnsAnyStatus) {
  LoopbackHttp server([](const LoopbackHttp::Request& req) {
    // A 404 must come back as an ordinary response with its body, not as an exception.
    if (req.path == "/missing") return LoopbackHttp::Text("no such thing", 404, "Not Found");
    return LoopbackHttp::Text("hello");
  });
  auto resp = Get(base::Context::Background(), server.URL("/file"), 5s);
  EXPECT_EQ(resp->StatusCode(), 200);
  EXPECT_EQ(resp->Status(), "200 OK");
  EXPECT_EQ(resp->ContentLength(), 5);
  EXPECT_EQ(resp->ReadAll(), "hello");

  resp = Get(base::Context::Background(), server.URL("/missing"), 5s);
  EXPECT_EQ(resp->StatusCode(), 404);
  EXPECT_EQ(resp->Status(), "404 Not Found");
  EXPECT_EQ(resp->ReadAll(), "no such thing");

  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.headers.at("user-agent"), "1.4.5-release");
    EXPECT_EQ(req.headers.at("referer"), "1.4.5-release");
  }
}

TEST(Get, FollowsRedirectsUpToTen) {
  LoopbackHttp server([](const LoopbackHttp::Request& req) {
    if (req.path == "/old") {
      auto r = LoopbackHttp::Text("gone", 302, "Found");
      r.headers.emplace_back("Location", "/new");
      return r;
    }
    if (req.path.starts_with("/loop")) {
      auto r = LoopbackHttp::Text("", 301, "Moved Permanently");
      // Each hop leads to a new path (/loop, /loopx, /loopxx), so the chain never ends or repeats
      // and only a limit on the number of hops can stop it.
      r.headers.emplace_back("Location", req.path + "x");
      return r;
    }
    return LoopbackHttp::Text("moved here");
  });
  auto resp = Get(base::Context::Background(), server.URL("/old"), 5s);
  EXPECT_EQ(resp->StatusCode(), 200);
  // Ten is the length of "moved here"; the 302's own body "gone" would have given 4.
  EXPECT_EQ(resp->ContentLength(), 10);
  EXPECT_EQ(resp->ReadAll(), "moved here");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/new");
  EXPECT_EQ(reqs[1].headers.at("user-agent"), "1.4.5-release");

  // The wrapper has to name the URL the caller asked for, not the last hop of the chain.
  const std::string url = server.URL("/loop");
  auto [context, cause] = GetFailure(base::Context::Background(), url, 5s);
  EXPECT_EQ(context, "Get \"" + url + "\"");
  EXPECT_NE(cause, nullptr);
}

TEST(Get, BodyWithoutLength) {
  LoopbackHttp server([](const LoopbackHttp::Request&) {
    auto r = LoopbackHttp::Text(std::string(100000, 'z'));
    r.send_length = false;
    r.piece = 30000;
    return r;
  });
  auto resp = Get(base::Context::Background(), server.URL("/stream"), 5s);
  // Without a Content-Length the size is reported as -1, and the end of the body must still count
  // as a normal end, not as an error.
  EXPECT_EQ(resp->ContentLength(), -1);
  EXPECT_EQ(resp->ReadAll(), std::string(100000, 'z'));
  EXPECT_EQ(resp->BodyErr(), nullptr);
}

TEST(Get, FailuresAreWrappedWithTheURL) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  auto [context, cause] = GetFailure(base::Context::Background(), refused, 5s);
  EXPECT_EQ(context, "Get \"" + refused + "\"");
  EXPECT_FALSE(base::ErrorText(cause).empty());

  LoopbackHttp server([](const LoopbackHttp::Request&) {
    auto r = LoopbackHttp::Text("late");
    r.delay = 30s;
    return r;
  });
  // The overall time-out ends a server that never answers.
  std::tie(context, cause) = GetFailure(base::Context::Background(), server.URL("/slow"), 200ms);
  EXPECT_NE(base::ErrorText(cause).find("timed out"), std::string::npos) << base::ErrorText(cause);

  // So do the context's cancellation and deadline, with their own errors.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // With 0s the client sets no time limit that could fire first, so the cause must be the
  // context's own error and not "timed out".
  std::tie(context, cause) = GetFailure(ctx, server.URL("/slow"), 0s);
  // A std::thread that is still joinable when destroyed ends the whole program.
  canceller.join();
  EXPECT_EQ(base::ErrorText(cause), "context canceled");
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 100ms);
  std::tie(context, cause) = GetFailure(dctx, server.URL("/slow"), 0s);
  EXPECT_EQ(base::ErrorText(cause), "context deadline exceeded");
}

TEST(Get, BodyStopsOnTimeOutAndCancellation) {
  LoopbackHttp server([](const LoopbackHttp::Request&) {
    auto r = LoopbackHttp::Text(std::string(100, 'b'));
    r.piece = 1;
    r.pause = 300ms;  // half a minute in all
    return r;
  });
  // The first bytes arrive well within 500ms, so Get succeeds and the limit strikes later, inside
  // ReadAll: it covers the body too.
  auto resp = Get(base::Context::Background(), server.URL("/trickle"), 500ms);
  EXPECT_EQ(resp->StatusCode(), 200);
  try {
    resp->ReadAll();
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  resp = Get(ctx, server.URL("/trickle"), 0s);
  char c;
  // Reading one byte first proves that the body is flowing before the cancel; 99 bytes are then
  // still to come.
  ASSERT_TRUE(resp->Body().get(c));
  cancel();
  EXPECT_THROW(resp->ReadAll(), base::ContextCanceled);
}

}  // namespace
}  // namespace zuvak::httpcli
