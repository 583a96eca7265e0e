#include "fake_google.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "skarvel/crypto.h"
#include "skarvel/drive/auth.h"
#include "skarvel/drive/http.h"

namespace skarvel::drive::test {

namespace {

constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

std::string challenge_of(const std::string& verifier) {
  const auto digest = crypto::sha256(verifier);
  return base64url(digest.data(), digest.size());
}

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Reads a Drive query literal ('...' with \\ and \' escapes) that makes up
// the whole of `text`; absent when it is not one.
std::optional<std::string> unquote(const std::string& text) {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\'') return std::nullopt;  // an unescaped quote inside
    if (text[i] == '\\') {
      if (i + 2 >= text.size()) return std::nullopt;
      ++i;
    }
    out += text[i];
  }
  return out;
}

// `text` without `prefix` and `suffix`, when it has both.
std::optional<std::string> between(const std::string& text, const std::string& prefix, const std::string& suffix) {
  if (text.size() < prefix.size() + suffix.size() || text.rfind(prefix, 0) != 0 ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

}  // namespace

std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Query parse_query(const std::string& query) {
  Query out;
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out.emplace(url_decode(pair.substr(0, eq)), eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

std::string first(const Query& query, const std::string& key) {
  const auto it = query.lower_bound(key);
  return it != query.end() && it->first == key ? it->second : std::string();
}

GetResult http_get(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  const auto slash = url.find('/', prefix.size());
  if (url.rfind(prefix, 0) != 0 || slash == std::string::npos) {
    throw std::runtime_error("not a loopback address: " + url);
  }
  httplib::Client client("127.0.0.1", std::stoi(url.substr(prefix.size(), slash - prefix.size())));
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  const auto res = client.Get(url.substr(slash));
  if (!res) return {-1, ""};
  return {res->status, res->body};
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// ---- FakeGoogle ---------------------------------------------------------------

FakeGoogle::FakeGoogle() : server_(std::make_unique<httplib::Server>()) {
  server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) { handle_token(req, res); });
  server_->Get("/drive/v3/files", [this](const httplib::Request& req, httplib::Response& res) { handle_list(req, res); });
  server_->Get(R"(/drive/v3/files/(.+))",
              [this](const httplib::Request& req, httplib::Response& res) { handle_download(req, res); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the fake Google server");
  // The socket listens once bound: requests queue until the loop accepts.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeGoogle::~FakeGoogle() {
  stopping_ = true;
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

Json FakeGoogle::client_file() const {
  return Json{{"installed",
               {{"client_id", client_id},
                {"client_secret", client_secret},
                {"auth_uri", auth_uri()},
                {"token_uri", token_uri()},
                {"redirect_uris", {"http://localhost"}}}}};
}

std::string FakeGoogle::add_folder(const std::string& name, const std::string& parent) {
  std::lock_guard lock(mutex_);
  Item item;
  item.id = "f" + std::to_string(next_id_++);
  item.name = name;
  item.mime = kFolderMime;
  item.parent = parent;
  items_.push_back(item);
  return item.id;
}

std::string FakeGoogle::add_file(const std::string& parent, const std::string& name, const std::string& content,
                                 const std::string& mime) {
  std::lock_guard lock(mutex_);
  Item item;
  item.id = "id-" + std::to_string(next_id_++);
  item.name = name;
  item.mime = mime;
  item.parent = parent;
  item.content = content;
  if (mime.rfind("application/vnd.google-apps.", 0) != 0) item.listed_size = std::to_string(content.size());
  items_.push_back(item);
  return item.id;
}

void FakeGoogle::set_content(const std::string& id, const std::string& content) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.id == id) {
      item.content = content;
      item.listed_size = std::to_string(content.size());
    }
  }
}

void FakeGoogle::set_listed_size(const std::string& id, const Json& size) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.id == id) item.listed_size = size.is_null() ? std::nullopt : std::optional<Json>(size);
  }
}

void FakeGoogle::set_download_mode(const std::string& id, DownloadMode mode) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.id == id) item.mode = mode;
  }
}

void FakeGoogle::trash(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.id == id) item.trashed = true;
  }
}

void FakeGoogle::set_page_size(int size) {
  std::lock_guard lock(mutex_);
  page_size_ = size;
}

void FakeGoogle::script_listing_pages(std::vector<std::string> bodies) {
  std::lock_guard lock(mutex_);
  scripted_pages_ = std::move(bodies);
}

