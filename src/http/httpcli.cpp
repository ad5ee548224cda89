/*
 * Performs HTTP GET requests through libcurl and exposes the body as a standard input stream. No
 * thread runs in the background: the transfer advances only while someone waits on it, first Get
 * for the final headers and then the reader through underflow. libcurl's callbacks put header
 * facts into fields and body bytes into a pending buffer, from which the stream is fed. An error
 * after the headers shows up as an early end of the stream, so readers must look at BodyErr once
 * they reach the end; ReadAll does that itself.
 */
#include "http/httpcli.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/version.h"
#include "http/curl_api.h"

namespace zuvak::httpcli {

namespace {

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::string VersionMark() {
  const auto& v = version::Current();
  // Version 1.2.3 on channel "beta" becomes "1.2.3-beta", free of spaces for use in a header.
  return base::ReplaceAll(base::Sprintf("%s.%s.%s %s", v.major, v.minor, v.patch, v.channel), " ",
                          "-");
}

std::string URLPath(const std::string& url) {
  const CurlAPI& curl = Curl();
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> u(curl.url(), curl.url_cleanup);
  // The flag lets schemes that libcurl cannot fetch parse as well, so a failure here means a
  // malformed URL.
  CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* path = nullptr;
  // Decodes percent escapes: "/a%20b.tar" gives "/a b.tar". The string belongs to libcurl and has
  // to go back through its own free function.
  if (rc == CURLUE_OK) rc = curl.url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE);
  if (rc != CURLUE_OK) throw base::Error(curl.url_strerror(rc));
  std::string out(path);
  curl.free(path);
  return out;
}

// One transfer on its own multi handle, driven by whoever reads: Get until the headers are in,
// then the body's stream buffer. Cancelling the context wakes a waiting poll.
class Response::Transfer : public std::streambuf {
 public:
  Transfer(const base::Context& ctx, std::string url) : ctx_(ctx), url_(std::move(url)) {}

  ~Transfer() override {
    // The order matters: the cancel callback goes first because it holds the multi handle, then
    // the easy handle is detached before it is freed, and the multi handle goes last.
    wake_.Reset();
    Detach();
    if (easy_ != nullptr) curl_.easy_cleanup(easy_);
    if (multi_ != nullptr) curl_.multi_cleanup(multi_);
  }

  void Start(base::Duration timeout) {
    multi_ = curl_.multi_init();
    easy_ = curl_.easy_init();
    if (multi_ == nullptr || easy_ == nullptr) throw base::Error("curl: out of memory");
    // May be a local, since libcurl copies string options such as these.
    const std::string mark = VersionMark();
    curl_.easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_.easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_.easy_setopt(easy_, CURLOPT_USERAGENT, mark.c_str());
    curl_.easy_setopt(easy_, CURLOPT_REFERER, mark.c_str());
    curl_.easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_.easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_.easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_.easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // A proxy's CONNECT answer is not the server's.
    curl_.easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (timeout.Count() > 0) {
      // Rounds nanoseconds up to whole milliseconds: 1,500,000 becomes 2. Zero would mean no limit
      // to libcurl, hence the floor of 1. The limit covers the whole transfer, body included.
      const int64_t ms = std::max<int64_t>(1, (timeout.Count() + 999999) / 1000000);
      curl_.easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }
    curl_.easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_.easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_.easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_.easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (curl_.multi_add_handle(multi_, easy_) != CURLM_OK) throw base::Error("curl: cannot start");
    attached_ = true;
    // Runs wherever the context is cancelled, so it touches nothing but the wake-up function,
    // which libcurl allows from another thread. It captures the handle by value and not this
    // object.
    wake_ = ctx_.OnCancel([wakeup = curl_.multi_wakeup, multi = multi_] { wakeup(multi); });
  }

  // Throws `Get "<url>": cause` when the transfer ends before the final headers.
  void AwaitHeaders() {
    // Body bytes that arrive in the same round as the headers stay in pending_ for the first read.
    // An error that comes after the final headers is left for Err.
    Drive([this] { return headers_done_; });
    if (headers_done_) return;
    if (!err_) {
      // Ended cleanly without a header block we recognised (HTTP/0.9).
      long code = 0;
      curl_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      status_code_ = static_cast<int>(code);
      status_ = std::to_string(code);
      headers_done_ = true;
      return;
    }
    throw base::WrappedError(base::Sprintf("Get %q", url_), err_);
  }

  void Close() {
    wake_.Reset();
    Detach();
    // Marks the transfer as ended, so a later read finds nothing pending and reports the end of
    // the stream instead of driving a detached handle.
    done_ = true;
    pending_.clear();
    setg(nullptr, nullptr, nullptr);
  }

