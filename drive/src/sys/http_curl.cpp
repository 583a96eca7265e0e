// Drive's HTTP client on libcurl (every system but Windows).
#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

#include "skarvel/drive/http.h"

namespace skarvel::drive {

namespace {

// Error bodies are read for their message only; a hostile server cannot
// make us hold more than this.
constexpr std::size_t kMaxCollectedBody = 4 * 1024 * 1024;

// curl_global_init must not race with other libcurl use in the process, so each entry point here
// goes through this once-only call.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared between http_request and its two callbacks. It borrows its pointers, so the
// request, response and handle must outlive the transfer. The callbacks record why they stopped
// here, because libcurl itself reports just a generic abort.
struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  std::exception_ptr failure;  // thrown by the sink; rethrown after the transfer
  bool cancelled = false;
  bool too_large = false;
};

// Routes each block either to the caller's sink or into response.body. Error replies are collected
// even when a sink is set, so their text does not end up in a downloaded file.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->request->cancel != nullptr && t->request->cancel->load()) {
    t->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->request->sink && status < 400) {
    try {
      t->request->sink(std::string_view(data, length));
    } catch (...) {
      // An exception must not pass through libcurl's C frames, so it is stored here and the
      // transfer is stopped.
      t->failure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
  // Tested before appending, so the body never exceeds the limit: with 4 MiB already held, even
  // one more byte ends the transfer.
  if (t->response->body.size() + length > kMaxCollectedBody) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response->body.append(data, length);
  return length;
}

// libcurl also calls this while no data is arriving, so a cancel takes effect during connecting or
// a stall, when on_write is not called.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel != nullptr && t->request->cancel->load()) {
    t->cancelled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

std::string ca_bundle() {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw NetworkError("cannot start an HTTP request");
  char* path = nullptr;
  if (curl_easy_getinfo(curl.get(), CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr)
    throw NetworkError("libcurl names no certificate bundle");
  return path;
}

// Runs one blocking transfer. An HTTP error status is returned to the caller as a normal response;
// exceptions are for transport failures, cancellation and errors thrown by the sink.
HttpResponse http_request(const HttpRequest& request) {
  global_init();
  HttpResponse response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw NetworkError("cannot start an HTTP request");
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

  Transfer t;
  t.curl = curl.get();
  t.request = &request;
  t.response = &response;
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, HTTP_CONNECT_TIMEOUT_S);
  // Less than one byte per second for HTTP_READ_TIMEOUT_S seconds aborts the transfer. This limits
  // stalls, not total time, so a long download may go on as long as data flows.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, HTTP_READ_TIMEOUT_S);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);  // media downloads may redirect
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // libcurl calls the progress function only when this is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_s);
  if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer; request.body stays alive through the perform call. The
    // explicit size sends a body containing zero bytes whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  // The recorded causes are checked before the curl code, which would otherwise turn a sink error
  // or a cancel into a plain NetworkError.
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.cancelled) throw SyncCancelled();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (t.too_large) {
    // An error status with a huge body: keep what was read for the message.
    if (response.status >= 400) return response;
    throw NetworkError("reply from " + request.url + " is too large");
  }
  if (code != CURLE_OK) {
    // The error buffer is more specific but may stay empty, in which case the general text for the
    // code is used.
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
        code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM) {
      throw TlsError(detail);
    }
    throw NetworkError(detail);
  }
  return response;
}

}  // namespace skarvel::drive
