/*
 * Serves the game picker and passes every request its own routes don't answer to the editor
 * application of the one open game. The server calls screen() on the request head to choose where
 * the work runs, then handle(), which tries the router first and forward() second. Both read the
 * atomic current_, a snapshot of application and name that open_game alone replaces, under
 * open_mutex_. A shared pointer taken from it keeps that application alive while a request uses
 * it, even when a switch happens meanwhile. Names from clients become folders only through
 * library_game.
 */
#include "library_app.h"

#include <optional>

#include "editor_app.h"
#include "http_util.h"
#include "range.h"
#include "request_rules.h"
#include "skarvel/errors.h"
#include "skarvel/jobs.h"
#include "skarvel/json_util.h"
#include "skarvel/library.h"
#include "skarvel/platform/names.h"
#include "static_files.h"
#include "validation.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

std::string job_name(const JobPtr& job) { return job->label().empty() ? job->kind() : job->label(); }

// The folder of the game `name` in the library at `root` (canonical): a
// single folder name, not hidden, resolving to a folder directly inside the
// library (a link leading elsewhere is no game of it).
std::optional<fs::path> library_game(const fs::path& root, const std::string& name) {
  // The name is tested as text first, so nothing with separators or a leading dot reaches the file
  // system.
  if (!is_plain_file_name(name) || name.front() == '.') return std::nullopt;
  std::error_code ec;
  // Links are resolved before the parent is compared: a link in the library to /other/x has the
  // parent /other and is refused. This needs a root that is itself canonical, which
  // create_library_app sees to. A missing folder is no error for weakly_canonical, so is_directory
  // has to follow.
  fs::path folder = fs::weakly_canonical(root / path_from_utf8(name), ec);
  if (ec || folder.parent_path() != root || !fs::is_directory(folder, ec) || ec) return std::nullopt;
  return folder;
}

std::string no_such_game(const std::string& name) {
  // The name comes from the client, so only its first 80 characters are repeated, quoted and
  // escaped.
  return "No such game: " + quoted_literal(first_chars(name, 80));
}

}  // namespace

std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    // Steps over one lead byte and then its continuation bytes, so the cut never splits a
    // character: two characters of "héllo" are three bytes. A count beyond the text returns all of
    // it.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

LibraryApp::LibraryApp(fs::path root, fs::path static_dir, fs::path cover_cache)
    : root_(std::move(root)), static_dir_(std::move(static_dir)), cover_cache_(std::move(cover_cache)) {
  using Req = Request;
  using Res = Response;
  using M = Router::Params;
  // The handlers capture this, so the object must stay at its address while the router is in use.
  // Routes added here win over the same paths in the open game's application.
  router_.add("GET", "/library", [this](const Req&, Res& res, const M&) {
    send_page(res, static_dir_, "library.html", {"library.js", "library.css"});
  });
  router_.add("GET", "/library/api/state", [this](const Req&, Res& res, const M&) {
    // Loaded once, so the name and the title in one answer belong to the same game even during a
    // switch.
    const auto current = current_.load();
    OrderedJson body = OrderedJson::object();
    body["library"] = true;
    if (current) {
      body["open"] = current->game;
      body["title"] = game_info(root_ / current->game).title;
    } else {
      body["open"] = nullptr;
      body["title"] = nullptr;
    }
    send_json(res, body);
  });
  router_.add("GET", "/library/api/games", [this](const Req&, Res& res, const M&) {
    const auto current = current_.load();
    OrderedJson body = OrderedJson::object();
    body["root"] = root_.string();
    body["open"] = current ? OrderedJson(current->game) : OrderedJson(nullptr);
    const JobPtr busy = _active_render_job();
    body["busy"] = busy ? OrderedJson(job_name(busy)) : OrderedJson(nullptr);
    // An empty status object is reported as null, so the page sees one form of "nothing to show".
    OrderedJson sync = read_json_object_lenient(root_ / SYNC_STATUS_NAME);
    body["sync"] = sync.empty() ? OrderedJson(nullptr) : std::move(sync);
    OrderedJson games = OrderedJson::array();
    for (const auto& game : scan_games(root_)) games.push_back(game.to_json());
    body["games"] = std::move(games);
    send_json(res, body);
  });
  router_.add("GET", "/cover/{}", [this](const Req&, Res& res, const M& m) { send_cover(res, m[0]); });
  router_.add("POST", "/library/api/open",
              [this](const Req& req, Res& res, const M&) { open_game(req, res); });
  router_.add("GET", "/static/{...}", [this](const Req&, Res& res, const M& m) {
    send_static(res, static_dir_, m[0]);
  });
}

LibraryApp::~LibraryApp() = default;

std::shared_ptr<EditorApp> LibraryApp::open_app() const {
  const auto current = current_.load();
  return current ? current->app : nullptr;
}

Screening LibraryApp::screen(const Request& head, Response& res) {
  const std::string& path = head.path;
  const bool reading = head.method == "GET" || head.method == "HEAD";
  Screening screening;
  if (path.starts_with("/static/")) {
    // Only reads are quick; another method on a static path goes to a worker.
    screening.quick = reading;
    return screening;
  }
  // The refusal happens on the head, before a worker is taken for a cover that may need ffmpeg.
  if (path.starts_with("/cover/") && reading && refuse_other_site(head, res)) {
    screening.kind = Screening::Kind::Answer;
    return screening;
  }
  if (path == "/library" || path == "/library/api/state" || path == "/library/api/games" ||
      path == "/library/api/open" || path.starts_with("/cover/")) {
    return screening;  // reads files, scans, probes, ffmpeg
  }
  // Paths that are not the front door's are judged by the application that will be asked to answer
  // them.
  if (const auto current = current_.load()) return current->app->screen(head, res);
  screening.quick = true;  // the way to the picker, or 404
  return screening;
}

