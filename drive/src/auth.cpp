/*
 * Finds the OAuth client file, runs the browser sign-in and keeps the resulting tokens on disk.
 * login() makes a state and a PKCE pair, opens a redirect listener, sends the user to the consent
 * page, gets the code from wait_for_code(), trades it at the token endpoint and passes the
 * credentials to save(). A later run gets them back through stored(), which accepts the file only
 * for the same client id and scope. The client secret and token endpoint are left out of that
 * file, so stored() takes them from the ClientConfig it is given.
 */
#include "skarvel/drive/auth.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "skarvel/atomic_file.h"
#include "skarvel/crypto.h"
#include "skarvel/drive/http.h"
#include "skarvel/library.h"
#include "skarvel/platform/files.h"
#include "skarvel/platform/places.h"
#include "skarvel/process.h"

namespace skarvel::drive {

namespace {

// An unset variable reads the same as an empty one, so callers test for empty alone.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Without a known home, the paths below are built on the working directory rather than on an empty
// path.
fs::path home_dir() {
  const fs::path home = skarvel::home_dir();
  return home.empty() ? fs::current_path() : home;
}

void log_line(const std::string& line) {
  std::cerr << line << std::endl;
}

// Missing and null both give an empty string. A value of another type comes back as its JSON text,
// so a client_id of 123 reads as "123".
std::string json_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

// A value made only of blanks counts as unset. The default lies under .config on every platform,
// unlike the result of config_dir().
fs::path credentials_file() {
  const std::string value = trim(env("SKARVEL_EDITOR_CREDENTIALS"));
  if (!value.empty()) return expand_user(value);
  return home_dir() / ".config" / "skarvel-editor" / "credentials.json";
}

fs::path config_dir_for(const std::string& platform) {
  std::string base;
  // rfind with position 0 tests the start of the text only, so "win32" matches while "darwin",
  // which merely ends in "win", goes on to its own branch.
  if (platform.rfind("win", 0) == 0) {
    base = env("APPDATA");
    if (base.empty()) base = (home_dir() / "AppData" / "Roaming").string();
  } else if (platform == "darwin") {
    base = (home_dir() / "Library" / "Application Support").string();
  } else {
    base = env("XDG_CONFIG_HOME");
    if (base.empty()) base = (home_dir() / ".config").string();
  }
  // A relative base taken from the environment is resolved against the working directory here, so
  // the result does not shift if that directory changes later.
  return fs::absolute(expand_user(base)) / "skarvel-editor";
}

fs::path config_dir() {
#if defined(_WIN32)
  return config_dir_for("win32");
#elif defined(__APPLE__)
  return config_dir_for("darwin");
#else
  return config_dir_for("linux");
#endif
}

fs::path token_file() { return config_dir() / "drive_token.json"; }

// Throws NotConfigured both for a missing file and for an unusable one, with a different message
// for each. A missing client_secret is accepted and stays empty; a missing client_id is not.
ClientConfig load_client(const std::optional<fs::path>& path_arg) {
  const fs::path path = path_arg ? *path_arg : credentials_file();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw NotConfigured("Google Drive is not set up: put the OAuth client file at " + path.string() +
                        " (or set SKARVEL_EDITOR_CREDENTIALS)");
  }
  const NotConfigured unusable(path.string() + " is not a Google OAuth client file (expected an \"installed\" client)");
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // The copy above goes through the stream buffer, so this state tells whether the file could be
  // opened. An empty file passes here and is refused by the parse below.
  if (!in && !in.eof()) throw unusable;
  const Json doc = Json::parse(buffer.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw unusable;
  const Json* block = nullptr;
  // "installed" is preferred. An empty object is skipped, so a file with "installed": {} and a
  // filled "web" block uses the latter.
  for (const char* key : {"installed", "web"}) {
    const auto it = doc.find(key);
    if (it != doc.end() && it->is_object() && !it->empty()) {
      block = &*it;
      break;
    }
  }
  if (block == nullptr) throw unusable;
  ClientConfig config;
  config.client_id = json_text(*block, "client_id");
  if (config.client_id.empty()) throw unusable;
  config.client_secret = json_text(*block, "client_secret");
  // The endpoints replace the ClientConfig defaults only when the file gives a non-empty value.
  if (const auto uri = json_text(*block, "auth_uri"); !uri.empty()) config.auth_uri = uri;
  if (const auto uri = json_text(*block, "token_uri"); !uri.empty()) config.token_uri = uri;
  return config;
}

// Writes UTC without an offset, and adds six fraction digits only when the fraction is not zero:
// 5000 microseconds become ".005000".
std::string format_expiry(Clock::time_point when) {
  const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(when);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(micros);
  // The cast truncates toward zero, which rounds up before 1970. A time 0.25 s before the epoch
  // gives 0 s; stepping back to -1 s leaves a fraction of 750000, so the text ends in
  // 23:59:59.750000 and not in a negative fraction.
  if (secs > micros) secs -= std::chrono::seconds(1);
  const long long frac = (micros - secs).count();
  const std::time_t t = Clock::to_time_t(secs);
  const std::tm tm = utc_time(t).value_or(std::tm{});
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = text;
  if (frac != 0) {
    char fraction[32];
    std::snprintf(fraction, sizeof fraction, ".%06lld", frac);
    out += fraction;
  }
  return out;
}

// Counterpart of format_expiry(). Fields are read at fixed positions, so each needs its leading
// zeros, and the digit test refuses signs and blanks that a library parse might accept.
std::optional<Clock::time_point> parse_expiry(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS, then optionally a fraction; anything after (an
  // offset) is ignored.
  const auto digits = [&](std::size_t pos, std::size_t count) -> std::optional<int> {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto sep = [&](std::size_t pos, const char* allowed) {
    // The bounds test comes first, so a short text fails instead of being read past its end.
    return pos < text.size() && std::strchr(allowed, text[pos]) != nullptr;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !sep(4, "-") || !sep(7, "-") || !sep(10, "T ") ||
      !sep(13, ":") || !sep(16, ":")) {
    return std::nullopt;
  }
  // Second 60 is let through because a leap second is written that way.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  auto when = Clock::from_time_t(time_from_utc(tm));
  if (sep(19, ".")) {
    std::string fraction;
    for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) fraction += text[i];
    if (fraction.empty()) return std::nullopt;
    // Brings the fraction to whole microseconds by padding or cutting on the right: "5" becomes
    // "500000" and "1234567" becomes "123456".
    fraction.resize(6, '0');
    when += std::chrono::microseconds(std::stoll(fraction));
  }
  return when;
}

// Turns the relative lifetime into a point in time. Without a numeric expires_in the expiry stays
// unknown, and needs_refresh() then renews only when the token is empty.
std::optional<Clock::time_point> expiry_from_reply(const Json& reply) {
  const auto it = reply.find("expires_in");
  if (it == reply.end() || !it->is_number()) return std::nullopt;
  // Whole seconds, bounded so that an absurd value cannot overflow the clock.
  const double seconds = std::clamp(it->get<double>(), -1e9, 1e9);
  // The clock is cut to microseconds because format_expiry() keeps no finer part.
  return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()) +
         std::chrono::seconds(static_cast<long long>(seconds));
}

// Leaves out the "=" padding, so the result can stand in a URL as it is.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(4 * ((size + 2) / 3));
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t n = std::min<std::size_t>(3, size - i);
    std::uint32_t bits = std::uint32_t{data[i]} << 16;
    if (n > 1) bits |= std::uint32_t{data[i + 1]} << 8;
    if (n > 2) bits |= data[i + 2];
    // n input bytes give n + 1 characters, six bits each from the top. The single byte FF makes
    // bits FF0000, whose first two groups are 63 and 48, hence "_w".
    for (std::size_t k = 0; k <= n; ++k) out += kAlphabet[(bits >> (18 - 6 * k)) & 63];
  }
  return out;
}

