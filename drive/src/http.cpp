/*
 * Encodes and posts forms, and sends requests that carry a current access token.
 * AuthorizedSession::request() renews a token close to its expiry before sending, and tries once
 * more with a new one after a 401. refresh() writes into the shared Credentials, so other holders
 * of the same object see the new token.
 */
#include "skarvel/drive/http.h"

#include <chrono>

namespace skarvel::drive {

namespace {

// Renew an access token this long before it expires.
constexpr auto kRefreshMargin = std::chrono::seconds(60);

}  // namespace

// Works byte by byte, so a UTF-8 letter such as é (C3 A9) becomes "%C3%A9" unless its bytes are
// listed in `safe`.
std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed; a negative value shifted right would index outside kHex.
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

std::string form_encode(const FormFields& fields) {
  auto encode = [](const std::string& text) {
    std::string out;
    for (const char ch : text) {
      // Form encoding writes a space as '+', which percent_encode() does not do.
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

// Returns any status as it is; login() and refresh() judge it themselves.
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

// An expiry of 12:00:00 asks for renewal from 11:59:00 on. Without a refresh token the answer is
// false, and the request goes out with the token at hand.
bool AuthorizedSession::needs_refresh() const {
  if (!credentials_->refresh_token) return false;
  if (credentials_->token.empty()) return true;
  return credentials_->expiry && *credentials_->expiry - kRefreshMargin <= Clock::now();
}

// The credentials change only after the reply has passed the checks, so a RefreshError leaves the
// old ones in place.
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
    body = Json{{"error", "http_" + std::to_string(reply.status)},
                {"error_description", reply.body.substr(0, 200)}};
  } else if (!body.is_object()) {
    body = Json::object();
  }
  const auto text = [&](const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (reply.status != 200 || text("access_token").empty()) {
    std::string error = text("error");
    if (error.empty()) error = "http_" + std::to_string(reply.status);
    const std::string description = text("error_description");
    // The body passed along with the exception gets a string under "error" in every case, so a
    // handler can read the code there.
    if (body.find("error") == body.end() || !body["error"].is_string()) body["error"] = error;
    throw RefreshError(description.empty() ? error : error + ": " + description, body);
  }
  creds.token = text("access_token");
  // The server may issue a new refresh token; if it sends none, the old one stays in use.
  if (!text("refresh_token").empty()) creds.refresh_token = text("refresh_token");
  creds.expiry = expiry_from_reply(body);
}

HttpResponse AuthorizedSession::request(HttpRequest request) {
  if (needs_refresh()) refresh();
  // Each attempt starts from the caller's headers, otherwise the second would carry the old
  // Authorization line beside the new one.
  const auto base_headers = request.headers;
  auto send = [&] {
    request.headers = base_headers;
    request.headers.push_back("Authorization: Bearer " + credentials_->token);
    return http_request(request);
  };
  HttpResponse response = send();
  // A token can be rejected before its stated expiry. There is one retry only: a second 401 goes
  // back to the caller.
  if (response.status == 401 && credentials_->refresh_token) {
    refresh();
    response = send();
  }
  return response;
}

}  // namespace skarvel::drive
