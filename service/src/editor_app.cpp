/*
 * Answers the HTTP requests of one game's editor: its page, clip settings, videos, thumbnails,
 * trimmed downloads and render jobs. A head meets screen() first, which may answer it on the spot
 * or mark it quick; an admitted request goes through handle() to the routes that the constructor
 * registered. The routes share the project's store, the preview copies and one kept clip listing.
 * That listing is reused while the edit count and the file stamps still match, which is why
 * handle() counts edits after the route has run. create_app() prepares the folders and the preview
 * copies before the application exists.
 */
#include "editor_app.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "http_util.h"
#include "range.h"
#include "request_rules.h"
#include "skarvel/atomic_file.h"
#include "skarvel/clip_files.h"
#include "skarvel/crypto.h"
#include "skarvel/cuts.h"
#include "skarvel/errors.h"
#include "skarvel/jobs.h"
#include "skarvel/platform/files.h"
#include "skarvel/json_util.h"
#include "skarvel/probe.h"
#include "skarvel/proxy.h"
#include "skarvel/render_jobs.h"
#include "skarvel/scene_params.h"
#include "skarvel/sidecar.h"
#include "skarvel/source_clip.h"
#include "skarvel/tools.h"
#include "static_files.h"
#include "validation.h"

namespace skarvel {

namespace fs = std::filesystem;

namespace {

// The result is a list holding one problem, with a location such as ["query", "trim"], ready to be
// the detail of a 422.
OrderedJson query_problem(const char* name, const char* msg, const char* type) {
  OrderedJson p = OrderedJson::object();
  p["loc"] = OrderedJson::array({"query", name});
  p["msg"] = msg;
  p["type"] = type;
  return OrderedJson::array({p});
}

// Takes the whole text or nothing: "12x" fails because `end` stops early, and a number too large
// for long long fails through errno. strtoll skips leading blanks by itself, hence the separate
// search for them. `value` may have been overwritten even when the result is false.
bool parse_int_param(const std::string& text, long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size() &&
         text.find_first_of(" \t\n") == std::string::npos;
}

// strtod also reads "inf" and "nan" and turns "1e999" into infinity; isfinite() refuses all three.
// errno is not consulted, so a number too small to hold, such as "1e-400", passes as a value at or
// near zero.
bool parse_float_param(const std::string& text, double& value) {
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

// Sixteen random bytes give 32 hex digits, enough that two downloads running at once do not pick
// the same file name.
std::string random_hex32() {
  unsigned char bytes[16];
  crypto::random_bytes(bytes, sizeof(bytes));
  return crypto::hex(bytes, sizeof(bytes));
}

// A job's record as answered: its error names files relative to the game
// folder, never by their server path.
OrderedJson job_record(const JobPtr& job, const fs::path& game_dir) {
  OrderedJson record = job->to_dict();
  if (record.contains("error") && record["error"].is_string()) {
    record["error"] = relative_to(record["error"].get<std::string>(), game_dir.string());
  }
  return record;
}

// The body of a 409, used both when a render is seen running beforehand and when another one wins
// the race to start. It carries the running job so that the client can follow that one.
OrderedJson busy_conflict(const JobPtr& job, const fs::path& game_dir) {
  OrderedJson body = OrderedJson::object();
  body["detail"] = "A render is already in progress";
  body["job"] = job_record(job, game_dir);
  return body;
}

// Parses the body against `fields`; answers 422 and returns false when it
// does not fit.
bool read_body(const Request& req, Response& res,
               const std::vector<Field>& fields, OrderedJson& values) {
  Validated v = validate_body(req.body, fields);
  if (!v.ok()) {
    send_json(res, problems_answer(v), 422);
    return false;
  }
  values = std::move(v.values);
  return true;
}

// The file a finished job wrote, from the job record's output path (relative
// to the game folder), under the same rules as the clips: resolved with its
// links, inside the game folder, a regular video file whose name is not
// hidden. The file must also still be the one the job left there (its
// identity as the job recorded it), so a later render over the same name,
// or another game's job naming the same relative path, is not passed off as
// this job's output; a preview taken from an earlier render qualifies.
std::optional<fs::path> finished_job_output(const fs::path& game_dir, const JobState& job) {
  const OrderedJson record = job.to_dict();
  if (record["status"] != "done" || !record["output_path"].is_string()) return std::nullopt;
  const std::string relative = record["output_path"].get<std::string>();
  // An absolute path has to be refused before the join below, because `game_dir / relative` would
  // then drop game_dir altogether. A NUL byte would end the name early in system calls, so the
  // file checked and the name recorded could differ.
  if (relative.empty() || relative.find('\0') != std::string::npos || fs::path(relative).is_absolute()) {
    return std::nullopt;
  }
  std::error_code ec;
  // Links are resolved before the containment test; tested the other way round, a link inside the
  // game folder could lead out of it.
  const fs::path resolved = fs::weakly_canonical(game_dir / relative, ec);
  if (ec) return std::nullopt;
  // With game_dir "/g", "/g/out/a.mp4" becomes "out/a.mp4" and passes, while "/h/a.mp4" becomes
  // "../h/a.mp4" and is refused. Whole path parts are compared, so a file called "..a.mp4" is not
  // mistaken for a step upwards.
  const fs::path inside = resolved.lexically_relative(game_dir);
  if (inside.empty() || std::any_of(inside.begin(), inside.end(), [](const fs::path& part) { return part == ".."; })) {
    return std::nullopt;
  }
  if (!_is_source_clip(resolved)) return std::nullopt;
  const std::string identity = job.output_identity();
  // A job without a recorded identity is refused outright, since nothing would then tie the file
  // to it.
  if (identity.empty() || output_file_identity(resolved) != identity) return std::nullopt;
  return resolved;
}

}  // namespace

std::optional<fs::path> _resolve_source(const fs::path& game_dir, const std::string& filename) {
  // A bare name on every system: no separator of any kind ("\\" and "%5C"
  // arrive here decoded), no drive, no "." or "..".
  if (!is_plain_file_name(filename)) return std::nullopt;
  // Every video request passes here. A name that is itself a regular file
  // (no link) lies directly in the (resolved) game folder: one look.
  const fs::path direct = game_dir / path_from_utf8(filename);
  std::error_code ec;
  // symlink_status() looks at the name itself and does not follow it, so a link fails this test
  // and takes the resolving path below.
  if (fs::is_regular_file(fs::symlink_status(direct, ec))) {
    if (filename.front() == '.' || !has_video_ext(filename) || !is_valid_utf8(filename)) return std::nullopt;
    return direct;
  }
  // Otherwise links and ".." are resolved; only an existing file can be a
  // clip.
  const fs::path resolved = fs::canonical(direct, ec);
  if (ec) return std::nullopt;
  // A link may point to another file directly in the folder, and the target's path is then what is
  // returned. With game_dir "/g", a link to "/g/sub/b.mp4" has the parent "/g/sub" and is refused.
  // The comparison relies on game_dir being resolved already.
  if (resolved.parent_path() != game_dir) return std::nullopt;
  if (!_is_source_clip(resolved)) return std::nullopt;
  return resolved;
}

// Plain printable ASCII goes out as a quoted string. A quote or backslash would disturb the
// quoting and a line break would end the header, so such names, like those with non-ASCII bytes,
// take the percent-encoded form: "é.mp4" in UTF-8 becomes filename*=utf-8''%C3%A9.mp4.
std::string attachment_header(const std::string& filename) {
  const bool plain = std::all_of(filename.begin(), filename.end(), [](unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (plain) return "attachment; filename=\"" + filename + "\"";
  std::string encoded;
  static const char* HEX = "0123456789ABCDEF";
  for (unsigned char c : filename) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // The high four bits give the first digit and the low four the second: 0xC3 yields HEX[12]
      // and HEX[3], "C3".
      encoded += HEX[c >> 4];
      encoded += HEX[c & 15];
    }
  }
  return "attachment; filename*=utf-8''" + encoded;
}

// downloads_dir_ and game_folder_ are built from project_, not from the parameter, which has been
// moved from by then. Members are initialised in the order the class declares them, so project_
// must stay declared ahead of both.
EditorApp::EditorApp(OpenProject project, std::shared_ptr<ProxyStore> proxies, fs::path static_dir)
    : project_(std::move(project)),
      proxies_(std::move(proxies)),
      static_dir_(std::move(static_dir)),
      downloads_dir_(project_.cache_dir / "downloads"),
      game_folder_(project_.game_dir) {
  add_routes();
}

EditorApp::~EditorApp() = default;

void EditorApp::stop_proxies() {
  if (proxies_) proxies_->stop();
}

Screening EditorApp::screen(const Request& head, Response& res) {
  Screening screening;
  // Requests that may change something are admitted with the defaults, so they are not marked
  // quick and their routes may wait for the store's lock.
  if (head.method != "GET" && head.method != "HEAD") return screening;
  const std::string& path = head.path;
  // Another site's page may embed these (an <img>, a <video>) to make the
  // service run ffmpeg; it has no reason to.
  if ((path.starts_with("/thumb/") || path.starts_with("/download/")) && refuse_other_site(head, res)) {
    screening.kind = Screening::Kind::Answer;
    return screening;
  }
  // A listing that nothing changed since it was made is answered at once.
  if (path == "/api/clips" && answer_unchanged_listing(res)) {
    screening.kind = Screening::Kind::Answer;
    return screening;
  }
  // Only what looks at no more than a file's metadata, an in-memory record
  // or the job registry runs on the event loops. Whatever takes the
  // store's lock (a save holds it through the file lock and its fsync),
  // reads a file or runs a child goes to the workers.
  screening.quick = path.starts_with("/video/") || path.starts_with("/static/") ||
                    path.starts_with("/job-output/") || path.starts_with("/api/job/") ||
                    path == "/api/jobs/active";
  return screening;
}

bool EditorApp::writing_previews() const {
  if (!proxies_) return false;
  // A copy being written is ".<stem>_<size>.<pid>-<tid>.part.mp4" (see
  // skarvel/proxy.h).
  const std::string mine = "." + std::to_string(current_process_id()) + "-";
  // The error_code overloads keep a missing or unreadable folder from throwing; it simply counts
  // as nothing being written.
  std::error_code ec;
  for (fs::directory_iterator it(proxies_->proxy_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The process id is matched with its dot and dash, so with id 412 the copy
    // ".intro_720.412-9.part.mp4" counts, while one written by process 1412 does not.
    if (name.ends_with(".part.mp4") && name.find(mine) != std::string::npos) return true;
  }
  return false;
}

void EditorApp::handle(const Request& req, Response& res) {
  if (is_websocket_request(req)) {  // the service speaks no WebSocket
    res.drop = true;
    return;
  }
  bool path_known = false;
  // A path known under another method gives 405: GET /api/reorder, for instance, matches the POST
  // route's path.
  if (!router_.dispatch(req, res, &path_known)) send_error(res, path_known ? 405 : 404);
  // Counted after the route has run, when its change is already in the store. Counting first would
  // let a listing made from the old state carry the new number and pass as current. Refused edits
  // count too; that costs a comparison of the inputs, not a wrong answer.
  if (req.method != "GET" && req.method != "HEAD") ++edits_;
}

// Collects everything a listing depends on without probing a video. files[i] is the stamp of
// clips[i], and the users of the listing rely on the two vectors staying in step.
std::shared_ptr<EditorApp::ClipListing> EditorApp::listing_inputs() const {
  auto listing = std::make_shared<ClipListing>();
  listing->clips = project_.store->clips_by_order();
  listing->defaults = project_.store->defaults();
  for (const auto& clip : listing->clips) listing->files.push_back(stamp_of(clip.filename));
  return listing;
}

// A name that is not plain, or a file that is not there, leaves the stamp at its defaults. Two
// such stamps are equal, so a clip that stays missing does not count as a change, while one that
// appears does.
EditorApp::FileStamp EditorApp::stamp_of(const std::string& filename) const {
  FileStamp stamp;
  if (!is_plain_file_name(filename)) return stamp;
  if (const auto seen = game_folder_.stamp(filename)) {
    stamp = {true, seen->size, seen->modified_ns};
  }
  return stamp;
}

bool EditorApp::answer_unchanged_listing(Response& res) {
  std::shared_ptr<const ClipListing> kept;
  {
    std::lock_guard lock(listing_mutex_);
    // Only the pointer is taken under the lock. A published listing is replaced rather than
    // altered, so this one can be read afterwards without blocking others while the files are
    // looked at.
    kept = listing_;
  }
  // With a listing made at count 7 and the counter now at 8, the request goes on to list_clips(),
  // which compares the inputs themselves.
  if (!kept || kept->edits != edits_.load()) return false;
  for (std::size_t i = 0; i < kept->clips.size(); ++i) {
    if (!(stamp_of(kept->clips[i].filename) == kept->files[i])) return false;
  }
  res.status = 200;
  res.set_content(kept->body, "application/json");
  return true;
}

// Compares contents instead of the edit count, so an edit that left the clips, defaults and files
// as they were still gets the kept body without a new round of probing.
bool EditorApp::answer_kept_listing(const ClipListing& inputs, Response& res) {
  std::lock_guard lock(listing_mutex_);
  if (!listing_ || listing_->clips != inputs.clips || listing_->defaults != inputs.defaults ||
      listing_->files != inputs.files) {
    return false;
  }
  res.status = 200;
  res.set_content(listing_->body, "application/json");
  return true;
}

void EditorApp::list_clips(Response& res) {
  // The count must be read before the inputs. An edit that lands in between then leaves the
  // listing with an older number, and screen() will not take it for current; read afterwards, the
  // number could vouch for inputs that lack the edit.
  const std::uint64_t edits = edits_.load();
  const std::shared_ptr<ClipListing> listing = listing_inputs();
  listing->edits = edits;
  if (answer_kept_listing(*listing, res)) return;

  std::vector<const ClipState*> present;
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < listing->clips.size(); ++i) {
    // A clip whose file is missing is left out of the answer but keeps its stamp in the listing,
    // so the file's return is noticed.
    if (!listing->files[i].exists) continue;
    // These pointers stay valid because listing->clips is not changed again. `present`, `paths`
    // and `probes` share one index from here on.
    present.push_back(&listing->clips[i]);
    paths.push_back(project_.game_dir / path_from_utf8(listing->clips[i].filename));
  }
  const std::vector<ProbeResult> probes = probe_many(paths);
  bool all_probed = true;
  OrderedJson list = OrderedJson::array();
  for (std::size_t i = 0; i < present.size(); ++i) {
    const ClipState& clip = *present[i];
    OrderedJson item = OrderedJson::object();
    item["filename"] = clip.filename;
    if (!probes[i].ok()) {
      // One failed probe does not fail the listing: the clip is shown with its error and without
      // "merged". The listing is then not kept, so the next request probes again instead of
      // repeating an error that may have passed.
      all_probed = false;
      item["error"] = probes[i].error;
      item["state"] = clip.to_json();
    } else {
      const ClipInfo& info = *probes[i].info;
      item["duration"] = info.duration;
      item["width"] = info.width;
      item["height"] = info.height;
      item["fps"] = info.fps;
      item["state"] = clip.to_json();
      item["merged"] = clip.merged(listing->defaults).to_json();
    }
    list.push_back(std::move(item));
  }
  OrderedJson body = OrderedJson::object();
  body["defaults"] = listing->defaults.to_json();
  body["clips"] = std::move(list);
  send_json(res, body);
  if (all_probed) {
    // The listing is completed before it is published under the lock, as readers use it afterwards
    // without one.
    listing->body = res.body;
    std::lock_guard lock(listing_mutex_);
    listing_ = std::move(listing);
  }
}

// Steps the store back or forward, then builds the answer on top of a full listing. The edit count
// rises only after this returns, so the listing kept here bears the older number and the next GET
// /api/clips is settled by comparing inputs.
void EditorApp::history_step(Response& res, bool undo) {
  SidecarStore& store = *project_.store;
  const std::optional<std::string> name = undo ? store.undo() : store.redo();
  if (!name) {
    send_error(res, 409, undo ? "Nothing to undo" : "Nothing to redo");
    return;
  }
  // The listing as GET /api/clips has it, with what was taken back or made
  // again and what the next steps would take.
  list_clips(res);
  // The extra keys go into a parsed copy. list_clips() has already stored its own body, so they do
  // not show up in later listings.
  OrderedJson body = OrderedJson::parse(res.body);
  body[undo ? "undone" : "redone"] = *name;
  const auto name_or_null = [](const std::optional<std::string>& n) {
    return n ? OrderedJson(*n) : OrderedJson(nullptr);
  };
  body["undo"] = name_or_null(store.undo_name());
  body["redo"] = name_or_null(store.redo_name());
  send_json(res, body);
}

void EditorApp::add_routes() {
  using Req = Request;
  using Res = Response;
  using M = Router::Params;
  // Routes capture this reference and `this`, so neither the store nor the application may be
  // replaced or moved while the router can still be called.
  SidecarStore& store = *project_.store;

  router_.add("GET", "/", [this](const Req&, Res& res, const M&) {
    send_page(res, static_dir_, "index.html", {"app.js", "style.css"});
  });
  router_.add("GET", "/static/{...}", [this](const Req&, Res& res, const M& m) {
    send_static(res, static_dir_, m[0]);
  });

  router_.add("GET", "/api/clips", [this](const Req&, Res& res, const M&) { list_clips(res); });

  router_.add("PATCH", "/api/clip/{}", [&store](const Req& req, Res& res, const M& m) {
    const std::string name = m[0];
    OrderedJson values;
    // The body is checked before the clip is looked up, so a malformed body gets 422 even when the
    // name is unknown.
    if (!read_body(req, res, CLIP_PATCH_FIELDS(), values)) return;
    if (!store.clip(name)) {
      send_error(res, 404);
      return;
    }
    ClipState clip;
    try {
      clip = store.update_clip(name, nlohmann::json(values));
    } catch (const NotFoundError&) {
      send_error(res, 404);  // removed meanwhile
      return;
    }
    OrderedJson body = OrderedJson::object();
    body["state"] = clip.to_json();
    // "state" is what is set on the clip itself, and "merged" is the same clip combined with the
    // defaults as they are now.
    body["merged"] = clip.merged(store.defaults()).to_json();
    send_json(res, body);
  });

  router_.add("PATCH", "/api/defaults", [&store](const Req& req, Res& res, const M&) {
    OrderedJson values;
    if (!read_body(req, res, DEFAULTS_PATCH_FIELDS(), values)) return;
    send_json(res, store.update_defaults(nlohmann::json(values)).to_json());
  });

  router_.add("POST", "/api/reorder", [&store](const Req& req, Res& res, const M&) {
    OrderedJson values;
    if (!read_body(req, res, REORDER_FIELDS(), values)) return;
    store.reorder(values["order"].get<std::vector<std::string>>());
    send_json(res, OrderedJson{{"ok", true}});
  });

  router_.add("POST", "/api/apply-to-all", [&store](const Req& req, Res& res, const M&) {
    OrderedJson values;
    if (!read_body(req, res, APPLY_TO_ALL_FIELDS(), values)) return;
    store.apply_to_all(nlohmann::json(values));
    OrderedJson body = OrderedJson::object();
    body["ok"] = true;
    body["defaults"] = store.defaults().to_json();
    send_json(res, body);
  });

  router_.add("POST", "/api/undo", [this](const Req&, Res& res, const M&) { history_step(res, true); });
  router_.add("POST", "/api/redo", [this](const Req&, Res& res, const M&) { history_step(res, false); });

  router_.add("GET", "/video/{}", [this](const Req& req, Res& res, const M& m) {
    const auto source = _resolve_source(project_.game_dir, m[0]);
    if (!source) {
      send_error(res, 404);
      return;
    }
    fs::path path = *source;
    // The preview copy is preferred unless the client asks for q=full. When there is no copy to
    // offer, the source itself is sent, so a video plays in either case.
    if (req.get_param_value("q") != "full" && proxies_) {
      // Looked up by the resolved name, so a link to another clip in the folder uses that clip's
      // copy.
      if (auto proxy = proxies_->path_for(source->filename().string())) path = *proxy;
    }
    _range_response(req, res, path, "video/mp4");
  });

  router_.add("GET", "/api/proxy", [this](const Req&, Res& res, const M&) {
    send_json(res, proxies_ ? proxies_->status() : OrderedJson::object());
  });

  router_.add("GET", "/download/{}", [this, &store](const Req& req, Res& res, const M& m) {
    const std::string name = m[0];
    // Trimming is on unless the client sends trim=0; any other integer leaves it on.
    long long trim = 1;
    if (req.has_param("trim") && !parse_int_param(req.get_param_value("trim"), trim)) {
      send_detail(res, 422, query_problem("trim", "value is not a valid integer", "type_error.integer"));
      return;
    }
    const auto source = _resolve_source(project_.game_dir, name);
    if (!source) {
      send_error(res, 404);
      return;
    }
    // A video that lies in the folder but is not in the store has no cut to apply and is sent
    // whole, as is a clip whose plan needs no cut.
    if (trim != 0 && store.clip(name)) {
      const ClipCut cut = plan_clip_cut(store, *source, name);
      if (cut.needs_cut()) {
        std::error_code ec;
        fs::create_directories(downloads_dir_, ec);
        const fs::path cut_file = downloads_dir_ / (random_hex32() + ".mp4");
        try {
          trim_copy(*source, cut_file, cut.window.start, cut.window.end);
        } catch (const std::exception& e) {
          // trim_copy() may have left part of a file before it threw. No answer will send that
          // file, so the clean-up attached to a sent cut would not remove it.
          fs::remove(cut_file, ec);
          send_error(res, 500, "Could not cut " + name + ": " + relative_to(e.what(), project_.game_dir.string()));
          return;
        }
        res.set_header("Content-Disposition",
                       attachment_header(fs::path(name).stem().string() + "_trim.mp4"));
        // The cut is deleted once the answer has been sent (or abandoned).
        file_response(res, cut_file, "video/mp4", [cut_file] {
          std::error_code ignored;
          fs::remove(cut_file, ignored);
        });
        return;
      }
    }
    res.set_header("Content-Disposition", attachment_header(name));
    file_response(res, *source, media_type_for(name));
  });

  router_.add("GET", "/thumb/{}", [this](const Req& req, Res& res, const M& m) {
    const std::string name = m[0];
    double t = 0.0;
    if (req.has_param("t") && !parse_float_param(req.get_param_value("t"), t)) {
      send_detail(res, 422, query_problem("t", "value is not a valid float", "type_error.float"));
      return;
    }
    const auto source = _resolve_source(project_.game_dir, name);
    if (!source) {
      send_error(res, 404);
      return;
    }
    // A time past the end shows the last frame (one and a half frames
    // before the end, which every seek reaches); one before the start the
    // first.
    try {
      const ClipInfo info = probe(*source);
      // For 10 s at 25 fps the margin is 1.5 / 25 = 0.06 s, so `last` is 9.94: a request for t=12
      // gets 9.94 and one for t=-3 gets 0. Without a usable frame rate the margin is 0.05 s.
      const double last = info.duration - (info.fps > 0 ? 1.5 / info.fps : 0.05);
      // The inner max keeps the upper bound at 0 or above for a clip shorter than the margin;
      // std::clamp is undefined when its bounds are reversed.
      t = std::clamp(t, 0.0, std::max(0.0, last));
    } catch (const std::exception&) {
      t = std::max(t, 0.0);  // the thumbnail fails below and says so
    }
    fs::path cached;
    try {
      cached = cached_thumbnail(project_.cache_dir, *source, t);
    } catch (const std::exception& e) {
      // The cause goes to the log, while the client gets a general message without the exception's
      // text.
      std::cerr << "skarvel_video: thumbnail of " << name << " at " << t << " s failed: " << e.what() << "\n";
      send_error(res, 500, "Could not make a thumbnail of " + name);
      return;
    }
    file_response(res, cached, "image/jpeg");
  });

  router_.add("GET", "/api/job/{}", [this](const Req&, Res& res, const M& m) {
    const JobPtr job = find_job(m[0]);
    if (!job) {
      send_error(res, 404);
      return;
    }
    send_json(res, job_record(job, project_.game_dir));
  });

  // A finished job's output (a scene preview or the reel), read-only, with
  // byte ranges; 404 for anything that is not the file that job wrote.
  router_.add("GET", "/job-output/{}", [this](const Req& req, Res& res, const M& m) {
    const JobPtr job = find_job(m[0]);
    const auto path = job ? finished_job_output(project_.game_dir, *job) : std::nullopt;
    if (!path) {
      send_error(res, 404);
      return;
    }
    _range_response(req, res, *path, "video/mp4");
  });

  router_.add("POST", "/api/render/scene/{}", [this, &store](const Req&, Res& res, const M& m) {
    const std::string name = m[0];
    // An early look that answers the common case before anything is prepared. It does not settle
    // the matter, because another request may start a render right after it; `started.started`
    // below does.
    if (const JobPtr running = _active_render_job()) {
      send_json(res, busy_conflict(running, project_.game_dir), 409);
      return;
    }
    const auto clip = store.clip(name);
    if (!clip) {
      send_error(res, 404);
      return;
    }
    if (clip->pois.empty()) {
      send_error(res, 400, "No POIs set on this clip");
      return;
    }
    StartResult started;
    try {
      started = start_scene_render(project_, name);
    } catch (const NotFoundError&) {
      // The clip was there a moment ago, so this covers its removal between the lookup and the
      // start.
      send_error(res, 404);
      return;
    }
    if (!started.started) {
      send_json(res, busy_conflict(started.job, project_.game_dir), 409);
      return;
    }
    send_json(res, job_record(started.job, project_.game_dir));
  });

  router_.add("POST", "/api/render/reel", [this, &store](const Req&, Res& res, const M&) {
    if (const JobPtr running = _active_render_job()) {
      send_json(res, busy_conflict(running, project_.game_dir), 409);
      return;
    }
    // Tells an empty reel apart before a start is tried; the InputError below covers input that
    // start_reel_render() itself refuses, also with a 400.
    if (reel_clip_names(store).empty()) {
      send_error(res, 400, "No enabled clips with POIs set");
      return;
    }
    StartResult started;
    try {
      started = start_reel_render(project_);
    } catch (const InputError& e) {
      send_error(res, 400, e.what());
      return;
    }
    if (!started.started) {
      send_json(res, busy_conflict(started.job, project_.game_dir), 409);
      return;
    }
    send_json(res, job_record(started.job, project_.game_dir));
  });

  router_.add("GET", "/api/jobs/active", [this](const Req&, Res& res, const M&) {
    std::vector<OrderedJson> records;
    {
      // The lock covers just the walk over the registry. The records are copies, so sorting and
      // sending them need no lock.
      std::lock_guard lock(JOBS_LOCK);
      for (const JobPtr& job : JOBS) {
        if (job->running()) records.push_back(job_record(job, project_.game_dir));
      }
    }
    // Newest first; the stable sort leaves jobs with the same creation time in registry order.
    std::stable_sort(records.begin(), records.end(), [](const OrderedJson& a, const OrderedJson& b) {
      return a["created"].get<double>() > b["created"].get<double>();
    });
    OrderedJson body = OrderedJson::object();
    body["jobs"] = records;
    send_json(res, body);
  });

  router_.add("POST", "/api/job/{}/cancel", [](const Req&, Res& res, const M& m) {
    const JobPtr job = find_job(m[0]);
    if (!job) {
      send_error(res, 404);
      return;
    }
    OrderedJson body = OrderedJson::object();
    const std::string status = job->status();
    // A job that is no longer running is not an error: the answer is still a 200, with "ok" false
    // and the status it ended with.
    if (status != "running") {
      body["ok"] = false;
      body["status"] = status;
    } else {
      job->cancel();
      body["ok"] = true;
      // Reports a request to stop, not a finished stop; the client learns the outcome from
      // /api/job/{}.
      body["status"] = "cancelling";
    }
    send_json(res, body);
  });

  router_.add("GET", "/api/output", [this, &store](const Req&, Res& res, const M&) {
    // Worked out anew for each request from the current defaults, as /output.mp4 does, so both
    // routes speak of the same file as long as the defaults do not change in between.
    const fs::path master = _master_output_path(project_.output_dir, store.defaults());
    OrderedJson body = OrderedJson::object();
    const auto status = file_status(master);
    if (status && status->regular) {
      body["exists"] = true;
      body["size"] = status->size;
      // Nanoseconds become seconds with a fraction: 1500000000 gives 1.5.
      body["mtime"] = static_cast<double>(status->modified_ns) / 1e9;
      body["name"] = master.filename().string();
    } else {
      body["exists"] = false;
      body["name"] = master.filename().string();
    }
    send_json(res, body);
  });

  router_.add("GET", "/output.mp4", [this, &store](const Req& req, Res& res, const M&) {
    const fs::path master = _master_output_path(project_.output_dir, store.defaults());
    std::error_code ec;
    if (!fs::is_regular_file(master, ec)) {
      send_error(res, 404);
      return;
    }
    _range_response(req, res, master, "video/mp4");
  });
}

std::shared_ptr<EditorApp> create_app(const fs::path& project_dir, const fs::path& static_dir) {
  OpenProject project = open_project(project_dir);
  std::error_code ec;
  const fs::path downloads = project.cache_dir / "downloads";
  // Cleared here, before the application exists, because a later sweep could delete a cut that is
  // still being sent. Errors are ignored, so leftovers that cannot be removed do not stop the
  // start.
  fs::remove_all(downloads, ec);  // cuts of an earlier run are discarded
  fs::create_directories(downloads, ec);
  auto proxies = std::make_shared<ProxyStore>(project.game_dir, [] { return _active_render_job() != nullptr; });
  // When this is off, the proxy store still exists but is not started, so the routes find a
  // non-null pointer and /api/proxy answers with its status.
  if (ENABLED) {
    // The names are copied out while `project` is still whole; it is moved into the application
    // below and must not be read after that.
    std::vector<std::string> names;
    for (const auto& clip : project.clips) names.push_back(clip.filename().string());
    proxies->start(names);
  }
  return std::make_shared<EditorApp>(std::move(project), std::move(proxies), static_dir);
}

}  // namespace skarvel
