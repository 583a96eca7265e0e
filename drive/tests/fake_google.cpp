/*
 * Answers OAuth token, file listing and download requests on loopback from tables held in memory,
 * and runs scripted sign-ins on threads. LoopbackServer parses each connection into a FakeRequest,
 * FakeGoogle::handle picks the handler by method and path, and the server writes the FakeReply
 * back, in pieces if it is a file. Tests change the tables from their own thread while handlers
 * read them on connection threads, so both sides take FakeGoogle's mutex_. In a sign-in, approve
 * stores a code with its challenge and redirect address, and handle_token later checks the
 * exchange against them and uses the code up.
 */
#include "fake_google.h"

#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "skarvel/crypto.h"
#include "skarvel/drive/auth.h"
#include "skarvel/drive/http.h"
#include "http_client.h"
#include "test_support.h"

namespace skarvel::drive::test {

namespace {

constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

// The S256 transform of PKCE: a 32-byte digest becomes 43 base64url characters without padding,
// the length approve insists on.
std::string challenge_of(const std::string& verifier) {
  const auto digest = crypto::sha256(verifier);
  return base64url(digest.data(), digest.size());
}

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

FakeReply reply_json(int status, const Json& body) {
  FakeReply res;
  res.status = status;
  res.body = body.dump();
  return res;
}

// Reads a Drive query literal ('...' with \\ and \' escapes) that makes up
// the whole of `text`; absent when it is not one.
std::optional<std::string> unquote(const std::string& text) {
  // A lone quote is both front and back of the text, hence the minimum length of 2.
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\'') return std::nullopt;  // an unescaped quote inside
    if (text[i] == '\\') {
      // A backslash right before the last quote escapes that quote, so the literal is never
      // closed. For 'a\' the size is 4 and the backslash is at 2, and 2 + 2 >= 4 rejects it.
      if (i + 2 >= text.size()) return std::nullopt;
      ++i;
    }
    out += text[i];
  }
  return out;
}

// `text` without `prefix` and `suffix`, when it has both.
std::optional<std::string> between(const std::string& text, const std::string& prefix, const std::string& suffix) {
  // Comparing with the summed length keeps prefix and suffix from sharing characters, and keeps
  // the subtractions below from wrapping round.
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
      // A plus becomes a space everywhere, in paths as well, since serve uses this function for
      // both. A % with fewer than two characters after it is copied as it stands.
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
  // The last pair ends at the text's size, which moves start one past it and ends the loop. For
  // "a=1&b", start goes 0, 4, 6.
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Splitting comes before decoding, so an encoded & or = inside a value survives. A key
      // without = gets an empty value, and repeated keys are all kept.
      out.emplace(url_decode(pair.substr(0, eq)), eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

// A missing key and an empty value look the same here; handle_list therefore uses count to see
// whether a pageToken was sent.
std::string first(const Query& query, const std::string& key) {
  const auto it = query.lower_bound(key);
  return it != query.end() && it->first == key ? it->second : std::string();
}

GetResult http_get(const std::string& url) {
  const auto res = skarvel::test::http_get(url);
  // Status -1 means that no response came back at all.
  return res ? GetResult{res->status, res->body} : GetResult{-1, ""};
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied because setting the variable may invalidate the pointer from getenv.
  // old_ stays absent if there was none, so the destructor unsets the variable instead of leaving
  // it empty.
  if (const char* old = std::getenv(name)) old_ = old;
  skarvel::test::set_env(name, value);
}

ScopedEnv::~ScopedEnv() { skarvel::test::set_env(name_.c_str(), old_ ? old_->c_str() : nullptr); }

// ---- LoopbackServer -------------------------------------------------------------

// Serves one request per connection, each on a thread of its own, so that
// a slow download never holds up a token request.
class LoopbackServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Port 0 lets the system pick a free port, which port() reports. The thread starts in the body,
  // not in the initialiser list, because accept_loop uses mutex_ and connections_, which are
  // declared after thread_.
  explicit LoopbackServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    // Listening once bound: connections queue until the loop accepts.
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    // Must be set before the wake-up connection below, or the loop could take that for a client
    // and block in accept again.
    stopping_ = true;
    {
      // Wakes the blocking accept; the loop sees the flag and ends.
      tcp::socket wake(io_);
      boost::system::error_code ec;
      wake.connect(acceptor_.local_endpoint(), ec);
      thread_.join();
    }
    // The accept thread has ended, so no connection can be added after this swap. Joining the rest
    // keeps handler_ and io_ alive until the last reply is done; a streamed one stops at its next
    // piece.
    std::vector<Connection> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& c : connections) c.thread.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // The flag tells accept_loop which threads it can join without a long wait. It is shared because
  // the vector may move a Connection while its thread still has to write the flag.
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop() {
    for (;;) {
      // Held by shared pointer so that the socket outlives this round of the loop, in the thread
      // that serves it.
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // Checked before ec, so the loop ends whether or not the wake-up connection succeeded.
      if (stopping_) return;
      if (ec) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(mutex_);
      // Finished connections are joined as new ones come.
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      connections_.push_back({std::thread([this, socket, done] {
                                serve(*socket);
                                *done = true;
                              }),
                              done});
    }
  }

  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> raw;
    http::read(socket, buffer, raw, ec);
    if (ec) return;
    FakeRequest req;
    req.method = std::string(raw.method_string());
    const std::string target(raw.target());
    const auto qpos = target.find('?');
    // The target is split at ? before decoding, so an encoded question mark stays part of the
    // path.
    req.path = url_decode(target.substr(0, qpos));
    if (qpos != std::string::npos) req.query = parse_query(target.substr(qpos + 1));
    // The header must match exactly; with a charset parameter added, form would stay empty.
    if (raw[http::field::content_type] == "application/x-www-form-urlencoded") req.form = parse_query(raw.body());
    req.authorization = std::string(raw[http::field::authorization]);
    const FakeReply reply = handler_(req);

    const std::string& content = reply.body;
    // Content-Length states the full size even when the mode cuts the body short, which is how a
    // client can tell that bytes are missing.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                       "\r\nContent-Type: " + reply.content_type +
                       "\r\nContent-Length: " + std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n";
    if (!reply.streamed) {
      asio::write(socket, std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(content)}, ec);
    } else {
      const DownloadMode& mode = *reply.streamed;
      asio::write(socket, asio::buffer(head), ec);
      // The default truncate_at is npos, which sets no limit. A failed write, as when the client
      // hangs up, also ends the loop.
      for (std::size_t offset = 0; !ec && offset < content.size() && offset < mode.truncate_at;) {
        if (mode.delay_ms > 0 && offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(mode.delay_ms));
        // Tested after the pause, so the destructor waits for about one delay at most before this
        // thread gives up.
        if (stopping_) break;
        // With 100000 bytes and truncate_at 70000 the pieces are 65536 and 4464, and the
        // connection then closes 30000 bytes short.
        const std::size_t n = std::min({content.size() - offset, std::size_t{65536}, mode.truncate_at - offset});
        asio::write(socket, asio::buffer(content.data() + offset, n), ec);
        offset += n;
      }
    }
    // A short reply ends with the connection: the client sees it cut off.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Connection> connections_;
};