int FakeGoogle::downloads(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) {
    if (item.id == id) return item.downloads;
  }
  return 0;
}

std::string FakeGoogle::approve(const std::string& auth_url) {
  const auto qpos = auth_url.find('?');
  if (qpos == std::string::npos || auth_url.substr(0, qpos) != auth_uri()) {
    throw std::runtime_error("unexpected sign-in address: " + auth_url);
  }
  const Query q = parse_query(auth_url.substr(qpos + 1));
  const std::string redirect = first(q, "redirect_uri");
  if (first(q, "client_id") != client_id || first(q, "response_type") != "code" ||
      first(q, "scope") != SCOPE || first(q, "code_challenge_method") != "S256" ||
      first(q, "access_type") != "offline" || first(q, "code_challenge").size() != 43 ||
      first(q, "state").size() != 32 || redirect.rfind("http://127.0.0.1:", 0) != 0) {
    throw std::runtime_error("bad sign-in request: " + auth_url);
  }
  std::lock_guard lock(mutex_);
  const std::string code = "code-" + std::to_string(next_id_++);
  codes_[code] = Grant{first(q, "code_challenge"), redirect};
  return redirect + "?state=" + percent_encode(first(q, "state")) + "&code=" + code + "&scope=" + percent_encode(SCOPE);
}

std::pair<std::string, std::string> FakeGoogle::issue_tokens() {
  std::lock_guard lock(mutex_);
  const std::string n = std::to_string(next_id_++);
  access_tokens_.insert("at-" + n);
  refresh_tokens_.insert("rt-" + n);
  return {"at-" + n, "rt-" + n};
}

void FakeGoogle::revoke_refresh_tokens() {
  std::lock_guard lock(mutex_);
  refresh_tokens_.clear();
  access_tokens_.clear();
}

void FakeGoogle::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  access_tokens_.clear();
}

void FakeGoogle::reject_client(bool reject) {
  std::lock_guard lock(mutex_);
  reject_client_ = reject;
}

void FakeGoogle::break_token_endpoint(int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  broken_token_ = std::make_pair(status, body);
}

int FakeGoogle::code_exchanges() const {
  std::lock_guard lock(mutex_);
  return code_exchanges_;
}

int FakeGoogle::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

int FakeGoogle::unauthorised_requests() const {
  std::lock_guard lock(mutex_);
  return unauthorised_;
}

