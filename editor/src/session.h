#pragma once
// One game folder open in the desktop editor. The session holds no
// rendering or storage logic: it drives the engine (open_project, the
// clips.json store, probing, preview copies, render jobs), so a reel built
// here is the product of the same code as one built through the service.
// No Qt in this unit.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "skarvel/jobs.h"
#include "skarvel/probe.h"
#include "skarvel/project.h"
#include "skarvel/sidecar.h"

namespace skarvel {
class ProxyStore;
}

namespace skarvel::editor {

namespace fs = std::filesystem;

// Two POIs closer than this are one.
inline constexpr double POI_DEDUPE_S = 0.05;

// The editor's snapshot of one clip; a fresh list is taken after every edit.
struct Clip {
  std::string filename;
  double duration = 0.0;  // 0.0 when the clip could not be probed
  double fps = 30.0;      // 30.0 when probing gave 0 or failed
  int width = 0;
  int height = 0;
  ClipState state;        // as stored in clips.json
  MergedClip merged;      // state with the game defaults filled in
  std::string error;      // the probe failure; empty when the clip is readable
};

using Span = std::pair<double, double>;

// The part of a clip a scene keeps at normal speed: the whole clip without
// POIs, else from x2 before the first POI to y2 after the last, clamped.
Span trim_window(const MergedClip& merged, double duration);

// One slow-motion replay window per POI, ascending; empty when slow_mo is off.
std::vector<Span> slow_windows(const MergedClip& merged, double duration);

// The index of the frame on screen at time `t`: the frame whose interval
// [i / fps, (i + 1) / fps) holds t. Steps land mid-frame, where rounding to
// the nearest index would name the next frame half of the time.
long long frame_at(double t, double fps);

// The time to seek to for stepping `frames` frames (negative: back) from
// the frame shown at `current`: the middle of the target frame, clamped to
// the first and last frame. Requires fps > 0.
double step_target(double current, int frames, double fps, double duration);

// `pois` with `t` (rounded to milliseconds) added and sorted, or nothing
// when a POI lies closer than POI_DEDUPE_S. `pois` is not changed.
std::optional<std::vector<double>> add_poi(const std::vector<double>& pois, double t);

// The running render job of the process, or null.
JobPtr running_job();

class Session {
 public:
  // Opens the game folder (creating .cache and .output, registering new
  // clips), probes its clips and starts its preview copies. Throws the
  // engine's failures unchanged. Slow on a game's first open (it probes
  // every clip): safe on a worker thread. Setting `cancel` stops the probes
  // and throws CancelledError (clips.json is not saved then).
  explicit Session(const fs::path& game_dir, const CancelFlag* cancel = nullptr);
  // Stops the preview copies; a copy being written is cancelled.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // No new preview copies; one being written finishes.
  void close();

  const fs::path& project_dir() const { return project_.game_dir; }
  const fs::path& output_dir() const { return project_.output_dir; }
  const fs::path& cache_dir() const { return project_.cache_dir; }
  SidecarStore& sidecar() const { return *project_.store; }
  const OpenProject& project() const { return project_; }
  // What opening left out, for the user (e.g. a clip whose name cannot be
  // stored in clips.json).
  const std::vector<std::string>& warnings() const { return project_.warnings; }
  // The game's id: the last component of its folder.
  std::string game_id() const;

  // Clips in reel order with their probe results; records whose file was
  // not a source clip when the game was opened are left out.
  std::vector<Clip> clips() const;
  std::optional<Clip> clip(const std::string& filename) const;
  Defaults defaults() const;

  // Edits, each saved to clips.json at once (the store's contracts).
  void update_clip(const std::string& filename, const nlohmann::json& patch);
  void update_defaults(const nlohmann::json& patch);
  void apply_to_all(const nlohmann::json& values);
  void reorder(const std::vector<std::string>& filenames);
  // Takes back or makes again the newest edit of the game's history and
  // returns its name; nullopt when there is none (the store's contracts).
  std::optional<std::string> undo();
  std::optional<std::string> redo();

  fs::path source(const std::string& filename) const;
  // The finished preview copy unless `full_quality`, else the source.
  fs::path video_path(const std::string& filename, bool full_quality) const;
  // The cached thumbnail at `t`, made when missing; nothing on failure.
  // Blocking; safe on worker threads.
  std::optional<fs::path> thumbnail(const std::string& filename, double t) const;
  // {"total", "ready", "failed", "error", "working"}.
  nlohmann::ordered_json proxy_status() const;

  // Renders, one at a time per process: each returns the job now rendering,
  // which is the running one when a render was already under way.
  // start_reel throws InputError "No enabled clips with POIs set";
  // start_scene_preview throws InputError "Add at least one POI first.".
  JobPtr start_reel();
  JobPtr start_scene_preview(const std::string& filename);
  fs::path reel_path() const;

  // Saves the clip cut to its trim window at `destination` (stream copy;
  // the whole file when the window covers it) and returns the window.
  // Blocking; safe on a worker thread. Throws with the failure's message.
  Span cut_clip(const std::string& filename, const fs::path& destination) const;
  // Throws InputError when a cut saved to `destination` would land inside
  // the game folder (a source clip, clips.json or anything else there).
  void check_cut_destination(const fs::path& destination) const;

 private:
  OpenProject project_;
  std::map<fs::path, ProbeResult> probes_;
  std::unique_ptr<ProxyStore> proxies_;
};

}  // namespace skarvel::editor