void LibraryApp::handle(const Request& req, Response& res) {
  if (!router_.dispatch(req, res)) forward(req, res);
}

void LibraryApp::forward(const Request& req, Response& res) {
  // The local pointer holds the application until handle() returns; open_game may already have
  // replaced it and let it go.
  if (const auto current = current_.load()) {
    current->app->handle(req, res);
    return;
  }
  // Tested before the path, so an upgrade request to "/" is dropped and not redirected.
  if (is_websocket_request(req)) {
    res.drop = true;
    return;
  }
  if (req.path == "/") {
    // A temporary redirect, since "/" belongs to the editor as soon as a game is open.
    res.status = 307;
    res.set_header("Location", "/library");
    return;
  }
  res.status = 404;
  res.set_content("No game is open - pick one at /library", "text/plain; charset=utf-8");
}

void LibraryApp::send_cover(Response& res, const std::string& name) {
  const std::optional<fs::path> game = library_game(root_, name);
  if (!game) {
    send_error(res, 404, no_such_game(name));
    return;
  }
  std::optional<fs::path> cover;
  try {
    // Both outcomes without a picture are handled apart: an exception is a 500 with the library
    // path taken out of its message, and an empty result is a 404 for a game with no clip.
    cover = cached_cover(cover_cache_, *game, name);
  } catch (const std::exception& e) {
    send_error(res, 500, "Could not make the cover of " + name + ": " + relative_to(e.what(), root_.string()));
    return;
  }
  if (!cover) {
    send_error(res, 404, "This game has no clip to show on its card.");
    return;
  }
  file_response(res, *cover, "image/jpeg");
  // A changed first POI shows after a short while; the address stays.
  if (res.status == 200) res.set_header("Cache-Control", "private, max-age=60");
}

void LibraryApp::open_game(const Request& req, Response& res) {
  // Validation and the folder lookup come before the lock, so a bad request never waits for a game
  // that is being opened. The "game" value may be read only once ok() holds.
  Validated body = validate_body(req.body, OPEN_BODY_FIELDS());
  if (!body.ok()) {
    send_json(res, problems_answer(body), 422);
    return;
  }
  const std::string name = body.values["game"].get<std::string>();
  const std::optional<fs::path> found = library_game(root_, name);
  if (!found) {
    send_error(res, 404, no_such_game(name));
    return;
  }
  const fs::path& folder = *found;

  std::lock_guard lock(open_mutex_);
  // Read under the lock. Only this method stores current_, so previous stays the open game until
  // the store below.
  const auto previous = current_.load();
  OrderedJson ok = OrderedJson::object();
  ok["ok"] = true;
  ok["open"] = name;
  // Comes before the render check, so asking for the game that is already open succeeds during a
  // render and rebuilds nothing.
  if (previous && previous->game == name) {
    send_json(res, ok);
    return;
  }
  if (const JobPtr running = _active_render_job()) {
    send_error(res, 409, "A render is running (" + job_name(running) +
                             "). Let it finish or cancel it before switching games.");
    return;
  }
  const GameRecord record = game_info(folder);
  if (record.state == "incomplete") {
    // An absent or zero count shows as "?", as in "3 of ? clips". The value is dereferenced only
    // when it is present and not zero.
    const std::string expected =
        record.expected_clips.value_or(0) != 0 ? std::to_string(*record.expected_clips) : "?";
    send_error(res, 409, "This game is still being copied from the phone (" +
                             std::to_string(record.clips) + " of " + expected +
                             " clips). Plug the phone back in to finish, then open it.");
    return;
  }
  if (record.state == "empty") {
    send_error(res, 409, "This folder has no video clips in it.");
    return;
  }
  // The new application is built completely before anything is replaced; when that throws, the
  // previous game stays open and untouched.
  std::shared_ptr<EditorApp> app;
  try {
    app = create_app(folder, static_dir_);
  } catch (const std::exception& e) {
    send_error(res, 500, "Could not open " + name + ": " + relative_to(e.what(), root_.string()));
    return;
  }
  // New requests reach the new application from here on, and only then is the old one told to stop
  // its preview copies. It joins retired_ before the sweep, so an application that is writing
  // nothing is let go in this same switch.
  current_.store(std::make_shared<const Current>(Current{app, name}));
  if (previous) {
    previous->app->stop_proxies();
    retired_.push_back(previous->app);
  }
  // Replaced applications are let go of once they write no preview copy.
  std::erase_if(retired_, [](const std::shared_ptr<EditorApp>& app) { return !app->writing_previews(); });
  send_json(res, ok);
}

std::shared_ptr<LibraryApp> create_library_app(const fs::path& root, const fs::path& static_dir,
                                               const fs::path& cover_cache) {
  std::error_code ec;
  // The stored root must be resolved, because library_game compares it with the parent of a
  // resolved folder; a root reached through a link would otherwise match no game.
  fs::path resolved = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec || !fs::is_directory(resolved, ec)) {
    throw NotFoundError("Library folder not found: " + (ec ? root.string() : resolved.string()));
  }
  return std::make_shared<LibraryApp>(resolved, static_dir, cover_cache);
}

}  // namespace skarvel
