// The one HTTP GET of the program (latest-version lookup, package downloads): every request carries
// the program's version mark, follows redirects, uses the proxies of the environment and is bound
// to a context and an overall time-out.
#pragma once

#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"

namespace zuvak::httpcli {

// "1.4.5-release": major.minor.patch and channel of the program, blanks turned into "-".
std::string VersionMark();

// The decoded path of `url` ("/a/b.tar.gz"). Throws base::Error when `url` does not parse.
std::string URLPath(const std::string& url);

// An answer whose body is read as it arrives.
class Response {
 public:
  class Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int StatusCode() const;
  // The status line after the protocol: "404 Not Found".
  const std::string& Status() const;
  // -1 when the server sent no length.
  int64_t ContentLength() const;

  // The body; a failed read ends the stream early and BodyErr tells why (the time-out, the
  // context's error, the transport's failure).
  std::istream& Body();
  std::exception_ptr BodyErr() const;
  // The whole body; throws the read failure.
  std::string ReadAll();
  // Ends the transfer; the body reads as ended from then on. Done by the destructor.
  void Close();

 private:
  std::unique_ptr<Transfer> transfer_;
};

// Sends a GET and returns once the final answer's headers are in (any status). `timeout` covers
// connecting, redirects and reading the body together; 0 or less means none. Throws
// base::WrappedError `Get "<url>"` around the cause: the transport's failure, or the context's
// error when it ends first.
std::unique_ptr<Response> Get(const base::Context& ctx, const std::string& url,
                              base::Duration timeout);

}  // namespace zuvak::httpcli