  int StatusCode() const { return status_code_; }
  const std::string& Status() const { return status_; }
  int64_t ContentLength() const { return content_length_; }
  std::exception_ptr Err() const { return err_; }
  std::istream& Body() { return body_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // Bytes already received are served first, even after a failure, because Drive returns at once
    // when the transfer is done.
    Drive([this] { return !pending_.empty(); });
    if (pending_.empty()) return traits_type::eof();
    // Reached only when the reader has used up buf_, so its storage can be swapped over to collect
    // the next bytes.
    buf_.swap(pending_);
    pending_.clear();
    setg(buf_.data(), buf_.data(), buf_.data() + buf_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  static size_t OnWrite(char* data, size_t size, size_t n, void* self) {
    static_cast<Transfer*>(self)->pending_.append(data, size * n);
    // Any other count would make libcurl abort the transfer as a failed write.
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    static_cast<Transfer*>(self)->Header(std::string_view(data, size * n));
    return size * n;
  }

  // Every header block (one per redirect) starts with its status line; the final one is the
  // first whose code is neither informational nor a redirect curl follows.
  void Header(std::string_view line) {
    if (headers_done_) return;  // trailers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      const size_t sp = line.find(' ');
      // "HTTP/1.1 404 Not Found" leaves "404 Not Found" here, and its first three characters are
      // then parsed as the code.
      status_ = sp == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(sp)));
      status_code_ = 0;
      std::from_chars(status_.data(), status_.data() + std::min<size_t>(3, status_.size()),
                      status_code_);
      // Values from the previous block are cleared, so a redirect's length is not mistaken for
      // that of the final answer.
      content_length_ = -1;
      location_ = false;
      return;
    }
    if (line.empty()) {
      // A 100 or a 302 with a Location keeps waiting for the next block; a 200, or a 302 without a
      // Location, is final.
      if ((status_code_ < 100 || status_code_ >= 200) && !(IsRedirect(status_code_) && location_)) {
        headers_done_ = true;
      }
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string name = base::ToLower(base::TrimSpace(line.substr(0, colon)));
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (name == "location") {
      location_ = true;
    } else if (name == "content-length") {
      int64_t v = -1;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // Accepts a value only if it is all digits and fits: "12x" or an overflowing number gives
      // -1, meaning unknown.
      content_length_ = ec == std::errc() && p == value.data() + value.size() && v >= 0 ? v : -1;
    }
  }

  // Runs the transfer until `ready` or its end; a cancelled context ends it with its error.
  void Drive(const std::function<bool()>& ready) {
    while (!done_ && !ready()) {
      // Tested before each round, so a cancellation that woke the poll is seen as soon as the loop
      // comes back here.
      if (ctx_.Done()) {
        Fail(ctx_.Err());
        return;
      }
      int running = 0;
      const CURLMcode mc = curl_.multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        Fail(std::make_exception_ptr(base::Error(curl_.multi_strerror(mc))));
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_.multi_info_read(multi_, &queued)) {
        // The message and its result belong to libcurl, and DONE is the one kind that ends the
        // transfer.
        if (msg->msg != CURLMSG_DONE) continue;
        const CURLcode rc = msg->data.result;
        done_ = true;
        if (rc != CURLE_OK) {
          // The error buffer carries the more specific text when libcurl filled it; otherwise the
          // general one for the code is used.
          const std::string text = errbuf_[0] != '\0' ? errbuf_ : curl_.easy_strerror(rc);
          err_ = std::make_exception_ptr(base::Error(text));
        }
      }
      // Checked before polling, or bytes already in hand would wait for more network activity.
      if (done_ || ready()) return;
      // Returns on socket activity, on a wake-up or after one second at the latest.
      curl_.multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void Fail(std::exception_ptr err) {
    err_ = std::move(err);
    done_ = true;
    // Detaching ends the transfer at once, without waiting for the object to be destroyed.
    Detach();
  }

  void Detach() {
    // The flag makes repeated calls harmless: Fail, Close and the destructor may each come through
    // here.
    if (attached_) curl_.multi_remove_handle(multi_, easy_);
    attached_ = false;
  }

  // Loads the library on first use, so a missing one surfaces when a transfer is constructed.
  const CurlAPI& curl_ = Curl();
  base::Context ctx_;
  std::string url_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool attached_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool headers_done_ = false;
  bool location_ = false;
  bool done_ = false;
  std::string pending_;  // delivered by curl, not yet handed to the reader
  std::string buf_;      // what the reader is consuming
  int status_code_ = 0;
  std::string status_;
  int64_t content_length_ = -1;
  std::exception_ptr err_;
  base::CancelRegistration wake_;
  std::istream body_{this};
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::~Response() = default;

int Response::StatusCode() const { return transfer_->StatusCode(); }
const std::string& Response::Status() const { return transfer_->Status(); }
int64_t Response::ContentLength() const { return transfer_->ContentLength(); }
std::istream& Response::Body() { return transfer_->Body(); }
std::exception_ptr Response::BodyErr() const { return transfer_->Err(); }
void Response::Close() { transfer_->Close(); }

std::string Response::ReadAll() {
  std::string out;
  char buf[16 * 1024];
  // A short final read sets the fail state but still has bytes, hence the gcount test in the loop.
  // A body of 20 KiB comes as 16 KiB, then 4 KiB, then an empty read that ends it.
  std::istream& in = Body();
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) out.append(buf, in.gcount());
  // A body cut off by an error is thrown away, not returned as if complete.
  if (transfer_->Err()) std::rethrow_exception(transfer_->Err());
  return out;
}

std::unique_ptr<Response> Get(const base::Context& ctx, const std::string& url,
                              base::Duration timeout) {
  auto transfer = std::make_unique<Response::Transfer>(ctx, url);
  transfer->Start(timeout);
  // If this or Start throws, the unique_ptr tears the transfer down. Any status code counts as
  // success here, so callers must check it themselves.
  transfer->AwaitHeaders();
  return std::make_unique<Response>(std::move(transfer));
}

}  // namespace zuvak::httpcli
