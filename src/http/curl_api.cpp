/*
 * Resolves libcurl's functions at run time into one table that the whole process shares. Load
 * opens the library, fills the table and initialises libcurl; Curl guards that with a lock and
 * hands out the finished table.
 */
#include "http/curl_api.h"

#include <mutex>

#include "base/errors.h"
#include "core/dynlib.h"

namespace zuvak::httpcli {

namespace {

CurlAPI Load() {
  // The lambda exists to put the plain reason in front of the loader's error, while a success
  // still initialises lib directly.
  dynlib::Library lib = [] {
    try {
      return dynlib::Library::Open("libcurl.so.4");
    } catch (const base::Error& e) {
      throw base::Error("the HTTP client library is not available: " + std::string(e.what()));
    }
  }();
  CurlAPI api{};
  // The field's type, taken from the curl header, casts the looked-up symbol. The compiler cannot
  // check the name in the string against it, so field and name must be kept matching by hand.
  api.easy_init = lib.Get<decltype(api.easy_init)>("curl_easy_init");
  api.easy_cleanup = lib.Get<decltype(api.easy_cleanup)>("curl_easy_cleanup");
  api.easy_setopt = lib.Get<decltype(api.easy_setopt)>("curl_easy_setopt");
  api.easy_getinfo = lib.Get<decltype(api.easy_getinfo)>("curl_easy_getinfo");
  api.easy_strerror = lib.Get<decltype(api.easy_strerror)>("curl_easy_strerror");
  api.multi_init = lib.Get<decltype(api.multi_init)>("curl_multi_init");
  api.multi_cleanup = lib.Get<decltype(api.multi_cleanup)>("curl_multi_cleanup");
  api.multi_add_handle = lib.Get<decltype(api.multi_add_handle)>("curl_multi_add_handle");
  api.multi_remove_handle = lib.Get<decltype(api.multi_remove_handle)>("curl_multi_remove_handle");
  api.multi_perform = lib.Get<decltype(api.multi_perform)>("curl_multi_perform");
  api.multi_info_read = lib.Get<decltype(api.multi_info_read)>("curl_multi_info_read");
  api.multi_poll = lib.Get<decltype(api.multi_poll)>("curl_multi_poll");
  api.multi_wakeup = lib.Get<decltype(api.multi_wakeup)>("curl_multi_wakeup");
  api.multi_strerror = lib.Get<decltype(api.multi_strerror)>("curl_multi_strerror");
  api.url = lib.Get<decltype(api.url)>("curl_url");
  api.url_cleanup = lib.Get<decltype(api.url_cleanup)>("curl_url_cleanup");
  api.url_set = lib.Get<decltype(api.url_set)>("curl_url_set");
  api.url_get = lib.Get<decltype(api.url_get)>("curl_url_get");
  api.url_strerror = lib.Get<decltype(api.url_strerror)>("curl_url_strerror");
  api.free = lib.Get<decltype(api.free)>("curl_free");
  // Called just once, hence a local and not a field of the table.
  auto global_init = lib.Get<decltype(&curl_global_init)>("curl_global_init");
  // Has to succeed before the table is handed out, as libcurl expects its global set-up ahead of
  // other calls.
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    throw base::Error("the HTTP client library failed to initialise");
  }
  return api;
}

}  // namespace

const CurlAPI& Curl() {
  // A failed load is retried by the next caller rather than remembered.
  static std::mutex mu;
  static const CurlAPI* api = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  // Assigned after Load returns, so an exception leaves the pointer null. The table is not
  // deleted, which keeps the returned reference valid until the process ends.
  if (api == nullptr) api = new CurlAPI(Load());
  return *api;
}

}  // namespace zuvak::httpcli
