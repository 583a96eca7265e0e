#pragma once
// Google sign-in for the Drive sync: the OAuth client file, the per-user
// token file, and the browser sign-in (authorisation code with PKCE through
// a one-shot loopback listener).
//
// Everything here runs on the sync worker thread; writes and deletions of
// the token file happen only while the sync's process-wide lock is held.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "skarvel/drive/errors.h"

namespace skarvel::drive {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using CancelFlag = std::atomic<bool>;
using Clock = std::chrono::system_clock;

inline constexpr const char* SCOPE = "https://www.googleapis.com/auth/drive.file";
inline constexpr const char* DEFAULT_AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
inline constexpr const char* DEFAULT_TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr long HTTP_CONNECT_TIMEOUT_S = 30;
inline constexpr long HTTP_READ_TIMEOUT_S = 120;

// Progress of a sync: a message and a fraction in 0.0-1.0, or no fraction
// when there is nothing measurable (a busy indicator).
using ProgressFn = std::function<void(const std::string& message, std::optional<double> fraction)>;
using AuthUrlFn = std::function<void(const std::string& url)>;

struct ClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_uri = DEFAULT_AUTH_URI;
  std::string token_uri = DEFAULT_TOKEN_URI;
};

// What a sign-in yields. The authorised HTTP client renews `token` and
// `expiry` in place, so the holder can store them afterwards.
struct Credentials {
  std::string token;
  std::optional<std::string> refresh_token;
  std::string token_uri;
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes{SCOPE};
  std::optional<Clock::time_point> expiry;  // UTC
};

// Reply of a form POST: HTTP status and body text.
struct FormReply {
  int status = 0;
  std::string body;
};
using FormFields = std::vector<std::pair<std::string, std::string>>;
using PostFormFn = std::function<FormReply(const std::string& url, const FormFields& fields)>;

// The OAuth client file: $SKARVEL_EDITOR_CREDENTIALS (trimmed, "~"
// expanded) or <home>/.config/skarvel-editor/credentials.json.
fs::path credentials_file();
// Per-user config folder of the editor (absolute), by platform.
fs::path config_dir();
// The same for a named platform ("win32", "darwin", "linux"), for callers
// that need another platform's rule.
fs::path config_dir_for(const std::string& platform);
fs::path token_file();

// Reads the OAuth client file. Throws NotConfigured.
ClientConfig load_client(const std::optional<fs::path>& path = std::nullopt);

// Expiry as written in the token file: YYYY-MM-DDTHH:MM:SS[.ffffff] (UTC).
std::string format_expiry(Clock::time_point when);
// Parses that form; an offset after the seconds is ignored. Absent when the
// text does not parse.
std::optional<Clock::time_point> parse_expiry(const std::string& text);

// Now plus the whole seconds of a token reply's "expires_in", when that is
// a number.
std::optional<Clock::time_point> expiry_from_reply(const Json& reply);

// Secure random bytes as base64url without padding.
std::string random_urlsafe(std::size_t bytes);
std::string base64url(const unsigned char* data, std::size_t size);
// PKCE verifier (64 characters) and S256 challenge (43 characters).
std::pair<std::string, std::string> _pkce();

// One-shot loopback listener for the sign-in redirect on 127.0.0.1 and a
// port the system picks. Serves one request at a time and closes when the
// object goes away, whatever happened.
class RedirectListener {
 public:
  explicit RedirectListener(std::string expected_state);
  ~RedirectListener();
  RedirectListener(const RedirectListener&) = delete;
  RedirectListener& operator=(const RedirectListener&) = delete;

  int port() const;
  std::string redirect_uri() const;
  // Waits up to `timeout` for a recorded redirect query; returns it, or
  // absent when none arrived in that time.
  std::optional<std::multimap<std::string, std::string>> wait(std::chrono::milliseconds timeout);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits for the redirect and returns the authorisation code. Throws
// SyncCancelled (cancel seen, checked at least every 0.5 s), LoginTimeout,
// or TokenError when the browser reported no code.
std::string wait_for_code(RedirectListener& listener, const CancelFlag& cancel, int timeout_s);

class DriveAuth {
 public:
  DriveAuth();

  std::optional<fs::path> client_file;           // absent: credentials_file() at each use
  fs::path token_path;                            // default token_file()
  std::function<void(const std::string& url)> open_browser;  // default: the platform's opener
  PostFormFn post_form;                           // default: form POST with the HTTP timeouts
  int login_timeout_s = LOGIN_TIMEOUT_S;

  fs::path client_path() const;

  // The stored sign-in for this client, or absent when the token file is
  // missing, unreadable, foreign (other client or scope) or unusable.
  std::optional<Credentials> stored(const ClientConfig& client) const;
  // Browser sign-in; saves and returns the new credentials.
  Credentials login(const ClientConfig& client, const CancelFlag& cancel, const ProgressFn& on_progress,
                    const AuthUrlFn& on_auth_url = {});
  // Writes the token file atomically, owner-only.
  void save(const Credentials& credentials) const;
  // Deletes the token file; true when there was one.
  bool forget() const;
};

// Renders the token file's single-line JSON.
std::string token_file_text(const Credentials& credentials);

// Default opener: the desktop's URL handler through the launcher.
void open_in_browser(const std::string& url);

}  // namespace skarvel::drive
