#pragma once
// A stand-in for Google's OAuth endpoints and the Drive files API, served
// on loopback by the test process itself, and a scripted "browser" that
// approves or declines a sign-in by calling the redirect address.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace skarvel::drive::test {

using Json = nlohmann::ordered_json;
using Query = std::multimap<std::string, std::string>;

std::string url_decode(const std::string& text);
Query parse_query(const std::string& query);
std::string first(const Query& query, const std::string& key);

struct GetResult {
  int status = 0;
  std::string body;
};
// Plain GET of an http://127.0.0.1:port/... address.
GetResult http_get(const std::string& url);

// Sets (or with nullptr unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct DownloadMode {
  int status = 200;                   // an error status answers with an HTML body
  std::size_t truncate_at = std::string::npos;  // the connection drops after this many bytes
  int delay_ms = 0;                   // pause between 64 KiB pieces
  std::function<void()> on_start;     // called when the download begins
};

// One request as the fake server reads it, and its answer.
struct FakeRequest {
  std::string method;
  std::string path;  // percent-decoded
  std::multimap<std::string, std::string> query, form;
  std::string authorization;
};
struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Set for a file's content: sent in 64 KiB pieces as the mode says.
  std::optional<DownloadMode> streamed;
};
class LoopbackServer;

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string auth_uri() const { return base() + "/o/oauth2/auth"; }
  std::string token_uri() const { return base() + "/token"; }
  std::string drive_api() const { return base() + "/drive/v3/files"; }

  const std::string client_id = "test-client.apps.example";
  const std::string client_secret = "test-secret";

  // Google's OAuth client file for this server.
  Json client_file() const;

  // --- Drive content ---
  std::string add_folder(const std::string& name, const std::string& parent = "root");
  std::string add_file(const std::string& parent, const std::string& name, const std::string& content,
                       const std::string& mime = "video/mp4");
  void set_content(const std::string& id, const std::string& content);
  void set_listed_size(const std::string& id, const Json& size);  // null: no size
  void set_download_mode(const std::string& id, DownloadMode mode);
  void trash(const std::string& id);
  void set_page_size(int size);
  // Serves these raw bodies, one per listing request, before the real ones.
  void script_listing_pages(std::vector<std::string> bodies);
  int downloads(const std::string& id) const;

  // --- OAuth ---
  // Acts as the consent page: validates the authorisation URL and returns
  // the redirect address with a fresh code and the state.
  std::string approve(const std::string& auth_url);
  // Issues tokens as a finished sign-in would (for token files in tests).
  std::pair<std::string, std::string> issue_tokens();
  void revoke_refresh_tokens();
  void expire_access_tokens();
  void reject_client(bool reject);
  // Answers every token request with this status and body.
  void break_token_endpoint(int status, const std::string& body);
  int code_exchanges() const;
  int refreshes() const;
  int unauthorised_requests() const;

 private:
  struct Item {
    std::string id, name, mime, parent, content;
    std::optional<Json> listed_size;
    bool trashed = false;
    DownloadMode mode;
    int downloads = 0;
  };
  struct Grant {
    std::string challenge, redirect_uri;
  };

  FakeReply handle(const FakeRequest& req);
  FakeReply handle_token(const FakeRequest& req);
  FakeReply handle_list(const FakeRequest& req);
  FakeReply handle_download(const FakeRequest& req);
  bool authorised(const FakeRequest& req, FakeReply& res);
  Json entry_of(const Item& item) const;

  mutable std::mutex mutex_;
  std::unique_ptr<LoopbackServer> server_;
  int port_ = 0;
  int next_id_ = 1;
  std::vector<Item> items_;
  int page_size_ = 2;
  std::vector<std::string> scripted_pages_;
  std::map<std::string, Grant> codes_;
  std::set<std::string> access_tokens_;
  std::set<std::string> refresh_tokens_;
  bool reject_client_ = false;
  std::optional<std::pair<int, std::string>> broken_token_;
  int code_exchanges_ = 0;
  int refreshes_ = 0;
  int unauthorised_ = 0;
};

// The user's browser: opened by the sign-in with the authorisation URL,
// it runs `script` on a thread of its own (as a real browser would).
class FakeBrowser {
 public:
  using Script = std::function<void(const std::string& auth_url)>;
  FakeBrowser(FakeGoogle& google);
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // Default script: approve and follow the redirect.
  void set_script(Script script);
  std::function<void(const std::string&)> opener();
  int opens() const { return opens_.load(); }
  // Waits for the scripts started so far.
  void join();

 private:
  FakeGoogle& google_;
  Script script_;
  std::atomic<int> opens_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace skarvel::drive::test
