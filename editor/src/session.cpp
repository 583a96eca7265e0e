/*
 * Joins the editor to the engine for one game folder and holds the time arithmetic for frames,
 * POIs and windows. Construction opens the project, probes its clips once and then starts the
 * preview copies. After that, edits go straight to the store, and clips() builds a new list from
 * the store's records and the kept probe results, so a list taken before an edit is stale. Renders
 * are started through the engine, and the preview copies are given a callback that tells whether
 * one is running.
 */
#include "session.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "skarvel/atomic_file.h"
#include "skarvel/clip_files.h"
#include "skarvel/cuts.h"
#include "skarvel/errors.h"
#include "skarvel/proxy.h"
#include "skarvel/render_jobs.h"
#include "skarvel/scene_params.h"

namespace skarvel::editor {

namespace {

SceneParams params_of(const MergedClip& merged) {
  SceneParams params;
  params.pois = merged.pois;
  // Sorted here so that slow_windows returns its windows in ascending order, whatever order the
  // record holds.
  std::sort(params.pois.begin(), params.pois.end());
  params.x2 = merged.x2;
  params.y2 = merged.y2;
  params.x3 = merged.x3;
  params.y3 = merged.y3;
  params.slow_mo = merged.slow_mo;
  return params;
}

}  // namespace

Span trim_window(const MergedClip& merged, double duration) {
  if (merged.pois.empty()) return {0.0, duration};
  const TimeWindow w = skarvel::trim_window(params_of(merged), duration);
  return {w.start, w.end};
}

std::vector<Span> slow_windows(const MergedClip& merged, double duration) {
  std::vector<Span> windows;
  if (!merged.slow_mo) return windows;
  const SceneParams params = params_of(merged);
  // Windows of neighbouring POIs may overlap; they are not merged, so the result has exactly one
  // entry per POI.
  for (double poi : params.pois) {
    const TimeWindow w = params.slow_window(poi, duration);
    windows.emplace_back(w.start, w.end);
  }
  return windows;
}

long long frame_at(double t, double fps) {
  // A hair of tolerance keeps a time computed as exactly a frame's start
  // (i / fps, rounded in binary) on that frame.
  return static_cast<long long>(std::floor(t * fps + 1e-6));
}

double step_target(double current, int frames, double fps, double duration) {
  const double d = 1.0 / fps;
  long long i = frame_at(current, fps) + frames;
  // Counts whole frames only, and max keeps the upper bound of the clamp from falling below 0 for
  // a clip shorter than one frame. At 25 fps and 10.02 s there are 250 whole frames, so last is
  // 249 and stepping past the end gives 249 * 0.04 + 0.02 = 9.98 s.
  const long long last = std::max(0LL, static_cast<long long>(duration / d) - 1);
  i = std::clamp(i, 0LL, last);
  return static_cast<double>(i) * d + 0.5 * d;
}

std::optional<std::vector<double>> add_poi(const std::vector<double>& pois, double t) {
  // Rounded before the comparison, so the distance is measured on the value that would be stored.
  // With POIs at 2.0 and 5.0, a t of 3.1234 gives 2.0, 3.123, 5.0, while a t of 2.0404 becomes
  // 2.04, lies within 0.05 of 2.0 and gives nothing.
  const double rounded = round_millis(t);
  for (double p : pois) {
    if (std::abs(p - rounded) < POI_DEDUPE_S) return std::nullopt;
  }
  std::vector<double> out = pois;
  out.push_back(rounded);
  std::sort(out.begin(), out.end());
  return out;
}

JobPtr running_job() { return _active_render_job(); }

Session::Session(const fs::path& game_dir, const CancelFlag* cancel)
    : project_(open_project(game_dir, cancel)) {
  for (ProbeResult& result : probe_many(project_.clips, cancel)) {
    // The key is copied out first, so that it does not depend on a result that is being moved into
    // the map.
    fs::path path = result.path;
    probes_.emplace(std::move(path), std::move(result));
  }
  // Created after the probing, so a cancelled open that throws there leaves no copying under way.
  // The callback captures nothing and asks for the active job afresh at each call.
  proxies_ = std::make_unique<ProxyStore>(project_.game_dir,
                                          [] { return _active_render_job() != nullptr; });
  std::vector<std::string> names;
  for (const fs::path& clip : project_.clips) names.push_back(clip.filename().string());
  proxies_->start(names);
}

// Defined here because the header only declares ProxyStore, and unique_ptr needs the complete type
// to delete it.
Session::~Session() = default;

void Session::close() { proxies_->stop(); }

std::string Session::game_id() const { return project_.game_dir.filename().string(); }

std::vector<Clip> Session::clips() const {
  const Defaults defaults = project_.store->defaults();
  std::vector<Clip> out;
  for (ClipState& state : project_.store->clips_by_order()) {
    const auto found = probes_.find(project_.game_dir / state.filename);
    if (found == probes_.end()) continue;
    Clip clip;
    clip.filename = state.filename;
    clip.merged = state.merged(defaults);
    if (const auto& info = found->second.info) {
      clip.duration = info->duration;
      clip.fps = info->fps > 0 ? info->fps : 30.0;
      clip.width = info->width;
      clip.height = info->height;
    } else {
      clip.error = found->second.error;
    }
    // Moved last, since the filename, the lookup and the merged values above are all read from
    // state.
    clip.state = std::move(state);
    out.push_back(std::move(clip));
  }
  return out;
}

std::optional<Clip> Session::clip(const std::string& filename) const {
  // Builds the whole list for one clip, so a caller that needs several clips does better to call
  // clips() once. The match can be moved out because the list is a temporary.
  for (Clip& clip : clips()) {
    if (clip.filename == filename) return std::move(clip);
  }
  return std::nullopt;
}

Defaults Session::defaults() const { return project_.store->defaults(); }

void Session::update_clip(const std::string& filename, const nlohmann::json& patch) {
  project_.store->update_clip(filename, patch);
}

void Session::update_defaults(const nlohmann::json& patch) { project_.store->update_defaults(patch); }

void Session::apply_to_all(const nlohmann::json& values) { project_.store->apply_to_all(values); }

std::optional<std::string> Session::undo() { return project_.store->undo(); }

std::optional<std::string> Session::redo() { return project_.store->redo(); }

void Session::reorder(const std::vector<std::string>& filenames) {
  project_.store->reorder(filenames);
}

fs::path Session::source(const std::string& filename) const { return project_.game_dir / filename; }

fs::path Session::video_path(const std::string& filename, bool full_quality) const {
  if (!full_quality) {
    if (auto proxy = proxies_->path_for(filename)) return *proxy;
  }
  return source(filename);
}

std::optional<fs::path> Session::thumbnail(const std::string& filename, double t) const {
  try {
    return cached_thumbnail(project_.cache_dir, source(filename), t);
  } catch (const std::exception&) {
    return std::nullopt;  // the row keeps its placeholder
  }
}

nlohmann::ordered_json Session::proxy_status() const { return proxies_->status(); }

JobPtr Session::start_reel() { return start_reel_render(project_).job; }

JobPtr Session::start_scene_preview(const std::string& filename) {
  const auto state = project_.store->clip(filename);
  // An unknown filename gets the same message as a clip without POIs.
  if (!state || state->pois.empty()) throw InputError("Add at least one POI first.");
  return start_scene_render(project_, filename).job;
}

fs::path Session::reel_path() const {
  return _master_output_path(project_.output_dir, project_.store->defaults());
}

void Session::check_cut_destination(const fs::path& destination) const {
  std::error_code ec;
  const fs::path game = fs::weakly_canonical(project_.game_dir, ec);
  if (ec) throw InputError("Cannot resolve the game folder: " + ec.message());
  // Resolves symbolic links and ".." in the part of the path that exists, so a destination that
  // has yet to be created can still be compared with the game folder.
  const fs::path target = fs::weakly_canonical(fs::absolute(destination, ec), ec);
  if (ec) throw InputError("Cannot resolve " + destination.string() + ": " + ec.message());
  // Compares whole path components, not characters: a game folder ending in "match" does not
  // contain a target under "match2". Reaching the end of game means that the target is the folder
  // itself or lies below it.
  const auto [end, _] = std::mismatch(game.begin(), game.end(), target.begin(), target.end());
  if (end == game.end()) {
    throw InputError(destination.filename().string() +
                     " would be saved inside the game folder; choose a folder outside " + game.string());
  }
}

Span Session::cut_clip(const std::string& filename, const fs::path& destination) const {
  // Checked before anything is written, since both branches below create files.
  check_cut_destination(destination);
  const fs::path src = source(filename);
  const ClipCut cut = plan_clip_cut(*project_.store, src, filename);
  if (cut.needs_cut()) {
    trim_copy(src, destination, cut.window.start, cut.window.end);
  } else {
    // Copied under a hidden name and renamed, so a failed copy never
    // replaces what was at the destination.
    const fs::path part = hidden_part_path(destination);
    RemoveOnExit cleanup(part);
    std::error_code ec;
    fs::copy_file(src, part, fs::copy_options::overwrite_existing, ec);
    // The rename runs only after a complete copy, and a failure of either step ends in the one
    // throw below.
    if (!ec) fs::rename(part, destination, ec);
    if (ec) throw Error("Cannot copy " + filename + ": " + ec.message());
  }
  return {cut.window.start, cut.window.end};
}

}  // namespace skarvel::editor
