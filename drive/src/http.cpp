/*
 * Sends HTTP requests through libcurl and keeps the access token they carry current. http_request
 * runs one blocking transfer; its callbacks share a Transfer record in which they note why they
 * stopped it, because a C++ exception must not pass through libcurl's C code. That record is read
 * before the curl result to pick the exception to throw. AuthorizedSession builds on this: it
 * renews the token shortly before it expires, and once more if a request is answered with 401.
 */
#include "skarvel/drive/http.h"

#include <curl/curl.h>

#include <exception>
#include <mutex>

namespace skarvel::drive {

namespace {

// Error bodies are read for their message only; a hostile server cannot
// make us hold more than this.
constexpr std::size_t kMaxCollectedBody = 4 * 1024 * 1024;
// Renew an access token this long before it expires.
constexpr auto kRefreshMargin = std::chrono::seconds(60);

// libcurl needs its global setup before other use. call_once makes threads that arrive together
// wait until the first has finished it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on the stack of http_request for one transfer. The three pointers are borrowed and must
// stay valid until curl_easy_perform returns.
struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  std::exception_ptr failure;  // thrown by the sink; rethrown after the transfer
  bool cancelled = false;
  bool too_large = false;
};

// Routes body data: to the sink when there is one and the status is below 400, otherwise into
// response->body. An error reply to a download thus stays readable as text and never mixes with
// file data. Returning CURL_WRITEFUNC_ERROR aborts the transfer.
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
      t->failure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
  // Tested before appending, so the body never grows past 4 MiB; the piece that would cross the
  // limit is dropped whole.
  if (t->response->body.size() + length > kMaxCollectedBody) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response->body.append(data, length);
  return length;
}

// libcurl calls this even while no data arrives, so a cancellation takes effect during a connect
// or a stall, when on_write is not called.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancel != nullptr && t->request->cancel->load()) {
    t->cancelled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The unsigned value is needed for the shifts below: a negative char would index outside kHex.
    // Byte 0xC3 splits into 12 and 3 and is written as %C3.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       safe.find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Joins the fields as key=value pairs with & between them, in the order given. A space becomes a
// plus sign, as form encoding has it, so "a b" is sent as "a+b"; other bytes go through
// percent_encode one at a time.
std::string form_encode(const FormFields& fields) {
  auto encode = [](const std::string& text) {
    std::string out;
    for (const char ch : text) {
      if (ch == ' ') {
        out += '+';
      } else {
        out += percent_encode(std::string_view(&ch, 1));
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += encode(key) + "=" + encode(value);
  }
  return out;
}

std::string ca_bundle() {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw NetworkError("cannot start an HTTP request");
  char* path = nullptr;
  if (curl_easy_getinfo(curl.get(), CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr)
    throw NetworkError("libcurl names no certificate bundle");
  // The path belongs to the curl handle. The returned string copies it before the handle is
  // cleaned up.
  return path;
}

// Returns for any HTTP status, so callers must test response.status themselves. It throws when the
// transfer fails, is cancelled, is stopped by the sink or brings too large a body.
HttpResponse http_request(const HttpRequest& request) {
  global_init();
  HttpResponse response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw NetworkError("cannot start an HTTP request");
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // libcurl uses the list during the transfer without copying it, so it is freed only when this
  // function is left.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

  Transfer t;
  t.curl = curl.get();
  t.request = &request;
  t.response = &response;
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, HTTP_CONNECT_TIMEOUT_S);
  // Gives up after HTTP_READ_TIMEOUT_S seconds below 1 byte per second. This limits a stall, not
  // the total time, so a long download can run on while data flows.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, HTTP_READ_TIMEOUT_S);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);  // media downloads may redirect
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first address may be plain http, as a loopback server's may be, but a redirect may only
  // lead to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this line on_progress would never run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_s);
  if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so request must outlive the transfer. The explicit size lets
    // a body with zero bytes go out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  // A sink failure or a cancellation also makes curl_easy_perform return an error. Both are tested
  // first, or they would be reported as a NetworkError.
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
    // libcurl does not fill the buffer for every failure; a zero first byte means that the general
    // text for the code is used.
    const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
        code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM) {
      throw TlsError(detail);
    }
    throw NetworkError(detail);
  }
  return response;
}

FormReply http_post_form(const std::string& url, const FormFields& fields) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = form_encode(fields);
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  const auto response = http_request(request);
  return {response.status, response.body};
}

AuthorizedSession::AuthorizedSession(std::shared_ptr<Credentials> credentials, PostFormFn post_form)
    : credentials_(std::move(credentials)), post_form_(post_form ? std::move(post_form) : PostFormFn(&http_post_form)) {}

// Without a refresh token nothing can be renewed, so the answer is false even for an expired
// token. An unknown expiry also gives false. A token that expires at 12:00:00 is due from 11:59:00
// on.
bool AuthorizedSession::needs_refresh() const {
  if (!credentials_->refresh_token) return false;
  if (credentials_->token.empty()) return true;
  return credentials_->expiry && *credentials_->expiry - kRefreshMargin <= Clock::now();
}

// Trades the refresh token for a new access token. The credentials change only after a good reply,
// so a RefreshError leaves them as they were.
void AuthorizedSession::refresh() {
  auto& creds = *credentials_;
  if (!creds.refresh_token) {
    throw RefreshError("no refresh token: the stored sign-in cannot be renewed", Json::object());
  }
  const FormReply reply = post_form_(creds.token_uri, {{"grant_type", "refresh_token"},
                                                       {"refresh_token", *creds.refresh_token},
                                                       {"client_id", creds.client_id},
                                                       {"client_secret", creds.client_secret}});
  Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) {
    // A reply that is not JSON is given the shape of an OAuth error: status 502 with an HTML page
    // becomes the code "http_502", with the first 200 bytes as its description.
    body = Json{{"error", "http_" + std::to_string(reply.status)},
                {"error_description", reply.body.substr(0, 200)}};
  } else if (!body.is_object()) {
    body = Json::object();
  }
  const auto text = [&](const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A 200 reply without an access token is a failure too.
  if (reply.status != 200 || text("access_token").empty()) {
    std::string error = text("error");
    if (error.empty()) error = "http_" + std::to_string(reply.status);
    const std::string description = text("error_description");
    // _oauth_error_code looks in the reply before the message, so the reply must hold the code as
    // text.
    if (body.find("error") == body.end() || !body["error"].is_string()) body["error"] = error;
    throw RefreshError(description.empty() ? error : error + ": " + description, body);
  }
  creds.token = text("access_token");
  // The server may issue a new refresh token; if it sends none, the present one stays in use.
  if (!text("refresh_token").empty()) creds.refresh_token = text("refresh_token");
  creds.expiry = expiry_from_reply(body);
}

// Sends the request with the current token. A 401 leads to one renewal and one more send; a second
// 401 is returned to the caller.
HttpResponse AuthorizedSession::request(HttpRequest request) {
  if (needs_refresh()) refresh();
  // Each send starts from these headers, so the second one does not carry the old Authorization
  // line beside the new one.
  const auto base_headers = request.headers;
  auto send = [&] {
    request.headers = base_headers;
    request.headers.push_back("Authorization: Bearer " + credentials_->token);
    return http_request(request);
  };
  HttpResponse response = send();
  if (response.status == 401 && credentials_->refresh_token) {
    refresh();
    response = send();
  }
  return response;
}

}  // namespace skarvel::drive