// ---- FakeGoogle ---------------------------------------------------------------

FakeGoogle::FakeGoogle()
    : server_(std::make_unique<LoopbackServer>([this](const FakeRequest& req) { return handle(req); })),
      port_(server_->port()) {}

// Members are destroyed in reverse order of declaration, so without the reset the items and
// tokens, declared after server_, would go while a handler could still be reading them.
FakeGoogle::~FakeGoogle() { server_.reset(); }  // no handler runs once the members go

// Takes no lock itself, because each handler locks mutex_, which cannot be locked twice by one
// thread.
FakeReply FakeGoogle::handle(const FakeRequest& req) {
  const std::string files = "/drive/v3/files";
  if (req.method == "POST" && req.path == "/token") return handle_token(req);
  if (req.method == "GET" && req.path == files) return handle_list(req);
  // At least one character must follow the slash, so a download without an id ends in the 404
  // below.
  if (req.method == "GET" && req.path.size() > files.size() + 1 && req.path.rfind(files + "/", 0) == 0) {
    return handle_download(req);
  }
  return reply_json(404, {{"error", {{"code", 404}, {"message", "Not Found"}}}});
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
  // Folders, files, codes and tokens draw on one counter, so ids stay unique even when names
  // repeat.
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
  // The size is listed as a string, so one byte gives "1". Types with the Google Apps prefix get
  // no size.
  if (mime.rfind("application/vnd.google-apps.", 0) != 0) item.listed_size = std::to_string(content.size());
  items_.push_back(item);
  return item.id;
}

void FakeGoogle::set_content(const std::string& id, const std::string& content) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    if (item.id == id) {
      item.content = content;
      // This replaces a size given through set_listed_size, so a test that wants the two to
      // disagree has to set the content first.
      item.listed_size = std::to_string(content.size());
    }
  }
}

void FakeGoogle::set_listed_size(const std::string& id, const Json& size) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    // Any JSON value other than null is listed as given, whatever its type and the real length.
    if (item.id == id) item.listed_size = size.is_null() ? std::nullopt : std::optional<Json>(size);
  }
}

void FakeGoogle::set_download_mode(const std::string& id, DownloadMode mode) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    // A download copies its mode when it starts, so the change affects later requests only.
    if (item.id == id) item.mode = mode;
  }
}

