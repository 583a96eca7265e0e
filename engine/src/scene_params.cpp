/*
 * Turns a clip's stored settings into scene parameters that fit the clip's length, and derives
 * from them the time windows to cut. clip_scene_params merges the clip with the defaults, fills in
 * the label and returns the normalized copy. trim_window takes the first and last entry of pois as
 * the earliest and latest, so it relies on the order that normalized sets up; replay_windows sorts
 * for itself.
 */
#include "skarvel/scene_params.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "skarvel/errors.h"
#include "skarvel/label_template.h"
#include "skarvel/numfmt.h"
#include "skarvel/sidecar.h"

namespace skarvel {

double round_millis(double seconds) {
  // The three-decimal text is correctly rounded from the exact binary value,
  // so reading it back gives the same answer as decimal rounding would.
  return std::strtod(format_seconds3(seconds).c_str(), nullptr);
}

SceneParams SceneParams::normalized(double duration) const {
  SceneParams out = *this;
  out.pois.clear();
  for (double p : pois) {
    if (std::isnan(p)) continue;  // not a point in the clip
    // The upper limit is held at zero or more because std::clamp needs its limits in order.
    double v = round_millis(std::clamp(p, 0.0, std::max(0.0, duration)));
    if (v == 0.0) v = 0.0;  // no negative zero
    out.pois.push_back(v);
  }
  // Sorting comes first because std::unique drops only neighbours. Points that round to the same
  // millisecond become one: 1.0001 and 1.0004 leave a single 1.0.
  std::sort(out.pois.begin(), out.pois.end());
  out.pois.erase(std::unique(out.pois.begin(), out.pois.end()), out.pois.end());

  const double first = out.pois.empty() ? 0.0 : out.pois.front();
  const double last = out.pois.empty() ? 0.0 : out.pois.back();
  out.x2 = std::min(x2, first);
  // Rounding can push the last point just past the end, 9.9996 to 10.0 for instance, and the room
  // after it must not turn negative.
  out.y2 = std::min(y2, std::max(0.0, duration - last));
  out.slow_mo = slow_mo && !out.pois.empty() && (x3 > 0 || y3 > 0);
  return out;
}

TimeWindow SceneParams::slow_window(double poi, double duration) const {
  return {std::max(0.0, poi - x3), std::min(duration, poi + y3)};
}

TimeWindow trim_window(const SceneParams& params, double duration) {
  const double first = params.pois.empty() ? 0.0 : params.pois.front();
  const double last = params.pois.empty() ? duration : params.pois.back();
  return {std::max(0.0, first - params.x2), std::min(duration, last + params.y2)};
}

std::vector<TimeWindow> replay_windows(const SceneParams& params, double duration) {
  std::vector<TimeWindow> windows;
  if (!params.has_replays()) return windows;
  std::vector<TimeWindow> each;
  for (double p : params.pois) each.push_back(params.slow_window(p, duration));
  std::sort(each.begin(), each.end(),
            [](const TimeWindow& a, const TimeWindow& b) { return a.start < b.start; });
  for (const TimeWindow& w : each) {
    // Overlapping windows merge: 1-3 and 2-4 become 1-4, while 1-3 and 3-5 only touch and stay
    // two. The equality test catches repeated windows of zero length, which the first test misses.
    if (!windows.empty() && (w.start < windows.back().end || w == windows.back())) {
      windows.back().end = std::max(windows.back().end, w.end);
    } else {
      windows.push_back(w);
    }
  }
  return windows;
}

SceneParams clip_scene_params(const ClipState& clip, const Defaults& defaults, double duration,
                              std::optional<int> scene_number) {
  const MergedClip merged = clip.merged(defaults);
  SceneParams params;
  params.pois = merged.pois;
  params.x2 = merged.x2;
  params.y2 = merged.y2;
  params.x3 = merged.x3;
  params.y3 = merged.y3;
  params.slow_mo = merged.slow_mo;
  params.show_label = merged.show_label;
  params.audio_gain_db = merged.audio_gain_db;
  // The label is filled in only for a numbered scene, and an empty override counts as none.
  if (scene_number) {
    params.label = merged.label_override && !merged.label_override->empty()
                       ? *merged.label_override
                       : format_label_template(defaults.label_template, *scene_number);
  }
  return params.normalized(duration);
}

SceneParams clip_scene_params(const SidecarStore& store, const std::string& filename,
                              double duration, std::optional<int> scene_number) {
  const auto found = store.clip_and_defaults(filename);
  if (!found) throw NotFoundError(filename);
  return clip_scene_params(found->first, found->second, duration, scene_number);
}

}  // namespace skarvel
