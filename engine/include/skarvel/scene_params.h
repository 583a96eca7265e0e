#pragma once
// What a scene render needs besides the clip itself, and the time windows
// derived from it. Pure arithmetic: nothing here runs a tool.
#include <string>
#include <vector>

namespace skarvel {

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

// Rounds seconds to milliseconds the way the decimal text of the value
// rounds (exact value, ties to even).
double round_millis(double seconds);

}  // namespace skarvel