void FakeGoogle::trash(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (auto& item : items_) {
    // The item stays in the table: listings and downloads skip it, but its download count can
    // still be read.
    if (item.id == id) item.trashed = true;
  }
}

void FakeGoogle::set_page_size(int size) {
  std::lock_guard lock(mutex_);
  // Has to be at least 1. With 0 each page would be empty and its token would point back to the
  // same start.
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
  // Checks what a desktop sign-in with PKCE must send: a 43-character challenge, a state of 32
  // characters and a redirect to a port on 127.0.0.1. A wrong request throws in the thread that
  // called approve.
  if (first(q, "client_id") != client_id || first(q, "response_type") != "code" ||
      first(q, "scope") != SCOPE || first(q, "code_challenge_method") != "S256" ||
      first(q, "access_type") != "offline" || first(q, "code_challenge").size() != 43 ||
      first(q, "state").size() != 32 || redirect.rfind("http://127.0.0.1:", 0) != 0) {
    throw std::runtime_error("bad sign-in request: " + auth_url);
  }
  std::lock_guard lock(mutex_);
  const std::string code = "code-" + std::to_string(next_id_++);
  // Kept so that the exchange can be tied to this request: handle_token compares the redirect
  // address and hashes the verifier against the challenge.
  codes_[code] = Grant{first(q, "code_challenge"), redirect};
  return redirect + "?state=" + percent_encode(first(q, "state")) + "&code=" + code + "&scope=" + percent_encode(SCOPE);
}

std::pair<std::string, std::string> FakeGoogle::issue_tokens() {
  std::lock_guard lock(mutex_);
  const std::string n = std::to_string(next_id_++);
  // Both tokens carry the same number, as in at-3 and rt-3. The exchange counter is left alone,
  // since no code was used.
  access_tokens_.insert("at-" + n);
  refresh_tokens_.insert("rt-" + n);
  return {"at-" + n, "rt-" + n};
}

void FakeGoogle::revoke_refresh_tokens() {
  std::lock_guard lock(mutex_);
  refresh_tokens_.clear();
  // Access tokens go as well, so the next Drive request gets a 401 and has to try the refresh that
  // now fails.
  access_tokens_.clear();
}

void FakeGoogle::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  // Refresh tokens stay valid, so a client can recover with one renewal.
  access_tokens_.clear();
}

void FakeGoogle::reject_client(bool reject) {
  std::lock_guard lock(mutex_);
  reject_client_ = reject;
}

