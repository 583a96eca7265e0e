#include "skarvel/scene_params.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "skarvel/numfmt.h"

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
    double v = round_millis(std::clamp(p, 0.0, std::max(0.0, duration)));
    if (v == 0.0) v = 0.0;  // no negative zero
    out.pois.push_back(v);
  }
  std::sort(out.pois.begin(), out.pois.end());
  out.pois.erase(std::unique(out.pois.begin(), out.pois.end()), out.pois.end());

  const double first = out.pois.empty() ? 0.0 : out.pois.front();
  const double last = out.pois.empty() ? 0.0 : out.pois.back();
  out.x2 = std::min(x2, first);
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

}  // namespace skarvel
