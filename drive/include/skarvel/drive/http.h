#pragma once
// HTTP for the Drive sync (libcurl; WinHTTP on Windows): plain requests with the sync's
// timeouts (30 s to connect, 120 s without data, no cap on a whole
// transfer), form posts, streamed bodies, and the authorised layer that
// carries the OAuth bearer token.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarvel/drive/auth.h"

namespace skarvel::drive {

// Percent-encodes every byte except letters, digits and `safe`.
std::string percent_encode(std::string_view text, std::string_view safe = "_.-~");
// application/x-www-form-urlencoded: space as "+", reserved bytes encoded.
std::string form_encode(const FormFields& fields);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when non-empty (POST)
  // Receives the body of a successful (< 400) response as it arrives;
  // unset: the body is collected into HttpResponse::body. An error body
  // is always collected, never streamed.
  std::function<void(std::string_view)> sink;
  // Polled while the transfer runs; a set flag aborts it with SyncCancelled.
  const CancelFlag* cancel = nullptr;
  // A cap on the whole transfer in seconds; 0: none (downloads may be long).
  long timeout_s = 0;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// The certificate-authority bundle file requests verify peers against;
// empty on Windows, where the system's own certificate store is used.
std::string ca_bundle();

// Performs one request. Throws NetworkError for transport failures (TlsError
// when the TLS handshake or verification failed),
// SyncCancelled when the cancel flag stopped it, and rethrows whatever the
// sink threw. An HTTP error status is returned, not thrown.
HttpResponse http_request(const HttpRequest& request);

// Form POST with the sync's timeouts (the default poster of DriveAuth).
FormReply http_post_form(const std::string& url, const FormFields& fields);

// The authorised HTTP client: adds the bearer token, renews the access
// token with the refresh token when it has expired or is about to, and
// repeats a request once after a 401. Renewal failures throw RefreshError.
// Used from one thread; shares its credentials with its creator.
class AuthorizedSession {
 public:
  explicit AuthorizedSession(std::shared_ptr<Credentials> credentials, PostFormFn post_form = {});
  HttpResponse request(HttpRequest request);
  // Renews the access token now.
  void refresh();
  const std::shared_ptr<Credentials>& credentials() const { return credentials_; }

 private:
  bool needs_refresh() const;
  std::shared_ptr<Credentials> credentials_;
  PostFormFn post_form_;
};

}  // namespace skarvel::drive
