#pragma once
// What a scene render needs besides the clip itself, and the time windows
// derived from it. Pure arithmetic: nothing here runs a tool.
#include <optional>
#include <string>
#include <vector>

namespace skarvel {

struct ClipState;
struct Defaults;
class SidecarStore;

// A stretch of a clip in seconds, [start, end].
struct TimeWindow {
  double start = 0.0;
  double end = 0.0;

  double length() const { return end - start; }
  bool operator==(const TimeWindow&) const = default;
};

struct SceneParams {
  std::vector<double> pois;  // points of interest, seconds into the clip
  double x2 = 0.0;           // normal-speed time kept before the first POI
  double y2 = 0.0;           // normal-speed time kept after the last POI
  double x3 = 0.0;           // time before each POI in its replay
  double y3 = 0.0;           // time after each POI in its replay
  bool slow_mo = false;      // replays wanted
  bool show_label = false;   // labels wanted
  double audio_gain_db = 0.0;
  std::string label;

  // A cleaned copy for a clip of `duration` seconds: POIs clamped into the
  // clip, rounded to milliseconds, de-duplicated and sorted; x2/y2 cut so
  // the trim window stays inside the clip; slow_mo only when a replay can
  // actually happen. Every render and estimate works on this form.
  SceneParams normalized(double duration) const;

  // The replay window of `poi`: (max(0, poi - x3), min(duration, poi + y3)).
  TimeWindow slow_window(double poi, double duration) const;

  // Whether the scene has slow-motion replays (one per POI).
  bool has_replays() const { return slow_mo && !pois.empty() && (x3 > 0 || y3 > 0); }

  bool operator==(const SceneParams&) const = default;
};

// The window kept at normal speed: from the first POI - x2 to the last
// POI + y2, inside the clip; without POIs the whole clip. POIs are taken in
// the order given (normalised parameters have them sorted).
TimeWindow trim_window(const SceneParams& params, double duration);

// The replay windows of a scene, in order: one per POI, except that POIs
// whose windows overlap share one replay covering the union of their
// windows, so no stretch of the clip is replayed twice in a row and a
// scene with thousands of close POIs interpolates each moment once.
// Windows that only touch stay apart. Empty without replays.
std::vector<TimeWindow> replay_windows(const SceneParams& params, double duration);

// The one source of a clip's scene parameters for renders, previews and
// cuts: the clip's merged values over `defaults`, normalised for a clip of
// `duration` seconds. With a scene number the label is the clip's override
// or the label template filled in with that number (InputError when the
// template cannot be formatted); without one (a cut, which draws no label)
// the label is left empty and the template is not read.
SceneParams clip_scene_params(const ClipState& clip, const Defaults& defaults, double duration,
                              std::optional<int> scene_number);

// The same for the clip `filename` of `store`; NotFoundError for a clip the
// store does not know.
SceneParams clip_scene_params(const SidecarStore& store, const std::string& filename,
                              double duration, std::optional<int> scene_number);

// Rounds seconds to milliseconds the way the decimal text of the value
// rounds (exact value, ties to even).
double round_millis(double seconds);

}  // namespace skarvel