void FakeGoogle::handle_token(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (broken_token_) {
    res.status = broken_token_->first;
    res.set_content(broken_token_->second, "text/html");
    return;
  }
  if (reject_client_ || req.get_param_value("client_id") != client_id ||
      req.get_param_value("client_secret") != client_secret) {
    reply_json(res, 401, {{"error", "invalid_client"}, {"error_description", "Unauthorized"}});
    return;
  }
  const std::string grant = req.get_param_value("grant_type");
  const std::string n = std::to_string(next_id_++);
  if (grant == "authorization_code") {
    const auto it = codes_.find(req.get_param_value("code"));
    if (it == codes_.end() || it->second.redirect_uri != req.get_param_value("redirect_uri") ||
        challenge_of(req.get_param_value("code_verifier")) != it->second.challenge) {
      reply_json(res, 400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
      return;
    }
    codes_.erase(it);
    ++code_exchanges_;
    access_tokens_.insert("at-" + n);
    refresh_tokens_.insert("rt-" + n);
    reply_json(res, 200,
               {{"access_token", "at-" + n}, {"expires_in", 3599}, {"refresh_token", "rt-" + n},
                {"scope", SCOPE}, {"token_type", "Bearer"}});
  } else if (grant == "refresh_token") {
    if (refresh_tokens_.count(req.get_param_value("refresh_token")) == 0) {
      reply_json(res, 400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
      return;
    }
    ++refreshes_;
    access_tokens_.insert("at-" + n);
    reply_json(res, 200, {{"access_token", "at-" + n}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  } else {
    reply_json(res, 400, {{"error", "unsupported_grant_type"}});
  }
}

bool FakeGoogle::authorised(const httplib::Request& req, httplib::Response& res) {
  const std::string header = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (header.rfind(prefix, 0) == 0 && access_tokens_.count(header.substr(prefix.size())) > 0) return true;
  ++unauthorised_;
  reply_json(res, 401, {{"error", {{"code", 401}, {"message", "Request had invalid authentication credentials."}}}});
  return false;
}

Json FakeGoogle::entry_of(const Item& item) const {
  Json entry{{"id", item.id}, {"name", item.name}, {"mimeType", item.mime}};
  if (item.listed_size) entry["size"] = *item.listed_size;
  return entry;
}

void FakeGoogle::handle_list(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (!authorised(req, res)) return;
  if (!scripted_pages_.empty()) {
    res.status = 200;
    res.set_content(scripted_pages_.front(), "application/json");
    scripted_pages_.erase(scripted_pages_.begin());
    return;
  }
  const std::string q = req.get_param_value("q");
  const std::string fields = req.get_param_value("fields");
  if (req.get_param_value("spaces") != "drive" || req.get_param_value("pageSize") != "1000") {
    reply_json(res, 400, {{"error", {{"message", "bad listing parameters"}}}});
    return;
  }
  std::vector<Json> matches;
  std::optional<std::string> literal;
  if ((literal = between(q, "name=", " and mimeType='application/vnd.google-apps.folder' and trashed=false")) &&
      unquote(*literal) && fields == "nextPageToken, files(id, name)") {
    const std::string name = *unquote(*literal);
    for (const auto& item : items_) {
      if (!item.trashed && item.mime == kFolderMime && item.name == name) {
        matches.push_back({{"id", item.id}, {"name", item.name}});
      }
    }
  } else if ((literal = between(q, "", " in parents and trashed=false")) && unquote(*literal) &&
             fields == "nextPageToken, files(id, name, mimeType, size)") {
    const std::string parent = *unquote(*literal);
    for (const auto& item : items_) {
      if (!item.trashed && item.parent == parent) matches.push_back(entry_of(item));
    }
  } else {
    reply_json(res, 400, {{"error", {{"message", "Invalid Value"}}}});
    return;
  }
  const std::size_t start = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
  const std::size_t end = std::min(matches.size(), start + static_cast<std::size_t>(page_size_));
  Json body{{"files", Json::array()}};
  for (std::size_t i = start; i < end; ++i) body["files"].push_back(matches[i]);
  if (end < matches.size()) body["nextPageToken"] = std::to_string(end);
  reply_json(res, 200, body);
}

void FakeGoogle::handle_download(const httplib::Request& req, httplib::Response& res) {
  std::function<void()> on_start;
  std::string content;
  DownloadMode mode;
  {
    std::lock_guard lock(mutex_);
    if (!authorised(req, res)) return;
    const std::string id = url_decode(req.matches[1]);
    Item* found = nullptr;
    for (auto& item : items_) {
      if (item.id == id && !item.trashed) found = &item;
    }
    if (found == nullptr || req.get_param_value("alt") != "media") {
      reply_json(res, 404, {{"error", {{"code", 404}, {"message", "File not found: " + id + "."}}}});
      return;
    }
    ++found->downloads;
    content = found->content;
    mode = found->mode;
  }
  if (mode.on_start) mode.on_start();
  if (mode.status != 200) {
    res.status = mode.status;
    res.set_content("<html><body>" + std::string(300, 'x') + "</body></html>", "text/html");
    return;
  }
  if (content.empty()) {  // a provider of no bytes would never finish the reply
    res.set_content("", "application/octet-stream");
    return;
  }
  auto data = std::make_shared<std::string>(std::move(content));
  res.set_content_provider(data->size(), "application/octet-stream",
                           [this, data, mode](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (offset >= mode.truncate_at) return false;  // drop the connection
                             if (mode.delay_ms > 0 && offset > 0) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(mode.delay_ms));
                             }
                             if (stopping_) return false;
                             std::size_t n = std::min<std::size_t>(length, 65536);
                             n = std::min(n, mode.truncate_at - offset);
                             return sink.write(data->data() + offset, n);
                           });
}

// ---- FakeBrowser ---------------------------------------------------------------

FakeBrowser::FakeBrowser(FakeGoogle& google) : google_(google) {
  script_ = [this](const std::string& url) { http_get(google_.approve(url)); };
}

FakeBrowser::~FakeBrowser() { join(); }

void FakeBrowser::set_script(Script script) { script_ = std::move(script); }

std::function<void(const std::string&)> FakeBrowser::opener() {
  return [this](const std::string& url) {
    ++opens_;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([script = script_, url] { script(url); });
  };
}

void FakeBrowser::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace skarvel::drive::test