// The argument counts random bytes, not characters: 24 bytes give a text of 32.
std::string random_urlsafe(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  crypto::random_bytes(buffer.data(), buffer.size());
  return base64url(buffer.data(), buffer.size());
}

// Returns the verifier and its challenge. 48 bytes give a verifier of 64 characters, inside the 43
// to 128 that PKCE allows. The hash is taken over that text, not over the raw bytes, because the
// server hashes the text it receives.
std::pair<std::string, std::string> _pkce() {
  std::string verifier = random_urlsafe(48);
  const crypto::Sha256Digest digest = crypto::sha256(verifier);
  return {std::move(verifier), base64url(digest.data(), digest.size())};
}

// ---- sign-in ------------------------------------------------------------------

std::string wait_for_code(RedirectListener& listener, const CancelFlag& cancel, int timeout_s) {
  // A steady clock keeps the limit unaffected when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::optional<std::multimap<std::string, std::string>> query;
  while (!query) {
    if (cancel.load()) throw SyncCancelled();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw LoginTimeout(timeout_s);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waiting in slices of at most 500 ms brings the loop back to the cancel flag and the deadline
    // even if no redirect arrives.
    query = listener.wait(std::min(left, std::chrono::milliseconds(500)));
  }
  // A query may repeat a parameter; the first occurrence counts.
  const auto first = [&](const char* key) -> std::optional<std::string> {
    const auto range = query->equal_range(key);
    if (range.first == range.second) return std::nullopt;
    return range.first->second;
  };
  const auto code = first("code");
  // A redirect without a code means the sign-in failed. Its own error code is passed on, or
  // "access_denied" when it names none.
  if (!code) {
    const auto error = first("error");
    throw TokenError(error ? *error : "access_denied", "the Google sign-in was declined or failed in the browser");
  }
  return *code;
}