void FakeGoogle::break_token_endpoint(int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  // Nothing clears this again; the token endpoint stays broken for the life of the object.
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

FakeReply FakeGoogle::handle_token(const FakeRequest& req) {
  std::lock_guard lock(mutex_);
  // The broken endpoint comes first and the client check second, so neither case uses up a code or
  // a number.
  if (broken_token_) {
    FakeReply res;
    res.status = broken_token_->first;
    res.content_type = "text/html";
    res.body = broken_token_->second;
    return res;
  }
  const Query& form = req.form;
  if (reject_client_ || first(form, "client_id") != client_id || first(form, "client_secret") != client_secret) {
    return reply_json(401, {{"error", "invalid_client"}, {"error_description", "Unauthorized"}});
  }
  const std::string grant = first(form, "grant_type");
  const std::string n = std::to_string(next_id_++);
  if (grant == "authorization_code") {
    const auto it = codes_.find(first(form, "code"));
    // A failed exchange leaves the code in place; only a successful one erases it, which makes
    // each code good for one use.
    if (it == codes_.end() || it->second.redirect_uri != first(form, "redirect_uri") ||
        challenge_of(first(form, "code_verifier")) != it->second.challenge) {
      return reply_json(400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
    }
    codes_.erase(it);
    ++code_exchanges_;
    access_tokens_.insert("at-" + n);
    refresh_tokens_.insert("rt-" + n);
    return reply_json(200, {{"access_token", "at-" + n}, {"expires_in", 3599}, {"refresh_token", "rt-" + n},
                            {"scope", SCOPE}, {"token_type", "Bearer"}});
  }
  if (grant == "refresh_token") {
    if (refresh_tokens_.count(first(form, "refresh_token")) == 0) {
      return reply_json(400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
    }
    ++refreshes_;
    // Earlier access tokens stay valid and no new refresh token is sent, so the client has to keep
    // the one it has.
    access_tokens_.insert("at-" + n);
    return reply_json(200, {{"access_token", "at-" + n}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  }
  return reply_json(400, {{"error", "unsupported_grant_type"}});
}

// The caller must hold mutex_, since this reads the tokens and raises the counter. On false, res
// already holds the 401 to return.
bool FakeGoogle::authorised(const FakeRequest& req, FakeReply& res) {
  const std::string prefix = "Bearer ";
  if (req.authorization.rfind(prefix, 0) == 0 && access_tokens_.count(req.authorization.substr(prefix.size())) > 0) {
    return true;
  }
  ++unauthorised_;
  res = reply_json(401, {{"error", {{"code", 401}, {"message", "Request had invalid authentication credentials."}}}});
  return false;
}

Json FakeGoogle::entry_of(const Item& item) const {
  Json entry{{"id", item.id}, {"name", item.name}, {"mimeType", item.mime}};
  if (item.listed_size) entry["size"] = *item.listed_size;
  return entry;
}

FakeReply FakeGoogle::handle_list(const FakeRequest& req) {
  std::lock_guard lock(mutex_);
  FakeReply res;
  if (!authorised(req, res)) return res;
  // Scripted pages come after the token check, so a 401 does not use one up, but before the
  // parameters are read, so any query gets them.
  if (!scripted_pages_.empty()) {
    res.body = scripted_pages_.front();
    scripted_pages_.erase(scripted_pages_.begin());
    return res;
  }
  const std::string q = first(req.query, "q");
  const std::string fields = first(req.query, "fields");
  if (first(req.query, "spaces") != "drive" || first(req.query, "pageSize") != "1000") {
    return reply_json(400, {{"error", {{"message", "bad listing parameters"}}}});
  }
  std::vector<Json> matches;
  std::optional<std::string> literal;
  // The query and the field list must match character for character. If the client's wording
  // changes, this has to change with it, or listings get the 400 below.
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
    return reply_json(400, {{"error", {{"message", "Invalid Value"}}}});
  }
  // The page token is simply the index of the next match. Five matches in pages of two give tokens
  // "2" and "4" and then none. Matches are rebuilt for each request, so items added or trashed
  // between pages can shift them.
  const std::size_t start = req.query.count("pageToken") > 0 ? std::stoul(first(req.query, "pageToken")) : 0;
  const std::size_t end = std::min(matches.size(), start + static_cast<std::size_t>(page_size_));
  Json body{{"files", Json::array()}};
  for (std::size_t i = start; i < end; ++i) body["files"].push_back(matches[i]);
  if (end < matches.size()) body["nextPageToken"] = std::to_string(end);
  return reply_json(200, body);
}

FakeReply FakeGoogle::handle_download(const FakeRequest& req) {
  FakeReply res;
  DownloadMode mode;
  {
    // The lock covers only this block. The content and mode are copied out, so the hook below can
    // call back into this object without deadlock, and later changes do not touch a reply under
    // way.
    std::lock_guard lock(mutex_);
    if (!authorised(req, res)) return res;
    const std::string id = req.path.substr(std::string("/drive/v3/files/").size());
    Item* found = nullptr;
    for (auto& item : items_) {
      if (item.id == id && !item.trashed) found = &item;
    }
    if (found == nullptr || first(req.query, "alt") != "media") {
      return reply_json(404, {{"error", {{"code", 404}, {"message", "File not found: " + id + "."}}}});
    }
    // Counts each request that finds its file, including those the mode then answers with an
    // error.
    ++found->downloads;
    res.body = found->content;
    mode = found->mode;
  }
  if (mode.on_start) mode.on_start();
  if (mode.status != 200) {
    res.status = mode.status;
    res.content_type = "text/html";
    res.body = "<html><body>" + std::string(300, 'x') + "</body></html>";
    return res;
  }
  res.content_type = "application/octet-stream";
  // Makes serve send the body in pieces, with the delay and cut-off of this mode.
  res.streamed = mode;
  return res;
}

// ---- FakeBrowser ---------------------------------------------------------------

FakeBrowser::FakeBrowser(FakeGoogle& google) : google_(google) {
  // Fetching the redirect address delivers the code and state to whoever listens there.
  script_ = [this](const std::string& url) { http_get(google_.approve(url)); };
}

// A std::thread destroyed while still joinable ends the process, so the scripts are awaited first.
FakeBrowser::~FakeBrowser() { join(); }

void FakeBrowser::set_script(Script script) { script_ = std::move(script); }

std::function<void(const std::string&)> FakeBrowser::opener() {
  // The returned function points at this browser and must not be called after it is gone.
  return [this](const std::string& url) {
    ++opens_;
    std::lock_guard lock(mutex_);
    // The script is copied when the browser opens, so set_script affects later openings only. It
    // takes no lock, so call it before the sign-in starts.
    threads_.emplace_back([script = script_, url] { script(url); });
  };
}

void FakeBrowser::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock and joining outside it lets opener run during the wait; a thread it
    // adds then is left for the next join.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace skarvel::drive::test