// ---- DriveAuth ---------------------------------------------------------------

void open_in_browser(const std::string& url) {
  // The opener may stay as long as the browser it started, which must
  // outlive the sync that asked for it.
  open_in_default_app(url);
}

// The browser opener and the token request are held as callables, so login() can run with
// substitutes for both.
DriveAuth::DriveAuth()
    : token_path(token_file()), open_browser(&open_in_browser), post_form(&http_post_form) {}

fs::path DriveAuth::client_path() const { return client_file ? *client_file : credentials_file(); }

// An absent refresh token or expiry is written as null, which json_text() turns into an empty
// string and stored() into an absent value.
std::string token_file_text(const Credentials& credentials) {
  Json doc = Json::object();
  doc["client_id"] = credentials.client_id;
  doc["refresh_token"] = credentials.refresh_token ? Json(*credentials.refresh_token) : Json(nullptr);
  doc["token"] = credentials.token;
  doc["expiry"] = credentials.expiry ? Json(format_expiry(*credentials.expiry)) : Json(nullptr);
  doc["scopes"] = credentials.scopes;
  return doc.dump();
}

// Returns nothing whenever the file cannot serve this client, be it missing, malformed or expired,
// so the caller needs only one test before asking for a new sign-in.
std::optional<Credentials> DriveAuth::stored(const ClientConfig& client) const {
  std::ifstream in(token_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const Json doc = Json::parse(buffer.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // A refresh token is bound to the client it was issued to, so tokens of another client id are of
  // no use here.
  if (json_text(doc, "client_id") != client.client_id) return std::nullopt;
  bool has_scope = false;
  if (const auto it = doc.find("scopes"); it != doc.end() && it->is_array()) {
    for (const auto& scope : *it) has_scope = has_scope || (scope.is_string() && scope.get<std::string>() == SCOPE);
  }
  if (!has_scope) return std::nullopt;

  Credentials creds;
  creds.token = json_text(doc, "token");
  if (const auto refresh = json_text(doc, "refresh_token"); !refresh.empty()) creds.refresh_token = refresh;
  if (const auto expiry = json_text(doc, "expiry"); !expiry.empty()) creds.expiry = parse_expiry(expiry);
  creds.token_uri = client.token_uri;
  creds.client_id = client.client_id;
  creds.client_secret = client.client_secret;
  // With a refresh token, even an expired or empty access token will do, since AuthorizedSession
  // renews it before the first request.
  if (creds.refresh_token) return creds;
  if (creds.token.empty()) return std::nullopt;
  // Nothing could renew this token, so it must last for more than another 60 seconds. An unknown
  // expiry is let through.
  if (creds.expiry && *creds.expiry <= Clock::now() + std::chrono::seconds(60)) return std::nullopt;
  return creds;
}

void DriveAuth::save(const Credentials& credentials) const {
  if (token_path.has_parent_path()) fs::create_directories(token_path.parent_path());
  // A left-over temporary might carry other permissions: start afresh.
  std::error_code ec;
  fs::remove(token_path.string() + ".tmp", ec);
  // Mode 0600 limits the file to its owner, since it holds the tokens.
  write_file_atomic(token_path, token_file_text(credentials), ".tmp", 0600);
}

// Returns false when there was no file. Only the local copy goes; nothing is sent to Google.
bool DriveAuth::forget() const {
  return fs::remove(token_path);  // throws filesystem_error when deleting fails
}

// Blocks until the browser redirects back, the time limit passes or the sync is cancelled. The
// last two leave as LoginTimeout and SyncCancelled, a refusal as TokenError.
Credentials DriveAuth::login(const ClientConfig& client, const CancelFlag& cancel, const ProgressFn& on_progress,
                             const AuthUrlFn& on_auth_url) {
  // These three outlive the listener's block because the token request below needs them.
  std::string code;
  std::string redirect_uri;
  std::string verifier;
  {
    const std::string state = random_urlsafe(24);
    RedirectListener listener(state);
    // The token request must repeat exactly the redirect address used in the sign-in URL, so it is
    // kept.
    redirect_uri = listener.redirect_uri();
    auto [pkce_verifier, challenge] = _pkce();
    verifier = std::move(pkce_verifier);
    // Google issues a refresh token for offline access, and the consent prompt makes it do so even
    // for a user who agreed before.
    const std::string url =
        client.auth_uri + "?" +
        form_encode({{"client_id", client.client_id},
                     {"redirect_uri", redirect_uri},
                     {"response_type", "code"},
                     {"scope", SCOPE},
                     {"access_type", "offline"},
                     {"prompt", "consent"},
                     {"state", state},
                     {"code_challenge", challenge},
                     {"code_challenge_method", "S256"}});
    if (on_progress) on_progress("Waiting for Google sign-in in your browser...", std::nullopt);
    // The address is published before the browser is tried, so the user can still open it by hand
    // if that fails. This is also why a failing opener is only logged and the wait goes on.
    log_line("Google sign-in: " + url);
    if (on_auth_url) on_auth_url(url);
    try {
      if (open_browser) open_browser(url);
    } catch (const std::exception& e) {
      log_line(std::string("could not open a browser: ") + e.what());
    }
    code = wait_for_code(listener, cancel, login_timeout_s);
  }  // the listener closes here, whatever happened above

  if (on_progress) on_progress("Signed in; finishing...", std::nullopt);
  const FormReply reply = post_form(client.token_uri, {{"code", code},
                                                       {"client_id", client.client_id},
                                                       {"client_secret", client.client_secret},
                                                       {"redirect_uri", redirect_uri},
                                                       {"grant_type", "authorization_code"},
                                                       {"code_verifier", verifier}});
  Json body = Json::parse(reply.body, nullptr, false);
  // A reply that is not JSON, such as a proxy's error page, is recast as an error object: status
  // 502 becomes "http_502" with the first 200 bytes as its description.
  if (body.is_discarded()) {
    body = Json{{"error", "http_" + std::to_string(reply.status)}, {"error_description", reply.body.substr(0, 200)}};
  } else if (!body.is_object()) {
    body = Json::object();
  }
  const auto text = [&](const char* key) { return json_text(body, key); };
  // A 200 without an access token is a failure too.
  if (reply.status != 200 || text("access_token").empty()) {
    std::string error = text("error");
    if (error.empty()) error = "http_" + std::to_string(reply.status);
    throw TokenError(error, text("error_description"), reply.status);
  }
  Credentials creds;
  creds.token = text("access_token");
  if (const auto refresh = text("refresh_token"); !refresh.empty()) creds.refresh_token = refresh;
  creds.token_uri = client.token_uri;
  creds.client_id = client.client_id;
  creds.client_secret = client.client_secret;
  creds.expiry = expiry_from_reply(body);
  // Saving comes before returning, so an error while writing the file also ends the login with an
  // exception.
  save(creds);
  return creds;
}

}  // namespace skarvel::drive
